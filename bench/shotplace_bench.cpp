// Twenty formulas of a photographed page put into the documents in one office task, each
// automation call costing 1 ms: onto a slide stacked and as in the photo, and at the writer's
// caret one per line. Prints the time and the calls of each batch.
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
#include <thread>

using namespace qbl;
namespace fs = std::filesystem;

namespace {

constexpr int FORMULAS = 20;
std::atomic<long> calls{0};

std::vector<std::string> formulas() {
  std::vector<std::string> out;
  for (int i = 0; i < FORMULAS; ++i)
    out.push_back(converter::latex_to_omml("x_{" + std::to_string(i) + "}^{2}+\\frac{a}{b}"));
  return out;
}

// The boxes of twenty lines in two columns of a page.
std::vector<slotplan::NormBox> page_boxes() {
  std::vector<slotplan::NormBox> out;
  for (int i = 0; i < FORMULAS; ++i) {
    const double x = i % 2 ? 0.55 : 0.08, y = 0.05 + 0.09 * (i / 2);
    out.push_back({x, y, x + 0.3, y + 0.05});
  }
  return out;
}

template <class F> void timed(const char *what, F &&f) {
  calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string result = f();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s: %.0f ms, %ld automation calls, %.1f ms per formula (%s)\n", what, ms,
              calls.load(), ms / FORMULAS, result.c_str());
}

void count_calls() {
  com::sim::set_sleep([](unsigned ms) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
}

void slide_batches(const std::vector<std::string> &ommls) {
  win::input::reset();
  slidepaste::detail::reset();
  slidepaste::detail::set_sleep([](double) {});
  auto app = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
  const auto deck = fs::path(officesim::documents_dir()) / "bench.pptx";
  deckfixture::write_deck(slidepaste::TEMPLATE(), deck.string(),
                          {{deckfixture::text_box(2, "标题", 60, 30, 840, 60, {"课堂练习"})}, {}});
  app->open(deck.string());
  app->server()->set_delay(1);
  count_calls();
  timed("20 formulas onto a slide, stacked", [&] {
    auto r = shotplace::insert_ppt(ommls);
    return "count " + r["count"].dump() + ", crowded " + r["crowded"].dump();
  });
  app->server()->set_delay(0);
  app->application().get("ActiveWindow").as_object().get("View").as_object().call("GotoSlide", {2});
  app->server()->set_delay(1);
  timed("20 formulas onto a slide, as in the photo", [&] {
    auto r = shotplace::insert_ppt(ommls, "photo", page_boxes(), 0.75);
    return "count " + r["count"].dump() + ", size " + r["size"].dump();
  });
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
  doc.select(2, 2);
  writer->server()->set_delay(1);
  count_calls();
  timed("20 formulas into the writer", [&] {
    auto r = shotplace::insert_word(ommls);
    return "count " + r["count"].dump();
  });
  com::sim::set_sleep(nullptr);
  docpaste::shutdown();
  writer->quit();
}

} // namespace

int main() {
  auto home = fs::temp_directory_path() / ("qbl-shotplace-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("QBL_HOME", home.c_str(), 1);
  com::sim::reset();
  win::desktop::reset();
  com::CoInitialize();
  const auto ommls = formulas();
  slide_batches(ommls);
  writer_batch(ommls);
  officesim::reset();
  com::CoUninitialize();
  fs::remove_all(home);
  return 0;
}
