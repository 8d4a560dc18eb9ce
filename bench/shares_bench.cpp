// The network's shares with many addresses, for the built program beside other builds (the
// baseline among them), in one run. For 1, 2, 10 and 38 other addresses:
//  - together they hold 200 connections (ten at the least each) asking eight histories of 1.6 MB
//    that they never read;
//  - each holds slow heads (460 connections from up to ten addresses, 120 from 38);
//  - each sends chunked bodies as fast as the program takes them on eight connections;
// while a paired tablet (127.0.0.40) asks /api/info (or posts a small body) one request after
// another, and the desktop polls from a process of its own: the tablet's answers and its
// slowest, and the desktop's slowest. Then: 32 uploads of 15 MB at once, read by a client that
// sends all before it reads and stops at a write error; a slow tablet's body (40 KiB/s) beside
// another address's six bodies that wait for room; 1,440 bodies of 36 addresses waiting for
// room while a tablet's bodies hold it. Last, the program told to quit beside two addresses'
// 200 connections leaving a history of 10 MB unread: how long it takes to end.
// Usage: bench_shares [program ...] (with none, the built program); QBL_BENCH_ROWS=unread,
// "slow heads", chunked, burst, "slow body", waiting or stop runs that row alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/attack.h"
#include "app/tests/program.h"
#include "app/tests/unread_replies.h"
#include "bench/benchhome.h"
#include "bench/deskpoll.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testprogram::Program;
namespace attack = qbl::attack;

namespace {

const std::string TOKEN(64, 'd');

// A home whose history holds 500 long formulas, a reply of about 1.6 MB.
struct Home : qbl::benchhome::Home {
  explicit Home(const std::string &what) : qbl::benchhome::Home("shares", what, TOKEN) {
    J items = J::array();
    for (int i = 1; i <= 500; ++i)
      items.push_back({{"id", std::to_string(i)},
                       {"latex", "x^{" + std::string(3000, '2') + "}"},
                       {"action", "copy_latex"},
                       {"engine", "local"},
                       {"t", 1700000000 + i}});
    std::ofstream(dir / "history.json") << J{{"items", items}, {"next_id", 501}}.dump();
  }
};

std::string host(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string request(int port, const std::string &method, const std::string &path,
                    const std::string &body = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\n" + host(port) +
                  "Connection: close\r\nX-QBL-Token: " + TOKEN + "\r\n";
  if (method == "POST")
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string from(int a) { return "127.0.0." + std::to_string(a); }

// The tablet's requests, one after another: answered by its route, and the slowest.
struct Tablet {
  int asked = 0, answered = 0, busy = 0;
  std::vector<double> ms;
  double median() {
    if (ms.empty())
      return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

Tablet tablet(int port, const std::string &req, int wanted, int count) {
  Tablet t;
  for (int i = 0; i < count; ++i) {
    const auto e = attack::ask(port, req, "127.0.0.40", 15000);
    ++t.asked;
    t.answered += e.status == wanted;
    t.busy += e.status == 503;
    t.ms.push_back(e.ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return t;
}

int start(Program &p, const std::string &exe) {
  const int port = p.wait_ready(600);
  if (!port)
    std::printf("  did not start (%s)\n", exe.c_str());
  return port;
}

void print(const char *what, int n, Tablet &t, const qbl::deskpoll::Result &d,
           const std::string &exe) {
  std::printf("  %-16s %2d addresses: tablet %d of %d answered (%d busy), median %.0f ms, slowest "
              "%.0f ms; desktop slowest %.0f ms (%d unanswered) (%s)\n",
              what, n, t.answered, t.asked, t.busy, t.median(), t.slowest(), d.slowest, d.failed,
              exe.c_str());
  std::fflush(stdout);
}

void flood(const std::string &exe, const char *kind, int addresses) {
  Home home(kind);
  Program p(home.dir, {}, exe);
  const int port = start(p, exe);
  if (!port)
    return;
  qbl::deskpoll::Poller desk(
      port, "GET /api/info HTTP/1.1\r\n" + host(port) + "Connection: close\r\n\r\n", 60000);
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  const std::string k = kind;
  if (k == "unread") {
    std::string asks;
    for (int i = 0; i < 8; ++i)
      asks +=
          "GET /history?limit=500 HTTP/1.1\r\n" + host(port) + "X-QBL-Token: " + TOKEN + "\r\n\r\n";
    // 200 connections in all, ten at the least from each address, the addresses in turn.
    for (int i = 0; i < std::max(10, 200 / addresses); ++i)
      for (int a = 2; a < 2 + addresses; ++a)
        if (const int fd = attack::connect_from(port, from(a).c_str()); fd >= 0) {
          ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL);
          fds.push_back(fd);
        }
  } else if (k == "slow heads") {
    const int each = addresses > 10 ? 120 : 460;
    for (int a = 2; a < 2 + addresses; ++a)
      for (int i = 0; i < each; ++i)
        if (const int fd = attack::connect_from(port, from(a).c_str()); fd >= 0) {
          ::send(fd, "GET /api/info HTTP/1.1\r\nHost: x\r\n", 34, MSG_NOSIGNAL | MSG_DONTWAIT);
          fds.push_back(fd);
        }
  } else {
    const std::string head = "POST /copy_latex HTTP/1.1\r\n" + host(port) +
                             "X-QBL-Token: " + TOKEN +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n";
    for (int a = 2; a < 2 + addresses; ++a)
      for (int i = 0; i < 8; ++i)
        senders.emplace_back([&, a] {
          while (!stop)
            attack::push_body(port, from(a).c_str(), head, std::string(65536, 'x'), 15000000, true,
                              5);
        });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Tablet t = k == "chunked"
                 ? tablet(port, request(port, "POST", "/copy_latex", R"({"latex":"x^2"})"), 200, 10)
                 : tablet(port, request(port, "GET", "/api/info"), 200, 10);
  stop = true;
  for (auto &s : senders)
    s.join();
  const auto d = desk.stop();
  print(kind, addresses, t, d, exe);
  for (int fd : fds)
    ::close(fd);
}

void burst(const std::string &exe) {
  Home home("burst");
  Program p(home.dir, {}, exe);
  const int port = start(p, exe);
  if (!port)
    return;
  const std::string upload =
      request(port, "POST", "/copy_latex", R"({"latex": ")" + std::string(15000000, 'x') + "\"}");
  std::vector<attack::Exchange> replies(32);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < replies.size(); ++i)
    ts.emplace_back([&, i] { replies[i] = attack::send_then_read(port, upload, "127.0.0.2"); });
  for (auto &t : ts)
    t.join();
  int lost = 0, busy = 0;
  for (const auto &r : replies) {
    lost += r.status == 0;
    busy += r.status == 503;
  }
  std::printf("  32 x 15 MB, sent whole before the reply is read: %d replies read (%d busy), %d "
              "lost to a write error (%s)\n",
              32 - lost, busy, lost, exe.c_str());
  std::fflush(stdout);
}

void slow_beside_waiting(const std::string &exe) {
  Home home("slow");
  Program p(home.dir, {}, exe);
  const int port = start(p, exe);
  if (!port)
    return;
  attack::Holders waiting;
  waiting.open(port, "127.0.0.3",
               "POST /copy_latex HTTP/1.1\r\n" + host(port) + "X-QBL-Token: " + TOKEN +
                   "\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n",
               6);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string body(1000000, 'x');
  const std::string req = request(port, "POST", "/copy_latex", body);
  const auto e =
      attack::send_then_read(port, req, "127.0.0.2", 120000, req.size() - body.size(), 4096);
  std::printf("  1 MB at 40 KiB/s beside six waiting bodies of another address: %d after %.1f s "
              "(%s)\n",
              e.status, e.ms / 1000, exe.c_str());
  std::fflush(stdout);
}

void waiting_bodies(const std::string &exe) {
  Home home("waiting");
  Program p(home.dir, {}, exe);
  const int port = start(p, exe);
  if (!port)
    return;
  const std::string head = "POST /copy_latex HTTP/1.1\r\n" + host(port) + "X-QBL-Token: " + TOKEN +
                           "\r\nContent-Type: application/json\r\nContent-Length: 16000000\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i)
    holders.emplace_back([&] {
      const int fd = attack::connect_from(port, "127.0.0.3");
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string piece(16384, 'x');
      while (!stop && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(fd);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string body = head + std::string(60000, 'x');
  std::vector<int> fds;
  const auto t0 = attack::Clock::now();
  for (int a = 4; a < 40; ++a)
    for (int i = 0; i < 40; ++i)
      if (const int fd = attack::connect_from(port, from(a).c_str()); fd >= 0) {
        ::send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
      }
  auto answered = [&] {
    return int(std::count_if(fds.begin(), fds.end(), [](int fd) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }));
  };
  int at10 = -1, n = 0;
  double all = -1;
  while (attack::ms_since(t0) < 60000) {
    n = answered();
    if (at10 < 0 && attack::ms_since(t0) >= 10000)
      at10 = n;
    if (n == int(fds.size())) {
      all = attack::ms_since(t0) / 1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto &t : holders)
    t.join();
  std::printf("  %zu bodies of 36 addresses waiting for room: %d answered after 10 s, %d after "
              "60 s; all answered after %.1f s (%s)\n",
              fds.size(), at10 < 0 ? n : at10, n, all, exe.c_str());
  std::fflush(stdout);
  for (int fd : fds)
    ::close(fd);
}

void stop_beside_unread(const std::string &exe) {
  Home home("stop");
  qbl::unread::write_history(home.dir, 20000);
  Program p(home.dir, {}, exe);
  const int port = start(p, exe);
  if (!port)
    return;
  const auto held = qbl::unread::hold(port, {from(3), from(4)}, 100,
                                      qbl::unread::history_asks(port, TOKEN, 2), 60);
  const auto t0 = attack::Clock::now();
  const int code = p.stop();
  const double took = attack::ms_since(t0) / 1000;
  const std::string log = qbl::testprogram::read_log(home.dir);
  const auto left = log.find("个请求没有在");
  std::printf("  quit beside 2 x 100 connections leaving 10 MB unread: ended %.1f s after "
              "SIGTERM, exit code %d%s (%s)\n",
              took, code, left == std::string::npos ? "" : ", requests left running", exe.c_str());
  std::fflush(stdout);
  for (int fd : held)
    ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
  ::signal(SIGPIPE, SIG_IGN);
  attack::raise_open_files();
  std::vector<std::string> exes(argv + 1, argv + argc);
  if (exes.empty())
    exes.push_back(qbl::testprogram::EXE);
  // With QBL_BENCH_ROWS set, only the rows whose names hold it.
  const char *only = std::getenv("QBL_BENCH_ROWS");
  auto row = [&](const std::string &name) { return !only || name.find(only) != std::string::npos; };
  std::printf("Floods from other addresses while a tablet (127.0.0.40) and the desktop ask\n");
  for (const char *kind : {"unread", "slow heads", "chunked"})
    for (int n : {1, 2, 10, 38})
      for (const auto &exe : exes)
        if (row(kind))
          flood(exe, kind, n);
  std::printf("Replies before the body was read\n");
  for (const auto &exe : exes)
    if (row("burst"))
      burst(exe);
  for (const auto &exe : exes)
    if (row("slow body"))
      slow_beside_waiting(exe);
  for (const auto &exe : exes)
    if (row("waiting"))
      waiting_bodies(exe);
  std::printf("Quitting\n");
  for (const auto &exe : exes)
    if (row("stop"))
      stop_beside_unread(exe);
  return 0;
}
