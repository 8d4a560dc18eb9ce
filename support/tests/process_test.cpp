/*
 * Starts real programs such as sh, sleep and printf to pin down both ways of running a child: run,
 * which blocks and returns a Result with exit code and captured output, and Child, which hands
 * back a running process to poll, wait for or terminate. A child ended by a signal reports the
 * negated signal number, and a start that cannot work throws instead of yielding a Result.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/errors.h"

using namespace qbl::process;
namespace fs = std::filesystem;

TEST(Process, CapturesOutputAndExitCodeWithoutAShell) {
  Result r = run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
  // Arguments reach the program as they are: no word splitting, no globbing, no variables.
  Result lit = run({.argv = {"printf", "%s|", "a b", "*", "$HOME;ls"}});
  EXPECT_EQ(lit.out, "a b|*|$HOME;ls|");
}

TEST(Process, WorkingDirectoryEnvironmentAndInput) {
  const fs::path dir = fs::temp_directory_path() / ("qbl_proc_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Result r = run({.argv = {"sh", "-c", "pwd; echo $QBL_X; cat"},
                  .cwd = dir.string(),
                  .env = {{"QBL_X", "hello"}},
                  .input = "from stdin"});
  // The path is made canonical because pwd can print a temp directory reached through a symlink in
  // its resolved form. That cat ends at all shows that stdin is closed after the input.
  EXPECT_EQ(r.out, fs::canonical(dir).string() + "\nhello\nfrom stdin");
  fs::remove_all(dir);
}

// 300000 bytes is more than a Linux pipe holds by default (64 KiB), so reading one stream to its
// end before the other would leave the child blocked on a full pipe.
TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  Result r = run({.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}});
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, TimeoutKillsTheChildAndItsChildren) {
  // The time out leaves the shell time to start and print on a busy machine.
  Result r = run({.argv = {"sh", "-c", "echo started; sleep 30 & wait"}, .timeout = 3});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.returncode, -9);
  EXPECT_EQ(r.out, "started\n");
}

TEST(Process, DiscardedAndFileOutput) {
  EXPECT_EQ(run({.argv = {"echo", "x"}, .output = Output::Discard}).out, "");
  const fs::path f = fs::temp_directory_path() / ("qbl_proc_out_" + std::to_string(getpid()));
  fs::remove(f);
  run({.argv = {"sh", "-c", "echo a; echo b >&2"}, .output = Output::File, .output_file = f});
  std::ifstream in(f);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "a\nb\n");
  fs::remove(f);
}

TEST(Process, MissingProgramOrDirectoryIsFileNotFound) {
  EXPECT_THROW(run({.argv = {"qbl-no-such-program"}}), qbl::errors::FileNotFoundError);
  EXPECT_THROW(run({.argv = {"/nonexistent/prog"}}), qbl::errors::FileNotFoundError);
  EXPECT_THROW(run({.argv = {"true"}, .cwd = "/nonexistent-dir"}), qbl::errors::FileNotFoundError);
  EXPECT_THROW(run({.argv = {}}), qbl::errors::BadValueError);
}

TEST(Process, ChildCanBePolledWaitedAndIsKilledWithItsOwner) {
  Child quick({.argv = {"true"}, .output = Output::Discard});
  EXPECT_EQ(quick.wait(10), 0);
  int pid = 0;
  {
    Child slow({.argv = {"sleep", "30"}, .output = Output::Discard});
    pid = slow.pid();
    EXPECT_EQ(slow.poll(), std::nullopt);
    EXPECT_EQ(slow.wait(0.05), std::nullopt);
  }
  // Signal 0 just asks whether the pid exists. A killed child not yet waited for would still
  // answer 0, so this checks the reaping as well as the kill.
  EXPECT_NE(::kill(pid, 0), 0); // reaped: the pid is gone
  Child t({.argv = {"sleep", "30"}, .output = Output::Discard});
  t.terminate();
  EXPECT_EQ(t.wait(10), -15);
  EXPECT_THROW(Child({.argv = {"true"}}), qbl::errors::BadValueError);
}

TEST(Process, ChildDoesNotInheritBlockedSignals) {
  // The program blocks SIGTERM on its threads; its children must still be stoppable.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask survives fork and exec, so SIGTERM has to be blocked while the child is started.
  // The old mask is put back straight after, so that later tests in this process run unchanged.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  Child t({.argv = {"sleep", "30"}, .output = Output::Discard});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  t.terminate();
  EXPECT_EQ(t.wait(10), -15);
  EXPECT_THROW(Child({.argv = {"cat"}, .output = Output::Discard, .input = "x"}),
               qbl::errors::BadValueError);
}
