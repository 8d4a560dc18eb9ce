// The program's stored files as a user meets them: started on damaged, half-written or
// hand-edited files, it repairs what it can, keeps what it cannot read, and serves on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/tests/raw_http.h"
#include "launcher/tests/running_program.h"
#include "support/http.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testprogram::Running;

namespace {

// Sixty-four lowercase hex digits are the form that the test for malformed tokens expects of a
// generated one, so the program keeps this value instead of replacing it.
const std::string TOKEN(64, 'b');
const std::string OTHER_TOKEN(64, 'c');

// What a kill in the middle of a write, a full disk or a stray editor leave behind.
// A value nested 100,000 deep too: copying or writing it would overflow a thread's stack.
const std::string DAMAGED[] = {
    R"({"next_id": 3, "items": [{"id": "1", "latex": "a)",
    std::string("\x89PNG\r\n\x1a\n\xff\xfe\0garbage", 18), "[1, 2, 3]", "",
    R"({"items": )" + std::string(100000, '[') + std::string(100000, ']') + "}"};

// A file that is missing or cannot be opened reads as an empty string. Binary mode matters because
// the damaged contents are compared byte for byte with what was put there.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The zeroed struct makes a missing file report mode 0, so comparing the result with 0600 also
// proves that the file exists.
unsigned mode_of(const fs::path &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Matches on the prefix alone, so files and folders both count, and history.json.bak is not taken
// for a copy of history.json.
std::vector<fs::path> kept_aside(const fs::path &home, const std::string &name) {
  std::vector<fs::path> out;
  for (const auto &e : fs::directory_iterator(home))
    if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0)
      out.push_back(e.path());
  return out;
}

// The search resumes one byte after a hit, so overlapping matches count as well: "aa" is found
// twice in "aaa".
long count_of(const std::string &text, const std::string &what) {
  long n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class StoredData : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // one another's folder.
    home = fs::temp_directory_path() /
           ("qbl-stored-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override {
    // The program has to end before its home is deleted, or it could write files into the folder
    // while it is being removed. Resetting the pointer runs the destructor of Running, which stops
    // it.
    program.reset();
    fs::remove_all(home);
  }
  // Truncates and rewrites the file in place, without a temporary file or rename. A folder named
  // in the path must already exist.
  void put(const std::string &name, const std::string &text) {
    std::ofstream(home / name, std::ios::binary) << text;
  }
  void start() {
    // The new Running is built before the assignment destroys the old one, so a test that starts
    // more than once resets program first; otherwise two programs would share one home for a
    // while.
    program = std::make_unique<Running>(home);
    ASSERT_NE(program->wait_ready(), 0) << log();
  }
  std::string log() const { return slurp(home / "logs" / "quorbel.log"); }
  J get(const std::string &path) { return J::parse(qbl::http::get(program->url(path)).body); }
  qbl::http::Response post(const std::string &path, const J &body) {
    return qbl::http::post_json(program->url(path), body);
  }
  J history() { return get("/history")["items"]; }
  // The status of a LAN caller's request that presents this token.
  int lan_status(const std::string &token) {
    return qbl::testhttp::raw(program->port(),
                              "GET /history HTTP/1.0\r\nX-QBL-Token: " + token + "\r\n\r\n",
                              "127.0.0.2")
        .status;
  }

  fs::path home;
  std::unique_ptr<Running> program;
};

// Ids count up from 1 in the order given and next_id is the first unused one: {"a^2", "b^2"} gives
// ids "1" and "2" and next_id 3. The last formula is therefore the newest record, which /history
// lists first.
J history_file(std::initializer_list<const char *> latex) {
  J items = J::array();
  int id = 1;
  for (const char *l : latex)
    items.push_back({{"id", std::to_string(id++)},
                     {"latex", l},
                     {"action", "copy_latex"},
                     {"engine", ""},
                     {"t", 1.0}});
  return J{{"next_id", id}, {"items", items}};
}

TEST_F(StoredData, DamagedHistoryIsRepairedFromItsBackupAtStartAndWritesGoOn) {
  // Every kind of damage is tried with and without a backup, each round in an emptied home with a
  // freshly started program, so that neither log lines nor files set aside carry over into the
  // counts below.
  for (const bool with_backup : {true, false}) {
    for (const auto &bad : DAMAGED) {
      program.reset();
      fs::remove_all(home);
      fs::create_directories(home);
      if (with_backup)
        put("history.json.bak", history_file({"a^2", "b^2"}).dump());
      put("history.json", bad);
      start();
      auto items = history();
      ASSERT_EQ(items.size(), with_backup ? 2u : 0u) << bad;
      if (with_backup) {
        EXPECT_EQ(items[0]["latex"], "b^2");
      }
      auto copied = post("/copy_latex", {{"latex", "c^2"}});
      EXPECT_EQ(copied.status, 200);
      EXPECT_FALSE(J::parse(copied.body).contains("warning")) << copied.body;
      items = history();
      ASSERT_EQ(items.size(), with_backup ? 3u : 1u);
      EXPECT_EQ(items[0]["latex"], "c^2");
      // The backup's next_id of 3 has to survive the repair, so the new record gets id "3";
      // without a backup the numbering begins again at "1".
      EXPECT_EQ(items[0]["id"], with_backup ? "3" : "1");
      auto aside = kept_aside(home, "history.json");
      // Checked after a save has gone through as well: the damage is handled once, at start, and
      // the later write neither sets a second copy aside nor logs the problem again.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(slurp(aside[0]), bad);
      const std::string text = log();
      EXPECT_EQ(count_of(text, "历史记录文件读不出来"), 1) << text;
      EXPECT_EQ(count_of(text, with_backup ? "并从备份恢复了 2 条记录" : "历史记录从空开始"), 1);
    }
  }
}

TEST_F(StoredData, DamagedSettingsAreRestoredFromTheirBackupAndTabletsStayPaired) {
  const J good{{"version", 2},
               {"engine", "deepseek"},
               {"deepseek_api_key", "sk-kept"},
               {"pair_token", TOKEN},
               {"online_consent", true}};
  for (const auto &bad : DAMAGED) {
    program.reset();
    fs::remove_all(home);
    fs::create_directories(home);
    put("config.json.bak", good.dump());
    put("config.json", bad);
    start();
    EXPECT_EQ(get("/api/ui_state")["engine"], "deepseek") << bad;
    // The tablet paired before still gets in with its token.
    EXPECT_EQ(lan_status(TOKEN), 200);
    // Read from the disk, not asked of the program, because the restored settings must also have
    // been written back for the next start.
    const J now = J::parse(slurp(home / "config.json"));
    EXPECT_EQ(now["pair_token"], TOKEN);
    EXPECT_EQ(now["deepseek_api_key"], "sk-kept");
    EXPECT_EQ(mode_of(home / "config.json"), 0600u);
    auto aside = kept_aside(home, "config.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), bad);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "并从备份恢复了设置"), 1) << text;
    EXPECT_EQ(count_of(text, "已生成新的配对令牌"), 0);
    // The log may tell of the repair but must not contain the API key or the pairing token it
    // restored.
    EXPECT_EQ(text.find("sk-kept"), std::string::npos);
    EXPECT_EQ(text.find(TOKEN), std::string::npos);
  }
}

TEST_F(StoredData, AFolderInPlaceOfTheSettingsIsKeptAsideAndTheBackupUsed) {
  put("config.json.bak", J{{"version", 2}, {"pair_token", TOKEN}, {"last_port", 0}}.dump());
  // The subfolder makes config.json a folder with content, and finding it again below shows that
  // the folder was moved whole instead of being emptied or recreated.
  fs::create_directories(home / "config.json" / "inside");
  start();
  EXPECT_EQ(lan_status(TOKEN), 200);
  EXPECT_EQ(J::parse(slurp(home / "config.json"))["pair_token"], TOKEN);
  auto aside = kept_aside(home, "config.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
  const std::string text = log();
  EXPECT_EQ(count_of(text, "并从备份恢复了设置"), 1) << text;
  EXPECT_EQ(count_of(text, "已生成新的配对令牌"), 0);
}

TEST_F(StoredData, AStoredTokenOfTheWrongFormIsReplacedAtStart) {
  // These are raw JSON fragments, so the quotes belong to the value: a number, a string that is
  // too short, and a string with characters outside the hex digits.
  for (const std::string value : {"12345", R"("1234")", R"("<script>")"}) {
    program.reset();
    fs::remove_all(home);
    fs::create_directories(home);
    put("config.json", R"({"version": 2, "pair_token": )" + value + "}");
    start();
    const J now = J::parse(slurp(home / "config.json"));
    ASSERT_TRUE(now["pair_token"].is_string());
    const std::string token = now["pair_token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The old value opens nothing; the new one does.
    const std::string old = value == "12345" ? value : value.substr(1, value.size() - 2);
    EXPECT_EQ(lan_status(old), 401) << value;
    EXPECT_EQ(lan_status(token), 200);
    EXPECT_EQ(count_of(log(), "设置里的配对令牌格式不对，已换成新的令牌"), 1);
  }
}

TEST_F(StoredData, HalfWrittenSavesOfAKilledRunAreRemovedAtStart) {
  const std::vector<std::string> stale = {
      "config.json.tmp-999999999-17", "config.json.bak.tmp-999999999-18",
      "history.json.tmp-999999999-19", "history.json.bak.tmp-999999999-20"};
  for (const auto &name : stale)
    put(name, "{\"half");
  put("history.json", history_file({"x"}).dump());
  start();
  for (const auto &name : stale)
    EXPECT_FALSE(fs::exists(home / name)) << name;
  // The sweep must take only the four leftovers; the real history file beside them is still read.
  EXPECT_EQ(history().size(), 1u);
  EXPECT_NE(log().find("清扫了 4 个上次残留的临时文件"), std::string::npos) << log();
}

TEST_F(StoredData, HistorySettingsAndLogsAreTheUsersAlone) {
  // An older version left them readable to all.
  fs::create_directories(home / "logs");
  put("logs/quorbel.log", "old line\n");
  put("logs/crash.log", "");
  // Set explicitly because the mode of a newly created file depends on the umask of whoever runs
  // the tests.
  fs::permissions(home / "logs" / "quorbel.log", fs::perms(0644));
  fs::permissions(home / "logs" / "crash.log", fs::perms(0644));
  start();
  ASSERT_EQ(post("/copy_latex", {{"latex", "e^{i\\pi}"}}).status, 200);
  // A second, different record makes the program save the history again, so that history.json.bak
  // is there to be checked along with the file itself.
  ASSERT_EQ(post("/copy_latex", {{"latex", "e^{i\\pi}+1"}}).status, 200);
  for (const char *name : {"history.json", "history.json.bak", "config.json", "config.json.bak",
                           "logs/quorbel.log", "logs/crash.log"})
    EXPECT_EQ(mode_of(home / name), 0600u) << name;
}

TEST_F(StoredData, OverlongLatexIsRefusedByEveryRouteThatStoresIt) {
  start();
  // The limit is tested on both sides: 20000 characters are accepted at the end of the test and
  // 20001 are refused. The third text, 15 MiB long, must get the same reply and not some other
  // error for its size.
  const std::string longest(20000, 'x');
  const std::string too_long = longest + "x";
  const std::string huge(15 << 20, 'x');
  struct Route {
    const char *path;
    J extra;
  } routes[] = {{"/copy_latex", J::object()},
                {"/copy_markdown", {{"mode", "inline"}}},
                {"/api/text_action", {{"action", "latex"}}},
                {"/clipboard", J::object()}};
  for (const auto &r : routes) {
    for (const std::string *latex : {&too_long, &huge}) {
      J body = r.extra;
      body["latex"] = *latex;
      auto res = post(r.path, body);
      EXPECT_EQ(res.status, 400) << r.path;
      const J reply = J::parse(res.body);
      EXPECT_EQ(reply["code"], "bad_latex") << r.path;
      EXPECT_NE(reply.value("error", "").find("公式太长：最多 20000 个字符"), std::string::npos)
          << reply.dump();
    }
  }
  // A refusal must come before anything is stored, so after eight refused requests the history is
  // still empty.
  EXPECT_EQ(history().size(), 0u);
  EXPECT_EQ(post("/copy_latex", {{"latex", longest}}).status, 200);
  auto items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["latex"], longest);
}

TEST_F(StoredData, HandEditsOfTheSettingsTakeEffectWhileRunning) {
  put("config.json", J{{"version", 2}, {"pair_token", TOKEN}, {"engine", "official"}}.dump());
  start();
  EXPECT_EQ(lan_status(TOKEN), 200);
  EXPECT_EQ(get("/api/ui_state")["engine"], "official");
  // Rewritten in place, as an editor does.
  J edited = J::parse(slurp(home / "config.json"));
  edited["pair_token"] = OTHER_TOKEN;
  edited["engine"] = "local";
  put("config.json", edited.dump());
  // There is no wait after the edit: the very next request must already see the new token and
  // refuse the old one.
  EXPECT_EQ(lan_status(TOKEN), 401);
  EXPECT_EQ(lan_status(OTHER_TOKEN), 200);
  EXPECT_EQ(get("/api/ui_state")["engine"], "local");
}

} // namespace
