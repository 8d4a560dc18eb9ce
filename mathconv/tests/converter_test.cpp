/*
 * Checks the fixes made to a MathML tree before it becomes OMML, first alone and then on the way
 * from MathML text to OMML. The normalisation tests parse a fragment, let the tree be rewritten in
 * place and compare what libxml2 serializes; the pipeline tests compare the finished OMML. Results
 * are compared as exact strings, so the order of attributes and the spelling of empty elements
 * count. The cases share no state and can run in any order.
 */
#include "mathconv/converter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mathconv/tests/omml_strings.h"
#include "support/xml.h"

using namespace omml_strings;
using qbl::converter::detail::mathml_text_to_omml;

namespace {

// The root gives the fragment a parent, which a fix needs when it puts other elements in place of
// one; RootsStay passes bare elements to test the opposite. The body goes in unescaped, so it has
// to be well-formed markup.
std::string math(const std::string &body) {
  return "<math xmlns=\"" + MML + "\">" + body + "</math>";
}

// The MathML after normalisation, as libxml2 writes it.
std::string normalized(const std::string &mathml) {
  // The document owns the nodes, so doc has to live until the root is serialized.
  auto doc = qbl::xml::parse_strict(mathml);
  xmlNode *root = xmlDocGetRootElement(doc.get());
  // The same pointer must come back: callers may go on using the root they passed in.
  EXPECT_EQ(qbl::converter::normalize_mathml_tree(root), root);
  return qbl::xml::serialize(root);
}

// Both in and out are fragments without their root; the test adds it. The pipeline test reuses the
// type with MathML in and OMML out. The name shows up only in a failure message.
struct Case {
  std::string name, in, out;
};

// The expected side is wrapped but not parsed, so a case must spell it just as the serializer
// does: double quotes, an empty token as <mi/>, characters as themselves.
void check_normalized(const std::vector<Case> &cases) {
  for (const Case &c : cases)
    EXPECT_EQ(normalized(math(c.in)), math(c.out)) << c.name;
}

} // namespace

// A fix applies only when there are exactly two children and the second is an mo whose trimmed
// text is one known character; the last five cases each break one of these conditions and stay
// unchanged. A bar loses the old accent attributes of both elements and becomes a stretchy U+00AF,
// while an accent keeps its character, spaces included.
TEST(ConverterNormalize, AccentsAndBars) {
  const std::string x = "<mi>x</mi>";
  check_normalized({
      {"spaced circumflex marked", "<mover>" + x + "<mo> ^ </mo></mover>",
       "<mover accent=\"true\">" + x + "<mo> ^ </mo></mover>"},
      {"accent value replaced", "<mover accent=\"false\">" + x + "<mo>\u2192</mo></mover>",
       "<mover accent=\"true\">" + x + "<mo>\u2192</mo></mover>"},
      {"minus becomes a macron bar",
       "<mover accent=\"true\">" + x + "<mo accent=\"false\">\u2212</mo></mover>",
       "<mover>" + x + "<mo stretchy=\"true\">\u00AF</mo></mover>"},
      {"under bar", "<munder>" + x + "<mo>\u2015</mo></munder>",
       "<munder accentunder=\"true\">" + x + "<mo stretchy=\"true\">\u00AF</mo></munder>"},
      {"under tilde gets accent", "<munder>" + x + "<mo>~</mo></munder>",
       "<munder accent=\"true\">" + x + "<mo>~</mo></munder>"},
      {"three children", "<mover>" + x + "<mo>^</mo><mi>y</mi></mover>",
       "<mover>" + x + "<mo>^</mo><mi>y</mi></mover>"},
      {"second child not mo", "<mover>" + x + "<mi>^</mi></mover>",
       "<mover>" + x + "<mi>^</mi></mover>"},
      {"blank operator", "<mover>" + x + "<mo>  </mo></mover>",
       "<mover>" + x + "<mo>  </mo></mover>"},
      {"two characters", "<mover>" + x + "<mo>^^</mo></mover>",
       "<mover>" + x + "<mo>^^</mo></mover>"},
      {"other character", "<mover>" + x + "<mo>+</mo></mover>",
       "<mover>" + x + "<mo>+</mo></mover>"},
  });
}

TEST(ConverterNormalize, CjkUpright) {
  check_normalized({
      {"pure CJK", "<mi>\u4E2D\u6587</mi>", "<mi mathvariant=\"normal\">\u4E2D\u6587</mi>"},
      {"full-width letter", "<mi mathvariant=\"italic\">\uFF32</mi>",
       "<mi mathvariant=\"normal\">\uFF32</mi>"},
      {"full-width parenthesis", "<mi>\uFF08</mi>", "<mi mathvariant=\"normal\">\uFF08</mi>"},
      {"pure CJK mn stays mn", "<mn>\u4E8C</mn>", "<mn mathvariant=\"normal\">\u4E8C</mn>"},
      {"mn split into mi", "<mn>\u4E2D1</mn>", "<mi mathvariant=\"normal\">\u4E2D</mi><mi>1</mi>"},
      {"three runs, attributes dropped", "<mi mathvariant=\"bold\">\u4E2Da\u6587</mi><mo>+</mo>",
       "<mi mathvariant=\"normal\">\u4E2D</mi><mi>a</mi><mi "
       "mathvariant=\"normal\">\u6587</mi><mo>+</mo>"},
      {"Latin untouched", "<mi>ab1</mi><mi/>", "<mi>ab1</mi><mi/>"},
      {"astral ideograph is not CJK", "<mi>\U00020000</mi>", "<mi>\U00020000</mi>"},
      {"astral next to CJK splits", "<mi>\U00020000\u4E2D</mi>",
       "<mi>\U00020000</mi><mi mathvariant=\"normal\">\u4E2D</mi>"},
      {"mtext and mo untouched", "<mtext>\u4E2D</mtext><mo>\u3001</mo>",
       "<mtext>\u4E2D</mtext><mo>\u3001</mo>"},
      {"any namespace", "<x:mi xmlns:x=\"urn:x\">\u4E2D</x:mi>",
       "<x:mi xmlns:x=\"urn:x\" mathvariant=\"normal\">\u4E2D</x:mi>"},
  });
}

TEST(ConverterNormalize, SpacesBecomeText) {
  const std::string thin = "<mtext>\u2009</mtext>", space = "<mtext> </mtext>";
  // widths are compared in em whatever their unit; a word's width or more stays visible as
  // Unicode spaces of about that width, a smaller one as a thin space
  const std::string em = "<mtext>\u2003</mtext>", en = "<mtext>\u2002</mtext>";
  // U+2004 is a third of an em. The 0.2in case needs it: about 14.4pt is 1.44em at 10pt to the em,
  // which gives one em space and one third, and the small rest is dropped.
  const std::string third = "<mtext>\u2004</mtext>";
  // A null pointer stands for an absent width attribute and "" for an empty one; both end as a
  // plain space, like zero and negative widths. A number with no unit or an unknown one still
  // counts, as "0.1" and "0.2x" show.
  const std::vector<std::pair<const char *, std::string>> widths = {
      {"0.1667em", thin}, {"0.2222em", thin},
      {"0.1", thin},      {"0.2x", thin},
      {"1em", em},        {"-0.1667em", space},
      {".2em", thin},     {"0.5em", en},
      {"0.3em", third},   {"", space},
      {nullptr, space},   {"2em", "<mtext>\u2003\u2003</mtext>"},
      {"18mu", em},       {"10pt", em},
      {"2pt", thin},      {"0.2in", "<mtext>\u2003\u2004</mtext>"},
      {"0em", space},
  };
  for (const auto &[w, out] : widths) {
    const std::string attr = w ? std::string(" width=\"") + w + "\"" : "";
    // The depth attribute must vanish with the mspace, and the neighbours must stay separate
    // tokens.
    EXPECT_EQ(normalized(math("<mn>1</mn><mspace" + attr + " depth=\"1ex\"/><mi>m</mi>")),
              math("<mn>1</mn>" + out + "<mi>m</mi>"))
        << (w ? w : "absent");
  }
}

// A root has no parent to take a replacement, so an mspace root stays as it is and a mixed token
// is not split but set upright as a whole, its Latin letter included.
TEST(ConverterNormalize, RootsStay) {
  EXPECT_EQ(normalized("<mspace xmlns=\"" + MML + "\" width=\"1em\"/>"),
            "<mspace xmlns=\"" + MML + "\" width=\"1em\"/>");
  EXPECT_EQ(normalized("<mi xmlns=\"" + MML + "\">\u4E2Da</mi>"),
            "<mi xmlns=\"" + MML + "\" mathvariant=\"normal\">\u4E2Da</mi>");
}

// These cases show what the fixes are for: without the accent mark or the bar rewrite, the OMML
// could not tell a hat or an overline from an ordinary script above.
TEST(ConverterPipeline, MathmlThroughFixesToOmml) {
  const std::vector<Case> cases = {
      {"CJK upright", "<mi>\u4E2D\u6587</mi>", rs("p", "\u4E2D\u6587")},
      {"split CJK", "<mi>x</mi><mn>\u4E2D1</mn>", r("x") + rs("p", "\u4E2D") + r("1")},
      {"hat becomes an accent", "<mover><mi>x</mi><mo>^</mo></mover>",
       el("acc", el("accPr", val("chr", "\u0302")) + el("e", r("x")))},
      {"overline becomes a bar", "<mover><mi>x</mi><mo>\u203E</mo></mover>",
       el("bar", el("barPr", val("pos", "top")) + el("e", r("x")))},
      {"under bar becomes a lower limit", "<munder><mi>x</mi><mo>\u2015</mo></munder>",
       el("limLow", el("e", r("x")) + el("lim", r("\u00AF")))},
      {"thin space shows", "<mn>3</mn><mspace width=\"0.1667em\"/><mi>kg</mi>",
       r("3") + nor("\u2009") + rs("p", "kg")},
      {"a quad shows", "<mi>a</mi><mspace width=\"1em\"/><mi>b</mi>",
       r("a") + nor("\u2003") + r("b")},
      {"an unmeasured space is white space of the token", "<mi>a</mi><mspace/><mi>b</mi>",
       r("a") + el("r", el("rPr", "<m:nor/>") + "<m:t/>") + r("b")},
  };
  for (const Case &c : cases)
    EXPECT_EQ(mathml_text_to_omml(math(c.in)), om(c.out)) << c.name;
  EXPECT_EQ(mathml_text_to_omml("<math xmlns=\"" + MML + "\" display=\"block\"><mi>x</mi></math>"),
            para(r("x")));
  // Well-formed XML outside the MathML namespace gets past the parser and is refused by eqforge;
  // the next input breaks off inside a tag pair and fails in the parser, hence the other error
  // type.
  EXPECT_THROW(mathml_text_to_omml("<math><mi>x</mi></math>"), qbl::eqforge::MathmlError);
  EXPECT_THROW(mathml_text_to_omml("<math xmlns=\"" + MML + "\"><mi>"), qbl::xml::XmlError);
}

TEST(ConverterPipeline, BlankLatexIsRefusedBeforeConversion) {
  // Blank covers Unicode white space too: the ideographic space, the no-break space and the line
  // separator.
  for (const char *blank : {"", " \t\n", "\u3000\u00A0\u2028"}) {
    try {
      qbl::converter::latex_to_omml(blank);
      ADD_FAILURE() << "no error for blank LaTeX";
    } catch (const qbl::errors::BadValueError &e) {
      EXPECT_STREQ(e.what(), "LaTeX 为空");
    }
  }
}
