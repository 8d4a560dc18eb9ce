// The collectors of the diagnostics archive, in this process: the crash-log tail, the WPS
// version from the registry, the event-log query through PowerShell's stand-in, the masking.
#include "app/diagroutes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "platform/win/metrics.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using namespace qbl;

namespace {

// Gives each test a data folder of its own and a PATH on which the PowerShell stub is found first.
// All of this goes through the process environment, which every thread shares, so two of these
// tests must not run at once in one process.
class Diag : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name together keep apart test processes that run side by side.
    dir = fs::temp_directory_path() /
          ("qbl-diag-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder of the same name, since process ids
    // come round again.
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    setenv("QBL_HOME", dir.c_str(), 1);
    std::string path = std::string(QBL_BINARY_DIR) + "/tools/powershell-stub:/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    // Tests set these two, and some change PATH or QBL_HOME, without putting them back. Setting
    // the starting state here, before each test, keeps the order of the tests from mattering.
    unsetenv("QBL_POWERSHELL_OUT");
    unsetenv("QBL_POWERSHELL_HANG");
    // Without this variable the event query answers that the computer is not Windows and never
    // reaches the stub, as the end of EventQueryWordsItsOutcomes shows.
    setenv("QBL_SIM_EVENT_LOG", "1", 1);
  }
  void TearDown() override {
    unsetenv("QBL_SIM_EVENT_LOG");
    fs::remove_all(dir);
  }
  fs::path dir;
};

// Walks the edges of the limit: no file, an empty file, exactly CRASH_LOG_TAIL bytes, and one byte
// more, where the leading X, the oldest byte, must drop out.
TEST_F(Diag, CrashLogTailKeepsTheNewestBytes) {
  auto log = (dir / "logs").string();
  EXPECT_EQ(diagroutes::_crash_log_tail(log), "");
  std::ofstream(dir / "logs" / "crash.log");
  EXPECT_EQ(diagroutes::_crash_log_tail(log), "");
  std::string whole(diagroutes::CRASH_LOG_TAIL, 'a');
  std::ofstream(dir / "logs" / "crash.log", std::ios::binary) << whole;
  EXPECT_EQ(diagroutes::_crash_log_tail(log), whole);
  std::ofstream(dir / "logs" / "crash.log", std::ios::binary) << "X" << whole;
  EXPECT_EQ(diagroutes::_crash_log_tail(log), whole);
}

// The hex word stays because it is no part of the held token: looking like a secret is not enough
// to be masked. The space after \xFF also ends the escape, which would otherwise swallow the f
// digits.
TEST_F(Diag, HeldSecretsAreMaskedAlsoWhereTheBytesBeginInsideOne) {
  const std::string token = config::pair_token();
  // cut 12 bytes into the token; a 32-digit hex word and a stray byte stay as they are
  const std::string cut = token.substr(12) + " \xFF ffffffffffffffffffffffffffffffff " + token;
  EXPECT_EQ(diagroutes::_mask_held(cut), "*** \xFF ffffffffffffffffffffffffffffffff ***");
  // a rest too short to be told from other text is left
  EXPECT_EQ(diagroutes::_mask_held(token.substr(token.size() - 7) + "!"),
            token.substr(token.size() - 7) + "!");
}

// A bound that cuts a text inside a secret leaves no part of it: the crash log's tail begins
// five bytes before the token's end, the event-log query's first megabyte ends in the middle
// of the token written percent-encoded.
TEST_F(Diag, ASecretCutByABoundLeavesNoPartOfIt) {
  const std::string token = config::pair_token();
  // The tail then starts with the token's last five bytes. That is shorter than the seven-byte
  // rest _mask_held leaves alone in the test above, so the *** expected below takes more than that
  // call on the text already cut.
  std::string crash(diagroutes::CRASH_LOG_TAIL - 5, 'z');
  std::ofstream(dir / "logs" / "crash.log", std::ios::binary) << "x token " << token << crash;
  std::string encoded;
  // Each byte becomes three characters, so 'a' (0x61) gives %61. The unsigned type keeps c >> 4
  // within 0 to 15 as an index.
  for (unsigned char c : token)
    encoded += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  // Seven bytes of room hold two whole escapes and the lone % of a third, so the bound falls
  // inside an escape as well as inside the token.
  std::ofstream(dir / "events.txt", std::ios::binary)
      << std::string(diagroutes::EVENT_OUTPUT_MAX - 7, 'z') << encoded << "\n";
  setenv("QBL_POWERSHELL_OUT", (dir / "events.txt").c_str(), 1);
  qbl::zipfile::Reader zip(diagroutes::_export_diagnostics());
  const std::string tail = *zip.read("logs/crash.log");
  EXPECT_EQ(tail, "***" + crash);
  const std::string events = *zip.read("windows_crashes.txt");
  EXPECT_EQ(events.substr(0, events.find('\n')),
            std::string(diagroutes::EVENT_OUTPUT_MAX - 7, 'z') + "***");
}

// The steps build on each other: values set earlier stay in place, so each check also shows which
// key or value wins over those already there.
TEST_F(Diag, WpsVersionFromTheFirstKeyAndValueThatHoldsOne) {
  const std::string common = "Software\\Kingsoft\\Office\\6.0\\Common";
  const std::string machine = "SOFTWARE\\Kingsoft\\Office\\6.0\\Common";
  // TearDown does not touch the registry, so the test clears its values both before and after
  // itself.
  auto clear = [&] {
    for (const char *name : {"Version", "ProductVersion", "InstallRoot"}) {
      win::set_registry_value(win::HKEY_CURRENT_USER, common, name, std::nullopt);
      win::set_registry_value(win::HKEY_LOCAL_MACHINE, machine, name, std::nullopt);
    }
  };
  clear();
  EXPECT_EQ(diagroutes::_wps_version(), "未检测到 WPS Office");
  win::set_registry_value(win::HKEY_LOCAL_MACHINE, machine, "InstallRoot",
                          std::string("C:\\Program Files\\WPS\\12.1.0.1\\"));
  EXPECT_EQ(diagroutes::_wps_version(), "12.1.0.1");
  // A blank Version is passed over for ProductVersion, which is trimmed, and the user's key wins
  // over the machine's InstallRoot, still set from the step before.
  win::set_registry_value(win::HKEY_CURRENT_USER, common, "Version", std::string("  "));
  win::set_registry_value(win::HKEY_CURRENT_USER, common, "ProductVersion", std::string(" 12.2 "));
  EXPECT_EQ(diagroutes::_wps_version(), "12.2");
  // A number where text is expected is passed over like the blank string, so the answer stays
  // 12.2.
  win::set_registry_value(win::HKEY_CURRENT_USER, common, "Version", win::DWORD(0));
  EXPECT_EQ(diagroutes::_wps_version(), "12.2");
  clear();
}

// Case does not matter, and the plurals "keys" and "tokens" must not match, so a plain substring
// search would fail here.
TEST_F(Diag, SecretLookingNames) {
  for (const char *name : {"deepseek_api_key", "pair_token", "X_SECRET", "token", "Password"})
    EXPECT_TRUE(diagroutes::_is_secret_field(name)) << name;
  for (const char *name : {"relay_url", "keys", "tokens", "engine"})
    EXPECT_FALSE(diagroutes::_is_secret_field(name)) << name;
}

TEST_F(Diag, RedactedSettingsMaskEveryKeyAndTokenInTheirPlace) {
  config::save({{"deepseek_api_key", "   "},
                {"pair_token", std::string(64, 'a')},
                {"relay_url", "https://relay.example/q/r/abcdefgh12#pc=0123456789abcdefXYZ"}});
  auto cfg = diagroutes::_redacted_config();
  // A key of spaces only counts as not set, so it comes out empty instead of with the marker that
  // pair_token gets.
  EXPECT_EQ(cfg["deepseek_api_key"], "");
  EXPECT_EQ(cfg["pair_token"], "<已设置>");
  // The last path segment and the fragment with its pc value both go, under a single ***.
  EXPECT_EQ(cfg["relay_url"], "https://relay.example/q/r/***");
  std::vector<std::string> keys;
  for (const auto &[k, v] : cfg.items())
    keys.push_back(k);
  EXPECT_EQ(keys.back(), "pair_token");
  EXPECT_EQ(keys[keys.size() - 2], "deepseek_api_key");
  EXPECT_EQ(keys[3], "relay_url");
}

TEST_F(Diag, EventQueryWordsItsOutcomes) {
  EXPECT_EQ(diagroutes::_windows_crash_events(),
            "近 30 天的 Windows 事件日志里没有本程序、WPS、识别服务的崩溃记录");
  // The blank lines and indent around the record are trimmed, and the byte that is not valid UTF-8
  // comes out as U+FFFD.
  std::ofstream(dir / "events.txt") << "\n  2026-12-01 10:00:00 [1002] 挂起 | 第二行 \xff\n\n";
  setenv("QBL_POWERSHELL_OUT", (dir / "events.txt").c_str(), 1);
  EXPECT_EQ(diagroutes::_windows_crash_events(), "2026-12-01 10:00:00 [1002] 挂起 | 第二行 \uFFFD");
  // The events file is still set, so only the 0.5 second limit can turn this call into a failure.
  setenv("QBL_POWERSHELL_HANG", "30", 1);
  EXPECT_EQ(diagroutes::_windows_crash_events(30, 0.5),
            "读取 Windows 事件日志失败：超过 0.5 秒没有结果");
  // With no tool to be found, only the opening words are compared; the reason after them is left
  // open.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(diagroutes::_windows_crash_events().rfind("读取 Windows 事件日志失败：", 0), 0u);
  // A system that is not Windows has no event log, with or without a tool of that name.
  unsetenv("QBL_SIM_EVENT_LOG");
  EXPECT_EQ(diagroutes::_windows_crash_events(), "这台电脑不是 Windows，没有 Windows 事件日志");
}

TEST_F(Diag, ExportsInTheSameSecondGetANameEachAndLeaveNoHalfFile) {
  // Archives of this second and the next two exist already: the export must not take their
  // names, whenever within them it takes its time stamp.
  std::vector<fs::path> taken;
  for (int ahead = 0; ahead < 3; ++ahead) {
    std::time_t t = std::time(nullptr) + ahead;
    std::tm local{};
    // The planted names need the same local time and format as the export's own, or nothing would
    // collide and the test would prove nothing.
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    taken.push_back(dir / (std::string(diagroutes::ARCHIVE_PREFIX) + stamp + ".zip"));
    std::ofstream(taken.back()) << "an earlier archive";
  }
  // Sized before the threads start and not resized after, because each thread writes through a
  // reference to its own element. The joins must come before the paths are read.
  std::vector<std::string> made(4);
  std::vector<std::thread> exports;
  for (auto &path : made)
    exports.emplace_back([&path] { path = diagroutes::_export_diagnostics(); });
  for (auto &t : exports)
    t.join();
  std::set<std::string> names(made.begin(), made.end());
  EXPECT_EQ(names.size(), made.size());
  for (const auto &path : made) {
    EXPECT_TRUE(path.ends_with(".zip")) << path;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), fs::path(path)), 0) << path;
  }
  for (const auto &file : taken) {
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier archive");
  }
  for (const auto &entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

// A folder cannot be made beneath a regular file whatever rights the user has, so this fails even
// for root, where a read-only folder might not.
TEST_F(Diag, ExportIntoADataFolderThatCannotExistFailsAndLeavesNothing) {
  std::ofstream(dir / "blocker") << "a file, not a folder";
  setenv("QBL_HOME", (dir / "blocker" / "home").c_str(), 1);
  EXPECT_ANY_THROW(diagroutes::_export_diagnostics());
  setenv("QBL_HOME", dir.c_str(), 1);
  EXPECT_TRUE(fs::is_regular_file(dir / "blocker"));
}

} // namespace
