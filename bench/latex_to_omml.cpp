// latex_to_omml per formula of the shared corpus: one formula per iteration, cycling through
// the corpus; p50 and p99 of the single calls are reported as counters (microseconds). The
// thread rows show how the conversion scales: real time is per formula over all threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mathconv/converter.h"

namespace {

const std::vector<std::string> &corpus() {
  static const std::vector<std::string> lines = [] {
    std::ifstream in(QBL_SOURCE_DIR "/bench/corpus/formulas.txt");
    if (!in)
      throw std::runtime_error("bench/corpus/formulas.txt is missing");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '%')
        out.push_back(line);
    return out;
  }();
  return lines;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_latex_to_omml(benchmark::State &state) {
  const std::vector<std::string> &formulas = corpus();
  std::vector<double> us;
  us.reserve(static_cast<size_t>(state.max_iterations)); // no growth inside the timed loop
  size_t i = static_cast<size_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    const std::string &f = formulas[i++ % formulas.size()];
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qbl::converter::latex_to_omml(f));
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] =
      benchmark::Counter(percentile(us, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(percentile(us, 0.99), benchmark::Counter::kAvgThreads);
  state.counters["formulas"] =
      benchmark::Counter(static_cast<double>(formulas.size()), benchmark::Counter::kAvgThreads);
}

} // namespace

BENCHMARK(BM_latex_to_omml)->Threads(1)->UseRealTime();
BENCHMARK(BM_latex_to_omml)->Threads(2)->UseRealTime();
BENCHMARK(BM_latex_to_omml)->Threads(4)->UseRealTime();
BENCHMARK(BM_latex_to_omml)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
