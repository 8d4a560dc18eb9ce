// The mirrors' long polls on the built program, as paired tablets on 127.0.0.2 poll them:
// - a pandoc-made .docx of 8,000 paragraphs with 400 equations in the writer's folder: the
//   program idle for 10 s, then one tablet waiting with nothing changing for 10 s (the
//   program's share of a core, and over its idle share), and twenty mirror pages polling as the
//   page does (a 304 asked again at once) for 6 s (requests and CPU seconds);
// - a no-wait poll of the document's model while another poll's first build of a
//   60,000-paragraph document runs: how soon it is answered busy;
// - six slide mirrors polling a two-slide deck as the page does for 6 s (requests and CPU).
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
#include "office/tests/deck_fixture.h"
#include "support/digest.h"
#include "support/zipfile.h"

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

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A home with the mirror on for the tablet's token.
fs::path fresh_home(const std::string &name, const std::string &token) {
  auto home =
      fs::temp_directory_path() / ("qbl-bench-docpoll-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json") << J{{"pair_token", token}, {"mirror_enabled", true}}.dump();
  return home;
}

bool logged(const fs::path &home, const std::string &line, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (qbl::testprogram::read_log(home).find(line) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A document whose first model takes a while opens once the program runs; one poll builds it
// while the COM worker is busy with it (the slide state says so), and a poll without a wait
// asks meanwhile.
void no_wait_during_a_build(const std::string &token) {
  const fs::path home = fresh_home("build", token);
  {
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    if (!port) {
      std::fprintf(stderr, "the program did not start\n");
      return;
    }
    std::string body;
    for (int i = 0; i < 60000; ++i)
      body +=
          "<w:p><w:r><w:t>第" + std::to_string(i) + "段：二次函数的图像与性质</w:t></w:r></w:p>";
    qbl::zipfile::write(
        (home / "long.docx").string(),
        {{"word/document.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
          "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
              body + "</w:body></w:document>"}});
    fs::rename(home / "long.docx", home / "officesim" / "long.docx");
    // the log names it by its tag; a build before that named it by its name
    if (!(logged(home, "文档已打开：" + qbl::digest::doc_tag("long.docx"), 120) ||
          logged(home, "文档已打开：long.docx", 1)) ||
        !logged(home, "COM 预热完成", 60)) {
      std::fprintf(stderr, "the long document was not opened\n");
      return;
    }
    std::atomic<bool> built{false};
    const auto t0 = Clock::now();
    double build_s = 0;
    std::thread builder([&] {
      for (int i = 0; i < 600 && get(port, "/api/doc/model", token).status == 503; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      build_s = seconds_since(t0);
      built = true;
    });
    bool busy = false;
    while (!built && !busy) {
      J j = J::parse(get(port, "/api/ppt/state", token).body, nullptr, false);
      busy = j.is_object() && j.value("code", "") == "busy";
    }
    if (busy) {
      const auto asked = Clock::now();
      auto during = get(port, "/api/doc/model", token);
      const double during_ms = 1000 * seconds_since(asked);
      J j = J::parse(during.body, nullptr, false);
      builder.join();
      std::printf("a no-wait poll during the first build of 60,000 paragraphs: %d %s in %.0f ms "
                  "(the build took %.1f s)\n",
                  during.status, j.is_object() ? j.value("code", "").c_str() : "", during_ms,
                  build_s);
    } else {
      builder.join();
      std::printf("a no-wait poll during the first build of 60,000 paragraphs: the build ended "
                  "before a poll saw it run\n");
    }
  }
  fs::remove_all(home);
}

// Six slide mirrors on a deck of two slides, each polling as the page does for 6 s.
void slide_mirrors(const std::string &token) {
  const fs::path home = fresh_home("slides", token);
  namespace df = qbl::deckfixture;
  df::write_deck(std::string(QBL_SOURCE_DIR) + "/web/template.pptx",
                 (home / "officesim" / "deck.pptx").string(),
                 {{df::text_box(2, "正文", 100, 100, 500, 200, {"第一行文字", "第二行"}),
                   df::rect(3, "方块", 600, 300, 200, 100)},
                  {df::text_box(2, "标题", 100, 100, 300, 50, {"Two"})}});
  {
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    J state = port ? J::parse(get(port, "/api/ppt/state?wait=0", token).body, nullptr, false) : J();
    if (!state.is_object() || !state.contains("revision")) {
      std::fprintf(stderr, "no slide state\n");
      return;
    }
    const std::string rev = state["revision"];
    constexpr int PAGES = 6;
    constexpr double SECONDS = 6.0;
    std::atomic<long> requests{0}, failed{0};
    const double cpu0 = qbl::testprogram::cpu_seconds(program.pid());
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(SECONDS));
    std::vector<std::thread> pages;
    for (int i = 0; i < PAGES; ++i)
      pages.emplace_back([&] {
        std::string shown = rev;
        while (Clock::now() < end) {
          auto r = get(port, "/api/ppt/state?wait=2000&revision=" + shown, token);
          ++requests;
          if (r.status == 200)
            shown = J::parse(r.body, nullptr, false).value("revision", shown);
          else if (r.status != 304)
            ++failed;
        }
      });
    for (auto &t : pages)
      t.join();
    const double cpu = qbl::testprogram::cpu_seconds(program.pid()) - cpu0;
    std::printf("%d slide mirror pages for %.0f s: %ld requests (%ld failed), %.2f s of CPU "
                "(%.1f%% of a core)\n",
                PAGES, SECONDS, requests.load(), failed.load(), cpu, 100.0 * cpu / SECONDS);
  }
  fs::remove_all(home);
}

} // namespace

int main(int argc, char **argv) {
  const int paragraphs = argc > 1 ? std::atoi(argv[1]) : 8000;
  signal(SIGPIPE, SIG_IGN);
  const std::string token(64, 'e');
  const fs::path home = fresh_home("doc", token);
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
  double idle = 0;
  {
    const double cpu0 = qbl::testprogram::cpu_seconds(program.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    idle = (qbl::testprogram::cpu_seconds(program.pid()) - cpu0) / 10;
    std::printf("  idle for 10 s: %.2f%% of a core\n", 100.0 * idle);
  }
  for (auto [pages, seconds] : {std::pair{1, 10.0}, std::pair{20, 6.0}}) {
    Counts counts;
    double cpu0 = qbl::testprogram::cpu_seconds(program.pid());
    run_mirrors(port, token, revision, pages, seconds, counts);
    double cpu = qbl::testprogram::cpu_seconds(program.pid()) - cpu0;
    std::printf("  %2d mirror pages for %.0f s: %ld requests (%ld 304, %ld new, %ld stale, %ld "
                "failed), %.2f s of CPU (%.1f%% of a core, %.2f%% over idle)\n",
                pages, seconds, counts.requests.load(), counts.unchanged.load(),
                counts.fresh.load(), counts.stale.load(), counts.failed.load(), cpu,
                100.0 * cpu / seconds, 100.0 * (cpu / seconds - idle));
  }
  program.stop();
  fs::remove_all(home);
  std::fflush(stdout);
  no_wait_during_a_build(token);
  std::fflush(stdout);
  slide_mirrors(token);
  return 0;
}
