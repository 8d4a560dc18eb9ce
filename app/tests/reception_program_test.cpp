// The built program's reception under tablets that hold it: one whose replies block because it
// reads none of them, and a burst of large uploads while the desktop page polls.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/tests/attack.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "app/tests/unread_replies.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testprogram::Program;
namespace attack = qbl::attack;

namespace {

const std::string TOKEN(64, 'e');

using qbl::unread::waiting_status;

// Whether the program has ended the connection: reset, or closed after its reply.
bool ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
}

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
  // A history of 500 formulas of `digits` (a megabyte by default), and `count` asks for all of
  // it on one connection: what a peer that reads none of its replies sends.
  std::string unread_history_asks(std::size_t digits = 2000, int count = 8) const {
    qbl::unread::write_history(home, digits);
    return qbl::unread::history_asks(port, TOKEN, count);
  }
  // Two addresses keep a hundred connections each that ask `count` times for a history of 500
  // formulas of `digits` (10 MB by default) and read none of it, until the program has begun
  // many of those replies.
  std::vector<int> two_addresses_read_nothing(std::size_t digits = 20000, int count = 2) {
    const auto held = qbl::unread::hold(port, {"127.0.0.3", "127.0.0.4"}, 100,
                                        unread_history_asks(digits, count), 60);
    EXPECT_EQ(held.size(), 200u);
    EXPECT_GE(std::count_if(held.begin(), held.end(), waiting_status), 60);
    return held;
  }

  fs::path home;
  std::unique_ptr<Program> program;
  int port = 0;
};

// One tablet asks for a history of a megabyte eight times on each of a thousand connections
// and reads none of it, more than the program has threads and queue for other machines;
// another tablet's /api/info is still answered, and the connections whose replies stopped are
// ended.
TEST_F(Reception, APeerThatReadsNoneOfItsRepliesLeavesTheOtherTabletsServed) {
  const std::string asks = unread_history_asks();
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
// every upload gets the program's JSON reply, the route's refusal once it was read whole (no
// formula in it) or busy when its body waited for room past the account's wait (which a busy
// machine makes happen), none is reset, and every poll of the desktop is answered. The bodies
// are no JSON from their first byte, so the time goes to reading them (bench_reception sends
// formulas).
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
  int read_whole = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto &r = replies[i].reply;
    const auto json =
        J::parse(r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4)), nullptr, false);
    const std::string code = json.is_object() ? json.value("code", "") : "";
    EXPECT_TRUE(json.is_object() && json.value("ok", true) == false) << r.substr(0, 300);
    const bool refused = replies[i].status == 400 && code != "busy";
    const bool busy = replies[i].status == 503 && code == "busy";
    EXPECT_TRUE(refused || busy) << "upload " << i << ": " << r.substr(0, 300);
    read_whole += refused;
  }
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(unanswered.load(), 0) << "of " << polls.load() << " polls of the desktop";
  std::printf("%d of %zu uploads read whole, the others busy; %d desktop polls during the burst; "
              "peak resident %ld kB\n",
              read_whole, replies.size(), polls.load(),
              qbl::testprogram::proc_status(program->pid(), "VmHWM"));
}

// The JSON failure of the program's own, the status aside; false for none (a reset, a lost
// reply).
bool program_failure(const attack::Exchange &e) {
  const auto at = e.reply.find("\r\n\r\n");
  if (e.status == 0 || at == std::string::npos)
    return false;
  const auto j = J::parse(e.reply.substr(at + 4), nullptr, false);
  return j.is_object() && j.value("ok", true) == false && j.contains("error");
}

std::string code_of(const attack::Exchange &e) {
  const auto at = e.reply.find("\r\n\r\n");
  const auto j = J::parse(e.reply.substr(std::min(e.reply.size(), at + 4)), nullptr, false);
  return j.is_object() ? j.value("code", "") : "";
}

// Replies sent before their bodies were read (busy while others hold the room, too large by
// the head, the route's refusal) reach clients that send the whole body before they read and
// stop at a write error: the program reads and drops the rest rather than resetting them.
TEST_F(Reception, RepliesSentBeforeTheBodyWasReadReachSendersThatSendItAllFirst) {
  const std::string large(15000000, 'x');
  struct Kind {
    const char *from;
    int count;
    std::string request;
  };
  const std::string chunked_head = "POST /copy_latex HTTP/1.1\r\n" + host() +
                                   "Connection: close\r\nX-QBL-Token: " + TOKEN +
                                   "\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Kind> kinds = {
      {"127.0.0.2", 16, qbl::testhttp::tablet_request(port, "POST", "/copy_latex", TOKEN, large)},
      {"127.0.0.4", 16, chunked_head + attack::chunked(large)},
      // Longer than any body is let be: refused by its head, then sent all the same.
      {"127.0.0.5", 4,
       qbl::testhttp::tablet_request(port, "POST", "/copy_latex", TOKEN,
                                     std::string(24000000, 'x'))},
  };
  std::vector<attack::Exchange> replies;
  std::vector<std::size_t> kind_of;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    for (int i = 0; i < kinds[k].count; ++i)
      kind_of.push_back(k);
  replies.resize(kind_of.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < replies.size(); ++i)
    senders.emplace_back([&, i] {
      const Kind &k = kinds[kind_of[i]];
      replies[i] = attack::send_then_read(port, k.request, k.from);
    });
  for (auto &t : senders)
    t.join();
  std::map<int, int> statuses;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ++statuses[replies[i].status];
    EXPECT_TRUE(program_failure(replies[i]))
        << "sender " << i << " from " << kinds[kind_of[i]].from << ": "
        << (replies[i].status == 0 ? "write error or no reply" : replies[i].reply.substr(0, 300));
  }
  for (const auto &[status, n] : statuses)
    std::printf("status %d: %d\n", status, n);
}

// Another address's connections that announce large bodies and send none wait for room; a
// paired tablet's body that comes slowly (40 KiB/s) meanwhile is answered by its route, as it
// would be alone, not ended as too slow.
TEST_F(Reception, ASlowTabletBesideAnotherAddresssWaitingBodiesIsAnsweredAsIfAlone) {
  attack::Holders waiting;
  waiting.open(port, "127.0.0.3",
               "POST /copy_latex HTTP/1.1\r\n" + host() + "X-QBL-Token: " + TOKEN +
                   "\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n",
               6);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string request =
      qbl::testhttp::tablet_request(port, "POST", "/copy_latex", TOKEN, std::string(600000, 'x'));
  const auto e =
      attack::send_then_read(port, request, "127.0.0.2", 120000, request.size() - 600000, 4096);
  EXPECT_EQ(e.status, 400) << e.reply.substr(0, 300);
  EXPECT_TRUE(program_failure(e)) << e.reply.substr(0, 300);
  EXPECT_NE(code_of(e), "timeout") << e.reply.substr(0, 300);
}

// While a paired tablet's bodies hold room, 1,440 bodies of 36 other addresses wait for it,
// each having sent its head and 60 KB: every one is answered (busy, or ended as too slow once
// let in) while the tablet still sends, none left waiting past its wait for the others.
TEST_F(Reception, EveryBodyWaitingForRoomIsAnsweredWhileTheRoomStaysHeld) {
  const std::string head = "POST /copy_latex HTTP/1.1\r\n" + host() + "X-QBL-Token: " + TOKEN +
                           "\r\nContent-Type: application/json\r\nContent-Length: 16000000\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i)
    holders.emplace_back([&] {
      const int fd = qbl::testhttp::connect_from(port, "127.0.0.3");
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string piece(16384, 'x'); // 160 KiB/s
      while (!stop && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(fd);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string waiting = head + std::string(60000, 'x');
  std::vector<int> fds;
  for (int a = 4; a < 40; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 40; ++i) {
      const int fd = qbl::testhttp::connect_from(port, from.c_str());
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::send(fd, waiting.data(), waiting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds.push_back(fd);
    }
  }
  auto unanswered = [&] {
    return std::count_if(fds.begin(), fds.end(),
                         [](int fd) { return waiting_status(fd) == 0 && !ended(fd); });
  };
  // The waits are the program's (5 s each, the holders' bodies going on for a minute and more);
  // the bound here only keeps a failing build from holding the test for good.
  long left = unanswered();
  for (int i = 0; i < 450 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = unanswered();
  }
  EXPECT_EQ(left, 0) << "of " << fds.size() << " bodies waiting for room";
  std::map<int, int> statuses;
  for (int fd : fds)
    ++statuses[waiting_status(fd)];
  for (const auto &[status, n] : statuses) {
    std::printf("status %d: %d\n", status, n);
    EXPECT_TRUE(status == 503 || status == 408) << status << " x" << n;
  }
  stop = true;
  for (auto &t : holders)
    t.join();
  for (int fd : fds)
    ::close(fd);
}

// 38 addresses each hold ten connections whose replies (8 histories of a megabyte each) they
// never read, more than the network's threads: a paired tablet of another address is answered
// at once (a spare thread, or one given up by the address holding the most), not after the
// replies ahead of it have waited out their write deadline.
TEST_F(Reception, ATabletIsServedWhileManyAddressesHoldEveryThreadWithUnreadReplies) {
  const std::string asks = unread_history_asks();
  std::vector<int> held;
  // The addresses in turn, so each holds about as many threads as the others.
  for (int i = 0; i < 10; ++i) {
    for (int a = 2; a < 40; ++a) {
      const std::string from = "127.0.0." + std::to_string(a);
      const int fd = qbl::testhttp::connect_from(port, from.c_str());
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
  }
  auto begun = [&] {
    return std::count_if(held.begin(), held.end(),
                         [](int fd) { return waiting_status(fd) == 200; });
  };
  for (int i = 0; i < 600 && begun() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(begun(), 100);
  const auto info = qbl::testhttp::raw(
      port, qbl::testhttp::tablet_request(port, "GET", "/api/info", TOKEN), "127.0.0.40");
  // How many of the unread replies were ended by the time the tablet had its answer: a few
  // given up for it, not the hundreds a wait for their write deadline ends.
  const auto gone = std::count_if(held.begin(), held.end(), [](int fd) { return ended(fd); });
  EXPECT_EQ(info.status, 200) << info.head << "\n" << info.body;
  EXPECT_LT(gone, 20) << "of " << held.size() << " connections ended before the tablet's answer";
  std::printf("%ld of %zu ended before the tablet's answer\n", long(gone), held.size());
  for (int fd : held)
    ::close(fd);
}

// Ten addresses hold slow heads, each within its own share of the connections but together
// past the network's: a paired tablet of another address still finds a connection (the oldest
// of the address holding the most is ended for it) and is answered, not told busy.
TEST_F(Reception, ATabletFindsAConnectionWhileTenAddressesHoldSlowHeads) {
  std::vector<std::unique_ptr<attack::Holders>> holders;
  for (int a = 2; a < 12; ++a) {
    holders.push_back(std::make_unique<attack::Holders>());
    holders.back()->open(port, ("127.0.0." + std::to_string(a)).c_str(),
                         "GET /api/info HTTP/1.1\r\n" + host(), 460);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    const auto info = qbl::testhttp::raw(
        port, qbl::testhttp::tablet_request(port, "GET", "/api/info", TOKEN), "127.0.0.40");
    EXPECT_EQ(info.status, 200) << info.head << "\n" << info.body;
  }
}

// Two addresses hold a hundred connections each whose replies (a history of 10 MB) they never
// read, more room than the account has: a paired tablet of a third address is served as if
// alone, its photo of 9 MB read and answered by its route, not told the program is busy.
TEST_F(Reception, ATabletIsServedAsIfAloneBesideRepliesTwoAddressesDoNotRead) {
  const std::vector<int> held = two_addresses_read_nothing();
  const auto photo = qbl::testhttp::raw(
      port, qbl::unread::photo_request(port, TOKEN, qbl::unread::nine_megabyte_photo()),
      "127.0.0.2");
  EXPECT_EQ(photo.status, 200) << photo.head << "\n" << photo.body;
  EXPECT_TRUE(photo.j().contains("boxes")) << photo.body;
  for (int fd : held)
    ::close(fd);
}

// The program is told to quit beside replies two addresses do not read (eight histories of a
// megabyte on each connection), once the work they asked for is done and its replies wait on
// them (each would wait out its write deadline, longer than the stop's bound): every request
// ends within the stop's bound (a reply waiting on its peer is ended at once, the ones asked
// behind it are not begun), and it exits cleanly.
TEST_F(Reception, AStopBesideRepliesTwoAddressesDoNotReadEndsEveryRequest) {
  const std::vector<int> held = two_addresses_read_nothing(2000, 8);
  // Until the program spends next to no CPU: what is left is waiting on the peers.
  for (int i = 0; i < 60; ++i) {
    const double before = qbl::testprogram::cpu_seconds(program->pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (qbl::testprogram::cpu_seconds(program->pid()) - before < 0.1)
      break;
  }
  const auto t0 = attack::Clock::now();
  EXPECT_EQ(program->stop(), 0);
  std::printf("ended %.1f s after SIGTERM\n", attack::ms_since(t0) / 1000);
  const std::string log = qbl::testprogram::read_log(home);
  const std::string end = log.substr(log.size() - std::min<std::size_t>(log.size(), 2000));
  EXPECT_EQ(log.find("个请求没有在"), std::string::npos) << end;
  EXPECT_NE(log.find("已退出"), std::string::npos) << end;
  for (int fd : held)
    ::close(fd);
}

} // namespace
