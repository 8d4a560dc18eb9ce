// COM worker: round trips of no-op tasks, and how fast try_call gives up while the worker is held.
#include "office/staqueue.h"

#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

using namespace qbl::staqueue;

namespace {

constexpr int TASKS = 10000;

void NoopTasksOneSubmitter(benchmark::State &state) {
  ComWorker worker;
  worker.call([] {}); // thread started outside the timing
  for (auto _ : state)
    for (int i = 0; i < TASKS; ++i)
      worker.call([] {});
  state.SetItemsProcessed(state.iterations() * TASKS);
  worker.stop();
}
BENCHMARK(NoopTasksOneSubmitter)->Unit(benchmark::kMillisecond);

void NoopTasksFourSubmitters(benchmark::State &state) {
  ComWorker worker;
  worker.call([] {});
  for (auto _ : state) {
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
      submitters.emplace_back([&] {
        // Each thread makes 10000 / 4 = 2500 calls, so one iteration still adds up to TASKS, the
        // count reported below; this holds only while TASKS divides by 4.
        for (int i = 0; i < TASKS / 4; ++i)
          worker.call([] {});
      });
    for (auto &s : submitters)
      s.join();
  }
  state.SetItemsProcessed(state.iterations() * TASKS);
  worker.stop();
}
// The main thread mostly sleeps in join, so its CPU time would leave out the submitters' work; the
// rate is taken over wall-clock time instead.
BENCHMARK(NoopTasksFourSubmitters)->Unit(benchmark::kMillisecond)->UseRealTime();

void TryCallWhileBusy(benchmark::State &state) {
  ComWorker worker;
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> entered;
  auto task = std::async(std::launch::async, [&] {
    worker.call([&] {
      entered.set_value();
      held.wait();
    });
  });
  // Polling starts only once the worker is inside the held task; earlier, try_call could find it
  // idle and run its lambda.
  entered.get_future().wait();
  for (auto _ : state) {
    auto r = worker.try_call([] { return 1; });
    benchmark::DoNotOptimize(r);
    if (r.ok)
      state.SkipWithError("try_call ran while the worker was busy");
  }
  // Must come before task.get(): the held task returns only after this.
  release.set_value();
  task.get();
  worker.stop();
}
BENCHMARK(TryCallWhileBusy);

} // namespace

BENCHMARK_MAIN();
