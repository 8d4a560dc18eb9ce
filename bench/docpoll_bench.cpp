// The document mirror's long poll on the built program, as paired tablets on 127.0.0.2 poll it:
// a pandoc-made .docx of 8,000 paragraphs with 400 equations in the writer's folder, then one
// tablet waiting with nothing changing for 10 s (the program's share of a core), and twenty
// mirror pages polling as the page does (a 304 asked again at once) for 6 s (requests and
// CPU seconds).
// Usage: bench_docpoll [paragraphs, default 8000]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/bigdocs.h"
#include "app/tests/http_exchange.h"
#include "app/tests/program.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using J = nlohmann::json;

namespace {

const char *TABLET = "127.0.0.2";

qbl::testhttp::Reply get(int port, const std::string &path, const std::string &token) {
  return qbl::testhttp::exchange(
      port, "GET " + path + " HTTP/1.0\r\nX-QBL-Token: " + token + "\r\n\r\n", TABLET);
}

// A mirror page's poll loop: the revision and the view sequence number it holds, a 2 s wait,
// and the next poll as soon as an answer comes.
struct Counts {
  std::atomic<long> requests{0}, fresh{0}, stale{0}, unchanged{0}, failed{0};
};

void mirror_page(int port, const std::string &token, std::string revision, Clock::time_point end,
                 Counts &counts) {
  std::string vseq = "0";
  while (Clock::now() < end) {
    auto r =
        get(port, "/api/doc/model?revision=" + revision + "&vseq=" + vseq + "&wait=2000", token);
    ++counts.requests;
    std::string view = r.header("X-View");
    if (!view.empty())
      vseq = view.substr(0, view.find(','));
    if (r.status == 200) {
      J m = J::parse(r.body, nullptr, false);
      ++(m.value("stale", false) ? counts.stale : counts.fresh);
      revision = m.value("revision", revision);
    } else if (r.status == 304) {
      ++counts.unchanged;
    } else {
      ++counts.failed;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
}

double run_mirrors(int port, const std::string &token, const std::string &revision, int pages,
                   double seconds, Counts &requests) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < pages; ++i)
    threads.emplace_back([&, i] { mirror_page(port, token, revision, end, requests); });
  for (auto &t : threads)
    t.join();
  return seconds;
}

} // namespace

int main(int argc, char **argv) {
  const int paragraphs = argc > 1 ? std::atoi(argv[1]) : 8000;
  signal(SIGPIPE, SIG_IGN);
  auto home = fs::temp_directory_path() / ("qbl-bench-docpoll-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  const std::string token(64, 'e');
  std::ofstream(home / "config.json") << J{{"pair_token", token}, {"mirror_enabled", true}}.dump();
  qbl::testdocs::pandoc_docx(home / "officesim" / "exam.docx", paragraphs);
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  if (!port) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  // The first model, then the one with the writer's coordinates renewed.
  std::string revision;
  for (int i = 0; i < 600; ++i) {
    auto r = get(port, "/api/doc/model?vseq=0", token);
    if (r.status == 200) {
      J m = J::parse(r.body, nullptr, false);
      revision = m.value("revision", "");
      if (m.value("cached", false) && !m.value("stale", false))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (revision.empty()) {
    std::fprintf(stderr, "no model\n");
    return 1;
  }
  std::printf("document mirror poll on 127.0.0.1:%d (pid %d), %d paragraphs (%u cores)\n", port,
              static_cast<int>(program.pid()), paragraphs, std::thread::hardware_concurrency());
  std::fflush(stdout);
  for (auto [pages, seconds] : {std::pair{1, 10.0}, std::pair{20, 6.0}}) {
    Counts counts;
    double cpu0 = qbl::testprogram::cpu_seconds(program.pid());
    run_mirrors(port, token, revision, pages, seconds, counts);
    double cpu = qbl::testprogram::cpu_seconds(program.pid()) - cpu0;
    std::printf("  %2d mirror pages for %.0f s: %ld requests (%ld 304, %ld new, %ld stale, %ld "
                "failed), %.2f s of CPU (%.1f%% of a core)\n",
                pages, seconds, counts.requests.load(), counts.unchanged.load(),
                counts.fresh.load(), counts.stale.load(), counts.failed.load(), cpu,
                100.0 * cpu / seconds);
  }
  program.stop();
  fs::remove_all(home);
  return 0;
}
