/*
 * Checks where the program keeps its files and what it clears away at the next start, on real
 * directories under a QBL_HOME that the fixture makes private to the test. The cleanup tests plant
 * names carrying a pid, and for run directories a start time too, then compare the removed paths
 * with those whose process has ended. A sleeping child stands for a living owner; impossible,
 * reused and zombie pids stand for ended ones.
 */
#include "support/qbl_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/process.h"

namespace fs = std::filesystem;
using namespace qbl;

namespace {

// A private QBL_HOME per test.
class PathsTest : public ::testing::Test {
protected:
  // The pid and the test's name together keep tests running at once in separate homes. The
  // directory is cleared first because a crashed run can leave one behind under a pid that comes
  // round again.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("qbl_paths_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QBL_HOME");
    fs::remove_all(home_);
  }
  fs::path home_;
};

// Returns field 22 of /proc/<pid>/stat, the start time in clock ticks since boot, which tells two
// processes with the same pid apart. The second field is the program name in parentheses and may
// itself hold spaces or ")", so counting starts after the last ")": skipping it and a space lands
// on field 3, and twenty reads end on field 22.
std::string proc_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i)
    rest >> f;
  return f;
}

} // namespace

TEST_F(PathsTest, QblHomeHoldsLogDataConfigAndTemp) {
  EXPECT_FALSE(qbl_paths::FROZEN); // tests run from the build tree
  EXPECT_EQ(qbl_paths::log_dir(), (home_ / "logs").string());
  EXPECT_EQ(qbl_paths::data_dir(), home_.string());
  EXPECT_TRUE(fs::is_directory(home_));
  EXPECT_EQ(qbl_paths::config_path(), (home_ / "config.json").string());
  const fs::path tmp = qbl_paths::temp_dir();
  EXPECT_EQ(tmp.parent_path(), home_ / "tmp");
  EXPECT_TRUE(fs::is_directory(tmp));
  struct stat st {};
  ASSERT_EQ(stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(qbl_paths::temp_file("a.png")), tmp / "a.png");
  EXPECT_EQ(qbl_paths::temp_dir(), tmp.string()); // the same directory for the whole process
}

TEST_F(PathsTest, DevelopmentRunUsesTheSourceTree) {
  // With the fixture's QBL_HOME gone, the paths fall back to the source tree. TearDown unsets it
  // again, which does no harm.
  unsetenv("QBL_HOME");
  EXPECT_EQ(qbl_paths::app_dir(), QBL_SOURCE_DIR);
  EXPECT_EQ(fs::path(qbl_paths::resource("static")), fs::path(QBL_SOURCE_DIR) / "web" / "static");
  EXPECT_EQ(qbl_paths::resource("templates"), qbl_paths::resource_dir());
  EXPECT_EQ(fs::path(qbl_paths::log_dir()), fs::path(QBL_SOURCE_DIR) / "logs");
}

TEST_F(PathsTest, StaleCleanupRemovesOnlyDirectoriesOfEndedProcesses) {
  const fs::path own = qbl_paths::temp_dir();
  const fs::path root = own.parent_path();
  qbl::process::Child alive({.argv = {"sleep", "30"}, .output = qbl::process::Output::Discard});
  const fs::path living =
      root / ("run-" + std::to_string(alive.pid()) + "-" + proc_start_time(alive.pid()));
  // 999999999 lies above the highest pid Linux hands out (4194304), so no process can have it.
  const fs::path dead = root / "run-999999999-12345";
  // The pid is alive but its start time is not 1, so the directory belongs to an earlier process.
  const fs::path reused = root / ("run-" + std::to_string(alive.pid()) + "-1"); // pid reused
  const fs::path foreign = root / "something-else";
  for (const auto &d : {living, dead, reused, foreign}) {
    fs::create_directories(d);
    std::ofstream(d / "f.txt") << "x";
  }
  auto removed = qbl_paths::cleanup_stale_temp();
  // Directory listings come in no fixed order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {dead.string(), reused.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(living / "f.txt"));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(qbl_paths::cleanup_stale_temp().empty());
}

TEST_F(PathsTest, StaleCleanupRemovesHalfWrittenSavesOfEndedProcesses) {
  const fs::path data = qbl_paths::data_dir();
  qbl::process::Child alive({.argv = {"sleep", "30"}, .output = qbl::process::Output::Discard});
  const std::string dead = "999999999";
  // A process killed with -9 that its parent has not yet collected still answers kill(pid, 0).
  const pid_t zombie = fork();
  // _exit skips the exit handlers and stream buffers copied from the test program, which would
  // otherwise run or be flushed a second time.
  if (zombie == 0)
    _exit(0);
  // Waits up to 5 s (500 times 10 ms) for the forked child to end. It is not collected until the
  // test's last line, so its pid stays taken and kill still finds it during the cleanup.
  for (int i = 0; i < 500 && !qbl::process::running_start_time(zombie).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> stale = {
      "config.json.tmp-" + dead + "-123", "history.json.bak.tmp-" + dead + "-5",
      "history.json.tmp-" + dead + "-77", "config.json.tmp-" + std::to_string(zombie) + "-4"};
  // The last two look like half-written saves but lack the pair of numbers that the stale names
  // end in, so they must stay.
  const std::vector<std::string> kept = {"config.json",
                                         "history.json",
                                         "config.json.bak",
                                         "config.json.tmp-" + std::to_string(alive.pid()) +
                                             "-1", // a save still running
                                         "config.json.tmp-" + std::to_string(getpid()) + "-2",
                                         "notes.tmp-abc",
                                         "x.tmp-12"};
  for (const auto &n : stale)
    std::ofstream(data / n) << "{";
  for (const auto &n : kept)
    std::ofstream(data / n) << "{}";
  // The number of a running process that started after the file was last written: its writer
  // is gone.
  const std::string renumbered = "config.json.tmp-" + std::to_string(alive.pid()) + "-9";
  std::ofstream(data / renumbered) << "{";
  // An hour back puts the write before the sleeping child's start. With a fresh time the file
  // would look like that child's own save, which is in the kept list under the same pid.
  fs::last_write_time(data / renumbered, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto removed = qbl_paths::cleanup_stale_temp();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {(data / renumbered).string()};
  for (const auto &n : stale)
    want.push_back((data / n).string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto &n : kept)
    EXPECT_TRUE(fs::exists(data / n)) << n;
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(PathsTest, MigrationIsANoOpWithOneLineAndTempRemovalIsQuiet) {
  EXPECT_EQ(qbl_paths::migrate_legacy().size(), 1u);
  const fs::path tmp = qbl_paths::temp_dir();
  std::ofstream(tmp / "x") << "1";
  qbl_paths::remove_temp_dir();
  EXPECT_FALSE(fs::exists(tmp));
  qbl_paths::remove_temp_dir(); // again: nothing there, no error
  EXPECT_TRUE(qbl_paths::cleanup_stale_temp().empty());
}
