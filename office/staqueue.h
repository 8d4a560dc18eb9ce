#pragma once
// The one COM worker thread: tasks queued from any thread, waited for with a time-out, skipped
// once their caller gave up, and a worker held by a hung office program replaced by a new
// generation while every registered cache is dropped.
#include "support/clock.h"
#include "support/errors.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qbl::staqueue {

inline constexpr double WEDGE_GRACE = 30.0;
inline constexpr double RESPAWN_COOLDOWN = 30.0;
inline constexpr std::string_view _TASKS = "staqueue";
inline constexpr std::string_view TIMEOUT_MESSAGE =
    "WPS 没有在 {n} 秒内响应（它可能弹了对话框），这次操作已取消";
inline constexpr std::string_view CLOSING_MESSAGE = "程序正在退出，这次操作没有做完";
inline constexpr std::string_view WEDGED_MESSAGE =
    "WPS 有一个后台进程失去响应，程序已经重建了连接，请再试一次。反复出现的话，在任务管理器里结束"
    "多余的 wps.exe / wpp.exe";
inline constexpr double DEFAULT_CALL_TIMEOUT = 120.0;
inline constexpr double DEFAULT_TRY_TIMEOUT = 15.0;
inline constexpr double DEFAULT_STOP_TIMEOUT = 2.0;

// A time-out in seconds, given before the callable: call(Timeout{8}, fn, args...).
struct Timeout {
  double seconds;
};

// A callable with the display name the log lines show for it.
template <class F> struct Named {
  std::string name;
  F fn;
  template <class... A> decltype(auto) operator()(A &&...args) {
    return fn(std::forward<A>(args)...);
  }
};
template <class F> Named<std::decay_t<F>> named(std::string name, F &&fn) {
  return {std::move(name), std::forward<F>(fn)};
}

// What try_call answers: ok false when the worker was busy or the wait timed out.
template <class R> struct TryResult {
  bool ok = false;
  std::optional<R> value;
};
template <> struct TryResult<void> { bool ok = false; };

// TIMEOUT_MESSAGE with the time-out in whole seconds, truncated.
std::string timeout_message(double timeout);

namespace detail {
struct Task;
struct State;
std::string demangle(const std::type_info &type);
template <class F> std::string display_name(const F &fn) {
  if constexpr (requires { fn.name; })
    return fn.name;
  else
    return demangle(typeid(F));
}
} // namespace detail

class ComWorker {
public:
  explicit ComWorker(clock::Clock &clock = clock::real());
  ~ComWorker(); // ends the threads at their next turn; never waits
  ComWorker(const ComWorker &) = delete;
  ComWorker &operator=(const ComWorker &) = delete;

  // Makes sure a live worker thread runs.
  void start();
  // Asks the live and the retired threads to end and waits for them, at most timeout in all;
  // false while one of them still runs (a retired one is held by the task it was replaced on).
  bool stop(double timeout = DEFAULT_STOP_TIMEOUT);
  // For a program that is closing: every caller waiting now stops waiting with
  // errors::ClosingError (its task skipped if not begun, its result dropped if running). With
  // refuse_new, so does every call made from now on.
  void release_waiters(bool refuse_new);

  // Runs fn(args...) on the worker and returns its result; re-raises its failure unchanged;
  // errors::TimeoutError when the wait runs out (the task then never starts).
  template <class F, class... A> auto call(Timeout timeout, F &&fn, A &&...args);
  template <class F, class... A>
  requires(!std::is_same_v<std::decay_t<F>, Timeout>) auto call(F &&fn, A &&...args) {
    return call(Timeout{DEFAULT_CALL_TIMEOUT}, std::forward<F>(fn), std::forward<A>(args)...);
  }

  // As call, but gives up at once while the worker is busy; a time-out is {ok: false}.
  template <class F, class... A> auto try_call(Timeout timeout, F &&fn, A &&...args);
  template <class F, class... A>
  requires(!std::is_same_v<std::decay_t<F>, Timeout>) auto try_call(F &&fn, A &&...args) {
    return try_call(Timeout{DEFAULT_TRY_TIMEOUT}, std::forward<F>(fn), std::forward<A>(args)...);
  }

  // A task is queued or running.
  bool busy() const;
  // Entries in the live queue (approximate while others use it).
  size_t pending() const;
  // {busy, pending, running_seconds, overdue_seconds, generation, wedged}.
  nlohmann::ordered_json health() const;

  // The held-worker check; true means the caller reports the worker as held.
  bool _recover_if_wedged(long generation);
  // Takes calls again after release_waiters(true), as a fresh process would (tests).
  void _reopen();

private:
  // Queues the task and waits; throws the task's failure or the time-out error.
  void run(std::function<void()> body, std::string name, double timeout);
  long live_generation() const;
  std::shared_ptr<detail::State> s_;
};

// The process's one worker; created on first use, not started.
ComWorker &worker();

// call on the process's worker.
template <class... A> auto com_call(A &&...args) { return worker().call(std::forward<A>(args)...); }

// Adds a reset callback (once; a second registration of the same function is ignored) and
// returns it. Callbacks run, in registration order, after the worker was replaced.
using ResetFn = void (*)();
ResetFn register_reset(ResetFn fn, std::string name = {});

// The generation of the worker thread that calls this; -1 on any other thread.
long current_generation();

// Keeps a value for good: never used again, never let go (a COM object of a replaced thread,
// whose final release could block on a hung server).
void quarantine(std::shared_ptr<void> keep);

// A cache slot for one object made on the worker, tagged with the generation that made it:
// a later generation never sees it, and a reset callback sets it aside instead of letting go.
template <class T> class Slot {
public:
  // The value cached by the calling worker generation, if any.
  std::optional<T> get() {
    std::lock_guard lock(mu_);
    if (value_ && gen_ != current_generation())
      park();
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    if (value_ && gen_ != current_generation())
      park();
    value_ = std::move(value);
    gen_ = current_generation();
  }
  // Forgets the value on its own generation (an ordinary release).
  void clear() {
    std::lock_guard lock(mu_);
    if (value_ && gen_ != current_generation())
      park();
    value_.reset();
  }
  // What a reset callback does: quarantines the value.
  void abandon() {
    std::lock_guard lock(mu_);
    park();
  }

private:
  void park() {
    if (value_)
      quarantine(std::make_shared<T>(std::move(*value_)));
    value_.reset();
  }
  std::mutex mu_;
  std::optional<T> value_;
  long gen_ = -1;
};

template <class F, class... A> auto ComWorker::call(Timeout timeout, F &&fn, A &&...args) {
  using R = std::decay_t<std::invoke_result_t<std::decay_t<F> &, std::decay_t<A> &...>>;
  std::string name = detail::display_name(fn);
  // std::function wants a copyable callable; the bound call may hold move-only arguments.
  auto call_once = [f = std::forward<F>(fn), ... a = std::forward<A>(args)]() mutable -> R {
    return std::invoke(f, a...);
  };
  auto shared_call = std::make_shared<decltype(call_once)>(std::move(call_once));
  if constexpr (std::is_void_v<R>) {
    run([shared_call] { (*shared_call)(); }, std::move(name), timeout.seconds);
  } else {
    auto holder = std::make_shared<std::optional<R>>();
    run([shared_call, holder] { holder->emplace((*shared_call)()); }, std::move(name),
        timeout.seconds);
    return std::move(**holder);
  }
}

template <class F, class... A> auto ComWorker::try_call(Timeout timeout, F &&fn, A &&...args) {
  using R = std::decay_t<std::invoke_result_t<std::decay_t<F> &, std::decay_t<A> &...>>;
  TryResult<R> out;
  if (busy()) {
    _recover_if_wedged(live_generation()); // its answer does not matter here
    return out;
  }
  try {
    if constexpr (std::is_void_v<R>) {
      call(timeout, std::forward<F>(fn), std::forward<A>(args)...);
    } else {
      out.value.emplace(call(timeout, std::forward<F>(fn), std::forward<A>(args)...));
    }
    out.ok = true;
  } catch (const errors::TimeoutError &) {
  }
  return out;
}

} // namespace qbl::staqueue
