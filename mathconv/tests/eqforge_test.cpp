/*
 * Checks the conversion of MathML, given as text or as libxml2 nodes, to OMML by comparing output
 * strings. Table-driven tests pass fragments to check, which converts them through conv and
 * compares the whole result, so a property written in another order or a run split differently
 * fails. Where the expected text would be huge, count or a substring search looks at the output
 * instead. The later tests cover input size, the cell bound, nesting depth and concurrent use. The
 * tests share only constant fragments, so they can run in any order.
 */
#include "mathconv/eqforge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mathconv/tests/omml_strings.h"

using namespace omml_strings;
using qbl::eqforge::mathml_to_omml;

namespace {

// A table row for check. The name appears only in failure output, so it can be free text; both
// fragments leave out their outermost element, which conv and check add.
struct Case {
  std::string name;
  std::string mathml; // children of <math>
  std::string omml;   // children of <m:oMath>
};

// The attrs text is pasted straight after the closing quote of xmlns, so a non-empty value has to
// start with a space, as in " display=\"block\"". The body is pasted unescaped, so a literal
// less-than sign has to be passed as &lt;.
std::string conv(const std::string &body, const std::string &attrs = "") {
  return mathml_to_omml("<math xmlns=\"" + MML + "\"" + attrs + ">" + body + "</math>");
}

void check(const std::vector<Case> &cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const Case &c : cases)
    EXPECT_EQ(conv(c.mathml), om(c.omml)) << c.name;
}

// The search resumes one character after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa". Callers pass tags with their closing bracket, since "<m:e>" then matches neither
// "<m:e/>" nor "<m:eqArr>". The needle must not be empty, as that would match at each position.
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
    ++n;
  return n;
}

// An operator with both limits and no operand of its own. Tests put siblings after it to see which
// of them end up in its body.
const std::string SUM = "<munderover><mo>\u2211</mo><mi>i</mi><mi>n</mi></munderover>";
// The same sign with a lower limit only, written as a subscript rather than underneath.
const std::string SUM_SUB = "<msub><mo>\u2211</mo><mi>i</mi></msub>";

} // namespace

// Length is counted in characters once ignorable ones are gone. U+1D465 takes four bytes in UTF-8
// but gets the one-letter result, while "a", a zero-width space and "b" become the two-letter "ab"
// and turn upright. For mn the content decides: "3.14", ".5", "1." and "-2.5e+3" pass as numbers,
// whereas "+1" and "IV" do not and come out upright.
TEST(EqforgeTokens, TokensBecomeRunsWithTheirStyle) {
  // The script property stands before the style property. The comparison is textual, so this order
  // is part of what both double-struck rows check.
  const std::string dstruck = val("scr", "double-struck") + val("sty", "p");
  // The two ways to ask for bold differ. A mathvariant of bold replaces the slant, so "x" gets
  // style b; a fontweight of bold keeps the slant the token would have had, so "x" and "7" get bi
  // while "ab" and "IV" get b. A variant is trimmed but matched with its case, so " bold " works
  // and "BOLD" falls in with the unknown ones. Ordinary white space is collapsed and trimmed,
  // while no-break spaces at the ends of a text survive.
  check({
      {"mi x", "<mi>x</mi>", r("x")},
      {"two-letter mi is upright", "<mi>sin</mi>", rs("p", "sin")},
      {"mn number", "<mn>3.14</mn>", r("3.14")},
      {"mo", "<mo>+</mo>", r("+")},
      {"mtext is plain text", "<mtext>if</mtext>", nor("if")},
      {"ms is upright and quoted", "<ms>ab</ms>", rs("p", "\"ab\"")},
      {"ms custom quotes", "<ms lquote=\"\u00AB\" rquote=\"\u00BB\">q</ms>",
       rs("p", "\u00ABq\u00BB")},
      {"ms empty lquote", "<ms lquote=\"\">ab</ms>", rs("p", "ab\"")},
      {"double-struck", "<mi mathvariant=\"double-struck\">R</mi>", rpr(dstruck, "R")},
      {"unknown variant on mi", "<mi mathvariant=\"initial\">x</mi>", rpr("", "x")},
      {"monospace is no variant of the table", "<mi mathvariant=\"monospace\">x</mi>",
       rpr("", "x")},
      {"variant is case-sensitive", "<mi mathvariant=\"BOLD\">x</mi>", rpr("", "x")},
      {"variant is trimmed", "<mi mathvariant=\" bold \">x</mi>", rs("b", "x")},
      {"bold-italic", "<mi mathvariant=\"bold-italic\">x</mi>", rs("bi", "x")},
      {"bold mtext", "<mtext mathvariant=\"bold\">if</mtext>",
       rpr("<m:nor/>" + val("sty", "b"), "if")},
      {"empty mi", "<mi></mi>", el("r", "<m:t/>")},
      {"mi italic variant", "<mi mathvariant=\"italic\">x</mi>", r("x")},
      // the office programs draw a Greek capital upright unless its run says italic
      {"italic Greek capital", "<mi>Γ</mi>", rs("i", "Γ")},
      {"italic variant of a Greek capital", "<mi mathvariant=\"italic\">Ω</mi>", rs("i", "Ω")},
      {"upright Greek capital", "<mi mathvariant=\"normal\">Γ</mi>", rs("p", "Γ")},
      {"mtext italic variant", "<mtext mathvariant=\"italic\">x</mtext>", nor("x")},
      {"mtext normal variant", "<mtext mathvariant=\"normal\">x</mtext>", nor("x")},
      {"mtext double-struck", "<mtext mathvariant=\"double-struck\">x</mtext>",
       rpr("<m:nor/>" + dstruck, "x")},
      {"mo fontstyle normal", "<mo fontstyle=\"normal\">+</mo>", rs("p", "+")},
      {"mo bold", "<mo fontweight=\"bold\">+</mo>", rs("bi", "+")},
      {"mi bold", "<mi fontweight=\"bold\">x</mi>", rs("bi", "x")},
      {"long mi bold", "<mi fontweight=\"bold\">ab</mi>", rs("b", "ab")},
      {"mi fontstyle italic", "<mi fontstyle=\"italic\">ab</mi>", r("ab")},
      {"mn non-number", "<mn>IV</mn>", rs("p", "IV")},
      {"mn non-number bold", "<mn fontweight=\"bold\">IV</mn>", rs("b", "IV")},
      {"mn number bold", "<mn fontweight=\"bold\">7</mn>", rs("bi", "7")},
      {"mtext bold weight", "<mtext fontweight=\"bold\">w</mtext>",
       rpr("<m:nor/>" + val("sty", "bi"), "w")},
      {"mn exponent", "<mn>-2.5e+3</mn>", r("-2.5e+3")},
      {"mn leading plus", "<mn>+1</mn>", rs("p", "+1")},
      {"mn leading point", "<mn>.5</mn>", r(".5")},
      {"mn trailing point", "<mn>1.</mn>", r("1.")},
      {"mn Arabic-Indic digits", "<mn>\u0663\u0664</mn>", r("\u0663\u0664")},
      {"astral letter counts as one", "<mi>\U0001D465</mi>", r("\U0001D465")},
      {"zero-width space removed", "<mi>a\u200Bb</mi>", rs("p", "ab")},
      {"invisible times removed", "<mi>x\u2062</mi>", r("x")},
      {"double equals expanded", "<mo>\u2A75</mo>", r("==")},
      {"no-break spaces kept as spaces", "<mtext>\u00A0if\u00A0</mtext>", nor(" if ")},
      {"white space normalised", "<mtext>  a \n\t b </mtext>", nor("a b")},
      {"comment text not read", "<mi>a<!--zz-->b</mi>", rs("p", "ab")},
      {"escaped text", "<mo>&lt;</mo>", r("&lt;")},
  });
}

// Neighbouring tokens share a run when their styles have the same key, and the key is finer than
// the output. A plain mtext and one with an italic variant are written alike, yet stay apart; two
// with the italic variant do merge. The number "1,000" is not plain, so it cannot join the "x"
// after it, whereas "2" can.
TEST(EqforgeTokens, AdjacentTokensMergeByStyleInRows) {
  // Merging stays within one row: the "x" before an mrow is not joined to the "+y" inside it,
  // though all three tokens have the same style. A comment or an element of a foreign namespace
  // between two tokens leaves no output and does not split the run either.
  check({
      {"x+y", "<mi>x</mi><mo>+</mo><mi>y</mi>", r("x+y")},
      {"sin x", "<mi>sin</mi><mi>x</mi>", rs("p", "sin") + r("x")},
      {"2x", "<mn>2</mn><mi>x</mi>", r("2x")},
      {"1,000 x", "<mn>1,000</mn><mi>x</mi>", rs("p", "1,000") + r("x")},
      {"Arabic-Indic number merges", "<mn>\u0663</mn><mi>x</mi>", r("\u0663x")},
      {"mtext variants never share",
       "<mtext>a</mtext><mtext mathvariant=\"italic\">b</mtext><mtext>c</mtext>",
       nor("a") + nor("b") + nor("c")},
      {"same odd variant shares",
       "<mtext mathvariant=\"italic\">a</mtext><mtext mathvariant=\"italic\">b</mtext>", nor("ab")},
      {"unknown variant is its own key",
       "<mtext>a</mtext><mtext mathvariant=\"monospace\">b</mtext>", nor("a") + nor("b")},
      {"script breaks the run", "<mi>a</mi><msup><mi>x</mi><mn>2</mn></msup><mi>b</mi>",
       r("a") + el("sSup", el("e", r("x")) + el("sup", r("2"))) + r("b")},
      {"comment does not break", "<mi>x</mi><!--c--><mi>y</mi>", r("xy")},
      {"foreign element is invisible", "<mi>x</mi><f:q xmlns:f=\"urn:f\">z</f:q><mo>+</mo>",
       r("x+")},
      {"text between children is not read", "<mrow>junk<mi>x</mi>more</mrow>", r("x")},
      {"tokens of different rows do not share", "<mi>x</mi><mrow><mo>+</mo><mi>y</mi></mrow>",
       r("x") + r("+y")},
  });
}

// The paragraph form needs two things at once: the converted element is math, and its display
// attribute is exactly "block".
TEST(EqforgeDispatch, RootAndDisplay) {
  EXPECT_EQ(conv("<mi>x</mi>", " display=\"block\""), para(r("x")));
  // The value is neither trimmed nor folded to lower case, so "Block" and " block" count as
  // inline. The accent attribute is read more loosely: " TRUE " is accepted there.
  for (const char *attrs : {"", " display=\"inline\"", " display=\"Block\"", " display=\" block\""})
    EXPECT_EQ(conv("<mi>x</mi>", attrs), om(r("x"))) << attrs;
  // A math element without children is valid input and gives the bare wrapper, unlike an empty
  // string, which is not XML and throws.
  EXPECT_EQ(conv(""), om(""));
  EXPECT_EQ(conv("", " display=\"block\""), para(""));
  // Another MathML element may be the root, but its display attribute is not looked at, so the
  // result stays inline.
  EXPECT_EQ(mathml_to_omml("<mrow xmlns=\"" + MML + "\" display=\"block\"><mi>x</mi></mrow>"),
            om(r("x")));
  // An operator that is itself the root has no siblings to draw on, so its body stays empty.
  EXPECT_EQ(mathml_to_omml("<msub xmlns=\"" + MML + "\"><mo>\u2211</mo><mi>i</mi></msub>"),
            om(sum_sub(r("i"), "")));
}

// The elements with a rule of their own, and the fallback: an unknown element is read as a row of
// its children, so the tokens inside it still merge.
TEST(EqforgeDispatch, ElementTable) {
  // Taking the first child means just that: maction ignores selection="2" and yields "a". In
  // semantics, a leading annotation converts to nothing, so the result is empty even when a later
  // annotation-xml holds an mi. An operator inside semantics does not reach past its end, so its
  // body stays empty and the "x" that follows is written on its own.
  check({
      {"semantics takes its first child",
       "<semantics><mrow><mi>x</mi></mrow><annotation "
       "encoding=\"application/x-tex\">x</annotation></semantics>",
       r("x")},
      {"semantics of annotations only",
       "<semantics><annotation>a</annotation><annotation-xml><mi>b</mi></annotation-xml></"
       "semantics>",
       ""},
      {"maction takes its first child",
       "<maction actiontype=\"toggle\" selection=\"2\"><mi>a</mi><mi>b</mi></maction>", r("a")},
      {"msqrt radicand is a row", "<msqrt><mi>a</mi><mi>b</mi></msqrt>", rad(true, "", r("ab"))},
      {"mglyph", "<mglyph src=\"g.png\" alt=\"g\"/>", el("r", el("rPr", "<m:nor/>") + "<m:t/>")},
      {"malignmark", "<malignmark/>", r("&amp;")},
      {"empty tags",
       "<mspace "
       "width=\"1em\"/><none/><mprescripts/><maligngroup/><annotation>a</"
       "annotation><annotation-xml/>",
       ""},
      {"mstyle is transparent", "<mstyle><mi>a</mi><mi>b</mi></mstyle>", r("ab")},
      {"merror is transparent", "<merror><mtext>e</mtext></merror>", nor("e")},
      {"mtr outside a table", "<mtr><mtd><mi>a</mi></mtd></mtr>", r("a")},
      {"unknown element", "<mfoo><mi>a</mi><mo>+</mo></mfoo>", r("a+")},
      {"n-ary under semantics", "<semantics>" + SUM_SUB + "</semantics><mi>x</mi>",
       sum_sub(r("i"), "") + r("x")},
  });
}

// Two error types keep the causes apart: XmlError for text that does not parse, MathmlError for a
// well-formed tree or a null node that is not MathML.
TEST(EqforgeDispatch, RefusesWhatIsNotMathml) {
  // The namespace decides, not the tag name. A math element without xmlns is refused, though an
  // mrow in the MathML namespace is accepted as a root.
  EXPECT_THROW(mathml_to_omml("<math><mi>x</mi></math>"), qbl::eqforge::MathmlError);
  EXPECT_THROW(mathml_to_omml("<m xmlns=\"urn:other\"><mi>x</mi></m>"), qbl::eqforge::MathmlError);
  EXPECT_THROW(mathml_to_omml("<math xmlns=\"" + MML + "\"><mi>x</mi>"), qbl::xml::XmlError);
  EXPECT_THROW(mathml_to_omml(""), qbl::xml::XmlError);
  // The cast picks the node overload. A bare nullptr would fit the document overload equally well,
  // and the call would not compile.
  EXPECT_THROW(mathml_to_omml(static_cast<const xmlNode *>(nullptr)), qbl::eqforge::MathmlError);
}

// Entities come only from a DTD, which MathML from outside is refused for, as malformed text.
TEST(EqforgeDispatch, MathmlDeclaringADtdIsRefused) {
  // One entity carries its text inline and the other names a file, and the body refers to both.
  // Expecting a throw checks that no output is made from either.
  const std::string dtd =
      "<!DOCTYPE math [<!ENTITY e \"zz\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>";
  EXPECT_THROW(mathml_to_omml(dtd + "<math xmlns=\"" + MML + "\"><mi>&e;</mi><mi>&f;</mi></math>"),
               qbl::xml::XmlError);
}

// Document, root node and inner node go through the same conversion; what differs is whether the
// starting element carries display="block".
TEST(EqforgeDispatch, ElementAndDocumentEntryPoints) {
  auto doc = qbl::xml::parse_strict(
      "<math xmlns=\"" + MML +
      "\" display=\"block\"><mrow><mi>a</mi><mo>/</mo><mi>b</mi></mrow></math>");
  // The node belongs to the document, so doc has to stay alive for as long as root is used.
  const xmlNode *root = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(mathml_to_omml(doc.get()), para(frac("lin", r("a"), r("b"))));
  // The first child is the mrow because the source has no white space after the math tag; a line
  // break there would make it a text node. Starting below math loses the display attribute, hence
  // the inline result.
  EXPECT_EQ(mathml_to_omml(root->children), om(frac("lin", r("a"), r("b"))));
  EXPECT_EQ(mathml_to_omml(root), para(frac("lin", r("a"), r("b"))));
}

// An inner element converted alone still takes its colour and script level from the elements
// around it, and reads CDATA as text.
TEST(EqforgeDispatch, AnInnerElementKeepsWhatItsAncestorsSay) {
  // The CDATA section holds "<b", so the mi reads "a<b" as one token and has to be written back
  // escaped.
  const std::string inner = "<mfrac><mi>a<![CDATA[<b]]></mi><mn>2</mn></mfrac>";
  auto doc = qbl::xml::parse_strict("<math xmlns=\"" + MML +
                                    "\"><mstyle mathcolor=\"red\" scriptlevel=\"1\">" + inner +
                                    "</mstyle></math>");
  // Two steps down lead from math through mstyle to mfrac, which relies on there being no white
  // space between the tags. The variable hides the frac helper for the rest of this test.
  const xmlNode *frac = xmlDocGetRootElement(doc.get())->children->children;
  const std::string alone = mathml_to_omml(frac);
  // The whole strings can be compared because the mfrac has no siblings and display is not set, so
  // the only thing that might differ is what the mstyle contributes.
  EXPECT_EQ(alone, conv("<mstyle mathcolor=\"red\" scriptlevel=\"1\">" + inner + "</mstyle>"));
  // These searches guard against both sides of the comparison above losing the same property:
  // equal strings alone would not show that. The colour name arrives as six hex digits.
  EXPECT_NE(alone.find("w:val=\"FF0000\""), std::string::npos);
  EXPECT_NE(alone.find("<m:scrLvl m:val=\"1\"/>"), std::string::npos);
  EXPECT_NE(alone.find("a&lt;b"), std::string::npos);
}

// Two questions are asked separately: does any enclosing mstyle have an acceptable level, and
// which level is the nearest. The first decides whether something is written, the second decides
// what.
TEST(EqforgeScriptLevel, NearestValueWrittenOnlyWhenSomeLevelIsValid) {
  struct Row {
    std::vector<const char *> levels; // outermost first; nullptr: an mstyle without the attribute
    const char *written;              // nullptr: no m:argPr
  };
  // For {"0", "3"}: 3 alone writes nothing, but the 0 around it is acceptable and switches writing
  // on, and then the nearest value, 3, is written. Likewise {"2", " 1"} writes " 1" with its
  // space, since the text is copied as it stands. An mstyle without the attribute does not hide
  // the level outside it, so {"1", nullptr} gives "1".
  const std::vector<Row> rows = {
      {{}, nullptr},     {{"1"}, "1"},        {{"+1"}, nullptr},     {{"3"}, nullptr},
      {{"0", "3"}, "3"}, {{"2", "+1"}, "+1"}, {{"1", nullptr}, "1"}, {{"-1", "0"}, "0"},
      {{" 1"}, nullptr}, {{"2", " 1"}, " 1"}, {{"01"}, nullptr},
  };
  for (const Row &row : rows) {
    // Start tags are appended from the outermost inwards. The end tags are identical, so their
    // order needs no care.
    std::string open, close;
    for (const char *lvl : row.levels) {
      open += lvl ? std::string("<mstyle scriptlevel=\"") + lvl + "\">" : "<mstyle>";
      close += "</mstyle>";
    }
    // The same prefix is expected in the numerator and in the denominator, since each argument
    // container states the level for itself.
    const std::string pr = row.written ? argpr(row.written) : "";
    EXPECT_EQ(conv(open + "<mfrac><mi>a</mi><mi>b</mi></mfrac>" + close),
              om(frac("bar", pr + r("a"), pr + r("b"))))
        << open;
  }
}

// The level is written at the start of argument containers, not where the mstyle stands. Content
// directly in the equation, such as the "z" before the fraction, therefore carries none.
TEST(EqforgeScriptLevel, ReachesThroughOtherElementsAndEmptyContainers) {
  // A container left empty by a missing child still gets the property: an mfrac with one child has
  // a denominator holding nothing but m:argPr.
  check({
      {"through an mrow",
       "<mstyle "
       "scriptlevel=\"1\"><mrow><mi>z</mi><mfrac><mi>a</mi><mi>b</mi></mfrac></mrow></mstyle>",
       r("z") + frac("bar", argpr("1") + r("a"), argpr("1") + r("b"))},
      {"empty container holds only argPr",
       "<mstyle scriptlevel=\"1\"><mfrac><mi>a</mi></mfrac></mstyle>",
       frac("bar", argpr("1") + r("a"), argpr("1"))},
      {"script containers", "<mstyle scriptlevel=\"2\"><msub><mi>x</mi><mi>i</mi></msub></mstyle>",
       el("sSub", el("e", argpr("2") + r("x")) + el("sub", argpr("2") + r("i")))},
  });
}

// An operator takes either the unbroken run of tokens after it or exactly one other element.
// Before "x+y=z" it takes all five tokens; before a superscript followed by "+1" it takes the
// superscript and leaves "+1" outside; before "2" and a superscript it takes only the "2". A
// following operator counts as one element, so in a chain the last one gets the "x" and the
// earlier ones nest around it.
TEST(EqforgeNary, BodiesTakeInFollowingSiblings) {
  // An mstyle holding nothing but the operator lets it reach the siblings outside, while an mrow
  // does not. An operator in a subscript uses up the superscript of the surrounding one: that slot
  // ends up empty but is not marked hidden, because the child did exist. An accent that is the
  // body itself becomes an upper limit, but one level deeper, inside an mrow, it stays an accent.
  // An explicit stretchy value overrides the default of the sign, as the two double integrals
  // show.
  check({
      {"last child of the row", "<mi>a</mi>" + SUM, r("a") + sum(r("i"), r("n"), "")},
      {"whole token run", SUM + "<mi>x</mi><mo>+</mo><mi>y</mi><mo>=</mo><mi>z</mi>",
       sum(r("i"), r("n"), r("x+y=z"))},
      {"one non-token element", SUM + "<msup><mi>x</mi><mn>2</mn></msup><mo>+</mo><mn>1</mn>",
       sum(r("i"), r("n"), el("sSup", el("e", r("x")) + el("sup", r("2")))) + r("+1")},
      {"token run stops at an element", SUM + "<mn>2</mn><msup><mi>x</mi><mn>2</mn></msup>",
       sum(r("i"), r("n"), r("2")) + el("sSup", el("e", r("x")) + el("sup", r("2")))},
      {"chain of operators", SUM + SUM + "<mi>x</mi>",
       sum(r("i"), r("n"), sum(r("i"), r("n"), r("x")))},
      {"mrow body", SUM + "<mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow>",
       sum(r("i"), r("n"), r("a+b"))},
      {"accent munderover is no operator",
       "<munderover accent=\"true\"><mo>\u2211</mo><mi>i</mi><mi>n</mi></munderover><mi>x</mi>",
       el("limUpp",
          el("e", el("limLow", el("e", r("\u2211")) + el("lim", r("i")))) + el("lim", r("n"))) +
           r("x")},
      {"accentunder munder is no operator",
       "<munder accentunder=\"true\"><mo>\u2211</mo><mi>i</mi></munder><mi>x</mi>",
       el("limLow", el("e", r("\u2211")) + el("lim", r("i"))) + r("x")},
      {"msub ignores accent", "<msub accent=\"true\"><mo>\u2211</mo><mi>i</mi></msub><mi>x</mi>",
       sum_sub(r("i"), r("x"))},
      {"mstyle around the operator",
       "<mstyle "
       "scriptlevel=\"1\"><msubsup><mo>\u2211</mo><mi>i</mi><mi>n</mi></msubsup></mstyle><mi>x</"
       "mi>",
       nary("\u2211", "subSup", "1", "off", "off", argpr("1") + r("i"), argpr("1") + r("n"),
            argpr("1") + r("x"))},
      {"mrow around the operator is not one",
       "<mrow><msubsup><mo>\u2211</mo><mi>i</mi><mi>n</mi></msubsup></mrow><mi>x</mi>",
       nary("\u2211", "subSup", "1", "off", "off", r("i"), r("n"), "") + r("x")},
      {"mstyle of operator and operand", "<mstyle>" + SUM_SUB + "<mi>x</mi></mstyle><mi>y</mi>",
       sum_sub(r("i"), r("x")) + r("y")},
      {"spaces around the sign", "<msub><mo> \u2211 </mo><mi>i</mi></msub>", sum_sub(r("i"), "")},
      {"two signs are no operator", "<msub><mo>\u2211\u2211</mo><mi>i</mi></msub>",
       el("sSub", el("e", r("\u2211\u2211")) + el("sub", r("i")))},
      {"stretchy FALSE", "<msub><mo stretchy=\"FALSE\">\u2211</mo><mi>i</mi></msub>",
       nary("\u2211", "subSup", "0", "off", "on", r("i"), "", "")},
      {"stretchy true on a double integral",
       "<msub><mo stretchy=\" true\">\u222C</mo><mi>D</mi></msub>",
       nary("\u222C", "subSup", "1", "off", "on", r("D"), "", "")},
      {"double integral by the table", "<msub><mo>\u222C</mo><mi>D</mi></msub>",
       nary("\u222C", "subSup", "0", "off", "on", r("D"), "", "")},
      {"msup integral", "<msup><mo>\u222B</mo><mn>1</mn></msup><mi>x</mi>",
       nary("\u222B", "subSup", "1", "on", "off", "", r("1"), r("x"))},
      {"mover product", "<mover><mo>\u220F</mo><mi>n</mi></mover>",
       nary("\u220F", "undOvr", "1", "on", "off", "", r("n"), "")},
      {"operator in the subscript takes the superscript",
       "<msubsup><mo>\u2211</mo>" + SUM_SUB + "<mi>n</mi></msubsup>",
       nary("\u2211", "subSup", "1", "off", "off", sum_sub(r("i"), r("n")), "", "")},
      {"accent in a body is an upper limit",
       SUM + "<mover accent=\"true\"><mi>x</mi><mo>^</mo></mover>",
       sum(r("i"), r("n"), el("limUpp", el("e", r("x")) + el("lim", r("^"))))},
      {"accent nested deeper in a body stays",
       SUM + "<mrow><mover accent=\"true\"><mi>x</mi><mo>^</mo></mover></mrow>",
       sum(r("i"), r("n"), el("acc", el("accPr", val("chr", "\u0302")) + el("e", r("x"))))},
      {"bar in a body", SUM + "<mover><mi>x</mi><mo>\u00AF</mo></mover>",
       sum(r("i"), r("n"), el("bar", el("barPr", val("pos", "top")) + el("e", r("x"))))},
  });
}

// The search for the sign inside the base is bounded. One wrapper, the last accepted depth and the
// first refused one are tried.
TEST(EqforgeNary, BaseFoundThroughUpToFifteenWrappers) {
  for (int wrappers : {1, 15, 16}) {
    std::string base = "<mo>\u2211</mo>";
    // Odd and even steps use different elements, so mrow and mstyle both count towards the same
    // bound. With k = 0 the innermost wrapper is an mrow.
    for (int k = 0; k < wrappers; ++k)
      base = (k % 2 ? "<mstyle>" : "<mrow>") + base + (k % 2 ? "</mstyle>" : "</mrow>");
    const std::string out = conv("<msub>" + base + "<mi>i</mi></msub>");
    // Both sides are truth values: an operator has to be present for 1 and 15 wrappers and absent
    // for 16.
    EXPECT_EQ(out.find("<m:nary>") != std::string::npos, wrappers <= 15) << wrappers;
  }
}

// The arguments of an element are treated as siblings, so an operator in one argument can use up
// the next.
TEST(EqforgeRows, SlotsAndTakenPositions) {
  // A child that was taken leaves its place empty; later ones do not move up. The "x" goes into
  // the body of the sum in the numerator, and the denominator is written without content.
  check({
      {"operator in a numerator takes the denominator", "<mfrac>" + SUM + "<mi>x</mi></mfrac>",
       frac("bar", sum(r("i"), r("n"), r("x")), "")},
      {"empty mrow", "<mrow></mrow><mstyle/>", ""},
      {"one-token mrow", "<mrow><mi>q</mi></mrow>", r("q")},
  });
}

// A row becomes a fence by its first and last child. The expected property lists leave out the
// values that are defaults, namely round brackets and a bar as separator, so an explicit empty
// sepChr means that no separator was found.
TEST(EqforgeFences, RowsWithBrackets) {
  // The ends have to belong together: "[ a )" and a row mixing the two spellings of angle brackets
  // stay plain text, yet "( a +" is a fence closed by the plus. Separators split cells only if
  // they are all the same; with a comma and a semicolon the content becomes one cell. Tokens
  // inside a cell keep their own runs, unlike in a plain row. A comma used up as the body of an
  // operator still ends its cell, so the "x" after it starts the second one.
  check({
      {"( x )", "<mrow><mo>(</mo><mi>x</mi><mo>)</mo></mrow>", d({{"sepChr", ""}}, {r("x")})},
      {"[ a , b ]", "<mrow><mo>[</mo><mi>a</mi><mo>,</mo><mi>b</mi><mo>]</mo></mrow>",
       d({{"begChr", "["}, {"sepChr", ","}, {"endChr", "]"}}, {r("a"), r("b")})},
      {"mixed separators",
       "<mrow><mo>(</mo><mi>a</mi><mo>,</mo><mi>b</mi><mo>;</mo><mi>c</mi><mo>)</mo></mrow>",
       d({{"sepChr", ""}}, {r("a") + r(",") + r("b") + r(";") + r("c")})},
      {"separator equal to the opening empties the cells",
       "<mrow><mo>|</mo><mi>a</mi><mo>|</mo><mi>b</mi><mo>|</mo></mrow>",
       d({{"begChr", "|"}, {"endChr", "|"}}, {"", ""})},
      {"( a +", "<mrow><mo>(</mo><mi>a</mi><mo>+</mo></mrow>",
       d({{"sepChr", ""}, {"endChr", "+"}}, {r("a")})},
      {"a )", "<mrow><mi>a</mi><mo>)</mo></mrow>", d({{"begChr", ""}, {"sepChr", ""}}, {r("a")})},
      {"( a , b with an empty mrow last",
       "<mrow><mo>(</mo><mi>a</mi><mo>,</mo><mi>b</mi><mrow/></mrow>",
       d({{"sepChr", ","}, {"endChr", ""}}, {r("a"), r("b")})},
      {"( a with an empty mrow last", "<mrow><mo>(</mo><mi>a</mi><mrow/></mrow>",
       d({{"sepChr", ""}, {"endChr", ""}}, {r("a")})},
      {"( , a )", "<mrow><mo>(</mo><mo>,</mo><mi>a</mi><mo>)</mo></mrow>",
       d({{"sepChr", ","}}, {"", r("a")})},
      {"( )", "<mrow><mo>(</mo><mo>)</mo></mrow>", d({{"sepChr", ""}}, {""})},
      {"separator with spaces", "<mrow><mo>(</mo><mi>a</mi><mo> , </mo><mi>b</mi><mo>)</mo></mrow>",
       d({{"sepChr", ","}}, {r("a"), r("b")})},
      {"long separator shortened",
       "<mrow><mo>(</mo><mi>a</mi><mo>::</mo><mi>b</mi><mo>)</mo></mrow>",
       d({{"sepChr", ":"}}, {r("a"), r("b")})},
      {"operator in a cell takes the comma",
       "<mrow><mo>(</mo>" + SUM_SUB + "<mo>,</mo><mi>x</mi><mo>)</mo></mrow>",
       d({{"sepChr", ","}}, {sum_sub(r("i"), r(",")), r("x")})},
      {"( a ) ( b )", "<mrow><mo>(</mo><mi>a</mi><mo>)</mo><mo>(</mo><mi>b</mi><mo>)</mo></mrow>",
       d({{"sepChr", ""}}, {r("a") + r(")") + r("(") + r("b")})},
      {"] a [", "<mrow><mo>]</mo><mi>a</mi><mo>[</mo></mrow>",
       d({{"begChr", "]"}, {"sepChr", ""}, {"endChr", "["}}, {r("a")})},
      {"\u2016 a \u2016", "<mrow><mo>\u2016</mo><mi>a</mi><mo>\u2016</mo></mrow>",
       d({{"begChr", "\u2016"}, {"sepChr", ""}, {"endChr", "\u2016"}}, {r("a")})},
      {"floor", "<mrow><mo>\u230A</mo><mi>a</mi><mo>\u230B</mo></mrow>",
       d({{"begChr", "\u230A"}, {"sepChr", ""}, {"endChr", "\u230B"}}, {r("a")})},
      // the angle brackets in both spellings: the LaTeX converter writes U+27E8 and U+27E9
      {"\u27E8 a , b \u27E9",
       "<mrow><mo>\u27E8</mo><mi>a</mi><mo>,</mo><mi>b</mi><mo>\u27E9</mo></mrow>",
       d({{"begChr", "\u27E8"}, {"sepChr", ","}, {"endChr", "\u27E9"}}, {r("a"), r("b")})},
      {"< a >", "<mrow><mo>&lt;</mo><mi>a</mi><mo>&gt;</mo></mrow>",
       d({{"begChr", "&lt;"}, {"sepChr", ""}, {"endChr", "&gt;"}}, {r("a")})},
      {"a \u27E9", "<mrow><mi>a</mi><mo>\u27E9</mo></mrow>",
       d({{"begChr", ""}, {"sepChr", ""}, {"endChr", "\u27E9"}}, {r("a")})},
      {"\u27E8 a > is no fence", "<mrow><mo>\u27E8</mo><mi>a</mi><mo>&gt;</mo></mrow>",
       r("\u27E8a&gt;")},
      {"[ a ) is no fence", "<mrow><mo>[</mo><mi>a</mi><mo>)</mo></mrow>", r("[a)")},
      {"( a ) b is no fence", "<mrow><mo>(</mo><mi>a</mi><mo>)</mo><mi>b</mi></mrow>", r("(a)b")},
      {"a ( b ) is no fence", "<mrow><mi>a</mi><mo>(</mo><mi>b</mi><mo>)</mo></mrow>", r("a(b)")},
      {"| a \u2016 is no fence", "<mrow><mo>|</mo><mi>a</mi><mo>\u2016</mo></mrow>", r("|a\u2016")},
      {"a b is no fence", "<mrow><mi>a</mi><mi>b</mi></mrow>", r("ab")},
      {"brackets in mi are no fence", "<mrow><mi>(</mi><mi>a</mi><mi>)</mi></mrow>", r("(a)")},
      {"empty opening mo equals the empty separator", "<mrow><mo></mo><mi>a</mi><mo>)</mo></mrow>",
       d({{"begChr", ""}, {"sepChr", ""}}, {""})},
  });
}

// Here each child is a cell, and the attributes supply the characters. The comma is written even
// for a single cell, whereas a bracketed mrow with one cell writes an empty separator.
TEST(EqforgeFences, Mfenced) {
  // The separators text is not trimmed before its first character is taken, so " ;," yields a
  // space. When an operator uses up the next child, that cell stays but is empty, so the number of
  // cells still equals the number of children.
  check({
      {"defaults", "<mfenced><mi>a</mi><mi>b</mi></mfenced>",
       d({{"sepChr", ","}}, {r("a"), r("b")})},
      {"open and separators", "<mfenced open=\"[\" separators=\";\"><mi>a</mi><mi>b</mi></mfenced>",
       d({{"begChr", "["}, {"sepChr", ";"}}, {r("a"), r("b")})},
      {"empty separators", "<mfenced separators=\"\"><mi>a</mi></mfenced>",
       d({{"sepChr", ""}}, {r("a")})},
      {"bar separator is the default", "<mfenced separators=\"|\"><mi>a</mi></mfenced>",
       d({}, {r("a")})},
      {"only the first separator counts", "<mfenced separators=\" ;,\"><mi>a</mi></mfenced>",
       d({{"sepChr", " "}}, {r("a")})},
      {"empty open and close", "<mfenced open=\"\" close=\"\"><mi>a</mi></mfenced>",
       d({{"begChr", ""}, {"sepChr", ","}, {"endChr", ""}}, {r("a")})},
      {"operator takes the next cell", "<mfenced>" + SUM_SUB + "<mi>x</mi></mfenced>",
       d({{"sepChr", ","}}, {sum_sub(r("i"), r("x")), ""})},
      {"no children", "<mfenced/>", d({{"sepChr", ","}}, {})},
  });
}

// The special forms apply to rows of exactly three children with the deciding mo in the middle. A
// fourth child turns "a/b" back into plain text.
TEST(EqforgeMrow, FractionsFunctionsAndRows) {
  const std::string sin = rs("p", "sin");
  // The solidus is tested before the brackets, so "( / )" is a fraction of two brackets and not a
  // fence. Children are classified before operators take their bodies: a sum in front of the
  // solidus takes "/" as its body, and the row is still a fraction. The function form writes no
  // script level into its parts, unlike the linear fraction. In a longer row U+2061 simply stays
  // in the text.
  check({
      {"a / b", "<mrow><mi>a</mi><mo>/</mo><mi>b</mi></mrow>", frac("lin", r("a"), r("b"))},
      {"spaced solidus", "<mrow><mi>a</mi><mo> / </mo><mi>b</mi></mrow>",
       frac("lin", r("a"), r("b"))},
      {"solidus in mi", "<mrow><mi>a</mi><mi>/</mi><mi>b</mi></mrow>", r("a/b")},
      {"four children", "<mrow><mi>a</mi><mo>/</mo><mi>b</mi><mi>c</mi></mrow>", r("a/bc")},
      {"brackets around a solidus", "<mrow><mo>(</mo><mo>/</mo><mo>)</mo></mrow>",
       frac("lin", r("("), r(")"))},
      {"function application",
       "<mstyle scriptlevel=\"1\"><mrow><mi>sin</mi><mo>\u2061</mo><mi>x</mi></mrow></mstyle>",
       el("func", el("fName", sin) + el("e", r("x")))},
      {"function of a fence",
       "<mrow><mi>sin</mi><mo>\u2061</mo><mrow><mo>(</mo><mi>x</mi><mo>)</mo></mrow></mrow>",
       el("func", el("fName", sin) + el("e", d({{"sepChr", ""}}, {r("x")})))},
      {"function name in a longer row",
       "<mrow><mi>f</mi><mo>\u2061</mo><mi>x</mi><mo>+</mo><mn>1</mn></mrow>", r("f\u2061x+1")},
      {"operator over the solidus", "<mrow>" + SUM + "<mo>/</mo><mi>b</mi></mrow>",
       frac("lin", sum(r("i"), r("n"), r("/")), r("b"))},
      {"linear fraction script level",
       "<mstyle scriptlevel=\"0\"><mrow><mi>a</mi><mo>/</mo><mi>b</mi></mrow></mstyle>",
       frac("lin", argpr("0") + r("a"), argpr("0") + r("b"))},
  });
}

TEST(EqforgeFractions, BarByLineThickness) {
  // A null pointer stands for an absent attribute, which is a different input from an empty one.
  // Zero is recognised in forms such as "0pt" and "-0.0em", and "em" without a number counts as
  // zero too. Words and non-zero lengths keep the bar.
  const std::vector<std::pair<const char *, const char *>> rows = {
      {nullptr, "bar"}, {"", "bar"},      {"thin", "bar"},  {" Medium ", "bar"}, {"THICK", "bar"},
      {"2px", "bar"},   {"0", "noBar"},   {"0pt", "noBar"}, {"-0.0em", "noBar"}, {"0.00", "noBar"},
      {"em", "noBar"},  {"0.5em", "bar"}, {"1px", "bar"},
  };
  for (const auto &[lt, type] : rows) {
    const std::string attrs = lt ? std::string(" linethickness=\"") + lt + "\"" : "";
    EXPECT_EQ(conv("<mfrac" + attrs + "><mi>a</mi><mi>b</mi></mfrac>"),
              om(frac(type, r("a"), r("b"))))
        << (lt ? lt : "absent");
  }
  // Each entry is a complete attribute text with its leading space. Only the exact value "true"
  // gives the skewed form, and a zero thickness takes precedence over it.
  const std::vector<std::pair<const char *, const char *>> bevelled = {
      {" bevelled=\"true\"", "skw"},
      {" bevelled=\"True\"", "bar"},
      {" bevelled=\" true\"", "bar"},
      {" bevelled=\"1\"", "bar"},
      {" bevelled=\"true\" linethickness=\"0\"", "noBar"},
  };
  for (const auto &[attrs, type] : bevelled)
    EXPECT_EQ(conv(std::string("<mfrac") + attrs + "><mi>a</mi><mi>b</mi></mfrac>"),
              om(frac(type, r("a"), r("b"))))
        << attrs;
}

// A missing argument leaves an empty slot instead of changing the structure or raising an error.
TEST(EqforgeFractions, MissingChildrenAndRoots) {
  // MathML lists the base of mroot first and its index second, while the output has the degree in
  // front, so the two children change places.
  check({
      {"single-child fraction", "<mfrac><mi>a</mi></mfrac>", frac("bar", r("a"), "")},
      {"mroot without index", "<mroot><mi>x</mi></mroot>", rad(false, "", r("x"))},
      {"mroot puts the degree first", "<mroot><mi>x</mi><mn>3</mn></mroot>",
       rad(false, r("3"), r("x"))},
      {"empty msqrt", "<msqrt/>", rad(true, "", "")},
  });
}

// The source element fixes the structure: an msubsup without its superscript stays an sSubSup with
// an empty m:sup and does not turn into an sSub.
TEST(EqforgeScripts, SubAndSuperscripts) {
  check({
      {"msup", "<msup><mi>x</mi><mn>2</mn></msup>",
       el("sSup", el("e", r("x")) + el("sup", r("2")))},
      {"msub", "<msub><mi>x</mi><mi>i</mi></msub>",
       el("sSub", el("e", r("x")) + el("sub", r("i")))},
      {"msubsup", "<msubsup><mi>x</mi><mi>i</mi><mn>2</mn></msubsup>",
       el("sSubSup", el("e", r("x")) + el("sub", r("i")) + el("sup", r("2")))},
      {"msubsup missing its superscript", "<msubsup><mi>x</mi><mi>i</mi></msubsup>",
       el("sSubSup", el("e", r("x")) + el("sub", r("i")) + "<m:sup/>")},
      {"msub missing its subscript", "<msub><mi>x</mi></msub>",
       el("sSub", el("e", r("x")) + "<m:sub/>")},
  });
}

// The same over-script can end up as an accent, a bar or an upper limit, depending on its
// character, its element and the accent attributes.
TEST(EqforgeOverUnder, AccentsBarsAndLimits) {
  const auto acc = [](const std::string &chr, const std::string &e) {
    return el("acc", el("accPr", val("chr", chr)) + el("e", e));
  };
  const auto bar = [](const char *pos, const std::string &e) {
    return el("bar", el("barPr", val("pos", pos)) + el("e", e));
  };
  // For munderover these two nest, with the lower limit next to the base and the upper limit
  // around both.
  const auto upp = [](const std::string &e, const std::string &lim) {
    return el("limUpp", el("e", e) + el("lim", lim));
  };
  const auto low = [](const std::string &e, const std::string &lim) {
    return el("limLow", el("e", e) + el("lim", lim));
  };
  // To be an accent or a bar, the script has to be an mo of at most one character, counted before
  // trimming, so " ^ " becomes a limit although its text is written trimmed. An accent attribute
  // on the mo, even an empty one, overrides that of the mover. Accent characters are mapped to
  // combining ones, such as "^" to U+0302 and U+2192 to U+20D7; unmapped ones are kept. A macron
  // is a bar unless an accent is asked for. Below the base, accentunder="true" turns what would be
  // a bar into a limit.
  check({
      {"hat accent on the mo", "<mover><mi>x</mi><mo accent=\"true\">^</mo></mover>",
       acc("\u0302", r("x"))},
      {"accent on the mover", "<mover accent=\" TRUE \"><mi>x</mi><mo>^</mo></mover>",
       acc("\u0302", r("x"))},
      {"empty accent on the mo wins",
       "<mover accent=\"true\"><mi>x</mi><mo accent=\"\">^</mo></mover>", upp(r("x"), r("^"))},
      {"macron is a bar", "<mover><mi>x</mi><mo>\u00AF</mo></mover>", bar("top", r("x"))},
      {"macron accent", "<mover accent=\"true\"><mi>x</mi><mo>\u00AF</mo></mover>",
       acc("\u0305", r("x"))},
      {"combining overline is a bar", "<mover><mi>x</mi><mo>\u0305</mo></mover>",
       bar("top", r("x"))},
      {"arrow accent", "<mover accent=\"true\"><mi>v</mi><mo>\u2192</mo></mover>",
       acc("\u20D7", r("v"))},
      {"unmapped accent kept", "<mover accent=\"true\"><mi>v</mi><mo>\u23DE</mo></mover>",
       acc("\u23DE", r("v"))},
      {"empty accent character", "<mover accent=\"true\"><mi>v</mi><mo></mo></mover>",
       acc("", r("v"))},
      {"two-character script", "<mover accent=\"true\"><mi>x</mi><mo>ab</mo></mover>",
       upp(r("x"), r("ab"))},
      {"spaced script is not one character",
       "<mover accent=\"true\"><mi>x</mi><mo> ^ </mo></mover>", upp(r("x"), r("^"))},
      {"mi script", "<mover accent=\"true\"><mi>x</mi><mi>a</mi></mover>", upp(r("x"), r("a"))},
      {"one child", "<mover><mi>x</mi></mover>", upp(r("x"), "")},
      {"no child", "<mover/>", upp("", "")},
      {"under-bar", "<munder><mi>x</mi><mo>_</mo></munder>", bar("bot", r("x"))},
      {"accentunder makes a limit", "<munder accentunder=\"true\"><mi>x</mi><mo>_</mo></munder>",
       low(r("x"), r("_"))},
      {"combining low line with an mo accent",
       "<munder><mi>x</mi><mo accent=\"true\">\u0332</mo></munder>", bar("bot", r("x"))},
      {"under accent never an acc", "<munder><mi>x</mi><mo accent=\"true\">~</mo></munder>",
       low(r("x"), r("~"))},
      {"munderover", "<munderover><mi>x</mi><mi>a</mi><mi>b</mi></munderover>",
       upp(low(r("x"), r("a")), r("b"))},
  });
}

// Scripts are read in pairs, subscript then superscript, and after the mprescripts marker the same
// holds for the left side.
TEST(EqforgePrescripts, Mmultiscripts) {
  const std::string x = "<mi>x</mi>";
  // Behind the base a none drops its half, so the result narrows to sSub, sSup or the bare base.
  // In front of it both slots are written even if one is empty, because sPre keeps its three
  // parts. Just the first pair after the base is used: with a, b, c and d, the last two are
  // dropped. With scripts on both sides the right-hand ones are built first and become the base of
  // the sPre.
  check({
      {"no children", "<mmultiscripts/>", ""},
      {"base alone", "<mmultiscripts>" + x + "</mmultiscripts>", r("x")},
      {"superscript only", "<mmultiscripts>" + x + "<none/><mn>2</mn></mmultiscripts>",
       el("sSup", el("e", r("x")) + el("sup", r("2")))},
      {"subscript only", "<mmultiscripts>" + x + "<mi>i</mi><none/></mmultiscripts>",
       el("sSub", el("e", r("x")) + el("sub", r("i")))},
      {"two none", "<mmultiscripts>" + x + "<none/><none/></mmultiscripts>", r("x")},
      {"extra post-scripts dropped",
       "<mmultiscripts>" + x + "<mi>a</mi><mi>b</mi><mi>c</mi><mi>d</mi></mmultiscripts>",
       el("sSubSup", el("e", r("x")) + el("sub", r("a")) + el("sup", r("b")))},
      {"pre-scripts", "<mmultiscripts>" + x + "<mprescripts/><mi>a</mi><mi>b</mi></mmultiscripts>",
       el("sPre", el("sub", r("a")) + el("sup", r("b")) + el("e", r("x")))},
      {"pre-subscript only", "<mmultiscripts>" + x + "<mprescripts/><mi>a</mi></mmultiscripts>",
       el("sPre", el("sub", r("a")) + "<m:sup/>" + el("e", r("x")))},
      {"pre none", "<mmultiscripts>" + x + "<mprescripts/><none/><mi>b</mi></mmultiscripts>",
       el("sPre", "<m:sub/>" + el("sup", r("b")) + el("e", r("x")))},
      {"marker without scripts", "<mmultiscripts>" + x + "<mprescripts/></mmultiscripts>", r("x")},
      {"both sides",
       "<mmultiscripts>" + x +
           "<mi>i</mi><mn>2</mn><mprescripts/><mi>a</mi><mi>b</mi></mmultiscripts>",
       el("sPre",
          el("sub", r("a")) + el("sup", r("b")) +
              el("e", el("sSubSup", el("e", r("x")) + el("sub", r("i")) + el("sup", r("2")))))},
      {"script level skips the pre base",
       "<mstyle scriptlevel=\"1\"><mmultiscripts>" + x +
           "<mprescripts/><mi>a</mi><mi>b</mi></mmultiscripts></mstyle>",
       el("sPre",
          el("sub", argpr("1") + r("a")) + el("sup", argpr("1") + r("b")) + el("e", r("x")))},
  });
}

TEST(EqforgeEnclosures, NotationWords) {
  // The properties have to be passed in output order, since the strings are compared as text.
  // Without properties the whole borderBoxPr element is left out.
  const auto box = [](const std::vector<const char *> &props, const std::string &e) {
    std::string pr;
    for (const char *p : props)
      pr += val(p, "on");
    return el("borderBox", (pr.empty() ? "" : el("borderBoxPr", pr)) + el("e", e));
  };
  // The expected result for words that are not recognised, including known ones in the wrong case:
  // the content is kept and no side is drawn.
  const std::vector<const char *> hidden = {"hideTop", "hideBot", "hideLeft", "hideRight"};
  struct Row {
    const char *notation; // nullptr: attribute absent
    std::string omml;
  };
  // Shared by the rows without usable notation and by those that contain the word radical,
  // wherever it stands among other words.
  const std::string radical = rad(true, "", r("ab"));
  // A box is described by what is missing from it, so "top" hides the other three sides, and
  // naming all four sides equals "box". The order of the words has no effect on the output: the
  // down strike is named first, yet strikeBLTR is written before strikeTLBR. A no-break space
  // separates words like an ordinary one.
  const std::vector<Row> rows = {
      {nullptr, radical},
      {"", radical},
      {"   ", radical},
      {"radical box", radical},
      {"box radical", radical},
      {"box", box({}, r("ab"))},
      {"roundedbox", box({}, r("ab"))},
      {"circle", box({}, r("ab"))},
      {"box horizontalstrike", box({"strikeH"}, r("ab"))},
      {"box\u00A0horizontalstrike", box({"strikeH"}, r("ab"))},
      {"top", box({"hideBot", "hideLeft", "hideRight"}, r("ab"))},
      {"bottom right", box({"hideTop", "hideLeft"}, r("ab"))},
      {"top bottom left right", box({}, r("ab"))},
      {"horizontalstrike",
       box({"hideTop", "hideBot", "hideLeft", "hideRight", "strikeH"}, r("ab"))},
      {"downdiagonalstrike updiagonalstrike",
       box({"hideTop", "hideBot", "hideLeft", "hideRight", "strikeBLTR", "strikeTLBR"}, r("ab"))},
      {"longdiv", ""},
      {"longdiv longdiv", ""},
      // the angle marks keep their content, framed by the two sides they are drawn as
      {"actuarial", box({"hideBot", "hideLeft"}, r("ab"))},
      {"longdiv actuarial", box({"hideBot", "hideLeft"}, r("ab"))},
      {"phasorangle", box({"hideTop", "hideRight"}, r("ab"))},
      {"phasorangle updiagonalstrike", box({"hideTop", "hideRight", "strikeBLTR"}, r("ab"))},
      {"longdiv top", box({"hideBot", "hideLeft", "hideRight"}, r("ab"))},
      {"Box", box(hidden, r("ab"))},
      {"TOP", box(hidden, r("ab"))},
  };
  // Streaming a null pointer is not allowed, so the absent attribute needs its own label in the
  // failure text.
  for (const Row &row : rows) {
    const std::string attrs = row.notation ? std::string(" notation=\"") + row.notation + "\"" : "";
    EXPECT_EQ(conv("<menclose" + attrs + "><mi>a</mi><mi>b</mi></menclose>"), om(row.omml))
        << (row.notation ? row.notation : "absent");
  }
  // An enclosure without children still draws its frame, around an empty m:e.
  EXPECT_EQ(conv("<menclose notation=\"box\"/>"), om(box({}, "")));
}

TEST(EqforgeTables, EquationArraysAndMatrices) {
  // All columns are described by one m:mc with a count, so the expected header has the same length
  // whatever the width of the matrix.
  const auto mpr = [](int cols) {
    return el("mPr", val("baseJc", "center") + val("plcHide", "on") +
                         el("mcs", el("mc", el("mcPr", val("count", std::to_string(cols)) +
                                                           val("mcJc", "center")))));
  };
  const auto td = [](const std::string &s) { return "<mtd><mi>" + s + "</mi></mtd>"; };
  // Cells are counted with labels for the choice of form and without them for the width. Two
  // labelled rows have two cells each, so they make a matrix, but the label is dropped and the
  // column count is 1. A label-only row next to a one-cell row stays an equation array, with an
  // empty entry for the label. Rows shorter than the widest are filled with empty cells: two and
  // three cells give three columns and one m:e/ at the end of the first row.
  check({
      {"one cell per row",
       "<mtable><mtr>" + td("a") +
           "</mtr><mtr><mtd><mi>b</mi><mo>=</mo><mn>1</mn></mtd></mtr><mtr>" + td("c") +
           "</mtr></mtable>",
       el("eqArr", el("e", r("a")) + el("e", r("b=1")) + el("e", r("c")))},
      {"one by one", "<mtable><mtr>" + td("x") + "</mtr></mtable>", el("eqArr", el("e", r("x")))},
      {"two by two",
       "<mtable><mtr>" + td("a") + td("b") + "</mtr><mtr>" + td("c") + td("d") + "</mtr></mtable>",
       el("m", mpr(2) + el("mr", el("e", r("a")) + el("e", r("b"))) +
                   el("mr", el("e", r("c")) + el("e", r("d"))))},
      {"short rows filled",
       "<mtable><mtr>" + td("a") + td("b") + "</mtr><mtr>" + td("c") + td("d") + td("e") +
           "</mtr></mtable>",
       el("m", mpr(3) + el("mr", el("e", r("a")) + el("e", r("b")) + "<m:e/>") +
                   el("mr", el("e", r("c")) + el("e", r("d")) + el("e", r("e"))))},
      {"row without cells", "<mtable><mtr/><mtr>" + td("a") + td("b") + "</mtr></mtable>",
       el("m", mpr(2) + el("mr", "<m:e/><m:e/>") + el("mr", el("e", r("a")) + el("e", r("b"))))},
      {"labelled rows make a matrix",
       "<mtable><mlabeledtr>" + td("1") + td("a") + "</mlabeledtr><mlabeledtr>" + td("2") +
           td("b") + "</mlabeledtr></mtable>",
       el("m", mpr(1) + el("mr", el("e", r("a"))) + el("mr", el("e", r("b"))))},
      {"label-only row",
       "<mtable><mtr>" + td("a") + "</mtr><mlabeledtr>" + td("1") + "</mlabeledtr></mtable>",
       el("eqArr", el("e", r("a")) + "<m:e/>")},
      {"no rows", "<mtable><mrow><mi>z</mi></mrow></mtable><mtable/>", "<m:eqArr/><m:eqArr/>"},
      {"rows without cells", "<mtable><mtr/><mtr/></mtable>", el("m", mpr(0) + "<m:mr/><m:mr/>")},
      {"token in a row dropped", "<mtable><mtr><mi>z</mi>" + td("a") + "</mtr></mtable>",
       el("eqArr", el("e", r("a")))},
  });
}

TEST(EqforgePhantoms, PhantomsAndPadding) {
  // The property element is left out when there is nothing to state, as for an mpadded without
  // attributes.
  const auto phant = [](const std::string &pr, const std::string &e) {
    return el("phant", (pr.empty() ? "" : el("phantPr", pr)) + el("e", e));
  };
  // The properties follow a fixed order, not that of the attributes: depth comes before height in
  // the input, yet zeroAsc is written before zeroDesc. An mphantom does not read its width at all.
  check({
      {"mphantom", "<mphantom><mi>a</mi><mi>b</mi></mphantom>", phant(val("show", "off"), r("ab"))},
      {"mphantom ignores width", "<mphantom width=\"0\"><mi>a</mi></mphantom>",
       phant(val("show", "off"), r("a"))},
      {"empty mphantom", "<mphantom/>", phant(val("show", "off"), "")},
      {"zero width", "<mpadded width=\"0\"><mi>a</mi></mpadded>",
       phant(val("zeroWid", "on"), r("a"))},
      {"table order", "<mpadded depth=\"-0.0em\" height=\"0pt\"><mi>a</mi></mpadded>",
       phant(val("zeroAsc", "on") + val("zeroDesc", "on"), r("a"))},
      {"no attributes", "<mpadded><mi>a</mi></mpadded>", phant("", r("a"))},
  });
  // Forms of zero, with sign, point or unit. An empty mpadded suffices, since the property depends
  // on the attribute alone.
  for (const char *v : {"0", "0pt", "-0.0em", "+0", ".0", "00"})
    EXPECT_EQ(conv(std::string("<mpadded width=\"") + v + "\"/>"),
              om(phant(val("zeroWid", "on"), "")))
        << v;
  // Here a digit is required, so "em" is not zero, although the same text as a linethickness
  // removes the fraction bar. An exponent is not understood either.
  for (const char *v : {"", "em", "0.5em", "1pt", "0e5"})
    EXPECT_EQ(conv(std::string("<mpadded width=\"") + v + "\"/>"), om(phant("", ""))) << v;
}

// No time is measured here. Work that grew with the square of the row length would show as a test
// that takes far too long.
TEST(EqforgeLimits, LongRowsConvertInLinearTime) {
  std::string row;
  for (int i = 0; i < 20000; ++i)
    row += "<mi>x</mi><mo>+</mo><mfrac><mn>1</mn><mn>2</mn></mfrac>";
  // Each round adds 55 bytes, so 20,000 rounds give 1,100,000. The assertion stops the test from
  // passing on an input that has become too small to matter.
  ASSERT_GT(row.size(), 1000000u);
  // The closing bracket in the needle keeps m:fPr and m:fName from being counted as fractions.
  EXPECT_EQ(count(conv(row), "<m:f>"), 20000u);

  std::string fence = "<mrow><mo>(</mo>";
  // 50,000 commas separate 50,001 cells: the last "a" is added after the loop, together with the
  // closing bracket.
  for (int i = 0; i < 50000; ++i)
    fence += "<mi>a</mi><mo>,</mo>";
  fence += "<mi>a</mi><mo>)</mo></mrow>";
  EXPECT_EQ(count(conv(fence), "<m:e>"), 50001u);
  std::string mfenced = "<mfenced>";
  for (int i = 0; i < 50000; ++i)
    mfenced += "<mi>a</mi>";
  // Without written separators there is one cell for each child, so no extra one is expected.
  EXPECT_EQ(count(conv(mfenced + "</mfenced>"), "<m:e>"), 50000u);
}

// A matrix is filled up to its widest row: the cells of an equation's tables, empty ones
// included, are bounded before any is made, across all its tables.
TEST(EqforgeLimits, TableCellsAreBoundedCountingTheFilledUpOnes) {
  using qbl::eqforge::MAX_CELLS;
  // The table names, the sizes and the message below spell this limit out in numbers. If it
  // changes, this stops the test before it reports misleading failures.
  ASSERT_EQ(MAX_CELLS, 65536u);
  // one row of `wide` cells and `rows` more of one cell
  auto ragged = [](size_t wide, size_t rows) {
    // After filling up, the table has wide × (rows + 1) cells. With 2,000 and 1,000 the input
    // holds only 3,000 cells, but the matrix would need 2,002,000.
    std::string t = "<mtable><mtr>";
    for (size_t i = 0; i < wide; ++i)
      t += "<mtd/>";
    t += "</mtr>";
    for (size_t i = 0; i < rows; ++i)
      t += "<mtr><mtd/></mtr>";
    return t + "</mtable>";
  };
  // One cell per row makes an equation array, which needs no filling up, so the number of rows is
  // the number of cells.
  auto column = [](size_t rows) {
    std::string t = "<mtable>";
    for (size_t i = 0; i < rows; ++i)
      t += "<mtr><mtd/></mtr>";
    return t + "</mtable>";
  };
  // The message is compared in full and contains the limit, so a new limit or wording has to be
  // entered here as well.
  const std::string words = "公式太长：矩阵最多 65536 个格子";
  // The sums sit on either side of the limit. Two tables of 128 × 256 give 65,536 together and
  // pass, and a single further cell does not. In the nested case the inner table has 65,536 cells
  // by itself, and the outer one adds 2 × 2.
  const struct {
    const char *name;
    std::string mathml;
    bool taken;
  } cases[] = {
      {"256 x 256, filled up", ragged(256, 255), true},
      {"256 x 257, filled up", ragged(256, 256), false},
      {"2,000 x 1,001, filled up", ragged(2000, 1000), false},
      {"an equation array of 65,536 rows", column(MAX_CELLS), true},
      {"an equation array of 65,537 rows", column(MAX_CELLS + 1), false},
      {"two tables of 32,768 cells", ragged(128, 255) + ragged(128, 255), true},
      {"two tables of 32,768 cells and one more", ragged(128, 255) + ragged(128, 255) + column(1),
       false},
      {"a table within a cell of another",
       "<mtable><mtr><mtd>" + ragged(256, 255) + "</mtd><mtd/></mtr><mtr><mtd/></mtr></mtable>",
       false},
  };
  for (const auto &c : cases) {
    // Inputs within the limit are only checked for not throwing; their output would be too large
    // to write out here.
    if (c.taken) {
      EXPECT_NO_THROW(conv(c.mathml)) << c.name;
      continue;
    }
    try {
      conv(c.mathml);
      // Reached only if the conversion returned normally. Without it, a missing exception would go
      // unnoticed.
      ADD_FAILURE() << c.name;
    } catch (const qbl::errors::LatexTooLongError &e) {
      EXPECT_EQ(e.what(), words) << c.name;
    }
  }
  // An empty cell and a filled one are written with different tags, so both are counted to get the
  // total of 256 × 256.
  EXPECT_EQ(count(conv(ragged(256, 255)), "<m:e/>") + count(conv(ragged(256, 255)), "<m:e>"),
            65536u);
}

// The operators are siblings in the input, so the nesting check on the input does not apply, but
// in the output each one sits in the body of the one before. Recursion per sibling would need
// 30,000 stack frames here.
TEST(EqforgeLimits, OperatorChainsDoNotRecursePerSibling) {
  std::string chain;
  for (int i = 0; i < 30000; ++i)
    chain += SUM_SUB;
  const std::string out = conv(chain + "<mi>x</mi>");
  EXPECT_EQ(count(out, "<m:nary>"), 30000u);
  // The "x" has to be in the innermost body, and the end tags after it have to close that operator
  // inside the body of the next one out.
  EXPECT_NE(out.find("<m:e><m:r><m:t>x</m:t></m:r></m:e></m:nary></m:e>"), std::string::npos);
}

TEST(EqforgeLimits, NestingDepthIsBounded) {
  // The same property is tested twice: first through text, which the parser refuses, and then on a
  // tree built by hand, where the converter has to count the levels itself.
  std::string deep = "<mi>x</mi>";
  for (int i = 0; i < 300; ++i)
    deep = "<mrow>" + deep + "</mrow>";
  EXPECT_THROW(conv(deep), qbl::xml::XmlError);

  auto doc = qbl::xml::new_doc();
  // The namespace declaration needs an element to hang on, so the root is made without one and
  // receives it two steps later.
  xmlNode *root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "math", nullptr);
  // Once attached, the root and all nodes added below it are freed together with the document.
  xmlDocSetRootElement(doc.get(), root);
  xmlSetNs(root, xmlNewNs(root, BAD_CAST MML.c_str(), nullptr));
  xmlNode *cur = root;
  // Continuing from the new child makes a chain 5,000 levels deep rather than 5,000 siblings. The
  // root must have its namespace by now, because each child is given the same one.
  for (int i = 0; i < 5000; ++i)
    cur = xmlNewChild(cur, root->ns, BAD_CAST "msqrt", nullptr);
  // The expected error type differs from the one above, which shows that the refusal comes from
  // the converter and not from the parser.
  EXPECT_THROW(mathml_to_omml(root), qbl::eqforge::MathmlError);
}

TEST(EqforgeConcurrency, ThreadsConvertIndependently) {
  // The two jobs take different paths, a script and an operator with its body, so state leaking
  // between threads would show up as a wrong string.
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"<msup><mi>x</mi><mn>2</mn></msup>", om(el("sSup", el("e", r("x")) + el("sup", r("2"))))},
      {SUM + "<mi>k</mi>", om(sum(r("i"), r("n"), r("k")))},
  };
  // One counter per thread, so no lock is needed. The element type matters: vector<bool> packs
  // neighbours into shared storage, and writing them from two threads would be a data race.
  std::vector<int> bad(jobs.size(), 0);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads are starting. The
  // rest is captured by reference and outlives the threads, which are joined below.
  for (size_t j = 0; j < jobs.size(); ++j)
    threads.emplace_back([&, j] {
      // Mismatches are only counted here and reported by the main thread, which keeps the
      // assertion out of the workers.
      for (int k = 0; k < 300; ++k)
        if (conv(jobs[j].first) != jobs[j].second)
          ++bad[j];
    });
  // Joining comes before the counters are read, and it is also required because destroying a
  // thread that is still joinable ends the program.
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(bad, std::vector<int>(jobs.size(), 0));
}
