// LaTeX -> OMML -> LaTeX over the formula corpus: what comes back converts again, and most of it
// comes back identical after one more round.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mathconv/converter.h"
#include "mathconv/eqtotex.h"
#include "support/text.h"

namespace {

std::vector<std::string> corpus() {
  std::ifstream in(std::string(QBL_SOURCE_DIR) + "/bench/corpus/formulas.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::string latex = qbl::text::strip(line);
    if (!latex.empty() && latex[0] != '%')
      out.push_back(latex);
  }
  return out;
}

} // namespace

TEST(RoundTrip, CorpusLatexReadBackFromOmmlConvertsAgain) {
  const auto formulas = corpus();
  ASSERT_GT(formulas.size(), 100u);
  size_t stable = 0;
  for (const auto &latex : formulas) {
    std::string first, second;
    try {
      first = qbl::eqtotex::eqtotex(qbl::converter::latex_to_omml(latex));
    } catch (const std::exception &e) {
      ADD_FAILURE() << latex << ": " << e.what();
      continue;
    }
    try {
      second = qbl::eqtotex::eqtotex(qbl::converter::latex_to_omml(first));
    } catch (const std::exception &e) {
      ADD_FAILURE() << latex << " -> " << first << ": " << e.what();
      continue;
    }
    if (first == second)
      ++stable;
    else
      std::cout << "changed: " << latex << "\n  1: " << first << "\n  2: " << second << "\n";
  }
  std::cout << "round trip: " << stable << " of " << formulas.size()
            << " identical after one more round\n";
  RecordProperty("stable", static_cast<int>(stable));
  RecordProperty("formulas", static_cast<int>(formulas.size()));
}
