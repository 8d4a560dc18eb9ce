#pragma once
// Hostile callers of the built program, from an address of 127.0.0.0/8 of the caller's choice
// (127.0.0.2 plays a tablet or another machine): bodies that never end or inflate, trickled
// bodies, slow connections, and the desktop page's requests timed beside them. Shared by the
// short test and the long attack benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "app/tests/http_exchange.h"
#include "support/tests/gzip_bomb.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qbl::attack {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using testhttp::connect_from;

// Everything the server sends within timeout_ms, until it closes.
inline std::string read_reply(int fd, int timeout_ms) {
  std::string all;
  const auto start = Clock::now();
  char buf[16384];
  for (;;) {
    const int left = timeout_ms - int(ms_since(start));
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0)
      break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    all.append(buf, std::size_t(n));
  }
  return all;
}

// One reply on a connection the server keeps open: its head and the body its Content-Length
// gives, or what came before the server closed or timeout_ms passed.
inline std::string read_one_reply(int fd, int timeout_ms = 60000) {
  std::string all;
  const auto start = Clock::now();
  char buf[16384];
  for (;;) {
    if (const auto end = all.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = all.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      const auto at = head.find("\r\ncontent-length:");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
      if (all.size() >= end + 4 + length)
        return all;
    }
    const int left = timeout_ms - int(ms_since(start));
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0)
      return all;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return all;
    all.append(buf, std::size_t(n));
  }
}

inline int status_of(const std::string &reply) {
  return reply.size() > 12 && reply.rfind("HTTP/1.", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

// One reply to one request: the status and the whole text.
struct Exchange {
  int status = 0;
  std::string reply;
  double ms = 0;
};

inline Exchange ask(int port, const std::string &request, const char *from = "127.0.0.1",
                    int timeout_ms = 10000) {
  Exchange e;
  const auto start = Clock::now();
  int fd = connect_from(port, from);
  if (fd < 0)
    return e;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  e.reply = read_reply(fd, timeout_ms);
  e.ms = ms_since(start);
  e.status = status_of(e.reply);
  ::close(fd);
  return e;
}

// A body sent as fast as the server takes it, up to `total` bytes or `seconds`, after head;
// what the server answered and how much was sent before it stopped taking more.
struct Pushed {
  int status = 0;
  std::size_t sent = 0;
  double ms = 0;
};

// data goes out in pieces of 64 KiB, again and again until total bytes when it is shorter;
// chunked: each piece as a chunk (the head must say Transfer-Encoding).
inline Pushed push_body(int port, const char *from, const std::string &head,
                        const std::string &data, std::size_t total, bool chunked,
                        double seconds = 20) {
  Pushed p;
  const auto start = Clock::now();
  int fd = connect_from(port, from);
  if (fd < 0)
    return p;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  std::size_t at = 0;
  while (p.sent < total && ms_since(start) < seconds * 1000) {
    if (at >= data.size())
      at = 0;
    const std::string piece = data.substr(at, 64 * 1024);
    at += piece.size();
    std::string out = piece;
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out = size + piece + "\r\n";
    }
    // All of it or nothing more: a piece cut short would break the chunks' framing.
    bool failed = false;
    for (std::size_t off = 0; off < out.size() && ms_since(start) < seconds * 1000;) {
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        failed = true;
        break;
      }
      if (n > 0) {
        off += std::size_t(n);
        p.sent += std::size_t(n);
      }
    }
    if (failed)
      break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0)
      reply.append(buf, std::size_t(r));
    if (r == 0)
      break;
    if (!reply.empty() && reply.find("\r\n\r\n") != std::string::npos)
      break;
  }
  if (reply.find("\r\n\r\n") == std::string::npos)
    reply += read_reply(fd, 3000);
  p.status = status_of(reply);
  p.ms = ms_since(start);
  ::close(fd);
  return p;
}

// A client that sends its whole request before it reads the reply, and stops at the first
// write error (a broken pipe, a reset) as most clients do: status 0 then, the reply lost to it.
// From `paced_from` on, the request goes out `piece` bytes every 100 ms (0: as fast as taken).
inline Exchange send_then_read(int port, const std::string &request, const char *from,
                               int timeout_ms = 120000, std::size_t paced_from = 0,
                               std::size_t piece = 0) {
  Exchange e;
  const auto start = Clock::now();
  int fd = connect_from(port, from);
  if (fd < 0)
    return e;
  timeval tv{timeout_ms / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::size_t off = 0; off < request.size();) {
    std::size_t n = request.size() - off;
    if (piece > 0 && off >= paced_from) {
      n = std::min(n, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (piece > 0) {
      n = std::min(n, paced_from - off);
    }
    const ssize_t sent = ::send(fd, request.data() + off, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0) {
      ::close(fd);
      e.ms = ms_since(start);
      return e;
    }
    off += std::size_t(sent);
  }
  e.reply = read_reply(fd, timeout_ms);
  e.ms = ms_since(start);
  e.status = status_of(e.reply);
  ::close(fd);
  return e;
}

// body as chunks of 64 KiB and the last, empty one.
inline std::string chunked(const std::string &body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const std::string piece = body.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

using testgzip::gzip_bomb;

// Room for many connections of our own.
inline void raise_open_files() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Connections that hold still: each sent the start of a head, or a whole head and part of a
// body that it then trickles a byte at a time.
class Holders {
public:
  ~Holders() { close_all(); }
  // count connections from `from`, each sending `start` once; those the server refused at once
  // (busy) are counted in `refused`.
  void open(int port, const char *from, const std::string &start, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_from(port, from);
      if (fd < 0) {
        ++failed;
        continue;
      }
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  // One byte on each still-open connection, every `gap_ms`, until stop().
  void trickle(int gap_ms) {
    thread_ = std::thread([this, gap_ms] {
      while (!stop_) {
        for (int fd : fds_)
          ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int waited = 0; waited < gap_ms && !stop_; waited += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // How many of the connections the server has answered or closed by now.
  int answered() const {
    int n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      n += ::poll(&p, 1, 0) > 0;
    }
    return n;
  }
  int held() const { return int(fds_.size()) - answered(); }
  void close_all() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    for (int fd : fds_)
      ::close(fd);
    fds_.clear();
  }
  int failed = 0;

private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The desktop page's requests from 127.0.0.1, one after another on fresh connections, timed.
struct Timings {
  std::vector<double> ms;
  int failed = 0;
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double percentile(double q) const {
    if (ms.empty())
      return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, std::size_t(q * double(s.size())))];
  }
};

// At most count requests, none begun after `seconds`.
inline Timings desktop_requests(int port, int count, int gap_ms, double seconds = 60) {
  Timings t;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string paths[] = {"/api/ui_state", "/history", "/api/info"};
  const auto start = Clock::now();
  for (int i = 0; i < count && ms_since(start) < seconds * 1000; ++i) {
    // Failed means no answer at all: the limit only keeps a hung program from holding the
    // caller for good, so a busy machine's slow answer still counts as answered.
    const auto e =
        ask(port, "GET " + paths[i % 3] + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
            "127.0.0.1", 60000);
    if (e.status == 200)
      t.ms.push_back(e.ms);
    else
      ++t.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  return t;
}

// The desktop page's /api/info, asked every 100 ms from this PC until stopped (once at the
// least): the slowest answer, and how many did not come at all.
class InfoWatch {
public:
  explicit InfoWatch(int port)
      : thread_([this, port] {
          const std::string request =
              "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n";
          do {
            const auto e = ask(port, request, "127.0.0.1", 60000);
            if (e.status == 200)
              slowest_ = std::max(slowest_.load(), e.ms);
            else
              ++failed_;
            ++asked_;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          } while (!stop_);
        }) {}
  ~InfoWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  double slowest() const { return slowest_; }
  int failed() const { return failed_; }
  int asked() const { return asked_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<double> slowest_{0};
  std::atomic<int> failed_{0}, asked_{0};
  std::thread thread_;
};

} // namespace qbl::attack
