// LaTeX -> OMML -> LaTeX -> OMML over the formula corpus: the LaTeX read back from an equation
// means the same, so it converts again to the same OMML.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "mathconv/converter.h"
#include "mathconv/eqtotex.h"
#include "mathconv/tests/corpus.h"
#include "mathconv/tests/katex_render.h"

TEST(RoundTrip, CorpusLatexReadBackFromOmmlGivesTheSameOmml) {
  const auto formulas = qbl::corpus::formulas();
  ASSERT_GT(formulas.size(), 100u);
  size_t same = 0;
  for (const auto &latex : formulas) {
    std::string omml, back, again;
    try {
      omml = qbl::converter::latex_to_omml(latex);
      back = qbl::eqtotex::eqtotex(omml);
    } catch (const std::exception &e) {
      ADD_FAILURE() << latex << ": " << e.what();
      continue;
    }
    try {
      again = qbl::converter::latex_to_omml(back);
    } catch (const std::exception &e) {
      ADD_FAILURE() << latex << " -> " << back << ": " << e.what();
      continue;
    }
    if (omml == again)
      ++same;
    else
      std::cout << "differs: " << latex << "\n  read back: " << back << "\n";
  }
  std::cout << "round trip: " << same << " of " << formulas.size() << " give the same OMML\n";
  // Every kind of the corpus reads back to the same OMML; a formula in 128 may still differ in
  // a way that keeps its meaning.
  EXPECT_GE(same * 128, formulas.size() * 127) << same << " of " << formulas.size();
}

// What a user reads back from a native equation is the LaTeX they would have written.
TEST(RoundTrip, EquationsReadBackAsTheLatexThatWritesThem) {
  const std::pair<const char *, const char *> cases[] = {
      {R"(\binom{n}{k})", R"(\binom{n}{k})"},
      {R"({}^{14}_{6}\mathrm{C})", R"({}^{14}_{6}\mathrm{C})"},
      {R"(\mathbb{R}+\mathcal{L}+\mathfrak{g}+\mathbf{v})",
       R"(\mathbb{R}+\mathcal{L}+\mathfrak{g}+\mathbf{v})"},
      {R"(\boxed{x}+\cancel{y}+\bcancel{z})", R"(\boxed{x}+\cancel{y}+\bcancel{z})"},
      {R"(\phantom{x}+\hphantom{y}+\vphantom{z})", R"(\phantom{x}+\hphantom{y}+\vphantom{z})"},
      {R"(\lim_{x\to0}\sin x+\min_{a}f+\log_2 8)",
       R"(\lim_{x\rightarrow 0}\sin x+\min_{a}f+\log_{2}8)"},
      {R"(\text{if } x \text{ is even})", R"(\text{if }x\text{ is even})"},
      {R"(\begin{pmatrix}1&2\\3&4\end{pmatrix})", R"(\begin{pmatrix}1 & 2 \\ 3 & 4\end{pmatrix})"},
      {R"(\begin{bmatrix}a&b\end{bmatrix}\begin{vmatrix}c&d\end{vmatrix})",
       R"(\begin{bmatrix}a & b\end{bmatrix}\begin{vmatrix}c & d\end{vmatrix})"},
      {R"(\begin{cases}1,&x>0\\0,&x\le0\end{cases})",
       R"(\begin{cases}1, & x>0 \\ 0, & x\leq 0\end{cases})"},
      {R"(\begin{aligned}x&=1\\y+z&=2\end{aligned})",
       R"(\begin{aligned}x & =1 \\ y+z & =2\end{aligned})"},
      {R"(x\quad y\qquad z\,w\ v)", R"(x\quad y\qquad z\, w\ v)"},
      {R"(f'(x)+\left[a\right]+\left\lfloor b\right\rfloor)",
       R"(f'(x)+\left[a\right]+\left\lfloor b\right\rfloor)"},
      {R"(\sum\nolimits_i x_i+\int\limits_0^1 t)",
       R"(\sum\nolimits_{i}x_{i}+\int\limits_{0}^{1}t)"},
      {R"({\color{red}x}+\textcolor{blue}{y}+\color{#0a0}ab)",
       R"(\textcolor{#FF0000}{x}+\textcolor{#0000FF}{y}+\textcolor{#00AA00}{ab})"},
      {R"(\begin{aligned}\nabla\cdot\mathbf{E}&=0\end{aligned})",
       R"(\begin{aligned}\nabla \cdot \mathbf{E}& =0\end{aligned})"},
      {R"(a\equiv b\pmod{m})", R"(a\equiv b\quad \left(\mathrm{mod}\ m\right))"},
      {R"(\textbf{定理}\ a)", R"(\textbf{定理}\ a)"},
      // what used to be lost on the way: tags and script sizes
      {R"(E=mc^2\tag{1})", R"(E=mc^{2}\tag{1})"},
      {R"(\begin{align}a&=b\tag{2}\\c&=d\end{align})",
       R"(\begin{align}a & =b\tag{2}\\ c & =d\end{align})"},
      {R"({\scriptstyle x}+y)", R"({\scriptstyle x}+y)"},
      // brackets with a script, big unions, an operator name with side scripts, units
      {R"((x+1)^2+|y|)", R"({\left(x+1\right)}^{2}+\left|y\right|)"},
      {R"(\bigcup_{i=1}^n A_i)", R"(\bigcup_{i=1}^{n}A_{i})"},
      {R"(\operatorname{arg\,max}_x f)", R"(\argmax\nolimits_{x}f)"},
      {R"(v=\mathrm{m/s})", R"(v={\mathrm{m}/\mathrm{s}})"},
      // Written as the plain reading writes them wherever that gives the equation again: an
      // upright word outside a function, a limit without an operand, the minus sign itself.
      // A function (m:func) and a delimiter (m:d) keep \sin, \lim_ and \left...\right: their
      // plain spellings would come back as runs.
      {R"(\mathrm{sin}x+\mathrm{log}_2 x+\mathrm{lim}^{n})",
       R"(\mathrm{sin}x+{\mathrm{log}}_{2}x+{\mathrm{lim}}^{n})"},
      {R"(\underset{x\to 0}{\mathrm{lim}})", R"(\underset{x\rightarrow 0}{\mathrm{lim}})"},
      {R"(\sin^2 x+\lim_{n\to\infty}a_n)", R"(\sin^{2}x+\lim_{n\rightarrow \infty}a_{n})"},
      {R"(x\left(a+b\right)-10^{-3})", R"(x\left(a+b\right)−{10}^{−3})"},
      {R"(\left\langle \frac{a}{b}\right\rangle)", R"(\left\langle \frac{a}{b}\right\rangle)"},
      {R"(a\hspace{2pt}b\hspace{1cm}c)", R"(a\, b\qquad \enspace \ c)"},
      // marks the pages' KaTeX typesets under their own names
      {R"(\dddot{x}+\ddddot{y}+\overbracket{ab})", R"(\dddot{x}+\ddddot{y}+\overbracket{ab})"},
  };
  for (const auto &[latex, expected] : cases) {
    const std::string omml = qbl::converter::latex_to_omml(latex);
    const std::string back = qbl::eqtotex::eqtotex(omml);
    EXPECT_EQ(back, expected) << latex;
    EXPECT_EQ(qbl::converter::latex_to_omml(back), omml) << latex;
    for (const char *op : {"\u2061", "\u2062", "\u2063", "\u2064"})
      EXPECT_EQ(back.find(op), std::string::npos) << latex;
  }
}

// The tablet shows a document's equations as their read-back LaTeX, typeset by its KaTeX: one
// command or delimiter KaTeX refuses leaves the whole formula as raw text.
TEST(RoundTrip, EveryReadBackTypesetsInTheTabletsKatex) {
  const auto formulas = qbl::corpus::formulas();
  std::vector<std::string> back;
  for (const auto &latex : formulas)
    back.push_back(qbl::eqtotex::eqtotex(qbl::converter::latex_to_omml(latex)));
  const std::vector<std::string> refused = qbl::katex_render::refusals(back);
  for (size_t i = 0; i < back.size(); ++i)
    EXPECT_EQ(refused[i], "") << formulas[i] << "\n  read back: " << back[i];
}

namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

// Each formula converts, reads back as the LaTeX beside it, and that converts to the same OMML
// again and typesets in the tablet's KaTeX.
void expect_read_backs(const Cases &cases) {
  std::vector<std::string> back;
  for (const auto &[latex, expected] : cases) {
    std::string omml;
    try {
      omml = qbl::converter::latex_to_omml(latex);
      back.push_back(qbl::eqtotex::eqtotex(omml));
    } catch (const std::exception &e) {
      ADD_FAILURE() << latex << ": " << e.what();
      continue;
    }
    EXPECT_EQ(back.back(), expected) << latex;
    EXPECT_EQ(qbl::converter::latex_to_omml(back.back()), omml) << latex;
  }
  const std::vector<std::string> refused = qbl::katex_render::refusals(back);
  for (size_t i = 0; i < back.size(); ++i)
    EXPECT_EQ(refused[i], "") << back[i];
}

} // namespace

// What a read-back used to lose (a negative space, an angle mark, a two-word operator, a letter
// named as an operator, an italic capital) now reads back as LaTeX that gives the same
// equation, under the name it was written with wherever the equation tells the names apart.
TEST(RoundTrip, ReadBacksKeepSpacesMarksOperatorsAndCapitals) {
  expect_read_backs({
      {R"(x \quad y \qquad z \, w \; v \! u)", R"(x\quad y\qquad z\, w\, v\!u)"},
      // the negative spaces all leave an empty run, \! its spelling
      {R"(a\!b+c\negthinspace d+e\negmedspace f+g\negthickspace h)", R"(a\!b+c\!d+e\!f+g\!h)"},
      {R"(x\!)", R"(x\!)"},
      {R"(\frac{\!}{b})", R"(\frac{\!}{b})"},
      {R"(\angl{x}+\angln+\phase{-30^\circ})", R"(\angl{x}+\angl{n}+\phase{−{30}^{\circ}})"},
      {R"(\angl{x+1}^2)", R"({\angl{x+1}}^{2})"},
      {R"(\surd 2+\surd)", R"(\surd 2+\surd)"},
      {R"(\limsup_{n\to\infty}a_n+\liminf_n b_n)",
       R"(\limsup_{n\rightarrow \infty}a_{n}+\liminf_{n}b_{n})"},
      {R"(\injlim_{i} A_i+\projlim_{j} B_j)", R"(\injlim_{i}A_{i}+\projlim_{j}B_{j})"},
      // without an operand they are no function, the same one run all the same
      {R"(x=\limsup)", R"(x=\limsup)"},
      {R"(\liminf_{n}+\argmin+\argmax_{\theta})", R"(\liminf_{n}+\argmin +\argmax_{\theta})"},
      {R"(\operatorname{f}x+\operatorname{g}(y))",
       R"(\operatorname{f}x+\operatorname{g}\left(y\right))"},
      {R"(\operatorname{f}_1 x)", R"(\operatorname{f}_{1}x)"},
      {R"(\operatorname*{f}_1 x+\operatorname*{foo}_{a}^{b}y)",
       R"(\operatorname*{f}_{1}x+\operatorname*{foo}_{a}^{b}y)"},
      {R"(\max_{a}^{b} x)", R"(\max_{a}^{b}x)"},
      {R"(\varGamma+\varDelta+\varTheta+\varLambda+\varXi+\varPi)",
       R"(\varGamma +\varDelta +\varTheta +\varLambda +\varXi +\varPi)"},
      {R"(\varSigma+\varUpsilon+\varPhi+\varPsi+\varOmega)",
       R"(\varSigma +\varUpsilon +\varPhi +\varPsi +\varOmega)"},
      {R"(\Gamma(\varGamma))", R"(\Gamma (\varGamma ))"},
  });
}

// A Greek capital is upright unless its run says italic: an unstyled Γ, as pandoc and Word store
// $\Gamma$, reads back as \Gamma, and the program writes its \varGamma italic in so many words,
// so each gives its own equation again.
TEST(RoundTrip, GreekCapitalsKeepTheirShapeBothWays) {
  const std::string omml = qbl::converter::latex_to_omml(R"(\Gamma+\varGamma)");
  EXPECT_NE(omml.find(R"(<m:r><m:rPr><m:sty m:val="i"/></m:rPr><m:t>Γ</m:t></m:r>)"),
            std::string::npos)
      << omml;
  const std::string pandoc =
      R"(<m:oMath xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math">)"
      R"(<m:r><m:t>Γ</m:t></m:r><m:r><m:rPr><m:sty m:val="p"/></m:rPr><m:t>+</m:t></m:r>)"
      R"(<m:r><m:t>Ω</m:t></m:r></m:oMath>)";
  const std::string back = qbl::eqtotex::eqtotex(pandoc);
  EXPECT_EQ(back, R"(\Gamma +\Omega)");
  expect_read_backs({{R"(\Gamma+\varGamma)", R"(\Gamma +\varGamma)"}, {back, back}});
}

// An equation array whose rows hold no "&" reads back as the rows of a matrix, which give the
// array again (and KaTeX centres them as Word does); rows with "&" stay aligned.
TEST(RoundTrip, EquationArraysWithoutAlignmentReadBackAsMatrices) {
  const Cases cases = {
      {R"(\begin{gathered}a\\b=c\end{gathered})", R"(\begin{matrix}a \\ b=c\end{matrix})"},
      {R"(\begin{aligned}x+y=1\\x-y=3\end{aligned})",
       R"(\begin{matrix}x+y=1 \\ x−y=3\end{matrix})"},
      {R"(\begin{cases}x+y=5\\x-y=1\end{cases})", R"(\begin{cases}x+y=5 \\ x−y=1\end{cases})"},
      {R"(\mathbf{v}=\begin{bmatrix}v_1\\v_2\\v_3\end{bmatrix})",
       R"(\mathbf{v}=\begin{bmatrix}v_{1}\\ v_{2}\\ v_{3}\end{bmatrix})"},
      {R"(\sum_{\substack{0<i<m\\0<j<n}}P(i,j))",
       R"(\sum_{\begin{matrix}0<i<m \\ 0<j<n\end{matrix}}P(i,j))"},
      // a numbered row: a matrix has no numbers, a gather keeps them
      {R"(\begin{gather}a\tag{1}\\b\end{gather})", R"(\begin{gather}a\tag{1}\\ b\end{gather})"},
      {R"(\begin{aligned}a&=b\\c\end{aligned})", R"(\begin{aligned}a & =b \\ c\end{aligned})"},
  };
  for (const auto &[latex, expected] : cases)
    ASSERT_NE(qbl::converter::latex_to_omml(latex).find("<m:eqArr>"), std::string::npos) << latex;
  expect_read_backs(cases);
}

// The lines papers put in their preambles define the operators KaTeX happens to have too: the
// formula after them uses the paper's definition, and its read-back gives the same equation.
TEST(RoundTrip, PapersPreambleDefinitionsTakeEffectAndReadBack) {
  expect_read_backs({
      {"\\DeclareMathOperator*{\\argmax}{arg\\,max} % the maximiser\n"
       "\\DeclareMathOperator*{\\argmin}{arg\\,min}\n"
       "\\newcommand{\\R}{\\mathbb{R}}\n"
       "\\argmax_{x\\in\\R} f(x)=\\argmin_{x} g",
       R"(\argmax_{x\in \mathbb{R}}f(x)=\argmin_{x}g)"},
      {R"(\DeclareMathOperator*\argmax{argmax}\argmax_x f)", R"(\operatorname*{argmax}_{x}f)"},
      // unstarred, its limits stand beside it
      {R"(\DeclareMathOperator{\argmin}{arg\,min}\argmin_x f)", R"(\argmin\nolimits_{x}f)"},
      {R"(\newcommand{\argmax}{\operatorname{argmax}}\argmax x)", R"(\operatorname{argmax}x)"},
      {R"(\providecommand{\plim}{\operatorname*{plim}}\plim_{n} X_n)",
       R"(\operatorname*{plim}_{n}X_{n})"},
      {R"(\DeclareMathOperator{\cosec}{csc}\cosec x)", R"(\csc x)"},
  });
}
