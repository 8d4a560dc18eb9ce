// Many history writers at once: 100 concurrent /copy_latex callers against the real program,
// each reply only after its entry is on disk. Median and p99 latency and writes per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "launcher/tests/running_program.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts one program on an empty home and lets a set of threads post to it together, each sending
// its requests one after another over its own client. The program and its history live through all
// iterations, so later ones write to a home that already holds the earlier entries. The counters
// are set anew in each iteration, so those of the last one remain. The program is stopped before
// its home is removed.
void ConcurrentCopyLatex(benchmark::State &state) {
  const int callers = int(state.range(0));
  constexpr int EACH = 5;
  auto home = fs::temp_directory_path() / ("qbl-bench-history-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  qbl::testprogram::Running program(home);
  const int port = program.wait_ready();
  if (!port) {
    state.SkipWithError("the program did not start");
    return;
  }
  for (auto _ : state) {
    // One slot for each request, sized beforehand, lets the threads write without a lock: caller
    // 2's request 3 goes to slot 2 * 5 + 3 = 13.
    std::vector<double> ms(std::size_t(callers) * EACH);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(120, 0);
        // Else each POST waits out the server's delayed ACK between its head and its body.
        cli.set_tcp_nodelay(true);
        for (int i = 0; i < EACH; ++i) {
          // Caller and request number make each formula differ from the others of its iteration.
          const std::string body = nlohmann::json{
              {"latex", "x_{" + std::to_string(c) + "}^{" + std::to_string(i) +
                            "}"}}.dump();
          auto s = Clock::now();
          auto res = cli.Post("/copy_latex", body, "application/json");
          ms[std::size_t(c) * EACH + std::size_t(i)] =
              std::chrono::duration<double, std::milli>(Clock::now() - s).count();
          // A 200 whose body mentions a warning counts as a failure too; the time of a failed
          // request stays among the latencies.
          if (!res || res->status != 200 || res->body.find("warning") != std::string::npos)
            ++failures;
        }
      });
    for (auto &t : threads)
      t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With 500 sorted times this is index 495, the 496th smallest.
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["writes_per_s"] = double(ms.size()) / wall;
    state.counters["failures"] = failures.load();
  }
  program.stop();
  fs::remove_all(home);
}
BENCHMARK(ConcurrentCopyLatex)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
