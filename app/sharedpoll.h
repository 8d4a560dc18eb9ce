#pragma once
// Long polls that wait together share one attempt per interval: the first waiter whose turn
// has come makes the attempt on its own thread, every other waiter waits for its outcome, and
// no attempt starts before the interval has passed since the last one ended. So the work behind
// a poll (a COM task) stays bounded by the interval, whatever the number of pollers, and a
// poller never spins: it sleeps until the next turn or until the running attempt ends.
//
//   static thread::NoDestructor<sharedpoll::SharedPoll> poll(0.15);
//   double deadline = now + wait;
//   for (;;) {
//     auto got = poll.get().next([] { return try_the_work(); }); // rethrows its failure
//     if (got && is_news(*got)) break;
//     if (now >= deadline) break;
//   }
//
// One instance per kind of attempt: every caller of next on one instance must ask for the same
// work, since any of them may run the attempt for all.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace qbl::sharedpoll {

using J = nlohmann::ordered_json;

class SharedPoll {
public:
  // An attempt: a value when the work ran, nullopt when it could not run now (a busy worker).
  using Attempt = std::function<std::optional<J>()>;

  explicit SharedPoll(double interval_seconds);
  SharedPoll(const SharedPoll &) = delete;
  SharedPoll &operator=(const SharedPoll &) = delete;

  // The outcome of an attempt that ends after this call began: the one running now, or the
  // next one, which this caller makes itself when its turn comes first. A failure of the
  // attempt is rethrown to every caller that shares it.
  std::optional<J> next(const Attempt &attempt);

  // Attempts made so far.
  long attempts() const;

private:
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  long finished_ = 0; // attempts ended; an outcome belongs to its number
  long made_ = 0;
  std::optional<Clock::time_point> last_end_;
  std::optional<J> value_;
  std::exception_ptr error_;
};

} // namespace qbl::sharedpoll
