// The slide model against the simulated presentation program at 1 ms per automation call and
// 100 ms per slide export: exports during 10 s of the tablet's polling, tap location on text
// boxes of 5 to 40 lines (the automation calls of a tap), and one insertion whose paste lands
// 0.2 s late.
#include "mathconv/converter.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/tests/deck_fixture.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

using namespace qbl;
namespace fs = std::filesystem;

namespace {

std::atomic<long> calls{0};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
  auto home = fs::temp_directory_path() / ("qbl-slidestate-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("QBL_HOME", home.c_str(), 1);
  com::sim::reset();
  win::desktop::reset();
  win::input::reset();
  slidepaste::detail::reset();
  slidepaste::detail::set_sleep([](double) {});
  com::CoInitialize();
  auto app = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
  // one slide a box size: a text box of n lines of 10 points
  const int LINES[] = {5, 10, 20, 40};
  std::vector<std::vector<std::string>> slides;
  for (int n : LINES) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i)
      lines.push_back("第 " + std::to_string(i) + " 行的一些文字 some words");
    slides.push_back({deckfixture::text_box(2, "正文", 40, 20, 880, 500, lines, 10)});
  }
  const auto deck = fs::path(officesim::documents_dir()) / "bench.pptx";
  deckfixture::write_deck(slidepaste::TEMPLATE(), deck.string(), slides);
  app->open(deck.string());
  const std::string omml = converter::latex_to_omml("\\frac{a}{b}+x^{2}");
  app->server()->set_delay(1);
  com::sim::set_sleep([](unsigned ms) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  app->faults().export_delay_ms = 100;

  // 10 s of polling, every 0.15 s as the state route does, nothing changing
  auto t0 = std::chrono::steady_clock::now();
  int polls = 0;
  double slowest = 0;
  const int exports_before = app->exports_done();
  while (seconds_since(t0) < 10.0) {
    auto p0 = std::chrono::steady_clock::now();
    slidestate::snapshot();
    slowest = std::max(slowest, seconds_since(p0));
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::printf("polling 10 s: %d snapshots, %d exports, slowest snapshot %.0f ms\n", polls,
              app->exports_done() - exports_before, slowest * 1000);

  // taps on the first, the middle and the last line of each box
  auto show = [&](int slide) {
    app->server()->set_delay(0);
    app->application()
        .get("ActiveWindow")
        .as_object()
        .get("View")
        .as_object()
        .call("GotoSlide", {slide});
    app->server()->set_delay(1);
  };
  nlohmann::ordered_json target;
  for (int s = 0; s < static_cast<int>(std::size(LINES)); ++s) {
    const int n = LINES[s];
    show(s + 1);
    calls = 0;
    t0 = std::chrono::steady_clock::now();
    int taps = 0;
    for (int line : {1, (n + 1) / 2, n}) {
      target = slidestate::locate(200.0 / 960, (20 + (line - 0.5) * 12) / 540);
      if (target["line"].get<int>() != line)
        std::printf("  the tap on line %d found line %d\n", line, target["line"].get<int>());
      ++taps;
    }
    std::printf("locate on a %d-line text box: %.1f ms and %.1f automation calls a tap\n", n,
                seconds_since(t0) * 1000 / taps, static_cast<double>(calls.load()) / taps);
  }
  show(3);
  target = slidestate::locate(200.0 / 960, (20 + 9.5 * 12) / 540); // line 10 of 20

  // one insertion whose paste lands 0.2 s after the call
  app->faults().late_paste = true;
  app->faults().late_paste_ms = 200;
  calls = 0;
  t0 = std::chrono::steady_clock::now();
  auto r = slidestate::insert(omml, target, std::nullopt);
  std::printf("insertion with a 0.2 s late paste: %.0f ms, %ld automation calls (%s)\n",
              seconds_since(t0) * 1000, calls.load(), r["kind"].get<std::string>().c_str());

  com::sim::set_sleep(nullptr);
  slidepaste::shutdown();
  app->quit();
  fs::remove_all(home);
  return 0;
}
