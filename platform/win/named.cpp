/*
 * Builds a mutex and an event shared between processes from files in the runtime directory. The
 * mutex is a file lock held through an open descriptor; the event is a FIFO in which one byte
 * means set and another means quit, and wait blocks reading it.
 */
#include "platform/win/named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/qbl_paths.h"
#include "support/safewrite.h"

namespace qbl::win {
namespace {

constexpr char SET = 's', QUIT = 'q';

} // namespace

NamedMutex::NamedMutex(std::string_view name) {
  int fd = safewrite::open_lock_file(qbl_paths::runtime_file(name, ".lock"));
  if (fd < 0)
    return;
  // The kernel drops this lock when the descriptor closes, so a process that crashes does not
  // leave the name taken.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close can change it. When the name is held elsewhere fd_ also stays -1,
    // so callers must look at already_exists() before valid().
    exists_ = errno == EWOULDBLOCK;
    ::close(fd);
    if (exists_)
      return;
    fd = -1;
  }
  fd_ = fd;
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0)
    ::close(fd_);
}

NamedEvent::NamedEvent(std::string_view name) : path_(qbl_paths::runtime_file(name, ".fifo")) {
  ::unlink(path_.c_str());
  if (::mkfifo(path_.c_str(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
  // Read and write ends in one: the FIFO never reports end of file while we hold it.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "open " + path_);
}

NamedEvent::~NamedEvent() {
  close();
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool NamedEvent::wait() {
  char c = 0;
  while (true) {
    auto n = ::read(fd_, &c, 1);
    if (n == 1)
      return c == SET;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

void NamedEvent::close() {
  // The byte stays in the FIFO until it is read, so closing before a wait begins still ends one.
  if (::write(fd_, &QUIT, 1) < 0) {
  }
}

bool NamedEvent::set(std::string_view name) {
  // Opening for writing without blocking fails (ENXIO) when no process holds the event.
  int fd =
      ::open(qbl_paths::runtime_file(name, ".fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, &SET, 1) == 1;
  ::close(fd);
  return ok;
}

} // namespace qbl::win
