/*
 * Starts threads that carry a name and a signal stack and hand an escaping exception to a hook.
 * spawn, spawn_daemon and Daemon::start wrap their body with named_body, which prepares the thread
 * and then calls run_guarded; that passes failures to report. The name is kept per thread, while
 * the hook is shared under hook_mu. Event and Daemon pair a flag with a mutex and a condition
 * variable for timed waits.
 */
#include "support/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qbl::thread {
namespace {

std::mutex hook_mu;
UncaughtHook &hook() {
  static NoDestructor<UncaughtHook> h; // a daemon thread may fail while the process exits
  return h.get();
}

// On Linux the first thread's id equals the process id. The name is built at a thread's first use
// of name_slot, and set_current_name counts as one, so named threads use up numbers as well.
std::string initial_name() {
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid)))
    return "MainThread";
  static std::atomic<int> counter{0};
  return "Thread-" + std::to_string(++counter);
}

std::string &name_slot() {
  thread_local std::string name = initial_name();
  return name;
}

void report(std::exception_ptr e) {
  UncaughtHook h;
  {
    // The hook is copied under the lock and called without it, so it may itself call
    // set_uncaught_hook. It must not throw: run_guarded calls report from its handler with nothing
    // around it.
    std::lock_guard lock(hook_mu);
    h = hook();
  }
  if (h) {
    h(current_name(), e);
    return;
  }
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "uncaught exception in thread %s: %s\n", current_name().c_str(),
               what.c_str());
}

// The calling thread's signal stack; switched off before it is freed at the thread's end.
struct SignalStack {
  void *mem = nullptr;
  ~SignalStack() {
    if (!mem)
      return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::operator delete(mem);
  }
};

std::function<void()> named_body(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)] {
    // The signal stack and the name must be in place before body can fail, since report reads the
    // name.
    ensure_signal_stack();
    set_current_name(name);
    run_guarded(body);
  };
}

} // namespace

std::jthread spawn(std::string name, std::function<void()> body) {
  return std::jthread(named_body(std::move(name), std::move(body)));
}

void spawn_daemon(std::string name, std::function<void()> body) {
  std::thread(named_body(std::move(name), std::move(body))).detach();
}

void ensure_signal_stack() {
  thread_local SignalStack own;
  if (own.mem)
    return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return; // one is there already (a sanitizer's runtime gives each thread one)
  // The crash dump's handler walks and writes stacks from here.
  constexpr std::size_t SIZE = 64 * 1024;
  void *mem = ::operator new(SIZE, std::nothrow);
  if (!mem)
    return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = SIZE;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::operator delete(mem);
    return;
  }
  // Recorded after sigaltstack has accepted it, so the destructor switches off and frees just what
  // was installed here.
  own.mem = mem;
}

const std::string &current_name() { return name_slot(); }

void set_current_name(std::string name) {
  // Linux takes 16 bytes with the closing zero and refuses longer names.
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  name_slot() = std::move(name);
}

void set_uncaught_hook(UncaughtHook h) {
  std::lock_guard lock(hook_mu);
  hook() = std::move(h);
}

void run_guarded(const std::function<void()> &body) {
  try {
    body();
  } catch (...) {
    report(std::current_exception());
  }
}

void Event::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool Event::is_set() {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::wait(double seconds) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return set_; });
  return set_;
}

std::shared_ptr<Daemon> Daemon::start(std::string name, std::function<void()> body) {
  // The thread's closure holds d, so the object outlives a caller who drops the result.
  auto d = std::make_shared<Daemon>();
  std::thread t(named_body(std::move(name), [d, body = std::move(body)] {
    {
      std::lock_guard lock(d->mu_);
      d->id_ = std::this_thread::get_id();
    }
    // Marks the end both on a normal return and when body throws, so join wakes either way; the
    // exception then goes on to run_guarded.
    struct Ended {
      Daemon &d;
      ~Ended() {
        std::lock_guard lock(d.mu_);
        d.alive_ = false;
        d.cv_.notify_all();
      }
    } ended{*d};
    body();
  }));
  std::lock_guard lock(d->join_mu_);
  d->thread_ = std::move(t);
  return d;
}

Daemon::~Daemon() {
  // The last owner may be the thread itself, or a stop that gave up waiting.
  if (thread_.joinable())
    thread_.detach();
}

bool Daemon::alive() {
  std::lock_guard lock(mu_);
  return alive_;
}

bool Daemon::join(double seconds) {
  {
    std::unique_lock lock(mu_);
    // Waiting for itself could not succeed, so the thread gets its state at once: false while body
    // runs.
    if (id_ == std::this_thread::get_id())
      return !alive_;
    if (!cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                      [&] { return !alive_; }))
      return false;
  }
  // Its body is done; what is left of it is the thread's own end.
  std::lock_guard lock(join_mu_);
  // Several callers may get here; join_mu_ and this test let one of them join and the others pass.
  if (thread_.joinable())
    thread_.join();
  return true;
}

} // namespace qbl::thread
