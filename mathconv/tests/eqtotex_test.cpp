/*
 * Pins the exact LaTeX that comes out of MathML and OMML, spaces included. Small helpers wrap
 * fragments into complete documents, and tables of cases pair such markup with the expected
 * string. MathML is parsed here and handed to the detail function as a root node, while OMML goes
 * through the public function, as text or as a node of a parsed document. The remaining tests
 * cover the errors for blank, malformed and equation-free input, use from several threads, the
 * probe, and equations read from fixture files.
 */
#include "mathconv/eqtotex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mathconv/eqlift.h"
#include "mathconv/tests/katex_render.h"
#include "support/errors.h"
#include "support/xml.h"

using qbl::eqtotex::eqtotex;

namespace {

const std::string NS = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
                       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The inner markup may hold several siblings or nothing, since the math element around it supplies
// the single root that XML needs.
std::string tex_of_mathml(const std::string &inner, bool with_ns = true) {
  std::string xml = std::string("<math") +
                    (with_ns ? " xmlns=\"http://www.w3.org/1998/Math/MathML\"" : "") + ">" + inner +
                    "</math>";
  // The document owns the tree the root points into, so it has to stay alive until the conversion
  // has returned its string.
  auto doc = qbl::xml::parse_strict(xml);
  return qbl::eqtotex::detail::mathml_to_latex(xmlDocGetRootElement(doc.get()));
}

// The body is inserted as markup, so a caller can also pass broken XML through here, as the thread
// test does.
std::string omath(const std::string &body) { return "<m:oMath " + NS + ">" + body + "</m:oMath>"; }

// Both arguments are markup and not plain text: an ampersand is passed as &amp;, and rpr as whole
// property elements. Without rpr no m:rPr is written at all, which differs from a run that states
// a style.
std::string run(const std::string &t, const std::string &rpr = "") {
  return "<m:r>" + (rpr.empty() ? "" : "<m:rPr>" + rpr + "</m:rPr>") + "<m:t>" + t + "</m:t></m:r>";
}

// An element as text of its own, with the namespaces it inherits declared on it.
std::string standalone(const xmlNode *el) {
  auto doc = qbl::xml::new_doc();
  // The final 1 asks libxml2 for a deep copy with attributes and children. The const_cast is there
  // because the C interface takes a non-const pointer; the source tree is left as it was.
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(el), doc.get(), 1);
  // From here on the document owns the copy and frees it, so the text has to be taken before the
  // document goes out of scope.
  xmlDocSetRootElement(doc.get(), copy);
  return qbl::xml::serialize(copy);
}

// One row of a table. The input is a bare fragment in the MathML table and a complete m:oMath in
// the OMML ones; the output is compared character for character.
struct Case {
  std::string in;
  std::string out;
};

} // namespace

// The rows go through the MathML half directly, without the checks for blank or equation-free
// input, so an empty body is a valid case that gives an empty string.
TEST(Eqtotex, MathmlElementsBecomeLatex) {
  // Several rows come in groups that mark a boundary. A line thickness of 0 or 0pt gives \binom,
  // while 0em stays \frac. A fraction with three children and a superscript with one do not fail
  // but fall back to their contents, abc and x. A base of one letter stands bare, as in x^{2}, and
  // the number 10 is braced, as in {10}^{−3}. A control word gets a space before a letter, because
  // \alpha followed directly by x would read as another command.
  const Case cases[] = {
      {"<mfrac><mi>a</mi><mi>b</mi></mfrac>", "\\frac{a}{b}"},
      {"<mfrac linethickness=\"0\"><mi>n</mi><mi>k</mi></mfrac>", "\\binom{n}{k}"},
      {"<mfrac linethickness=\"0pt\"><mi>n</mi><mi>k</mi></mfrac>", "\\binom{n}{k}"},
      {"<mfrac linethickness=\"0em\"><mi>n</mi><mi>k</mi></mfrac>", "\\frac{n}{k}"},
      {"<mfrac><mi>a</mi><mi>b</mi><mi>c</mi></mfrac>", "abc"},
      {"<msup><mi>x</mi><mn>2</mn></msup>", "x^{2}"},
      {"<msup><mi>α</mi><mn>2</mn></msup>", "\\alpha^{2}"},
      {"<msup><mn>10</mn><mrow><mo>−</mo><mn>3</mn></mrow></msup>", "{10}^{−3}"},
      {"<msubsup><mi>x</mi><mi>i</mi><mn>2</mn></msubsup>", "x_{i}^{2}"},
      {"<mrow><mi>α</mi><mi>x</mi><mo>+</mo><mi>β</mi></mrow>", "\\alpha x+\\beta"},
      {"<mi mathvariant=\"normal\">sin</mi><mi>x</mi>", "\\mathrm{sin}x"},
      {"<mover><mi>x</mi><mo>→</mo></mover>", "\\vec{x}"},
      {"<mover><mi>x</mi><mo>¯</mo></mover>", "\\bar{x}"},
      {"<mover><mrow><mi>A</mi><mi>B</mi></mrow><mo>¯</mo></mover>", "\\overline{AB}"},
      {"<mover><mi>α</mi><mo>¯</mo></mover>", "\\overline{\\alpha}"},
      {"<mover><mi>x</mi><mo>‾</mo></mover>", "\\overset{‾}{x}"},
      {"<munderover><mo>∑</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover>",
       "\\sum_{i=1}^{n}"},
      {"<munder><mo>∑</mo><mi>i</mi></munder>", "\\sum_{i}"},
      {"<munder><mi>lim</mi><mrow><mi>x</mi><mo>→</mo><mn>0</mn></mrow></munder>",
       "\\underset{x\\rightarrow 0}{lim}"},
      {"<msqrt><mi>x</mi><mo>+</mo><mn>1</mn></msqrt>", "\\sqrt{x+1}"},
      {"<msqrt/>", "\\sqrt{}"},
      {"<mroot><mi>x</mi><mn>3</mn></mroot>", "\\sqrt[3]{x}"},
      {"<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi></mtd>"
       "<mtd><mi>d</mi></mtd></mtr></mtable>",
       "\\begin{matrix}a & b \\\\ c & d\\end{matrix}"},
      {"<mtable/>", "\\begin{matrix}\\end{matrix}"},
      {"<mfenced><mi>a</mi><mi>b</mi></mfenced>", "\\left(a,b\\right)"},
      {"<mfenced open=\"[\" close=\"\"><mi>a</mi></mfenced>", "\\left[a\\right."},
      {"<menclose notation=\"box\"><mi>x</mi><mo>+</mo><mi>y</mi></menclose>", "\\boxed{x+y}"},
      {"<mtext>if  x</mtext>", "\\text{if x}"},
      {"<mi>x</mi><mtext> if </mtext><mi>y</mi>", "x\\text{ if }y"},
      {"<mi>x</mi><mtext> </mtext><mi>y</mi>", "x\\ y"},
      {"<mi>x</mi><mspace width=\"1em\"/><mi>y</mi>", "x\\,y"},
      // A control space whose space the clean-up would strip stays a space.
      {"<mi>x</mi><mtext> </mtext>", "x~"},
      {"<msub><mtext> </mtext><mi>i</mi></msub>", "~_{i}"},
      {"<msqrt><mi>x</mi><mtext> </mtext></msqrt>", "\\sqrt{x~}"},
      {"<mtext> </mtext><mi>x</mi>", "\\ x"},
      {"<mi>α</mi><mtext> </mtext><mi>x</mi>", "\\alpha \\ x"},
      {"<mfrac><mtext> </mtext><mi>b</mi></mfrac>", "\\frac{~}{b}"},
      {"<mtext> </mtext><mi>\u00A0</mi><mi>x</mi>", "\\ x"},
      {"<mfenced open=\"{\" close=\"}\"><mi>a</mi></mfenced>", "\\left\\{a\\right\\}"},
      {"<mtext>50% &amp; $5 {a}</mtext>", "\\text{50\\% \\& \\$5 \\{a\\}}"},
      {"<mo>{</mo><mi>x</mi><mo>}</mo>", "\\{x\\}"},
      // em spaces stand as \quad, two of them as \qquad, however many there are
      {"<mi>a</mi><mtext>\u2003\u2003\u2003\u2003\u2003</mtext><mi>b</mi>",
       "a\\qquad \\qquad \\quad b"},
      // A backslash character never escapes what follows it.
      {"<mi>A</mi><mo>\\</mo><mi>B</mi>", "A\\backslash B"},
      {"<mo>\\</mo>", "\\backslash"},
      {"<mtext>C:\\dir</mtext><mi mathvariant=\"normal\">\\</mi>",
       "\\text{C:\\textbackslash{}dir}\\mathrm{\\backslash{}}"},
      {"<mn>30</mn><mo>°</mo>", "30^\\circ"},
      {"<mi>a</mi><mo>⋅</mo><mi>b</mi>", "a\\cdot b"},
      {"<mphantom><mi>x</mi></mphantom>", "\\phantom{x}"},
      {"<mi mathvariant=\"normal\"></mi>", ""},
      {"<mi mathvariant=\"bold\">x</mi>", "\\mathbf{x}"},
      {"<mo>  </mo>", ""},
      {"", ""},
      {"<mi>ε</mi><mi>φ</mi><mo>‖</mo>", "\\varepsilon \\varphi \\|"},
      {"<mmultiscripts><mi>X</mi><mprescripts/><mn>1</mn><none/></mmultiscripts>", "{}_{1}X"},
      {"<msup><mi>x</mi></msup>", "x"},
      {"<mi>x<!-- note --></mi>", "x"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the failing rows, each
  // with its markup.
  for (const auto &c : cases)
    EXPECT_EQ(tex_of_mathml(c.in), c.out) << c.in;
  // The namespace is never looked at.
  EXPECT_EQ(tex_of_mathml("<mfrac><mi>a</mi><mi>b</mi></mfrac>", false), "\\frac{a}{b}");
}

// The same table is run through both forms of the public function, so a row added here tests text
// and node input alike.
TEST(Eqtotex, NativeEquationsReadBackAsLatex) {
  const Case cases[] = {
      {omath(run("x+1")), "x+1"},
      {omath("<m:f><m:num>" + run("a") + "</m:num><m:den>" + run("b") + "</m:den></m:f>"),
       "\\frac{a}{b}"},
      {omath("<m:sSup><m:e>" + run("x") + "</m:e><m:sup>" + run("2") + "</m:sup></m:sSup>"),
       "x^{2}"},
      {omath("<m:rad><m:radPr><m:degHide/></m:radPr><m:deg/><m:e>" + run("x") + "</m:e></m:rad>"),
       "\\sqrt{x}"},
      {omath("<m:rad><m:deg>" + run("3") + "</m:deg><m:e>" + run("x") + "</m:e></m:rad>"),
       "\\sqrt[3]{x}"},
      {omath("<m:func><m:fName>" + run("sin", "<m:sty m:val=\"p\"/>") + "</m:fName><m:e>" +
             run("x") + "</m:e></m:func>"),
       "\\sin x"},
      {omath(
           "<m:nary><m:naryPr><m:chr m:val=\"∑\"/><m:limLoc m:val=\"undOvr\"/></m:naryPr><m:sub>" +
           run("i=1") + "</m:sub><m:sup>" + run("n") + "</m:sup><m:e>" + run("i") +
           "</m:e></m:nary>"),
       "\\sum_{i=1}^{n}i"},
      {omath("<m:nary><m:sub>" + run("0") + "</m:sub><m:sup>" + run("1") + "</m:sup><m:e>" +
             run("x") + "</m:e></m:nary>"),
       "\\int_{0}^{1}x"},
      {omath("<m:d><m:e>" + run("a+b") + "</m:e></m:d>"), "\\left(a+b\\right)"},
      {omath("<m:acc><m:accPr><m:chr m:val=\"\u20D7\"/></m:accPr><m:e>" + run("F") +
             "</m:e></m:acc>"),
       "\\vec{F}"},
      {omath("<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr><m:e>" + run("AB") +
             "</m:e></m:bar>"),
       "\\overline{AB}"},
      // a limit outside a function application is the upright word with its limit below
      {omath("<m:limLow><m:e>" + run("lim", "<m:sty m:val=\"p\"/>") + "</m:e><m:lim>" + run("x→0") +
             "</m:lim></m:limLow>"),
       "\\underset{x\\rightarrow 0}{\\mathrm{lim}}"},
      {omath("<m:func><m:fName><m:limLow><m:e>" + run("lim", "<m:sty m:val=\"p\"/>") +
             "</m:e><m:lim>" + run("x→0") + "</m:lim></m:limLow></m:fName><m:e>" + run("f") +
             "</m:e></m:func>"),
       "\\lim_{x\\rightarrow 0}f"},
      {omath(run("a−b")), "a−b"},
      // an empty text run is what a negative space leaves; a blank one is a control space
      {omath(run("a") + "<m:r><m:rPr><m:nor/></m:rPr><m:t/></m:r>" + run("b")), "a\\!b"},
      {omath(run("a") + run(" ", "<m:nor/>") + run("b")), "a\\ b"},
      {omath("<m:m><m:mr><m:e>" + run("1") + "</m:e><m:e>" + run("0") + "</m:e></m:mr><m:mr><m:e>" +
             run("0") + "</m:e><m:e>" + run("1") + "</m:e></m:mr></m:m>"),
       "\\begin{matrix}1 & 0 \\\\ 0 & 1\\end{matrix}"},
      {omath("<m:eqArr><m:e>" + run("x&amp;=1") + "</m:e><m:e>" + run("y&amp;=2") +
             "</m:e></m:eqArr>"),
       "\\begin{aligned}x & =1 \\\\ y & =2\\end{aligned}"},
      // rows without an alignment mark are a matrix's, centred as Word draws them
      {omath("<m:eqArr><m:e>" + run("x=1") + "</m:e><m:e>" + run("y") + "</m:e></m:eqArr>"),
       "\\begin{matrix}x=1 \\\\ y\\end{matrix}"},
      {omath("<m:d><m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/></m:dPr><m:e><m:eqArr>"
             "<m:e>" +
             run("a") + "</m:e><m:e>" + run("b") + "</m:e></m:eqArr></m:e></m:d>"),
       "\\begin{bmatrix}a \\\\ b\\end{bmatrix}"},
      // a capital Greek letter is upright unless its run says italic; pandoc and Word store
      // $\Gamma+\Omega$ in runs without a style
      {omath(run("Γ") + run("Γ", "<m:sty m:val=\"i\"/>") + run("Γ", "<m:sty m:val=\"p\"/>")),
       "\\Gamma \\varGamma \\Gamma"},
      {omath(run("Γ") + run("+", "<m:sty m:val=\"p\"/>") + run("Ω")), "\\Gamma +\\Omega"},
      // the one capital that looks like a Latin letter has its name too
      {omath(run("Υ") + run("Υ", "<m:sty m:val=\"i\"/>")), "\\Upsilon \\varUpsilon"},
      {omath(run("√x")), "\\surd x"},
      // a frame of the two sides an angle mark is drawn as
      {omath("<m:borderBox><m:borderBoxPr><m:hideBot m:val=\"1\"/><m:hideLeft m:val=\"1\"/>"
             "</m:borderBoxPr><m:e>" +
             run("n") + "</m:e></m:borderBox>"),
       "\\angl{n}"},
      {omath("<m:borderBox><m:borderBoxPr><m:hideTop m:val=\"1\"/><m:hideRight m:val=\"1\"/>"
             "</m:borderBoxPr><m:e>" +
             run("x") + "</m:e></m:borderBox>"),
       "\\phase{x}"},
      // a function whose name is one upright letter, or two words of an operator
      {omath("<m:func><m:fName>" + run("f", "<m:sty m:val=\"p\"/>") + "</m:fName><m:e>" + run("x") +
             "</m:e></m:func>"),
       "\\operatorname{f}x"},
      {omath(run("x=") + run("lim\u2009sup", "<m:sty m:val=\"p\"/>")), "x=\\limsup"},
      {omath(run("if", "<m:nor/>") + run("x")), "\\text{if}x"},
      {omath(run("2πr")), "2\\pi r"},
      {omath(""), ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(eqtotex(c.in), c.out) << c.in;
    // The node form gets a tree from the strict parser, and that tree must outlive the call
    // because the node is only a pointer into it.
    auto doc = qbl::xml::parse_strict(c.in);
    EXPECT_EQ(eqtotex(xmlDocGetRootElement(doc.get())), c.out) << "as a node: " << c.in;
  }
}

// A delimiter reads back with \left and \right only where the tablet's KaTeX takes both its
// brackets (under their KaTeX names), else as the brackets themselves: KaTeX refuses a whole
// formula for one bracket it cannot stretch.
TEST(Eqtotex, DelimitersStretchOnlyWhereTheTabletsKatexTakesThem) {
  // The brackets go straight into an attribute value, so a less-than sign has to be passed as an
  // entity. No separator is set here, and two cells come back with a bar between them.
  auto d = [](const std::string &beg, const std::string &end, const std::string &cells) {
    return omath("<m:d><m:dPr><m:begChr m:val=\"" + beg + "\"/><m:endChr m:val=\"" + end +
                 "\"/></m:dPr>" + cells + "</m:d>");
  };
  const std::string a = "<m:e>" + run("a") + "</m:e>", ab = a + "<m:e>" + run("b") + "</m:e>";
  // The two children show the separator as well: no separators attribute is written, and a comma
  // appears between them.
  auto fenced = [](const std::string &open, const std::string &close) {
    return "<mfenced open=\"" + open + "\" close=\"" + close + "\"><mi>a</mi><mi>b</mi></mfenced>";
  };
  // One bracket decides for both sides: in the row with [ and ⟧ the first could stretch alone, yet
  // the result is the plain [a⟧. The bar between cells follows suit, as \middle| between stretched
  // brackets and as | between plain ones. Two characters in one bracket, as in ((, are also
  // written plainly.
  const Case cases[] = {
      {d("⟨", "⟩", a), "\\left\\langle a\\right\\rangle"},
      {d("&lt;", "&gt;", a), "\\left<a\\right>"},
      {d("", "⟩", a), "\\left.a\\right\\rangle"},
      {d("{", "}", a), "\\left\\{a\\right\\}"},
      {d("‖", "‖", ab), "\\left\\|a\\middle|b\\right\\|"},
      {d("↑", "↓", a), "\\left\\uparrow a\\right\\downarrow"},
      {d("⇑", "⇕", a), "\\left\\Uparrow a\\right\\Updownarrow"},
      {d("⌈", "⌋", a), "\\left\\lceil a\\right\\rfloor"},
      {d("⟮", "⟯", a), "\\left\\lgroup a\\right\\rgroup"},
      {d("⟦", "⟧", ab), "⟦a|b⟧"},
      {d("〈", "〉", a), "〈a〉"},
      {d("〈", "〉", a), "〈a〉"},
      {d("⌜", "⌝", a), "⌜a⌝"},
      {d("「", "」", a), "「a」"},
      {d("【", "】", a), "【a】"},
      {d("[", "⟧", a), "[a⟧"},
      {d("", "⟧", a), "a⟧"},
      {d("(", "+", a), "(a+"},
      {d("((", ")", a), "((a)"},
  };
  // Collects what the conversion really returned, not the expected strings, so that the KaTeX
  // check below judges real output even where a row has already failed.
  std::vector<std::string> latex;
  for (const auto &c : cases) {
    latex.push_back(eqtotex(c.in));
    EXPECT_EQ(latex.back(), c.out) << c.in;
  }
  const Case mfenced[] = {
      {fenced("⟨", "⟩"), "\\left\\langle a,b\\right\\rangle"},
      {fenced("⟦", ""), "⟦a,b"},
      {fenced("", "}"), "\\left.a,b\\right\\}"},
  };
  for (const auto &c : mfenced) {
    latex.push_back(tex_of_mathml(c.in));
    EXPECT_EQ(latex.back(), c.out) << c.in;
  }
  // All formulas go to the renderer in one call, and its answers are read by the same index as the
  // formulas. An empty answer means KaTeX accepted the formula.
  const std::vector<std::string> refused = qbl::katex_render::refusals(latex);
  for (size_t i = 0; i < latex.size(); ++i)
    EXPECT_EQ(refused[i], "") << latex[i];
}

// Node input must be limited to the given element: the two equations here are direct siblings, so
// reading on past the first would give xy instead of x.
TEST(Eqtotex, AnElementIsReadInPlaceWithoutItsNeighbours) {
  auto doc = qbl::xml::parse_strict(
      "<w:p " + NS + "><w:r><w:t>a</w:t></w:r><m:oMath>" + run("x") + "</m:oMath><m:oMath>" +
      run("y") + "</m:oMath><m:oMathPara><m:oMath>" + run("z") + "</m:oMath></m:oMathPara></w:p>");
  auto kids = qbl::xml::children(xmlDocGetRootElement(doc.get()));
  // ASSERT stops the test here, because the indexes 0 to 3 used below need all four children.
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(eqtotex(kids[1]), "x");
  EXPECT_EQ(eqtotex(kids[2]), "y");
  // The text form of the same subtree serves as the reference, so this checks that both forms
  // agree without fixing the LaTeX itself.
  EXPECT_EQ(eqtotex(kids[3]), eqtotex(standalone(kids[3])));
  // an element holding equations gives them all, as its text does
  EXPECT_EQ(eqtotex(xmlDocGetRootElement(doc.get())),
            eqtotex(standalone(xmlDocGetRootElement(doc.get()))));
  // The first entry is an ordinary text run, the second no element at all. They must fail with
  // different messages: the run has no formula in it, while the null pointer counts as empty
  // input.
  for (const xmlNode *none : std::vector<const xmlNode *>{kids[0], nullptr}) {
    try {
      eqtotex(none);
      ADD_FAILURE() << "no error for an element without an equation";
    } catch (const qbl::errors::BadValueError &e) {
      EXPECT_STREQ(e.what(), none ? "OMML 里没有公式" : "OMML 为空");
    }
  }
}

// Whitespace alone counts as empty input and gets the same message as an empty string. The message
// is checked too, which is why these cases use try and ADD_FAILURE instead of EXPECT_THROW.
TEST(Eqtotex, BlankMalformedAndTooDeepInputFail) {
  for (const char *blank : {"", "   ", " \n\t "}) {
    try {
      eqtotex(blank);
      ADD_FAILURE() << "no error for blank input";
    } catch (const qbl::errors::BadValueError &e) {
      EXPECT_STREQ(e.what(), "OMML 为空");
    }
  }
  // Broken markup is reported as an XmlError, apart from the blank case above: first an equation
  // whose tags are never closed, then text with no element.
  EXPECT_THROW(eqtotex("<m:oMath " + NS + "><m:r>"), qbl::xml::XmlError);
  EXPECT_THROW(eqtotex("not xml"), qbl::xml::XmlError);
  // Deepest nesting the strict parser accepts still converts.
  std::string deep;
  // Each round opens two elements, so 120 rounds nest 240 of them; with m:oMath outside and the
  // run's m:r and m:t inside, the tree is 243 deep.
  for (int i = 0; i < 120; ++i)
    deep += "<m:d><m:e>";
  deep += run("x");
  for (int i = 0; i < 120; ++i)
    deep += "</m:e></m:d>";
  // Built by the same count as the input, since every delimiter must give back its own pair: 120
  // times \left(, the x, then 120 times \right).
  std::string expected;
  for (int i = 0; i < 120; ++i)
    expected += "\\left(";
  expected += "x";
  for (int i = 0; i < 120; ++i)
    expected += "\\right)";
  EXPECT_EQ(eqtotex(omath(deep)), expected);
}

TEST(Eqtotex, ConversionsRunOnSeveralThreadsAtOnce) {
  // Ends inside an open m:t, so the closing m:oMath tag does not match and parsing fails only
  // after a good part of the equation has been read.
  const std::string in = omath("<m:f><m:num>" + run("α") + "</m:num><m:den>" + run("2") +
                               "</m:den></m:f>" + run("x") + "<m:r><m:t>");
  // The integral has an empty upper limit, which must stay visible as ^{} in the result.
  const std::string good = omath("<m:nary><m:sub>" + run("0") + "</m:sub><m:sup/><m:e>" +
                                 run("x", "<m:nor/>") + "</m:e></m:nary>");
  std::vector<std::thread> threads;
  // The workers count mismatches in an atomic and leave the assertion to the main thread after the
  // joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Every round converts the good equation and then the broken one, so anything a failure left
      // behind in shared state could show up in the next good result or in another thread.
      for (int i = 0; i < 300; ++i) {
        if (eqtotex(good) != "\\int_{0}^{}\\text{x}")
          ++wrong;
        try {
          // Reaching the increment after this call means that no error was thrown, which counts as
          // wrong. An exception of another type would leave the thread function and end the
          // program.
          eqtotex(in);
          ++wrong;
        } catch (const qbl::xml::XmlError &) {
        }
      }
    });
  // The lambdas hold references to the strings and the counter, so all threads must be joined
  // before these are read or go out of scope.
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The JSON is compared as text, so the order of the keys and the null for the unset xsl are part
// of the expectation.
TEST(Eqtotex, ProbeReportsTheBuiltInConversion) {
  auto p = qbl::eqtotex::probe();
  EXPECT_TRUE(p.ok);
  EXPECT_FALSE(p.xsl);
  EXPECT_EQ(p.to_json().dump(), R"({"xsl":null,"ok":true})");
}

// Equations taken from .docx files written by LibreOffice and pandoc.
TEST(Eqtotex, EquationsFromOfficeWritersConvert) {
  // QBL_SOURCE_DIR has to be defined by the build as the directory that contains mathconv, so the
  // test finds its files whatever the working directory.
  const std::filesystem::path dir =
      std::filesystem::path(QBL_SOURCE_DIR) / "mathconv/tests/fixtures";
  // Counted so that the test cannot pass by looping over nothing; the minimums are checked at the
  // end.
  int files = 0, equations = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".xml")
      continue;
    ++files;
    // Binary mode hands the parser the file's bytes unchanged, without newline translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = qbl::xml::parse_strict(ss.str());
    for (xmlNode *om :
         qbl::xml::descendants(xmlDocGetRootElement(doc.get()), qbl::eqlift::M_NS, "oMath")) {
      // No LaTeX is fixed for these files. An equation must give something, and reading it in
      // place must agree with reading it as separate text.
      std::string latex = eqtotex(standalone(om));
      EXPECT_FALSE(latex.empty()) << entry.path();
      EXPECT_EQ(eqtotex(om), latex) << entry.path();
      ++equations;
    }
  }
  EXPECT_GE(files, 2);
  EXPECT_GE(equations, 10);
}

TEST(Eqtotex, FragmentsAsTheyComeFromDocuments) {
  // m: used without its declaration, as copied out of a document part
  EXPECT_EQ(eqtotex("<m:oMath><m:r><m:t>x+1</m:t></m:r></m:oMath>"), "x+1");
  // An XML declaration may stand only at the very start of a document, so supplying the missing m:
  // namespace must not put anything in front of it.
  EXPECT_EQ(eqtotex("<?xml version=\"1.0\"?>\n<m:oMath><m:r><m:t>y</m:t></m:r></m:oMath>"), "y");
  // invisible operators never reach the LaTeX
  const std::string latex = eqtotex(omath(run("f") + run("\u2061\u2062") + run("x\u2063y\u2064")));
  for (const char *op : {"\u2061", "\u2062", "\u2063", "\u2064"})
    EXPECT_EQ(latex.find(op), std::string::npos) << latex;
  // however many there are: an equation of 300,000 invisible-times signs reads as its letters
  std::string signs;
  // Each sign takes three bytes in UTF-8, so this makes 900,000 bytes in a single run. A
  // conversion that recursed or rescanned the text for each sign would show here as a crash or a
  // very long run.
  for (int i = 0; i < 300000; ++i)
    signs += "\u2062";
  EXPECT_EQ(eqtotex(omath(run("a" + signs + "b"))), "ab");
  // well-formed XML without an equation is an error, not an empty success
  const char *without[] = {
      "<root/>", "<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                 "<w:r><w:t>x</w:t></w:r></w:p>"};
  for (const char *in : without) {
    // This differs from an m:oMath with nothing in it, which the table of native equations expects
    // to convert to an empty string.
    try {
      eqtotex(in);
      ADD_FAILURE() << "no error for " << in;
    } catch (const qbl::errors::BadValueError &e) {
      EXPECT_STREQ(e.what(), "OMML 里没有公式");
    }
  }
}
