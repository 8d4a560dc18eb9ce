// Outside services that answer the built program with hostile replies: a redirect into its own
// API, a gzip bomb, a reply of a gigabyte and a trickle, from the release manifest, the maker's
// recognition service, the chat service's key test and the relay, reached behind a TLS front as
// a relay is reached at an https address (outside_services.h). The pairing token stays, each
// reply is the service's failure in the program's words, a trickle ended by the service's
// time-outs, and the program's memory stays near its start. How long each took is
// bench_outside's figure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "app/tests/outside_services.h"
#include "support/tests/test_home.h"

namespace fs = std::filesystem;
namespace http = qbl::http;
using qbl::testing_support::StubService;
using qbl::testoutside::Clock;
using qbl::testoutside::J;
using qbl::testoutside::PC_KEY;
using qbl::testoutside::ROOM;
using qbl::testoutside::seconds_since;
using qbl::testoutside::TOKEN;
using qbl::testprogram::proc_status;

namespace {

void script(const StubService &stub, const J &reply) {
  ASSERT_EQ(qbl::testoutside::control(stub, "reply", reply), 200);
}
void queue(const StubService &relay, const std::string &what, const J &replies) {
  ASSERT_EQ(qbl::testoutside::control(relay, what, replies), 200);
}

class OutsideServices : public ::testing::Test, protected qbl::testoutside::Services {
protected:
  void SetUp() override {
    start(qbl::testing_support::fresh_dir("qbl-outside"));
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  }
  void TearDown() override {
    program.reset();
    if (!HasFailure())
      fs::remove_all(home);
  }
};

} // namespace

TEST_F(OutsideServices, NoRedirectLeadsIntoTheProgramsOwnApiOrToPlainHttp) {
  const std::string own = url("/api/pair_token/regenerate");
  const J to_own{{"status", 307}, {"body", ""}, {"headers", {{"Location", own}}}};

  // The manifest may be redirected, but only to a public https address: this one names a newer
  // release on loopback.
  script(*maker, {{"status", 200}, {"body", R"({"channels":{"other":{"latest":"99.0"}}})"}});
  script(
      *manifest,
      {{"status", 302}, {"body", ""}, {"headers", {{"Location", maker->url("/qbl/update.json")}}}});
  auto [update, update_s] = update_check();
  EXPECT_EQ(update["checked"], false) << update.dump();
  EXPECT_EQ(update["check_error"], "连不上服务器");

  script(*maker, to_own);
  script(*chat, to_own);
  auto [recognized, recognize_s] = recognize();
  EXPECT_EQ(recognized["status_code"], 502) << recognized.dump();
  EXPECT_EQ(recognized["code"], "official_bad_reply");
  const J key = http::post_json(url("/test_key"), J{{"engine", "deepseek"}}).json();
  EXPECT_EQ(key["code"], "cloud_error") << key.dump();
  EXPECT_EQ(key["error"], "云端服务返回 307");

  // The relay: a task whose result post is sent on to the token's renewal, then a poll sent on
  // to plain http, where the PC key would travel in the clear.
  queue(*relay, "result", to_own);
  queue(*relay, "poll",
        J::array({{{"status", 200},
                   {"json", {{"ok", true}, {"task", {{"id", "t1"}, {"type", "info"}}}}}},
                  {{"status", 307},
                   {"body", ""},
                   {"headers", {{"Location", relay->url("/leak/api/pc/poll?room=" + ROOM)}}}}}));
  const auto seen = wait_relay("中继服务器返回 307", 60);
  EXPECT_EQ(seen.back().rfind("中继服务器返回 307（", 0), 0u) << seen.back();
  int results = 0;
  for (const auto &r : http::get(relay->url("/_control/requests")).json()) {
    EXPECT_FALSE(r["path"].get<std::string>().starts_with("/leak")) << r.dump();
    results += r["path"].get<std::string>().ends_with("/api/pc/result");
  }
  EXPECT_EQ(results, 1);
  EXPECT_NE(qbl::testprogram::read_log(home).find("回传结果被拒绝：HTTP 307"), std::string::npos);

  EXPECT_EQ(saved_token(), TOKEN) << "the pairing token was renewed";
}

TEST_F(OutsideServices, BombsAndGigabyteRepliesAreCutAtTheirBound) {
  // The count starts once the program has done each of these once, well, and its start-up
  // warm-ups are over: the HTTP client, TLS, the image codecs are loaded.
  script(*manifest, {{"status", 200}, {"body", R"({"channels":{}})"}});
  EXPECT_EQ(update_check().first["checked"], true);
  EXPECT_EQ(recognize().first["status_code"], 200);
  queue(*relay, "poll", {{"status", 200}, {"json", {{"ok", true}, {"task", nullptr}}}});
  wait_relay("已连接中继服务器", 30);
  // The status is asked as often as below meanwhile: the first answers of each request thread
  // of the program take memory of its own.
  while (Clock::now() - started < std::chrono::seconds(12)) {
    relay_status();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ofstream(fs::path("/proc") / std::to_string(program->pid()) / "clear_refs") << "5";
  const long start_kb = proc_status(program->pid(), "VmRSS");

  for (const char *shape : {"gzip_bomb", "huge"}) {
    script(*manifest, {{"status", 200}, {"body", ""}, {"shape", shape}});
    script(*maker, {{"status", 200}, {"body", ""}, {"shape", shape}});
    const J update = update_check().first;
    EXPECT_EQ(update["checked"], false) << shape << update.dump();
    EXPECT_EQ(update["check_error"], "版本清单读不懂") << shape;
    const J recognized = recognize().first;
    EXPECT_EQ(recognized["status_code"], 502) << shape << recognized.dump();
    EXPECT_EQ(recognized["code"], "official_bad_reply") << shape;
  }
  // Both polls fail with the relay's unreadable reply, and neither counts as a good one: the
  // next poll connects again. Queued only now, so that each failure's state, shown for its
  // back-off of 4 s or more, is watched from its start however long the checks above took.
  queue(*relay, "poll",
        J::array({{{"status", 200}, {"shape", "gzip_bomb"}, {"json", {{"ok", true}}}},
                  {{"status", 200}, {"shape", "huge"}, {"json", {{"ok", true}}}}}));
  const std::string unreadable = "中继服务器返回了无法解析的内容（";
  std::set<std::string> failures;
  for (const auto t0 = Clock::now(); seconds_since(t0) < 60;) {
    const std::string detail = relay_status().value("detail", "");
    if (detail.rfind(unreadable, 0) == 0) {
      failures.insert(detail);
    } else if (!failures.empty()) {
      EXPECT_NE(detail, "已连接中继服务器") << "a good poll";
    }
    if (failures.size() == 2 && detail == "正在连接中继服务器…")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(failures.size(), 2u) << "the back-off grows from one failure to the next";

  const long peak_kb = proc_status(program->pid(), "VmHWM");
  std::printf("memory: %ld kB at the start, %ld kB at the peak (+%ld kB)\n", start_kb, peak_kb,
              peak_kb - start_kb);
  EXPECT_LT(peak_kb - start_kb, 50 * 1024);
}

// The key test reads only the status: a models list past its bound is not read, and the key it
// took is still a good key; a refusal past the bound is still a refusal.
TEST_F(OutsideServices, AKeyTestReadsTheStatusOfAReplyPastItsBound) {
  for (const char *shape : {"huge", "gzip_bomb"}) {
    script(*chat, {{"status", 200}, {"body", ""}, {"shape", shape}});
    const J ok = desktop("/test_key", {{"engine", "deepseek"}});
    EXPECT_EQ(ok, J({{"ok", true}})) << shape;
    script(*chat, {{"status", 401}, {"body", ""}, {"shape", shape}});
    const J refused = desktop("/test_key", {{"engine", "deepseek"}});
    EXPECT_EQ(refused["code"], "bad_key") << shape << refused.dump();
  }
}

TEST_F(OutsideServices, ATrickledReplyEndsWithinTheServicesTimeOuts) {
  script(*manifest, {{"status", 200}, {"body", R"({"channels":{}})"}, {"shape", "trickle"}});
  script(*maker, {{"status", 200}, {"body", R"({"ok":true,"text":"x"})"}, {"shape", "trickle"}});
  const auto relay_t0 = Clock::now();
  queue(*relay, "poll",
        J{{"status", 200}, {"shape", "trickle"}, {"json", {{"ok", true}, {"task", nullptr}}}});
  auto relayed = std::async(std::launch::async, [this, relay_t0] {
    // Its connect and read time-outs are 10 + 35 s; the wait only bounds a hung program.
    auto seen = wait_relay("网络请求超时", 150);
    return std::pair{seen, seconds_since(relay_t0)};
  });
  auto update = std::async(std::launch::async, [this] { return update_check(); });
  auto recognition = std::async(std::launch::async, [this] { return recognize(); });

  const auto [checked, update_s] = update.get();
  std::printf("update check: %.1f s\n", update_s);
  EXPECT_EQ(checked["checked"], false) << checked.dump();
  EXPECT_EQ(checked["check_error"], "连不上服务器");

  const auto [recognized, recognize_s] = recognition.get();
  std::printf("recognition: %.1f s\n", recognize_s);
  EXPECT_EQ(recognized["status_code"], 503) << recognized.dump();
  EXPECT_EQ(recognized["code"], "official_timeout");

  const auto [seen, relay_s] = relayed.get();
  std::printf("relay poll: %.1f s\n", relay_s);
  EXPECT_EQ(seen.back().rfind("网络请求超时（", 0), 0u) << seen.back();
}
