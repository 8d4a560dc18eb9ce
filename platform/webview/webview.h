#pragma once
// The desktop window with its web view, headless: it keeps its state and the scripts it was
// asked to run, and a test can read them, hold script calls as a page under a modal dialog
// does, and raise the closing and minimising events.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qbl::webview {

struct Options {
  std::string title{};
  std::string url{};
  int width = 0, height = 0, x = 0, y = 0;
  int min_width = 0, min_height = 0;
  bool on_top = false;
  std::string background = "#ffffff";
};

// What the window looks like now.
struct Snapshot {
  int width, height, x, y;
  bool visible, minimised, destroyed;
};

class Window {
public:
  explicit Window(Options options);
  const Options &options() const { return options_; }
  // Calls from any thread; they fail (std::runtime_error) once the window is destroyed.
  void show();
  void hide();
  void restore();
  void minimise();
  void move(int x, int y);
  // Kept at least at the minimum size.
  void resize(int width, int height);
  // Runs a script in the page and waits for it: the recorded text's result ("" here).
  std::string evaluate_js(const std::string &script);
  // Handlers of the two events; closing answers false to keep the window open.
  void on_closing(std::function<bool()> handler);
  void on_minimised(std::function<void()> handler);
  // The close button: asks the closing handler, then destroys unless it refused.
  void close();
  // Ends the window; the GUI loop returns.
  void destroy();
  // The GUI loop on the calling (main) thread: shows the window, runs after_start on a thread of
  // its own once up, and returns when the window is destroyed and after_start has returned
  // (waiting a few seconds at most for it).
  void run(const std::function<void()> &after_start = {});
  Snapshot snapshot() const;

  // Test side: scripts run so far, in order; while held, evaluate_js waits.
  std::vector<std::string> scripts() const;
  void hold_scripts(bool held);
  // Waits until at least n scripts were asked for.
  void wait_for_scripts(std::size_t n);

private:
  void check_alive() const;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Snapshot state_;
  bool held_ = false;
  std::vector<std::string> scripts_;
  std::function<bool()> closing_;
  std::function<void()> minimised_;
};

} // namespace qbl::webview
