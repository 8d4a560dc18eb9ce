/*
 * Tests how child processes are started and tied to the life of this one, and where the server
 * program and the model files are looked for. The job tests start real sleep processes and watch
 * them through /proc, so they need Linux. The location tests run in a private home folder with the
 * server variable cleared and the frozen state switched off, because these settings belong to the
 * whole process and would otherwise leak between tests.
 */
#include "recognition/glyphserver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/errors.h"

using namespace qbl;

namespace {

// True while pid runs (a zombie counts as ended).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  // The program name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // is the one to find. In "42 (sleep) S 1" the state letter follows two characters after it.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Polls because waitpid works only on a process's own children, and the one watched here is a
// grandchild.
bool ends_within_2s(int pid) {
  for (int i = 0; i < 2000; ++i) {
    if (!alive(pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

} // namespace

TEST(KillOnCloseJob, ChildOutlivesTheRequestingThread) {
  auto &job = glyphserver::_job_for_children();
  ASSERT_TRUE(job.handle());
  EXPECT_EQ(&job, &glyphserver::_job_for_children());
  int pid = 0;
  // The requesting thread has ended before the checks start, so a child bound to that thread's
  // life would fail the alive() test below. The join also makes pid readable here.
  std::thread([&] { pid = job.spawn({"/bin/sleep", "30"}, ""); }).join();
  EXPECT_TRUE(job.assign(pid));
  EXPECT_FALSE(job.assign(getpid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(alive(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_THROW(job.spawn({"/no/such/program"}, ""), errors::FileNotFoundError);
}

TEST(KillOnCloseJob, ChildDiesWithTheProcessWhenItIsKilled) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // A program of its own: starts a server-like child through the job, then is killed.
    // A fresh job: a forked copy has no job thread behind the parent's.
    glyphserver::_JobKillOnClose job;
    int pid = job.spawn({"/bin/sleep", "30"}, "");
    (void)!write(report[1], &pid, sizeof pid);
    // Keeps the holder running until the SIGKILL, so the child cannot end early because its parent
    // left.
    pause();
    _exit(0);
  }
  // With the write end still open here, the read below would block for good if the holder died
  // before reporting.
  close(report[1]);
  int child = 0;
  ASSERT_EQ(read(report[0], &child, sizeof child), ssize_t(sizeof child));
  close(report[0]);
  EXPECT_TRUE(alive(child));
  kill(holder, SIGKILL); // no shutdown code runs
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(ends_within_2s(child));
}

TEST(KillOnCloseJob, AJobThatCannotBeMadeStillStartsChildren) {
  // Switched on around the constructor only, so that jobs made afterwards are not affected.
  glyphserver::_fail_job_creation(true);
  glyphserver::_JobKillOnClose job;
  glyphserver::_fail_job_creation(false);
  EXPECT_FALSE(job.handle());
  int pid = job.spawn({"/bin/sleep", "30"}, "");
  EXPECT_FALSE(job.assign(pid));
  EXPECT_TRUE(alive(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

namespace {
namespace fs = std::filesystem;

class Locations : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("qbl_glyph_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process number may have left.
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
    unsetenv(glyphserver::ENV_LLAMA_SERVER);
    glyphserver::_set_frozen(false);
  }
  void TearDown() override {
    glyphserver::_set_frozen(std::nullopt);
    unsetenv("QBL_HOME");
    unsetenv(glyphserver::ENV_LLAMA_SERVER);
    fs::remove_all(home_);
  }
  fs::path home_;
};
} // namespace

TEST_F(Locations, DevelopmentRunDownloadsToTheDataFolderWithoutTouchingDisk) {
  const std::string legacy = (home_ / "models" / "glm-ocr").string();
  EXPECT_EQ(glyphserver::_legacy_download_dir(), legacy);
  EXPECT_EQ(glyphserver::model_dir_for_download(), legacy);
  EXPECT_FALSE(fs::exists(legacy));
  auto dirs = glyphserver::_model_dirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], legacy);
  // A set drops duplicates, so equal sizes mean that no folder is listed twice.
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()).size(), dirs.size());
}

TEST_F(Locations, ModelFilesNeedBothFilesInOneFolder) {
  const fs::path legacy = home_ / "models" / "glm-ocr";
  fs::create_directories(legacy);
  EXPECT_FALSE(glyphserver::model_files());
  std::ofstream(legacy / glyphserver::MODEL_NAME) << "m";
  EXPECT_FALSE(glyphserver::model_files());
  std::ofstream(legacy / glyphserver::MMPROJ_NAME) << "p";
  auto pair = glyphserver::model_files();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, (legacy / glyphserver::MODEL_NAME).string());
  EXPECT_EQ(pair->second, (legacy / glyphserver::MMPROJ_NAME).string());
}

TEST_F(Locations, WriteTestLeavesNoProbeAndFailsSoftly) {
  const fs::path dir = home_ / "a" / "b";
  // The folder does not exist yet, so the check has to create it, parent included.
  EXPECT_TRUE(glyphserver::_writable_dir(dir.string()));
  EXPECT_TRUE(fs::is_empty(dir));
  std::ofstream(home_ / "file") << "x"; // a file where the folder should be
  EXPECT_FALSE(glyphserver::_writable_dir((home_ / "file" / "sub").string()));
  bool r1 = false, r2 = false;
  std::thread t1([&] { r1 = glyphserver::_writable_dir((home_ / "c").string()); });
  std::thread t2([&] { r2 = glyphserver::_writable_dir((home_ / "c").string()); });
  t1.join();
  t2.join();
  // Both checks probe the same new folder at once, and neither may fail because of the other's
  // folder or probe file.
  EXPECT_TRUE(r1 && r2);
  EXPECT_TRUE(fs::is_empty(home_ / "c"));
}

TEST_F(Locations, ServerProgramFromTheEnvironmentOnlyWhenItIsAFile) {
  for (const char *v : {"", "/no/such/llama-server"}) {
    setenv(glyphserver::ENV_LLAMA_SERVER, v, 1);
    auto b = glyphserver::server_binary();
    // The machine may have a server program of its own, so the test asks only that the bad value
    // is not returned.
    EXPECT_TRUE(!b || *b != v);
  }
  setenv(glyphserver::ENV_LLAMA_SERVER, home_.c_str(), 1); // a directory
  auto b = glyphserver::server_binary();
  EXPECT_TRUE(!b || *b != home_.string());
  const std::string prog = (home_ / "llama-server").string();
  std::ofstream(prog) << "#!/bin/sh\n";
  setenv(glyphserver::ENV_LLAMA_SERVER, prog.c_str(), 1);
  EXPECT_EQ(glyphserver::server_binary(), prog);
}
