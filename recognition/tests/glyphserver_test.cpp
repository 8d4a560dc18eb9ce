#include "recognition/glyphserver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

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
    pause();
    _exit(0);
  }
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
