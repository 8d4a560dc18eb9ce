#pragma once
// What one input grows into inside the built program: the input's bytes, the program's peak
// resident memory (VmHWM) and the CPU seconds it spent answering, beside a plain input of the
// same kind. Each row runs a program of its own, so the peak is that input's alone; naming an
// older build as well measures both in one run.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/program.h"
#include "app/tests/raw_http.h"

namespace qbl::growth {

struct Input {
  std::string kind;  // "flat OPC", "slides", "formula", "picture", "start file" ...
  std::string name;  // "plain", "twelve 8 MB customXml items" ...
  std::size_t bytes; // what the caller or the file hands the program
  // Puts what the program finds at start into its home folder (documents, settings); may be empty.
  std::function<void(const std::filesystem::path &home)> prepare;
  // Feeds the input to the program on port and gives its answer in a few words ("200", "413
  // too_large", "model 12 blocks").
  std::function<std::string(int port)> feed;
  // More variables of the program's environment ("NAME=value"): the stub services it reaches.
  std::vector<std::string> env = {};
};

// The builds to measure: the arguments, or the built program when none is given.
inline std::vector<std::string> programs(int argc, char **argv) {
  std::vector<std::string> exes(argv + 1, argv + argc);
  if (exes.empty())
    exes.push_back(testprogram::EXE);
  return exes;
}

inline void header() {
  std::printf("%-11s %-44s %12s %10s %8s  %s\n", "kind", "input", "bytes", "peak MiB", "CPU s",
              "answer (program)");
}

// One row: a fresh home, the program started on it, the input fed once it is ready.
// A build past this much resident memory is killed and reported so: the machine is shared.
constexpr long KILL_PAST_MIB = 4096;

inline void measure(const Input &in, const std::string &exe) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("qbl-growth-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  if (in.prepare)
    in.prepare(home);
  std::string answer;
  long peak_kb = -1;
  double cpu = 0;
  {
    testprogram::Program p(home, in.env, exe);
    p.guard_memory(KILL_PAST_MIB);
    const int port = p.wait_ready(600);
    if (p.killed_for_memory()) {
      answer = "killed past " + std::to_string(KILL_PAST_MIB) + " MiB";
    } else if (port == 0) {
      answer = "did not start";
    } else {
      const double cpu0 = testprogram::cpu_seconds(p.pid());
      answer = in.feed(port);
      cpu = testprogram::cpu_seconds(p.pid()) - cpu0;
      peak_kb = testprogram::proc_status(p.pid(), "VmHWM");
      if (p.killed_for_memory())
        answer = "killed past " + std::to_string(KILL_PAST_MIB) + " MiB";
      else if (::kill(p.pid(), 0) != 0)
        answer += ", program ended";
    }
  }
  fs::remove_all(home);
  std::printf("%-11s %-44s %12zu %10.0f %8.2f  %s (%s)\n", in.kind.c_str(), in.name.c_str(),
              in.bytes, peak_kb < 0 ? -1.0 : double(peak_kb) / 1024, cpu, answer.c_str(),
              exe.c_str());
  std::fflush(stdout);
}

// Every input against every build named on the command line; with QBL_BENCH_ROWS set, only the
// inputs whose names hold it.
inline int run(int argc, char **argv, const std::vector<Input> &inputs) {
  header();
  const char *only = std::getenv("QBL_BENCH_ROWS");
  for (const Input &in : inputs)
    if (!only || in.name.find(only) != std::string::npos)
      for (const std::string &exe : programs(argc, argv))
        measure(in, exe);
  return 0;
}

// What a request of a growth row was answered: its status and code, or that none came within
// wait_s.
inline std::string answer(const testhttp::Reply &r, int wait_s) {
  if (!r.connected)
    return "no connection";
  if (r.status == 0)
    return "no answer in " + std::to_string(wait_s) + " s";
  return std::to_string(r.status) + (r.code().empty() ? "" : " " + r.code());
}

} // namespace qbl::growth
