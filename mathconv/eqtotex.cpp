#include "mathconv/eqtotex.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "mathconv/eqlift.h"
#include "support/errors.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/xml.h"

namespace qbl::eqtotex {

namespace {

// Stands for the control space of a blank mtext until the clean-up is done; XML text never
// holds U+0001.
constexpr std::string_view CONTROL_SPACE = "\x01";

// eqlift adds at most four MathML levels per container level.
constexpr int MAX_DEPTH = 4 * eqlift::MAX_DEPTH + 8;

constexpr std::pair<char32_t, std::string_view> SYMBOLS[] = {
    {U'\u03B1', "\\alpha"},
    {U'\u03B2', "\\beta"},
    {U'\u03B3', "\\gamma"},
    {U'\u03B4', "\\delta"},
    {U'\u03B5', "\\varepsilon"},
    {U'\u03B6', "\\zeta"},
    {U'\u03B7', "\\eta"},
    {U'\u03B8', "\\theta"},
    {U'\u03B9', "\\iota"},
    {U'\u03BA', "\\kappa"},
    {U'\u03BB', "\\lambda"},
    {U'\u03BC', "\\mu"},
    {U'\u03BD', "\\nu"},
    {U'\u03BE', "\\xi"},
    {U'\u03C0', "\\pi"},
    {U'\u03C1', "\\rho"},
    {U'\u03C3', "\\sigma"},
    {U'\u03C4', "\\tau"},
    {U'\u03C5', "\\upsilon"},
    {U'\u03C6', "\\varphi"},
    {U'\u03C7', "\\chi"},
    {U'\u03C8', "\\psi"},
    {U'\u03C9', "\\omega"},
    {U'\u0393', "\\Gamma"},
    {U'\u0394', "\\Delta"},
    {U'\u0398', "\\Theta"},
    {U'\u039B', "\\Lambda"},
    {U'\u039E', "\\Xi"},
    {U'\u03A0', "\\Pi"},
    {U'\u03A3', "\\Sigma"},
    {U'\u03A5', "\\Upsilon"},
    {U'\u03A6', "\\Phi"},
    {U'\u03A8', "\\Psi"},
    {U'\u03A9', "\\Omega"},
    {U'\u00D7', "\\times"},
    {U'\u00F7', "\\div"},
    {U'\u00B1', "\\pm"},
    {U'\u2213', "\\mp"},
    {U'\u22C5', "\\cdot"},
    {U'\u2260', "\\neq"},
    {U'\u2264', "\\leq"},
    {U'\u2265', "\\geq"},
    {U'\u2248', "\\approx"},
    {U'\u2261', "\\equiv"},
    {U'\u221D', "\\propto"},
    {U'\u221E', "\\infty"},
    {U'\u2220', "\\angle"},
    {U'\u00B0', "^\\circ"},
    {U'\u2192', "\\rightarrow"},
    {U'\u2190', "\\leftarrow"},
    {U'\u2194', "\\leftrightarrow"},
    {U'\u21D2', "\\Rightarrow"},
    {U'\u21D4', "\\Leftrightarrow"},
    {U'\u2211', "\\sum"},
    {U'\u220F', "\\prod"},
    {U'\u222B', "\\int"},
    {U'\u222C', "\\iint"},
    {U'\u222E', "\\oint"},
    {U'\u221A', "\\surd"},
    {U'\u2202', "\\partial"},
    {U'\u2207', "\\nabla"},
    {U'\u2208', "\\in"},
    {U'\u2209', "\\notin"},
    {U'\u2282', "\\subset"},
    {U'\u2286', "\\subseteq"},
    {U'\u222A', "\\cup"},
    {U'\u2229', "\\cap"},
    {U'\u2205', "\\emptyset"},
    {U'\u2200', "\\forall"},
    {U'\u2203', "\\exists"},
    {U'\u00AC', "\\neg"},
    {U'\u2227', "\\wedge"},
    {U'\u2228', "\\vee"},
    {U'\u2016', "\\|"},
    {U'\u2026', "\\dots"},
    {U'\u22EF', "\\cdots"},
    {U'\u22EE', "\\vdots"},
    {U'\u22F1', "\\ddots"},
    {U'\u22A5', "\\perp"},
    {U'\u2218', "\\circ"},
    {U'\u2217', "\\ast"},
    {U'\u210F', "\\hbar"},
    {U'\u2223', "\\mid"},
    {U'\u2225', "\\parallel"},
    {U'\u25B3', "\\triangle"},
    {U'\u2245', "\\cong"},
    {U'\u223C', "\\sim"},
    {U'\u2243', "\\simeq"},
    {U'\u21D0', "\\Leftarrow"},
    {U'\u21A6', "\\mapsto"},
    {U'\u2283', "\\supset"},
    {U'\u2287', "\\supseteq"},
    {U'\u2216', "\\setminus"},
    {U'\u226A', "\\ll"},
    {U'\u226B', "\\gg"},
    {U'\u2235', "\\because"},
    {U'\u2234', "\\therefore"},
    {U'\u2295', "\\oplus"},
    {U'\u2297', "\\otimes"},
    {U'\u222D', "\\iiint"},
    {U'\u27E8', "\\langle"},
    {U'\u27E9', "\\rangle"},
    {U'\u230A', "\\lfloor"},
    {U'\u230B', "\\rfloor"},
    {U'\u2308', "\\lceil"},
    {U'\u2309', "\\rceil"},
    {U'\u2284', "\\not\\subset"},
    {U'\u2197', "\\nearrow"},
    {U'\u2198', "\\searrow"},
    {U'\u21C4', "\\rightleftarrows"},
    {U'\u21CC', "\\rightleftharpoons"},
    {U'\u2191', "\\uparrow"},
    {U'\u2193', "\\downarrow"},
    {U'\u2113', "\\ell"},
};

// The Greek capitals upright by default, as their italic forms.
constexpr std::pair<char32_t, std::string_view> ITALIC_CAPITALS[] = {
    {U'\u0393', "\\varGamma"},  {U'\u0394', "\\varDelta"},   {U'\u0398', "\\varTheta"},
    {U'\u039B', "\\varLambda"}, {U'\u039E', "\\varXi"},      {U'\u03A0', "\\varPi"},
    {U'\u03A3', "\\varSigma"},  {U'\u03A5', "\\varUpsilon"}, {U'\u03A6', "\\varPhi"},
    {U'\u03A8', "\\varPsi"},    {U'\u03A9', "\\varOmega"},
};

constexpr std::pair<char32_t, std::string_view> ACCENTS[] = {
    {U'\u20D7', "\\vec"},
    {U'\u0302', "\\hat"},
    {U'\u0303', "\\tilde"},
    {U'\u0304', "\\bar"},
    {U'\u0305', "\\bar"},
    {U'\u0307', "\\dot"},
    {U'\u0308', "\\ddot"},
    {U'\u030C', "\\check"},
    {U'\u0306', "\\breve"},
    {U'\u0301', "\\acute"},
    {U'\u0300', "\\grave"},
    {U'\u2192', "\\vec"},
    {U'\u005E', "\\hat"},
    {U'\u007E', "\\tilde"},
    {U'\u00AF', "\\bar"},
    {U'\u02D9', "\\dot"},
    {U'\u00A8', "\\ddot"},
    {U'\u02C7', "\\check"},
    {U'\u02D8', "\\breve"},
    {U'\u00B4', "\\acute"},
    {U'\u0060', "\\grave"},
    {U'\u02DA', "\\mathring"},
    {U'\u2190', "\\overleftarrow"},
    {U'\u2194', "\\overleftrightarrow"},
    {U'\u23DE', "\\overbrace"},
    // \overparen is missing from KaTeX: an arc over a base reads back as \overset
    {U'\u20DB', "\\dddot"},
    {U'\u20DC', "\\ddddot"},
    {U'\u21D2', "\\Overrightarrow"},
    {U'\u21C0', "\\overrightharpoon"},
    {U'\u21BC', "\\overleftharpoon"},
    {U'\u23B4', "\\overbracket"},
    {U'\u23E0', "\\overgroup"},
};

// Marks under a base: the braces and arcs that take a limit below them, and the underline.
constexpr std::pair<char32_t, std::string_view> UNDER_MARKS[] = {
    {U'\u23DF', "\\underbrace"}, {U'\u23DD', "\\underparen"},   {U'_', "\\underline"},
    {U'\u0332', "\\underline"},  {U'\u23B5', "\\underbracket"}, {U'\u23E1', "\\undergroup"},
};

// The font commands of a variant.
constexpr std::pair<std::string_view, std::string_view> FONTS[] = {
    {"double-struck", "\\mathbb"},   {"script", "\\mathcal"},
    {"fraktur", "\\mathfrak"},       {"bold", "\\mathbf"},
    {"bold-italic", "\\boldsymbol"}, {"sans-serif", "\\mathsf"},
    {"monospace", "\\mathtt"},       {"sans-serif-italic", "\\mathsfit"},
};

// Names written as operator commands, with the text their run holds (the words of two-word
// names parted by a thin space); those marked take their limits below in display.
struct OperatorName {
  std::string_view name;
  bool limits;
  std::string_view spelled = name;
};
constexpr OperatorName OPERATOR_NAMES[] = {
    {"arccos", false},
    {"arcsin", false},
    {"arctan", false},
    {"arg", false},
    {"cos", false},
    {"cosh", false},
    {"cot", false},
    {"coth", false},
    {"csc", false},
    {"deg", false},
    {"det", true},
    {"dim", false},
    {"exp", false},
    {"gcd", true},
    {"hom", false},
    {"inf", true},
    {"ker", false},
    {"lg", false},
    {"lim", true},
    {"ln", false},
    {"log", false},
    {"max", true},
    {"min", true},
    {"Pr", true},
    {"sec", false},
    {"sin", false},
    {"sinh", false},
    {"sup", true},
    {"tan", false},
    {"tanh", false},
    {"liminf", true, "lim\u2009inf"},
    {"limsup", true, "lim\u2009sup"},
    {"injlim", true, "inj\u2009lim"},
    {"projlim", true, "proj\u2009lim"},
    {"argmin", true, "arg\u2009min"},
    {"argmax", true, "arg\u2009max"},
};

// The delimiters the tablet's KaTeX takes after \left and \right, by the character a
// delimiter holds: a bracket outside this table is written as it stands, without \left and
// \right, or KaTeX refuses the whole formula.
constexpr std::pair<char32_t, std::string_view> FENCES[] = {
    {U'(', "("},
    {U')', ")"},
    {U'[', "["},
    {U']', "]"},
    {U'{', "\\{"},
    {U'}', "\\}"},
    {U'<', "<"},
    {U'>', ">"},
    {U'|', "|"},
    {U'/', "/"},
    {U'\\', "\\backslash "},
    {U'\u2016', "\\|"},
    {U'\u2223', "\\vert "},
    {U'\u2225', "\\Vert "},
    {U'\u27E8', "\\langle "},
    {U'\u27E9', "\\rangle "},
    {U'\u230A', "\\lfloor "},
    {U'\u230B', "\\rfloor "},
    {U'\u2308', "\\lceil "},
    {U'\u2309', "\\rceil "},
    {U'\u27EE', "\\lgroup "},
    {U'\u27EF', "\\rgroup "},
    {U'\u2191', "\\uparrow "},
    {U'\u2193', "\\downarrow "},
    {U'\u2195', "\\updownarrow "},
    {U'\u21D1', "\\Uparrow "},
    {U'\u21D3', "\\Downarrow "},
    {U'\u21D5', "\\Updownarrow "},
};

// Matrix environments by their fences.
struct MatrixFence {
  std::string_view open, close, env;
};
constexpr MatrixFence MATRIX_FENCES[] = {
    {"(", ")", "pmatrix"},           {"[", "]", "bmatrix"}, {"|", "|", "vmatrix"},
    {"\u2016", "\u2016", "Vmatrix"}, {"{", "}", "Bmatrix"}, {"{", "", "cases"},
};

constexpr std::pair<std::string_view, std::string_view> PRIMES[] = {
    {"\u2032", "'"}, {"\u2033", "''"}, {"\u2034", "\x27\x27\x27"}, {"'", "'"}};

// Spaces of a width, as the commands that make them.
constexpr std::pair<char32_t, std::string_view> WIDE_SPACES[] = {
    {U'\u2009', "\\,"},
    {U'\u2002', "\\enspace"},
    {U'\u2003', "\\quad"},
};

// Inside \text{} a space stands for itself: the clean-up must not strip it, so it is held by
// a stand-in (XML text never holds these bytes) until the clean-up is done.
constexpr char TEXT_SPACE = '\x02';
constexpr std::pair<char, std::string_view> TEXT_WIDE_SPACES[] = {
    {'\x03', "\u2009"}, {'\x04', "\u2004"}, {'\x05', "\u2002"}, {'\x06', "\u2003"}};

constexpr std::pair<char32_t, std::string_view> ESCAPE[] = {
    {U'&', "\\&"}, {U'%', "\\%"}, {U'$', "\\$"}, {U'#', "\\#"},
    {U'_', "\\_"}, {U'{', "\\{"}, {U'}', "\\}"},
};

template <size_t N>
std::optional<std::string_view> look_up(const std::pair<char32_t, std::string_view> (&table)[N],
                                        char32_t c) {
  for (const auto &[k, v] : table)
    if (k == c)
      return v;
  return std::nullopt;
}

std::string leading_text(const xmlNode *node) {
  std::string out;
  for (const xmlNode *c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE)
      break;
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char *>(c->content);
  }
  return out;
}

// A backslash written as it stands would escape whatever follows it (or end the formula in a
// bare "\"), so it is written as the command for the character.
std::string sym(std::string_view s) {
  std::string out;
  for (char32_t c : text::decode(s)) {
    if (c == U'\\') {
      out += "\\backslash ";
    } else if (auto cmd = look_up(SYMBOLS, c)) {
      out += *cmd;
      // only a control word needs a space to keep it apart from a following letter
      if (std::isalpha(static_cast<unsigned char>(cmd->back())))
        out += ' ';
    } else if (auto esc = look_up(ESCAPE, c)) {
      out += *esc;
    } else {
      out += text::encode(c);
    }
  }
  return out;
}

std::string esc_text(std::string_view s, bool text_mode) {
  std::string out;
  for (char32_t c : text::decode(s)) {
    if (c == U'\\')
      out += text_mode ? "\\textbackslash{}" : "\\backslash{}";
    else if (auto esc = look_up(ESCAPE, c))
      out += *esc;
    else
      out += text::encode(c);
  }
  return out;
}

std::string arg(std::string_view latex) { return "{" + text::strip(latex) + "}"; }

bool is_bare_command(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\')
    return false;
  for (char c : s.substr(1))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      return false;
  return true;
}

std::string atom(std::string_view latex) {
  std::string s = text::strip(latex);
  if (text::length(s) <= 1 || is_bare_command(s))
    return s;
  return "{" + s + "}";
}

bool named(const xmlNode *n, std::string_view name) { return n && xml::local_name(n) == name; }

// The one element a row or style stands for, when it holds just one.
const xmlNode *unwrap(const xmlNode *n) {
  while (n && (named(n, "mrow") || named(n, "mstyle"))) {
    auto k = xml::children(n);
    if (k.size() != 1)
      break;
    n = k[0];
  }
  return n;
}

const OperatorName *find_operator(std::string_view name) {
  for (const auto &op : OPERATOR_NAMES)
    if (op.name == name)
      return &op;
  return nullptr;
}

const OperatorName *operator_spelled(std::string_view text) {
  for (const auto &op : OPERATOR_NAMES)
    if (op.spelled == text)
      return &op;
  return nullptr;
}

// The operator name an upright word (or a row of words and spaces, as in lim sup) spells;
// in a function's name slot any upright or italic word counts.
const OperatorName *operator_name(const xmlNode *n, bool in_name) {
  n = unwrap(n);
  std::vector<xmlNode *> tokens;
  if (named(n, "mrow"))
    tokens = xml::children(n);
  else if (n)
    tokens.push_back(const_cast<xmlNode *>(n));
  std::string word;
  for (const xmlNode *t : tokens) {
    const std::string s = leading_text(t);
    if (named(t, "mi")) {
      const auto mv = xml::attr(t, "mathvariant");
      if (!(mv == "normal" || (in_name && (!mv || mv == "italic"))))
        return nullptr;
      word += s;
    } else if ((named(t, "mo") || named(t, "mtext")) && text::is_blank(s)) {
      word += s;
    } else {
      return nullptr;
    }
  }
  return word.size() > 1 ? operator_spelled(word) : nullptr;
}

// A colour LaTeX can name: #RGB, #RRGGBB or a word; anything else is not written.
std::optional<std::string> latex_color(const xmlNode *n) {
  auto c = xml::attr(n, "mathcolor");
  if (!c || c->empty())
    return std::nullopt;
  const bool hex = (*c)[0] == '#' && (c->size() == 4 || c->size() == 7) &&
                   std::all_of(c->begin() + 1, c->end(), [](char ch) {
                     return std::isxdigit(static_cast<unsigned char>(ch));
                   });
  const bool word = std::all_of(
      c->begin(), c->end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
  return hex || word ? c : std::nullopt;
}

constexpr std::string_view OPERATORNAME = "\\operatorname{";

// The name of a function the formula named itself, an upright word or letter, as the operator
// name that gives the function again: as \mathrm{f} it would read back as no function at all.
std::optional<std::string> own_operator_name(const xmlNode *n) {
  if (!named(n, "mi"))
    return std::nullopt;
  const std::string t = leading_text(n);
  if (t.empty() || xml::attr(n, "mathvariant") != "normal")
    return std::nullopt;
  return std::string(OPERATORNAME) + esc_text(t, false) + "}";
}

bool is_upright_letter(const xmlNode *n) {
  if (!named(n, "mi") || xml::attr(n, "mathvariant") != "normal")
    return false;
  const std::string t = leading_text(n);
  return t.size() == 1 && std::isalpha(static_cast<unsigned char>(t[0]));
}

bool is_invisible_apply(const xmlNode *n) {
  return named(n, "mo") && text::strip(leading_text(n)) == "\u2061";
}

// A delimiter as eqlift gives it: an opening mo, cells as rows parted by "|", a closing mo.
bool is_fence_row(const std::vector<xmlNode *> &k) {
  if (k.size() < 3 || k.size() % 2 == 0 || !named(k.front(), "mo") || !named(k.back(), "mo"))
    return false;
  for (size_t i = 1; i + 1 < k.size(); ++i)
    if (i % 2 ? !named(k[i], "mrow")
              : !(named(k[i], "mo") && text::length(leading_text(k[i])) == 1))
      return false;
  return true;
}

// The delimiter \left or \right writes for a fence's text: "." for none, else its entry of
// FENCES, or nothing when KaTeX has no delimiter for it.
std::optional<std::string> fence(std::string_view t) {
  const std::u32string c = text::decode(text::strip(t));
  if (c.empty())
    return ".";
  if (c.size() == 1)
    if (auto d = look_up(FENCES, c[0]))
      return std::string(*d);
  return std::nullopt;
}

// An equation array's row: its content opens with an alignment group.
bool is_aligned_table(const xmlNode *table) {
  auto rows = xml::children(table);
  if (rows.empty())
    return false;
  for (const xmlNode *r : rows) {
    auto cells = xml::children(r);
    if (cells.size() != 1)
      return false;
    auto inner = xml::children(cells[0]);
    if (inner.size() != 1)
      return false;
    auto content = xml::children(inner[0]);
    if (content.empty() || !named(content[0], "maligngroup"))
      return false;
  }
  return true;
}

// An equation array none of whose rows holds an alignment mark (an "&") after the one it opens
// with: its rows are those of a one-column matrix, which gives the array again.
bool is_unmarked_array(const xmlNode *table) {
  if (!is_aligned_table(table))
    return false;
  for (const xmlNode *r : xml::children(table)) {
    const auto content = xml::children(xml::children(xml::children(r)[0])[0]);
    for (size_t i = 1; i < content.size(); ++i)
      if (named(content[i], "maligngroup") || named(content[i], "malignmark"))
        return false;
  }
  return true;
}

constexpr std::pair<std::string_view, std::string_view> BIG_SETS[] = {
    {"⋃", "\\bigcup"}, {"⋂", "\\bigcap"}, {"⋁", "\\bigvee"}, {"⋀", "\\bigwedge"}};

// Integrals set their limits beside them, the other big operators below them, unless told.
constexpr std::string_view INTEGRALS[] = {"\\int", "\\iint", "\\iiint", "\\oint"};
constexpr std::string_view SUMS[] = {"\\sum",       "\\prod",   "\\coprod",
                                     "\\bigcup",    "\\bigcap", "\\bigoplus",
                                     "\\bigotimes", "\\bigvee", "\\bigwedge"};

template <size_t N> bool one_of(const std::string_view (&set)[N], std::string_view latex) {
  const std::string b = text::strip(latex);
  return std::find(std::begin(set), std::end(set), b) != std::end(set);
}

// A base whose limits stand below and above it in display: a big operator but an integral,
// an operator name with limits, or one the formula named itself.
bool carries_limits(std::string_view base) {
  const std::string b = text::strip(base);
  if (one_of(SUMS, b) || b.starts_with(OPERATORNAME))
    return true;
  const OperatorName *op =
      b.size() > 1 && b[0] == '\\' ? find_operator(std::string_view(b).substr(1)) : nullptr;
  return op && op->limits;
}

// Big operators, operator names with limits and the braces that carry a limit.
bool takes_limits(std::string_view base, std::string_view brace) {
  const std::string b = text::strip(base);
  return one_of(INTEGRALS, b) || carries_limits(b) || b.rfind(brace, 0) == 0;
}

bool is_text_space(char32_t c) { return c == U' ' || c == U'\u00A0' || c == U'\t' || c == U'\n'; }

std::optional<std::string_view> wide_space(char32_t c) {
  for (const auto &[k, v] : WIDE_SPACES)
    if (k == c)
      return v;
  return std::nullopt;
}

class Emitter {
public:
  std::string conv(const xmlNode *node, int depth) const;

private:
  using Rule = std::optional<std::string> (Emitter::*)(const xmlNode *, int) const;
  struct RuleRow {
    std::string_view name;
    Rule rule;
  };
  static const RuleRow RULES[];
  // Above zero while a function's name is written.
  mutable int in_name_ = 0;

  // Neighbours of one colour go into one \textcolor.
  std::string concat(const xmlNode *node, int depth) const {
    const auto k = xml::children(node);
    std::string out;
    for (size_t i = 0; i < k.size();) {
      const auto color = latex_color(k[i]);
      size_t j = i + 1;
      while (j < k.size() && latex_color(k[j]) == color)
        ++j;
      const std::string part = concat(k, i, j, depth);
      out += color ? "\\textcolor{" + *color + "}{" + part + "}" : part;
      i = j;
    }
    return out;
  }
  // Upright letters that follow each other were one upright run (mod, m/s): they are written
  // as one \mathrm, which gives that run again, not one run for each letter. Two words parted
  // by a thin space that spell an operator (lim sup) were its one run, which only its command
  // gives.
  std::string concat(const std::vector<xmlNode *> &k, size_t from, size_t to, int depth) const {
    std::string out;
    for (size_t i = from; i < to;) {
      size_t j = i;
      while (j < to && is_upright_letter(k[j]))
        ++j;
      if (j > i && j + 1 < to && named(k[j], "mo") && leading_text(k[j]) == "\u2009") {
        size_t m = j + 1;
        while (m < to && is_upright_letter(k[m]))
          ++m;
        std::string spelled;
        for (size_t t = i; t < m; ++t)
          spelled += leading_text(k[t]);
        if (const OperatorName *op = m > j + 1 ? operator_spelled(spelled) : nullptr) {
          out += "\\" + std::string(op->name) + " ";
          i = m;
          continue;
        }
      }
      if (j - i >= 2) {
        out += "\\mathrm{";
        for (; i < j; ++i)
          out += leading_text(k[i]);
        out += "}";
        continue;
      }
      out += conv(k[i], depth + 1);
      ++i;
    }
    return out;
  }
  std::string base_of(const std::vector<xmlNode *> &kids, int depth) const {
    return kids.empty() ? std::string() : conv(kids[0], depth + 1);
  }

  // A script base or limit carrier: in a function's name an operator name is written as its
  // command, which gives the function again (elsewhere \sin or \lim would make a function of
  // what was a plain upright run); a big union, intersection, or and and is written as its
  // command, as LaTeX names it.
  std::string base_text(const xmlNode *n, int d) const {
    if (in_name_ > 0) {
      if (const OperatorName *op = operator_name(n, false))
        return "\\" + std::string(op->name) + " ";
      if (auto name = own_operator_name(unwrap(n)))
        return *name;
    }
    const xmlNode *only = unwrap(n);
    if (named(only, "mi") || named(only, "mo")) {
      const std::string t = text::strip(leading_text(only));
      for (const auto &[ch, cmd] : BIG_SETS)
        if (t == ch)
          return std::string(cmd) + " ";
    }
    return conv(n, d + 1);
  }

  // Scripts beside a base that takes its limits below say so.
  std::string script_base(const xmlNode *n, int d) const {
    std::string base = base_text(n, d);
    base = base.starts_with(OPERATORNAME) ? text::strip(base) : atom(base);
    const std::string b = text::strip(base);
    const OperatorName *op =
        b.size() > 1 && b[0] == '\\' ? find_operator(std::string_view(b).substr(1)) : nullptr;
    return one_of(SUMS, base) || (op && op->limits) ? b + "\\nolimits" : base;
  }
  // Limits below a base; an integral has to ask for them, and so does an operator name of
  // the formula's own.
  static std::string limits_below(std::string base) {
    if (base.starts_with(OPERATORNAME))
      return "\\operatorname*" + base.substr(OPERATORNAME.size() - 1);
    return one_of(INTEGRALS, base) ? text::strip(base) + "\\limits" : base;
  }

  std::optional<std::string> r_concat(const xmlNode *n, int d) const { return concat(n, d); }
  static std::optional<std::string_view> script_style(const xmlNode *n) {
    const auto level = xml::attr(n, "scriptlevel");
    if (level == "1")
      return "\\scriptstyle ";
    if (level == "2")
      return "\\scriptscriptstyle ";
    return std::nullopt;
  }
  std::optional<std::string> r_mstyle(const xmlNode *n, int d) const {
    if (auto style = script_style(n))
      return "{" + std::string(*style) + concat(n, d) + "}";
    return concat(n, d);
  }
  std::optional<std::string> r_mrow(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() == 3 && is_invisible_apply(k[1]))
      return function(k[0], k[2], d);
    // a linear fraction is a group of three, as {m/s} writes it
    if (k.size() == 3 && named(k[1], "mo") && text::strip(leading_text(k[1])) == "/")
      return "{" + concat(n, d) + "}";
    if (is_fence_row(k))
      return fenced(k, d);
    return concat(n, d);
  }
  std::string function(const xmlNode *name, const xmlNode *argument, int d) const {
    std::string out;
    const xmlNode *word = unwrap(name);
    if (const OperatorName *op = operator_name(name, true))
      out = "\\" + std::string(op->name) + " ";
    else if (named(word, "mi") && text::length(leading_text(word)) > 1)
      out = "\\operatorname{" + esc_text(leading_text(word), false) + "}";
    else if (auto own = own_operator_name(word))
      out = *own;
    else
      out = name_text(name, d);
    return out + conv(argument, d + 1);
  }
  std::string name_text(const xmlNode *name, int d) const {
    struct InName {
      int &depth;
      explicit InName(int &n) : depth(++n) {}
      ~InName() { --depth; }
    } in_name(in_name_);
    return conv(name, d + 1);
  }
  std::string fenced(const std::vector<xmlNode *> &k, int d) const {
    const std::string open = text::strip(leading_text(k.front()));
    const std::string close = text::strip(leading_text(k.back()));
    // an invisible delimiter that only carries a script size is that size's switch
    if (open.empty() && close.empty() && k.size() == 3) {
      const xmlNode *cell = k[1];
      while (named(cell, "mrow") && xml::children(cell).size() == 1)
        cell = xml::children(cell)[0];
      if (named(cell, "mstyle") && script_style(cell))
        return conv(cell, d + 1);
    }
    if (k.size() == 3) {
      const xmlNode *only = unwrap(k[1]);
      if (named(only, "mtable") && (!is_aligned_table(only) || is_unmarked_array(only)))
        for (const auto &f : MATRIX_FENCES)
          if (f.open == open && f.close == close)
            return table(only, f.env, d);
      auto lt = xml::attr(only, "linethickness");
      if (named(only, "mfrac") && (lt == "0" || lt == "0pt") && open == "(" && close == ")" &&
          xml::children(only).size() == 2)
        return "\\binom" + arg(conv(xml::children(only)[0], d + 1)) +
               arg(conv(xml::children(only)[1], d + 1));
    }
    const std::optional<std::string> left = fence(open), right = fence(close);
    const bool stretch = left && right;
    std::string out = stretch ? "\\left" + *left : sym(open);
    for (size_t i = 1; i + 1 < k.size(); ++i)
      out += i % 2                                  ? conv(k[i], d + 1)
             : stretch && leading_text(k[i]) == "|" ? std::string("\\middle|")
                                                    : sym(leading_text(k[i]));
    return out + (stretch ? "\\right" + *right : sym(close));
  }
  std::optional<std::string> r_token(const xmlNode *n, int) const {
    std::string t = leading_text(n);
    const auto mv = xml::attr(n, "mathvariant");
    // a capital upright by default is italic only where its run said so
    if (mv == "italic" && named(n, "mi"))
      if (const std::u32string c = text::decode(t); c.size() == 1)
        if (auto italic = look_up(ITALIC_CAPITALS, c[0]))
          return std::string(*italic) + " ";
    if (!mv || t.empty())
      return sym(t);
    if (*mv == "normal") {
      const bool word = in_name_ > 0 && text::length(t) > 1;
      if (const OperatorName *op = word ? operator_spelled(t) : nullptr)
        return "\\" + std::string(op->name) + " ";
      // Upright Greek capitals and symbols are upright without asking.
      const std::u32string c = text::decode(t);
      if (c.size() == 1 && c[0] > 0x7F)
        return sym(t);
      return "\\mathrm{" + esc_text(t, false) + "}";
    }
    for (const auto &[variant, command] : FONTS)
      if (*mv == variant)
        return std::string(command) + "{" + sym(t) + "}";
    if (*mv == "italic" && text::length(t) > 1)
      return "\\mathit{" + esc_text(t, false) + "}";
    return sym(t);
  }
  std::optional<std::string> r_mo(const xmlNode *n, int) const {
    return sym(text::strip(leading_text(n)));
  }
  // Spaces of a width stand outside the text as their commands; spaces between words stay.
  std::optional<std::string> r_mtext(const xmlNode *n, int) const {
    const std::u32string t = text::decode(leading_text(n));
    auto spaces = [](std::u32string_view run) {
      std::string out;
      bool plain = false;
      for (char32_t c : run) {
        if (c == U'\u2004') {
          out += CONTROL_SPACE;
          plain = false;
        } else if (auto cmd = wide_space(c)) {
          out += std::string(*cmd) + " ";
          plain = false;
        } else if (!plain) {
          out += CONTROL_SPACE;
          plain = true;
        }
      }
      // no replacement makes a new pair, so one pass finds every pair
      return text::replace_all(out, "\\quad \\quad ", "\\qquad ");
    };
    size_t lead = 0, end = t.size();
    while (lead < end && text::is_space(t[lead]) && !is_text_space(t[lead]))
      ++lead;
    while (end > lead && text::is_space(t[end - 1]) && !is_text_space(t[end - 1]))
      --end;
    const std::u32string_view whole(t);
    bool blank = true;
    for (char32_t c : whole.substr(lead, end - lead))
      blank = blank && text::is_space(c);
    // a run without text is what a negative space leaves, \! and its wider kin alike
    if (whole.empty())
      return std::string("\\!");
    if (blank)
      return spaces(whole);
    std::string body;
    for (char32_t c : whole.substr(lead, end - lead)) {
      if (is_text_space(c)) {
        if (body.empty() || body.back() != TEXT_SPACE)
          body += TEXT_SPACE;
        continue;
      }
      bool held = false;
      for (const auto &[stand_in, space] : TEXT_WIDE_SPACES)
        if (!held && text::encode(c) == space) {
          body += stand_in;
          held = true;
        }
      if (!held)
        body += esc_text(text::encode(c), true);
    }
    const bool bold = xml::attr(n, "mathvariant") == "bold";
    return spaces(whole.substr(0, lead)) + (bold ? "\\textbf{" : "\\text{") + body + "}" +
           spaces(whole.substr(end));
  }
  std::optional<std::string> r_mspace(const xmlNode *, int) const { return "\\,"; }
  std::optional<std::string> r_mfrac(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    auto lt = xml::attr(n, "linethickness");
    std::string cmd = (lt == "0" || lt == "0pt") ? "\\binom" : "\\frac";
    return cmd + arg(conv(k[0], d + 1)) + arg(conv(k[1], d + 1));
  }
  std::optional<std::string> r_msqrt(const xmlNode *n, int d) const {
    return "\\sqrt" + arg(concat(n, d));
  }
  std::optional<std::string> r_mroot(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    return "\\sqrt[" + conv(k[1], d + 1) + "]" + arg(conv(k[0], d + 1));
  }
  std::optional<std::string> r_msup(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    // Primes are written as LaTeX writes them.
    const xmlNode *script = unwrap(k[1]);
    if (named(script, "mo") || named(script, "mi")) {
      const std::string p = text::strip(leading_text(script));
      for (const auto &[mark, primes] : PRIMES)
        if (p == mark)
          return script_base(k[0], d) + std::string(primes);
    }
    return script_base(k[0], d) + "^" + arg(conv(k[1], d + 1));
  }
  std::optional<std::string> r_msub(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    return script_base(k[0], d) + "_" + arg(conv(k[1], d + 1));
  }
  std::optional<std::string> r_msubsup(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 3)
      return std::nullopt;
    return script_base(k[0], d) + "_" + arg(conv(k[1], d + 1)) + "^" + arg(conv(k[2], d + 1));
  }
  // Pre-scripts stand before an empty group, as {}^{14}_{6}\mathrm{C}.
  std::optional<std::string> r_mmultiscripts(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    size_t pre = 0;
    while (pre < k.size() && !named(k[pre], "mprescripts"))
      ++pre;
    if (k.empty() || pre == k.size())
      return std::nullopt;
    auto script = [&](size_t i, std::string_view mark) {
      return i < k.size() && !named(k[i], "none") ? std::string(mark) + arg(conv(k[i], d + 1))
                                                  : std::string();
    };
    // a base such as \mathrm{C} is one atom already
    std::string base = text::strip(base_text(k[0], d));
    const size_t brace = base.find('{');
    if (!(brace != std::string::npos && is_bare_command(std::string_view(base).substr(0, brace)) &&
          base.back() == '}' && base.find_first_of("{}", brace + 1) == base.size() - 1))
      base = atom(base);
    for (size_t i = 1; i + 1 < pre; i += 2)
      base = atom(base) + script(i, "_") + script(i + 1, "^");
    return "{}" + script(pre + 2, "^") + script(pre + 1, "_") + base;
  }
  std::optional<std::string> r_mover(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    // both limits of a big operator, the lower one inside the upper one
    if (const xmlNode *under = unwrap(k[0]); named(under, "munder")) {
      auto u = xml::children(under);
      if (u.size() == 2) {
        const std::string op = base_text(u[0], d);
        if (carries_limits(op))
          return limits_below(text::strip(op)) + "_" + arg(conv(u[1], d + 1)) + "^" +
                 arg(conv(k[1], d + 1));
      }
    }
    std::string base = base_text(k[0], d);
    std::u32string mark = text::decode(text::strip(leading_text(k[1])));
    if (mark.size() == 1) {
      if (auto cmd = look_up(ACCENTS, mark[0])) {
        if (*cmd == "\\bar" && text::length(text::strip(base)) > 1)
          return "\\overline" + arg(base);
        return std::string(*cmd) + arg(base);
      }
    }
    if (takes_limits(base, "\\overbrace"))
      return limits_below(base) + "^" + arg(conv(k[1], d + 1));
    return "\\overset" + arg(conv(k[1], d + 1)) + arg(base);
  }
  std::optional<std::string> r_munder(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    std::string base = base_text(k[0], d);
    std::u32string mark = text::decode(text::strip(leading_text(k[1])));
    if (mark.size() == 1 && xml::children(k[1]).empty())
      if (auto cmd = look_up(UNDER_MARKS, mark[0]))
        return std::string(*cmd) + arg(base);
    if (takes_limits(base, "\\underbrace"))
      return limits_below(base) + "_" + arg(conv(k[1], d + 1));
    return "\\underset" + arg(conv(k[1], d + 1)) + arg(base);
  }
  std::optional<std::string> r_munderover(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 3)
      return std::nullopt;
    return limits_below(base_text(k[0], d)) + "_" + arg(conv(k[1], d + 1)) + "^" +
           arg(conv(k[2], d + 1));
  }
  std::optional<std::string> r_mfenced(const xmlNode *n, int d) const {
    const std::string open = xml::attr(n, "open").value_or("(");
    const std::string close = xml::attr(n, "close").value_or(")");
    std::string inner;
    bool first = true;
    for (const xmlNode *c : xml::children(n)) {
      if (!first)
        inner += ",";
      first = false;
      inner += conv(c, d + 1);
    }
    const std::optional<std::string> left = fence(open), right = fence(close);
    if (left && right)
      return "\\left" + *left + inner + "\\right" + *right;
    return sym(open) + inner + sym(close);
  }
  std::optional<std::string> r_menclose(const xmlNode *n, int d) const {
    const std::string notation = " " + xml::attr(n, "notation").value_or("") + " ";
    auto has = [&](std::string_view w) {
      return notation.find(" " + std::string(w) + " ") != std::string::npos;
    };
    std::string body = concat(n, d);
    const bool up = has("updiagonalstrike"), down = has("downdiagonalstrike");
    const bool struck = up || down || has("horizontalstrike");
    if (up && down)
      body = "\\xcancel" + arg(body);
    else if (up)
      body = "\\cancel" + arg(body);
    else if (down)
      body = "\\bcancel" + arg(body);
    else if (has("horizontalstrike"))
      body = "\\sout" + arg(body);
    if (has("box"))
      return "\\boxed" + arg(body);
    // the two sides an angle mark is drawn as
    const bool left = has("left"), right = has("right"), top = has("top"), bottom = has("bottom");
    if (has("actuarial") || (top && right && !left && !bottom))
      return "\\angl" + arg(body);
    if (has("phasorangle") || (bottom && left && !top && !right))
      return "\\phase" + arg(body);
    if (has("bottom") && !has("top"))
      return "\\underline" + arg(body);
    if (has("top") || !struck)
      return "\\overline" + arg(body);
    return body;
  }
  // Hidden content keeps its room: all of it, its height only or its width only.
  std::optional<std::string> r_mphantom(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() == 1 && named(k[0], "mpadded")) {
      const bool wide = xml::attr(k[0], "width").has_value();
      const bool tall = xml::attr(k[0], "height") || xml::attr(k[0], "depth");
      if (wide && !tall)
        return "\\vphantom" + arg(concat(k[0], d + 1));
      if (tall && !wide)
        return "\\hphantom" + arg(concat(k[0], d + 1));
    }
    return "\\phantom" + arg(concat(n, d));
  }
  std::optional<std::string> r_mpadded(const xmlNode *n, int d) const {
    const bool wide = xml::attr(n, "width").has_value();
    const bool tall = xml::attr(n, "height") && xml::attr(n, "depth");
    auto k = xml::children(n);
    if (k.size() == 1 && named(unwrap(k[0]), "mphantom") && (wide != tall))
      return (wide ? "\\vphantom" : "\\hphantom") + arg(concat(unwrap(k[0]), d + 1));
    if (tall && !wide)
      return "\\smash" + arg(concat(n, d));
    return concat(n, d);
  }
  std::optional<std::string> r_mtable(const xmlNode *n, int d) const {
    return table(n, is_aligned_table(n) && !is_unmarked_array(n) ? "aligned" : "matrix", d);
  }
  // The number Word sets after "#" at the end of an equation array's row, as \tag writes it.
  std::string tag_of(const std::vector<xmlNode *> &label, int d) const {
    std::string t;
    for (const xmlNode *k : label)
      t += named(k, "mi") || named(k, "mn") || named(k, "mo") || named(k, "mtext")
               ? esc_text(leading_text(k), true)
               : conv(k, d + 1);
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')')
      return "\\tag{" + t.substr(1, t.size() - 2) + "}";
    return "\\tag*{" + t + "}";
  }
  // Equation arrays keep their alignment marks as &; a numbered row keeps its number.
  std::string table(const xmlNode *n, std::string_view env, int d) const {
    const bool aligned = is_aligned_table(n);
    std::string rows;
    bool first_row = true, tagged = false, marks = false;
    for (const xmlNode *r : xml::children(n)) {
      if (!first_row)
        rows += " \\\\ ";
      first_row = false;
      bool first_cell = true;
      for (const xmlNode *c : xml::children(r)) {
        if (!first_cell)
          rows += " & ";
        first_cell = false;
        if (!aligned) {
          rows += conv(c, d + 2);
          continue;
        }
        auto content = xml::children(xml::children(c)[0]);
        for (size_t i = 1; i < content.size(); ++i) {
          if ((named(content[i], "mo") || named(content[i], "mi")) &&
              text::strip(leading_text(content[i])) == "#") {
            rows += tag_of(
                std::vector<xmlNode *>(content.begin() + static_cast<long>(i) + 1, content.end()),
                d);
            tagged = true;
            break;
          }
          const bool mark = named(content[i], "maligngroup") || named(content[i], "malignmark");
          marks = marks || mark;
          rows += mark ? std::string(" & ") : conv(content[i], d + 3);
        }
      }
    }
    if (tagged && xml::children(n).size() == 1 && !marks)
      return rows;
    if (tagged && env == "aligned")
      env = "align";
    else if (tagged && env == "matrix")
      env = "gather";
    return "\\begin{" + std::string(env) + "}" + rows + "\\end{" + std::string(env) + "}";
  }
};

const Emitter::RuleRow Emitter::RULES[] = {
    {"math", &Emitter::r_concat},
    {"mrow", &Emitter::r_mrow},
    {"mstyle", &Emitter::r_mstyle},
    {"semantics", &Emitter::r_concat},
    {"mpadded", &Emitter::r_mpadded},
    {"mphantom", &Emitter::r_mphantom},
    {"mmultiscripts", &Emitter::r_mmultiscripts},
    {"mi", &Emitter::r_token},
    {"mn", &Emitter::r_token},
    {"mo", &Emitter::r_mo},
    {"mtext", &Emitter::r_mtext},
    {"mspace", &Emitter::r_mspace},
    {"mfrac", &Emitter::r_mfrac},
    {"msqrt", &Emitter::r_msqrt},
    {"mroot", &Emitter::r_mroot},
    {"msup", &Emitter::r_msup},
    {"msub", &Emitter::r_msub},
    {"msubsup", &Emitter::r_msubsup},
    {"mover", &Emitter::r_mover},
    {"munder", &Emitter::r_munder},
    {"munderover", &Emitter::r_munderover},
    {"mfenced", &Emitter::r_mfenced},
    {"menclose", &Emitter::r_menclose},
    {"mtable", &Emitter::r_mtable},
};

std::string Emitter::conv(const xmlNode *node, int depth) const {
  if (depth > MAX_DEPTH)
    throw eqlift::TooDeepError("公式嵌套过深");
  const std::string_view name = xml::local_name(node);
  for (const auto &row : RULES) {
    if (row.name != name)
      continue;
    if (auto out = (this->*row.rule)(node, depth))
      return std::move(*out);
    break;
  }
  return concat(node, depth);
}

const regex::Regex &space_run() {
  static const regex::Regex re(R"(\s+)");
  return re;
}
const regex::Regex &space_before_group() {
  static const regex::Regex re(R"(\s+(?=[_^{}]))");
  return re;
}
const regex::Regex &space_after_brace() {
  static const regex::Regex re(R"((?<=[{}])\s+)");
  return re;
}

// A blank mtext is a control space "\ ". Where the clean-up would strip its space (at the end,
// before a script mark or a brace) a lone backslash would escape the next character, so it
// becomes "~" there; before a space it takes that space.
std::string resolve_control_spaces(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != CONTROL_SPACE[0]) {
      out += s[i];
      continue;
    }
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (next == '\0' || next == '_' || next == '^' || next == '{' || next == '}')
      out += '~';
    else if (next == ' ')
      out += '\\';
    else
      out += "\\ ";
  }
  return out;
}

// Function application, invisible times, separator and plus have no place in LaTeX.
// One pass: an equation may hold a million of them.
std::string without_invisible_operators(std::string_view latex) {
  std::string out;
  out.reserve(latex.size());
  for (size_t i = 0; i < latex.size(); ++i) {
    // U+2061 to U+2064 are E2 81 A1 to E2 81 A4 in UTF-8
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(latex[k]); };
    if (byte(i) == 0xE2 && i + 2 < latex.size() && byte(i + 1) == 0x81 && byte(i + 2) >= 0xA1 &&
        byte(i + 2) <= 0xA4) {
      i += 2;
      continue;
    }
    out += latex[i];
  }
  return out;
}

std::string tidy(std::string_view latex) {
  std::string s = text::strip(space_run().replace(without_invisible_operators(latex), " "));
  s = space_before_group().replace(s, "");
  s = resolve_control_spaces(space_after_brace().replace(s, ""));
  std::string out;
  for (char c : s) {
    if (c == TEXT_SPACE) {
      out += ' ';
      continue;
    }
    bool held = false;
    for (const auto &[stand_in, space] : TEXT_WIDE_SPACES)
      if (c == stand_in) {
        out += space;
        held = true;
      }
    if (!held)
      out += c;
  }
  return out;
}

} // namespace

nlohmann::ordered_json ProbeRecord::to_json() const {
  nlohmann::ordered_json j;
  j["xsl"] = xsl ? nlohmann::ordered_json(*xsl) : nlohmann::ordered_json(nullptr);
  j["ok"] = ok;
  return j;
}

ProbeRecord probe() { return ProbeRecord{}; }

namespace detail {

std::string mathml_to_latex(const xmlNode *math) { return tidy(Emitter().conv(math, 0)); }

} // namespace detail

namespace {

// Fragments copied out of a document often use m: without declaring it: they are read with
// the OMML namespace (and w: with Word's) declared around them.
std::string with_declared_prefixes(std::string_view omml_xml) {
  std::string_view body = omml_xml;
  if (body.find("<m:") == std::string_view::npos || body.find("xmlns:m=") != std::string_view::npos)
    return std::string(omml_xml);
  const size_t lead = body.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos && body.substr(lead, 5) == "<?xml") {
    const size_t end = body.find("?>", lead);
    body = end == std::string_view::npos ? body : body.substr(end + 2);
  }
  return "<m:fragment xmlns:m=\"" + std::string(eqlift::M_NS) + "\" xmlns:w=\"" +
         std::string(eqlift::W_NS) + "\">" + std::string(body) + "</m:fragment>";
}

bool is_equation(const xmlNode *node) {
  if (node->type != XML_ELEMENT_NODE || !node->ns ||
      std::string_view(reinterpret_cast<const char *>(node->ns->href)) != eqlift::M_NS)
    return false;
  const std::string_view name(reinterpret_cast<const char *>(node->name));
  return name == "oMath" || name == "oMathPara";
}

// The node and its siblings after it, at any depth.
bool holds_equation(const xmlNode *root) {
  std::vector<const xmlNode *> todo{root};
  while (!todo.empty()) {
    const xmlNode *node = todo.back();
    todo.pop_back();
    for (; node; node = node->next) {
      if (node->type != XML_ELEMENT_NODE)
        continue;
      if (is_equation(node))
        return true;
      if (node->children)
        todo.push_back(node->children);
    }
  }
  return false;
}

} // namespace

std::string eqtotex(std::string_view omml_xml) {
  if (text::is_blank(omml_xml))
    throw errors::BadValueError("OMML 为空");
  xml::DocPtr in = xml::parse_strict(with_declared_prefixes(omml_xml));
  if (!holds_equation(xmlDocGetRootElement(in.get())))
    throw errors::BadValueError("OMML 里没有公式");
  xml::DocPtr mathml = eqlift::omml_tree_to_mathml(xmlDocGetRootElement(in.get()));
  return detail::mathml_to_latex(xmlDocGetRootElement(mathml.get()));
}

std::string eqtotex(const xmlNode *omml) {
  if (!omml || omml->type != XML_ELEMENT_NODE)
    throw errors::BadValueError("OMML 为空");
  if (!is_equation(omml) && !(omml->children && holds_equation(omml->children)))
    throw errors::BadValueError("OMML 里没有公式");
  xml::DocPtr mathml = eqlift::omml_tree_to_mathml(omml);
  return detail::mathml_to_latex(xmlDocGetRootElement(mathml.get()));
}

} // namespace qbl::eqtotex
