#pragma once
// What the tablet's KaTeX (the build its pages load) says of LaTeX the program sends it.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace qbl::katex_render {

inline const std::string KATEX = QBL_SOURCE_DIR "/web/static/katex/katex.min.js";

// One entry for each formula: empty when KaTeX typesets it, else KaTeX's error. Throws when
// node cannot run the check.
inline std::vector<std::string> refusals(const std::vector<std::string> &latex) {
  process::Spec spec;
  spec.argv = {"node", QBL_SOURCE_DIR "/mathconv/tests/katex_render.js", KATEX};
  for (const std::string &l : latex)
    spec.input += nlohmann::json(l).dump() + "\n";
  spec.timeout = 300;
  const process::Result r = process::run(spec);
  if (r.returncode != 0)
    throw std::runtime_error("node failed: " + r.err);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = r.out.substr(start, end - start);
    out.push_back(line == "ok" ? std::string() : nlohmann::json::parse(line).get<std::string>());
  }
  if (out.size() != latex.size())
    throw std::runtime_error("node answered " + std::to_string(out.size()) + " of " +
                             std::to_string(latex.size()) + " formulas");
  return out;
}

} // namespace qbl::katex_render
