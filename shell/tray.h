#pragma once
// The notification-area icon that keeps the program running while its window is hidden, and
// the show signal by which a second launch brings the window back.
#include <functional>
#include <memory>
#include <string>

namespace qbl::tray {

inline constexpr const char *SHOW_EVENT_NAME = "Local\\Quorbel.Show";

// What the tray needs of the desktop window; every call may come from any thread.
class Window {
public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void restore() = 0;
  virtual void destroy() = 0; // ends the GUI loop
  // A closing handler answering false cancels the close.
  virtual void on_closing(std::function<bool()> handler) = 0;
  virtual void on_minimized(std::function<void()> handler) = 0;
};

// Puts up the icon and hooks the window's closing and minimising; false (logged) when the
// icon cannot be set up.
bool start(std::shared_ptr<Window> window, const std::string &icon_path,
           const std::string &app_name, std::function<void()> on_quit = {});
// Sets the show event of a running instance; false when there is none or the set failed.
bool signal_show();
void show();
void hide();
// Stops the icon, runs on_quit and destroys the window, once per process.
void quit_app(std::function<void()> on_quit = {});
// Stops the icon and ends the show-signal watcher; false when the watcher did not end in time.
bool stop();

bool _on_closing();
void _on_minimized();

// Seams for tests: how the 0.05 s hide timer runs (default: a short thread that sleeps), and
// a return to the state at load.
void _set_timer(std::function<void(double seconds, std::function<void()> fn)> timer);
void _reset();

} // namespace qbl::tray
