/*
 * Pins the conversion of Office math markup to MathML by comparing whole output strings, so
 * attribute order and empty elements count as much as the math itself. Most tests hand a table of
 * cases to a checker, which wraps a fragment in an equation root, converts it, strips the outer
 * math element and compares what is left. Tests about the root element, thrown errors and size
 * bounds call the converter directly, because the wrapper fixes the root and strips the outer
 * element. The shared strings are constants and no test leaves state behind, so the tests can run
 * in any order.
 */
#include "mathconv/eqlift.h"

#include <gtest/gtest.h>

#include <string>

#include "support/xml.h"

using qbl::eqlift::omml_to_mathml;

namespace {

// Both prefixes are declared on the wrapping root, so fragments can use m: and w: without
// declarations of their own. The space that ends the first literal separates the two attributes;
// without it the XML would not parse.
const std::string NS = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
                       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
// It has no display attribute, so block output does not start with this prefix and lift reports it
// as unexpected.
const std::string MATH_OPEN = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\">";

// MathML inside <math> for an m:oMath holding `body`.
std::string lift(const std::string &body) {
  // The body is pasted in as raw XML. Callers must write an ampersand as &amp;, and a body that is
  // not well formed makes this call throw instead of returning a string.
  std::string out = omml_to_mathml("<m:oMath " + NS + ">" + body + "</m:oMath>");
  // An equation that yields nothing is written as a self-closing element, which does not match
  // MATH_OPEN because that ends in a plain bracket. Returning an empty string lets a case expect
  // "" for content that is dropped.
  if (out == "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"/>")
    return "";
  // The whole output is returned rather than failing here, so the comparison in check prints it
  // beside the expected text and the name of the case.
  if (out.rfind(MATH_OPEN, 0) != 0)
    return "unexpected: " + out;
  // 7 is the length of the closing math tag, which is cut off without being compared.
  return out.substr(MATH_OPEN.size(), out.size() - MATH_OPEN.size() - 7);
}

// Builds a run with exactly one m:t. Both arguments are raw XML, and an empty rpr leaves out m:rPr
// altogether instead of writing an empty one. Cases that need two m:t, none, or Word properties
// spell the run out by hand.
std::string run(const std::string &t, const std::string &rpr = "") {
  return "<m:r>" + (rpr.empty() ? "" : "<m:rPr>" + rpr + "</m:rPr>") + "<m:t>" + t + "</m:t></m:r>";
}

struct Case {
  // Printed when a comparison fails. All cases share one EXPECT_EQ line, so this name is what
  // tells them apart.
  const char *what;
  std::string omml;
  std::string mathml;
};

// A mismatch is recorded and the loop goes on, so one run shows all the wrong cases of a table. An
// exception from the conversion leaves the loop, and the cases after it are not tried.
void check(const std::vector<Case> &cases) {
  for (const auto &c : cases)
    EXPECT_EQ(lift(c.omml), c.mathml) << c.what;
}

} // namespace

TEST(Eqlift, OperatorTableHasItsRangesAndCharacters) {
  // The two counts catch different mistakes: splitting a range in two leaves the number of
  // characters as it was, while widening a range leaves the number of ranges as it was.
  EXPECT_EQ(qbl::eqlift::detail::mo_range_count(), 105u);
  EXPECT_EQ(qbl::eqlift::detail::mo_char_count(), 1137u);
  using qbl::eqlift::detail::char_token;
  EXPECT_EQ(char_token(U'7'), "mn");
  EXPECT_EQ(char_token(U'+'), "mo");
  EXPECT_EQ(char_token(U'x'), "mi");
  EXPECT_EQ(char_token(U'\u03B1'), "mi");
  // What is neither a digit nor in the operator table falls back to mi. That covers the no-break
  // space and the dollar sign as well as letters.
  EXPECT_EQ(char_token(U'\u00A0'), "mi");
  EXPECT_EQ(char_token(U'$'), "mi");
  // A superscript two counts as an operator, not as a number, although it looks like a digit.
  EXPECT_EQ(char_token(U'\u00B2'), "mo");
  // These two neighbouring code points straddle the end of an operator range, so an off-by-one in
  // the upper bound of the lookup shows here.
  EXPECT_EQ(char_token(U'\uFF5D'), "mo");
  EXPECT_EQ(char_token(U'\uFF5E'), "mi");
}

TEST(Eqlift, NumbersOperatorsAndIdentifiersTokenize) {
  // A comma or stop joins a number when digits stand on both sides, so "1.", ".5" and "1,,2" give
  // the separator its own mo. A second separator of the same kind ends the number if a single
  // digit lies between the two: "1,2,3" breaks at its second comma, while "1,23,4" has two digits
  // there and stays whole. The digits before the first comma do not matter, as "12,3,4" shows, and
  // "1.2,3" stays whole because its separators differ. Numbers do not continue from one m:t to the
  // next.
  check({
      {"group and decimal", run("12,345.6"), "<mn>12,345.6</mn>"},
      {"decimal comma", run("0,5"), "<mn>0,5</mn>"},
      {"repeated separator", run("1,2,3"), "<mn>1,2</mn><mo>,</mo><mn>3</mn>"},
      {"repeated after two", run("12,3,4"), "<mn>12,3</mn><mo>,</mo><mn>4</mn>"},
      {"repeated stop", run("1.2.3"), "<mn>1.2</mn><mo>.</mo><mn>3</mn>"},
      {"groups", run("1,23,4"), "<mn>1,23,4</mn>"},
      {"thousands", run("1,234,567"), "<mn>1,234,567</mn>"},
      {"mixed separators", run("1.2,3"), "<mn>1.2,3</mn>"},
      {"trailing stop", run("1."), "<mn>1</mn><mo>.</mo>"},
      {"leading stop", run(".5"), "<mo>.</mo><mn>5</mn>"},
      {"double comma", run("1,,2"), "<mn>1</mn><mo>,</mo><mo>,</mo><mn>2</mn>"},
      {"sum", run("x+1"), "<mi>x</mi><mo>+</mo><mn>1</mn>"},
      {"asterisk is no operator", run("a*b"), "<mi>a</mi><mi>*</mi><mi>b</mi>"},
      {"full-width digits", run("１２"), "<mi>１</mi><mi>２</mi>"},
      {"space becomes no-break", run("a b"), "<mi>a</mi><mi>\u00A0</mi><mi>b</mi>"},
      {"letters split outside names", run("sin"), "<mi>s</mi><mi>i</mi><mi>n</mi>"},
      {"two m:t tokenize apart", "<m:r><m:t>1</m:t><m:t>2</m:t></m:r>", "<mn>1</mn><mn>2</mn>"},
      {"no m:t", "<m:r><m:rPr/></m:r>", ""},
      {"w:t is not math text", "<m:r><w:t>x</w:t></m:r>", ""},
  });
}

TEST(Eqlift, RunStylesGiveMathvariant) {
  // Script and style combine into one mathvariant value. MathML has no bold double-struck and no
  // bold-italic fraktur, so these become double-struck and bold-fraktur. An unknown script drops
  // the bold beside it too, while a script without a value counts as absent and the bold stays. A
  // number takes no variant. For m:nor a missing value means on, and "off" is matched by exact
  // case, so "Off" leaves normal text on; such a run becomes one mtext holding its first m:t
  // alone.
  check({
      {"upright", run("x", "<m:sty m:val=\"p\"/>"), "<mi mathvariant=\"normal\">x</mi>"},
      {"bold number stays plain", run("2x", "<m:sty m:val=\"b\"/>"),
       "<mn>2</mn><mi mathvariant=\"bold\">x</mi>"},
      {"italic style writes none", run("x", "<m:sty m:val=\"i\"/>"), "<mi>x</mi>"},
      // a Greek capital is upright by default, so an italic one says so
      {"italic Greek capital", run("Γx", "<m:sty m:val=\"i\"/>"),
       "<mi mathvariant=\"italic\">Γ</mi><mi>x</mi>"},
      {"unstyled Greek capital", run("Ω"), "<mi>Ω</mi>"},
      {"double-struck bold", run("R", "<m:scr m:val=\"double-struck\"/><m:sty m:val=\"b\"/>"),
       "<mi mathvariant=\"double-struck\">R</mi>"},
      {"unknown script", run("x", "<m:scr m:val=\"gothic\"/><m:sty m:val=\"b\"/>"), "<mi>x</mi>"},
      {"script without val", run("x", "<m:scr/><m:sty m:val=\"b\"/>"),
       "<mi mathvariant=\"bold\">x</mi>"},
      {"sans-serif italic", run("x", "<m:scr m:val=\"sans-serif\"/><m:sty m:val=\"i\"/>"),
       "<mi mathvariant=\"sans-serif-italic\">x</mi>"},
      {"fraktur bold-italic", run("g", "<m:scr m:val=\"fraktur\"/><m:sty m:val=\"bi\"/>"),
       "<mi mathvariant=\"bold-fraktur\">g</mi>"},
      {"normal text keeps first m:t",
       "<m:r><m:rPr><m:nor/></m:rPr><m:t>ab</m:t><m:t>cd</m:t></m:r>", "<mtext>ab</mtext>"},
      {"normal text without m:t", "<m:r><m:rPr><m:nor/></m:rPr></m:r>", "<mtext/>"},
      {"bold normal text", run("ab", "<m:nor/><m:sty m:val=\"b\"/>"),
       "<mtext mathvariant=\"bold\">ab</mtext>"},
      {"normal text off", "<m:r><m:rPr><m:nor m:val=\"off\"/></m:rPr><m:t>ab</m:t></m:r>",
       "<mi>a</mi><mi>b</mi>"},
      {"normal text Off is on", "<m:r><m:rPr><m:nor m:val=\"Off\"/></m:rPr><m:t>ab</m:t></m:r>",
       "<mtext>ab</mtext>"},
  });
}

// The colour of a run's Word properties reaches every token of the run, in an equation-array
// row too; a colour that is not six hex digits (auto) gives none.
TEST(Eqlift, RunColourBecomesMathcolor) {
  // The colour sits in w:rPr, not in m:rPr, so run() cannot build this and the run is written out
  // here.
  auto colored = [](const std::string &t, const std::string &val) {
    return "<m:r><w:rPr><w:color w:val=\"" + val + "\"/></w:rPr><m:t>" + t + "</m:t></m:r>";
  };
  // The hex digits are copied with their case, so 00aa00 is not turned into capitals. In the array
  // row the ampersand becomes an alignment mark, which carries no colour, while the letters around
  // it do.
  check({
      {"each token", colored("x+1", "FF0000"),
       "<mi mathcolor=\"#FF0000\">x</mi><mo mathcolor=\"#FF0000\">+</mo>"
       "<mn mathcolor=\"#FF0000\">1</mn>"},
      {"auto", colored("x", "auto"), "<mi>x</mi>"},
      {"aligned row", "<m:eqArr><m:e>" + colored("a&amp;b", "00aa00") + "</m:e></m:eqArr>",
       "<mtable><mtr><mtd><mrow><maligngroup/><mi mathcolor=\"#00aa00\">a</mi><malignmark/>"
       "<mi mathcolor=\"#00aa00\">b</mi></mrow></mtd></mtr></mtable>"},
  });
}

// Letters inside m:fName are gathered into one mi, where elsewhere "sin" would give three.
TEST(Eqlift, FunctionNamesGroupLetters) {
  const std::string fa = "<mo>\xE2\x81\xA1</mo>";
  // fnamepr goes in front of the name inside m:fName, which is where argument properties such as a
  // script level belong.
  auto func = [](const std::string &name, const std::string &fnamepr = "") {
    return "<m:func><m:fName>" + fnamepr + name + "</m:fName><m:e>" + run("x") + "</m:e></m:func>";
  };
  // MathML shows an mi of several letters upright by default, so an unstyled name must say italic,
  // while the single letter f needs no attribute. A space joins the name as a no-break space, but
  // a digit ends it: "log2" gives an mi and an mn. The grouping is passed down through nested
  // structures, which is why the subscript "ab" is one identifier as well. A script level on the
  // name adds no mstyle.
  check({
      {"sin", func(run("sin")),
       "<mrow><mrow><mi mathvariant=\"italic\">sin</mi></mrow>" + fa +
           "<mrow><mi>x</mi></mrow></mrow>"},
      {"upright name", func(run("sin", "<m:sty m:val=\"p\"/>")),
       "<mrow><mrow><mi mathvariant=\"normal\">sin</mi></mrow>" + fa +
           "<mrow><mi>x</mi></mrow></mrow>"},
      {"name with space", func(run("ar sinh")),
       "<mrow><mrow><mi mathvariant=\"italic\">ar\u00A0sinh</mi></mrow>" + fa +
           "<mrow><mi>x</mi></mrow></mrow>"},
      {"name with digit", func(run("log2")),
       "<mrow><mrow><mi mathvariant=\"italic\">log</mi><mn>2</mn></mrow>" + fa +
           "<mrow><mi>x</mi></mrow></mrow>"},
      {"single letter", func(run("f")),
       "<mrow><mrow><mi>f</mi></mrow>" + fa + "<mrow><mi>x</mi></mrow></mrow>"},
      {"script level on name ignored",
       func(run("ln"), "<m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>"),
       "<mrow><mrow><mi mathvariant=\"italic\">ln</mi></mrow>" + fa +
           "<mrow><mi>x</mi></mrow></mrow>"},
      {"flag reaches nested fraction",
       func("<m:sSub><m:e>" + run("log") + "</m:e><m:sub>" + run("ab") + "</m:sub></m:sSub>"),
       "<mrow><mrow><msub><mrow><mi mathvariant=\"italic\">log</mi></mrow><mrow><mi "
       "mathvariant=\"italic\">ab</mi></mrow></msub></mrow>" +
           fa + "<mrow><mi>x</mi></mrow></mrow>"},
  });
}

TEST(Eqlift, EquationArrayRowsTurnAmpersandsIntoAlignment) {
  // Rows are passed in complete with their m:e, since some cases set properties on a row or need
  // two rows.
  auto arr = [](const std::string &rows) { return "<m:eqArr>" + rows + "</m:eqArr>"; };
  // A row opens with a maligngroup, then its ampersands alternate: odd ones give malignmark, even
  // ones maligngroup. In "a&=b" followed by "&c&d" the count runs on through the second run,
  // giving mark, group, mark. It starts afresh in the next row, or that row's first ampersand
  // would open a group. A run inside w:ins is converted as ordinary math: its ampersand becomes an
  // mo and is not counted, so the one after it is still the first. In normal text, letters become
  // separate mtext elements but "12" stays together.
  check({
      {"counter runs over the row", arr("<m:e>" + run("a&amp;=b") + run("&amp;c&amp;d") + "</m:e>"),
       "<mtable><mtr><mtd><mrow><maligngroup/><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi>"
       "<maligngroup/><mi>c</mi><malignmark/><mi>d</mi></mrow></mtd></mtr></mtable>"},
      {"single ampersand", arr("<m:e>" + run("&amp;") + "</m:e>"),
       "<mtable><mtr><mtd><mrow><maligngroup/><malignmark/></mrow></mtd></mtr></mtable>"},
      {"normal text row", arr("<m:e><m:r><m:rPr><m:nor/></m:rPr><m:t>ab&amp;12</m:t></m:r></m:e>"),
       "<mtable><mtr><mtd><mrow><maligngroup/><mtext>a</mtext><mtext>b</mtext><malignmark/>"
       "<mtext>12</mtext></mrow></mtd></mtr></mtable>"},
      {"style kept, no grouping in rows",
       "<m:func><m:fName>" + arr("<m:e>" + run("sin&amp;E", "<m:sty m:val=\"b\"/>") + "</m:e>") +
           "</m:fName><m:e/></m:func>",
       "<mrow><mrow><mtable><mtr><mtd><mrow><maligngroup/><mi mathvariant=\"bold\">s</mi>"
       "<mi mathvariant=\"bold\">i</mi><mi mathvariant=\"bold\">n</mi><malignmark/>"
       "<mi mathvariant=\"bold\">E</mi></mrow></mtd></mtr></mtable></mrow><mo>\xE2\x81\xA1</mo>"
       "<mrow/></mrow>"},
      {"run in a tracked insertion is ordinary",
       arr("<m:e><w:ins>" + run("a&amp;b") + "</w:ins>" + run("&amp;") + "</m:e>"),
       "<mtable><mtr><mtd><mrow><maligngroup/><mi>a</mi><mo>&amp;</mo><mi>b</mi><malignmark/>"
       "</mrow></mtd></mtr></mtable>"},
      {"counter restarts per row; scrLvl 0 gives mstyle",
       arr("<m:e><m:argPr><m:scrLvl m:val=\"0\"/></m:argPr>" + run("&amp;") + "</m:e><m:e>" +
           "<m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>" + run("&amp;") + "</m:e>"),
       "<mtable><mtr><mtd><mstyle scriptlevel=\"0\"><maligngroup/><malignmark/></mstyle></mtd>"
       "</mtr><mtr><mtd><mrow><maligngroup/><malignmark/></mrow></mtd></mtr></mtable>"},
      {"empty array", arr(""), "<mtable/>"},
      {"ampersand outside a row", run("a&amp;b"), "<mi>a</mi><mo>&amp;</mo><mi>b</mi>"},
  });
}

// mfrac, mroot, msup and msubsup take a fixed number of children. A missing part therefore becomes
// an empty mrow; leaving it out would shift the others into the wrong place.
TEST(Eqlift, FractionsRadicalsAndScripts) {
  const std::string ab = "<m:num>" + run("a") + "</m:num><m:den>" + run("b") + "</m:den>";
  auto frac = [&](const std::string &type) {
    return "<m:f><m:fPr><m:type m:val=\"" + type + "\"/></m:fPr>" + ab + "</m:f>";
  };
  // The fraction type is compared by exact case, so "nobar" falls back to a plain fraction. A bare
  // m:degHide counts as on and gives msqrt, which takes its content without an mrow. With the
  // degree shown, mroot wants the base first and the degree second, the reverse of the input
  // order. For m:sPre, a script that is missing or holds just text becomes none, while a child
  // element, even m:ctrlPr, is enough for an mrow.
  check({
      {"plain", "<m:f>" + ab + "</m:f>",
       "<mfrac><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></mfrac>"},
      {"bar", frac("bar"), "<mfrac><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></mfrac>"},
      {"linear", frac("lin"),
       "<mrow><mrow><mi>a</mi></mrow><mo>/</mo><mrow><mi>b</mi></mrow></mrow>"},
      {"skewed", frac("skw"),
       "<mfrac bevelled=\"true\"><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></mfrac>"},
      {"no bar", frac("noBar"),
       "<mfrac linethickness=\"0pt\"><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></mfrac>"},
      {"no bar in other case", frac("nobar"),
       "<mfrac><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></mfrac>"},
      {"missing denominator", "<m:f><m:num>" + run("1") + "</m:num></m:f>",
       "<mfrac><mrow><mn>1</mn></mrow><mrow/></mfrac>"},
      {"square root",
       "<m:rad><m:radPr><m:degHide/></m:radPr><m:deg/><m:e>" + run("x") + run("+1") +
           "</m:e></m:rad>",
       "<msqrt><mi>x</mi><mo>+</mo><mn>1</mn></msqrt>"},
      {"degHide on", "<m:rad><m:radPr><m:degHide m:val=\"on\"/></m:radPr><m:e/></m:rad>",
       "<msqrt/>"},
      {"degHide off",
       "<m:rad><m:radPr><m:degHide m:val=\"off\"/></m:radPr><m:e>" + run("x") + "</m:e></m:rad>",
       "<mroot><mrow><mi>x</mi></mrow><mrow/></mroot>"},
      {"degHide 0", "<m:rad><m:radPr><m:degHide m:val=\"0\"/></m:radPr><m:e/></m:rad>",
       "<mroot><mrow/><mrow/></mroot>"},
      {"degree never styled",
       "<m:rad><m:deg><m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>" + run("3") +
           "</m:deg><m:e><m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>" + run("x") + "</m:e></m:rad>",
       "<mroot><mrow><mstyle "
       "scriptlevel=\"1\"><mi>x</mi></mstyle></mrow><mrow><mn>3</mn></mrow></mroot>"},
      {"superscript without sup", "<m:sSup><m:e>" + run("x") + "</m:e></m:sSup>",
       "<msup><mrow><mi>x</mi></mrow><mrow/></msup>"},
      {"sub and sup",
       "<m:sSubSup><m:e>" + run("x") + "</m:e><m:sub>" + run("i") + "</m:sub><m:sup>" + run("2") +
           "</m:sup></m:sSubSup>",
       "<msubsup><mrow><mi>x</mi></mrow><mrow><mi>i</mi></mrow><mrow><mn>2</mn></mrow></msubsup>"},
      {"pre-scripts",
       "<m:sPre><m:sub>" + run("1") + "</m:sub><m:sup>" + run("2") + "</m:sup><m:e>" + run("X") +
           "</m:e></m:sPre>",
       "<mmultiscripts><mrow><mi>X</mi></mrow><mprescripts/><mrow><mn>1</mn></mrow><mrow><mn>2</"
       "mn></mrow></mmultiscripts>"},
      {"pre-scripts empty and missing",
       "<m:sPre><m:sub>text</m:sub><m:e>" + run("X") + "</m:e></m:sPre>",
       "<mmultiscripts><mrow><mi>X</mi></mrow><mprescripts/><none/><none/></mmultiscripts>"},
      {"pre-script of only ctrlPr counts", "<m:sPre><m:sub><m:ctrlPr/></m:sub><m:e/></m:sPre>",
       "<mmultiscripts><mrow/><mprescripts/><mrow/><none/></mmultiscripts>"},
  });
}

// The accent mark has no run properties of its own, so its variant is worked out from the runs in
// the base.
TEST(Eqlift, AccentsTakeTheirBaseStyle) {
  auto acc = [](const std::string &pr, const std::string &base) {
    return "<m:acc>" + pr + "<m:e>" + base + "</m:e></m:acc>";
  };
  auto chr = [](const std::string &c) { return "<m:accPr><m:chr m:val=\"" + c + "\"/></m:accPr>"; };
  // The base is wrapped in an mrow even when it is a single token, because mover takes exactly two
  // children.
  auto over = [](const std::string &base, const std::string &mark) {
    return "<mover accent=\"true\"><mrow>" + base + "</mrow>" + mark + "</mover>";
  };
  // Script and style are looked up separately across the base: fraktur on one run and bold-italic
  // on another give a bold-fraktur mark, though neither run looks like that. Letter marks take the
  // variant, while an mo takes one just for normal text. A value of 0 on the first m:nor outweighs
  // a bare m:nor on a later run, yet that later run is still mtext itself. Without m:chr the mark
  // is a circumflex; with an empty value, or a val outside the namespace, it is an empty mo.
  check({
      {"default circumflex", acc("", run("x")), over("<mi>x</mi>", "<mo>^</mo>")},
      {"combining arrow", acc(chr("\u20D7"), run("x")), over("<mi>x</mi>", "<mo>→</mo>")},
      {"spacing arrow", acc(chr("→"), run("x")), over("<mi>x</mi>", "<mo>→</mo>")},
      {"dot above", acc(chr("\u0307"), run("x")), over("<mi>x</mi>", "<mo>˙</mo>")},
      {"letter mark bold", acc(chr("x"), run("a", "<m:sty m:val=\"b\"/>")),
       over("<mi mathvariant=\"bold\">a</mi>", "<mi mathvariant=\"bold\">x</mi>")},
      {"letter mark italic", acc(chr("x"), run("a", "<m:sty m:val=\"i\"/>")),
       over("<mi>a</mi>", "<mi>x</mi>")},
      {"letter mark double-struck", acc(chr("x"), run("a", "<m:scr m:val=\"double-struck\"/>")),
       over("<mi mathvariant=\"double-struck\">a</mi>",
            "<mi mathvariant=\"double-struck\">x</mi>")},
      {"normal text base styles any mark", acc("", run("a", "<m:nor/>")),
       over("<mtext>a</mtext>", "<mo mathvariant=\"normal\">^</mo>")},
      {"first valued nor decides", acc("", run("a", "<m:nor m:val=\"0\"/>") + run("b", "<m:nor/>")),
       over("<mi>a</mi><mtext>b</mtext>", "<mo>^</mo>")},
      {"fraktur on one run, bold-italic on another",
       acc(chr("x"), run("a", "<m:scr m:val=\"fraktur\"/>") + run("b", "<m:sty m:val=\"bi\"/>")),
       over("<mi mathvariant=\"fraktur\">a</mi><mi mathvariant=\"bold-italic\">b</mi>",
            "<mi mathvariant=\"bold-fraktur\">x</mi>")},
      {"unlisted script", acc(chr("x"), run("a", "<m:scr m:val=\"gothic\"/>")),
       over("<mi>a</mi>", "<mi>x</mi>")},
      {"roman upright", acc(chr("x"), run("a", "<m:scr m:val=\"roman\"/><m:sty m:val=\"p\"/>")),
       over("<mi mathvariant=\"normal\">a</mi>", "<mi mathvariant=\"normal\">x</mi>")},
      {"empty chr", acc(chr(""), run("a")), over("<mi>a</mi>", "<mo/>")},
      {"val without namespace reads empty", acc("<m:accPr><m:chr val=\"x\"/></m:accPr>", run("a")),
       over("<mi>a</mi>", "<mo/>")},
  });
}

TEST(Eqlift, BarsGroupCharactersAndLimits) {
  const std::string base = "<m:e>" + run("x") + "</m:e>";
  // The position is matched by exact case, so "TOP" is treated like a missing value and the bar
  // goes below. For a group character, top together with vertJc bot gives an mover. Top alone
  // gives a munder whose children are swapped: the character is the base and the expression hangs
  // under it, so the brace is still drawn above. Just the first character of m:chr is used, "a"
  // out of "ab".
  check({
      {"bar below", "<m:bar>" + base + "</m:bar>",
       "<munder underaccent=\"false\"><mrow><mi>x</mi></mrow><mo>_</mo></munder>"},
      {"bar on top", "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr>" + base + "</m:bar>",
       "<mover accent=\"false\"><mrow><mi>x</mi></mrow><mo>¯</mo></mover>"},
      {"bar TOP is below", "<m:bar><m:barPr><m:pos m:val=\"TOP\"/></m:barPr>" + base + "</m:bar>",
       "<munder underaccent=\"false\"><mrow><mi>x</mi></mrow><mo>_</mo></munder>"},
      {"group char default", "<m:groupChr>" + base + "</m:groupChr>",
       "<munder accentunder=\"false\"><mrow><mi>x</mi></mrow><mo>⏟</mo></munder>"},
      {"group char top vertJc bot",
       "<m:groupChr><m:groupChrPr><m:chr m:val=\"⏞\"/><m:pos m:val=\"top\"/><m:vertJc "
       "m:val=\"bot\"/>"
       "</m:groupChrPr>" +
           base + "</m:groupChr>",
       "<mover accent=\"false\"><mrow><mi>x</mi></mrow><mo>⏞</mo></mover>"},
      {"group char top alone",
       "<m:groupChr><m:groupChrPr><m:pos m:val=\"top\"/></m:groupChrPr>" + base + "</m:groupChr>",
       "<munder accentunder=\"false\"><mo>⏟</mo><mrow><mi>x</mi></mrow></munder>"},
      {"group char first character only",
       "<m:groupChr><m:groupChrPr><m:chr m:val=\"ab\"/></m:groupChrPr>" + base + "</m:groupChr>",
       "<munder accentunder=\"false\"><mrow><mi>x</mi></mrow><mo>a</mo></munder>"},
      {"lower limit without lim", "<m:limLow>" + base + "</m:limLow>",
       "<munder><mrow><mi>x</mi></mrow><mrow/></munder>"},
      {"upper limit", "<m:limUpp>" + base + "<m:lim>" + run("n") + "</m:lim></m:limUpp>",
       "<mover><mrow><mi>x</mi></mrow><mrow><mi>n</mi></mrow></mover>"},
  });
}

TEST(Eqlift, BoxesBorderedBoxesAndPhantoms) {
  const std::string base = "<m:e>" + run("x") + "</m:e>";
  // Properties go inside m:borderBoxPr, ahead of the shared base. The case without any properties
  // is written out by hand, so that element is absent there and not merely empty.
  auto bb = [&](const std::string &pr) {
    return "<m:borderBox><m:borderBoxPr>" + pr + "</m:borderBoxPr>" + base + "</m:borderBox>";
  };
  auto ph = [&](const std::string &pr) {
    return "<m:phant><m:phantPr>" + pr + "</m:phantPr>" + base + "</m:phant>";
  };
  // Switches without a value differ by element: a bare m:hideTop hides nothing, while a bare
  // m:zeroWid is on. With all four sides drawn the notation is "box"; once one is hidden the
  // remaining sides are listed by name. If no side and no strike is left, an mrow replaces the
  // menclose. A visible phantom keeps its mpadded even with no size set, a hidden one has it just
  // when a size is zeroed, and height comes before depth whatever the input order.
  check({
      {"box is transparent", "<m:box><m:e>" + run("a+b") + "</m:e></m:box>",
       "<mi>a</mi><mo>+</mo><mi>b</mi>"},
      {"box with script level",
       "<m:box><m:e><m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>" + run("a") + "</m:e></m:box>",
       "<mstyle scriptlevel=\"1\"><mi>a</mi></mstyle>"},
      {"box without e", "<m:box/>", ""},
      {"bordered box", "<m:borderBox>" + base + "</m:borderBox>",
       "<menclose notation=\"box\"><mi>x</mi></menclose>"},
      {"top hidden and strike", bb("<m:hideTop m:val=\"1\"/><m:strikeH m:val=\"on\"/>"),
       "<menclose notation=\"left right bottom horizontalstrike\"><mi>x</mi></menclose>"},
      {"hide without val", bb("<m:hideTop/>"), "<menclose notation=\"box\"><mi>x</mi></menclose>"},
      {"hide TRUE", bb("<m:hideTop m:val=\"TRUE\"/>"),
       "<menclose notation=\"box\"><mi>x</mi></menclose>"},
      {"strikeV true", bb("<m:strikeV m:val=\"true\"/>"),
       "<menclose notation=\"box verticalstrike\"><mi>x</mi></menclose>"},
      {"all hidden with diagonal",
       bb("<m:hideTop m:val=\"1\"/><m:hideBot m:val=\"1\"/><m:hideLeft m:val=\"1\"/>"
          "<m:hideRight m:val=\"1\"/><m:strikeBLTR m:val=\"1\"/>"),
       "<menclose notation=\"updiagonalstrike\"><mi>x</mi></menclose>"},
      {"all hidden",
       bb("<m:hideTop m:val=\"1\"/><m:hideBot m:val=\"1\"/><m:hideLeft m:val=\"1\"/>"
          "<m:hideRight m:val=\"1\"/>"),
       "<mrow><mi>x</mi></mrow>"},
      {"phantom", "<m:phant>" + base + "</m:phant>", "<mpadded><mrow><mi>x</mi></mrow></mpadded>"},
      {"hidden phantom", ph("<m:show m:val=\"0\"/>"),
       "<mphantom><mrow><mi>x</mi></mrow></mphantom>"},
      {"hidden zero width", ph("<m:show m:val=\"0\"/><m:zeroWid/>"),
       "<mphantom><mpadded width=\"0in\"><mrow><mi>x</mi></mrow></mpadded></mphantom>"},
      {"zero ascent and descent", ph("<m:zeroDesc/><m:zeroAsc/>"),
       "<mpadded height=\"0in\" depth=\"0in\"><mrow><mi>x</mi></mrow></mpadded>"},
      {"zero width off", ph("<m:zeroWid m:val=\"off\"/>"),
       "<mpadded><mrow><mi>x</mi></mrow></mpadded>"},
  });
}

TEST(Eqlift, DelimitersNaryMatricesAndNesting) {
  // Both limits and the operand are always present here, so the hiding cases show that a limit
  // with content is dropped because of the property.
  const std::string sum =
      "<m:sub>" + run("i") + "</m:sub><m:sup>" + run("n") + "</m:sup><m:e>" + run("x") + "</m:e>";
  auto nary = [&](const std::string &pr) {
    return "<m:nary><m:naryPr>" + pr + "</m:naryPr>" + sum + "</m:nary>";
  };
  const std::string lims = "<mrow><mi>i</mi></mrow><mrow><mi>n</mi></mrow>";
  const std::string operand = "<mrow><mi>x</mi></mrow>";
  // An empty value and a missing one are not the same. An empty m:begChr gives an empty mo, and a
  // bare one gives the default parenthesis; an empty m:chr on an n-ary operator still gives the
  // integral. A missing m:limLoc sets the limits beside the sign, a bare one above and below it.
  // Hiding one limit switches to msup, and hiding both leaves the bare operator. Three delimiter
  // cells get two separators, and none are written when there are no cells. The first column group
  // alone sets the matrix alignment, and "center" writes no attribute.
  check({
      {"delimiter cells",
       "<m:d><m:e>" + run("a") + "</m:e><m:e>" + run("b") + "</m:e><m:e>" + run("c") +
           "</m:e></m:d>",
       "<mrow><mo>(</mo><mrow><mi>a</mi></mrow><mo>|</mo><mrow><mi>b</mi></mrow><mo>|</"
       "mo><mrow><mi>c</mi></mrow><mo>)</mo></mrow>"},
      {"separator character of the cells",
       "<m:d><m:dPr><m:sepChr m:val=\",\"/></m:dPr><m:e/><m:e/></m:d>",
       "<mrow><mo>(</mo><mrow/><mo>,</mo><mrow/><mo>)</mo></mrow>"},
      {"separator without val is a bar", "<m:d><m:dPr><m:sepChr/></m:dPr><m:e/><m:e/></m:d>",
       "<mrow><mo>(</mo><mrow/><mo>|</mo><mrow/><mo>)</mo></mrow>"},
      {"empty and missing begChr values",
       "<m:d><m:dPr><m:begChr m:val=\"\"/><m:endChr m:val=\"]\"/></m:dPr></m:d>",
       "<mrow><mo/><mo>]</mo></mrow>"},
      {"begChr without val", "<m:d><m:dPr><m:begChr/></m:dPr></m:d>",
       "<mrow><mo>(</mo><mo>)</mo></mrow>"},
      {"integral default", "<m:nary>" + sum + "</m:nary>",
       "<mrow><msubsup><mo stretchy=\"false\">∫</mo>" + lims + "</msubsup>" + operand + "</mrow>"},
      {"sum under-over", nary("<m:chr m:val=\"∑\"/><m:limLoc m:val=\"undOvr\"/>"),
       "<mrow><munderover><mo stretchy=\"false\">∑</mo>" + lims + "</munderover>" + operand +
           "</mrow>"},
      {"limLoc without val", nary("<m:chr m:val=\"∑\"/><m:limLoc/>"),
       "<mrow><munderover><mo stretchy=\"false\">∑</mo>" + lims + "</munderover>" + operand +
           "</mrow>"},
      {"grow without val", nary("<m:grow/>"),
       "<mrow><msubsup><mo stretchy=\"true\">∫</mo>" + lims + "</msubsup>" + operand + "</mrow>"},
      {"grow 0", nary("<m:grow m:val=\"0\"/><m:chr m:val=\"\"/>"),
       "<mrow><msubsup><mo stretchy=\"false\">∫</mo>" + lims + "</msubsup>" + operand + "</mrow>"},
      {"both limits hidden", nary("<m:subHide/><m:supHide/>"),
       "<mrow><mo stretchy=\"false\">∫</mo>" + operand + "</mrow>"},
      {"lower hidden", nary("<m:subHide/>"),
       "<mrow><msup><mo stretchy=\"false\">∫</mo><mrow><mi>n</mi></mrow></msup>" + operand +
           "</mrow>"},
      {"matrix left aligned",
       "<m:m><m:mPr><m:mcs><m:mc><m:mcPr><m:mcJc m:val=\"left\"/></m:mcPr></m:mc></m:mcs></m:mPr>"
       "<m:mr><m:e>" +
           run("a") + "</m:e><m:e>" + run("b") + "</m:e></m:mr><m:mr/></m:m>",
       "<mtable "
       "columnalign=\"left\"><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr/></mtable>"},
      {"later column group ignored",
       "<m:m><m:mPr><m:mcs><m:mc><m:mcPr><m:mcJc m:val=\"center\"/></m:mcPr></m:mc><m:mc><m:mcPr>"
       "<m:mcJc m:val=\"right\"/></m:mcPr></m:mc></m:mcs></m:mPr><m:mr><m:e>" +
           run("1") + "</m:e></m:mr></m:m>",
       "<mtable><mtr><mtd><mn>1</mn></mtd></mtr></mtable>"},
      {"nested oMath converted once in place",
       "<m:sSup><m:e><m:oMath>" + run("y") + "</m:oMath></m:e><m:sup>" + run("2") +
           "</m:sup></m:sSup>",
       "<msup><mrow><mi>y</mi></mrow><mrow><mn>2</mn></mrow></msup>"},
      {"nested oMathPara is transparent",
       "<m:oMathPara><m:oMath>" + run("z") + "</m:oMath></m:oMathPara>", "<mi>z</mi>"},
  });
}

TEST(Eqlift, ContainersDropPropertiesDeletionsAndUnknownElements) {
  // Unknown elements are treated by namespace. One in the math namespace is dropped with its
  // content, so "u" does not appear, while one from elsewhere is opened and its children
  // converted, as with x:sdt and w:ins. w:del is the exception and loses its content. A script
  // level is copied as written, minus sign included, and one without a value adds no mstyle.
  check({
      {"properties and unknown elements",
       "<m:rPr><m:r><m:t>q</m:t></m:r></m:rPr><m:ctrlPr/><m:unknown>" + run("u") + "</m:unknown>" +
           run("x"),
       "<mi>x</mi>"},
      {"tracked deletion and insertion",
       "<m:f><m:num><w:del>" + run("d") + "</w:del><w:ins>" + run("i") +
           "</w:ins></m:num><m:den><!-- c -->" + run("2") + "</m:den></m:f>",
       "<mfrac><mrow><mi>i</mi></mrow><mrow><mn>2</mn></mrow></mfrac>"},
      {"negative script level copied",
       "<m:sSup><m:e><m:argPr><m:scrLvl m:val=\"-1\"/></m:argPr>" + run("x") +
           "</m:e><m:sup><m:argPr><m:scrLvl/></m:argPr>" + run("2") + "</m:sup></m:sSup>",
       "<msup><mrow><mstyle "
       "scriptlevel=\"-1\"><mi>x</mi></mstyle></mrow><mrow><mn>2</mn></mrow></msup>"},
      {"element of another namespace is a wrapper",
       "<x:sdt xmlns:x=\"urn:x\">" + run("k") + "</x:sdt>", "<mi>k</mi>"},
  });
}

TEST(Eqlift, RootsChooseWhatIsConverted) {
  // Different letters make the order of the two equations visible in the output.
  const std::string r1 = run("a"), r2 = run("b");
  // Block display comes from m:oMathPara being the root itself. Both equations go into a single
  // math element.
  EXPECT_EQ(omml_to_mathml("<m:oMathPara " + NS + "><m:oMathParaPr/><m:oMath>" + r1 +
                           "</m:oMath><m:oMath>" + r2 + "</m:oMath></m:oMathPara>"),
            "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"block\"><mi>a</mi>"
            "<mi>b</mi></math>");
  // The same m:oMathPara below a paragraph gives no display attribute, and its equation is joined
  // in document order with the one that stands outside it.
  EXPECT_EQ(omml_to_mathml("<w:p " + NS + "><m:oMathPara><m:oMath>" + r1 +
                           "</m:oMath></m:oMathPara><w:r/><m:oMath>" + r2 + "</m:oMath></w:p>"),
            MATH_OPEN + "<mi>a</mi><mi>b</mi></math>");
  // Input without an equation is not an error: the result is an empty math element.
  EXPECT_EQ(omml_to_mathml("<w:p " + NS + "><w:r><w:t>no math</w:t></w:r></w:p>"),
            "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"/>");
  EXPECT_EQ(omml_to_mathml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><m:oMath " + NS + ">" + r1 +
                           "</m:oMath>"),
            MATH_OPEN + "<mi>a</mi></math>");
  // The unclosed elements surface as a parse error and no partial MathML is returned.
  EXPECT_THROW(omml_to_mathml("<m:oMath " + NS + "><m:r>"), qbl::xml::XmlError);
}

TEST(Eqlift, NestingPastTheBoundFailsInsteadOfOverflowing) {
  // w:ins adds depth to the input but nothing to the output, so these trees test the nesting bound
  // without coming near the element bound.
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += "<w:ins>";
    s += run("x");
    for (int i = 0; i < n; ++i)
      s += "</w:ins>";
    return s;
  };
  // A recovering parse without libxml2's limits accepts far deeper trees than the strict one.
  const std::string deep = "<m:oMath " + NS + ">" + nested(5000) + "</m:oMath>";
  auto doc = qbl::xml::parse_recover_unbounded(deep);
  // A null document has to stop the test here, because the next statement reads its root.
  ASSERT_TRUE(doc);
  // The tree entry point is used because the string one does its own parsing, which could reject
  // this depth before the conversion sees it. The root belongs to doc, so doc must outlive the
  // call.
  EXPECT_THROW(qbl::eqlift::omml_tree_to_mathml(xmlDocGetRootElement(doc.get())),
               qbl::eqlift::TooDeepError);
  // 200 levels must still convert through the normal string path, which keeps the bound from being
  // set too low for input of that depth.
  EXPECT_EQ(lift(nested(200)), "<mi>x</mi>");
}

// Each character of a run can become an element: past MAX_ELEMENTS the conversion fails, as a
// nesting too deep does, rather than building a tree of millions.
TEST(Eqlift, ElementsPastTheBoundFailTheConversion) {
  using qbl::eqlift::MAX_ELEMENTS;
  // The sizes below are derived from the constant and would pass with another value, so the value
  // itself is pinned first.
  ASSERT_EQ(MAX_ELEMENTS, 400000u);
  // A letter outside a function name becomes one mi, so the number of letters is nearly the number
  // of elements.
  auto equation = [](std::size_t letters) {
    return "<m:oMath " + NS + ">" + run(std::string(letters, 'x')) + "</m:oMath>";
  };
  // The margin of 100 leaves room for elements other than the letters: 399900 letters must pass,
  // and 400001 must fail on the letters alone.
  EXPECT_NO_THROW(omml_to_mathml(equation(MAX_ELEMENTS - 100)));
  EXPECT_THROW(omml_to_mathml(equation(MAX_ELEMENTS + 1)), qbl::eqlift::TooLargeError);
  // counted across the equations of one element
  const std::string half = run(std::string(MAX_ELEMENTS / 2 + 1, 'y'));
  // Each half has 200001 letters, well under the bound, but together they make 400002. A counter
  // that was reset for each equation would let this through.
  EXPECT_THROW(omml_to_mathml("<m:oMathPara " + NS + "><m:oMath>" + half + "</m:oMath><m:oMath>" +
                              half + "</m:oMath></m:oMathPara>"),
               qbl::eqlift::TooLargeError);
}
