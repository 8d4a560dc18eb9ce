// The built program's reception under tablets that hold it: one whose replies block because it
// reads none of them, and a burst of large uploads while the desktop page polls.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/tests/attack.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testprogram::Program;
namespace attack = qbl::attack;

namespace {

const std::string TOKEN(64, 'e');

class Reception : public ::testing::Test {
protected:
  void SetUp() override {
    attack::raise_open_files();
    home = fs::temp_directory_path() / ("qbl-reception-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "config.json") << J{{"version", 2}, {"pair_token", TOKEN}}.dump();
    program = std::make_unique<Program>(home);
    port = program->wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  }
  void TearDown() override {
    EXPECT_EQ(::kill(program->pid(), 0), 0) << qbl::testprogram::read_log(home);
    program.reset();
    fs::remove_all(home);
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  fs::path home;
  std::unique_ptr<Program> program;
  int port = 0;
};

// The status of the reply that waits unread on fd, 0 while none has come.
int waiting_status(int fd) {
  char head[12];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  return n == sizeof head ? attack::status_of(std::string(head, sizeof head) + " ") : 0;
}

// Whether the program has ended the connection: reset, or closed after its reply.
bool ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
}

// One tablet asks for a history of a megabyte eight times on each of a thousand connections
// and reads none of it, more than the program has threads and queue for other machines;
// another tablet's /api/info is still answered, and the connections whose replies stopped are
// ended.
TEST_F(Reception, APeerThatReadsNoneOfItsRepliesLeavesTheOtherTabletsServed) {
  J items = J::array();
  for (int i = 1; i <= 500; ++i)
    items.push_back({{"id", std::to_string(i)},
                     {"latex", "x^{" + std::string(2000, '2') + "}"},
                     {"action", "copy_latex"},
                     {"engine", "local"},
                     {"t", 1700000000 + i}});
  std::ofstream(home / "history.json") << J{{"items", items}, {"next_id", 501}}.dump();
  std::string asks;
  for (int i = 0; i < 8; ++i)
    asks += "GET /history?limit=500 HTTP/1.1\r\n" + host() + "X-QBL-Token: " + TOKEN + "\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    const int fd = qbl::testhttp::connect_from(port, "127.0.0.2");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Once the program has begun on them: some replies have begun to come.
  auto served = [&] {
    std::vector<int> out;
    for (int fd : held)
      if (waiting_status(fd) == 200)
        out.push_back(fd);
    return out;
  };
  for (int i = 0; i < 600 && served().size() < 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<int> stuck = served();
  ASSERT_GE(stuck.size(), 40u);

  const auto info = qbl::testhttp::raw(
      port, qbl::testhttp::tablet_request(port, "GET", "/api/info", TOKEN), "127.0.0.3");
  EXPECT_EQ(info.status, 200) << info.head << "\n" << info.body;

  // Every connection whose reply the program had begun is ended (reset), not held for good.
  std::size_t left = stuck.size();
  for (int i = 0; i < 1200 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = std::count_if(stuck.begin(), stuck.end(), [](int fd) { return !ended(fd); });
  }
  EXPECT_EQ(left, 0u) << "of " << stuck.size() << " connections whose replies were begun";
  // Those the program had no room for were told so in its own words.
  int busy = 0;
  for (int fd : held)
    busy += waiting_status(fd) == 503;
  std::printf("%zu replies begun, %d answered busy, of %zu connections\n", stuck.size(), busy,
              held.size());
  // Once it lets go, that tablet has its share back.
  for (int fd : held)
    ::close(fd);
  qbl::testhttp::Reply after;
  for (int i = 0; i < 600 && after.status != 200; ++i) {
    if (i > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = qbl::testhttp::raw(port, qbl::testhttp::tablet_request(port, "GET", "/api/info", TOKEN),
                               "127.0.0.2");
  }
  EXPECT_EQ(after.status, 200) << after.head << "\n" << after.body;
}

// 32 paired tablets send 15 MB to be copied at once while the desktop page polls its state:
// every upload is read whole and gets the program's JSON reply (no formula in it), none is
// reset or refused unread, and every poll of the desktop is answered. The bodies are no JSON
// from their first byte, so the time goes to reading them (bench_reception sends formulas).
TEST_F(Reception, ABurstOfLargeUploadsIsAnsweredWholeWhileTheDesktopPolls) {
  const std::string body(15000000, 'x');
  const std::string upload =
      qbl::testhttp::tablet_request(port, "POST", "/copy_latex", TOKEN, body);
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, unanswered{0};
  std::thread desktop([&] {
    const std::string poll =
        "GET /api/ui_state HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
    while (!done) {
      const auto e = attack::ask(port, poll, "127.0.0.1", 120000);
      ++polls;
      unanswered += e.status != 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<attack::Exchange> replies(32);
  std::vector<std::thread> tablets;
  for (std::size_t i = 0; i < replies.size(); ++i)
    tablets.emplace_back([&, i] { replies[i] = attack::ask(port, upload, "127.0.0.2", 240000); });
  for (auto &t : tablets)
    t.join();
  done = true;
  desktop.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto &r = replies[i].reply;
    EXPECT_EQ(replies[i].status, 400) << "upload " << i << ": " << r.substr(0, 300);
    const auto json =
        J::parse(r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4)), nullptr, false);
    EXPECT_TRUE(json.is_object() && json.value("ok", true) == false) << r.substr(0, 300);
  }
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(unanswered.load(), 0) << "of " << polls.load() << " polls of the desktop";
  std::printf("%d desktop polls during the burst; peak resident %ld kB\n", polls.load(),
              qbl::testprogram::proc_status(program->pid(), "VmHWM"));
}

} // namespace
