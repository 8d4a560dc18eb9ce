/*
 * Checks the clocks, named threads, exception inspection, events and daemon threads of the support
 * library. The fake clock is tested by exact numbers, the real one only by order and rough size.
 * The thread tests write plain locals on the other thread and read them after join, which is what
 * makes those reads ordered. The daemon tests cover joining from outside, from the thread itself,
 * and while its captures are still being destroyed.
 */
#include "support/clock.h"
#include "support/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace qbl;

TEST(Clock, FakeClockAdvancesOnSleepWithoutWaiting) {
  clock::FakeClock c(10.0, 100.0);
  clock::Clock &any = c;
  any.sleep(3600);
  EXPECT_EQ(any.monotonic(), 3610.0);
  EXPECT_EQ(any.wall(), 3700.0);
  c.advance(0.5);
  // A negative sleep moves neither the time nor the slept total. The half second from advance
  // shows in the time, 3610 + 0.5, but not in slept, which stays at 3600.
  any.sleep(-1);
  EXPECT_EQ(any.monotonic(), 3610.5);
  EXPECT_EQ(c.slept(), 3600.0);
}

TEST(Clock, RealClockIsMonotonicAndNearSystemTime) {
  clock::Clock &c = clock::real();
  const double a = c.monotonic();
  EXPECT_LE(a, c.monotonic());
  // 1.6e9 seconds after the Unix epoch falls in 2020, so a wall clock counting from boot would
  // fail here.
  EXPECT_GT(c.wall(), 1.6e9);
}

TEST(Thread, SpawnedThreadsCarryTheirNames) {
  EXPECT_EQ(thread::current_name(), "MainThread");
  std::string seen, os_name;
  thread::spawn("QuorbelRelay-long-name", [&] {
    seen = thread::current_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
  }).join();
  EXPECT_EQ(seen, "QuorbelRelay-long-name");
  EXPECT_EQ(os_name, "QuorbelRelay-lo"); // the system keeps 15 bytes
  std::string unnamed;
  // A thread not started through spawn still gets a name; rfind with position 0 tests for the
  // prefix alone.
  std::jthread([&] { unnamed = thread::current_name(); }).join();
  EXPECT_EQ(unnamed.rfind("Thread-", 0), 0u);
}

TEST(Thread, EscapingExceptionGoesToTheHookAndTheProcessGoesOn) {
  std::mutex mu;
  std::string name, what;
  thread::set_uncaught_hook([&](const std::string &n, std::exception_ptr e) {
    std::lock_guard lock(mu);
    name = n;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception &ex) {
      what = ex.what();
    }
  });
  thread::spawn("gpu-probe", [] { throw std::runtime_error("boom"); }).join();
  // The hook refers to this test's locals, so it has to be taken out before they go.
  thread::set_uncaught_hook(nullptr);
  EXPECT_EQ(name, "gpu-probe");
  EXPECT_EQ(what, "boom");
}

#include "support/errors.h"

TEST(Errors, TypeNamesAndBaseChainOfAnyThrownObject) {
  auto e = std::make_exception_ptr(qbl::errors::PermissionError(13, "denied", "/x"));
  EXPECT_EQ(qbl::errors::type_name(e), "qbl::errors::PermissionError");
  EXPECT_EQ(
      qbl::errors::type_chain(e),
      (std::vector<std::string>{"qbl::errors::PermissionError", "qbl::errors::OsError",
                                "qbl::errors::Error", "std::runtime_error", "std::exception"}));
  EXPECT_EQ(qbl::errors::what_of(e), "denied");
  // An int can be thrown too, but has no what(), so its text is empty.
  auto i = std::make_exception_ptr(42);
  EXPECT_EQ(qbl::errors::type_name(i), "int");
  EXPECT_EQ(qbl::errors::what_of(i), "");
  EXPECT_EQ(qbl::errors::type_name(nullptr), "");
}

TEST(Event, WaitEndsWhenSetElsewhereAndTimesOutOtherwise) {
  qbl::thread::Event e;
  EXPECT_FALSE(e.wait(0.01));
  EXPECT_FALSE(e.wait(-1)); // a negative wait does not block
  std::jthread setter([&] { e.set(); });
  EXPECT_TRUE(e.wait(5));
  EXPECT_TRUE(e.is_set());
  e.clear();
  EXPECT_FALSE(e.is_set());
}

TEST(Daemon, JoinWaitsForTheEndAndNeverForItself) {
  qbl::thread::Event release;
  std::atomic<bool> self_join{true};
  std::shared_ptr<qbl::thread::Daemon> d;
  std::mutex mu;
  // Held until d is assigned: the body takes the same mutex before it uses d, which it could
  // otherwise read while start is still returning.
  std::unique_lock lock(mu);
  d = qbl::thread::Daemon::start("daemon-test", [&] {
    std::lock_guard wait_for_handle(mu);
    self_join = d->join(5); // from itself: answers at once, still running
    release.wait(5);
  });
  lock.unlock();
  // The body is waiting for release, or has yet to get there, so a short join must time out.
  EXPECT_FALSE(d->join(0.01));
  EXPECT_TRUE(d->alive());
  release.set();
  EXPECT_TRUE(d->join(5));
  EXPECT_FALSE(d->alive());
  EXPECT_FALSE(self_join);
}

// What a body's captures do as they go runs on the thread after the body: a join that says
// the thread ended has waited for that too.
TEST(Daemon, AJoinThatSaysEndedLeavesNoThreadBehind) {
  struct SlowToGo {
    // Copies keep the test thread's id, so those destroyed there return at once. The copy that
    // goes on the daemon's thread sleeps 200 ms before it sets the shared flag, and a join that
    // returned too early would find it still false.
    std::thread::id owner = std::this_thread::get_id();
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    ~SlowToGo() {
      if (std::this_thread::get_id() == owner)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *gone = true;
    }
  } slow;
  auto d = qbl::thread::Daemon::start("daemon-test", [slow] {});
  ASSERT_TRUE(d->join(30));
  EXPECT_TRUE(*slow.gone);
}
