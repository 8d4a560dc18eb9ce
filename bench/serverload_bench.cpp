// Load on the built program's HTTP server, all on 127.0.0.1: keep-alive clients on the desktop
// poll and a formula copy, a realistic crowd of pollers, and a normal request beside many slow
// connections. Prints latency percentiles, failures, and the program's peak threads and memory.
// Usage: bench_serverload [seconds of the keep-alive phase, default 20]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/program.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using qbl::testprogram::proc_status;
using qbl::testprogram::Program;

// Peak threads and resident memory of the program while a phase runs.
struct Sampler {
  const pid_t pid;
  std::atomic<bool> stop{false};
  long peak_threads = 0, peak_rss_kb = 0;
  std::thread t;
  explicit Sampler(const Program &p) : pid(p.pid()) {
    t = std::thread([this] {
      while (!stop) {
        peak_threads = std::max(peak_threads, proc_status(pid, "Threads"));
        peak_rss_kb = std::max(peak_rss_kb, proc_status(pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  void finish() {
    stop = true;
    t.join();
  }
};

struct Stats {
  std::mutex mu;
  std::vector<double> ms;
  long failures = 0;
  void add(double v, bool ok) {
    std::lock_guard lock(mu);
    if (ok)
      ms.push_back(v);
    else
      ++failures;
  }
  double pct(double q) {
    if (ms.empty())
      return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  }
  void print(const char *what) {
    std::printf("  %-22s n=%-7zu failures=%-5ld p50=%.2f ms  p99=%.2f ms  max=%.2f ms\n", what,
                ms.size(), failures, pct(0.5), pct(0.99), pct(1.0));
  }
};

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A client as the pages' browsers are: without Nagle's delay, so a request whose head and body
// go out in two writes is not held back until the server's delayed ACK (about 40 ms), which
// would be the client's time, not the server's.
void tune(httplib::Client &c) {
  c.set_tcp_nodelay(true);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
}

// Keep-alive clients, each on one connection, until the deadline; every pause between requests.
void crowd(int port, int clients, double seconds, std::chrono::milliseconds pause,
           const std::function<httplib::Result(httplib::Client &)> &call, Stats &stats) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      tune(c);
      c.set_keep_alive(true);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        auto r = call(c);
        stats.add(since_ms(t0), r && r->status == 200);
        if (pause.count())
          std::this_thread::sleep_for(pause);
      }
    });
  for (auto &t : threads)
    t.join();
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);

  auto home = fs::temp_directory_path() / ("qbl-bench-serverload-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  Program program(home);
  const int port = program.wait_ready();
  if (!port) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  std::printf("server load on 127.0.0.1:%d (%u cores)\n", port,
              std::thread::hardware_concurrency());

  {
    std::printf("200 keep-alive clients for %.0f s (100 on /api/ui_state, 100 on /copy_latex)\n",
                seconds);
    Sampler s(program);
    Stats ui, copy;
    std::thread a([&] {
      crowd(
          port, 100, seconds, std::chrono::milliseconds(0),
          [](httplib::Client &c) { return c.Get("/api/ui_state"); }, ui);
    });
    std::thread b([&] {
      crowd(
          port, 100, seconds, std::chrono::milliseconds(0),
          [](httplib::Client &c) {
            return c.Post("/copy_latex", R"({"latex":"x^2+y^2=z^2"})", "application/json");
          },
          copy);
    });
    a.join();
    b.join();
    s.finish();
    ui.print("/api/ui_state");
    copy.print("/copy_latex");
    std::printf("  peak threads %ld, peak memory %.1f MiB\n", s.peak_threads,
                s.peak_rss_kb / 1024.0);
  }
  {
    // One caller at a time, so the figures are each route's own cost.
    std::printf("one keep-alive client, 3 s on /api/info, then 3 s on /api/ui_state\n");
    Stats info, ui;
    crowd(
        port, 1, 3, std::chrono::milliseconds(0),
        [](httplib::Client &c) { return c.Get("/api/info"); }, info);
    crowd(
        port, 1, 3, std::chrono::milliseconds(0),
        [](httplib::Client &c) { return c.Get("/api/ui_state"); }, ui);
    info.print("/api/info");
    ui.print("/api/ui_state");
    std::printf("  /api/info p50 %.0f us, /api/ui_state p50 %.0f us, difference %.0f us\n",
                info.pct(0.5) * 1000, ui.pct(0.5) * 1000, (info.pct(0.5) - ui.pct(0.5)) * 1000);
  }
  {
    std::printf("50 keep-alive pollers of /api/ui_state, each every 100 ms, for 10 s\n");
    Sampler s(program);
    Stats ui;
    crowd(
        port, 50, 10, std::chrono::milliseconds(100),
        [](httplib::Client &c) { return c.Get("/api/ui_state"); }, ui);
    s.finish();
    ui.print("/api/ui_state");
    std::printf("  peak threads %ld\n", s.peak_threads);
  }
  {
    constexpr int SLOW = 1000;
    std::printf("%d slow connections (half a request head each), then normal requests\n", SLOW);
    Sampler s(program);
    std::vector<int> slow;
    int refused = 0;
    const std::string part = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < SLOW; ++i) {
      int fd = connect_to(port);
      if (fd < 0) {
        ++refused;
        continue;
      }
      ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Stats normal;
    for (int i = 0; i < 20; ++i) {
      httplib::Client c("127.0.0.1", port);
      tune(c);
      const auto t0 = Clock::now();
      auto r = c.Get("/api/info");
      normal.add(since_ms(t0), r && r->status == 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // How many of the slow connections the server still holds open.
    int open = 0;
    for (int fd : slow) {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    s.finish();
    std::printf("  slow connections: %d made, %d refused at connect, %d still open\n",
                int(slow.size()), refused, open);
    normal.print("normal /api/info");
    std::printf("  peak threads %ld, peak memory %.1f MiB\n", s.peak_threads,
                s.peak_rss_kb / 1024.0);
    for (int fd : slow)
      ::close(fd);
  }
  fs::remove_all(home);
  return 0;
}
