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
// A caller with a deadline never waits past it for another's attempt: when the attempt running
// has not ended by then, it gets nullopt, as if the work could not run now; when no attempt runs
// by then, it makes its own at once, its turn come or not, when it came already due (a poll
// without a wait makes exactly one attempt); one whose deadline comes while it waits for its
// turn takes the last outcome, at most an interval old, so that pollers whose waits end
// together do not each add an attempt.
//
// One instance per kind of attempt: every caller of next on one instance must ask for the same
// work, since any of them may run the attempt for all. The outcome is handed to every sharer
// as a copy of T: a large outcome travels best as a record that shares its data.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace qbl::sharedpoll {

using J = nlohmann::ordered_json;

template <class T> class Shared {
public:
  using Clock = std::chrono::steady_clock;
  // An attempt: a value when the work ran, nullopt when it could not run now (a busy worker).
  using Attempt = std::function<std::optional<T>()>;

  explicit Shared(double interval_seconds)
      : interval_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(interval_seconds))) {}
  Shared(const Shared &) = delete;
  Shared &operator=(const Shared &) = delete;

  // The outcome of an attempt that ends after this call began: the one running now, or the
  // next one, which this caller makes itself when its turn comes first. A failure of the
  // attempt is rethrown to every caller that shares it. An attempt this caller makes itself
  // runs to its end, whatever the deadline.
  std::optional<T> next(const Attempt &attempt,
                        std::optional<Clock::time_point> deadline = std::nullopt);

  // Attempts made so far.
  long attempts() const {
    std::lock_guard lock(mu_);
    return made_;
  }

private:
  const Clock::duration interval_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  long finished_ = 0; // attempts ended; an outcome belongs to its number
  long made_ = 0;
  std::optional<Clock::time_point> last_end_;
  std::optional<T> value_;
  std::exception_ptr error_;
};

// The slide state's, whose outcome is its JSON record.
using SharedPoll = Shared<J>;

template <class T>
std::optional<T> Shared<T>::next(const Attempt &attempt,
                                 std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const long seen = finished_;
  auto ended = [&] { return finished_ > seen; };
  const bool due_at_entry = deadline && Clock::now() >= *deadline;
  while (!ended()) {
    if (running_) {
      if (!deadline) {
        done_.wait(lock, ended);
        break;
      }
      if (!done_.wait_until(lock, *deadline, ended))
        return std::nullopt; // another's attempt still runs: busy, for this caller
      break;
    }
    const auto now = Clock::now();
    const bool due = deadline && now >= *deadline;
    const bool turn_to_come = last_end_ && now < *last_end_ + interval_;
    if (turn_to_come && due && !due_at_entry)
      break; // the last outcome is this caller's
    if (turn_to_come && !due) {
      // someone else may take the turn first; then its outcome is ours too
      auto until = *last_end_ + interval_;
      if (deadline && *deadline < until)
        until = *deadline;
      done_.wait_until(lock, until, [&] { return running_ || ended(); });
      continue;
    }
    running_ = true;
    ++made_;
    lock.unlock();
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value = attempt();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    value_ = std::move(value);
    error_ = error;
    last_end_ = Clock::now();
    running_ = false;
    ++finished_;
    done_.notify_all();
  }
  if (error_) {
    std::exception_ptr error = error_;
    lock.unlock();
    std::rethrow_exception(error);
  }
  return value_;
}

extern template class Shared<J>;

} // namespace qbl::sharedpoll
