#pragma once
// The running test again in a child process that cannot make any thread (each new thread's
// stack would be larger than the machine's memory), for code that must fail cleanly when a
// loaded machine has no thread left to give.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace qbl::testing_support {

inline bool in_threadless_child() { return std::getenv("QBL_THREADLESS") != nullptr; }

// ThreadSanitizer's runtime needs its own fixed memory layout, which the huge stack limit
// moves: its child dies at start ("unexpected memory mapping") before the test runs.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadless_child_possible = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadless_child_possible = false;
#else
inline constexpr bool threadless_child_possible = true;
#endif
#else
inline constexpr bool threadless_child_possible = true;
#endif

// The child's wait status; the child is ended by SIGALRM after `seconds`.
inline int run_threadless(unsigned seconds = 60) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env = {"QBL_THREADLESS=1"};
  for (char **e = environ; *e; ++e)
    env.emplace_back(*e);
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  char *argv[] = {exe.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit huge{rlim_t{1} << 40, rlim_t{1} << 40};
    ::setrlimit(RLIMIT_STACK, &huge);
    ::alarm(seconds);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

} // namespace qbl::testing_support
