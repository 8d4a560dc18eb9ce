#pragma once
// Time and sleeping behind an interface, so that code that waits can be tested without waiting.
#include <functional>
#include <mutex>

namespace qbl::clock {

class Clock {
public:
  virtual ~Clock() = default;
  // Seconds on a clock that never goes back (for intervals and deadlines).
  virtual double monotonic() = 0;
  // Seconds since the Unix epoch (for time stamps).
  virtual double wall() = 0;
  // Waits for the given seconds (nothing for zero or less).
  virtual void sleep(double seconds) = 0;
};

// The operating system's clocks; sleeping really sleeps.
class RealClock : public Clock {
public:
  double monotonic() override;
  double wall() override;
  void sleep(double seconds) override;
};

// A clock for tests: time stands still until advanced; sleep advances it at once and returns.
class FakeClock : public Clock {
public:
  explicit FakeClock(double monotonic_start = 1000.0, double wall_start = 1.7e9);
  double monotonic() override;
  double wall() override;
  void sleep(double seconds) override;
  // Moves both clocks forward.
  void advance(double seconds);
  // Total seconds slept through sleep().
  double slept() const;

private:
  mutable std::mutex mu_;
  double mono_, wall_, slept_ = 0;
};

// A wait in milliseconds that tests replace to record instead of waiting; unset, it really
// sleeps. The replacement runs outside the seam's lock.
class SleepSeam {
public:
  void set(std::function<void(unsigned ms)> sleep);
  void operator()(unsigned ms) const;

private:
  mutable std::mutex mu_;
  std::function<void(unsigned)> sleep_;
};

// The process's real clock.
Clock &real();

} // namespace qbl::clock
