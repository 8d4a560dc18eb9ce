// The writer's frames of a document whose pictures are far larger than shown, from the built
// program as a paired tablet polls them: six parts of one 16384 x 16384 PNG, the time to the
// first frame, then a frame asked for every 2 s with the hash the tablet holds, for 30 s (the
// program's share of a core).
// Usage: bench_docframes [seconds of polling, default 30] [another build of the program]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/http_exchange.h"
#include "app/tests/picturedocs.h"
#include "app/tests/program.h"
#include "support/tests/bilevel_png.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TOKEN(64, 'f');

// Asks for one frame as the paired tablet. An empty since leaves the parameter out, which requests
// a frame without comparing it to a held one.
qbl::testhttp::Reply frame(int port, const std::string &since) {
  return qbl::testhttp::exchange(port,
                                 "GET /api/mirror/frame?w=1400" +
                                     (since.empty() ? "" : "&since=" + since) +
                                     " HTTP/1.0\r\nX-QBL-Token: " + TOKEN + "\r\n\r\n",
                                 "127.0.0.2");
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

int main(int argc, char **argv) {
  // At least 2 s, so the polling loop runs at least once; text that is not a number becomes 0 and
  // is raised to 2.
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-docframes-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  // One picture is built and given to six media parts under separate relationship ids, so the
  // document holds six large parts.
  const std::string png = qbl::testpng::bilevel_png(16384, 16384);
  std::string runs;
  std::vector<qbl::testdocs::Media> media;
  for (int i = 1; i <= 6; ++i) {
    runs += qbl::testdocs::picture_run("rIdPic" + std::to_string(i));
    media.push_back({"rIdPic" + std::to_string(i), png});
  }
  qbl::testdocs::pictures_docx(home / "officesim" / "pictures.docx", runs, media);
  std::ofstream(home / "config.json")
      << "{\"version\": 2, \"pair_token\": \"" << TOKEN << "\", \"mirror_enabled\": true}";
  // The document and the settings must be in the home folder before this start, with the same
  // token that frame sends.
  qbl::testprogram::Program program(home, {}, argc > 2 ? argv[2] : qbl::testprogram::EXE);
  const int port = program.wait_ready();
  if (port == 0) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  const auto ready = Clock::now();
  auto first = frame(port, "");
  int busy = 0;
  // 503 is the busy answer: it is asked again every 250 ms for up to 120 s. Any other status ends
  // the wait, so the printed status shows whether a frame really came.
  while (first.status == 503 && seconds_since(ready) < 120) {
    ++busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    first = frame(port, "");
  }
  std::printf("six parts of a 16384x16384 PNG (%zu bytes): first frame %.1f s after ready "
              "(status %d, %d busy answers before it)\n",
              png.size(), seconds_since(ready), first.status, busy);
  // The polls keep sending this first hash and do not take up a newer one, so 304 means unchanged
  // since the first frame.
  const std::string hash = first.header("X-Frame-Hash");
  // Read after the first frame, so the cost of producing it stays out of the CPU share.
  const double cpu0 = qbl::testprogram::cpu_seconds(program.pid());
  const auto t0 = Clock::now();
  int unchanged = 0, fresh = 0, failed = 0;
  double slowest = 0;
  // One request for each full 2 s: 30 gives 15 polls, and so does 31.
  for (int i = 1; 2 * i <= seconds; ++i) {
    const auto asked = Clock::now();
    const int status = frame(port, hash).status;
    slowest = std::max(slowest, seconds_since(asked));
    // The conditional picks the counter itself, which is then incremented: 304 is unchanged, 200
    // is new, anything else failed.
    ++(status == 304 ? unchanged : status == 200 ? fresh : failed);
    // Waits for a fixed point counted from t0, so a slow answer does not push back the later
    // polls.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(2 * i));
  }
  const double spent = qbl::testprogram::cpu_seconds(program.pid()) - cpu0;
  const double elapsed = seconds_since(t0);
  // The share is CPU time over elapsed time: 0.6 s in 30 s prints as 2.0 %. The shift by 10 turns
  // the peak from kB into MB.
  std::printf("polled every 2 s for %.0f s: %d unchanged, %d new, %d failed, slowest %.0f ms; "
              "the program spent %.2f s of CPU, %.1f%% of a core; peak %ld MB\n",
              elapsed, unchanged, fresh, failed, 1000 * slowest, spent, 100 * spent / elapsed,
              qbl::testprogram::proc_status(program.pid(), "VmHWM") >> 10);
  // Stopped before its home folder is removed, so the program is not using the files as they go.
  program.stop();
  fs::remove_all(home);
  return 0;
}
