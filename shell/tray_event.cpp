#include "shell/tray_event.h"

#include "support/qbl_paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbl::tray::detail {
namespace {

// Handles are file descriptors plus one, so that 0 stays the null handle.
std::uintptr_t to_handle(int fd) { return fd < 0 ? 0 : static_cast<std::uintptr_t>(fd) + 1; }
int to_fd(std::uintptr_t handle) { return static_cast<int>(handle) - 1; }

} // namespace

std::uintptr_t CreateEventW(void *, bool, bool initial_state, const std::string &name) {
  auto path = qbl_paths::runtime_file(name);
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
    return 0;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode))
    return 0;
  // Read and write ends in one descriptor: the FIFO stays open with no other process.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && initial_state)
    (void)!::write(fd, "1", 1);
  return to_handle(fd);
}

std::uintptr_t OpenEventW(win::DWORD, bool, const std::string &name) {
  // Without a holder the open fails (ENXIO): no running instance.
  return to_handle(
      ::open(qbl_paths::runtime_file(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

bool SetEvent(std::uintptr_t handle) {
  if (!handle)
    return false;
  auto n = ::write(to_fd(handle), "1", 1);
  return n == 1 || (n < 0 && errno == EAGAIN); // a full pipe is already signalled
}

win::DWORD WaitForSingleObject(std::uintptr_t handle, win::DWORD timeout_ms) {
  pollfd p{to_fd(handle), POLLIN, 0};
  int got = ::poll(&p, 1, static_cast<int>(timeout_ms));
  if (got < 0)
    return WAIT_FAILED;
  if (got == 0)
    return WAIT_TIMEOUT;
  // Auto-reset: one wake consumes every signal that arrived so far.
  char buf[256];
  while (::read(to_fd(handle), buf, sizeof buf) > 0) {
  }
  return WAIT_OBJECT_0;
}

bool CloseHandle(std::uintptr_t handle) { return handle && ::close(to_fd(handle)) == 0; }

} // namespace qbl::tray::detail
