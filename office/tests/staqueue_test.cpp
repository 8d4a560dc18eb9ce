/*
 * Drives a ComWorker from several threads against simulated COM, with time under the test's
 * control. Calls that must block run in std::async while the test thread watches the worker's
 * state, moves the clock past a deadline and then collects the result or exception from the
 * future. A Gate keeps a task on the worker for as long as a test needs it there. Nearly all
 * scenarios share one order: wait until a task has entered or is queued, and only then move the
 * clock, so that every time-out counts from a known moment.
 */
#include "office/staqueue.h"

#include "foundation/logsetup.h"

#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "support/tests/threadless.h"
#include "support/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace qbl::staqueue;
using qbl::errors::TimeoutError;
namespace sim = qbl::com::sim;

namespace {

// A clock the test sets, forward or back.
class TestClock : public qbl::clock::Clock {
public:
  // Both readings come from one value, so a test moves deadlines and wall time together.
  double monotonic() override { return t_; }
  double wall() override { return t_; }
  // Moves time on instead of blocking, so code that sleeps on this clock returns at once.
  void sleep(double s) override { t_ = t_ + s; }
  void set(double t) { t_ = t; }
  void advance(double s) { t_ = t_ + s; }

private:
  // Atomic because the test thread sets it while the worker and the waiting callers read it.
  std::atomic<double> t_{1000.0};
};

// Spins (never sleeps) until the condition holds; fails after a few real seconds.
template <class P> void eventually(P pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
    std::this_thread::yield();
  }
}

// A task body that holds the worker until opened.
class Gate {
public:
  // Once per gate: a second set_value on the same promise throws std::future_error.
  void open() { p_.set_value(); }
  // Touches nothing of the gate once opened: the test may end while a retired thread returns.
  void pass() {
    // The local copy shares ownership of the future's state, so the wait stays valid even if the
    // gate is destroyed. It must be taken before entered is set, since the test may act as soon as
    // it sees the flag.
    auto f = f_;
    entered = true;
    f.wait();
  }
  std::atomic<bool> entered{false};

private:
  std::promise<void> p_;
  // Initialised from p_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_future<void> f_ = p_.get_future().share();
};

struct LogLine {
  int level;
  std::string text;
};
// Guards log_lines, which the log handler fills from worker threads while a test searches it.
std::mutex log_mu;
std::vector<LogLine> log_lines;
// Matches any part of a message, so a test can look for a fixed prefix such as the one before a
// task name.
bool logged(const std::string &text) {
  std::lock_guard lock(log_mu);
  for (auto &l : log_lines)
    if (l.text.find(text) != std::string::npos)
      return true;
  return false;
}

std::vector<std::string> reset_order;
std::mutex reset_mu;
// Filled on the worker by the replacement test and emptied by drop_first, which abandons the
// object rather than releasing it.
Slot<qbl::com::Object> cached_app;
void drop_first() {
  std::lock_guard lock(reset_mu);
  reset_order.push_back("first");
  cached_app.abandon();
}
// Records its turn before throwing, so a test can see both that it ran and that the callback after
// it still did.
void drop_failing() {
  {
    std::lock_guard lock(reset_mu);
    reset_order.push_back("failing");
  }
  throw std::runtime_error("boom");
}
void drop_last() {
  std::lock_guard lock(reset_mu);
  reset_order.push_back("last");
}

class Staqueue : public ::testing::Test {
protected:
  void SetUp() override {
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    // Failed tasks are logged at debug level; a higher threshold would keep that line from the
    // handler.
    qbl::logsetup::get("qbl.com").set_level(qbl::logsetup::Level::DEBUG);
    handler = qbl::logsetup::add_handler([](const qbl::logsetup::Record &r) {
      if (r.logger != "qbl.com")
        return;
      std::lock_guard lock(log_mu);
      log_lines.push_back({static_cast<int>(r.level), r.message});
    });
    std::lock_guard lock(reset_mu);
    reset_order.clear();
    sim::reset();
  }
  void TearDown() override {
    // A zero time-out, because the test clock stands still here: with a thread still held, a
    // longer wait would never run out.
    worker.stop(0);
    qbl::logsetup::remove_handler(handler);
    qbl::thread::set_uncaught_hook(nullptr);
  }
  bool running() { return worker.busy() && worker.pending() == 0; }

  int handler = 0;
  // Declared before the worker, so it is built first and destroyed last; the worker reads it
  // throughout its life.
  TestClock clock;
  ComWorker worker{clock};
};

// Each thread has its own copy, starting false. A task that reads false after an earlier task set
// it true must be on another thread.
thread_local bool served_here = false;

struct CustomError : std::runtime_error {
  CustomError(int code) : std::runtime_error("custom"), code(code) {}
  int code;
};

} // namespace

TEST_F(Staqueue, FirstCallStartsOneWorkerNamedStaqueueInAnApartment) {
  EXPECT_FALSE(worker.busy());
  EXPECT_EQ(worker.pending(), 0u);
  auto where = worker.call([] {
    return qbl::thread::current_name() + "/" + std::to_string(sim::apartments_on_this_thread());
  });
  EXPECT_EQ(where, "staqueue/1");
  auto again =
      worker.call([](int a, std::string b) { return b + std::to_string(a); }, 7, std::string("n"));
  EXPECT_EQ(again, "n7");
  auto id = [] { return std::this_thread::get_id(); };
  EXPECT_EQ(worker.call(id), worker.call(id)) << "one thread serves every call";
}

TEST_F(Staqueue, CalleeFailureIsRaisedUnchanged) {
  try {
    // The explicit int return type is needed, as a lambda that only throws would deduce void. This
    // covers the value-returning path, and the ComError case below covers void.
    worker.call([]() -> int { throw CustomError(42); });
    FAIL();
  } catch (const CustomError &e) {
    EXPECT_EQ(e.code, 42);
  }
  try {
    worker.call([] { throw qbl::errors::ComError(-2147352567, "被呼叫方拒绝接收呼叫。"); });
    FAIL();
  } catch (const qbl::errors::ComError &e) {
    EXPECT_EQ(e.hresult, -2147352567);
    EXPECT_EQ(e.description, "被呼叫方拒绝接收呼叫。");
  }
  EXPECT_TRUE(logged("COM 任务 ")) << "the failure's debug line";
  EXPECT_EQ(worker.call([] { return 5; }), 5) << "the worker carries on";
  auto r = worker.try_call([] {});
  EXPECT_TRUE(r.ok);
  // try_call reports only a time-out through ok; any other exception reaches the caller as it does
  // from call.
  EXPECT_THROW(worker.try_call([]() -> int { throw CustomError(1); }), CustomError);
}

TEST_F(Staqueue, TimeoutMessageTruncatesTheSeconds) {
  struct Case {
    double timeout;
    const char *n;
  } cases[] = {{8, "8"}, {2.5, "2"}, {120, "120"}, {0.9, "0"}};
  // 2.5 and 0.9 tell truncation from rounding, which would give 3 and 1.
  for (auto &c : cases)
    EXPECT_EQ(timeout_message(c.timeout),
              std::string("WPS 没有在 ") + c.n + " 秒内响应（它可能弹了对话框），这次操作已取消");
}

TEST_F(Staqueue, TaskQueuedBehindASlowOneTimesOutAndNeverRuns) {
  Gate gate;
  // The long time-out keeps this call alive when the clock moves 8.5 s, so only the queued one
  // expires.
  auto slow =
      std::async(std::launch::async, [&] { worker.call(Timeout{100}, [&] { gate.pass(); }); });
  eventually([&] { return gate.entered.load(); });
  std::atomic<bool> called{false};
  auto late = std::async(std::launch::async, [&] {
    worker.call(Timeout{8}, named("late_task", [&] { called = true; }));
  });
  // The clock may move only once the task is queued. If it moved earlier, the 8 s could start from
  // the later time and late.get() would wait for ever.
  eventually([&] { return worker.pending() == 1; });
  clock.advance(8.5);
  try {
    late.get();
    FAIL() << "no time-out";
  } catch (const TimeoutError &e) {
    EXPECT_EQ(std::string(e.what()), timeout_message(8));
  }
  gate.open();
  slow.get();
  worker.call([] {}); // the worker has passed the abandoned task by now
  EXPECT_FALSE(called);
  EXPECT_TRUE(logged("跳过已放弃的 COM 任务 late_task"));
}

TEST_F(Staqueue, HeldWorkerIsReplacedThirtySecondsPastItsDeadline) {
  // Callbacks run in registration order, one that throws does not stop the next, and registering
  // the same one again adds no second run.
  register_reset(drop_first, "drop_first");
  register_reset(drop_failing, "drop_failing");
  register_reset(drop_last, "drop_last");
  register_reset(drop_first, "drop_first"); // once only

  auto app = sim::make_object();
  // Set from inside a task, so the slot's object belongs to generation 0.
  worker.call([&] { cached_app.set(app->object()); });
  Gate gate;
  auto held = std::async(std::launch::async, [&] {
    worker.call(Timeout{10}, named("held_task", [&] { gate.pass(); }));
  });
  eventually([&] { return gate.entered.load(); });
  std::atomic<bool> queued_ran{false};
  auto queued = std::async(std::launch::async, [&] {
    worker.call(Timeout{50}, named("queued_task", [&] { queued_ran = true; }));
  });
  eventually([&] { return worker.pending() == 1; });

  // The held task started at 1000 with a deadline of 1010. At 1039.9 its caller has long timed
  // out, but the thread is 29.9 s past the deadline and keeps its place.
  clock.advance(10 + 29.9);
  try {
    held.get();
    FAIL();
  } catch (const TimeoutError &e) {
    EXPECT_EQ(std::string(e.what()), timeout_message(10)) << "29.9 s past is not held yet";
  }
  EXPECT_FALSE(worker._recover_if_wedged(0));
  EXPECT_EQ(worker.health()["generation"], 0);

  // The limit is inclusive: 1040 - 1010 = 30. The log line below says 40 seconds because it counts
  // from the task's start at 1000.
  clock.advance(0.1); // exactly 30.0 s past the running task's deadline
  EXPECT_TRUE(worker._recover_if_wedged(0));
  auto h = worker.health();
  EXPECT_EQ(h["generation"], 1);
  EXPECT_EQ(h["wedged"], 1);
  EXPECT_THAT(reset_order, ::testing::ElementsAre("first", "failing", "last"));
  EXPECT_TRUE(logged("COM 线程已经被卡住 40 秒（第 0 代），另起一条线程接管"));
  EXPECT_TRUE(logged("丢弃 COM 缓存时 drop_failing 抛错，忽略"));

  // The old queue's submitter learns that the connection was rebuilt.
  clock.advance(10.1);
  try {
    queued.get();
    FAIL();
  } catch (const TimeoutError &e) {
    EXPECT_EQ(std::string(e.what()), WEDGED_MESSAGE);
  }

  // The new generation serves at once and never sees the old generation's object.
  EXPECT_EQ(worker.call([] { return current_generation(); }), 1);
  EXPECT_FALSE(worker.call([] { return cached_app.get().has_value(); }));
  EXPECT_EQ(app->releases(), 0u) << "an object of the held thread is never released";
  EXPECT_GE(app->refs(), 1u);

  // A stop meanwhile ends the live thread; the replaced one is still held, and says so.
  EXPECT_FALSE(worker.stop(0));

  // The held call returns: the old thread reports it, skips its expired task, stays put.
  gate.open();
  eventually([] { return logged("第 0 代 COM 线程在 held_task 之后恢复了，但已判废，就地停住"); });
  eventually([] { return logged("跳过已放弃的 COM 任务 queued_task"); }); // its last log line
  EXPECT_TRUE(worker.stop()) << "it ends at the stop it was given";
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(reset_order.size(), 3u) << "each callback ran once";
}

TEST_F(Staqueue, ReplacementsKeepTheirCooldown) {
  auto hold = [&](Gate &gate, double timeout) {
    // timeout is copied because the lambda outlives this function's parameter; gate is a reference
    // to an object that outlives both.
    return std::async(std::launch::async, [&, timeout] {
      EXPECT_THROW(worker.call(Timeout{timeout}, [&] { gate.pass(); }), TimeoutError);
    });
  };
  // Never opened: the held threads stay parked until the process ends.
  Gate &first = *new Gate, &second = *new Gate;
  auto a = hold(first, 1);
  eventually([&] { return first.entered.load(); });
  clock.set(1031);
  // The caller that times out makes the check itself: the deadline was 1001, so at 1031 its own
  // call replaces the worker.
  a.get(); // 30 s past: replaced at 1031
  EXPECT_EQ(worker.health()["wedged"], 1);

  // Setting the clock back is what isolates the cooldown. A task started at 1031 would be 30 s
  // past its deadline only at 1061.5, when the cooldown is already over. This one is due at
  // 1000.5.
  clock.set(1000); // a task whose deadline lies before the replacement
  auto b = hold(second, 0.5);
  eventually([&] { return second.entered.load(); });
  clock.set(1040);
  b.get(); // 39.5 s past its deadline, but only 9 s after the last replacement
  EXPECT_EQ(worker.health()["wedged"], 1);
  EXPECT_EQ(worker.health()["generation"], 1);
  // True means that this generation is held or already replaced, not that this call replaced it.
  EXPECT_TRUE(worker._recover_if_wedged(1)) << "held, but not replaced again";
  EXPECT_EQ(worker.health()["generation"], 1);

  // 1061 - 1031 = 30, so the cooldown has just run out and the second replacement goes ahead.
  clock.set(1061);
  EXPECT_TRUE(worker._recover_if_wedged(1));
  EXPECT_EQ(worker.health()["generation"], 2);
  EXPECT_EQ(worker.health()["wedged"], 2);
  EXPECT_TRUE(worker._recover_if_wedged(0)) << "an old generation counts as replaced";
}

TEST_F(Staqueue, TryCallGivesUpAtOnceWhileBusy) {
  auto idle = worker.try_call([] { return 3; });
  EXPECT_TRUE(idle.ok);
  EXPECT_EQ(idle.value, 3);

  Gate gate;
  auto slow =
      std::async(std::launch::async, [&] { worker.call(Timeout{100}, [&] { gate.pass(); }); });
  eventually([&] { return gate.entered.load(); });
  std::atomic<bool> called{false};
  auto busy = worker.try_call([&] {
    called = true;
    return 1;
  });
  EXPECT_FALSE(busy.ok);
  EXPECT_FALSE(busy.value);
  // Puts a task behind the running one, so try_call is also tried against a worker with a backlog.
  auto queued = std::async(std::launch::async, [&] { worker.call(Timeout{100}, [] {}); });
  eventually([&] { return worker.pending() == 1; });
  EXPECT_FALSE(worker.try_call([&] { called = true; }).ok);
  gate.open();
  slow.get();
  queued.get();
  EXPECT_FALSE(called);

  EXPECT_FALSE(worker.try_call([]() -> int { throw TimeoutError("own"); }).ok)
      << "a time-out raised by the callable is a time-out too";

  // A fresh gate, since the first is already open and would let the task straight through.
  Gate long_gate;
  auto too_long = std::async(std::launch::async, [&] {
    return worker.try_call(Timeout{3}, [&] { long_gate.pass(); }).ok;
  });
  eventually([&] { return long_gate.entered.load(); });
  clock.advance(3.5);
  EXPECT_FALSE(too_long.get());
  long_gate.open();
}

TEST_F(Staqueue, StopLetsTheRunningTaskFinishAndWaitsAtMostItsTimeout) {
  EXPECT_TRUE(worker.stop());
  EXPECT_EQ(worker.pending(), 0u) << "a worker never started gets no sentinel";

  Gate gate;
  std::atomic<bool> finished{false};
  auto task = std::async(std::launch::async, [&] {
    worker.call(Timeout{100}, [&] {
      served_here = true;
      gate.pass();
      finished = true;
    });
  });
  eventually([&] { return gate.entered.load(); });
  // On its own thread because stop blocks until the worker ends or 2.0 s pass on the test clock.
  auto stopping = std::async(std::launch::async, [&] { return worker.stop(2.0); });
  eventually([&] { return worker.pending() == 1; }); // the sentinel
  clock.advance(2.1);
  EXPECT_FALSE(stopping.get()) << "returned although the thread is held, and says so";
  gate.open();
  task.get();
  EXPECT_TRUE(finished);
  // The first thread set its own copy to true, so false proves that this task runs on a new one.
  EXPECT_FALSE(worker.call([] { return served_here; })) << "a later call starts a new thread";
}

TEST_F(Staqueue, FailedApartmentEndsTheThreadAndTheNextCallStartsAnother) {
  // Static so that the hook can count without capturing, and reset below because a repeated run in
  // the same process keeps the old count.
  static std::atomic<int> escaped;
  escaped = 0;
  qbl::thread::set_uncaught_hook([](const std::string &, std::exception_ptr) { ++escaped; });
  sim::set_co_initialize_result(qbl::com::E_FAIL);
  auto first = std::async(std::launch::async, [&] { worker.call(Timeout{1}, [] {}); });
  eventually([&] { return escaped.load() >= 1; });
  // The thread died before serving the task, so the caller can end only by its time-out: 1.5 s
  // against 1.
  clock.advance(1.5);
  try {
    first.get();
    FAIL();
  } catch (const TimeoutError &e) {
    EXPECT_EQ(std::string(e.what()), timeout_message(1));
  }
  sim::set_co_initialize_result(qbl::com::S_OK);
  EXPECT_EQ(worker.call([] { return 4; }), 4);
}

TEST_F(Staqueue, HealthReportsRunningAndOverdueSeconds) {
  auto h = worker.health();
  EXPECT_EQ(h.dump(), R"({"busy":false,"pending":0,"running_seconds":0.0,)"
                      R"("overdue_seconds":0.0,"generation":0,"wedged":0})");
  Gate gate;
  auto task = std::async(std::launch::async, [&] {
    EXPECT_THROW(worker.call(Timeout{5}, [&] { gate.pass(); }), TimeoutError);
  });
  eventually([&] { return gate.entered.load(); });
  clock.advance(2.25);
  h = worker.health();
  EXPECT_EQ(h["busy"], true);
  // Seconds are rounded to one decimal with halves going up: 2.25 becomes 2.3. The deadline is
  // still 2.75 s ahead, so overdue stays at 0 instead of going negative.
  EXPECT_DOUBLE_EQ(h["running_seconds"].get<double>(), 2.3);
  EXPECT_DOUBLE_EQ(h["overdue_seconds"].get<double>(), 0.0);
  clock.advance(4);
  task.get();
  // The caller has given up, but the thread is still held, so the count goes on: 1006.25 - 1005 =
  // 1.25, reported as 1.3.
  EXPECT_DOUBLE_EQ(worker.health()["overdue_seconds"].get<double>(), 1.3);
  gate.open();
}

// With no thread to be had, a call fails at once, and so does the next one: it does not wait
// out its time-out for a worker that was never made.
TEST(ComWorkerStart, AWorkerThatCannotBeMadeFailsEveryCallAtOnce) {
  if (!qbl::testing_support::threadless_child_possible)
    GTEST_SKIP() << "a child without threads cannot start under ThreadSanitizer";
  // The test runs twice: the parent starts a child that cannot create threads and judges its exit
  // status, while the child skips this branch and makes the checks below.
  if (!qbl::testing_support::in_threadless_child()) {
    int status = qbl::testing_support::run_threadless();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    return;
  }
  ComWorker w;
  bool ran = false;
  EXPECT_THROW(w.call(Timeout{600}, [&] { ran = true; }), std::system_error);
  // The second call shows that the failed start left nothing behind that looks like a running
  // worker; otherwise this call would queue and wait out its 600 s.
  EXPECT_THROW(w.call(Timeout{600}, [&] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(w.busy());
}
