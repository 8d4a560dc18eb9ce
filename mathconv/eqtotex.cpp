#include "mathconv/eqtotex.h"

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
    {U'\u03B1', "\\alpha"},      {U'\u03B2', "\\beta"},
    {U'\u03B3', "\\gamma"},      {U'\u03B4', "\\delta"},
    {U'\u03B5', "\\varepsilon"}, {U'\u03B6', "\\zeta"},
    {U'\u03B7', "\\eta"},        {U'\u03B8', "\\theta"},
    {U'\u03B9', "\\iota"},       {U'\u03BA', "\\kappa"},
    {U'\u03BB', "\\lambda"},     {U'\u03BC', "\\mu"},
    {U'\u03BD', "\\nu"},         {U'\u03BE', "\\xi"},
    {U'\u03C0', "\\pi"},         {U'\u03C1', "\\rho"},
    {U'\u03C3', "\\sigma"},      {U'\u03C4', "\\tau"},
    {U'\u03C5', "\\upsilon"},    {U'\u03C6', "\\varphi"},
    {U'\u03C7', "\\chi"},        {U'\u03C8', "\\psi"},
    {U'\u03C9', "\\omega"},      {U'\u0393', "\\Gamma"},
    {U'\u0394', "\\Delta"},      {U'\u0398', "\\Theta"},
    {U'\u039B', "\\Lambda"},     {U'\u039E', "\\Xi"},
    {U'\u03A0', "\\Pi"},         {U'\u03A3', "\\Sigma"},
    {U'\u03A6', "\\Phi"},        {U'\u03A8', "\\Psi"},
    {U'\u03A9', "\\Omega"},      {U'\u00D7', "\\times"},
    {U'\u00F7', "\\div"},        {U'\u00B1', "\\pm"},
    {U'\u2213', "\\mp"},         {U'\u22C5', "\\cdot"},
    {U'\u2260', "\\neq"},        {U'\u2264', "\\leq"},
    {U'\u2265', "\\geq"},        {U'\u2248', "\\approx"},
    {U'\u2261', "\\equiv"},      {U'\u221D', "\\propto"},
    {U'\u221E', "\\infty"},      {U'\u2220', "\\angle"},
    {U'\u00B0', "^\\circ"},      {U'\u2192', "\\rightarrow"},
    {U'\u2190', "\\leftarrow"},  {U'\u2194', "\\leftrightarrow"},
    {U'\u21D2', "\\Rightarrow"}, {U'\u21D4', "\\Leftrightarrow"},
    {U'\u2211', "\\sum"},        {U'\u220F', "\\prod"},
    {U'\u222B', "\\int"},        {U'\u222C', "\\iint"},
    {U'\u222E', "\\oint"},       {U'\u221A', "\\sqrt"},
    {U'\u2202', "\\partial"},    {U'\u2207', "\\nabla"},
    {U'\u2208', "\\in"},         {U'\u2209', "\\notin"},
    {U'\u2282', "\\subset"},     {U'\u2286', "\\subseteq"},
    {U'\u222A', "\\cup"},        {U'\u2229', "\\cap"},
    {U'\u2205', "\\emptyset"},   {U'\u2200', "\\forall"},
    {U'\u2203', "\\exists"},     {U'\u00AC', "\\neg"},
    {U'\u2227', "\\wedge"},      {U'\u2228', "\\vee"},
    {U'\u2016', "\\|"},          {U'\u2026', "\\dots"},
    {U'\u22EF', "\\cdots"},      {U'\u22EE', "\\vdots"},
    {U'\u22F1', "\\ddots"},
};

constexpr std::pair<char32_t, std::string_view> ACCENTS[] = {
    {U'\u20D7', "\\vec"},   {U'\u0302', "\\hat"},   {U'\u0303', "\\tilde"}, {U'\u0304', "\\bar"},
    {U'\u0305', "\\bar"},   {U'\u0307', "\\dot"},   {U'\u0308', "\\ddot"},  {U'\u030C', "\\check"},
    {U'\u0306', "\\breve"}, {U'\u0301', "\\acute"}, {U'\u0300', "\\grave"}, {U'\u2192', "\\vec"},
    {U'\u005E', "\\hat"},   {U'\u007E', "\\tilde"}, {U'\u00AF', "\\bar"},   {U'\u02D9', "\\dot"},
    {U'\u00A8', "\\ddot"},
};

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

  std::string concat(const xmlNode *node, int depth) const {
    std::string out;
    for (const xmlNode *c : xml::children(node))
      out += conv(c, depth + 1);
    return out;
  }
  std::string base_of(const std::vector<xmlNode *> &kids, int depth) const {
    return kids.empty() ? std::string() : conv(kids[0], depth + 1);
  }

  std::optional<std::string> r_concat(const xmlNode *n, int d) const { return concat(n, d); }
  std::optional<std::string> r_token(const xmlNode *n, int) const {
    std::string t = leading_text(n);
    if (xml::attr(n, "mathvariant") == "normal" && !t.empty())
      return "\\mathrm{" + esc_text(t, false) + "}";
    return sym(t);
  }
  std::optional<std::string> r_mo(const xmlNode *n, int) const {
    return sym(text::strip(leading_text(n)));
  }
  std::optional<std::string> r_mtext(const xmlNode *n, int) const {
    std::string t = leading_text(n);
    if (text::is_blank(t))
      return std::string(CONTROL_SPACE);
    return "\\text{" + esc_text(t, true) + "}";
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
    return atom(conv(k[0], d + 1)) + "^" + arg(conv(k[1], d + 1));
  }
  std::optional<std::string> r_msub(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    return atom(conv(k[0], d + 1)) + "_" + arg(conv(k[1], d + 1));
  }
  std::optional<std::string> r_msubsup(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 3)
      return std::nullopt;
    return atom(conv(k[0], d + 1)) + "_" + arg(conv(k[1], d + 1)) + "^" + arg(conv(k[2], d + 1));
  }
  std::optional<std::string> r_mover(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    std::string base = base_of(k, d);
    std::u32string mark = text::decode(text::strip(leading_text(k[1])));
    if (mark.size() == 1) {
      if (auto cmd = look_up(ACCENTS, mark[0])) {
        if (*cmd == "\\bar" && text::length(text::strip(base)) > 1)
          return "\\overline" + arg(base);
        return std::string(*cmd) + arg(base);
      }
    }
    return "\\overset" + arg(conv(k[1], d + 1)) + arg(base);
  }
  std::optional<std::string> r_munder(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 2)
      return std::nullopt;
    std::string base = base_of(k, d);
    std::string b = text::strip(base);
    if (b == "\\sum" || b == "\\prod" || b == "\\lim" || b == "\\int")
      return base + "_" + arg(conv(k[1], d + 1));
    return "\\underset" + arg(conv(k[1], d + 1)) + arg(base);
  }
  std::optional<std::string> r_munderover(const xmlNode *n, int d) const {
    auto k = xml::children(n);
    if (k.size() != 3)
      return std::nullopt;
    return base_of(k, d) + "_" + arg(conv(k[1], d + 1)) + "^" + arg(conv(k[2], d + 1));
  }
  std::optional<std::string> r_mfenced(const xmlNode *n, int d) const {
    auto side = [n](std::string_view name, std::string_view dflt) {
      auto v = xml::attr(n, name);
      if (!v)
        return std::string(dflt);
      if (v->empty())
        return std::string(".");
      // A brace is only a delimiter when escaped.
      return (*v == "{" || *v == "}") ? "\\" + *v : *v;
    };
    std::string inner;
    bool first = true;
    for (const xmlNode *c : xml::children(n)) {
      if (!first)
        inner += ",";
      first = false;
      inner += conv(c, d + 1);
    }
    return "\\left" + side("open", "(") + inner + "\\right" + side("close", ")");
  }
  std::optional<std::string> r_menclose(const xmlNode *n, int d) const {
    return "\\overline" + arg(concat(n, d));
  }
  std::optional<std::string> r_mtable(const xmlNode *n, int d) const {
    std::string rows;
    bool first_row = true;
    for (const xmlNode *r : xml::children(n)) {
      if (!first_row)
        rows += " \\\\ ";
      first_row = false;
      bool first_cell = true;
      for (const xmlNode *c : xml::children(r)) {
        if (!first_cell)
          rows += " & ";
        first_cell = false;
        rows += conv(c, d + 2);
      }
    }
    return "\\begin{matrix}" + rows + "\\end{matrix}";
  }
};

const Emitter::RuleRow Emitter::RULES[] = {
    {"math", &Emitter::r_concat},
    {"mrow", &Emitter::r_concat},
    {"mstyle", &Emitter::r_concat},
    {"semantics", &Emitter::r_concat},
    {"mpadded", &Emitter::r_concat},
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
std::string without_invisible_operators(std::string_view latex) {
  std::string out(latex);
  for (const char *op : {"\u2061", "\u2062", "\u2063", "\u2064"})
    for (size_t at; (at = out.find(op)) != std::string::npos;)
      out.erase(at, 3);
  return out;
}

std::string tidy(std::string_view latex) {
  std::string s = text::strip(space_run().replace(without_invisible_operators(latex), " "));
  s = space_before_group().replace(s, "");
  return resolve_control_spaces(space_after_brace().replace(s, ""));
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

bool holds_equation(const xmlNode *root) {
  std::vector<const xmlNode *> todo{root};
  while (!todo.empty()) {
    const xmlNode *node = todo.back();
    todo.pop_back();
    for (; node; node = node->next) {
      if (node->type != XML_ELEMENT_NODE)
        continue;
      const std::string_view name(reinterpret_cast<const char *>(node->name));
      if (node->ns &&
          std::string_view(reinterpret_cast<const char *>(node->ns->href)) == eqlift::M_NS &&
          (name == "oMath" || name == "oMathPara"))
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

} // namespace qbl::eqtotex
