// LaTeX in, MathML out: the shapes the OMML conversion relies on, the errors, the limits.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mathconv/tex2mml.h"
#include "support/xml.h"

namespace {

using qbl::errors::LatexSyntaxError;
using qbl::tex2mml::latex_to_mathml;

// The default namespace that INLINE_ROOT spells out in full. The tests that parse the output pass
// it to xml::is with the root node, so they check the namespace the parser resolved and not just
// the text of the tag.
constexpr std::string_view MML_NS = "http://www.w3.org/1998/Math/MathML";
// The exact opening tag expected when the display argument is left out. It is compared as text, so
// attribute order, quoting and spacing all count; a new attribute on the root has to be added here
// or each expect_all call stops at its first converted case.
constexpr std::string_view INLINE_ROOT =
    R"(<math xmlns="http://www.w3.org/1998/Math/MathML" display="inline">)";

// One row of the tables below. Expected strings that contain a closing parenthesis directly
// followed by a quote, as in close=")", need the R"m( ... )m" form, because a plain raw string
// would end at that point. Adjacent literals join into one string, so long outputs can be split
// anywhere.
struct Case {
  std::string latex;
  std::string mathml; // children of the math element
};

// Converts each formula and compares what lies inside the math element.
void expect_all(const std::vector<Case> &cases) {
  // A syntax error or a wrong body is recorded and the loop moves on, so one run reports several
  // broken formulas. A wrong root element ends the call, since the body cannot be cut out without
  // it.
  for (const Case &c : cases) {
    std::string out;
    try {
      out = latex_to_mathml(c.latex);
    } catch (const LatexSyntaxError &e) {
      ADD_FAILURE() << c.latex << " -> " << e.what();
      continue;
    }
    // This check comes first for a reason: an output shorter than the root tag fails here and
    // returns, so the subtractions from out.size() below cannot wrap around. ASSERT returns only
    // from this helper; the calling test carries on after it.
    ASSERT_EQ(out.substr(0, INLINE_ROOT.size()), INLINE_ROOT) << c.latex;
    // 7 is the length of the closing math tag, here and in the next check.
    ASSERT_EQ(out.substr(out.size() - 7), "</math>") << c.latex;
    // What remains after cutting both ends. For the formula x the output has 83 characters: 66 of
    // root tag, 10 of the mi element and 7 of closing tag, so the middle piece is 83 - 66 - 7 = 10
    // long.
    EXPECT_EQ(out.substr(INLINE_ROOT.size(), out.size() - INLINE_ROOT.size() - 7), c.mathml)
        << c.latex;
  }
}

// Gives the message of the syntax error, or a fixed phrase when the formula converts, so a formula
// that is wrongly accepted shows up as a readable mismatch. Exceptions of unrelated types are not
// caught and fail the test that called it.
std::string error_of(const std::string &latex) {
  try {
    latex_to_mathml(latex);
  } catch (const LatexSyntaxError &e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<std::string> corpus() {
  // QBL_SOURCE_DIR has to come from the build as a string. A file that cannot be opened gives an
  // empty list and no error here; the minimum count in EveryCorpusFormulaConverts is what notices
  // it.
  std::ifstream in(std::string(QBL_SOURCE_DIR) + "/bench/corpus/formulas.txt");
  std::vector<std::string> lines;
  // One formula per line. Empty lines are dropped, and the empty() test must stay ahead of
  // line[0]. A percent sign in the first column marks a line to skip, while a formula starting
  // with \% is kept, as its first character is the backslash.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '%')
      lines.push_back(line);
  return lines;
}

} // namespace

// Digits and the decimal point gather into one mn, while Latin letters stay one mi each. Both
// script orders give msubsup with the subscript first, as MathML requires. Primes are
// superscripts: two become the single double-prime character, and a prime followed by ^2 shares
// one mrow with the 2. A script group with one child, as in x^{a_1}, loses its mrow.
TEST(Tex2mml, TokensAndRows) {
  expect_all({
      {R"(x)", R"(<mi>x</mi>)"},
      {R"(x2)", R"(<mi>x</mi><mn>2</mn>)"},
      {R"(3.14)", R"(<mn>3.14</mn>)"},
      {R"(2x)", R"(<mn>2</mn><mi>x</mi>)"},
      {R"(\alpha\Gamma)", R"(<mi>α</mi><mi mathvariant="normal">Γ</mi>)"},
      {R"({a+b})", R"(<mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow>)"},
      {R"(a/b)", R"(<mi>a</mi><mo>/</mo><mi>b</mi>)"},
      {R"(x^{a_1})", R"(<msup><mi>x</mi><msub><mi>a</mi><mn>1</mn></msub></msup>)"},
      {R"(x_1^2)", R"(<msubsup><mi>x</mi><mn>1</mn><mn>2</mn></msubsup>)"},
      {R"(x^2_1)", R"(<msubsup><mi>x</mi><mn>1</mn><mn>2</mn></msubsup>)"},
      {R"(x')", R"(<msup><mi>x</mi><mo>′</mo></msup>)"},
      {R"(x'')", R"(<msup><mi>x</mi><mo>″</mo></msup>)"},
      {R"(x'^2)", R"(<msup><mi>x</mi><mrow><mo>′</mo><mn>2</mn></mrow></msup>)"},
      {R"(x_i')", R"(<msubsup><mi>x</mi><mi>i</mi><mo>′</mo></msubsup>)"},
  });
}

// The mo between a name and its argument looks empty but holds U+2061, the invisible function
// application character, which the \argmin case further down writes as an escape. An editor that
// strips it breaks these rows. Scripts bind to the name before the argument is taken, a leading
// minus goes into the argument, \ln\ln x nests, and a name with nothing after it stays a bare mi.
// A one-letter name needs mathvariant normal, since MathML slants single letters.
TEST(Tex2mml, FunctionNamesTakeTheirArgument) {
  expect_all({
      {R"(\sin x)", R"(<mrow><mi>sin</mi><mo>⁡</mo><mi>x</mi></mrow>)"},
      // the argument in brackets is one cell: "+" is no separator
      {R"(\sin(x+y))",
       R"m(<mrow><mi>sin</mi><mo>⁡</mo><mfenced open="(" close=")" separators="">)m"
       R"(<mstyle><mi>x</mi><mo>+</mo><mi>y</mi></mstyle></mfenced></mrow>)"},
      {R"(\sin^2 x)", R"(<mrow><msup><mi>sin</mi><mn>2</mn></msup><mo>⁡</mo><mi>x</mi></mrow>)"},
      {R"(\log_2 n)", R"(<mrow><msub><mi>log</mi><mn>2</mn></msub><mo>⁡</mo><mi>n</mi></mrow>)"},
      {R"(\lim_{x\to 0} f)",
       R"(<mrow><munder><mi>lim</mi><mrow><mi>x</mi><mo>→</mo><mn>0</mn></mrow></munder><mo>⁡</mo><mi>f</mi></mrow>)"},
      {R"(\operatorname{sgn} x)", R"(<mrow><mi>sgn</mi><mo>⁡</mo><mi>x</mi></mrow>)"},
      {R"(\operatorname{f}(x))",
       R"m(<mrow><mi mathvariant="normal">f</mi><mo>⁡</mo><mfenced open="(" close=")" separators="">)m"
       R"(<mi>x</mi></mfenced></mrow>)"},
      {R"(\operatorname*{argmax}_x f)",
       R"(<mrow><munder><mi>argmax</mi><mi>x</mi></munder><mo>⁡</mo><mi>f</mi></mrow>)"},
      {R"(\sin x\cos y)",
       R"(<mrow><mi>sin</mi><mo>⁡</mo><mi>x</mi></mrow><mrow><mi>cos</mi><mo>⁡</mo><mi>y</mi></mrow>)"},
      {R"(\ln\ln x)",
       R"(<mrow><mi>ln</mi><mo>⁡</mo><mrow><mi>ln</mi><mo>⁡</mo><mi>x</mi></mrow></mrow>)"},
      {R"(\sin -x)", R"(<mrow><mi>sin</mi><mo>⁡</mo><mrow><mo>−</mo><mi>x</mi></mrow></mrow>)"},
      {R"(\mathop{\lim}\limits_{n} a)",
       R"(<mrow><munder><mi>lim</mi><mi>n</mi></munder><mo>⁡</mo><mi>a</mi></mrow>)"},
      {R"(f=\sin)", R"(<mi>f</mi><mo>=</mo><mi>sin</mi>)"},
      // one name, as \argmax writes it
      {R"(\operatorname{arg\,max} x)", "<mrow><mi>arg\u2009max</mi><mo>⁡</mo><mi>x</mi></mrow>"},
      {R"({\log_2}8)", R"(<mrow><msub><mi>log</mi><mn>2</mn></msub><mo>⁡</mo><mn>8</mn></mrow>)"},
      {R"(a\bmod b)",
       R"(<mi>a</mi><mrow><mspace width="0.2222em"/><mi>mod</mi><mspace width="0.2222em"/></mrow><mi>b</mi>)"},
      {R"(a\pmod{m})",
       R"m(<mi>a</mi><mrow><mspace width="1em"/><mfenced open="(" close=")" separators="">)m"
       R"(<mstyle><mi>mod</mi><mspace width="0.3333em"/><mi>m</mi></mstyle></mfenced></mrow>)"},
  });
}

// Each child of mfenced is one cell, so content of several elements is wrapped in mstyle to count
// as one, and a single element is not. The separators attribute is written even when empty because
// MathML's default is a comma. In ((x+1)^2(y)) only the first pair becomes mfenced, as the scripts
// need a base; the plain pair stays two mo elements.
TEST(Tex2mml, FencesAndDelimiters) {
  expect_all({
      // \left and \right write the delimiter as the OMML one holds it: one cell, or the cells
      // between the \middle delimiters; a missing side is an empty bracket
      {R"(\left( x+y \right))",
       R"m(<mfenced open="(" close=")" separators=""><mstyle><mi>x</mi><mo>+</mo><mi>y</mi></mstyle>)m"
       R"(</mfenced>)"},
      {R"(\left[ a \middle| b \right])",
       R"(<mfenced open="[" close="]" separators="|"><mi>a</mi><mi>b</mi></mfenced>)"},
      {R"(\left. x \right|)", R"(<mfenced open="" close="|" separators=""><mi>x</mi></mfenced>)"},
      {R"(\left\{ x \right.)", R"(<mfenced open="{" close="" separators=""><mi>x</mi></mfenced>)"},
      {R"(\left\langle a \right\rangle)",
       R"(<mfenced open="⟨" close="⟩" separators=""><mi>a</mi></mfenced>)"},
      {R"(\langle a\rangle)", R"(<mo>⟨</mo><mi>a</mi><mo>⟩</mo>)"},
      {R"(\lfloor x \rfloor)", R"(<mo>⌊</mo><mi>x</mi><mo>⌋</mo>)"},
      // bars pair, and brackets whose closing one carries scripts; P(B|A) keeps its bar
      {R"(\|x\|+\lVert y \rVert)",
       R"(<mfenced open="‖" close="‖" separators=""><mi>x</mi></mfenced><mo>+</mo>)"
       R"(<mfenced open="‖" close="‖" separators=""><mi>y</mi></mfenced>)"},
      {R"(|a||b|^2)",
       R"(<mfenced open="|" close="|" separators=""><mi>a</mi></mfenced>)"
       R"(<msup><mfenced open="|" close="|" separators=""><mi>b</mi></mfenced><mn>2</mn></msup>)"},
      {R"((x+1)^2(y))",
       R"m(<msup><mfenced open="(" close=")" separators=""><mstyle><mi>x</mi><mo>+</mo><mn>1</mn>)m"
       R"(</mstyle></mfenced><mn>2</mn></msup><mo>(</mo><mi>y</mi><mo>)</mo>)"},
      {R"(P(B|A))", "<mi>P</mi><mo>(</mo><mi>B</mi><mo>|</mo><mi>A</mi><mo>)</mo>"},
      // a group that begins and ends with brackets is a delimiter only when they are one pair
      {R"(\frac{(a)(b)}{(c+d)})",
       "<mfrac><mstyle><mo>(</mo><mi>a</mi><mo>)</mo><mo>(</mo><mi>b</mi><mo>)</mo></mstyle>"
       R"m(<mfenced open="(" close=")" separators=""><mstyle><mi>c</mi><mo>+</mo><mi>d</mi>)m"
       "</mstyle></mfenced></mfrac>"},
      {R"(\big( x \big))",
       R"(<mo fence="false" stretchy="true" minsize="1.2em" maxsize="1.2em">(</mo><mi>x</mi><mo fence="false" stretchy="true" minsize="1.2em" maxsize="1.2em">)</mo>)"},
      {R"(\Bigl[ x \Bigr])",
       R"(<mo fence="false" stretchy="true" minsize="1.8em" maxsize="1.8em">[</mo><mi>x</mi><mo fence="false" stretchy="true" minsize="1.8em" maxsize="1.8em">]</mo>)"},
  });
}

// \sum puts its scripts under and over, \int puts them at the side, and \limits or \nolimits
// overrides that. A forced \limits also writes movablelimits="false", so a renderer does not move
// the scripts back to the side. \mathop{\rm Res} takes limits but no function application
// character, unlike \mathop{\lim} in the function test.
TEST(Tex2mml, BigOperatorsAndLimits) {
  expect_all({
      {R"(\sum_{i=1}^n a_i)",
       R"(<munderover><mo>∑</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover><msub><mi>a</mi><mi>i</mi></msub>)"},
      {R"(\sum\nolimits_i a)", R"(<msub><mo>∑</mo><mi>i</mi></msub><mi>a</mi>)"},
      {R"(\int_0^1 f)", R"(<msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></msubsup><mi>f</mi>)"},
      {R"(\int\limits_0^1 f)",
       R"(<munderover><mo movablelimits="false">∫</mo><mn>0</mn><mn>1</mn></munderover><mi>f</mi>)"},
      {R"(\iint \iiint \oint \prod \coprod \bigcup \bigcap \bigvee \bigwedge \bigoplus \bigotimes)",
       R"(<mo>∬</mo><mo>∭</mo><mo>∮</mo><mo>∏</mo><mo>∐</mo><mo>⋃</mo><mo>⋂</mo><mo>⋁</mo><mo>⋀</mo><mo>⨁</mo><mo>⨂</mo>)"},
      {R"(\mathop{\rm Res}_{z=0} f)",
       R"(<munder><mi mathvariant="normal">Res</mi><mrow><mi>z</mi><mo>=</mo><mn>0</mn></mrow></munder><mi>f</mi>)"},
  });
}

// The accent attribute is what tells an accent from a limit: \hat and \overbrace carry it,
// \overset{a}{=} does not. \vec and \overrightarrow use the same arrow and differ in stretchy. The
// label of a brace goes on a second, outer mover or munder. In \xrightarrow[b]{a} the optional
// argument comes first and lands below, matching munderover's order of base, under, over.
TEST(Tex2mml, AccentsBracesAndStacks) {
  expect_all({
      {R"(\hat x)", R"(<mover accent="true"><mi>x</mi><mo>^</mo></mover>)"},
      {R"(\widehat{xy})",
       R"(<mover accent="true"><mrow><mi>x</mi><mi>y</mi></mrow><mo stretchy="true">^</mo></mover>)"},
      {R"(\tilde x \widetilde{x} \vec v \overrightarrow{AB} \overleftarrow{AB} \overleftrightarrow{AB})",
       R"(<mover accent="true"><mi>x</mi><mo>~</mo></mover><mover accent="true"><mi>x</mi><mo stretchy="true">~</mo></mover><mover accent="true"><mi>v</mi><mo>→</mo></mover><mover accent="true"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy="true">→</mo></mover><mover accent="true"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy="true">←</mo></mover><mover accent="true"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy="true">↔</mo></mover>)"},
      {R"(\dot x \ddot x \dddot x \bar x \breve x \check x \acute x \grave x \mathring x)",
       R"(<mover accent="true"><mi>x</mi><mo>˙</mo></mover><mover accent="true"><mi>x</mi><mo>¨</mo></mover><mover accent="true"><mi>x</mi><mo>⃛</mo></mover><mover accent="true"><mi>x</mi><mo>¯</mo></mover><mover accent="true"><mi>x</mi><mo>˘</mo></mover><mover accent="true"><mi>x</mi><mo>ˇ</mo></mover><mover accent="true"><mi>x</mi><mo>´</mo></mover><mover accent="true"><mi>x</mi><mo>`</mo></mover><mover accent="true"><mi>x</mi><mo>˚</mo></mover>)"},
      {R"(\overparen{AB})",
       R"(<mover accent="true"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy="true">⏜</mo></mover>)"},
      {R"(\overline{AB})",
       R"(<mover accent="true"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy="true">¯</mo></mover>)"},
      {R"(\underline{x})", R"(<munder><mi>x</mi><mo stretchy="true">_</mo></munder>)"},
      {R"(\overbrace{a+b}^{n})",
       R"(<mover><mover accent="true"><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mo stretchy="true">⏞</mo></mover><mi>n</mi></mover>)"},
      {R"(\underbrace{a+b}_{n})",
       R"(<munder><munder accentunder="true"><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mo stretchy="true">⏟</mo></munder><mi>n</mi></munder>)"},
      {R"(\overset{a}{=})", R"(<mover><mo>=</mo><mi>a</mi></mover>)"},
      {R"(\underset{a}{=})", R"(<munder><mo>=</mo><mi>a</mi></munder>)"},
      {R"(\stackrel{?}{=})", R"(<mover><mo>=</mo><mo>?</mo></mover>)"},
      {R"(\xrightarrow{f})", R"(<mover><mo stretchy="true">→</mo><mi>f</mi></mover>)"},
      {R"(\xrightarrow[b]{a})",
       R"(<munderover><mo stretchy="true">→</mo><mi>b</mi><mi>a</mi></munderover>)"},
  });
}

// \over and \choose are infix: they take what stands before and after them in the group, whose own
// mrow remains around the result. The base of \sqrt{a+b} has no mrow because msqrt accepts a row
// of children, while mroot takes exactly two, the base and then the index, the reverse of the
// LaTeX order in \sqrt[3]{x}.
TEST(Tex2mml, FractionsBinomialsAndRoots) {
  expect_all({
      {R"(\frac{a}{b})", R"(<mfrac><mi>a</mi><mi>b</mi></mfrac>)"},
      {R"(\dfrac{a}{b})",
       R"(<mstyle displaystyle="true"><mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle>)"},
      {R"(\tfrac{a}{b})",
       R"(<mstyle displaystyle="false"><mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle>)"},
      {R"(\cfrac{a}{b})",
       R"(<mstyle displaystyle="true"><mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle>)"},
      {R"(\binom{n}{k})",
       R"(<mrow><mo>(</mo><mfrac linethickness="0"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo></mrow>)"},
      {R"(\dbinom{n}{k})",
       R"(<mstyle displaystyle="true"><mrow><mo>(</mo><mfrac linethickness="0"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo></mrow></mstyle>)"},
      {R"({a \over b})", R"(<mrow><mfrac><mi>a</mi><mi>b</mi></mfrac></mrow>)"},
      {R"({n \choose k})",
       R"(<mrow><mrow><mo>(</mo><mfrac linethickness="0"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo></mrow></mrow>)"},
      {R"(\sqrt{x})", R"(<msqrt><mi>x</mi></msqrt>)"},
      {R"(\sqrt[3]{x})", R"(<mroot><mi>x</mi><mn>3</mn></mroot>)"},
      {R"(\sqrt{a+b})", R"(<msqrt><mi>a</mi><mo>+</mo><mi>b</mi></msqrt>)"},
  });
}

// Widths are in em with 18 mu to the em: \, is 3/18 = 0.1667, \: is 4/18 = 0.2222, \; is 5/18 =
// 0.2778, and \! is the first one negated. Typed blanks after \quad only end the command and add
// no space of their own.
TEST(Tex2mml, Spaces) {
  expect_all({
      {R"(a\,b\:c\;d\quad e\qquad f\!g~h\ i)",
       R"(<mi>a</mi><mspace width="0.1667em"/><mi>b</mi><mspace width="0.2222em"/><mi>c</mi><mspace width="0.2778em"/><mi>d</mi><mspace width="1em"/><mi>e</mi><mspace width="2em"/><mi>f</mi><mspace width="-0.1667em"/><mi>g</mi><mspace width="0.3333em"/><mi>h</mi><mspace width="0.3333em"/><mi>i</mi>)"},
      {R"(\hspace{1cm})", R"(<mspace width="1cm"/>)"},
  });
}

// A font command over plain letters gives one token, as in \mathbf{AB}, but \mathrm{H_2O} has a
// script inside and so marks each letter separately. Blanks in text become U+00A0, since MathML
// trims ordinary blanks at the ends of a token. Math inside \text splits it into several children
// of an mrow. \color reaches to the end of the row, \textcolor covers its argument only, and the
// HTML model gains the # sign.
TEST(Tex2mml, FontsTextAndStyles) {
  expect_all({
      {R"(\mathbb{R})", R"(<mi mathvariant="double-struck">R</mi>)"},
      {R"(\mathcal{F}\mathfrak{g}\mathscr{L}\mathsf{A}\mathtt{x})",
       R"(<mi mathvariant="script">F</mi><mi mathvariant="fraktur">g</mi><mi mathvariant="script">L</mi><mi mathvariant="sans-serif">A</mi><mi mathvariant="monospace">x</mi>)"},
      {R"(\mathbf{v}\mathbf{AB}\mathit{xy}\mathrm{dx})",
       R"(<mi mathvariant="bold">v</mi><mi mathvariant="bold">AB</mi><mi mathvariant="italic">xy</mi><mi mathvariant="normal">dx</mi>)"},
      {R"(\boldsymbol{\alpha}\bm{x})",
       R"(<mi mathvariant="bold-italic">α</mi><mi mathvariant="bold-italic">x</mi>)"},
      {R"(\mathrm{H_2O})",
       R"(<mrow><msub><mi mathvariant="normal">H</mi><mn>2</mn></msub><mi mathvariant="normal">O</mi></mrow>)"},
      {R"(\text{速度 v})", "<mtext>速度\u00A0v</mtext>"},
      {R"(\textbf{a}\textit{b}\texttt{c}\textrm{d}\mbox{e})",
       R"(<mtext mathvariant="bold">a</mtext><mtext mathvariant="italic">b</mtext><mtext mathvariant="monospace">c</mtext><mtext>d</mtext><mtext>e</mtext>)"},
      {R"(\text{if $x>0$})",
       "<mrow><mtext>if\u00A0</mtext><mi>x</mi><mo>&gt;</mo><mn>0</mn></mrow>"},
      {R"(\text{if \(x>0\) then})", "<mrow><mtext>if\u00A0</mtext><mi>x</mi><mo>&gt;</mo><mn>0</"
                                    "mn><mtext>\u00A0then</mtext></mrow>"},
      {R"(\displaystyle x)", R"(<mstyle displaystyle="true"><mi>x</mi></mstyle>)"},
      {R"(\textstyle x)", R"(<mstyle displaystyle="false"><mi>x</mi></mstyle>)"},
      // a script size holds its content in an invisible delimiter, whose cell carries the size
      {R"(\scriptstyle x)",
       R"(<mstyle displaystyle="false" scriptlevel="1"><mfenced open="" close="" separators="">)"
       R"(<mi>x</mi></mfenced></mstyle>)"},
      {R"(\scriptscriptstyle x)",
       R"(<mstyle displaystyle="false" scriptlevel="2"><mfenced open="" close="" separators="">)"
       R"(<mi>x</mi></mfenced></mstyle>)"},
      {R"(\color{red}x y)", R"(<mstyle mathcolor="red"><mi>x</mi><mi>y</mi></mstyle>)"},
      {R"(\textcolor{blue}{x})", R"(<mstyle mathcolor="blue"><mi>x</mi></mstyle>)"},
      {R"(\color{#FF0000}x)", R"(<mstyle mathcolor="#FF0000"><mi>x</mi></mstyle>)"},
      {R"(\textcolor[HTML]{00FF00}{y})", R"(<mstyle mathcolor="#00FF00"><mi>y</mi></mstyle>)"},
  });
}

TEST(Tex2mml, Environments) {
  expect_all({
      // a commutative diagram is the matrix of its objects and arrows
      {R"(\begin{CD}A @>f>> B\\ @VVgV @.\\ C @= D\end{CD})",
       R"(<mrow><mtable><mtr><mtd><mrow><mi>A</mi></mrow></mtd><mtd><mover><mo stretchy="true">→</mo><mi>f</mi></mover></mtd><mtd><mrow><mi>B</mi></mrow></mtd></mtr><mtr><mtd><mrow><mstyle displaystyle="false" scriptlevel="1"/></mrow><mo>↓</mo><mrow><mstyle displaystyle="false" scriptlevel="1"><mfenced open="" close="" separators=""><mi>g</mi></mfenced></mstyle></mrow></mtd><mtd/><mtd/></mtr><mtr><mtd><mrow><mi>C</mi></mrow></mtd><mtd><mo>=</mo></mtd><mtd><mrow><mi>D</mi></mrow></mtd></mtr></mtable></mrow>)"},
      {R"(\begin{matrix}a&b\\c&d\end{matrix})",
       R"(<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi></mtd><mtd><mi>d</mi></mtd></mtr></mtable>)"},
      {R"(\begin{pmatrix}a\end{pmatrix})",
       R"(<mrow><mo fence="true" stretchy="true">(</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo fence="true" stretchy="true">)</mo></mrow>)"},
      {R"(\begin{bmatrix}a\end{bmatrix})",
       R"(<mrow><mo fence="true" stretchy="true">[</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo fence="true" stretchy="true">]</mo></mrow>)"},
      {R"(\begin{Bmatrix}a\end{Bmatrix})",
       R"(<mrow><mo fence="true" stretchy="true">{</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo fence="true" stretchy="true">}</mo></mrow>)"},
      {R"(\begin{vmatrix}a\end{vmatrix})",
       R"(<mrow><mo fence="true" stretchy="true">|</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo fence="true" stretchy="true">|</mo></mrow>)"},
      {R"(\begin{Vmatrix}a\end{Vmatrix})",
       R"(<mrow><mo fence="true" stretchy="true">‖</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo fence="true" stretchy="true">‖</mo></mrow>)"},
      {R"(\begin{smallmatrix}a\end{smallmatrix})",
       R"(<mstyle scriptlevel="1"><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable></mstyle>)"},
      {R"(\begin{cases}a&b\\c&d\end{cases})",
       R"(<mrow><mo fence="true" stretchy="true">{</mo><mtable columnalign="left left"><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi></mtd><mtd><mi>d</mi></mtd></mtr></mtable></mrow>)"},
      {R"(\begin{dcases}a\end{dcases})",
       R"(<mrow><mo fence="true" stretchy="true">{</mo><mtable displaystyle="true" columnalign="left left"><mtr><mtd><mi>a</mi></mtd></mtr></mtable></mrow>)"},
      {R"(\begin{array}{l|cr}a&b&c\\\hline d&e&f\end{array})",
       R"(<mtable columnalign="left center right" columnlines="solid none"><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd><mtd><mi>c</mi></mtd></mtr><mtr><mtd><mi>d</mi></mtd><mtd><mi>e</mi></mtd><mtd><mi>f</mi></mtd></mtr></mtable>)"},
      {R"(\begin{aligned}a&=b\\&=c\end{aligned})",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi></mtd></mtr><mtr><mtd><malignmark/><mo>=</mo><mi>c</mi></mtd></mtr></mtable>)"},
      {R"(\begin{align}a&=b\tag{1}\\c&=d\end{align})",
       // a row's number follows "#" at its end, as Word numbers a row of an equation array
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi><mrow/><mo>#</mo><mtext>(1)</mtext></mtd></mtr><mtr><mtd><mi>c</mi><malignmark/><mo>=</mo><mi>d</mi></mtd></mtr></mtable>)"},
      {R"(\begin{align*}a&=b\end{align*})",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{gather}a\\b\end{gather})",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{gathered}a\\b\end{gathered})",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{split}a&=b\end{split})",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{eqnarray}a&=&b\end{eqnarray})",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{array}{*{2}{c|}@{}p{1cm}}a\end{array})",
       R"(<mtable columnalign="center center left" columnlines="solid solid"><mtr><mtd><mi>a</mi></mtd></mtr></mtable>)"},
      {R"(\begin{subarray}{l}a\\b\end{subarray})",
       R"(<mtable columnalign="left"><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\substack{a\\b})",
       R"(<mtable columnalign="center"><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{matrix}a\\b\\\end{matrix})",
       R"(<mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(E=mc^2\tag{1})",
       R"(<mtable><mtr><mtd><mi>E</mi><mo>=</mo><mi>m</mi><msup><mi>c</mi><mn>2</mn></msup><mrow/><mo>#</mo><mtext>(1)</mtext></mtd></mtr></mtable>)"},
      {R"(a\label{eq})", R"(<mi>a</mi>)"},
      {R"(a\\*[2pt]b)",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(a\\b)",
       R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(a&=b\\&=c)", R"(<mtable displaystyle="true"><mtr><mtd><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi></mtd></mtr><mtr><mtd><malignmark/><mo>=</mo><mi>c</mi></mtd></mtr></mtable>)"},
  });
}

// \prescript takes superscript, subscript, base, but mmultiscripts wants each pair as subscript
// then superscript, so a and b swap. An empty group with scripts hands them to the next atom. For
// the carbon case the missing lower right script is filled with none, because scripts are read in
// pairs. \hphantom keeps only the width and \vphantom only the height and depth. \not merges with
// its relation into one character.
TEST(Tex2mml, EnclosuresPhantomsAndPrescripts) {
  expect_all({
      {R"(\boxed{x})", R"(<menclose notation="box"><mi>x</mi></menclose>)"},
      {R"(\fbox{x})", R"(<menclose notation="box"><mtext>x</mtext></menclose>)"},
      {R"(\cancel{x}\bcancel{y}\xcancel{z}\sout{w})",
       R"(<menclose notation="updiagonalstrike"><mi>x</mi></menclose><menclose notation="downdiagonalstrike"><mi>y</mi></menclose><menclose notation="updiagonalstrike downdiagonalstrike"><mi>z</mi></menclose><menclose notation="horizontalstrike"><mi>w</mi></menclose>)"},
      {R"(\phantom{x}\hphantom{y}\vphantom{z})",
       R"(<mphantom><mi>x</mi></mphantom><mpadded height="0" depth="0"><mphantom><mi>y</mi></mphantom></mpadded><mpadded width="0"><mphantom><mi>z</mi></mphantom></mpadded>)"},
      {R"(\smash{x}\smash[t]{y})",
       R"(<mpadded height="0" depth="0"><mi>x</mi></mpadded><mpadded height="0"><mi>y</mi></mpadded>)"},
      {R"(\prescript{a}{b}{X})",
       R"(<mmultiscripts><mi>X</mi><mprescripts/><mi>b</mi><mi>a</mi></mmultiscripts>)"},
      {R"({}_a^b X)",
       R"(<mmultiscripts><mi>X</mi><mprescripts/><mi>a</mi><mi>b</mi></mmultiscripts>)"},
      {R"({}^{14}_{6}C^{+})",
       R"(<mmultiscripts><mi>C</mi><none/><mo>+</mo><mprescripts/><mn>6</mn><mn>14</mn></mmultiscripts>)"},
      {R"(\not= \not\in \not\subset \not\prec)", R"(<mo>≠</mo><mo>∉</mo><mo>⊄</mo><mo>⊀</mo>)"},
  });
}

// Letter-like symbols such as infinity are mi with mathvariant normal; relations and operators are
// mo. Typed Unicode goes through the same split: Greek letters stay separate, a run of Chinese
// characters becomes one mi, and full-width brackets are operators. An escaped & has to come out
// as an entity or the XML would not parse.
TEST(Tex2mml, SymbolsAndTypedUnicode) {
  expect_all({
      {R"(\infty\partial\nabla\forall\exists\emptyset\in\notin\subset)",
       R"(<mi mathvariant="normal">∞</mi><mi mathvariant="normal">∂</mi><mi mathvariant="normal">∇</mi><mi mathvariant="normal">∀</mi><mi mathvariant="normal">∃</mi><mi mathvariant="normal">∅</mi><mo>∈</mo><mo>∉</mo><mo>⊂</mo>)"},
      {R"(\dots\cdots\ldots\vdots\ddots)", R"(<mo>…</mo><mo>⋯</mo><mo>…</mo><mo>⋮</mo><mo>⋱</mo>)"},
      {R"(\leq\geq\neq\approx\equiv\sim\cong\propto)",
       R"(<mo>≤</mo><mo>≥</mo><mo>≠</mo><mo>≈</mo><mo>≡</mo><mo>∼</mo><mo>≅</mo><mo>∝</mo>)"},
      {R"(\to\Rightarrow\leftrightarrow\mapsto)", R"(<mo>→</mo><mo>⇒</mo><mo>↔</mo><mo>↦</mo>)"},
      {R"(\pm\times\div\cdot\cup\cap)",
       R"(<mo>±</mo><mo>×</mo><mo>÷</mo><mo>⋅</mo><mo>∪</mo><mo>∩</mo>)"},
      {R"(\%\#\&\$\_\{\})",
       R"(<mo>%</mo><mo>#</mo><mo>&amp;</mo><mo>$</mo><mo>_</mo><mo>{</mo><mo>}</mo>)"},
      {R"(αβ=速度)", R"(<mi>α</mi><mi>β</mi><mo>=</mo><mi>速度</mi>)"},
      {R"(Ｒ（1）)", R"(<mi>Ｒ</mi><mo>（</mo><mn>1</mn><mo>）</mo>)"},
      {R"(a−b)", R"(<mi>a</mi><mo>−</mo><mi>b</mi>)"},
  });
}

// \R counts as one unit after ^, without braces. \genfrac reads a bare 0 as points and writes 0pt.
// \mkern18mu is one em, and \tmspace-{3mu} is -3/18 = -0.1667em. An accent in text is written as
// the letter followed by a combining mark. In the last diagram the & leaves an empty cell between
// x and y, since objects and arrows take alternate columns.
TEST(Tex2mml, WiderVocabulary) {
  expect_all({
      {R"(a\lessapprox b\succcurlyeq c)", "<mi>a</mi><mo>⪅</mo><mi>b</mi><mo>≽</mo><mi>c</mi>"},
      {R"(\R\subseteqq\Z)",
       R"(<mi mathvariant="double-struck">R</mi><mo>⫅</mo><mi mathvariant="double-struck">Z</mi>)"},
      {R"(x^\R)", R"(<msup><mi>x</mi><mi mathvariant="double-struck">R</mi></msup>)"},
      {R"(a\Coloneqq b)", "<mi>a</mi><mo>⩴</mo><mi>b</mi>"},
      {R"(\text{caf\'e \ss\o})", "<mtext>cafe\u0301\u00A0ßø</mtext>"},
      {R"(\kern1em x\mkern18mu y\hskip{2pt})",
       R"(<mspace width="1em"/><mi>x</mi><mspace width="1em"/><mi>y</mi><mspace width="2pt"/>)"},
      {R"(\Large x)", R"(<mstyle mathsize="1.44em"><mi>x</mi></mstyle>)"},
      {R"(\colorbox{yellow}{hi})", R"(<mstyle mathbackground="yellow"><mtext>hi</mtext></mstyle>)"},
      {R"(\genfrac(){0pt}{}{a}{b})",
       R"(<mrow><mo>(</mo><mfrac linethickness="0pt"><mi>a</mi><mi>b</mi></mfrac><mo>)</mo></mrow>)"},
      // the thickness as a dimension, or as a bare number of points
      {R"(\genfrac[]{0.4pt}{}{a}{b}\genfrac{}{}{0}{}{c}{d})",
       R"(<mrow><mo>[</mo><mfrac linethickness="0.4pt"><mi>a</mi><mi>b</mi></mfrac><mo>]</mo></mrow>)"
       R"(<mfrac linethickness="0pt"><mi>c</mi><mi>d</mi></mfrac>)"},
      {R"(a\brack b)",
       R"(<mrow><mo>[</mo><mfrac linethickness="0"><mi>a</mi><mi>b</mi></mfrac><mo>]</mo></mrow>)"},
      {R"(a\above 2pt b)", R"(<mfrac linethickness="2pt"><mi>a</mi><mi>b</mi></mfrac>)"},
      {R"(\bra{\psi})", "<mstyle><mo>⟨</mo><mi>ψ</mi><mo>|</mo></mstyle>"},
      {R"(\xhookrightarrow{f})", R"(<mover><mo stretchy="true">↪</mo><mi>f</mi></mover>)"},
      {R"(\mathllap{x})", R"(<mpadded width="0" lspace="-1width"><mi>x</mi></mpadded>)"},
      {R"(\raisebox{1em}{x})", R"(<mpadded voffset="1em"><mtext>x</mtext></mpadded>)"},
      {R"(\rule{1em}{2pt})", R"(<mspace width="1em" height="2pt" mathbackground="black"/>)"},
      {R"(\argmin_x f)",
       "<mrow><munder><mi>arg\u2009min</mi><mi>x</mi></munder><mo>\u2061</mo><mi>f</mi></mrow>"},
      {R"(\operatornamewithlimits{foo}_x)", R"(<munder><mi>foo</mi><mi>x</mi></munder>)"},
      {R"(\begin{darray}{cc}a&b\end{darray})",
       R"(<mtable displaystyle="true" columnalign="center center"><mtr><mtd><mi>a</mi></mtd>)"
       R"(<mtd><mi>b</mi></mtd></mtr></mtable>)"},
      {R"(\begin{drcases}a&b\end{drcases})",
       R"(<mrow><mtable displaystyle="true" columnalign="left left"><mtr><mtd><mi>a</mi></mtd>)"
       R"(<mtd><mi>b</mi></mtd></mtr></mtable><mo fence="true" stretchy="true">}</mo></mrow>)"},
      {R"(\text{20\textdegree})", "<mtext>20°</mtext>"},
      // text keeps its dashes and quotation marks, typed as ligatures or named
      {R"(\text{1--2, a---b, ``q'' `s'})", "<mtext>1–2,\u00A0a—b,\u00A0“q”\u00A0‘s’</mtext>"},
      {R"(\text{\textendash\textemdash\textquotedblleft\textquoteright})", "<mtext>–—“’</mtext>"},
      {R"(\tmspace-{3mu}{1em}x)", R"(<mspace width="-0.1667em"/><mi>x</mi>)"},
      {R"(\overbracket[1pt][2pt]{ab}\underbracket{c})",
       R"(<mover accent="true"><mrow><mi>a</mi><mi>b</mi></mrow><mo stretchy="true">⎴</mo></mover>)"
       R"(<munder accentunder="true"><mi>c</mi><mo stretchy="true">⎵</mo></munder>)"},
      {R"(\overrightharpoon{v}\ddddot{x})",
       R"(<mover accent="true"><mi>v</mi><mo stretchy="true">⇀</mo></mover>)"
       R"(<mover accent="true"><mi>x</mi><mo>⃜</mo></mover>)"},
      {R"(\mathsfit{xy}\Bbbk\AA)",
       R"(<mrow><mi mathvariant="sans-serif-italic">x</mi><mi mathvariant="sans-serif-italic">y</mi>)"
       R"(</mrow><mi mathvariant="double-struck">k</mi><mi mathvariant="normal">Å</mi>)"},
      {R"(\mathstrut x)",
       R"(<mpadded width="0"><mphantom><mo>(</mo></mphantom></mpadded><mi>x</mi>)"},
      // an accent's own mark set over a base is that accent; another symbol is a limit
      {R"(\overset{⏜}{AB}\overset{\star}{=})",
       R"(<mover accent="true"><mrow><mi>A</mi><mi>B</mi></mrow><mo>⏜</mo></mover>)"
       R"(<mover><mo>=</mo><mo>⋆</mo></mover>)"},
      // a column break among the objects of a diagram
      {R"(\begin{CD}x & y\end{CD})",
       "<mrow><mtable><mtr><mtd><mrow><mi>x</mi></mrow></mtd><mtd/><mtd><mrow><mi>y</mi></mrow>"
       "</mtd></mtr></mtable></mrow>"},
  });
}

// Definitions act in order from left to right, so \x yields y before the \renewcommand and z after
// it. \sq y takes the single token y as its argument, just as \sq{x} takes a group. With [2][1]
// the first parameter is optional and defaults to 1, so \p{b} reads as 1 then b. The defining
// commands, and \message and \show, leave nothing in the output.
TEST(Tex2mml, DefinitionsExpandWithinTheFormula) {
  expect_all({
      {R"(\providecommand\x{y}\x)", "<mi>y</mi>"},
      {R"(\newcommand*{\x}{y}\x\renewcommand*\x{z}\x)", "<mi>y</mi><mi>z</mi>"},
      {R"(\newcommand{\sq}[1]{#1^2}\sq{x}+\sq y)",
       "<msup><mi>x</mi><mn>2</mn></msup><mo>+</mo><msup><mi>y</mi><mn>2</mn></msup>"},
      {R"(\newcommand{\p}[2][1]{#1#2}\p{b}\p[c]{d})", "<mn>1</mn><mi>b</mi><mi>c</mi><mi>d</mi>"},
      {R"(\def\f#1#2{#1+#2}\f ab)", "<mi>a</mi><mo>+</mo><mi>b</mi>"},
      {R"(\renewcommand\alpha{x}\alpha)", "<mi>x</mi>"},
      {R"(\let\foo=\beta\foo)", "<mi>β</mi>"},
      {R"(\futurelet\b{x}y\b)", "<mrow><mi>x</mi></mrow><mi>y</mi><mi>y</mi>"},
      // looking ahead at the name itself: it keeps its meaning, or means nothing yet
      {R"(\futurelet\foo{x}\foo)", "<mrow><mi>x</mi></mrow>"},
      {R"(\futurelet\alpha{x}\alpha)", "<mrow><mi>x</mi></mrow><mi>α</mi>"},
      {R"(\frac\R 2)", R"(<mfrac><mi mathvariant="double-struck">R</mi><mn>2</mn></mfrac>)"},
      // the held control word keeps the space that ends it
      {R"(\futurelet\foo\relax x)", "<mi>x</mi>"},
      {R"(\let\foo=x \foo+\let\bar y\bar)", "<mi>x</mi><mo>+</mo><mi>y</mi>"},
      {R"(\global\long\def\foo{x}\foo\message{m}\errmessage{e}\show\foo)", "<mi>x</mi>"},
      // a character given a meaning of its own
      {R"(\renewcommand{x}{y}x+x\providecommand{z}{w}z)",
       "<mi>y</mi><mo>+</mo><mi>y</mi><mi>z</mi>"},
      // \bgroup and \begingroup group as braces do
      {R"(\bgroup a+b\egroup^2\frac\begingroup c\endgroup d)",
       "<msup><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mn>2</mn></msup>"
       "<mfrac><mi>c</mi><mi>d</mi></mfrac>"},
  });
  // A plain character already has a meaning, its own, so \newcommand refuses it and the message
  // points to \renewcommand. The name \alpha further down is refused for the same reason.
  EXPECT_NE(error_of(R"(\newcommand{x}{y})").find("\\renewcommand"), std::string::npos);
  // \egroup closes a group just as a brace does, so a stray one gets the message for a surplus
  // closing brace.
  EXPECT_NE(error_of(R"(a\egroup)").find("多余的 }"), std::string::npos);
  // Both macros call themselves. The first doubles at each step and the second stays the same
  // size, so a limit on length alone would not stop the second; the number of expansions has to be
  // bounded as well.
  for (const char *bad : {R"(\def\a{\a\a}\a)", R"(\newcommand\x{\x}\x)"})
    EXPECT_NE(error_of(bad).find("宏展开太多"), std::string::npos) << bad;
  EXPECT_NE(error_of(R"(\newcommand\alpha{x})").find("\\renewcommand"), std::string::npos);
  // Parameters after \def must be numbered from #1 without gaps.
  EXPECT_NE(error_of(R"(\def\f#2{x})").find("#1#2"), std::string::npos);
  // A dimension needs a unit; the bare 3 is refused, although \genfrac accepts a bare number for
  // its thickness.
  EXPECT_NE(error_of(R"(\kern 3 x)").find("长度写法有误"), std::string::npos);
}

// \providecommand defines a name only where none exists, as in LaTeX: a name the vocabulary has
// (a command, a symbol, a shorthand, an environment's name, a word of the parser's own) keeps its
// meaning, and a new name is defined.
TEST(Tex2mml, ProvidecommandLeavesANameThatExistsAsItIs) {
  // Turns a syntax error into text, so a formula that unexpectedly fails shows its message beside
  // the expected output and the remaining pairs still run.
  const auto out = [](const std::string &latex) {
    try {
      return latex_to_mathml(latex);
    } catch (const LatexSyntaxError &e) {
      return std::string("error: ") + e.what();
    }
  };
  // Each pair holds a formula with a \providecommand that must have no effect, and one that gives
  // the same output without it. In the first, a definition that took hold would give a bold R in
  // place of the double-struck one. In the last, the name comes from an earlier \newcommand, so
  // the value stays 1.
  const std::pair<const char *, const char *> kept[] = {
      {R"(\providecommand{\mathbb}[1]{\mathbf{#1}}\mathbb{R})", R"(\mathbb{R})"},
      {R"(\providecommand{\coloneqq}{:=}a\coloneqq b)", R"(a\coloneqq b)"},
      {R"(\providecommand*\R{x}\R+\providecommand{\argmax}{y}\argmax)", R"(\R+\argmax)"},
      {R"(\providecommand{\left}{x}\left(a\right))", R"(\left(a\right))"},
      {R"(\newcommand\x{1}\providecommand\x{2}\x)", "1"},
  };
  for (const auto &[latex, same] : kept)
    EXPECT_EQ(out(latex), out(same)) << latex;
  // An environment's name counts as taken, whether built in or defined in the formula, yet it is
  // not a command. So \pmatrix on its own must still be unknown; if \providecommand had defined
  // it, the formula would convert to P.
  for (const char *env : {R"(\providecommand{\pmatrix}{P}\pmatrix)",
                          R"(\newenvironment{pf}{(}{)}\providecommand{\pf}{P}\pf)"})
    EXPECT_NE(error_of(env).find("未知命令"), std::string::npos) << env;
  expect_all({{R"(\providecommand{\sq}[1]{#1^2}\sq{x})", "<msup><mi>x</mi><mn>2</mn></msup>"}});
}

TEST(Tex2mml, RootIsOneMathElementInTheMathmlNamespace) {
  // The fraction, the < sign and the Chinese text together exercise nesting, escaping and raw
  // characters in both display modes.
  for (bool display : {false, true}) {
    const std::string out = latex_to_mathml(R"(\frac{1}{2}<\text{一半})", display);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(out.rfind("<math ", 0), 0u) << "no declaration, no leading text";
    // The document owns its nodes, so doc must stay in scope for as long as root is used.
    auto doc = qbl::xml::parse_strict(out);
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    // An ASSERT, because reading the display attribute makes sense only on the right element.
    ASSERT_TRUE(qbl::xml::is(root, MML_NS, "math"));
    EXPECT_EQ(qbl::xml::attr(root, "display"), display ? "block" : "inline");
    EXPECT_NE(out.find("一半"), std::string::npos) << "CJK stays as characters";
    // Numeric character references are ruled out. The < of the formula does not disturb this
    // search, since it is escaped by name, as &lt;.
    EXPECT_EQ(out.find("&#"), std::string::npos);
  }
}

// Messages count from 1 and point at the token to blame. In \frac{a}{b the unclosed brace is the
// ninth character; in x_{}_ it is the second underscore, the fifth. A faulty arrow or column
// format reports the start of its environment instead. The nested *{999} case asks for 999 x 999 x
// 999, about 997 million, repeats of an item that makes no column, so it has to be refused without
// unrolling, and a limit on columns alone would not catch it.
TEST(Tex2mml, MalformedInputNamesTheProblemAndItsPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{x", "花括号不配对：{ 没有对应的 }（第 1 个字符）"},
      {"x}", "花括号不配对：多余的 }（第 2 个字符）"},
      {R"(\frac{a}{b)", "花括号不配对：{ 没有对应的 }（第 9 个字符）"},
      {R"(\left( x)", "\\left 缺少对应的 \\right（第 1 个字符）"},
      {R"(x \right))", "\\right 缺少对应的 \\left（第 3 个字符）"},
      {R"(a \middle| b)", "\\middle 只能用在 \\left 和 \\right 之间（第 3 个字符）"},
      {R"(\left x \right))", "\\left 后面缺少定界符（第 1 个字符）"},
      {R"(\begin{foo}x\end{foo})", "未知环境 foo（第 1 个字符）"},
      {R"(\begin{matrix}x\end{pmatrix})",
       "\\end{pmatrix} 与 \\begin{matrix} 不匹配（第 16 个字符）"},
      {R"(\begin{matrix}x)", "\\begin{matrix} 缺少对应的 \\end{matrix}（第 1 个字符）"},
      {R"(x\end{matrix})", "\\end 缺少对应的 \\begin（第 2 个字符）"},
      {R"(\frac{a})", "\\frac 缺少参数（第 1 个字符）"},
      {R"(\sqrt)", "\\sqrt 缺少参数（第 1 个字符）"},
      {"x^", "^ 后面缺少上标（第 2 个字符）"},
      {"x_{}_", "重复的下标（第 5 个字符）"},
      {"x^2^3", "重复的上标（第 4 个字符）"},
      {R"(\foo x)", "未知命令 \\foo（第 1 个字符）"},
      {R"(\text{a\foo})", "文字里不支持命令 \\foo（第 8 个字符）"},
      {"x\\", "命令不完整：\\ 后面缺少命令名（第 2 个字符）"},
      {"{a & b}", "& 只能用在矩阵、cases 或对齐环境里（第 4 个字符）"},
      {"{a \\\\ b}", "换行 \\\\ 只能用在环境里或公式顶层（第 4 个字符）"},
      {R"(\limits x)", "\\limits 只能紧跟在运算符后面（第 1 个字符）"},
      {R"(x\limits^2)", "\\limits 只能紧跟在运算符后面（第 2 个字符）"},
      {"$x$", "$ 只能用在 \\text 里（第 1 个字符）"},
      {R"(\text{$x})", "$ 没有对应的结束 $（第 7 个字符）"},
      {R"(\text{\(x})", "\\( 没有对应的 \\)（第 7 个字符）"},
      {R"(\text{\(x$})", "$ 只能用在 \\text 里（第 10 个字符）"},
      {R"(\text{x\)})", "文字里不支持命令 \\)（第 8 个字符）"},
      {R"(x\begin{CD}A @ B\end{CD})",
       "CD 里的箭头写法有误：@ 后面要跟 > < V A = | .（第 2 个字符）"},
      {R"(\begin{CD}A @>f> B\end{CD})",
       "CD 里的箭头写法有误：@ 后面要跟 > < V A = | .（第 1 个字符）"},
      {R"(\begin{CD}A @>>> B)", "\\begin{CD} 缺少对应的 \\end{CD}（第 1 个字符）"},
      {R"(\color{rgb(1,0,0)}x)", "不支持的颜色写法：rgb(1,0,0)（第 1 个字符）"},
      {R"(\hspace{wide})", "长度写法有误：wide（第 1 个字符）"},
      {R"(\begin{array}{cq}a\end{array})", "array 的列格式有误（第 1 个字符）"},
      {R"(\not)", "\\not 后面缺少关系符（第 1 个字符）"},
      {R"(a\tag{1}\tag{2})", "一行只能有一个 \\tag（第 9 个字符）"},
      {R"(\begin{pmatrix}a\tag{1}\end{pmatrix})",
       "\\tag 只能用在公式顶层或对齐环境的行里（第 17 个字符）"},
      {"a\x01", "不能识别的字符（第 2 个字符）"},
      {R"(\begin{array}{*{999}{*{999}{*{999}{@{}}}}}a\end{array})",
       "array 的列格式有误（第 1 个字符）"},
      {"a\xff", "公式的文字编码有误（不是 UTF-8）"},
      {R"(x\over y\over z)", "一个组里只能有一个 \\over（第 9 个字符）"},
  };
  // Whole messages are compared, so any change to the wording or the position has to be made in
  // this table too.
  for (const auto &[latex, message] : cases)
    EXPECT_EQ(error_of(latex), message) << latex;
}

// The position field counts from 0, one less than the number in the message: the brace in ab} is
// at index 2 and would be called the third character.
TEST(Tex2mml, ErrorsCarryTheirPosition) {
  try {
    latex_to_mathml("ab}");
    // Reached only when nothing was thrown. FAIL records the failure and returns; it does not
    // throw, so the catch below cannot swallow it.
    FAIL();
  } catch (const LatexSyntaxError &e) {
    EXPECT_EQ(e.position, 2u);
  }
}

TEST(Tex2mml, NestingAndLengthAreBounded) {
  // With a limit of 100, 99 groups plus the top row make exactly 100 levels and convert, while 100
  // groups make 101 and are refused. The message check spells out 100, so a change of MAX_DEPTH
  // needs that text changed as well.
  const int depth = qbl::tex2mml::MAX_DEPTH;
  // the top-level row is one level, so this many groups still fit
  const std::string fits = std::string(depth - 1, '{') + "x" + std::string(depth - 1, '}');
  EXPECT_NO_THROW(latex_to_mathml(fits));
  const std::string deep = std::string(depth, '{') + "x" + std::string(depth, '}');
  // Only the start of the message is compared, because the position follows it.
  EXPECT_EQ(error_of(deep).rfind("嵌套太深：最多 100 层", 0), 0u);
  // nesting without braces counts too
  std::string roots;
  // Each \sqrt takes the next one as its argument, so 1000 of them nest 1000 deep although the
  // text has no braces. Without counting these the parser could run out of stack.
  for (int i = 0; i < 1000; ++i)
    roots += "\\sqrt";
  EXPECT_EQ(error_of(roots + "x").rfind("嵌套太深", 0), 0u);
  std::string styles;
  // A style command applies to the rest of its row, so each \displaystyle encloses the following
  // ones and adds a level.
  for (int i = 0; i < 1000; ++i)
    styles += "\\displaystyle ";
  EXPECT_EQ(error_of(styles + "x").rfind("嵌套太深", 0), 0u);
  // None of these braces is closed, so two errors compete. The depth limit has to be reported,
  // which shows that parsing stops on the way down and does not first look for the closing braces.
  EXPECT_EQ(
      error_of(std::string(200, '{') + "\\text{" + std::string(200, '{')).rfind("嵌套太深", 0), 0u);

  // The limit is inclusive: 20000 characters convert and 20001 do not.
  const size_t max = qbl::tex2mml::MAX_INPUT_CHARS;
  EXPECT_NO_THROW(latex_to_mathml(std::string(max, 'x')));
  EXPECT_EQ(error_of(std::string(max + 1, 'x')), "公式太长：最多 20000 个字符");
  // A UTF-8 character has at most four bytes, so 80001 bytes exceed 20000 characters whatever they
  // hold. Input of that size must get the same words as input one character too long.
  EXPECT_EQ(error_of(std::string(max * 4 + 1, 'x')), "公式太长：最多 20000 个字符");
}

// What a macro grows the formula into is bounded as it grows, by the length a typed formula
// may have: a body that copies its argument thousands of times is refused before the copies
// are made, with the words for a formula too long.
TEST(Tex2mml, ExpansionIsBoundedAsItGrows) {
  const size_t max = qbl::tex2mml::MAX_INPUT_CHARS;
  // Builds \def\a#1{#1#1...}\a{xx...} with n copies of the parameter, which grows to n times the
  // argument's length. The typed text itself is 2n plus the argument plus 14 characters, so it can
  // stay far below what it expands to.
  auto copies = [](size_t n, size_t argument) {
    std::string body;
    for (size_t i = 0; i < n; ++i)
      body += "#1";
    return "\\def\\a#1{" + body + "}\\a{" + std::string(argument, 'x') + "}";
  };
  // These words differ from the message for typed input, which has no mention of macro expansion,
  // so the test also tells which of the two limits was hit.
  const std::string words = "公式太长：宏展开后最多 20000 个字符";
  // taken says whether the formula must convert. Two copies of 9960 make 19920 and fit; two of
  // 10001 make 20002 and do not. 5000 copies of 9000 would be 45 million characters from a source
  // of 19014, which is itself within the limit. The \R row is 20000 characters as typed, so only
  // the expansion takes it over. Nested doubling gives just 2 x 2 x 2 = 8 letters. The environment
  // row is 19998 characters long, so its body must not be counted twice.
  const struct {
    const char *name;
    std::string latex;
    bool taken;
  } cases[] = {
      {"two copies, within", copies(2, max / 2 - 40), true},
      {"two copies, past", copies(2, max / 2 + 1), false},
      {"5,000 copies of 9,000 characters", copies(5000, 9000), false},
      {"an alias beside a formula of the longest", "\\R " + std::string(max - 3, 'x'), false},
      {"doubling, nested", "\\def\\d#1{#1#1}\\d{\\d{\\d{x}}}", true},
      {"an environment that copies its body",
       "\\newenvironment{e}{}{}\\begin{e}" + std::string(max - 40, 'x') + "\\end{e}", true},
  };
  for (const auto &c : cases) {
    // Adds the row's name to any failure reported in this pass of the loop, as the formulas are
    // too long to print usefully.
    SCOPED_TRACE(c.name);
    if (c.taken) {
      EXPECT_NO_THROW(latex_to_mathml(c.latex));
      continue;
    }
    // Only the too-long error is accepted here. Another exception escapes and fails the test, so a
    // refusal for a different reason, such as too many expansions, does not pass.
    try {
      latex_to_mathml(c.latex);
      ADD_FAILURE() << "taken";
    } catch (const qbl::errors::LatexTooLongError &e) {
      EXPECT_EQ(e.what(), words);
    }
  }
}

TEST(Tex2mml, LongFlatInputsConvert) {
  // long rows of functions, parentheses and scripts stay well-formed at the size limit
  std::string funcs, parens, scripts;
  // The loops stop at 19000 and overshoot by at most one short piece, so the inputs stay below the
  // limit of 20000 and size is not what gets tested.
  while (funcs.size() < 19000)
    funcs += "\\sin(x)";
  // About 2700 opening brackets with no closing one. They have to convert as plain symbols; if
  // each counted as a level of nesting, the depth limit of 100 would refuse the row.
  while (parens.size() < 19000)
    parens += "\\log ( ";
  while (scripts.size() < 19000)
    scripts += "x_1^2";
  for (const std::string &s : {funcs, parens, scripts}) {
    // The call stands outside any EXPECT, so a syntax error thrown here ends the test as a
    // failure. The strict parse then shows that the long output is still well-formed.
    const std::string out = latex_to_mathml(s);
    EXPECT_NO_THROW(qbl::xml::parse_strict(out));
  }
}

TEST(Tex2mml, EveryCorpusFormulaConverts) {
  const std::vector<std::string> formulas = corpus();
  // Guards against passing on nothing: a corpus file that was not found or was cut short would
  // leave the loop with little or no work.
  ASSERT_GE(formulas.size(), 300u);
  for (const std::string &f : formulas) {
    std::string out;
    try {
      out = latex_to_mathml(f);
    } catch (const LatexSyntaxError &e) {
      // A formula that fails is reported by its text and skipped, so one run lists them all.
      ADD_FAILURE() << f << " -> " << e.what();
      continue;
    }
    auto doc = qbl::xml::parse_strict(out);
    EXPECT_TRUE(qbl::xml::is(xmlDocGetRootElement(doc.get()), MML_NS, "math")) << f;
  }
}

TEST(Tex2mml, ConcurrentCallsGetTheirOwnResults) {
  const std::vector<std::string> formulas = corpus();
  // The reference results are made on one thread before the others start. They are only read
  // afterwards, so the threads share them without a lock.
  std::vector<std::string> expected;
  for (const std::string &f : formulas)
    expected.push_back(latex_to_mathml(f));
  // One counter per thread, so no two threads write the same element. They are read only after the
  // joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Starting at t and stepping by 3, threads 0, 3 and 6 walk through the same formulas at
      // about the same time, while their neighbours work on others. Running to twice the size
      // wraps round the corpus, so both equal and different formulas overlap. State shared between
      // calls would show up as a wrong result.
      for (size_t i = t; i < formulas.size() * 2; i += 3) {
        const size_t k = i % formulas.size();
        if (latex_to_mathml(formulas[k]) != expected[k])
          ++mismatches[t];
      }
    });
  for (auto &th : threads)
    th.join();
  for (int m : mismatches)
    EXPECT_EQ(m, 0);
}

// The document handed on without text must be the one its text reads as: same elements,
// attributes and character data, also where the text escapes or folds characters, in display
// mode, and for deeply nested formulas.
TEST(Tex2mml, DocumentIsWhatTheTextReadsAs) {
  // Pairs of formula and display flag. The corpus runs inline, and one integral at the end runs in
  // display mode.
  std::vector<std::pair<std::string, bool>> cases;
  for (const std::string &f : corpus())
    cases.emplace_back(f, false);
  std::string deep;
  // 45 pairs of a matrix and a root put 90 constructs inside one another, close to the limit of
  // 100 levels, so building the tree is tried at about the depth the parser allows.
  for (int i = 0; i < 45; ++i)
    deep += "\\begin{matrix}\\sqrt{";
  deep += "x";
  for (int i = 0; i < 45; ++i)
    deep += "}\\end{matrix}";
  for (const std::string &f : std::vector<std::string>{
           "\\text{a<b & \"c\"}>d", "\\text{a\r\nb\rc\td}", "\\color{#F00}{x}",
           "\\begin{array}{c|c}a&b\\end{array}", "x\\\\y", "\\sum_{i}^{n}i", deep})
    cases.emplace_back(f, false);
  cases.emplace_back("\\int_0^1 f", true);
  // The text route sets the expectation for the direct route. If it refuses the formula, the other
  // must refuse it too; if its text cannot be parsed, the other must report an XML error;
  // otherwise both trees must serialize to the same string.
  for (const auto &[latex, display] : cases) {
    std::string text;
    try {
      text = latex_to_mathml(latex, display);
    } catch (const LatexSyntaxError &) {
      EXPECT_THROW(qbl::tex2mml::latex_to_mathml_doc(latex, display), LatexSyntaxError) << latex;
      continue;
    }
    std::string read, built;
    try {
      // The parsed document is a temporary that lives until the end of this statement, long enough
      // for serialize to walk it. Keeping the root pointer in a variable for a later statement
      // would leave it pointing to freed nodes.
      read = qbl::xml::serialize(xmlDocGetRootElement(qbl::xml::parse_strict(text).get()));
    } catch (const qbl::xml::XmlError &) {
      // Text the parser rejects must not turn into a document by the direct route, which would
      // otherwise hand on content that no XML file can hold.
      EXPECT_THROW(qbl::tex2mml::latex_to_mathml_doc(latex, display), qbl::xml::XmlError) << latex;
      continue;
    }
    // Held in a variable because the root passed to serialize belongs to it.
    const qbl::xml::DocPtr doc = qbl::tex2mml::latex_to_mathml_doc(latex, display);
    built = qbl::xml::serialize(xmlDocGetRootElement(doc.get()));
    EXPECT_EQ(built, read) << latex;
  }
}
