/*
 * Treats a locked file descriptor as the hold on the clipboard: taking the lock opens it and
 * closing the descriptor lets go. OpenClipboard, SetClipboardData and CloseClipboard share one
 * descriptor under a mutex and must come in that order, while each Holder owns a descriptor of its
 * own.
 */
#include "platform/win/clipopen.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "platform/win/state.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"

namespace qbl::win {
namespace {

std::string open_lock_path() {
  auto dir = std::filesystem::path(qbl_paths::data_dir()) / "run";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return (dir / "clipboard.open").string();
}

int try_hold() {
  int fd = safewrite::open_lock_file(open_lock_path());
  if (fd < 0)
    return -1;
  // The lock belongs to the opened file, not the process, so a Holder also shuts out OpenClipboard
  // in its own process. LOCK_NB fails at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::mutex open_mu;
int open_fd = -1;

} // namespace

bool OpenClipboard(HWND) {
  std::lock_guard lk(open_mu);
  // Opens are not counted: a repeated one succeeds, and a single CloseClipboard ends them all.
  if (open_fd >= 0)
    return true;
  open_fd = try_hold();
  if (open_fd < 0) {
    detail::set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool SetClipboardData(UINT format, const std::string &data) {
  {
    std::lock_guard lk(open_mu);
    if (open_fd < 0) {
      detail::set_last_error(1418); // ERROR_CLIPBOARD_NOT_OPEN
      return false;
    }
  }
  SetClipboardContent({{format, data}});
  return true;
}

bool CloseClipboard() {
  std::lock_guard lk(open_mu);
  if (open_fd < 0) {
    detail::set_last_error(1418);
    return false;
  }
  ::close(open_fd);
  open_fd = -1;
  return true;
}

namespace clipboard {

Holder::Holder() : fd_(try_hold()) {
  if (fd_ < 0)
    throw std::runtime_error("clipboard already held");
}
Holder::~Holder() { release(); }
void Holder::release() {
  if (fd_ >= 0)
    ::close(fd_);
  // Lets the destructor follow an explicit release without closing the descriptor twice.
  fd_ = -1;
}

} // namespace clipboard
} // namespace qbl::win
