// Rendering a typical shape drawing as PNG and typical metafile pictures as bitmaps.
#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <sstream>

#include "docmirror/drawrender.h"
#include "docmirror/metafile.h"
#include "support/json.h"

namespace {

// A labelled flow chart of 300 x 160 pt: frames, an ellipse, connectors, a dashed line.
std::string flow_chart() {
  using qbl::json::Json;
  Json items = Json::array();
  // Each call appends two items, the frame and then its label over the same rectangle, so the four
  // calls below give eight items.
  auto box = [&](const char *kind, double x, double y, double w, double h, const char *label) {
    items.push_back({{"t", kind},
                     {"x", x},
                     {"y", y},
                     {"w", w},
                     {"h", h},
                     {"c", "#000000"},
                     {"lw", 0.75},
                     {"fill", "#DDEEFF"},
                     {"dash", nullptr}});
    items.push_back({{"t", "text"},
                     {"x", x},
                     {"y", y},
                     {"w", w},
                     {"h", h},
                     {"s", label},
                     {"sz", 10.5},
                     {"b", false}});
  };
  box("rect", 10, 10, 80, 40, "开始\nStart");
  box("ellipse", 110, 10, 80, 40, "判断 x > 0");
  box("rect", 210, 10, 80, 40, "结束");
  box("rect", 110, 100, 80, 40, "y = 2x + 1");
  // Rows are x1, y1, x2, y2, and each connector ends on a box edge: the first runs from 90 (10 +
  // 80) to 110 at mid-height 30 (10 + 40 / 2), the third from the ellipse's bottom at 50 down to
  // 100. Only the first row names std::array; the others take their type from it.
  for (auto [x1, y1, x2, y2] : {std::array{90.0, 30.0, 110.0, 30.0},
                                {190.0, 30.0, 210.0, 30.0},
                                {150.0, 50.0, 150.0, 100.0}})
    items.push_back({{"t", "line"},
                     {"x1", x1},
                     {"y1", y1},
                     {"x2", x2},
                     {"y2", y2},
                     {"c", "#000000"},
                     {"w", 1.0},
                     {"dash", nullptr}});
  items.push_back({{"t", "line"},
                   {"x1", 10},
                   {"y1", 150},
                   {"x2", 290},
                   {"y2", 150},
                   {"c", "#FF0000"},
                   {"w", 0.75},
                   {"dash", "dash"}});
  return qbl::json::canonical(Json{{"w", 300.0}, {"h", 160.0}, {"items", items}});
}

std::string fixture(const char *name) {
  // The path starts at the source directory, so the working directory does not matter. Binary mode
  // keeps the bytes unchanged, and a file that cannot be opened comes back as an empty string.
  std::ifstream in(std::string(QBL_SOURCE_DIR) + "/docmirror/tests/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_RenderPng(benchmark::State &state) {
  // Built once before the loop, so the time covers render_png alone and not the making of the
  // JSON.
  const std::string spec = flow_chart();
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::drawrender::render_png(spec));
}
BENCHMARK(BM_RenderPng)->Unit(benchmark::kMillisecond);

void BM_MetafileRender(benchmark::State &state, const char *name) {
  // Read before the loop to keep disk access out of the timing.
  const std::string data = fixture(name);
  for (auto _ : state) {
    auto img = qbl::metafile::render(data);
    // An empty result marks the run as failed, so its time is not reported as that of a real
    // render.
    if (!img)
      state.SkipWithError("no picture");
    benchmark::DoNotOptimize(img);
  }
}
// The second argument is the suffix of the reported name, as in BM_MetafileRender/formula_wmf; the
// third is passed on as the fixture's file name.
BENCHMARK_CAPTURE(BM_MetafileRender, formula_wmf, "formula.wmf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MetafileRender, formula_emf, "formula.emf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MetafileRender, drawing_wmf, "drawing.wmf")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
