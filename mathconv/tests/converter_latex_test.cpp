// The whole pipeline, LaTeX in and OMML out, on formulas users type every day.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "mathconv/tests/corpus.h"
#include "mathconv/tests/omml_strings.h"
#include "support/digest.h"

using namespace omml_strings;
using qbl::converter::latex_to_omml;

namespace {

struct Formula {
  std::string latex;
  std::vector<std::string> holds; // fragments the OMML must contain
};

const std::string SUP2 = el("sup", r("2"));

// Each formula converts to one root element, unindented, characters as themselves, holding its
// fragments.
void expect_holds(const std::vector<Formula> &formulas) {
  for (const Formula &f : formulas) {
    std::string out;
    try {
      out = latex_to_omml(f.latex);
    } catch (const std::exception &e) {
      ADD_FAILURE() << f.latex << ": " << e.what();
      continue;
    }
    EXPECT_EQ(out.rfind("<m:oMath", 0), 0u) << f.latex << "\n" << out;
    EXPECT_EQ(out.find('\n'), std::string::npos) << f.latex;
    EXPECT_EQ(out.find("&#"), std::string::npos) << f.latex << "\n" << out;
    for (const std::string &frag : f.holds)
      EXPECT_NE(out.find(frag), std::string::npos) << f.latex << " lacks " << frag << "\n" << out;
  }
}

} // namespace

TEST(ConverterLatex, CommonFormulas) {
  const std::string half = frac("bar", r("1"), r("2"));
  const std::vector<Formula> formulas = {
      {"x", {om(r("x"))}},
      {"x+y=z", {om(r("x+y=z"))}},
      {"2x+3", {r("2x+3")}},
      {"x^2", {el("sSup", el("e", r("x")) + SUP2)}},
      {"x_i", {el("sSub", el("e", r("x")) + el("sub", r("i")))}},
      {"x_i^2", {el("sSubSup", el("e", r("x")) + el("sub", r("i")) + SUP2)}},
      {"E=mc^2", {r("E=m"), el("sSup", el("e", r("c")) + SUP2)}},
      {"a^2+b^2=c^2", {el("sSup", el("e", r("a")) + SUP2), r("+")}},
      {"\\frac{1}{2}", {half}},
      {"\\frac{a+b}{c}", {frac("bar", r("a+b"), r("c"))}},
      {"\\dfrac{1}{2}", {"<m:f>", r("1"), r("2")}},
      {"\\tfrac{1}{2}", {"<m:f>", r("1"), r("2")}},
      {"\\binom{n}{k}", {val("type", "noBar"), r("n"), r("k")}},
      {"\\sqrt{x}", {rad(true, "", r("x"))}},
      {"\\sqrt[3]{x}", {rad(false, r("3"), r("x"))}},
      {"x=\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}", {"<m:f>", "<m:rad>", r("2a"), "\u00B1"}},
      {"\\sum_{i=1}^{n} i", {val("chr", "\u2211"), el("sub", r("i=1")), el("sup", r("n"))}},
      {"\\sum_{k=0}^{\\infty} x^k",
       {val("chr", "\u2211"), "\u221E</m:t></m:r></m:sup><m:e><m:sSup>"}},
      {"\\prod_{i=1}^{n} a_i", {val("chr", "\u220F"), "<m:e><m:sSub>"}},
      {"\\int_0^1 x\\,dx", {val("chr", "\u222B"), el("sub", r("0")), el("sup", r("1"))}},
      {"\\iint_D f", {val("chr", "\u222C")}},
      {"\\oint_C F", {val("chr", "\u222E")}},
      {"\\bigcup_{i} A_i", {val("chr", "\u22C3")}},
      {"\\lim_{x\\to 0} f(x)", {"<m:limLow>", rs("p", "lim"), "\u2192"}},
      {"\\sin x", {rs("p", "sin")}},
      {"\\log_2 8=3", {rs("p", "log")}},
      {"\\alpha+\\beta=\\gamma", {r("\u03B1+\u03B2=\u03B3")}},
      {"\\pi r^2", {r("\u03C0") + el("sSup", el("e", r("r")) + SUP2)}},
      {"a\\times b\\div c", {"\u00D7", "\u00F7"}},
      {"a\\leq b\\geq c\\neq d", {"\u2264", "\u2265", "\u2260"}},
      // the delimiter holds its content as one cell: "+" is no separator
      {"\\left(x+y\\right)", {d({{"sepChr", ""}}, {r("x+y")})}},
      {"\\left[a,b\\right]", {"<m:d>", val("begChr", "["), val("endChr", "]")}},
      {"\\left\\{x\\right\\}", {"<m:d>", val("begChr", "{"), val("endChr", "}")}},
      {"|x|", {"|"}},
      {"\\vec{v}", {el("acc", el("accPr", val("chr", "\u20D7")) + el("e", r("v")))}},
      {"\\hat{x}", {el("acc", el("accPr", val("chr", "\u0302")) + el("e", r("x")))}},
      {"\\bar{x}", {el("bar", el("barPr", val("pos", "top")) + el("e", r("x")))}},
      {"\\overline{AB}", {"<m:bar>", val("pos", "top")}},
      {"\\dot{x}", {"<m:acc>", "\u0307"}},
      {"\\tilde{n}", {"<m:acc>", "\u0303"}},
      {"\\begin{pmatrix}1&2\\\\3&4\\end{pmatrix}",
       {"<m:m>", val("count", "2"), el("mr", el("e", r("1")) + el("e", r("2")))}},
      {"\\begin{cases}x&x>0\\\\-x&x\\le0\\end{cases}", {"<m:d>", val("begChr", "{"), "<m:m>"}},
      {"\\mathbb{R}", {rpr(val("scr", "double-struck") + val("sty", "p"), "R")}},
      {"\\mathbf{v}", {rs("b", "v")}},
      {"\\text{速度}", {nor("\u901F\u5EA6")}},
      {"v=\\frac{s}{t}\\text{，其中}t>0", {"\u5176\u4E2D"}},
      {"速度", {rs("p", "\u901F\u5EA6")}},
      {"3\\,\\mathrm{kg}", {r("3"), nor("\u2009")}},
      {"f'(x)", {"\u2032"}},
      {"\\angle ABC=90^\\circ", {"\u2220", "\u2218"}},
      {"\\triangle ABC\\sim\\triangle DEF", {"\u25B3"}},
      {"\\forall x\\in A,\\exists y", {"\u2200", "\u2208", "\u2203"}},
  };
  expect_holds(formulas);
}

TEST(ConverterLatex, SurroundingWhiteSpaceIsTrimmed) {
  EXPECT_EQ(latex_to_omml(" \t\\frac{1}{2}\n\u3000"), latex_to_omml("\\frac{1}{2}"));
}

TEST(ConverterLatex, ErrorsReachTheCallerWithTheirKind) {
  try {
    latex_to_omml(" \t\n");
    ADD_FAILURE() << "blank LaTeX converted";
  } catch (const qbl::errors::BadValueError &e) {
    EXPECT_STREQ(e.what(), "LaTeX 为空");
    EXPECT_EQ(qbl::userfaults::friendly(std::current_exception())["code"], "bad_input");
  }
  try {
    latex_to_omml("\\frac{1}{");
    ADD_FAILURE() << "broken LaTeX converted";
  } catch (const qbl::errors::LatexSyntaxError &) {
    EXPECT_EQ(qbl::userfaults::friendly(std::current_exception())["code"], "bad_latex");
  }
}

TEST(ConverterLatex, WholeCorpusConverts) {
  std::ifstream in(QBL_SOURCE_DIR "/bench/corpus/formulas.txt");
  ASSERT_TRUE(in);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '%')
      continue;
    ++n;
    try {
      const std::string out = latex_to_omml(line);
      EXPECT_EQ(out.rfind("<m:oMath", 0), 0u) << line;
    } catch (const std::exception &e) {
      ADD_FAILURE() << line << ": " << e.what();
    }
  }
  EXPECT_GT(n, 100);
}

// LaTeX reaches eqforge as the converter's own tree, not as MathML text; both ways give the
// same OMML, also for a formula after one that was refused.
TEST(ConverterLatex, OwnTreeGivesWhatTheMathmlTextGives) {
  using qbl::converter::latex_to_mathml;
  using qbl::converter::detail::mathml_text_to_omml;
  std::vector<std::string> formulas = qbl::corpus::formulas();
  // spaces, bars, accents and mixed CJK tokens are what the normalisation rewrites
  for (const char *f :
       {"a\\quad b\\,c\\ d\\hspace{3em}e", "\\bar{x}+\\underline{y}+\\hat{z}",
        "\\overline{ab}\\vec{v}\\tilde{n}", "x_{速度2}=中文ab中", "\\mathrm{长度L}\\text{中}1"})
    formulas.emplace_back(f);
  for (const std::string &f : formulas) {
    EXPECT_EQ(latex_to_omml(f), mathml_text_to_omml(latex_to_mathml(f))) << f;
    EXPECT_THROW(latex_to_omml(f + "{"), qbl::errors::LatexSyntaxError) << f;
  }
}

// Speed work on the pipeline must not move a byte of its output: every corpus formula's OMML is
// pinned by its MD5. After a deliberate change of output, QBL_REFRESH_DIGESTS=1 rewrites the file.
TEST(ConverterLatex, CorpusOutputMatchesPinnedDigests) {
  const std::string path = QBL_SOURCE_DIR "/mathconv/tests/fixtures/corpus_omml.md5";
  std::ifstream in(QBL_SOURCE_DIR "/bench/corpus/formulas.txt");
  ASSERT_TRUE(in);
  std::vector<std::pair<std::string, std::string>> now; // latex, digest of its OMML
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '%')
      continue;
    std::string out;
    try {
      out = latex_to_omml(line);
    } catch (const std::exception &e) {
      out = std::string("error: ") + e.what();
    }
    now.emplace_back(line, qbl::digest::md5_hex(out));
  }
  if (std::getenv("QBL_REFRESH_DIGESTS")) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    for (const auto &[latex, md5] : now)
      o << md5 << "  " << latex << "\n";
    ASSERT_TRUE(o.good());
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream pinned(path, std::ios::binary);
  ASSERT_TRUE(pinned) << path;
  std::map<std::string, std::string> want;
  for (std::string line; std::getline(pinned, line);)
    if (line.size() > 34)
      want[line.substr(34)] = line.substr(0, 32);
  for (const auto &[latex, md5] : now) {
    const auto it = want.find(latex);
    if (it == want.end())
      ADD_FAILURE() << "no pinned digest for " << latex;
    else
      EXPECT_EQ(md5, it->second) << latex;
  }
  // a pinned formula no longer in the corpus is a stale line
  const std::map<std::string, std::string> distinct(now.begin(), now.end());
  EXPECT_EQ(want.size(), distinct.size());
}

// The angle brackets stretch as one delimiter in either spelling (the LaTeX converter writes
// \langle as U+27E8), with \left and \right and as a group's bare brackets.
TEST(ConverterLatex, AngleBracketsInEitherSpellingAreOneDelimiter) {
  auto angled = [](const std::string &cell) {
    return d({{"begChr", "\u27E8"}, {"sepChr", ""}, {"endChr", "\u27E9"}}, {cell});
  };
  const std::pair<const char *, std::string> cases[] = {
      {R"(\left\langle \frac{a}{b}\right\rangle)", angled(frac("bar", r("a"), r("b")))},
      {R"(\left\langle a,b\right\rangle)", angled(r("a,b"))},
      {R"({\langle a\rangle})", angled(r("a"))},
      {R"(\left< a\right>)", d({{"begChr", "&lt;"}, {"sepChr", ""}, {"endChr", "&gt;"}}, {r("a")})},
  };
  for (const auto &[latex, omml] : cases)
    EXPECT_EQ(latex_to_omml(latex), om(omml)) << latex;
}

// A width is turned into em before its space is chosen, whatever its unit: under 0.3em it is a
// thin space, wider the spaces that make it up; zero and negative widths leave the plain space,
// which the run's text does not keep.
TEST(ConverterLatex, SpacesOfEveryUnitAreChosenByTheirWidthInEm) {
  const std::pair<const char *, std::string> cases[] = {
      {R"(a\hspace{2pt}b)", nor("\u2009")},
      {R"(a\hspace{1mm}b)", nor("\u2009")},
      {R"(a\mkern3mu b)", nor("\u2009")},
      {R"(a\,b)", nor("\u2009")},
      {R"(a\hspace{5pt}b)", nor("\u2002")},
      {R"(a\hspace{10pt}b)", nor("\u2003")},
      {R"(a\hspace{0.2in}b)", nor("\u2003\u2004")},
      {R"(a\hspace{0pt}b)", nor("")},
      {R"(a\!b)", nor("")},
  };
  for (const auto &[latex, space] : cases)
    EXPECT_EQ(latex_to_omml(latex), om(r("a") + space + r("b"))) << latex;
}

TEST(ConverterLatex, ThreadsConvertIndependently) {
  const std::vector<std::string> latex = {"\\frac{a}{b}", "\\sum_{i=1}^{n} i^2", "\\sqrt{x}",
                                          "\\text{中}"};
  std::vector<std::string> want;
  for (const std::string &l : latex)
    want.push_back(latex_to_omml(l));
  std::vector<int> bad(latex.size(), 0);
  std::vector<std::thread> threads;
  for (size_t j = 0; j < latex.size(); ++j)
    threads.emplace_back([&, j] {
      for (int k = 0; k < 200; ++k)
        if (latex_to_omml(latex[j]) != want[j])
          ++bad[j];
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(bad, std::vector<int>(latex.size(), 0));
}

// What the formula says reaches the OMML: colour, visible spaces, angle fences, the whole
// operand of a big operator, a closing control space.
TEST(ConverterLatex, TheOmmlKeepsWhatTheFormulaSays) {
  const std::vector<Formula> formulas = {
      {R"(\textcolor{red}{x}+y)",
       {R"(<w:rPr><w:color w:val="FF0000"/></w:rPr><m:t>x</m:t>)", r("+y")}},
      {R"(\color{#0a0}ab)", {R"(<w:color w:val="00AA00"/></w:rPr><m:t>ab</m:t>)"}},
      {R"(a\quad b)", {"<m:t>\u2003</m:t>"}},
      {R"(a\qquad b)", {"<m:t>\u2003\u2003</m:t>"}},
      {R"(a\hspace{0.5em}b)", {"<m:t>\u2002</m:t>"}},
      {R"(x\ )", {r("x"), "<m:t>\u2004</m:t>"}},
      {R"(a~b)", {"<m:t>\u2004</m:t>"}},
      {R"(\left\langle x\right\rangle)", {"⟨", "⟩"}},
      {R"(\bigl\langle x\bigr\rangle)", {"⟨", "⟩"}},
      {R"(\sum_{i=1}^n(x_i-\bar x)^2)", {"</m:e></m:nary></m:oMath>"}},
      {R"(\int_0^1 f(x)\,dx)",
       {el("e", r("f(x)") + el("r", el("rPr", "<m:nor/>") + el("t", "\u2009")) + r("dx")) +
        "</m:nary>"}},
      {R"(\sum_i a_i b_i = c)",
       {el("e", el("sSub", el("e", r("a")) + el("sub", r("i"))) +
                    el("sSub", el("e", r("b")) + el("sub", r("i")))) +
            "</m:nary>",
        r("=c")}},
      {R"(\sum_{k=1}^{n}k=n)", {el("e", r("k")) + "</m:nary>" + r("=n")}},
      {R"(\sum_i(a+b)^2+c)", {"</m:nary>" + r("+c")}},
      // the bracket is one delimiter, its script over the whole of it, its content one cell
      {R"(\sum_{i=1}^n(x_i-\bar x)^2)",
       {el("e",
           el("sSup", el("e", d({{"sepChr", ""}},
                                {el("sSub", el("e", r("x")) + el("sub", r("i"))) + r("−") +
                                 el("bar", el("barPr", val("pos", "top")) + el("e", r("x")))})) +
                          SUP2)) +
        "</m:nary>"}},
      {R"(\sum_i(a-b))", {el("e", d({{"sepChr", ""}}, {r("a−b")})) + "</m:nary>"}},
      {R"(|x-1|=2)", {d({{"begChr", "|"}, {"sepChr", ""}, {"endChr", "|"}}, {r("x−1")}) + r("=2")}},
  };
  for (const Formula &f : formulas) {
    const std::string out = latex_to_omml(f.latex);
    for (const std::string &h : f.holds)
      EXPECT_NE(out.find(h), std::string::npos) << f.latex << "\n  lacks " << h << "\n  in " << out;
    EXPECT_EQ(out.find("&lt;"), std::string::npos) << f.latex;
  }
  EXPECT_EQ(latex_to_omml("x").find("xmlns:w"), std::string::npos)
      << "w: is declared only when used";
}

// What papers write beside the formula itself: defined operators and environments, definitions
// spread over lines with comments between their braces, unicode-math alphabets.
TEST(ConverterLatex, ConstructsOfPapersInsert) {
  const std::vector<Formula> formulas = {
      {R"(\ensuremath{x^2}+\ensuremath y)", {el("sSup", el("e", r("x")) + SUP2) + r("+y")}},
      {R"(\DeclareMathOperator{\tr}{tr}\tr A)",
       {el("func", el("fName", rs("p", "tr")) + el("e", r("A")))}},
      // the starred form takes its limits below
      {R"(\DeclareMathOperator*{\esssup}{ess\,sup}\esssup_{x} f)",
       {el("fName", el("limLow", el("e", rs("p", "ess\u2009sup")) + el("lim", r("x"))))}},
      {R"(\overbracket{ab}+\underbracket[1pt]{c})",
       {el("acc", el("accPr", val("chr", "⎴")) + el("e", r("ab"))),
        el("limLow", el("e", r("c")) + el("lim", r("⎵")))}},
      {R"(\mathbfup{v}\mathbfit{w}\mathsfup{ab}\mathbfsfup{C}\mathbfsfit{d}\symcal{L}\mathbffrak{g})",
       {rs("b", "v") + rs("bi", "w") + rpr(val("scr", "sans-serif") + val("sty", "p"), "ab") +
        rpr(val("scr", "sans-serif") + val("sty", "b"), "C") +
        rpr(val("scr", "sans-serif") + val("sty", "bi"), "d") + rpr(val("scr", "script"), "L") +
        rpr(val("scr", "fraktur") + val("sty", "b"), "g")}},
      {"\\renewcommand{\\vec}[1]% a bold vector\n  {\\mathbf{#1}}\n\\vec{v}", {om(rs("b", "v"))}},
      {"\\newcommand{\\R}{\\mathbb{R}} % the reals\n\\R",
       {rpr(val("scr", "double-struck") + val("sty", "p"), "R")}},
      {"\\newenvironment{brak}%\n  {\\left[}% open\n  {\\right]}\n\\begin{brak}x\\end{brak}",
       {om(d({{"begChr", "["}, {"sepChr", ""}, {"endChr", "]"}}, {r("x")}))}},
      {R"(\newenvironment{pair}[1][0]{\left(#1,}{\right)}\begin{pair}y\end{pair})",
       {d({{"sepChr", ""}}, {r("0,y")})}},
      // one line keeps % as the percent sign it was typed as
      {"50%", {om(r("50%"))}},
  };
  expect_holds(formulas);
  for (const char *bad : {R"(\newenvironment{matrix}{}{})", R"(\DeclareMathOperator{\sin}{x})",
                          R"(\newenvironment{a}{(}{)}\begin{a}x)"})
    EXPECT_THROW(latex_to_omml(bad), qbl::errors::LatexSyntaxError) << bad;
}

// A preamble's \DeclareMathOperator or \newcommand takes effect for a name LaTeX (kernel and
// amsmath) leaves undefined, even where the vocabulary has the name from KaTeX, and is refused,
// as LaTeX refuses it, for a name LaTeX defines or the formula defined already; \providecommand
// defines only a name that means nothing yet.
TEST(ConverterLatex, DefinitionsTakeEffectWhereLatexLeavesTheNameUndefined) {
  const std::vector<Formula> defined = {
      {R"(\DeclareMathOperator*\argmax{argmax}\argmax_x f)",
       {el("limLow", el("e", rs("p", "argmax")) + el("lim", r("x")))}},
      {R"(\DeclareMathOperator{\argmin}{arg\,min}\argmin_x f)",
       {el("sSub", el("e", rs("p", "arg\u2009min")) + el("sub", r("x")))}},
      {R"(\DeclareMathOperator{\plim}{P-lim}\plim X)", {rs("p", "P"), rs("p", "lim")}},
      {R"(\DeclareMathOperator{\R}{R}\R x)", {el("fName", rs("p", "R"))}},
      {R"(\newcommand{\argmax}{\mathrm{am}}\argmax)", {om(rs("p", "am"))}},
      {R"(\providecommand{\csch}{\operatorname{csch}}\csch x)", {el("fName", rs("p", "csch"))}},
  };
  expect_holds(defined);
  const std::pair<const char *, const char *> refused[] = {
      {R"(\DeclareMathOperator{\sin}{x})", "\\DeclareMathOperator 不能重新定义已有的命令 \\sin"},
      {R"(\DeclareMathOperator*{\limsup}{ls})",
       "\\DeclareMathOperator* 不能重新定义已有的命令 \\limsup"},
      {R"(\DeclareMathOperator{\injlim}{x})",
       "\\DeclareMathOperator 不能重新定义已有的命令 \\injlim"},
      {R"(\DeclareMathOperator{\mathrm}{x})",
       "\\DeclareMathOperator 不能重新定义已有的命令 \\mathrm"},
      {R"(\DeclareMathOperator{\tr}{tr}\DeclareMathOperator{\tr}{tr})",
       "\\DeclareMathOperator 不能重新定义已有的命令 \\tr"},
      {R"(\newcommand{\frac}{x})",
       "\\newcommand 不能重新定义已有的命令 \\frac，请用 \\renewcommand"},
  };
  for (const auto &[latex, message] : refused) {
    try {
      latex_to_omml(latex);
      ADD_FAILURE() << latex << " converted";
    } catch (const qbl::errors::LatexSyntaxError &e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  // \providecommand leaves a name that means something already as it is, the vocabulary's too
  EXPECT_EQ(latex_to_omml(R"(\providecommand{\sin}{x}\sin)"), latex_to_omml(R"(\sin)"));
  EXPECT_EQ(latex_to_omml(R"(\providecommand{\cosec}{\operatorname{csc}}\cosec x)"),
            latex_to_omml(R"(\cosec x)"));
}
