#pragma once
// The notification-area icon library with a menu. Icons are recorded; the control side clicks
// menu entries and the icon, and makes calls fail.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::traysim {

struct MenuItem {
  std::string text;
  std::function<void()> action;
  bool default_item = false;
};

struct Image {
  std::string path;
  std::string bytes;
};

// Reads the icon image; throws errors::OsError when it is missing, unreadable or empty.
Image open_image(const std::string &path);

struct Balloon {
  std::string text, title;
};

// Made with std::make_shared; the library keeps a running icon alive.
class Icon : public std::enable_shared_from_this<Icon> {
public:
  Icon(std::string name, Image image, std::string title, std::vector<MenuItem> menu);
  // Shows the icon; its clicks are handled from then on without the caller.
  void run_detached();
  void notify(const std::string &text, const std::string &title);
  void stop();

  const std::string name, title;
  const Image image;
  const std::vector<MenuItem> menu;
  bool running() const;
  std::vector<Balloon> balloons() const;

private:
  struct Data;
  std::shared_ptr<Data> data_;
};

// Control side.
// The icon shown last (running or stopped), null before any.
std::shared_ptr<Icon> last_icon();
// Runs the action of menu entry `index` on the calling thread (the library's handling thread).
void click(size_t index);
// Runs the default entry, as a double-click on the icon does.
void double_click();
// The next call of that operation ("run", "notify", "stop") throws.
void fail_next(std::string_view operation);
void reset();

} // namespace qbl::traysim
