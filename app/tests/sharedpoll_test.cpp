// Waiters of a long poll share one attempt per interval: its outcome, its failure, and the pace
// that many pollers together cannot raise.
#include "app/sharedpoll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace qbl;
using namespace std::chrono_literals;
using J = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

namespace {

// An attempt that holds until released, so callers can be made to arrive while it runs.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

// Attempts that give their run's number; the first one holds at the gate.
struct Numbered {
  Gate gate;
  std::atomic<int> runs{0};
  sharedpoll::SharedPoll::Attempt attempt() {
    return [this]() -> std::optional<J> {
      if (runs++ == 0) {
        gate.entered.set_value();
        gate.released.wait();
      }
      return J(runs.load());
    };
  }
  // The first attempt, made on a thread of its own, once it runs.
  std::future<std::optional<J>> first(sharedpoll::SharedPoll &poll) {
    auto f = std::async(std::launch::async, [this, &poll] { return poll.next(attempt()); });
    gate.entered.get_future().wait();
    return f;
  }
};

TEST(SharedPoll, CallersArrivingDuringAnAttemptShareItsOutcome) {
  sharedpoll::SharedPoll poll(0.05);
  Numbered n;
  auto &runs = n.runs;
  const auto attempt = n.attempt();
  auto first = n.first(poll);
  std::vector<std::future<std::optional<J>>> later;
  for (int i = 0; i < 5; ++i)
    later.push_back(std::async(std::launch::async, [&] { return poll.next(attempt); }));
  std::this_thread::sleep_for(50ms); // let them reach the wait
  n.gate.release.set_value();
  EXPECT_EQ(first.get(), J(1));
  for (auto &f : later)
    EXPECT_EQ(f.get(), J(1));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(poll.attempts(), 1);
}

TEST(SharedPoll, AFailureReachesEverySharerAndTheNextAttemptRunsAgain) {
  sharedpoll::SharedPoll poll(0.01);
  Gate gate;
  std::atomic<int> runs{0};
  auto failing = [&]() -> std::optional<J> {
    ++runs;
    gate.entered.set_value();
    gate.released.wait();
    throw std::runtime_error("没有打开的演示文稿");
  };
  auto first = std::async(std::launch::async, [&] { return poll.next(failing); });
  gate.entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return poll.next(failing); });
  std::this_thread::sleep_for(50ms);
  gate.release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(runs.load(), 1);
  // a work that could not run (a busy worker) is an outcome too: nullopt, no failure
  EXPECT_EQ(poll.next([]() -> std::optional<J> { return std::nullopt; }), std::nullopt);
  EXPECT_EQ(poll.next([]() -> std::optional<J> { return J("again"); }), J("again"));
  EXPECT_EQ(poll.attempts(), 3);
}

TEST(SharedPoll, AttemptsKeepTheirIntervalWhateverTheNumberOfPollers) {
  constexpr double interval = 0.05;
  sharedpoll::SharedPoll poll(interval);
  std::atomic<int> inside{0}, most_inside{0}, runs{0};
  std::vector<Steady::time_point> starts, ends;
  std::mutex mu;
  auto attempt = [&]() -> std::optional<J> {
    const int now_inside = ++inside;
    most_inside = std::max(most_inside.load(), now_inside);
    {
      std::lock_guard lock(mu);
      starts.push_back(Steady::now());
    }
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(mu);
      ends.push_back(Steady::now());
    }
    --inside;
    return J(++runs);
  };
  // sixteen pollers, each asking again at once, for about a second
  const auto stop = Steady::now() + 1s;
  std::vector<std::future<int>> pollers;
  for (int i = 0; i < 16; ++i)
    pollers.push_back(std::async(std::launch::async, [&] {
      int outcomes = 0;
      long last = 0;
      while (Steady::now() < stop) {
        const long got = poll.next(attempt)->get<long>();
        EXPECT_GT(got, last) << "an outcome is never handed out twice to one poller";
        last = got;
        ++outcomes;
      }
      return outcomes;
    }));
  for (auto &p : pollers)
    EXPECT_GE(p.get(), 1);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(poll.attempts(), runs.load());
  // at most one attempt per interval, however many poll
  const double span = std::chrono::duration<double>(starts.back() - starts.front()).count();
  EXPECT_LE(runs.load(), span / interval + 1);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - ends[i - 1], std::chrono::duration<double>(interval) - 1ms);
}

TEST(SharedPoll, ACallerWaitsForAnothersAttemptNoLongerThanItsDeadline) {
  // An interval far longer than the test: a caller that waited for its turn would never end.
  sharedpoll::SharedPoll poll(600.0);
  Numbered n;
  const auto attempt = n.attempt();
  auto first = n.first(poll);
  // while the attempt runs: busy at the deadline, also for one that has passed already; it
  // returns while the attempt still runs, which ends only once released below
  for (auto wait : {0ms, 100ms}) {
    const auto t0 = Steady::now();
    EXPECT_EQ(poll.next(attempt, t0 + wait), std::nullopt) << wait.count();
    EXPECT_GE(Steady::now() - t0, wait);
  }
  n.gate.release.set_value();
  EXPECT_EQ(first.get(), J(1));
  // within the interval after it, a caller whose deadline has come makes its own attempt at
  // once; one whose deadline comes while it waits for its turn takes the last outcome then
  EXPECT_EQ(poll.next(attempt, Steady::now()), J(2));
  const auto t0 = Steady::now();
  EXPECT_EQ(poll.next(attempt, t0 + 100ms), J(2));
  EXPECT_GE(Steady::now() - t0, 100ms);
  EXPECT_EQ(poll.attempts(), 2);
}

} // namespace
