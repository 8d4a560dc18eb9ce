#pragma once
// Named kernel objects shared by the processes of one user session: the single-instance mutex
// (an exclusive lock on a file) and the show event (a FIFO), both in the runtime directory
// ($QBL_HOME/run, else $XDG_RUNTIME_DIR/quorbel, else /tmp/quorbel-<uid>).
#include <string>
#include <string_view>

namespace qbl::win {

// A named mutex held from creation until the object (or the process) goes.
class NamedMutex {
public:
  explicit NamedMutex(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex &) = delete;
  NamedMutex &operator=(const NamedMutex &) = delete;
  // False when the object could not be created at all (the caller runs unguarded).
  bool valid() const { return fd_ >= 0; }
  // True when another process already held the name; this object then holds nothing.
  bool already_exists() const { return exists_; }

private:
  int fd_ = -1;
  bool exists_ = false;
};

// A named auto-reset event another process can set.
class NamedEvent {
public:
  explicit NamedEvent(std::string_view name);
  ~NamedEvent();
  NamedEvent(const NamedEvent &) = delete;
  NamedEvent &operator=(const NamedEvent &) = delete;
  // Blocks until the event is set; false once close() was called.
  bool wait();
  // Wakes a waiter with false; idempotent.
  void close();
  // Sets the event of that name; false when no process has it open.
  static bool set(std::string_view name);

private:
  std::string path_;
  int fd_ = -1;
};

} // namespace qbl::win
