// Equations per second for eqtotex: on the equations of the writer fixtures, and on the
// formula corpus after LaTeX-to-OMML conversion.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mathconv/eqlift.h"
#include "mathconv/eqtotex.h"
#include "support/text.h"
#include "support/xml.h"
#ifdef QBL_HAVE_CONVERTER
#include "mathconv/converter.h"
#endif

namespace {

// A file that cannot be opened reads as an empty string, not an error, so a missing corpus shows
// up as an equations counter of 0.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> fixture_equations() {
  std::vector<std::string> out;
  for (const char *name : {"libreoffice-document.xml", "pandoc-document.xml"}) {
    auto doc = qbl::xml::parse_strict(
        read_file(std::string(QBL_SOURCE_DIR) + "/mathconv/tests/fixtures/" + name));
    for (xmlNode *om :
         qbl::xml::descendants(xmlDocGetRootElement(doc.get()), qbl::eqlift::M_NS, "oMath")) {
      // Each equation moves to a document of its own: the copy redeclares on its root the
      // namespaces it inherited from the fixture, so the serialized string parses alone.
      auto copy = qbl::xml::new_doc();
      xmlNode *c = xmlDocCopyNode(om, copy.get(), 1);
      xmlDocSetRootElement(copy.get(), c);
      out.push_back(qbl::xml::serialize(c));
    }
  }
  return out;
}

// One iteration converts the whole list, so the time shown is per pass and the item rate is per
// equation: 40 equations over 1,000 iterations count as 40,000 items.
void run(benchmark::State &state, const std::vector<std::string> &equations) {
  size_t n = 0;
  for (auto _ : state) {
    for (const auto &e : equations)
      benchmark::DoNotOptimize(qbl::eqtotex::eqtotex(e));
    n += equations.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["equations"] = static_cast<double>(equations.size());
}

void BM_EqtotexWriterFixtures(benchmark::State &state) {
  // Static, because the library calls this function again while it settles the iteration count;
  // the fixtures are parsed once, before the timed loop.
  static const auto equations = fixture_equations();
  run(state, equations);
}
BENCHMARK(BM_EqtotexWriterFixtures);

#ifdef QBL_HAVE_CONVERTER
std::vector<std::string> corpus_equations() {
  std::vector<std::string> out;
  std::istringstream lines(read_file(std::string(QBL_SOURCE_DIR) + "/bench/corpus/formulas.txt"));
  for (std::string line; std::getline(lines, line);) {
    // Stripping comes first, so an indented % line is skipped too, while a formula starting with
    // \% stays.
    std::string latex = qbl::text::strip(line);
    if (latex.empty() || latex[0] == '%')
      continue;
    try {
      out.push_back(qbl::converter::latex_to_omml(latex));
    } catch (const std::exception &) {
      // formulas the forward converter refuses are not part of this measurement
    }
  }
  return out;
}

void BM_EqtotexCorpus(benchmark::State &state) {
  static const auto equations = corpus_equations();
  run(state, equations);
}
BENCHMARK(BM_EqtotexCorpus);
#endif

} // namespace

BENCHMARK_MAIN();
