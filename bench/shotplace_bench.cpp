// The formulas of a photographed page put into the documents in one office task, each
// automation call costing 1 ms: 5, 10, 20 and 40 formulas onto a slide stacked and as in the
// photo, and twenty at the writer's caret one per line. Prints the time and the automation
// calls of each batch, and the calls per formula.
#include "bench/simwriter.h"
#include "mathconv/converter.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/tests/deck_fixture.h"
#include "photo/shotplace.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/win/input.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

using namespace qbl;
namespace fs = std::filesystem;

namespace {

// Both the size of the writer's batch and the divisor of its per-formula figures, so the list
// given to writer_batch has to hold this many.
constexpr int FORMULAS = 20;
constexpr int BATCHES[] = {5, 10, 20, 40};
// Raised by the sleep hook that count_calls installs and zeroed by timed, so each printed figure
// covers one batch.
std::atomic<long> calls{0};

// The index goes into the subscript, so no two formulas of a batch are the same.
std::vector<std::string> formulas(int n = FORMULAS) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(converter::latex_to_omml("x_{" + std::to_string(i) + "}^{2}+\\frac{a}{b}"));
  return out;
}

// The boxes of n lines in two columns of a page.
std::vector<slotplan::NormBox> page_boxes(int n) {
  // Boxes are fractions of the page, filled row by row: even indexes go to the left column, odd
  // ones to the right. An odd n leaves the last row half filled. For n = 5 there are 3 rows and
  // step is 0.3, so the last box spans x 0.08 to 0.38 and y 0.65 to 0.83.
  std::vector<slotplan::NormBox> out;
  const double step = 0.9 / ((n + 1) / 2);
  for (int i = 0; i < n; ++i) {
    const double x = i % 2 ? 0.55 : 0.08, y = 0.05 + step * (i / 2);
    out.push_back({x, y, x + 0.3, y + step * 0.6});
  }
  return out;
}

// Runs f once and reads the count only after it returns; f's string ends the printed line. n must
// not be zero, as the per-formula figures divide by it.
template <class F> void timed(const std::string &what, int n, F &&f) {
  calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string result = f();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s: %.0f ms, %ld automation calls, %.1f calls and %.1f ms per formula (%s)\n",
              what.c_str(), ms, calls.load(), static_cast<double>(calls.load()) / n, ms / n,
              result.c_str());
}

void count_calls() {
  // The hook replaces the simulator's sleep, so it must wait itself, or the delay set on the
  // server would be counted but cost no time.
  com::sim::set_sleep([](unsigned ms) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
}

void slide_batches() {
  win::input::reset();
  slidepaste::detail::reset();
  slidepaste::detail::set_sleep([](double) {});
  auto app = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
  const auto deck = fs::path(officesim::documents_dir()) / "bench.pptx";
  // a fresh pair of slides for every batch size: the first stacked, the second as in the photo
  std::vector<std::vector<std::string>> slides;
  // This order must match the loops below: batch b takes slide 2b + 1 stacked and 2b + 2 as in the
  // photo, so 20 formulas use slides 5 and 6.
  for (int b = 0; b < static_cast<int>(std::size(BATCHES)); ++b) {
    slides.push_back({deckfixture::text_box(2, "标题", 60, 30, 840, 60, {"课堂练习"})});
    slides.push_back({});
  }
  deckfixture::write_deck(slidepaste::TEMPLATE(), deck.string(), slides);
  app->open(deck.string());
  count_calls();
  int slide = 1;
  for (int n : BATCHES) {
    // Converted before the clock starts, so the figures leave out the LaTeX conversion.
    const auto ommls = formulas(n);
    for (const bool photo : {false, true}) {
      // Turning to the next slide is preparation, so it runs without the delay, which returns just
      // before the measurement.
      app->server()->set_delay(0);
      app->application()
          .get("ActiveWindow")
          .as_object()
          .get("View")
          .as_object()
          .call("GotoSlide", {slide++});
      app->server()->set_delay(1);
      const std::string what =
          std::to_string(n) + " formulas onto a slide, " + (photo ? "as in the photo" : "stacked");
      timed(what, n, [&] {
        auto r = photo ? shotplace::insert_ppt(ommls, "photo", page_boxes(n), 0.75)
                       : shotplace::insert_ppt(ommls);
        return "count " + r["count"].dump() +
               (photo ? ", size " + r["size"].dump() : ", crowded " + r["crowded"].dump());
      });
    }
  }
  // Removed first, so closing down does not go through the counting hook.
  com::sim::set_sleep(nullptr);
  slidepaste::shutdown();
  app->quit();
}

void writer_batch(const std::vector<std::string> &ommls) {
  docpaste::set_binder([] { return anchorfind::resolve_window(); });
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
  writer->set_autosave(false);
  writer->application().put("Visible", true);
  officesim::SimDocument doc = writer->add();
  doc.set_text("笔记");
  // An empty selection after the two characters of the text, which puts the caret at its end.
  doc.select(2, 2);
  writer->server()->set_delay(1);
  count_calls();
  timed("20 formulas into the writer", FORMULAS, [&] {
    auto r = shotplace::insert_word(ommls);
    return "count " + r["count"].dump();
  });
  com::sim::set_sleep(nullptr);
  docpaste::shutdown();
  writer->quit();
}

} // namespace

int main() {
  // The process id keeps the folders of simultaneous runs apart.
  auto home = fs::temp_directory_path() / ("qbl-shotplace-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("QBL_HOME", home.c_str(), 1);
  com::sim::reset();
  win::desktop::reset();
  com::CoInitialize();
  slide_batches();
  writer_batch(formulas());
  officesim::reset();
  com::CoUninitialize();
  fs::remove_all(home);
  return 0;
}
