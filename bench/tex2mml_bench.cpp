// Formulas per second through latex_to_mathml over the shared corpus, on one and on 8 threads.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "mathconv/tex2mml.h"

namespace {

const std::vector<std::string> &corpus() {
  // Filled once, on the first call; a local static's initialisation is thread-safe, so all 8
  // benchmark threads read the same vector without a lock.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::ifstream in(std::string(QBL_SOURCE_DIR) + "/bench/corpus/formulas.txt");
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '%')
        out.push_back(line);
    return out;
  }();
  return lines;
}

void BM_CorpusToMathml(benchmark::State &state) {
  // Fetched before the loop so that reading the file stays out of the timing.
  const auto &formulas = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string &f : formulas) {
      std::string out = qbl::tex2mml::latex_to_mathml(f);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * formulas.size()));
  state.counters["formulas/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * formulas.size()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_CorpusToMathml)->Threads(1)->UseRealTime();
// Each thread converts the whole corpus per iteration, and the library adds up the threads'
// counters; over wall-clock time the rate shows how throughput scales.
BENCHMARK(BM_CorpusToMathml)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
