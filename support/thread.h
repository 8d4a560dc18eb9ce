#pragma once
// Named threads. The name is what the log shows for the thread; an exception that escapes a
// thread's body goes to the uncaught-failure hook instead of ending the process.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qbl::thread {

// Starts body on a new thread with the given name; join it or let it go out of scope (joined).
std::jthread spawn(std::string name, std::function<void()> body);
// Starts body on a detached thread that never holds up the end of the process.
void spawn_daemon(std::string name, std::function<void()> body);

// A process-wide object that daemon threads may still use while the process exits: it is
// never destroyed, so they cannot meet it freed by the teardown of statics.
template <class T> class NoDestructor {
public:
  template <class... A> explicit NoDestructor(A &&...args) {
    new (storage_) T(std::forward<A>(args)...);
  }
  T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }
  const T &get() const { return *std::launder(reinterpret_cast<const T *>(storage_)); }
  T *operator->() { return &get(); }
  const T *operator->() const { return &get(); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Gives the calling thread a signal stack of its own (once; freed when the thread ends), so a
// fault handler installed with SA_ONSTACK still runs when the thread overflowed its stack.
// Every thread that spawn starts has one.
void ensure_signal_stack();

// Name of the calling thread: "MainThread" for the first thread, "Thread-N" for unnamed ones.
const std::string &current_name();
// Renames the calling thread (also in the operating system, cut to 15 bytes).
void set_current_name(std::string name);

// Receives the thread's name and the exception that escaped its body.
using UncaughtHook = std::function<void(const std::string &thread_name, std::exception_ptr)>;
// Replaces the hook; the default writes one line to standard error.
void set_uncaught_hook(UncaughtHook hook);
// Runs body under the hook: what spawn does on the new thread, usable for other entry points.
void run_guarded(const std::function<void()> &body);

// A flag that threads set, clear and wait on with a time-out (stop and wake signals of loops).
class Event {
public:
  void set();
  void clear();
  bool is_set();
  // True when the flag is set within `seconds` (negative counts as zero).
  bool wait(double seconds);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A thread that a stop can wait for with a time-out; one nobody waits for never holds up the
// end of the process.
class Daemon {
public:
  // Starts body on a named thread.
  static std::shared_ptr<Daemon> start(std::string name, std::function<void()> body);
  ~Daemon();
  bool alive();
  // Waits up to `seconds` for the thread to end (never from the thread itself); true when
  // ended, and then the thread is gone, so nothing of it runs on while the process exits.
  bool join(double seconds);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool alive_ = true;
  std::thread::id id_;
  std::mutex join_mu_;
  std::thread thread_;
};

} // namespace qbl::thread
