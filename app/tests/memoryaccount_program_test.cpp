// The built program handed inputs that are each within their own bounds but large together:
// pictures from sixteen tablets at once, JSON bodies that parse to many times their bytes,
// bodies that wait for room. Every request is answered in the program's words, its peak memory
// stays within its memory account's total and 200 MB more, and it answers afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "app/tests/together.h"
#include "recognition/tests/stub_service.h"
#include "support/memaccount.h"

namespace fs = std::filesystem;
namespace tp = qbl::testpictures;
namespace together = qbl::together;
using J = nlohmann::json;
using qbl::testprogram::Program;

namespace {

const std::string TOKEN(64, 'a');
// The account's total and the margin the rest of the program may take.
constexpr long PEAK_LIMIT_MIB = 1024 + 200;
// A build without the account is stopped here rather than let take the machine.
constexpr long KILL_PAST_MIB = 2560;

struct Running {
  fs::path home;
  std::optional<Program> program;
  int port = 0;

  explicit Running(const std::string &name, J cfg = J::object(),
                   std::vector<std::string> env = {}) {
    qbl::attack::raise_open_files();
    home = fs::temp_directory_path() / ("qbl-account-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    cfg["version"] = 2;
    cfg["pair_token"] = TOKEN;
    cfg["mirror_enabled"] = true;
    std::ofstream(home / "config.json") << cfg.dump();
    program.emplace(home, env);
    program->guard_memory(KILL_PAST_MIB);
    port = program->wait_ready(300);
  }
  ~Running() {
    program.reset();
    fs::remove_all(home);
  }
  long peak_mib() const { return qbl::testprogram::proc_status(program->pid(), "VmHWM") / 1024; }
  std::string killed() const {
    return program->killed_for_memory() ? " (killed past " + std::to_string(KILL_PAST_MIB) + " MiB)"
                                        : "";
  }
  // The desktop's /api/info, and a tablet's, once the inputs are over.
  void expect_answers() const {
    const auto desk = qbl::testhttp::exchange(
        port, qbl::testhttp::tablet_request(port, "GET", "/api/info", TOKEN), "127.0.0.1", 60);
    EXPECT_EQ(desk.status, 200) << killed();
    const auto tab = qbl::testhttp::exchange(
        port, qbl::testhttp::tablet_request(port, "GET", "/api/info", TOKEN), "127.0.0.40", 60);
    EXPECT_EQ(tab.status, 200) << killed();
  }
  // Open descriptors of the program: its connections among them.
  std::size_t open_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e :
         fs::directory_iterator("/proc/" + std::to_string(program->pid()) + "/fd"))
      ++n;
    return n;
  }
};

// Every answer one of the allowed ones; the count of each.
std::map<std::string, int> tally(const std::vector<std::string> &answers,
                                 const std::set<std::string> &allowed, const std::string &what) {
  std::map<std::string, int> out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(allowed.count(answers[i])) << what << " " << i << ": " << answers[i];
    ++out[answers[i]];
  }
  return out;
}

// The bytes that wait unread in each of the program's connections on port, as the system
// lists its sockets.
std::vector<long> unread_by_program(int port) {
  std::vector<long> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line); // the titles
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues;
    fields >> slot >> here >> there >> state >> queues;
    if (here == local && state == "01")
      out.push_back(std::stol(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return out;
}

TEST(MemoryAccount, PicturesFromSixteenTabletsAtOnceAreAnsweredWithinTheAccount) {
  qbl::testing_support::StubService chat("chat_service");
  Running run("pictures",
              J{{"engine", "deepseek"}, {"deepseek_api_key", "sk-test"}, {"online_consent", true}},
              {"QBL_DEEPSEEK_BASE=" + chat.url()});
  ASSERT_NE(run.port, 0);
  // 512 MiB decoded, at 16 bits a channel with alpha: within the decode's bound, past one
  // request's share once its copies are counted.
  const std::string deep = tp::flat_png(8192, 8192, tp::Colour::Rgba, 16);
  // 128 MiB decoded and about as much again in copies: a few fit the account at once.
  const std::string middle = tp::flat_png(4096, 4096, tp::Colour::Rgba, 16);
  // 512 MiB of grey.
  const std::string grey = tp::flat_png(23168, 23168, tp::Colour::Grey, 8);
  struct Case {
    const char *what;
    std::function<std::string(int)> request;
    std::set<std::string> allowed;
  };
  const Case cases[] = {
      {"scan preview of 8192 x 8192 16-bit RGBA",
       [&](int port) { return together::scan_preview(port, TOKEN, deep); },
       {"413 too_large"}},
      {"scan preview of 4096 x 4096 16-bit RGBA",
       [&](int port) { return together::scan_preview(port, TOKEN, middle); },
       {"200", "503 busy"}},
      {"photo recognition of 23168 x 23168 grey",
       [&](int port) { return together::photo_recognize(port, TOKEN, grey); },
       {"413 too_large"}},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> requests(16, c.request(run.port));
    const auto counts = tally(together::at_once(run.port, requests), c.allowed, c.what);
    if (c.allowed.count("200")) {
      EXPECT_GT(counts.count("200") ? counts.at("200") : 0, 0) << c.what;
    }
    EXPECT_LT(run.peak_mib(), PEAK_LIMIT_MIB) << c.what << run.killed();
  }
  run.expect_answers();
}

TEST(MemoryAccount, JsonBodiesThatParseToManyTimesTheirBytesAreHeldByTheAccount) {
  Running run("bodies");
  ASSERT_NE(run.port, 0);
  // 15 MB of empty lists: about thirty times that once parsed, past one request's share.
  const std::string lists = together::empty_lists(15'000'000);
  // Past one job's share is too large whatever the others do: eight at once, each alone.
  tally(together::at_once(run.port,
                          std::vector<std::string>(8, together::post(run.port, "/copy_latex", TOKEN,
                                                                     lists, "application/json"))),
        {"413 too_large"}, "eight bodies of 15 MB of [] at once");
  std::vector<std::string> requests;
  for (int i = 0; i < 16; ++i)
    requests.push_back(
        together::post(run.port, "/copy_latex", TOKEN, lists, "application/json", i % 2 == 1));
  tally(together::at_once(run.port, requests), {"413 too_large", "503 busy"},
        "15 MB of [] (odd ones chunked)");
  EXPECT_LT(run.peak_mib(), PEAK_LIMIT_MIB) << run.killed();
  run.expect_answers();
}

// Bodies that wait for room are counted, answered busy once they waited long enough, and let go
// as soon as their senders close.
TEST(MemoryAccount, BodiesWaitingForRoomAreAnsweredOrLetGo) {
  Running run("parked");
  ASSERT_NE(run.port, 0);
  const std::size_t before = run.open_files();
  // Each announces 16 MB and sends a little of it: the first few take the room the network's
  // bodies have, the rest wait for it.
  const std::string head =
      "POST /copy_latex HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QBL-Token: " + TOKEN +
      "\r\nContent-Type: application/json\r\nContent-Length: 16000000\r\n\r\n" +
      std::string(60000, ' ');
  std::vector<int> waiting, gone;
  for (int i = 0; i < 800; ++i) {
    const std::string from = together::tablet(i % 20);
    const int fd = qbl::attack::connect_from(run.port, from.c_str());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (i % 2 ? gone : waiting).push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // What those waiting sent of their bodies stays in their sockets: a body holds none of the
  // program's memory until it is let in.
  const auto unread = unread_by_program(run.port);
  const auto left_in_socket =
      std::count_if(unread.begin(), unread.end(), [](long n) { return n >= 60000; });
  EXPECT_GE(left_in_socket, 700) << "of " << unread.size() << " connections";
  for (int fd : gone)
    ::close(fd);
  // Those whose senders went away are let go: the program's descriptors come back down.
  std::size_t open = run.open_files();
  for (int i = 0; i < 100 && open > before + waiting.size() + 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    open = run.open_files();
  }
  EXPECT_LE(open, before + waiting.size() + 16)
      << "of " << gone.size() << " closed by their senders";
  // The others are each answered: busy, or too slow for those that were let in.
  int answered = 0;
  std::map<std::string, int> counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int fd : waiting) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::string reply = qbl::attack::read_reply(fd, std::max(100, int(left.count())));
    const int status = qbl::attack::status_of(reply);
    answered += status != 0;
    ++counts[std::to_string(status)];
    ::close(fd);
  }
  EXPECT_EQ(answered, int(waiting.size()))
      << "503: " << counts["503"] << ", 408: " << counts["408"];
  EXPECT_LT(run.peak_mib(), PEAK_LIMIT_MIB) << run.killed();
  run.expect_answers();
}

// One address holds what it can of the reception, in one way at a time; the desktop and an
// honest paired tablet from another address are served all the while.
class Shares : public ::testing::Test {
protected:
  void SetUp() override {
    run.emplace("shares");
    ASSERT_NE(run->port, 0);
  }
  // The honest tablet's and the desktop's /api/info, a few times each.
  void expect_served(const std::string &what) {
    for (int i = 0; i < 10; ++i)
      for (const char *from : {"127.0.0.3", "127.0.0.1"}) {
        const auto r = qbl::testhttp::exchange(
            run->port, qbl::testhttp::tablet_request(run->port, "GET", "/api/info", TOKEN), from,
            30);
        EXPECT_EQ(r.status, 200) << what << ", from " << from << ": " << r.head;
      }
  }
  std::optional<Running> run;
};

TEST_F(Shares, SlowHeadsFromOneAddressTakeOnlyItsShareOfTheConnections) {
  std::vector<int> held;
  const std::string start = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 4000; ++i) {
    const int fd = qbl::attack::connect_from(run->port, "127.0.0.2");
    if (fd < 0)
      break;
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 4000u) << std::strerror(errno);
  expect_served("4,000 slow heads from 127.0.0.2");
  for (int fd : held)
    ::close(fd);
  EXPECT_LT(run->peak_mib(), PEAK_LIMIT_MIB);
}

TEST_F(Shares, SlowBodiesFromOneAddressTakeOnlyItsShareOfTheBodies) {
  // Five bodies of 16 MB, each sent at 20 KB/s: above the rate a body must keep.
  std::optional<together::SlowBodies> slow(std::in_place, run->port, TOKEN, "127.0.0.2");
  ASSERT_TRUE(slow->all_connected());
  // The honest tablet's own body of 16 MB: read and answered by its route (no formula in it).
  const std::string upload = qbl::testhttp::tablet_request(run->port, "POST", "/copy_latex", TOKEN,
                                                           std::string(16000000, 'x'));
  const auto r = together::send_watching(run->port, upload, "127.0.0.3", 90000);
  EXPECT_EQ(r.status, 400) << r.reply.substr(0, 300);
  expect_served("five slow bodies from 127.0.0.2");
  slow.reset();
  EXPECT_LT(run->peak_mib(), PEAK_LIMIT_MIB);
}

TEST_F(Shares, SlowBodiesFromManyAddressesHoldTheRoomForABoundedTime) {
  // Sixteen addresses each send five slow bodies: together they take all the room the
  // network's bodies have, and keep the rate a body must keep when nobody waits.
  std::vector<std::unique_ptr<together::SlowBodies>> slow;
  for (int i = 0; i < 16; ++i) {
    const std::string from = "127.0.1." + std::to_string(10 + i);
    slow.push_back(std::make_unique<together::SlowBodies>(run->port, TOKEN, from.c_str()));
    ASSERT_TRUE(slow.back()->all_connected());
  }
  // Those of their bodies that found no room are told the program is busy.
  std::this_thread::sleep_for(qbl::memaccount::ROOM_WAIT + std::chrono::seconds(1));
  // An honest tablet's body waits for that room: the slow ones let it go to it within a few
  // tries (the tablet tries again when told the program is busy), where they held it for as
  // long as they kept the rate floor.
  const std::string upload = qbl::testhttp::tablet_request(run->port, "POST", "/copy_latex", TOKEN,
                                                           std::string(16000000, 'x'));
  auto r = together::send_watching(run->port, upload, "127.0.0.3", 90000);
  for (int again = 0; again < 5 && r.status == 503; ++again)
    r = together::send_watching(run->port, upload, "127.0.0.3", 90000);
  EXPECT_EQ(r.status, 400) << r.reply.substr(0, 300);
  expect_served("slow bodies from sixteen addresses");
  slow.clear();
  EXPECT_LT(run->peak_mib(), PEAK_LIMIT_MIB);
}

} // namespace
