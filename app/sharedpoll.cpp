#include "app/sharedpoll.h"

namespace qbl::sharedpoll {

SharedPoll::SharedPoll(double interval_seconds)
    : interval_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(interval_seconds))) {}

std::optional<J> SharedPoll::next(const Attempt &attempt) {
  std::unique_lock lock(mu_);
  const long seen = finished_;
  auto ended = [&] { return finished_ > seen; };
  while (!ended()) {
    if (running_) {
      done_.wait(lock, ended);
      break;
    }
    const auto now = Clock::now();
    if (last_end_ && now < *last_end_ + interval_) {
      // someone else may take the turn first; then its outcome is ours too
      done_.wait_until(lock, *last_end_ + interval_, [&] { return running_ || ended(); });
      continue;
    }
    running_ = true;
    ++made_;
    lock.unlock();
    std::optional<J> value;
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

long SharedPoll::attempts() const {
  std::lock_guard lock(mu_);
  return made_;
}

} // namespace qbl::sharedpoll
