/*
 * Exercises the settings store end to end: the tests write config.json by hand or through save,
 * read it back through load or pair_token, and compare the answers with the raw file and the
 * captured log lines. The fixture points QBL_HOME at a directory of its own before the first
 * config call and listens for "qbl.config" records until teardown. Later tests make backups fail
 * or run several threads at once, to show that a failed save leaves the old state and that
 * simultaneous calls do not lose each other's work.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "foundation/logsetup.h"
#include "support/errors.h"

namespace fs = std::filesystem;
using namespace qbl;
using json::Json;

namespace {

// Each test gets its own QBL_HOME, so config.json lives in a fresh directory.
class ConfigTest : public ::testing::Test {
protected:
  // Process id and test name together keep parallel runs apart. The directory is cleared but not
  // created, so a test starts with no config.json until it calls put or something that saves.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("qbl_config_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
    // A key set in the shell that runs the tests would otherwise show up in the loaded record and
    // break the comparison with DEFAULTS_TEXT.
    unsetenv("DEEPSEEK_API_KEY");
    path_ = (home_ / "config.json").string();
    // An own level on this logger keeps its INFO lines coming whatever level the root has; the
    // tests count them.
    logsetup::get("qbl.config").set_level(logsetup::Level::INFO);
    watch_ = logsetup::add_handler([this](const logsetup::Record &r) {
      if (r.logger == "qbl.config") {
        std::lock_guard lock(mu_);
        logged_.push_back(std::string(logsetup::level_name(r.level)) + " " + r.message);
      }
    });
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture, so it has to go before the fixture is
    // destroyed.
    logsetup::remove_handler(watch_);
    unsetenv("QBL_HOME");
    unsetenv("DEEPSEEK_API_KEY");
    fs::remove_all(home_);
  }
  void put(const std::string &text) {
    fs::create_directories(home_);
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // when put returns.
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Reads the stored JSON without going through load, which lets a test tell what is in the file
  // from what load fills in or corrects.
  Json file() {
    std::ifstream in(path_);
    return Json::parse(in);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  fs::path home_;
  std::string path_;
  // Guards logged_, since the threaded tests can log from outside the main thread.
  std::mutex mu_;
  std::vector<std::string> logged_;
  int watch_ = 0;
};

// Compared as text rather than as JSON values, so the order of the keys counts too.
const char *DEFAULTS_TEXT =
    R"({"version": 2, "engine": "official", "deepseek_api_key": "", "deepseek_model": "deepseek-flash", "relay_url": "", "lan_ip": "", "pair_token": "", "mirror_enabled": true, "window_mode": "large", "last_port": 0, "official_base": "", "online_consent": false, "update_skip_version": "", "update_last_prompt": null})";

// 64 lowercase hex digits. The length test also rules out the empty string, in which
// find_first_not_of finds nothing wrong.
bool is_token(const std::string &t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

TEST_F(ConfigTest, MissingFileLoadsTheDefaultsInOrder) {
  EXPECT_TRUE(config::is_new_install());
  EXPECT_EQ(json::dumps(config::load()), DEFAULTS_TEXT);
  EXPECT_FALSE(fs::exists(path_)); // reading never creates the file
  // The environment key is trimmed: "  sk-env  " loads as "sk-env", and three blanks load as "".
  setenv("DEEPSEEK_API_KEY", "  sk-env  ", 1);
  EXPECT_EQ(config::load()["deepseek_api_key"], "sk-env");
  setenv("DEEPSEEK_API_KEY", "   ", 1);
  EXPECT_EQ(config::load()["deepseek_api_key"], "");
}

TEST_F(ConfigTest, PartialAndOldFilesLoadOverTheDefaults) {
  put(R"({"version": 1, "last_port": 52731, "unknown": 5, "mirror_enabled": false})");
  Json r = config::load();
  EXPECT_EQ(r["version"], 2);
  EXPECT_EQ(r["last_port"], 52731);
  EXPECT_EQ(r["mirror_enabled"], false);
  EXPECT_FALSE(r.contains("unknown"));
  EXPECT_EQ(r.size(), config::_DEFAULTS().size());
  EXPECT_FALSE(config::is_new_install());
  // Saving one key writes the merged record: last_port stays 52731 although the call does not name
  // it, while the stored version 1 becomes 2 and "unknown" disappears.
  config::save(Json{{"lan_ip", "192.168.1.5"}});
  Json f = file();
  EXPECT_EQ(f["version"], 2);
  EXPECT_FALSE(f.contains("unknown"));
  EXPECT_EQ(f["last_port"], 52731);
  EXPECT_EQ(f["lan_ip"], "192.168.1.5");
}

TEST_F(ConfigTest, WrongTypedValuesStayExceptEngineAndVersion) {
  // The values are raw JSON, quotes included. "Local" fails on its capital letter, "" is empty,
  // and 5 and null are not strings; each loads as "official".
  for (const char *engine : {R"("Local")", R"("")", "5", "null"}) {
    put(std::string(R"({"engine": )") + engine + R"(, "last_port": "x", "version": "9"})");
    Json r = config::load();
    EXPECT_EQ(r["engine"], "official") << engine;
    EXPECT_EQ(r["last_port"], "x");
    EXPECT_EQ(r["version"], 2);
  }
  // The last pass of the loop left null in the file, and load corrected the engine in its answer
  // alone.
  EXPECT_EQ(file()["engine"], nullptr); // the file keeps it until the next save
  config::save(Json{{"window_mode", "small"}});
  EXPECT_EQ(file()["engine"], "official");
  EXPECT_EQ(file()["last_port"], "x");
}

TEST_F(ConfigTest, ConsentAndTheEnvironmentKey) {
  put(R"({"deepseek_api_key": "sk-own"})");
  // With no online_consent in the file, an own key stands for consent given. The next save stores
  // that derived true, whereas an explicit false in the file wins over the key.
  EXPECT_EQ(config::load()["online_consent"], true);
  config::save(Json{{"lan_ip", "x"}});
  EXPECT_EQ(file()["online_consent"], true);
  put(R"({"deepseek_api_key": "sk-own", "online_consent": false})");
  EXPECT_EQ(config::load()["online_consent"], false);
  put(R"({"deepseek_api_key": "   "})");
  setenv("DEEPSEEK_API_KEY", "sk-env", 1);
  EXPECT_EQ(config::load()["deepseek_api_key"], "   "); // blanks count as set: no lookup
  EXPECT_EQ(config::load()["online_consent"], false);   // but blanks are not an own key
  put(R"({"deepseek_api_key": ""})");
  setenv("DEEPSEEK_API_KEY", "  sk-env  ", 1);
  EXPECT_EQ(config::load()["deepseek_api_key"], "sk-env");
  config::save(Json{{"window_mode", "small"}});
  EXPECT_EQ(file()["deepseek_api_key"], ""); // the environment key never reaches the file
}

TEST_F(ConfigTest, SaveTakesKnownKeysStampsVersionAndReturnsTheRecord) {
  // The given version 9 is overwritten with 2 and "nope" is dropped, so a caller can neither
  // change the version nor add keys.
  Json r = config::save(Json{{"engine", "local"}, {"nope", 1}, {"version", 9}});
  EXPECT_EQ(r["engine"], "local");
  EXPECT_EQ(r["version"], 2);
  EXPECT_FALSE(r.contains("nope"));
  EXPECT_EQ(r.size(), config::_DEFAULTS().size());
  EXPECT_EQ(json::dumps(file()), json::dumps(r));
  Json odd = config::save(Json{{"engine", "gpt"}});
  EXPECT_EQ(odd["engine"], "gpt"); // written as given
  EXPECT_EQ(file()["engine"], "gpt");
  EXPECT_EQ(config::load()["engine"], "official");
}

TEST_F(ConfigTest, TheFileAndItsBakAreOwnerOnly) {
  config::save(Json{{"deepseek_api_key", "sk-secret"}});
  // A second save is needed for a .bak to exist, as it keeps the file that the first one wrote.
  config::save(Json{{"relay_url", "https://h/r/room1234#pc=abcdefghijklmnop"}});
  for (const std::string &p : {path_, path_ + ".bak"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask leaves just the permission bits; st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

// The damaged contents a kill, a full disk or a stray editor leave behind.
const char *const DAMAGED[] = {R"({"deepseek_api_key": "sk-mine", "engine": "loc)", "[1, 2]", "",
                               "\x89PNG\r\n\x1a\n\xff\xfe garbage"};

TEST_F(ConfigTest, DamagedFileWithoutBackupIsKeptAsideAndReadsAsDefaults) {
  for (const std::string bad : DAMAGED) {
    put(bad);
    EXPECT_EQ(json::dumps(config::load()), DEFAULTS_TEXT);
    // The first load has already moved the damaged file away, so this one finds it missing. Two
    // loads and a save must still leave exactly one copy aside.
    EXPECT_EQ(json::dumps(config::load()), DEFAULTS_TEXT);
    Json r = config::save(Json{{"lan_ip", "10.0.0.2"}});
    EXPECT_EQ(r["lan_ip"], "10.0.0.2");
    std::vector<fs::path> aside;
    for (const auto &e : fs::directory_iterator(home_))
      if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0)
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << bad;
    std::ifstream in(aside[0], std::ios::binary);
    // The copy has to match byte for byte, so that the user can still recover settings from it by
    // hand.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
    fs::remove(aside[0]);
    // The save above may leave a good backup, which would turn the next round into a restore
    // instead of a fall back to defaults.
    fs::remove(path_ + ".bak");
  }
  const auto lines = logged();
  // One warning for each damaged file, however often it is read.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find("设置文件读不出来") != std::string::npos &&
                                   l.find("已另存为") != std::string::npos;
                          }),
            long(std::size(DAMAGED)));
  // The first damaged text contains a key, so a warning that quoted the file's contents would show
  // up here.
  for (const auto &l : lines)
    EXPECT_EQ(l.find("sk-mine"), std::string::npos);
}

TEST_F(ConfigTest, DamagedFileIsRestoredFromAGoodBackup) {
  for (const std::string bad : DAMAGED) {
    // A new token in each round means that a backup left from the round before cannot pass the
    // comparison below.
    const std::string token = config::regenerate_pair_token();
    config::save(Json{{"deepseek_api_key", "sk-kept"}});
    config::save(Json{{"lan_ip", "9.9.9.9"}}); // the .bak now holds the token and the key
    put(bad);
    // This is the first read after the damage, so pair_token itself has to bring about the
    // restore. If it took the file for empty it would make a new token, and paired devices would
    // no longer match.
    EXPECT_EQ(config::pair_token(), token) << bad;
    EXPECT_EQ(config::load()["deepseek_api_key"], "sk-kept");
    // The restored file is whole again and still owner-only.
    EXPECT_EQ(file()["pair_token"], token);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int aside = 0;
    for (const auto &e : fs::directory_iterator(home_))
      if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) {
        std::ifstream in(e.path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
        fs::remove(e.path());
        ++aside;
      }
    EXPECT_EQ(aside, 1) << bad;
  }
  const auto lines = logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find("并从备份恢复了设置") != std::string::npos;
                          }),
            long(std::size(DAMAGED)));
  // Regenerating logs a different line, so this one would appear only if a damaged file had been
  // treated as having no token.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO 已生成新的配对令牌"), 0);
}

TEST_F(ConfigTest, DamagedFileAndDamagedBackupReadAsDefaults) {
  config::save(Json{{"lan_ip", "1.1.1.1"}});
  config::save(Json{{"lan_ip", "2.2.2.2"}});
  std::ofstream(path_ + ".bak") << "{broken";
  // "[]" parses as JSON but is not an object, so it counts as damaged just like the broken backup.
  put("[]");
  EXPECT_EQ(json::dumps(config::load()), DEFAULTS_TEXT);
  EXPECT_FALSE(fs::exists(path_)); // kept aside, nothing put in its place
}

TEST_F(ConfigTest, HandEditsAreSeenAtOnceAndSavesByThisProcessToo) {
  config::save(Json{{"lan_ip", "1.1.1.1"}});
  // Loading before the edit gives a remembered record the chance to be wrongly returned
  // afterwards.
  EXPECT_EQ(config::load()["lan_ip"], "1.1.1.1");
  // In place, same size, within the same clock tick: still seen.
  put(R"({"lan_ip": "3.3.3.3"})");
  EXPECT_EQ(config::load()["lan_ip"], "3.3.3.3");
  put(R"({"lan_ip": "4.4.4.4"})");
  EXPECT_EQ(config::load()["lan_ip"], "4.4.4.4");
  // An older file, as one left from before, is kept in memory and still follows edits.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path_, old);
  // Read twice with a time one hour back, so that the second answer may come from memory before
  // the next edit puts that to the test.
  EXPECT_EQ(config::load()["lan_ip"], "4.4.4.4");
  EXPECT_EQ(config::load()["lan_ip"], "4.4.4.4");
  put(R"({"lan_ip": "5.5.5.5"})");
  fs::last_write_time(path_, old); // even with the same time and size
  EXPECT_EQ(config::load()["lan_ip"], "5.5.5.5");
  fs::remove(path_);
  EXPECT_EQ(config::load()["lan_ip"], "");
  // After the file is deleted, save starts from the defaults and not from the last record seen;
  // otherwise the old address would come back.
  EXPECT_EQ(config::save(Json{{"relay_url", "x"}})["lan_ip"], "");
  EXPECT_EQ(config::load()["relay_url"], "x");
}

TEST_F(ConfigTest, FailedWriteRaisesAndKeepsThePreviousFile) {
  config::save(Json{{"lan_ip", "1.1.1.1"}});
  const std::string before = json::dumps(file());
  fs::remove(path_ + ".bak");
  // A directory with something in it cannot be replaced by a file of that name, so the backup step
  // fails. The plain .bak is removed first because it would stand in the way of the directory.
  fs::create_directories(path_ + ".bak/blocker");
  // The failure must reach the caller as OsError, with config.json still holding 1.1.1.1.
  EXPECT_THROW(config::save(Json{{"lan_ip", "2.2.2.2"}}), errors::OsError);
  EXPECT_EQ(json::dumps(file()), before);
}

// Each save reads the file, merges its key and writes the whole record. If two of them overlapped,
// one could put back an old value of the other's key.
TEST_F(ConfigTest, ConcurrentSavesOfDifferentKeysAllReachTheFile) {
  const char *keys[] = {"lan_ip", "relay_url", "official_base", "update_skip_version"};
  std::vector<std::jthread> threads;
  for (const char *key : keys)
    threads.emplace_back([key] {
      for (int i = 0; i < 25; ++i)
        config::save(Json{{key, std::string(key) + std::to_string(i)}});
    });
  // Destroying the jthreads joins them, so the file is read after the last save. Each loop ends at
  // i = 24, hence the "24" below.
  threads.clear();
  Json f = file();
  for (const char *key : keys)
    EXPECT_EQ(f[key], std::string(key) + "24") << key;
}

TEST_F(ConfigTest, NewInstallDefaults) {
  EXPECT_TRUE(config::is_new_install());
  config::ensure_pair_token();
  EXPECT_FALSE(config::is_new_install());
  // The token has already created the file, so is_new_install is false by now. This call does not
  // depend on that answer: it still stores the engine and logs the first run.
  config::apply_new_install_defaults();
  EXPECT_EQ(file()["engine"], "official");
  const auto l = logged();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO 第一次运行：识别方式默认设为 official"), l.end());
}

TEST_F(ConfigTest, PairingTokenIsMadeOnceKeptAndRenewed) {
  const std::string t = config::ensure_pair_token();
  EXPECT_TRUE(is_token(t)) << t;
  Json f = file();
  EXPECT_EQ(f["pair_token"], t);
  // The token is random, so it is taken out of both sides; what remains must equal the defaults,
  // which shows that making a token changes no other setting.
  f.erase("pair_token");
  Json defaults = config::_DEFAULTS();
  defaults.erase("pair_token");
  EXPECT_EQ(json::dumps(f), json::dumps(defaults));
  // Nothing is cached: the next start reads the same token from the file.
  EXPECT_EQ(config::pair_token(), t);
  EXPECT_EQ(config::ensure_pair_token(), t);
  const std::string n = config::regenerate_pair_token();
  EXPECT_TRUE(is_token(n));
  EXPECT_NE(n, t);
  EXPECT_EQ(config::pair_token(), n);
  const auto l = logged();
  // One line for four calls that asked for the token: once it is stored, asking again neither
  // makes nor logs another.
  EXPECT_EQ(std::count(l.begin(), l.end(), "INFO 已生成新的配对令牌"), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), "INFO 配对令牌已重新生成"), 1);
  // Neither the old nor the new token may appear in a record, seen here as handlers get it after
  // masking.
  for (const auto &line : l) {
    EXPECT_EQ(line.find(t), std::string::npos);
    EXPECT_EQ(line.find(n), std::string::npos);
  }
}

TEST_F(ConfigTest, StoredTokensAreStrippedAndOnlyTokensAreAccepted) {
  const std::string good(64, 'a');
  put(R"({"pair_token": "  )" + good + R"(  "})");
  EXPECT_EQ(config::pair_token(), good);
  // Trimming happens on reading; a usable token is not written back just to tidy its blanks.
  EXPECT_EQ(file()["pair_token"], "  " + good + "  ");
  // Blank text, null, 0 and false all count as having no token yet, so each gets a new one with a
  // single INFO line, four in total.
  for (const char *none : {R"("   ")", "null", "0", "false"}) {
    put(std::string(R"({"pair_token": )") + none + "}");
    EXPECT_TRUE(is_token(config::pair_token())) << none;
  }
  EXPECT_EQ(logged().size(), 4u); // each made new, without a warning
  // Values a hand or an old version put there are no tokens: each is replaced, with a warning.
  const std::string wrong[] = {"12345",
                               R"("abc")",
                               R"(")" + std::string(63, 'a') + R"(")",
                               R"(")" + std::string(64, 'A') + R"(")",
                               R"(")" + std::string(64, 'g') + R"(")",
                               R"(["x"])",
                               "true"};
  for (const std::string &value : wrong) {
    // The values are raw JSON: a number, a list and a boolean, then strings that are too short (3
    // and 63 characters), in capitals, or outside the hex digits.
    put(R"({"pair_token": )" + value + "}");
    const std::string t = config::pair_token();
    EXPECT_TRUE(is_token(t)) << value;
    EXPECT_EQ(file()["pair_token"], t) << value;
    // The second read must return the stored replacement; a token made afresh on each call would
    // break the pairing every time.
    EXPECT_EQ(config::pair_token(), t) << value;
  }
  const auto l = logged();
  EXPECT_EQ(std::count(l.begin(), l.end(),
                       "WARNING 设置里的配对令牌格式不对，已换成新的令牌；平板需要重新扫码配对"),
            long(std::size(wrong)));
}

TEST_F(ConfigTest, FailedRenewalKeepsTheOldToken) {
  const std::string t = config::ensure_pair_token();
  fs::remove(path_ + ".bak");
  fs::create_directories(path_ + ".bak/blocker");
  // Renewal has to save before it reports success: when the save throws, the old token stays valid
  // and no renewal line is logged.
  EXPECT_THROW(config::regenerate_pair_token(), errors::OsError);
  EXPECT_EQ(config::pair_token(), t);
  const auto l = logged();
  EXPECT_EQ(std::count(l.begin(), l.end(), "INFO 配对令牌已重新生成"), 0);
}

TEST_F(ConfigTest, ThreadsAskingAtOnceGetOneToken) {
  std::mutex mu;
  std::set<std::string> seen;
  {
    // Leaving this block joins the six threads, so seen is complete and can be read below without
    // the lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] {
        // Looking for a token and storing a new one must be a single step. Otherwise several
        // threads could each find none and return different tokens, of which the file keeps one.
        const std::string t = config::pair_token();
        std::lock_guard lock(mu);
        seen.insert(t);
      });
  }
  EXPECT_EQ(seen.size(), 1u);
  const auto l = logged();
  EXPECT_EQ(std::count(l.begin(), l.end(), "INFO 已生成新的配对令牌"), 1);
}

TEST(PairToken, ConstantTimeComparison) {
  const std::string t = config::_new_token();
  EXPECT_TRUE(config::tokens_equal(t, t));
  // Changes just the last character, to "b" if it was "a" and to "a" otherwise, so the text always
  // differs from the token while keeping its length of 64.
  EXPECT_FALSE(config::tokens_equal(t.substr(0, 63) + (t[63] == 'a' ? "b" : "a"), t));
  // A correct beginning is not enough: the first 10 characters alone must not match.
  EXPECT_FALSE(config::tokens_equal(t.substr(0, 10), t));
  EXPECT_FALSE(config::tokens_equal("", "")); // no token yet: nothing matches
  EXPECT_NE(config::_new_token(), t);
}
