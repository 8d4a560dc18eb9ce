#pragma once
// The formula corpus (bench/corpus/formulas.txt): one formula a line, "%" lines are comments.
#include <fstream>
#include <string>
#include <vector>

#include "support/text.h"

namespace qbl::corpus {

inline std::vector<std::string> formulas() {
  std::ifstream in(std::string(QBL_SOURCE_DIR) + "/bench/corpus/formulas.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::string latex = qbl::text::strip(line);
    if (!latex.empty() && latex[0] != '%')
      out.push_back(latex);
  }
  return out;
}

} // namespace qbl::corpus
