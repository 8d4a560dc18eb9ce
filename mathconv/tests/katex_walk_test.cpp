// Every command and environment KaTeX accepts converts, read from the KaTeX release the page
// tests install (web/tests/package.json): the vocabulary users meet today.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "mathconv/tex2mml.h"

namespace {

const std::string KATEX =
    std::string(QBL_SOURCE_DIR) + "/web/tests/node_modules/katex/dist/katex.js";

// Refused on purpose: they link to or embed outside content, which has no place in an
// equation in a document.
const std::set<std::string> DELIBERATE = {
    "\\href",
    "\\url",
    "\\includegraphics",
    "\\htmlClass",
    "\\htmlData",
    "\\htmlId",
    "\\htmlStyle",
    // \not with no relation after it is a slip, refused with its own message
    "\\not",
};

// Not converted yet. Shrinks as the vocabulary grows: a command that starts to convert must
// leave this table.
const std::set<std::string> PENDING = {
#include "katex_pending.inc"
};

struct Use {
  std::string name;
  std::string latex;
};

// The uses the KaTeX build prints, and its version from the first line.
std::vector<Use> katex_uses(std::string &version) {
  std::string cmd = "node '" + std::string(QBL_SOURCE_DIR) +
                    "/mathconv/tests/katex_commands.js' '" + KATEX + "' 2>/dev/null";
  std::vector<Use> uses;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return uses;
  std::string all;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    all.append(buf, n);
  pclose(p);
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = all.substr(start, end - start);
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
      continue;
    if (line.rfind("%katex\t", 0) == 0)
      version = line.substr(tab + 1);
    else
      uses.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return uses;
}

TEST(KatexWalk, EveryCommandKatexAcceptsConverts) {
  ASSERT_TRUE(std::filesystem::exists(KATEX)) << KATEX << " is missing: run scripts/setup";
  std::string version;
  std::vector<Use> uses = katex_uses(version);
  ASSERT_GT(uses.size(), 1000u) << "the command list could not be read from " << KATEX;
  ASSERT_EQ(version.rfind("0.16.", 0), 0u) << "KaTeX " << version;
  std::vector<std::string> refused, now_converted, deliberate;
  size_t converted = 0;
  for (const Use &u : uses) {
    bool ok = true;
    try {
      qbl::tex2mml::latex_to_mathml(u.latex, true);
    } catch (const qbl::errors::LatexSyntaxError &) {
      ok = false;
    }
    converted += ok;
    if (!ok && DELIBERATE.count(u.name))
      deliberate.push_back(u.name);
    if (!ok && !DELIBERATE.count(u.name) && !PENDING.count(u.name))
      refused.push_back(u.name + "  (" + u.latex + ")");
    if (ok && PENDING.count(u.name))
      now_converted.push_back(u.name);
    if (ok && DELIBERATE.count(u.name))
      ADD_FAILURE() << u.name << " is meant to be refused";
  }
  std::string list;
  for (const auto &d : deliberate)
    list += " " + d;
  std::cout << "KaTeX " << version << ": " << converted << " of " << uses.size()
            << " commands and environments convert; refused on purpose:" << list << "\n";
  list.clear();
  for (const auto &r : refused)
    list += "\n  " + r;
  EXPECT_TRUE(refused.empty()) << refused.size() << " commands refused:" << list;
  list.clear();
  for (const auto &r : now_converted)
    list += " " + r;
  EXPECT_TRUE(now_converted.empty()) << "convert now, take them off the pending table:" << list;
}

} // namespace

namespace {

// The starred matrices take a column alignment and keep every cell of the plain ones.
TEST(KatexWalk, StarredMatrixKeepsItsCells) {
  using qbl::tex2mml::latex_to_mathml;
  EXPECT_EQ(latex_to_mathml(R"(\begin{pmatrix*}[r] 1 & -2 \\ 3 & 4 \end{pmatrix*})"),
            latex_to_mathml(R"(\begin{pmatrix} 1 & -2 \\ 3 & 4 \end{pmatrix})"));
  EXPECT_THROW(latex_to_mathml(R"(\begin{bmatrix*}[r 1 \end{bmatrix*})"),
               qbl::errors::LatexSyntaxError);
}

} // namespace
