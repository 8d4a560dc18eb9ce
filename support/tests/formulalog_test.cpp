// The history file: bounds, newest first, ids never reused, concurrent writers.
#include "support/formulalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace qbl;
using J = nlohmann::ordered_json;

namespace {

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
  clock::FakeClock clock;
};

TEST_F(History, NewestFirstWithLimitInEitherForm) {
  formulalog::Log log(file(), clock);
  EXPECT_EQ(log.list_recent(30), J::array());
  for (int i = 0; i < 5; ++i)
    log.add("x^" + std::to_string(i), "word", "本地", i == 4 ? "md" : "");
  auto all = log.list_recent(30);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["latex"], "x^4");
  EXPECT_EQ(all[0]["source"], "md");
  EXPECT_EQ(all[0]["engine"], "本地");
  EXPECT_FALSE(all[1].contains("source"));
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
  EXPECT_GT(std::stoll(log.list_recent(30)[0]["id"].get<std::string>()), std::stoll(newest));
  for (std::size_t i = 0; i < formulalog::MAX_ENTRIES + 10; ++i)
    log.add("z", "word");
  EXPECT_EQ(log.list_recent(100000).size(), formulalog::MAX_ENTRIES);
}

TEST_F(History, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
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

TEST_F(History, ABrokenFileIsReportedNotOverwritten) {
  { std::ofstream(file()) << "{not json"; }
  formulalog::Log log(file(), clock);
  EXPECT_ANY_THROW(log.add("a", "word"));
  std::ifstream in(file());
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "{not json");
}

} // namespace
