/*
 * Models a window as plain state under one mutex, with one condition variable for all waiting:
 * held script calls, the GUI loop and tests that wait for scripts. run blocks its thread until
 * destroy, while other threads change the state; close gets to destroy through the closing
 * handler. Destruction is final, as nothing sets the flag back.
 */
#include "platform/webview/webview.h"

#include <algorithm>
#include <stdexcept>

#include "support/thread.h"

namespace qbl::webview {
namespace {

// How long the loop's end waits for what it ran after its start.
constexpr double AFTER_START_JOIN = 10;

} // namespace

// Sizes are raised to the minimum at once: width 300 with a minimum of 480 starts as 480. The
// window starts hidden until show, restore or run.
Window::Window(Options options) : options_(std::move(options)) {
  state_ = {std::max(options_.width, options_.min_width),
            std::max(options_.height, options_.min_height),
            options_.x,
            options_.y,
            false,
            false,
            false};
}

// Reads the state without locking, so the caller must already hold mu_.
void Window::check_alive() const {
  if (state_.destroyed)
    throw std::runtime_error("the window has been destroyed");
}

void Window::show() {
  std::lock_guard lock(mu_);
  check_alive();
  state_.visible = true;
}

void Window::hide() {
  std::lock_guard lock(mu_);
  check_alive();
  state_.visible = false;
}

void Window::restore() {
  std::lock_guard lock(mu_);
  check_alive();
  state_.minimised = false;
  state_.visible = true;
}

void Window::minimise() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    check_alive();
    state_.minimised = true;
    handler = minimised_;
  }
  // Called after the lock is released: mu_ is not recursive, so a handler that calls restore or
  // snapshot would otherwise block itself.
  if (handler)
    handler();
}

void Window::move(int x, int y) {
  std::lock_guard lock(mu_);
  check_alive();
  state_.x = x;
  state_.y = y;
}

void Window::resize(int width, int height) {
  std::lock_guard lock(mu_);
  check_alive();
  state_.width = std::max(width, options_.min_width);
  state_.height = std::max(height, options_.min_height);
}

std::string Window::evaluate_js(const std::string &script) {
  std::unique_lock lock(mu_);
  check_alive();
  // Recorded before the wait, so wait_for_scripts can see a call that is still held.
  scripts_.push_back(script);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_ || state_.destroyed; });
  // The wait ends on release or on destruction; this second check makes the latter throw, while a
  // released call returns normally.
  check_alive();
  return "";
}

void Window::on_closing(std::function<bool()> handler) {
  std::lock_guard lock(mu_);
  closing_ = std::move(handler);
}

void Window::on_minimised(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  minimised_ = std::move(handler);
}

void Window::close() {
  std::function<bool()> handler;
  {
    std::lock_guard lock(mu_);
    handler = closing_;
  }
  // Also called unlocked, so the handler may use the window. Without a handler the window is
  // destroyed at once.
  if (handler && !handler())
    return;
  destroy();
}

void Window::destroy() {
  std::lock_guard lock(mu_);
  state_.destroyed = true;
  state_.visible = false;
  // Wakes both the loop and the held scripts, which all wait on the same variable.
  cv_.notify_all();
}

void Window::run(const std::function<void()> &after_start) {
  {
    std::lock_guard lock(mu_);
    // A window destroyed before the loop starts stays hidden. after_start still runs then, and the
    // wait below returns at once.
    if (!state_.destroyed)
      state_.visible = true;
  }
  // Started before the wait, because this thread is then blocked until the window is destroyed.
  auto started = after_start ? thread::Daemon::start("webview-start", after_start) : nullptr;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_.destroyed; });
  }
  // The loop's end is the program's exit: nothing of the window's own runs on into it.
  if (started)
    started->join(AFTER_START_JOIN);
}

Snapshot Window::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> Window::scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}

void Window::hold_scripts(bool held) {
  std::lock_guard lock(mu_);
  held_ = held;
  cv_.notify_all();
}

void Window::wait_for_scripts(std::size_t n) {
  std::unique_lock lock(mu_);
  // Counts from the window's creation, as recorded scripts are never removed: after one earlier
  // script, pass 2 to wait for the next.
  cv_.wait(lock, [&] { return scripts_.size() >= n; });
}

} // namespace qbl::webview
