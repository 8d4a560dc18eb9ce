#include "office/staqueue.h"

#include "foundation/logsetup.h"
#include "platform/com/com.h"
#include "support/thread.h"

#include <cmath>
#include <cstdio>
#include <cxxabi.h>
#include <deque>
#include <vector>

namespace qbl::staqueue {

namespace {

enum class Level { Debug, Warning, Error };

// Everything this component logs goes to "qbl.com", with the failure attached when given.
void log(Level level, const std::string &message, const std::exception_ptr &failure = nullptr) {
  static constexpr logsetup::Level LEVELS[] = {logsetup::Level::DEBUG, logsetup::Level::WARNING,
                                               logsetup::Level::ERROR};
  logsetup::get("qbl.com").text(LEVELS[static_cast<int>(level)], message, failure);
}

std::string format(const char *pattern, const std::string &a, const std::string &b = {}) {
  std::string out;
  const char *p = pattern;
  int seen = 0;
  for (; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += seen++ == 0 ? a : b;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string kind_name(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return detail::demangle(typeid(e));
  } catch (...) {
    return "unknown";
  }
}

thread_local long tl_generation = -1;

} // namespace

namespace detail {

std::string demangle(const std::type_info &type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// A one-shot event whose waits are measured on the worker's clock.
class Event {
public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when set before the clock reaches `until`.
  bool wait_until(clock::Clock &clock, double until) {
    // A test clock only moves when told to, so look at it often; the real one can be slept on.
    bool real = dynamic_cast<clock::RealClock *>(&clock) != nullptr;
    std::unique_lock lock(mu_);
    while (!set_) {
      double left = until - clock.monotonic();
      if (left <= 0)
        return false;
      cv_.wait_for(lock, std::chrono::duration<double>(real ? left : std::min(left, 0.001)));
    }
    return true;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct Task {
  std::function<void()> fn;
  std::string name;
  double deadline = 0;
  std::atomic<bool> abandoned{false};
  std::atomic<bool> released{false}; // its caller was let go because the program closes
  bool ran = false;                  // the callable was called; written before done
  std::exception_ptr error;
  Event done;
};
using TaskPtr = std::shared_ptr<Task>;

// Many producers, one consumer; a null entry is a stop sentinel.
class Queue {
public:
  void put(TaskPtr task) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  TaskPtr take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    TaskPtr t = std::move(items_.front());
    items_.pop_front();
    return t;
  }
  void remove(const TaskPtr &task) {
    std::lock_guard lock(mu_);
    std::erase(items_, task);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool holds_task() {
    std::lock_guard lock(mu_);
    for (const auto &t : items_)
      if (t)
        return true;
    return false;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TaskPtr> items_;
};

struct ThreadRec {
  std::atomic<bool> alive{true};
  Event ended;
};

struct State {
  explicit State(clock::Clock &c) : clock(c) {}
  clock::Clock &clock;
  std::mutex start_lock;
  // Guarded by start_lock.
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::shared_ptr<ThreadRec> thread;
  double last_respawn = 0.0;
  std::vector<std::pair<std::shared_ptr<Queue>, std::shared_ptr<ThreadRec>>> retired;
  // Read without the lock; each whole on its own.
  std::atomic<long> generation{0};
  std::atomic<long> wedged{0};
  std::atomic<bool> running{false};
  std::atomic<double> started_at{0.0};
  std::atomic<double> deadline_at{0.0};
  // The tasks whose callers wait now, and whether calls are refused (the program closes).
  std::mutex waiting_mu;
  std::vector<std::shared_ptr<Task>> waiting;
  bool closing = false;
};

} // namespace detail

namespace {

using detail::State;
using detail::TaskPtr;

struct Resetter {
  ResetFn fn;
  std::string name;
};
std::mutex resetters_mu;
std::vector<Resetter> &resetters() {
  static auto *r = new std::vector<Resetter>();
  return *r;
}

std::string fn_name(const Resetter &r) {
  if (!r.name.empty())
    return r.name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", reinterpret_cast<void *>(r.fn));
  return std::string("function at ") + buf;
}

void _drop_one(const Resetter &r) {
  try {
    r.fn();
  } catch (...) {
    log(Level::Warning, format("丢弃 COM 缓存时 %s 抛错，忽略", fn_name(r)),
        std::current_exception());
  }
}

void _drop_caches() {
  std::vector<Resetter> copy;
  {
    std::lock_guard lock(resetters_mu);
    copy = resetters();
  }
  for (const auto &r : copy)
    _drop_one(r);
}

std::mutex quarantine_mu;
std::vector<std::shared_ptr<void>> &quarantined() {
  static auto *q = new std::vector<std::shared_ptr<void>>(); // never destroyed, by design
  return *q;
}

void _loop(const std::shared_ptr<State> &s, const std::shared_ptr<detail::Queue> &queue,
           long generation) {
  tl_generation = generation;
  com::HRESULT hr = com::CoInitialize();
  if (com::FAILED(hr))
    throw errors::ComError(hr, "CoInitialize 失败");
  struct Apartment {
    ~Apartment() { com::CoUninitialize(); }
  } apartment;
  for (;;) {
    TaskPtr task = queue->take();
    if (!task)
      return;
    double now = s->clock.monotonic();
    if (task->abandoned || now > task->deadline) {
      log(Level::Debug, format("跳过已放弃的 COM 任务 %s", task->name));
      task->abandoned = true;
      task->done.set();
      continue;
    }
    if (generation == s->generation) {
      s->running = true;
      s->started_at = now;
      s->deadline_at = task->deadline;
    }
    task->ran = true;
    try {
      task->fn();
    } catch (...) {
      task->error = std::current_exception();
      log(Level::Debug, format("COM 任务 %s 抛出 %s", task->name, kind_name(task->error)),
          task->error);
    }
    // Idle again before the submitter wakes, so that its next try_call finds the worker free.
    bool live = generation == s->generation;
    if (live) {
      s->running = false;
      s->started_at = 0.0;
      s->deadline_at = 0.0;
    }
    task->done.set();
    if (!live) {
      log(Level::Warning, format("第 %s 代 COM 线程在 %s 之后恢复了，但已判废，就地停住",
                                 std::to_string(generation), task->name));
    }
  }
}

void spawn_thread(const std::shared_ptr<State> &s, const std::shared_ptr<detail::ThreadRec> &rec);

// Starts the live generation's thread; the caller holds start_lock.
void spawn_locked(const std::shared_ptr<State> &s) {
  auto rec = std::make_shared<detail::ThreadRec>();
  s->thread = rec;
  try {
    spawn_thread(s, rec);
  } catch (...) {
    // Not recorded as running, so the next call tries again instead of waiting out its
    // time-out for a worker that never was.
    s->thread = nullptr;
    throw;
  }
}

void spawn_thread(const std::shared_ptr<State> &s, const std::shared_ptr<detail::ThreadRec> &rec) {
  thread::spawn_daemon(std::string(_TASKS), [s, q = s->queue, g = s->generation.load(), rec] {
    struct Exit {
      const std::shared_ptr<State> &s;
      const std::shared_ptr<detail::Queue> &q;
      const std::shared_ptr<detail::ThreadRec> &rec;
      bool at_sentinel = false;
      ~Exit() {
        {
          std::lock_guard lock(s->start_lock);
          rec->alive = false;
          // A call that queued behind the stop sentinel found this thread still alive and
          // started none: serve it on a fresh thread rather than let it time out.
          if (at_sentinel && s->thread == rec && q->holds_task()) {
            try {
              spawn_locked(s);
            } catch (...) {
              // The queued call then times out, and its caller's next call tries again.
            }
          }
        }
        rec->ended.set();
      }
    } exit{s, q, rec};
    _loop(s, q, g);
    exit.at_sentinel = true;
  });
}

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

} // namespace

std::string timeout_message(double timeout) {
  std::string out(TIMEOUT_MESSAGE);
  auto n = std::to_string(static_cast<long long>(std::trunc(timeout)));
  return out.replace(out.find("{n}"), 3, n);
}

ComWorker::ComWorker(clock::Clock &clock) : s_(std::make_shared<State>(clock)) {}

ComWorker::~ComWorker() {
  std::lock_guard lock(s_->start_lock);
  if (s_->thread && s_->thread->alive)
    s_->queue->put(nullptr);
  for (auto &r : s_->retired)
    r.first->put(nullptr);
}

void ComWorker::start() {
  std::lock_guard lock(s_->start_lock);
  if (s_->thread && s_->thread->alive)
    return;
  spawn_locked(s_);
}

bool ComWorker::stop(double timeout) {
  double until = s_->clock.monotonic() + timeout;
  std::shared_ptr<detail::ThreadRec> t;
  std::vector<std::shared_ptr<detail::ThreadRec>> retired;
  {
    std::lock_guard lock(s_->start_lock);
    t = s_->thread;
    if (t && t->alive)
      s_->queue->put(nullptr);
    for (auto &r : s_->retired) {
      r.first->put(nullptr);
      retired.push_back(r.second);
    }
  }
  if (t && t->alive)
    t->ended.wait_until(s_->clock, until);
  bool ended = !(t && t->alive);
  // A retired thread ends once the task that held it returns; what time is left waits for it.
  for (const auto &r : retired) {
    if (r->alive)
      r->ended.wait_until(s_->clock, until);
    ended = ended && !r->alive;
  }
  return ended;
}

void ComWorker::release_waiters(bool refuse_new) {
  std::vector<TaskPtr> waiting;
  {
    std::lock_guard lock(s_->waiting_mu);
    s_->closing = s_->closing || refuse_new;
    waiting.swap(s_->waiting);
  }
  for (auto &task : waiting) {
    task->released = true;
    task->done.set();
  }
}

void ComWorker::_reopen() {
  std::lock_guard lock(s_->waiting_mu);
  s_->closing = false;
}

void ComWorker::run(std::function<void()> body, std::string name, double timeout) {
  auto task = std::make_shared<detail::Task>();
  task->fn = std::move(body);
  task->name = std::move(name);
  task->deadline = s_->clock.monotonic() + timeout;
  {
    std::lock_guard lock(s_->waiting_mu);
    if (s_->closing)
      throw errors::ClosingError(std::string(CLOSING_MESSAGE));
    s_->waiting.push_back(task);
  }
  // However the wait ends, the task is no longer waited for.
  struct Unlist {
    detail::State &s;
    const TaskPtr &task;
    ~Unlist() {
      std::lock_guard lock(s.waiting_mu);
      std::erase(s.waiting, task);
    }
  } unlist{*s_, task};
  long generation;
  std::shared_ptr<detail::Queue> queue;
  {
    std::lock_guard lock(s_->start_lock);
    generation = s_->generation;
    queue = s_->queue;
    queue->put(task);
  }
  // Started after the task is queued: a thread leaving at a stop sentinel then either sees
  // the task or has already ended, and one of the two starts the next thread.
  try {
    start();
  } catch (...) {
    // No worker runs: the task goes, so the worker is not seen as busy with it.
    task->abandoned = true;
    queue->remove(task);
    throw;
  }
  // The wait ends at the task's own deadline, the moment after which the worker skips it.
  bool done = task->done.wait_until(s_->clock, task->deadline);
  if (task->released) {
    task->abandoned = true;
    throw errors::ClosingError(std::string(CLOSING_MESSAGE));
  }
  // A task the worker skipped ran nothing: that is a time-out too, never an empty success.
  if (!done || !task->ran) {
    task->abandoned = true;
    if (_recover_if_wedged(generation))
      throw errors::TimeoutError(std::string(WEDGED_MESSAGE));
    throw errors::TimeoutError(timeout_message(timeout));
  }
  if (task->error)
    std::rethrow_exception(task->error);
}

long ComWorker::live_generation() const { return s_->generation; }

bool ComWorker::_recover_if_wedged(long generation) {
  double now = s_->clock.monotonic();
  {
    std::lock_guard lock(s_->start_lock);
    if (generation != s_->generation)
      return true;
    if (!s_->running || s_->deadline_at == 0.0)
      return false;
    if (now - s_->deadline_at < WEDGE_GRACE)
      return false;
    double stuck = now - s_->started_at;
    if (s_->wedged > 0 && now - s_->last_respawn < RESPAWN_COOLDOWN)
      return true;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", stuck);
    log(Level::Error, format("COM 线程已经被卡住 %s 秒（第 %s 代），另起一条线程接管", secs,
                             std::to_string(generation)));
    s_->retired.emplace_back(s_->queue, s_->thread);
    ++s_->generation;
    ++s_->wedged;
    s_->last_respawn = now;
    s_->running = false;
    s_->started_at = 0.0;
    s_->deadline_at = 0.0;
    s_->queue = std::make_shared<detail::Queue>();
    s_->thread = nullptr;
  }
  _drop_caches();
  start();
  return true;
}

bool ComWorker::busy() const { return pending() > 0 || s_->running; }

size_t ComWorker::pending() const {
  std::shared_ptr<detail::Queue> queue;
  {
    std::lock_guard lock(s_->start_lock);
    queue = s_->queue;
  }
  return queue->size();
}

nlohmann::ordered_json ComWorker::health() const {
  double now = s_->clock.monotonic();
  double started = s_->started_at;
  double deadline = s_->deadline_at;
  nlohmann::ordered_json h;
  h["busy"] = busy();
  h["pending"] = pending();
  h["running_seconds"] = started == 0.0 ? 0.0 : one_decimal(now - started);
  h["overdue_seconds"] = deadline == 0.0 ? 0.0 : one_decimal(std::max(now - deadline, 0.0));
  h["generation"] = s_->generation.load();
  h["wedged"] = s_->wedged.load();
  return h;
}

ComWorker &worker() {
  static auto *w = new ComWorker(); // threads may outlive static destruction
  return *w;
}

ResetFn register_reset(ResetFn fn, std::string name) {
  std::lock_guard lock(resetters_mu);
  auto &list = resetters();
  for (const auto &r : list)
    if (r.fn == fn)
      return fn;
  list.push_back({fn, std::move(name)});
  return fn;
}

long current_generation() { return tl_generation; }

void quarantine(std::shared_ptr<void> keep) {
  std::lock_guard lock(quarantine_mu);
  quarantined().push_back(std::move(keep));
}

} // namespace qbl::staqueue
