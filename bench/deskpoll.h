#pragma once
// The desktop's own requests, every 100 ms from a child process while a benchmark feeds the
// program: a child, so the benchmark's threads never delay them. The slowest answer and how many
// got none come back when it stops.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/tests/attack.h"

namespace qbl::deskpoll {

struct Result {
  double slowest = 0; // ms, of the answered ones
  int asked = 0, failed = 0;
};

class Poller {
public:
  Poller(int port, std::string request, int timeout_ms = 10000) {
    int stop[2], out[2];
    if (::pipe(stop) != 0)
      return;
    if (::pipe(out) != 0) {
      ::close(stop[0]), ::close(stop[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(stop[1]);
      ::close(out[0]);
      poll_until(port, request, timeout_ms, stop[0], out[1]);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(out[1]);
    stop_ = stop[1];
    out_ = out[0];
  }
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;
  ~Poller() { stop(); }

  Result stop() {
    if (child_ <= 0)
      return result_;
    ::close(stop_);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
      text.append(buf, std::size_t(n));
    ::close(out_);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    std::sscanf(text.c_str(), "%lf %d %d", &result_.slowest, &result_.asked, &result_.failed);
    return result_;
  }

private:
  static void poll_until(int port, const std::string &request, int timeout_ms, int stop, int out) {
    Result r;
    for (;;) {
      const auto e = attack::ask(port, request, "127.0.0.1", timeout_ms);
      ++r.asked;
      if (e.status == 200)
        r.slowest = std::max(r.slowest, e.ms);
      else
        ++r.failed;
      pollfd p{stop, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0)
        break;
    }
    const std::string line = std::to_string(r.slowest) + " " + std::to_string(r.asked) + " " +
                             std::to_string(r.failed) + "\n";
    [[maybe_unused]] auto n = ::write(out, line.data(), line.size());
  }

  pid_t child_ = -1;
  int stop_ = -1, out_ = -1;
  Result result_;
};

} // namespace qbl::deskpoll
