// Documents per second through support/xml's strict and recovering parsers, each document
// parsed and freed, on one and on 8 threads: every XML path of the program goes through them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "support/xml.h"

namespace {

// A formula-sized MathML document, as the LaTeX converter writes them.
const std::string &mathml() {
  static const std::string text = [] {
    std::string s = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"inline\">";
    for (int i = 0; i < 8; ++i)
      s += "<mrow><mfrac><mi>a</mi><mn>2</mn></mfrac><mo>+</mo><msup><mi>x</mi><mn>3</mn></msup>"
           "</mrow>";
    return s + "</math>";
  }();
  return text;
}

// A run of document paragraphs, as the flow reader reads them.
const std::string &paragraphs() {
  static const std::string text = [] {
    std::string s = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                    "2006/main\"><w:body>";
    for (int i = 0; i < 40; ++i)
      s += "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Some "
           "text </w:t></w:r></w:p>";
    return s + "</w:body></w:document>";
  }();
  return text;
}

void BM_ParseStrict(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::xml::parse_strict(mathml()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ParseRecover(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::xml::parse_recover(paragraphs()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_ParseStrict)->Threads(1)->UseRealTime();
BENCHMARK(BM_ParseStrict)->Threads(8)->UseRealTime();
BENCHMARK(BM_ParseRecover)->Threads(1)->UseRealTime();
BENCHMARK(BM_ParseRecover)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
