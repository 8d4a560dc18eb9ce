// Costs that every log line and every settings read pay.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "foundation/config.h"
#include "foundation/logsetup.h"

namespace fs = std::filesystem;

static void BM_RedactPlainLine(benchmark::State &state) {
  const std::string line = "POST /api/mirror/insert 200 latex=\\frac{a}{b} target=word took 0.41 s";
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::logsetup::redact(line));
}
BENCHMARK(BM_RedactPlainLine);

static void BM_RedactLineWithSecrets(benchmark::State &state) {
  const std::string line = "relay https://relay.example.com/r/AbCdEfGhIjKl#pc=KEYKEYKEYKEYKEYKEY "
                           "token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef "
                           "key sk-abcdefghijklmnop";
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::logsetup::redact(line));
}
BENCHMARK(BM_RedactLineWithSecrets);

// A log directory for the whole run, removed at its end.
static const struct LogDir {
  fs::path dir = fs::temp_directory_path() / ("qbl_bench_log_" + std::to_string(getpid()));
  ~LogDir() { fs::remove_all(dir); }
} log_dir;

// One INFO line into the rotating file (format, mask, lock, write), rotation included.
static void BM_LogLineToFile(benchmark::State &state) {
  qbl::logsetup::setup(log_dir.dir.string(), qbl::logsetup::Level::INFO, false);
  auto &log = qbl::logsetup::get("qbl.app");
  for (auto _ : state)
    log.info("识别完成 engine=%s %d ms", "official", 412);
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(4);

// load() reads and parses config.json on every call (the UI polls it once a second).
static void BM_ConfigLoad(benchmark::State &state) {
  const fs::path home = fs::temp_directory_path() / ("qbl_bench_cfg_" + std::to_string(getpid()));
  setenv("QBL_HOME", home.c_str(), 1);
  qbl::config::ensure_pair_token();
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::config::load());
  fs::remove_all(home);
}
BENCHMARK(BM_ConfigLoad);

BENCHMARK_MAIN();
