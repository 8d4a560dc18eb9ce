/*
 * Supplies time and waiting from the system clocks, from a fake moved by hand, or through a
 * replaceable millisecond wait. The fake's two clocks and its sleep total share one mutex, so
 * several threads may read and move it.
 */
#include "support/clock.h"

#include "support/thread.h"

#include <chrono>
#include <thread>

namespace qbl::clock {

double RealClock::monotonic() {
  using namespace std::chrono;
  // The steady clock's starting point is unspecified, so only differences between readings mean
  // anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double RealClock::wall() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(double seconds) {
  if (seconds > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

FakeClock::FakeClock(double monotonic_start, double wall_start)
    : mono_(monotonic_start), wall_(wall_start) {}

double FakeClock::monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

double FakeClock::wall() {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::sleep(double seconds) {
  if (seconds <= 0)
    return;
  std::lock_guard lock(mu_);
  // Both clocks move by the same amount; slept_ grows here but not in advance().
  mono_ += seconds;
  wall_ += seconds;
  slept_ += seconds;
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  mono_ += seconds;
  wall_ += seconds;
}

double FakeClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

void SleepSeam::set(std::function<void(unsigned)> sleep) {
  std::lock_guard lock(mu_);
  sleep_ = std::move(sleep);
}

void SleepSeam::operator()(unsigned ms) const {
  std::function<void(unsigned)> sleep;
  {
    // Copied under the lock and called after its release, so a replacement may itself call set()
    // without deadlock.
    std::lock_guard lock(mu_);
    sleep = sleep_;
  }
  if (sleep)
    return sleep(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Clock &real() {
  static thread::NoDestructor<RealClock> clock; // waits on other threads outlive the exit
  return clock.get();
}

} // namespace qbl::clock
