// Frames of a simulated writer window 1400 px wide full of text: an unchanged window (capture,
// hash, 304) and one that changes before every frame (capture, hash, JPEG). Process CPU time
// counts the capture thread too; frames/s is the rate of whole frames.
#include <benchmark/benchmark.h>

#include "bench/simwriter.h"
#include "docmirror/windowgrab.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <cstdlib>
#include <filesystem>

using namespace qbl;

namespace {

struct Scene {
  std::shared_ptr<officesim::SimWriter> writer;
  std::unique_ptr<officesim::SimDocument> doc;
  std::string text;
  Scene() {
    writer = benchsim::start_writer("qbl-windowgrab-bench");
    doc = std::make_unique<officesim::SimDocument>(writer->add());
    for (int i = 0; i < 60; ++i)
      text += "第" + std::to_string(i) + "段：勾股定理 a^2+b^2=c^2，直角三角形的两条直角边。\n";
    doc->set_text(text);
    win::desktop::update_window(doc->frame_hwnd(), [](auto &s) { s.rect = {0, 0, 1400, 1000}; });
  }
  ~Scene() { officesim::reset(); }
};

void BM_FrameUnchanged(benchmark::State &state) {
  Scene scene;
  auto first = windowgrab::frame_jpeg(1400);
  for (auto _ : state) {
    auto f = windowgrab::frame_jpeg(1400, 72, first.hash);
    if (!f.ok || *f.changed)
      state.SkipWithError("the frame changed");
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_FrameChanging(benchmark::State &state) {
  Scene scene;
  std::optional<std::string> last;
  long bytes = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming(); // every line moves down or back up: a new picture
    scene.doc->set_text(i++ % 2 ? scene.text : "新的一行\n" + scene.text);
    state.ResumeTiming();
    auto f = windowgrab::frame_jpeg(1400, 72, last);
    if (!f.ok || !*f.changed)
      state.SkipWithError("no new frame");
    last = f.hash;
    bytes += f.data ? static_cast<long>(f.data->size()) : 0;
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["jpeg_kB"] = benchmark::Counter(bytes / 1024.0 / state.iterations());
}
BENCHMARK(BM_FrameChanging)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace

BENCHMARK_MAIN();
