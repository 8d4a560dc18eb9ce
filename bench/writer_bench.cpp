// Insertion at the anchor and undo of it in a simulated document of 1,000 equations, each
// automation call costing an injected latency; counts the calls into the writer.
#include <benchmark/benchmark.h>

#include "bench/simwriter.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace qbl;

namespace {

// Measures how long an equation insertion and its undo take, and how many calls they make, when
// each call to the simulated writer is slow. Both benchmarks build a fresh Scene, select position
// 5, insert through anchorfind and then undo. The shared counter round_trips is read only as a
// difference around the step of interest, so calls made during set-up or selection stay out of the
// figures.
const std::string OMATH = "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/"
                          "2006/math\"><m:r><m:t>x+1</m:t></m:r></m:oMath>";
constexpr auto LATENCY = std::chrono::microseconds(500);
std::atomic<long> round_trips{0};

struct Scene {
  std::shared_ptr<officesim::SimWriter> writer;
  std::unique_ptr<officesim::SimDocument> doc;
  Scene() {
    writer = benchsim::start_writer("qbl-writer-bench");
    writer->application().put("Visible", true);
    doc = std::make_unique<officesim::SimDocument>(writer->add());
    doc->set_text("Equations follow.");
    for (int i = 0; i < 1000; ++i)
      doc->insert_omml(static_cast<long>(doc->text().size()) - 1, OMATH);
    writer->server()->set_delay(1);
    // Comes after the thousand insertions above, so building the document runs before the latency
    // is in place.
    benchsim::slow_calls(round_trips, LATENCY);
  }
  ~Scene() { benchsim::stop_writer(); }
};

void BM_InsertAtAnchorThenUndo(benchmark::State &state) {
  Scene scene;
  long inserts = 0, undos = 0;
  for (auto _ : state) {
    scene.doc->select(5, 5);
    long before = round_trips;
    anchorfind::insert_omml_at_anchor(OMATH);
    long mid = round_trips;
    anchorfind::undo();
    inserts += mid - before;
    undos += round_trips - mid;
  }
  // The totals cover the whole run, so they are divided back to one insertion: 240 calls over 20
  // iterations show as 12.
  state.counters["insert_round_trips"] = benchmark::Counter(double(inserts) / state.iterations());
  state.counters["undo_round_trips"] = benchmark::Counter(double(undos) / state.iterations());
  state.counters["equations"] = scene.doc->omaths();
}
BENCHMARK(BM_InsertAtAnchorThenUndo)->Unit(benchmark::kMillisecond)->Iterations(20);

// The equation moved by typing in front of it: undo searches the whole document.
void BM_UndoAfterTextTypedInFront(benchmark::State &state) {
  Scene scene;
  long undos = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scene.doc->select(5, 5);
    anchorfind::insert_omml_at_anchor(OMATH);
    // Two characters at position 0 shift everything behind them by two. These calls run with the
    // clock paused and before the counter is read, so they cost the result nothing.
    scene.doc->object().call("Range", {0, 0}).as_object().call("InsertAfter", {"ab"});
    state.ResumeTiming();
    long before = round_trips;
    anchorfind::undo();
    undos += round_trips - before;
  }
  state.counters["undo_round_trips"] = benchmark::Counter(double(undos) / state.iterations());
}
BENCHMARK(BM_UndoAfterTextTypedInFront)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
BENCHMARK_MAIN();
