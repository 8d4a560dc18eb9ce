#pragma once
// A run of calls made as one task, such as a batch of insertions. An office program keeps its
// changes in memory and writes its file only when asked; the simulated ones write theirs after
// every change so the result can be opened, and during a run they write once, at its end, so a
// run of n changes writes its file once, not n times. Nothing for a real server.
#include <functional>

namespace qbl::com {

class CallRun {
public:
  CallRun();
  CallRun(const CallRun &) = delete;
  CallRun &operator=(const CallRun &) = delete;
  // Ends the run if finish() did not: its writes are made, a failed one logged by its program.
  ~CallRun();
  // Ends the run now: makes its writes, throwing the first that failed (the others still made).
  void finish();

private:
  bool open_ = true;
};

namespace sim {
// For the simulated programs, on the calling thread: whether a run is open, and a write to make
// when it ends, once per key however often it is asked for.
bool in_run();
void write_at_run_end(const void *key, std::function<void()> write);
} // namespace sim

} // namespace qbl::com
