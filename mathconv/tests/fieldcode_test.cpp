/*
 * Checks how Word EQ field codes turn into LaTeX, and what comes back when they cannot. A result
 * carries a kind beside its text: "math" for converted LaTeX, "text" for a field shown as written,
 * and none for a field that is not an EQ field. Tables compare the whole result, so kind and text
 * are tested together. The last test also listens to the log, because giving up on a field must
 * leave one warning.
 */
#include "mathconv/fieldcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/logsetup.h"

using qbl::fieldcode::convert_field;
using qbl::fieldcode::EqFieldResult;

namespace {

struct Case {
  std::string code;
  std::string latex;
};

// Wraps expected LaTeX as a full result, so that a row also fails when the text is right but the
// kind is not.
EqFieldResult math(std::string s) { return {"math", std::move(s)}; }

// The result of f and the records "qbl.fieldcode" logged while it ran.
template <typename F> std::pair<EqFieldResult, std::vector<qbl::logsetup::Record>> with_log(F f) {
  std::vector<qbl::logsetup::Record> records;
  // The handler writes into a local vector by reference, so it has to be removed before this
  // function returns. Filtering by logger name keeps records of other loggers out of the counts.
  int id = qbl::logsetup::add_handler([&](const qbl::logsetup::Record &r) {
    if (r.logger == "qbl.fieldcode")
      records.push_back(r);
  });
  EqFieldResult result = f();
  qbl::logsetup::remove_handler(id);
  return {result, records};
}

} // namespace

// The number of arguments decides the form. \f and \i fall back to their arguments joined by
// spaces unless they get two and three of them. \r takes its last argument as the radicand, so
// (a,b,c) gives \sqrt{c}, and \o uses the first and the last. EQ needs no space after it, which is
// why EQUATION leaves UATION.
TEST(Fieldcode, OperatorsConvert) {
  const Case cases[] = {
      {"EQ \\f(a,b)", "\\frac{a}{b}"},
      {"eq \\F(1,2)", "\\frac{1}{2}"},
      {"EQ \\r(,x)", "\\sqrt{x}"},
      {"EQ \\r(3,x)", "\\sqrt[3]{x}"},
      {"EQ \\r(x)", "\\sqrt{x}"},
      {"EQ \\r(a,b,c)", "\\sqrt{c}"},
      {"EQ x\\s\\do5(n)", "x_{n}"},
      {"EQ \\s\\up8(2)", "^{2}"},
      {"EQ \\s\\up(a,b)", "^{a,b}"},
      {"EQ \\o(a,b)", "\\overset{b}{a}"},
      {"EQ \\o(a,b,c)", "\\overset{c}{a}"},
      {"EQ \\o(a)", "a"},
      {"EQ \\i(0,1,x)", "\\int_{0}^{1}{x}"},
      {"EQ \\i\\su(1,n,k)", "\\int_{1}^{n}{k}"},
      {"EQ \\i(a,b)", "a b"},
      {"EQ \\f(a,b,c)", "a b c"},
      {"EQ \\f(1,2) \\* MERGEFORMAT", "\\frac{1}{2}"},
      {"EQ   \\f(  a ,  b  )", "\\frac{ a }{ b }"},
      {"EQ", ""},
      {"EQUATION", "UATION"},
      {"EQ \\f(\\r(,x),\\s\\up2(y))", "\\frac{\\sqrt{x}}{^{y}}"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(convert_field(c.code), math(c.latex)) << c.code;
}

TEST(Fieldcode, BracketsAndArrays) {
  // \co sets the columns and cells fill row by row: five cells with \co2 give two full rows and a
  // last row of one. Zero columns count as one, a single cell needs no array, and U+0663, the
  // Arabic-Indic digit three, is read as 3. A bracket named for one side only leaves the other as
  // a dot.
  const Case cases[] = {
      {"EQ \\a\\vs4\\al\\co1(x+y=1,x-y=3)", "\\begin{array}{l}x+y=1 \\\\ x-y=3\\end{array}"},
      {"EQ \\b\\lc\\{(\\a\\vs4\\al\\co1(x+y=1,x-y=3))",
       "\\left\\{ \\begin{array}{l}x+y=1 \\\\ x-y=3\\end{array} \\right."},
      {"EQ \\b\\lc\\(\\rc\\)(\\f(P,U))", "\\left( \\frac{P}{U} \\right)"},
      {"EQ \\b(x)", "\\left( x \\right)"},
      {"EQ \\b\\rc\\)(x)", "\\left. x \\right)"},
      {"EQ \\b\\bc\\[(x)", "\\left[ x \\right]"},
      {"EQ \\b\\bc\\<(x)", "\\left\\langle x \\right\\rangle"},
      {"EQ \\b\\lc\\{\\rc\\ (x)", "\\left\\{ x \\right."},
      {"EQ \\b\\LC\\{(x)", "\\left\\{ x \\right."},
      {"EQ \\b\\bc\\|(x)", "\\left| x \\right|"},
      {"EQ \\a\\co2(a,b,c,d,e)", "\\begin{array}{ll}a & b \\\\ c & d \\\\ e\\end{array}"},
      {"EQ \\a\\co2(x)", "x"},
      {"EQ \\a(, ,)", ""},
      {"EQ \\a\\co0(a,b)", "\\begin{array}{l}a \\\\ b\\end{array}"},
      {"EQ \\a\\co\u0663(a,b,c)", "\\begin{array}{lll}a & b & c\\end{array}"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(convert_field(c.code), math(c.latex)) << c.code;
}

// An operator that is unknown or lacks a proper argument list loses its backslash and the rest
// stays as text, while escaped brackets and backslashes become the plain characters.
TEST(Fieldcode, MalformedFieldsDegradeWithoutLosingContent) {
  const Case cases[] = {
      {"EQ \\x\\to(abc)", "xto(abc)"},
      {"EQ \\l(a,b)", "l(a,b)"},
      {"EQ \\d\\fo10()", "dfo10()"},
      {"EQ \\s\\up8", "sup8"},
      {"EQ \\f(1,2", "f(1,2"},
      {"EQ \\f(\\(a\\),b)", "\\frac{(a)}{b}"},
      {"EQ a\\\\b", "a\\b"},
      {"EQ a\\", "a\\"},
      {"EQ )(", ")("},
  };
  for (const auto &c : cases)
    EXPECT_EQ(convert_field(c.code), math(c.latex)) << c.code;
}

TEST(Fieldcode, GreekAndSymbolFontCharacters) {
  const Case cases[] = {
      {"EQ 2α+β", "2\\alpha +\\beta"},
      {"EQ \\f(\uF070,2)", "\\frac{\\pi }{2}"},
      {"EQ 2\uF0B4\uF061", "2\\times \\alpha"},
      {"EQ \\f\uF0281,2\uF029", "\\frac{1}{2}"},
      {"EQ φ－1", "\\varphi -1"},
      // A Symbol-font control word is never read as an operator, even after a backslash.
      {"EQ \\\uF066(x)", "\uF066(x)"},
      {"EQ \\\uF061(x)", "\\alpha (x)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(convert_field(c.code), math(c.latex)) << c.code;
}

// The missing kind tells these apart from a bare EQ, which is an equation with empty text.
TEST(Fieldcode, NonEqFieldsHaveNoKind) {
  for (const char *code : {"", "   ", "PAGE \\* MERGEFORMAT", "HYPERLINK \"x\"", "E"})
    EXPECT_EQ(convert_field(code), EqFieldResult{}) << code;
  EXPECT_EQ(qbl::fieldcode::eq_to_latex("PAGE"), "");
  EXPECT_EQ(qbl::fieldcode::eq_to_latex("EQ \\f(a,b)"), "\\frac{a}{b}");
}

TEST(Fieldcode, FieldsPastTheBoundsComeBackAsTextWithOneWarning) {
  std::string deep = "EQ ";
  // Five levels more than the bound, each a fraction with the next one as its denominator; the
  // second loop must close just as many.
  for (int i = 0; i < qbl::fieldcode::MAX_DEPTH + 5; ++i)
    deep += "\\f(a,";
  deep += "b";
  for (int i = 0; i < qbl::fieldcode::MAX_DEPTH + 5; ++i)
    deep += ")";
  deep += " \\* MERGEFORMAT";
  auto [r, log] = with_log([&] { return convert_field(deep); });
  ASSERT_EQ(r.kind, "text");
  // The text loses the three characters of "EQ " in front and the fifteen of the MERGEFORMAT
  // switch, with its leading space, at the end.
  EXPECT_EQ(r.text, deep.substr(3, deep.size() - 3 - 15));
  // ASSERT guards the reads of the first record below.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, qbl::logsetup::Level::WARNING);
  EXPECT_EQ(log[0].message,
            "EQ 域转换失败，按原文显示（域代码 " + std::to_string(r.text.size()) + " 字）");
  EXPECT_NE(log[0].failure, "");

  // The text keeps the Symbol-font control words, counted as characters.
  auto [cols, log2] = with_log([] { return convert_field("EQ \\a\\co65(\uF061,b)"); });
  EXPECT_EQ(cols, (EqFieldResult{"text", "\\a\\co65(\\alpha ,b)"}));
  ASSERT_EQ(log2.size(), 1u);
  EXPECT_EQ(log2[0].message, "EQ 域转换失败，按原文显示（域代码 18 字）");

  // 64 columns is still accepted, so this pins the bound from the other side: a math result and no
  // warning.
  auto [ok, quiet] = with_log([] { return convert_field("EQ \\a\\co64(a)"); });
  EXPECT_EQ(ok, math("a"));
  EXPECT_TRUE(quiet.empty());
}
