// The history file: bounds, newest first, ids never reused, concurrent writers.
#include "support/errors.h"
#include "support/formulalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace qbl;
using J = nlohmann::ordered_json;

namespace {

// Gives each test its own directory, named after the process and the test, so runs at the same
// time do not share a history file. SetUp removes what an earlier run with the same process id may
// have left.
class History : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("qbl-hist-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file() const { return (dir / "history.json").string(); }
  std::filesystem::path dir;
  // No test here advances it, so the order and the ids checked below cannot lean on real time
  // passing.
  clock::FakeClock clock;
};

TEST_F(History, NewestFirstWithLimitInEitherForm) {
  formulalog::Log log(file(), clock);
  EXPECT_EQ(log.list_recent(30), J::array());
  for (int i = 0; i < 5; ++i)
    log.add("x^" + std::to_string(i), "word", "本地", i == 4 ? "md" : "");
  auto all = log.list_recent(30);
  // The last of the five adds, x^4, comes first and is the only one given a source; for the others
  // the key is left out rather than stored empty.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["latex"], "x^4");
  EXPECT_EQ(all[0]["source"], "md");
  EXPECT_EQ(all[0]["engine"], "本地");
  EXPECT_FALSE(all[1].contains("source"));
  // The limit may be a number or a string of digits. Text, a negative number, zero and null do not
  // fail and do not give an empty list: a default applies that is large enough for these five.
  EXPECT_EQ(log.list_recent("2").size(), 2u);
  for (J bad : {J("abc"), J("-3"), J("0"), J(nullptr)})
    EXPECT_EQ(log.list_recent(bad).size(), 5u) << bad.dump();
}

TEST_F(History, IdsAreNeverReusedAndTheFileIsBounded) {
  formulalog::Log log(file(), clock);
  log.add("a", "word");
  log.add("b", "word");
  auto ids = log.list_recent(30);
  std::string newest = ids[0]["id"];
  EXPECT_TRUE(log.remove(newest));
  EXPECT_FALSE(log.remove(newest));
  log.clear();
  EXPECT_EQ(log.list_recent(30).size(), 0u);
  log.add("c", "word");
  // Both entries are gone by now, one removed and one cleared, so the next id must come from a
  // counter that outlives the entries. The ids are strings and are compared as numbers, since as
  // text "10" sorts before "9".
  EXPECT_GT(std::stoll(log.list_recent(30)[0]["id"].get<std::string>()), std::stoll(newest));
  // With "c" already stored this makes MAX_ENTRIES + 11 entries, so the surplus has to be dropped.
  // The limit passed below is large so that the file's bound decides the count.
  for (std::size_t i = 0; i < formulalog::MAX_ENTRIES + 10; ++i)
    log.add("z", "word");
  EXPECT_EQ(log.list_recent(100000).size(), formulalog::MAX_ENTRIES);
}

TEST_F(History, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // A lock inside one Log object would not be enough here: reading, adding and writing back
      // must exclude the other handles too, or two writers would start from the same state and one
      // entry would be lost. Four threads of 20 adds leave 80 entries with 80 different ids.
      formulalog::Log log(file(), clock); // each writer with its own handle
      for (int i = 0; i < 20; ++i)
        log.add("y", "ppt");
    });
  for (auto &t : ts)
    t.join();
  formulalog::Log log(file(), clock);
  auto all = log.list_recent(1000);
  EXPECT_EQ(all.size(), 80u);
  std::set<std::string> ids;
  for (const auto &e : all)
    ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 80u);
}

// Reads the raw bytes, with no JSON parsing, so damaged content can be compared exactly. A file
// that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What a kill in the middle of a write, a full disk or a stray editor leave behind.
const char *const DAMAGED[] = {R"({"next_id": 3, "items": [{"id": "1", "latex": "a)",
                               "\x89PNG\r\n\x1a\n\xff\xfe\x00garbage", "[1, 2, 3]", ""};

TEST_F(History, ADamagedFileIsKeptAsideAndTheBackupRestored) {
  for (const bool with_backup : {true, false}) {
    // The second sample has a zero byte after its first ten, so its length of 18 is given; built
    // from the pointer alone, the string would end there.
    for (const std::string &bad : {std::string(DAMAGED[0]), std::string(DAMAGED[1], 18),
                                   std::string(DAMAGED[2]), std::string(DAMAGED[3])}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      {
        formulalog::Log log(file(), clock);
        log.add("a", "word");
        log.add("b", "word"); // the .bak holds "a"
      }
      // Without the backup nothing can be restored, and the log has to start empty with a warning
      // that says so.
      if (!with_backup)
        std::filesystem::remove(file() + ".bak");
      { std::ofstream(file(), std::ios::binary) << bad; }
      std::vector<std::string> warnings;
      formulalog::Log log(file(), clock);
      // Set before load, which is where the damage is found and reported.
      log.set_warn([&](const std::string &w) { warnings.push_back(w); });
      log.load();
      auto items = log.list_recent(30);
      ASSERT_EQ(items.size(), with_backup ? 1u : 0u) << bad;
      if (with_backup) {
        EXPECT_EQ(items[0]["latex"], "a");
      }
      ASSERT_EQ(warnings.size(), 1u) << bad;
      EXPECT_NE(warnings[0].find(with_backup ? "并从备份恢复了 1 条记录" : "历史记录从空开始"),
                std::string::npos)
          << warnings[0];
      // Writes go on, and never reuse an id the backup still knew.
      log.add("c", "word");
      items = log.list_recent(30);
      EXPECT_EQ(items[0]["latex"], "c");
      // Still the one warning from load: the add works on the repaired state and does not report
      // the damage again.
      EXPECT_EQ(warnings.size(), 1u);
      std::vector<std::filesystem::path> aside;
      for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("history.json.unreadable-", 0) == 0)
          aside.push_back(e.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(slurp(aside[0]), bad);
    }
  }
}

TEST_F(History, TheFileAndItsBackupAreOwnerOnly) {
  formulalog::Log log(file(), clock);
  log.add("a", "word");
  // The second write is what creates the backup, so one add would leave nothing to check under
  // .bak.
  log.add("b", "word");
  for (const std::string &p : {file(), file() + ".bak"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(History, LatexLongerThanTheConverterTakesIsRefused) {
  formulalog::Log log(file(), clock);
  const std::string cjk = "\xe4\xb8\xad"; // one character, three bytes
  std::string longest;
  // The bound counts characters, not bytes: this text is three times MAX_LATEX_CHARS bytes long
  // and is still accepted, while one more character is refused. The refused texts must leave no
  // entry behind.
  for (std::size_t i = 0; i < formulalog::MAX_LATEX_CHARS; ++i)
    longest += cjk;
  log.add(longest, "copy_latex");
  EXPECT_THROW(log.add(longest + "x", "copy_latex"), errors::BadValueError);
  EXPECT_THROW(log.add(std::string(15 << 20, 'x'), "copy_latex"), errors::BadValueError);
  auto items = log.list_recent(30);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["latex"], longest);
}

TEST_F(History, WritersAtOnceEachReturnOnlyOnceTheirEntryIsOnDisk) {
  formulalog::Log log(file(), clock);
  // Has to stay within MAX_ENTRIES, or early entries would be dropped and counted as missing.
  constexpr int N = 64;
  std::atomic<int> missing{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < N; ++t)
    ts.emplace_back([&, t] {
      const std::string mine = "w_{" + std::to_string(t) + "}";
      log.add(mine, "copy_latex");
      // Straight from the file, not through the log.
      auto doc = J::parse(slurp(file()));
      bool found = false;
      for (const auto &e : doc["items"])
        found = found || e["latex"] == mine;
      missing += !found;
    });
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(missing.load(), 0);
  auto all = log.list_recent(1000);
  ASSERT_EQ(all.size(), std::size_t(N));
  std::set<std::string> ids;
  for (const auto &e : all)
    ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), std::size_t(N));
}

TEST_F(History, AFailedWriteFailsEveryWriterItHeld) {
  formulalog::Log log(file(), clock);
  log.add("a", "word");
  // A directory with something in it stands where the backup belongs, and a file cannot be renamed
  // over it.
  std::filesystem::create_directories(file() + ".bak/blocker"); // the backup cannot be made
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      try {
        log.add("b", "word");
      } catch (const errors::OsError &) {
        ++failed;
      }
    });
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(failed.load(), 8);
  std::filesystem::remove_all(file() + ".bak");
  // Only "a" is left: an entry whose write failed must not stay in the log and reach the disk with
  // the next add.
  EXPECT_EQ(log.list_recent(30).size(), 1u);
  log.add("c", "word"); // and the next one is stored again
  EXPECT_EQ(log.list_recent(30).size(), 2u);
}

} // namespace
