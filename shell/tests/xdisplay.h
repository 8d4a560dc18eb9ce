#pragma once
// An X display of a test's own (Xvfb), and a client on it that sees top-level windows appear
// and moves the real pointer through XTEST, so input reaches a program as a user's would.
// Header-only; tests that use it link X11 and Xtst.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

extern char **environ;

namespace qbl::xdisplay {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

inline int ms_left(Deadline d) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Xvfb on a display number it picks itself; display() is "" when it did not come up in time.
class Server {
public:
  Server(int width, int height, double timeout = 30) {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char *argv[] = {"Xvfb",    "-displayfd", fd.c_str(),     "-nolisten", "tcp",
                          "-screen", "0",          screen.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Xvfb writes the number once it accepts clients; end of file means it failed.
    std::string number;
    auto deadline = after(timeout);
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      char c;
      if (pid_ < 0 || ::poll(&p, 1, ms_left(deadline)) <= 0 || ::read(fds[0], &c, 1) != 1) {
        number.clear();
        break;
      }
      if (c == '\n')
        break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty())
      display_ = ":" + number;
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  const std::string &display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

// A client of the display. Told of every top-level window that is mapped from now on.
class Client {
public:
  explicit Client(const std::string &display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_)
      return;
    int ev, err, major, minor;
    xtest_ = XTestQueryExtension(x_, &ev, &err, &major, &minor);
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    XSync(x_, False);
  }
  ~Client() {
    if (!x_)
      return;
    if (held_)
      button(held_, false); // a failed test must not leave the next one dragging
    XCloseDisplay(x_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  Display *x() const { return x_; }
  // The server takes XTEST input (Xvfb does).
  bool can_fake_input() const { return xtest_; }

  // The next top-level window mapped, or 0 when none comes in time.
  Window next_mapped(double timeout = 30) {
    auto deadline = after(timeout);
    for (;;) {
      while (XPending(x_)) {
        XEvent ev;
        XNextEvent(x_, &ev);
        if (ev.type == MapNotify)
          return ev.xmap.window;
      }
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      if (::poll(&p, 1, ms_left(deadline)) <= 0)
        return 0;
    }
  }

  // The colour shown at a screen position, as 0xRRGGBB (the 24-bit TrueColor of Xvfb).
  unsigned long pixel(int px, int py) {
    XImage *img = XGetImage(x_, DefaultRootWindow(x_), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!img)
      return ~0ul;
    unsigned long v = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return v;
  }

  // Waits until some pixel of the square of radius r around (px, py) shows rgb.
  bool wait_for_colour(int px, int py, int r, unsigned long rgb, double timeout) {
    auto deadline = after(timeout);
    do {
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          if (pixel(px + dx, py + dy) == rgb)
            return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the other process draws
    } while (ms_left(deadline) > 0);
    return false;
  }

  // Real pointer input, as from a mouse.
  void move(int px, int py) {
    XTestFakeMotionEvent(x_, DefaultScreen(x_), px, py, CurrentTime);
    XSync(x_, False);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(x_, b, down, CurrentTime);
    held_ = down ? b : 0;
    XSync(x_, False);
  }

private:
  Display *x_ = nullptr;
  bool xtest_ = false;
  unsigned held_ = 0;
};

// The snip overlay's cross-hair colour, 0xRRGGBB.
inline constexpr unsigned long SNIP_CROSS = 0x79d2ff;

// Moves the real pointer to (px, py) on the snip overlay until its cross-hair follows, so the
// overlay is up and its bindings are live. False when the cross-hair never showed.
inline bool snip_point(Client &c, int px, int py, double timeout = 30) {
  auto deadline = after(timeout);
  // A move to where the pointer already is sends nothing: alternate between two points.
  for (int i = 0; ms_left(deadline) > 0; ++i) {
    int at = px + (i % 2);
    c.move(at, py);
    // The left arm of the cross runs from 13 to 3 pixels left of the pointer.
    if (c.wait_for_colour(at - 8, py, 1, SNIP_CROSS, std::min(0.5, ms_left(deadline) / 1e3))) {
      c.move(px, py);
      return true;
    }
  }
  return false;
}

// Drags a box from (x1, y1) to (x2, y2) on the snip overlay with the real pointer, once the
// overlay follows it. False when it never did.
inline bool snip_drag(Client &c, int x1, int y1, int x2, int y2, double timeout = 30) {
  if (!snip_point(c, x1, y1, timeout))
    return false;
  c.button(1, true);
  c.move((x1 + x2) / 2, (y1 + y2) / 2);
  c.move(x2, y2);
  c.button(1, false);
  return true;
}

} // namespace qbl::xdisplay
