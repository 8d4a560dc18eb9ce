// Start-up and the desktop poll: launch-to-ready of the real program with the shared objects it
// maps by then, and /api/ui_state latency under 50 concurrent pollers while the COM worker is
// held by a long task.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <set>
#include <string_view>
#include <thread>

#include "app/appcore.h"
#include "app/tests/closed_services.h"
#include "office/staqueue.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string EXE = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";

// This process's environment with QBL_HOME set to a fresh folder and the outside services
// closed, less the variables dropped.
struct ChildEnv {
  ChildEnv(const std::string &tag, std::string_view drop = {})
      : home(fs::temp_directory_path() / ("qbl-bench-" + tag + "-" + std::to_string(getpid()))),
        vars(qbl::testprogram::program_environment({"QBL_HOME=" + home.string()})) {
    fs::create_directories(home);
    for (std::string &e : vars)
      if (drop.empty() || std::string_view(e).rfind(drop, 0) != 0)
        envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ~ChildEnv() { fs::remove_all(home); }
  fs::path home;
  std::vector<std::string> vars;
  std::vector<char *> envp;
};

// The shared objects mapped into a process: most of a start's time is the loader's.
int shared_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos)
      files.insert(line.substr(path));
  }
  return static_cast<int>(files.size());
}

void LaunchToReady(benchmark::State &state) {
  ChildEnv env("launch");
  auto &envp = env.envp;
  int objects = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0)
      state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char *argv[] = {const_cast<char *>(EXE.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, EXE.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
    }
    state.PauseTiming();
    objects = shared_objects(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    state.ResumeTiming();
  }
  state.counters["shared_objects"] = objects;
}
BENCHMARK(LaunchToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

// The snip process up to its overlay: with no display the toolkit refuses at once, so the
// time is the process start (loading, log set-up, the core's loading) and nothing else.
void SnipProcessStart(benchmark::State &state) {
  ChildEnv env("snip", "DISPLAY=");
  auto &envp = env.envp;
  char *argv[] = {const_cast<char *>(EXE.c_str()), const_cast<char *>("--snip"), nullptr};
  double child_cpu_ms = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, EXE.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
      state.SkipWithError("spawn");
    int status = 0;
    struct rusage used {};
    wait4(pid, &status, 0, &used);
    child_cpu_ms += (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
                    (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
  }
  state.counters["child_cpu_ms"] = child_cpu_ms / double(state.iterations());
}
BENCHMARK(SnipProcessStart)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void UiStateUnderPollers(benchmark::State &state) {
  auto home = fs::temp_directory_path() / ("qbl-bench-ui-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("QBL_HOME", home.c_str(), 1);
  int port = qbl::appcore::_start_server();

  // The COM worker held by one long task for the whole run.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread holder([&] {
    qbl::staqueue::com_call([&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    });
  });

  constexpr int POLLERS = 50, POLLS = 40;
  for (auto _ : state) {
    std::vector<double> ms(POLLERS * POLLS);
    std::vector<std::thread> pollers;
    for (int p = 0; p < POLLERS; ++p)
      pollers.emplace_back([&, p] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_tcp_nodelay(true);
        for (int i = 0; i < POLLS; ++i) {
          auto t0 = Clock::now();
          auto res = cli.Get("/api/ui_state");
          if (!res || res->status != 200)
            std::abort();
          ms[p * POLLS + i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
      });
    for (auto &t : pollers)
      t.join();
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  qbl::appcore::_stop_server();
  fs::remove_all(home);
}
BENCHMARK(UiStateUnderPollers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
