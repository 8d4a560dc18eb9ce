#pragma once
// Ending a test's child process: SIGTERM, then a bounded wait, so that a child whose shutdown
// hangs fails the test instead of holding it until the test runner's time-out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

namespace qbl::testing_support {

// The wait status of the child after SIGTERM; nullopt when it had not ended `seconds` later and
// was killed.
inline std::optional<int> end_child(pid_t pid, int seconds = 60) {
  ::kill(pid, SIGTERM);
  int status = 0;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (pid_t r; (r = ::waitpid(pid, &status, WNOHANG)) == 0 || (r < 0 && errno == EINTR);) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "the child %d did not end within %d s of SIGTERM: killed\n",
                   static_cast<int>(pid), seconds);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    ::usleep(10000);
  }
  if (killed)
    return std::nullopt;
  return status;
}

} // namespace qbl::testing_support
