/*
 * Follows the update check from manifest to banner, using a local HTTP server, a fake clock and a
 * replaceable wait. A check fetches the manifest, evaluates the entry for the running platform and
 * stores the outcome in process-wide state, which the view reports. Whether the banner shows
 * depends on that state and on the prompt and skip records in the saved configuration, so
 * resetting the state imitates a new run with the old records kept. The background thread repeats
 * the check between waits and has to be stopped and joined before its results are compared.
 */
#include "shell/releasewatch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/tests/loopback.h"
#include "support/tests/test_home.h"

using namespace qbl;
namespace rw = qbl::releasewatch;
namespace fs = std::filesystem;

namespace {

using testing_support::Loopback;

// A fresh settings home, a fake wall clock, version 1.4.2 on "win", and an empty update state.
class ReleaseWatch : public ::testing::Test {
protected:
  void SetUp() override {
    home = testing_support::fresh_home("qbl-rw");
    ::unsetenv("QBL_UPDATE_URL");
    // The module keeps a pointer to this fixture's clock, so TearDown has to detach it before the
    // fixture is destroyed.
    rw::_set_clock(&clock);
    rw::_set_app_info([] { return std::string("1.4.2"); }, [] { return std::string("win"); });
    // The update state outlives a single test; without the reset an earlier result or closed
    // banner would carry over.
    rw::reset_state();
    logsetup::get("qbl.update").set_level(logsetup::Level::INFO);
    handler = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lk(mu);
      if (r.logger == "qbl.update")
        lines.push_back(r.message);
    });
  }
  void TearDown() override {
    logsetup::remove_handler(handler);
    rw::_set_clock(nullptr);
    // Drops a wait function that may hold references to a finished test's local variables.
    rw::_set_wait({});
    rw::_set_app_info({}, {});
    ::unsetenv("QBL_UPDATE_URL");
    fs::remove_all(home);
  }
  // Adds a route and points the update address at it, so a later call redirects the next check.
  // The spaces around the address make every fetch depend on trimming too.
  void serve(const std::string &path, int status, const std::string &body) {
    server.server.Get(path,
                      [status, body, this](const httplib::Request &req, httplib::Response &res) {
                        {
                          // Requests are handled on the server's threads, so what they record is
                          // guarded by the same mutex as the log lines.
                          std::lock_guard lk(mu);
                          client_header = req.get_header_value("X-QBL-Client");
                          cache_control = req.get_header_value("Cache-Control");
                          ++hits;
                        }
                        res.status = status;
                        res.set_content(body, "application/json");
                      });
    ::setenv("QBL_UPDATE_URL", ("  " + server.url(path) + " ").c_str(), 1);
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lk(mu);
    return lines;
  }

  fs::path home;
  // The second number is the wall time, the one reported as the time of the last check.
  clock::FakeClock clock{1000.0, 1.7e9};
  Loopback server;
  std::mutex mu;
  std::vector<std::string> lines;
  std::string client_header, cache_control;
  int hits = 0;
  int handler = 0;
};

// The padded version and notes test trimming, and the higher version for another platform must not
// be picked up.
const char *WIN_2_0 =
    R"({"channels": {"win": {"latest": " v2.0 ", "min_supported": "1.0", "notes": " 新功能 ",
        "published": "2026-12-01"}, "mac-arm": {"latest": "9.9"}}})";

// The entry may be any JSON value, which lets tests put a bare string where an object belongs.
json::Json manifest_with(const json::Json &entry) {
  return json::Json{{"channels", {{"win", entry}}}};
}

} // namespace

TEST(ReleaseVersion, ParsesTheVersionGrammar) {
  // The cases fix the digit limits. Four digits pass in the first part and five do not; the second
  // part takes five, so the six digits of "1.234567" become the third part and the second reads as
  // 0. Seven digits fit nowhere.
  struct Case {
    const char *text;
    std::optional<rw::Version> want;
  } cases[] = {
      {" v1.2.3 \t", rw::Version{1, 2, 3}},
      {"1", rw::Version{1, 0, 0}},
      {"1234", rw::Version{1234, 0, 0}},
      {"12345", std::nullopt},
      {"V1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.", std::nullopt},
      {"1..2", std::nullopt},
      {"1.23456", rw::Version{1, 23456, 0}},
      {"1.234567", rw::Version{1, 0, 234567}},
      {"1.2.3456789", std::nullopt},
      {"", std::nullopt},
      {"\u3000v2.5\u3000", rw::Version{2, 5, 0}},          // ideographic spaces
      {"\u0661.\u0662", rw::Version{1, 2, 0}},             // Arabic-Indic digits
      {"\xef\xbc\x91\xef\xbc\x90", rw::Version{10, 0, 0}}, // full-width 1 0
  };
  for (const auto &c : cases)
    EXPECT_EQ(rw::parse_version(c.text), c.want) << c.text;
}

TEST(ReleaseVersion, ComparesNumericallyWithUnreadableAsZero) {
  EXPECT_EQ(rw::compare("nonsense", "0.0.0"), 0);
  EXPECT_EQ(rw::compare("1.2", "v1.2.0"), 0);
  // Parts compare as numbers, 10 above 9; comparing text would put "1.10" below "1.9".
  EXPECT_EQ(rw::compare("1.10", "1.9"), 1);
  EXPECT_EQ(rw::compare("1.9", "1.10"), -1);
  EXPECT_EQ(rw::compare("x", "y"), 0);
}

TEST_F(ReleaseWatch, ManifestAddressComesFromTheEnvironmentTrimmed) {
  ::setenv("QBL_UPDATE_URL", " \t ", 1);
  // A variable holding only white space counts as unset and gives the built-in address.
  EXPECT_EQ(rw::manifest_url(), rw::MANIFEST_URL);
  ::setenv("QBL_UPDATE_URL", "  https://mirror.test/u.json\n", 1);
  EXPECT_EQ(rw::manifest_url(), "https://mirror.test/u.json");
}

TEST_F(ReleaseWatch, EvaluatesTheChannelOfThisPlatform) {
  auto info = rw::evaluate(json::parse(WIN_2_0), "1.4.2", "win");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_json(), json::parse(R"({"latest": "v2.0", "min_supported": "1.0",
      "notes": "新功能", "published": "2026-12-01", "required": false})"));
  EXPECT_FALSE(rw::evaluate(json::parse(WIN_2_0), "1.4.2", "mac-intel"));
  EXPECT_FALSE(rw::evaluate(manifest_with({{"latest", "1.4.2"}}), "1.4.2", "win"));
  // Missing parts count as zero, so "1.4" is 1.4.0 and older than the running 1.4.2.
  EXPECT_FALSE(rw::evaluate(manifest_with({{"latest", "1.4"}}), "1.4.2", "win"));
  // An entry that is no object, a manifest without channels and a false value for channels all
  // mean no update. A non-empty list for channels, at the end of this test, throws instead.
  EXPECT_FALSE(rw::evaluate(manifest_with("2.0"), "1.4.2", "win"));
  EXPECT_FALSE(rw::evaluate(json::Json::object(), "1.4.2", "win"));
  EXPECT_FALSE(rw::evaluate(json::Json{{"channels", false}}, "1.4.2", "win"));
  // A number reads through its shortest text.
  auto numeric = rw::evaluate(manifest_with({{"latest", 2}}), "1.4.2", "win");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->latest, "2");
  EXPECT_THROW(rw::evaluate(json::Json{{"channels", {1}}}, "1.4.2", "win"), errors::BadValueError);
}

TEST_F(ReleaseWatch, RequiredWhenRunningBelowMinimumSupported) {
  struct Case {
    json::Json min;
    // Only a minimum above the running 1.4.2 makes the update required. An equal one does not, and
    // junk, empty or null never does; " v1.4.3 " shows that spaces and the prefix are accepted.
    bool required;
  } cases[] = {{"junk", false},  {"", false},   {nullptr, false},
               {"1.4.2", false}, {"1.5", true}, {" v1.4.3 ", true}};
  for (const auto &c : cases) {
    auto info =
        rw::evaluate(manifest_with({{"latest", "2.0"}, {"min_supported", c.min}}), "1.4.2", "win");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->required, c.required) << c.min.dump();
  }
  // An unreadable running version counts as 0.0.0.
  auto info =
      rw::evaluate(manifest_with({{"latest", "0.1"}, {"min_supported", "0.0.1"}}), "dev", "win");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->required);
}

TEST_F(ReleaseWatch, NotesAreCutAfterThreeHundredCodePoints) {
  std::string exact, longer;
  // Each of these characters takes three bytes in UTF-8, so the 300 allowed are 900 bytes and a
  // limit counted in bytes would cut far too early. The ellipsis comes on top of the 300.
  for (int i = 0; i < 300; ++i)
    exact += "字";
  longer = exact + "多";
  auto whole = rw::evaluate(manifest_with({{"latest", "2"}, {"notes", exact}}), "1", "win");
  auto cut = rw::evaluate(manifest_with({{"latest", "2"}, {"notes", longer}}), "1", "win");
  EXPECT_EQ(whole->notes, exact);
  EXPECT_EQ(cut->notes, exact + "…");
}

TEST_F(ReleaseWatch, CheckFetchesWithClientHeaderAndStoresTheUpdate) {
  serve("/qbl/update.json", 200, WIN_2_0);
  auto result = rw::check_now();
  EXPECT_TRUE(result.ok);
  ASSERT_TRUE(result.info);
  EXPECT_EQ(result.info->latest, "v2.0");
  // The header carries platform and running version, both from the values set by the fixture.
  EXPECT_EQ(client_header, "win/1.4.2");
  EXPECT_EQ(cache_control, "no-cache");
  auto v = rw::view(json::Json::object());
  EXPECT_EQ(v["info"]["latest"], "v2.0");
  EXPECT_EQ(v["checked_at"], 1.7e9);
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"发现新版本 v2.0（当前 1.4.2）"});
}

TEST_F(ReleaseWatch, FailedChecksKeepTheLastSuccess) {
  serve("/ok", 200, WIN_2_0);
  ASSERT_TRUE(rw::check_now().ok);
  // Moves the clock so that a failed check which touched the time of the last success would show
  // 60 seconds too many.
  clock.advance(60);
  struct Case {
    int status;
    const char *body;
    const char *error;
    const char *kind;
  } cases[] = {{404, "{}", "连不上服务器", "TransportError"},
               {200, "[]", "版本清单读不懂", "FormatError"},
               {200, "<html>", "版本清单读不懂", "FormatError"}};
  int n = 0;
  for (const auto &c : cases) {
    // A route once added stays on the server, so each case gets a path of its own.
    std::string path = "/fail" + std::to_string(n++);
    serve(path, c.status, c.body);
    auto result = rw::check_now();
    EXPECT_FALSE(result.ok);
    // The failed result carries no update, while the view goes on offering the one found earlier,
    // now with the error text beside it.
    EXPECT_FALSE(result.info);
    EXPECT_EQ(result.error, c.error);
    auto v = rw::view(json::Json::object());
    EXPECT_EQ(v["error"], c.error);
    EXPECT_EQ(v["info"]["latest"], "v2.0");
    EXPECT_EQ(v["checked_at"], 1.7e9);
    EXPECT_EQ(log_lines().back(), std::string("检查更新没成功：") + c.error + "（" + c.kind + "）");
  }
  // A refused connection is a transport failure too.
  ::setenv("QBL_UPDATE_URL", "http://127.0.0.1:1/u.json", 1);
  EXPECT_EQ(rw::check_now().error, "连不上服务器");
  // A success that finds nothing newer clears info and error.
  serve("/same", 200, R"({"channels": {"win": {"latest": "1.4.2"}}})");
  auto same = rw::check_now();
  EXPECT_TRUE(same.ok);
  EXPECT_FALSE(same.info);
  auto v = rw::view(json::Json::object());
  EXPECT_TRUE(v["info"].is_null());
  EXPECT_EQ(v["error"], "");
  // Only this success moves the time forward, to 60 seconds after the first.
  EXPECT_EQ(v["checked_at"], 1.7e9 + 60);
}

TEST_F(ReleaseWatch, EvaluationFailureReachesTheCallerAndChangesNothing) {
  // The body is a valid JSON object, so fetching succeeds and the failure comes from evaluation.
  // It is thrown to the caller, not turned into an error result, and the stored state stays as it
  // was.
  serve("/bad", 200, R"({"channels": [1, 2]})");
  EXPECT_THROW(rw::check_now(), errors::BadValueError);
  auto v = rw::view(json::Json::object());
  EXPECT_EQ(v["checked_at"], 0.0);
  EXPECT_EQ(v["error"], "");
}

TEST_F(ReleaseWatch, ViewBeforeAnyCheck) {
  auto v = rw::view();
  // Compares the dumped text because equal JSON numbers may still be written differently, such as
  // 0 and 0.0.
  EXPECT_EQ(v.dump(), json::Json({{"current", "1.4.2"},
                                  {"info", nullptr},
                                  {"show", false},
                                  {"checked_at", 0.0},
                                  {"error", ""},
                                  {"download_url", rw::DOWNLOAD_URL}})
                          .dump());
}

TEST_F(ReleaseWatch, ClosedBannerStaysHiddenForThreeDays) {
  rw::UpdateInfo info{"2.0", "", "", "", false};
  json::Json cfg = json::Json::object();
  double t = clock.wall();
  rw::mark_shown("2.0");
  rw::dismiss("2.0");
  // Three days are 259200 seconds. A tenth of a second earlier the closed banner is still hidden;
  // at exactly 259200 it shows again, even with the saved prompt record taken into account.
  EXPECT_FALSE(rw::should_show(info, cfg, t + 259199.9));
  EXPECT_TRUE(rw::should_show(info, config::load(), t + 259200));
  EXPECT_TRUE(rw::should_show(info, cfg, t - 1)); // clock set back hides nothing
  // A required update still respects the closing.
  info.required = true;
  EXPECT_FALSE(rw::should_show(info, cfg, t + 10));
}

TEST_F(ReleaseWatch, ShownVersionStaysVisibleAndIsSavedOnce) {
  rw::UpdateInfo info{"2.0", "", "", "", false};
  double t = clock.wall();
  rw::mark_shown("2.0");
  clock.advance(100);
  // The second showing comes 100 seconds later but must not rewrite the record, or the three days
  // would start anew each time.
  rw::mark_shown("2.0");
  auto cfg = config::load();
  EXPECT_EQ(cfg["update_last_prompt"], json::Json({{"version", "2.0"}, {"time", t}}));
  // Within the same run the banner stays up although the record is only 200 seconds old.
  EXPECT_TRUE(rw::should_show(info, cfg, t + 200));
  // A new run: the record alone hides it for three days, a newer version shows.
  rw::reset_state();
  EXPECT_FALSE(rw::should_show(info, cfg, t + 200));
  EXPECT_TRUE(rw::should_show(info, cfg, t + 259200));
  EXPECT_TRUE(rw::should_show(rw::UpdateInfo{"2.1", "", "", "", false}, cfg, t + 200));
}

TEST_F(ReleaseWatch, SkippedVersionHidesUnlessRequiredOrFoundByHand) {
  rw::UpdateInfo info{"v2.0", "", "", "", false};
  rw::skip("v2.0");
  auto cfg = config::load();
  EXPECT_EQ(cfg["update_skip_version"], "v2.0");
  EXPECT_EQ(log_lines().back(), "老师跳过了版本 v2.0");
  // Lies beyond the reminder interval, so only the skip can be hiding the version here.
  double later = clock.wall() + rw::REMIND_EVERY;
  EXPECT_FALSE(rw::should_show(info, cfg, later));
  // The skip has to survive a restart, so it must come from the saved configuration and not from
  // memory.
  rw::reset_state();
  EXPECT_FALSE(rw::should_show(info, cfg, clock.wall()));
  info.required = true;
  EXPECT_TRUE(rw::should_show(info, cfg, clock.wall()));
  // A manual check that finds it brings it back at once.
  serve("/m", 200, WIN_2_0);
  rw::dismiss("v2.0");
  // The argument marks a check made by hand. Finding the version that way overrides both the
  // closing just before and the saved skip.
  rw::check_now(true);
  EXPECT_TRUE(rw::view(cfg)["show"]);
  // A background check does not.
  rw::dismiss("v2.0");
  rw::check_now(false);
  EXPECT_FALSE(rw::view(cfg)["show"]);
}

TEST_F(ReleaseWatch, LastPromptIsReadLeniently) {
  // A record that is no object reads as empty, and a time that cannot be read discards the version
  // with it. A version of 0 becomes an empty string but keeps its time, while a false time reads
  // as 0.0 and keeps the version.
  struct Case {
    const char *record;
    std::string version;
    double time;
  } cases[] = {
      {R"("text")", "", 0.0},
      {R"([1, 2])", "", 0.0},
      {R"(null)", "", 0.0},
      {R"({"version": "2.0", "time": "soon"})", "", 0.0},
      {R"({"version": "2.0", "time": " 123.5 "})", "2.0", 123.5},
      {R"({"version": "2.0", "time": [1]})", "", 0.0},
      {R"({"version": 0, "time": 7})", "", 7.0},
      {R"({"version": 2, "time": false})", "2", 0.0},
  };
  for (const auto &c : cases) {
    json::Json cfg = {{"update_last_prompt", json::parse(c.record)}};
    EXPECT_EQ(rw::_last_prompt(cfg), std::make_pair(c.version, c.time)) << c.record;
  }
}

TEST_F(ReleaseWatch, BackgroundChecksAfterTheFirstDelayThenDaily) {
  serve("/bg", 200, WIN_2_0);
  std::mutex wmu;
  std::condition_variable wcv;
  std::vector<double> waits;
  int allowed = 2; // waits that return at once; the third blocks on the real stop event
  // The replacement gets the requested seconds and the real wait. Returning false means that the
  // time ran out and a check is due; true means stop.
  rw::_set_wait([&](double s, const std::function<bool(double)> &real) {
    std::unique_lock lk(wmu);
    waits.push_back(s);
    wcv.notify_all();
    if (static_cast<int>(waits.size()) <= allowed)
      return false;
    // Released before blocking, because the test thread needs this mutex to see that the third
    // wait has begun.
    lk.unlock();
    return real(600);
  });
  rw::start();
  rw::start(); // a second start while it runs changes nothing
  {
    std::unique_lock lk(wmu);
    // The third wait begins only after the second check has ended, so both requests are complete
    // by now.
    ASSERT_TRUE(wcv.wait_for(lk, std::chrono::seconds(20), [&] { return waits.size() == 3; }));
  }
  rw::stop();
  // After the join the background thread no longer writes the list of waits, so it can be read
  // without the lock.
  ASSERT_TRUE(rw::join(20));
  EXPECT_EQ(waits, (std::vector<double>{10.0, 86400.0, 86400.0}));
  EXPECT_EQ(hits, 2);
  auto v = rw::view(json::Json::object());
  EXPECT_TRUE(v["show"]);
}

TEST_F(ReleaseWatch, StopDuringTheFirstDelayMeansNoCheck) {
  serve("/never", 200, WIN_2_0);
  // With both delays at 600 seconds, a join within 20 succeeds only if stopping wakes the wait.
  rw::start(600, 600);
  rw::stop();
  ASSERT_TRUE(rw::join(20));
  EXPECT_EQ(hits, 0);
}

TEST_F(ReleaseWatch, EscapingErrorIsLoggedAndTheLoopGoesOn) {
  serve("/bad", 200, R"({"channels": "x"})");
  int calls = 0;
  rw::_set_wait([&](double, const std::function<bool(double)> &real) {
    // The first two waits return false and let two checks run and throw; the third yields true
    // whatever the real wait returns, which ends the loop without a call to stop.
    return ++calls >= 3 ? real(0) || true : false;
  });
  rw::start();
  ASSERT_TRUE(rw::join(20));
  auto lines = log_lines();
  // Two lines mean that the loop went on after the first error.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "检查更新出错"), 2);
}
