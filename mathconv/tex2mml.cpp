// LaTeX to MathML presentation markup. A recursive-descent parser over code points, driven by
// three tables (symbols, commands, environments), builds a small element tree that is then
// written as text. Every recursion passes a depth guard, so nesting and stack use are bounded;
// every pass over a row is linear.
#include "mathconv/tex2mml.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/text.h"
#include "support/xml.h"

namespace qbl::tex2mml {
namespace {

using errors::LatexSyntaxError;

constexpr std::string_view MML_NS = "http://www.w3.org/1998/Math/MathML";
constexpr std::string_view FUNCTION_APPLICATION = "\u2061";
constexpr std::string_view NBSP = "\u00A0";

// ---------------------------------------------------------------------------------------------
// Element tree

// TeX atom classes, kept on operators so rows can tell where a function argument ends.
enum class Cls : unsigned char { Ord, Op, Bin, Rel, Open, Close, Punct, Inner };

constexpr unsigned F_FUNC =
    1u << 0; // function name waiting for its argument (\sin, \lim, \operatorname)
constexpr unsigned F_APPLIED = 1u << 1; // function already applied to its argument
constexpr unsigned F_LIMITS = 1u << 2;  // scripts go under and over (\sum, \lim, \overbrace)
constexpr unsigned F_BIGOP = 1u << 3;   // big operator, takes \limits and \nolimits
constexpr unsigned F_EMPTY =
    1u << 4; // empty base ({} or nothing) of scripts: a pre-script candidate
constexpr unsigned F_PRESCRIPT = 1u << 5; // scripts on an empty base
constexpr unsigned F_SPACE = 1u << 6;     // explicit space
constexpr unsigned F_FENCE = 1u << 7; // row whose ends are fences; never flattened into its parent
constexpr unsigned F_REST = 1u << 8;  // style switch whose content is the rest of the row

struct Node {
  std::string_view tag; // always one of the converter's own literals
  std::string text;
  std::vector<std::pair<std::string_view, std::string>> attrs;
  std::vector<Node> kids;
  Cls cls = Cls::Ord;
  unsigned flags = 0;

  Node &set(std::string_view key, std::string value) {
    for (auto &a : attrs)
      if (a.first == key) {
        a.second = std::move(value);
        return *this;
      }
    attrs.emplace_back(key, std::move(value));
    return *this;
  }
};

Node token(std::string_view tag, std::string text, Cls cls = Cls::Ord) {
  Node n;
  n.tag = tag;
  n.text = std::move(text);
  n.cls = cls;
  return n;
}

Node element(std::string_view tag, std::vector<Node> kids = {}) {
  Node n;
  n.tag = tag;
  n.kids = std::move(kids);
  return n;
}

bool is_token(const Node &n) {
  return n.tag == "mi" || n.tag == "mn" || n.tag == "mo" || n.tag == "mtext";
}

// An element with the given children, moved in.
template <class... Kids> Node el(std::string_view tag, Kids &&...kids) {
  Node n;
  n.tag = tag;
  n.kids.reserve(sizeof...(kids));
  (n.kids.push_back(std::forward<Kids>(kids)), ...);
  return n;
}

// A group's content as one node: the single item itself, else a row.
Node wrap(std::vector<Node> items) {
  if (items.size() == 1)
    return std::move(items.front());
  return element("mrow", std::move(items));
}

// Children for a row-like element (msqrt, menclose, mstyle ...): a plain group row gives its
// items; a fenced row stays whole.
std::vector<Node> row_items(Node n) {
  if (n.tag == "mrow" && !(n.flags & F_FENCE))
    return std::move(n.kids);
  std::vector<Node> v;
  v.push_back(std::move(n));
  return v;
}

Node space(std::string width) {
  Node n = element("mspace");
  n.set("width", std::move(width));
  n.flags |= F_SPACE;
  return n;
}

void escape(std::string &out, std::string_view s, bool in_attr) {
  for (char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      if (in_attr) {
        out += "&quot;";
        break;
      }
      [[fallthrough]];
    default:
      out += c;
    }
  }
}

void write(std::string &out, const Node &n) {
  out += '<';
  out += n.tag;
  for (const auto &[k, v] : n.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    escape(out, v, true);
    out += '"';
  }
  if (n.text.empty() && n.kids.empty() && !is_token(n)) {
    out += "/>";
    return;
  }
  out += '>';
  escape(out, n.text, false);
  for (const Node &k : n.kids)
    write(out, k);
  out += "</";
  out += n.tag;
  out += '>';
}

// ---------------------------------------------------------------------------------------------
// Symbols: commands that stand for one character.

enum class Tok : unsigned char { Mi, MiUp, Mo };

struct Symbol {
  std::string_view name;
  std::string_view ch;
  Tok tok;
  Cls cls;
  bool limits = false; // big operators: limits under and over by default
};

constexpr Symbol SYMBOLS[] = {
    // Greek, lower case italic, upper case upright
    {"alpha", "α", Tok::Mi, Cls::Ord},
    {"beta", "β", Tok::Mi, Cls::Ord},
    {"gamma", "γ", Tok::Mi, Cls::Ord},
    {"delta", "δ", Tok::Mi, Cls::Ord},
    {"epsilon", "ϵ", Tok::Mi, Cls::Ord},
    {"varepsilon", "ε", Tok::Mi, Cls::Ord},
    {"zeta", "ζ", Tok::Mi, Cls::Ord},
    {"eta", "η", Tok::Mi, Cls::Ord},
    {"theta", "θ", Tok::Mi, Cls::Ord},
    {"vartheta", "ϑ", Tok::Mi, Cls::Ord},
    {"iota", "ι", Tok::Mi, Cls::Ord},
    {"kappa", "κ", Tok::Mi, Cls::Ord},
    {"varkappa", "ϰ", Tok::Mi, Cls::Ord},
    {"lambda", "λ", Tok::Mi, Cls::Ord},
    {"mu", "μ", Tok::Mi, Cls::Ord},
    {"nu", "ν", Tok::Mi, Cls::Ord},
    {"xi", "ξ", Tok::Mi, Cls::Ord},
    {"omicron", "ο", Tok::Mi, Cls::Ord},
    {"pi", "π", Tok::Mi, Cls::Ord},
    {"varpi", "ϖ", Tok::Mi, Cls::Ord},
    {"rho", "ρ", Tok::Mi, Cls::Ord},
    {"varrho", "ϱ", Tok::Mi, Cls::Ord},
    {"sigma", "σ", Tok::Mi, Cls::Ord},
    {"varsigma", "ς", Tok::Mi, Cls::Ord},
    {"tau", "τ", Tok::Mi, Cls::Ord},
    {"upsilon", "υ", Tok::Mi, Cls::Ord},
    {"phi", "ϕ", Tok::Mi, Cls::Ord},
    {"varphi", "φ", Tok::Mi, Cls::Ord},
    {"chi", "χ", Tok::Mi, Cls::Ord},
    {"psi", "ψ", Tok::Mi, Cls::Ord},
    {"omega", "ω", Tok::Mi, Cls::Ord},
    {"digamma", "ϝ", Tok::Mi, Cls::Ord},
    {"Gamma", "Γ", Tok::MiUp, Cls::Ord},
    {"Delta", "Δ", Tok::MiUp, Cls::Ord},
    {"Theta", "Θ", Tok::MiUp, Cls::Ord},
    {"Lambda", "Λ", Tok::MiUp, Cls::Ord},
    {"Xi", "Ξ", Tok::MiUp, Cls::Ord},
    {"Pi", "Π", Tok::MiUp, Cls::Ord},
    {"Sigma", "Σ", Tok::MiUp, Cls::Ord},
    {"Upsilon", "Υ", Tok::MiUp, Cls::Ord},
    {"Phi", "Φ", Tok::MiUp, Cls::Ord},
    {"Psi", "Ψ", Tok::MiUp, Cls::Ord},
    {"Omega", "Ω", Tok::MiUp, Cls::Ord},
    {"varGamma", "Γ", Tok::Mi, Cls::Ord},
    {"varDelta", "Δ", Tok::Mi, Cls::Ord},
    {"varTheta", "Θ", Tok::Mi, Cls::Ord},
    {"varLambda", "Λ", Tok::Mi, Cls::Ord},
    {"varXi", "Ξ", Tok::Mi, Cls::Ord},
    {"varPi", "Π", Tok::Mi, Cls::Ord},
    {"varSigma", "Σ", Tok::Mi, Cls::Ord},
    {"varUpsilon", "Υ", Tok::Mi, Cls::Ord},
    {"varPhi", "Φ", Tok::Mi, Cls::Ord},
    {"varPsi", "Ψ", Tok::Mi, Cls::Ord},
    {"varOmega", "Ω", Tok::Mi, Cls::Ord},
    // Hebrew and letter-like
    {"aleph", "ℵ", Tok::MiUp, Cls::Ord},
    {"beth", "ℶ", Tok::MiUp, Cls::Ord},
    {"gimel", "ℷ", Tok::MiUp, Cls::Ord},
    {"daleth", "ℸ", Tok::MiUp, Cls::Ord},
    {"hbar", "ℏ", Tok::Mi, Cls::Ord},
    {"hslash", "ℏ", Tok::Mi, Cls::Ord},
    {"ell", "ℓ", Tok::Mi, Cls::Ord},
    {"wp", "℘", Tok::Mi, Cls::Ord},
    {"Re", "ℜ", Tok::MiUp, Cls::Ord},
    {"Im", "ℑ", Tok::MiUp, Cls::Ord},
    {"imath", "ı", Tok::Mi, Cls::Ord},
    {"jmath", "ȷ", Tok::Mi, Cls::Ord},
    {"mho", "℧", Tok::MiUp, Cls::Ord},
    {"eth", "ð", Tok::Mi, Cls::Ord},
    {"Finv", "Ⅎ", Tok::MiUp, Cls::Ord},
    {"Game", "⅁", Tok::MiUp, Cls::Ord},
    // ordinary symbols
    {"infty", "∞", Tok::MiUp, Cls::Ord},
    {"partial", "∂", Tok::MiUp, Cls::Ord},
    {"nabla", "∇", Tok::MiUp, Cls::Ord},
    {"forall", "∀", Tok::MiUp, Cls::Ord},
    {"exists", "∃", Tok::MiUp, Cls::Ord},
    {"nexists", "∄", Tok::MiUp, Cls::Ord},
    {"emptyset", "∅", Tok::MiUp, Cls::Ord},
    {"varnothing", "∅", Tok::MiUp, Cls::Ord},
    {"complement", "∁", Tok::MiUp, Cls::Ord},
    {"angle", "∠", Tok::MiUp, Cls::Ord},
    {"measuredangle", "∡", Tok::MiUp, Cls::Ord},
    {"sphericalangle", "∢", Tok::MiUp, Cls::Ord},
    {"triangle", "△", Tok::MiUp, Cls::Ord},
    {"triangledown", "▽", Tok::MiUp, Cls::Ord},
    {"square", "□", Tok::MiUp, Cls::Ord},
    {"Box", "□", Tok::MiUp, Cls::Ord},
    {"blacksquare", "■", Tok::MiUp, Cls::Ord},
    {"blacktriangle", "▲", Tok::MiUp, Cls::Ord},
    {"lozenge", "◊", Tok::MiUp, Cls::Ord},
    {"blacklozenge", "⧫", Tok::MiUp, Cls::Ord},
    {"diamondsuit", "♢", Tok::MiUp, Cls::Ord},
    {"heartsuit", "♡", Tok::MiUp, Cls::Ord},
    {"clubsuit", "♣", Tok::MiUp, Cls::Ord},
    {"spadesuit", "♠", Tok::MiUp, Cls::Ord},
    {"flat", "♭", Tok::MiUp, Cls::Ord},
    {"natural", "♮", Tok::MiUp, Cls::Ord},
    {"sharp", "♯", Tok::MiUp, Cls::Ord},
    {"top", "⊤", Tok::MiUp, Cls::Ord},
    {"bot", "⊥", Tok::MiUp, Cls::Ord},
    {"prime", "′", Tok::Mo, Cls::Ord},
    {"backprime", "‵", Tok::Mo, Cls::Ord},
    {"degree", "°", Tok::Mo, Cls::Ord},
    {"checkmark", "✓", Tok::MiUp, Cls::Ord},
    {"bigstar", "★", Tok::MiUp, Cls::Ord},
    {"circledS", "Ⓢ", Tok::MiUp, Cls::Ord},
    {"S", "§", Tok::MiUp, Cls::Ord},
    {"P", "¶", Tok::MiUp, Cls::Ord},
    {"copyright", "©", Tok::MiUp, Cls::Ord},
    {"pounds", "£", Tok::MiUp, Cls::Ord},
    {"yen", "¥", Tok::MiUp, Cls::Ord},
    {"diagup", "╱", Tok::MiUp, Cls::Ord},
    {"diagdown", "╲", Tok::MiUp, Cls::Ord},
    {"surd", "√", Tok::Mo, Cls::Ord},
    {"neg", "¬", Tok::Mo, Cls::Ord},
    {"lnot", "¬", Tok::Mo, Cls::Ord},
    {"backslash", "\\", Tok::Mo, Cls::Ord},
    {"vert", "|", Tok::Mo, Cls::Ord},
    {"Vert", "‖", Tok::Mo, Cls::Ord},
    {"|", "‖", Tok::Mo, Cls::Ord},
    {"%", "%", Tok::Mo, Cls::Ord},
    {"&", "&", Tok::Mo, Cls::Ord},
    {"#", "#", Tok::Mo, Cls::Ord},
    {"$", "$", Tok::Mo, Cls::Ord},
    {"_", "_", Tok::Mo, Cls::Ord},
    // binary operators
    {"pm", "±", Tok::Mo, Cls::Bin},
    {"mp", "∓", Tok::Mo, Cls::Bin},
    {"times", "×", Tok::Mo, Cls::Bin},
    {"div", "÷", Tok::Mo, Cls::Bin},
    {"cdot", "⋅", Tok::Mo, Cls::Bin},
    {"ast", "∗", Tok::Mo, Cls::Bin},
    {"star", "⋆", Tok::Mo, Cls::Bin},
    {"circ", "∘", Tok::Mo, Cls::Bin},
    {"bullet", "∙", Tok::Mo, Cls::Bin},
    {"oplus", "⊕", Tok::Mo, Cls::Bin},
    {"ominus", "⊖", Tok::Mo, Cls::Bin},
    {"otimes", "⊗", Tok::Mo, Cls::Bin},
    {"oslash", "⊘", Tok::Mo, Cls::Bin},
    {"odot", "⊙", Tok::Mo, Cls::Bin},
    {"cap", "∩", Tok::Mo, Cls::Bin},
    {"cup", "∪", Tok::Mo, Cls::Bin},
    {"sqcap", "⊓", Tok::Mo, Cls::Bin},
    {"sqcup", "⊔", Tok::Mo, Cls::Bin},
    {"uplus", "⊎", Tok::Mo, Cls::Bin},
    {"wedge", "∧", Tok::Mo, Cls::Bin},
    {"land", "∧", Tok::Mo, Cls::Bin},
    {"vee", "∨", Tok::Mo, Cls::Bin},
    {"lor", "∨", Tok::Mo, Cls::Bin},
    {"setminus", "∖", Tok::Mo, Cls::Bin},
    {"smallsetminus", "∖", Tok::Mo, Cls::Bin},
    {"wr", "≀", Tok::Mo, Cls::Bin},
    {"diamond", "⋄", Tok::Mo, Cls::Bin},
    {"bigtriangleup", "△", Tok::Mo, Cls::Bin},
    {"bigtriangledown", "▽", Tok::Mo, Cls::Bin},
    {"triangleleft", "◃", Tok::Mo, Cls::Bin},
    {"triangleright", "▹", Tok::Mo, Cls::Bin},
    {"lhd", "⊲", Tok::Mo, Cls::Bin},
    {"rhd", "⊳", Tok::Mo, Cls::Bin},
    {"unlhd", "⊴", Tok::Mo, Cls::Bin},
    {"unrhd", "⊵", Tok::Mo, Cls::Bin},
    {"amalg", "⨿", Tok::Mo, Cls::Bin},
    {"dotplus", "∔", Tok::Mo, Cls::Bin},
    {"ltimes", "⋉", Tok::Mo, Cls::Bin},
    {"rtimes", "⋊", Tok::Mo, Cls::Bin},
    {"bigcirc", "◯", Tok::Mo, Cls::Bin},
    {"centerdot", "⋅", Tok::Mo, Cls::Bin},
    {"boxplus", "⊞", Tok::Mo, Cls::Bin},
    {"boxminus", "⊟", Tok::Mo, Cls::Bin},
    {"boxtimes", "⊠", Tok::Mo, Cls::Bin},
    {"boxdot", "⊡", Tok::Mo, Cls::Bin},
    {"intercal", "⊺", Tok::Mo, Cls::Bin},
    {"barwedge", "⊼", Tok::Mo, Cls::Bin},
    {"veebar", "⊻", Tok::Mo, Cls::Bin},
    {"Cap", "⋒", Tok::Mo, Cls::Bin},
    {"Cup", "⋓", Tok::Mo, Cls::Bin},
    {"divideontimes", "⋇", Tok::Mo, Cls::Bin},
    {"curlywedge", "⋏", Tok::Mo, Cls::Bin},
    {"curlyvee", "⋎", Tok::Mo, Cls::Bin},
    {"circledast", "⊛", Tok::Mo, Cls::Bin},
    {"circledcirc", "⊚", Tok::Mo, Cls::Bin},
    {"circleddash", "⊝", Tok::Mo, Cls::Bin},
    {"dagger", "†", Tok::Mo, Cls::Bin},
    {"ddagger", "‡", Tok::Mo, Cls::Bin},
    // relations
    {"lt", "<", Tok::Mo, Cls::Rel},
    {"gt", ">", Tok::Mo, Cls::Rel},
    {"leq", "≤", Tok::Mo, Cls::Rel},
    {"le", "≤", Tok::Mo, Cls::Rel},
    {"geq", "≥", Tok::Mo, Cls::Rel},
    {"ge", "≥", Tok::Mo, Cls::Rel},
    {"neq", "≠", Tok::Mo, Cls::Rel},
    {"ne", "≠", Tok::Mo, Cls::Rel},
    {"equiv", "≡", Tok::Mo, Cls::Rel},
    {"approx", "≈", Tok::Mo, Cls::Rel},
    {"approxeq", "≊", Tok::Mo, Cls::Rel},
    {"sim", "∼", Tok::Mo, Cls::Rel},
    {"simeq", "≃", Tok::Mo, Cls::Rel},
    {"cong", "≅", Tok::Mo, Cls::Rel},
    {"propto", "∝", Tok::Mo, Cls::Rel},
    {"varpropto", "∝", Tok::Mo, Cls::Rel},
    {"ll", "≪", Tok::Mo, Cls::Rel},
    {"gg", "≫", Tok::Mo, Cls::Rel},
    {"lll", "⋘", Tok::Mo, Cls::Rel},
    {"ggg", "⋙", Tok::Mo, Cls::Rel},
    {"leqslant", "⩽", Tok::Mo, Cls::Rel},
    {"geqslant", "⩾", Tok::Mo, Cls::Rel},
    {"leqq", "≦", Tok::Mo, Cls::Rel},
    {"geqq", "≧", Tok::Mo, Cls::Rel},
    {"lesssim", "≲", Tok::Mo, Cls::Rel},
    {"gtrsim", "≳", Tok::Mo, Cls::Rel},
    {"lessgtr", "≶", Tok::Mo, Cls::Rel},
    {"gtrless", "≷", Tok::Mo, Cls::Rel},
    {"lneq", "⪇", Tok::Mo, Cls::Rel},
    {"gneq", "⪈", Tok::Mo, Cls::Rel},
    {"nleq", "≰", Tok::Mo, Cls::Rel},
    {"ngeq", "≱", Tok::Mo, Cls::Rel},
    {"nless", "≮", Tok::Mo, Cls::Rel},
    {"ngtr", "≯", Tok::Mo, Cls::Rel},
    {"nsim", "≁", Tok::Mo, Cls::Rel},
    {"ncong", "≇", Tok::Mo, Cls::Rel},
    {"prec", "≺", Tok::Mo, Cls::Rel},
    {"succ", "≻", Tok::Mo, Cls::Rel},
    {"preceq", "⪯", Tok::Mo, Cls::Rel},
    {"succeq", "⪰", Tok::Mo, Cls::Rel},
    {"nprec", "⊀", Tok::Mo, Cls::Rel},
    {"nsucc", "⊁", Tok::Mo, Cls::Rel},
    {"subset", "⊂", Tok::Mo, Cls::Rel},
    {"supset", "⊃", Tok::Mo, Cls::Rel},
    {"subseteq", "⊆", Tok::Mo, Cls::Rel},
    {"supseteq", "⊇", Tok::Mo, Cls::Rel},
    {"subsetneq", "⊊", Tok::Mo, Cls::Rel},
    {"supsetneq", "⊋", Tok::Mo, Cls::Rel},
    {"nsubseteq", "⊈", Tok::Mo, Cls::Rel},
    {"nsupseteq", "⊉", Tok::Mo, Cls::Rel},
    {"Subset", "⋐", Tok::Mo, Cls::Rel},
    {"Supset", "⋑", Tok::Mo, Cls::Rel},
    {"sqsubset", "⊏", Tok::Mo, Cls::Rel},
    {"sqsupset", "⊐", Tok::Mo, Cls::Rel},
    {"sqsubseteq", "⊑", Tok::Mo, Cls::Rel},
    {"sqsupseteq", "⊒", Tok::Mo, Cls::Rel},
    {"in", "∈", Tok::Mo, Cls::Rel},
    {"ni", "∋", Tok::Mo, Cls::Rel},
    {"owns", "∋", Tok::Mo, Cls::Rel},
    {"notin", "∉", Tok::Mo, Cls::Rel},
    {"vdash", "⊢", Tok::Mo, Cls::Rel},
    {"dashv", "⊣", Tok::Mo, Cls::Rel},
    {"models", "⊨", Tok::Mo, Cls::Rel},
    {"vDash", "⊨", Tok::Mo, Cls::Rel},
    {"Vdash", "⊩", Tok::Mo, Cls::Rel},
    {"mid", "∣", Tok::Mo, Cls::Rel},
    {"nmid", "∤", Tok::Mo, Cls::Rel},
    {"parallel", "∥", Tok::Mo, Cls::Rel},
    {"nparallel", "∦", Tok::Mo, Cls::Rel},
    {"perp", "⊥", Tok::Mo, Cls::Rel},
    {"asymp", "≍", Tok::Mo, Cls::Rel},
    {"bowtie", "⋈", Tok::Mo, Cls::Rel},
    {"Join", "⋈", Tok::Mo, Cls::Rel},
    {"smile", "⌣", Tok::Mo, Cls::Rel},
    {"frown", "⌢", Tok::Mo, Cls::Rel},
    {"doteq", "≐", Tok::Mo, Cls::Rel},
    {"doteqdot", "≑", Tok::Mo, Cls::Rel},
    {"triangleq", "≜", Tok::Mo, Cls::Rel},
    {"eqsim", "≂", Tok::Mo, Cls::Rel},
    {"backsim", "∽", Tok::Mo, Cls::Rel},
    {"thicksim", "∼", Tok::Mo, Cls::Rel},
    {"thickapprox", "≈", Tok::Mo, Cls::Rel},
    {"because", "∵", Tok::Mo, Cls::Rel},
    {"therefore", "∴", Tok::Mo, Cls::Rel},
    {"coloneqq", "≔", Tok::Mo, Cls::Rel},
    {"eqqcolon", "≕", Tok::Mo, Cls::Rel},
    {"trianglelefteq", "⊴", Tok::Mo, Cls::Rel},
    {"trianglerighteq", "⊵", Tok::Mo, Cls::Rel},
    {"vartriangleleft", "⊲", Tok::Mo, Cls::Rel},
    {"vartriangleright", "⊳", Tok::Mo, Cls::Rel},
    {"ntriangleleft", "⋪", Tok::Mo, Cls::Rel},
    {"ntriangleright", "⋫", Tok::Mo, Cls::Rel},
    {"pitchfork", "⋔", Tok::Mo, Cls::Rel},
    {"between", "≬", Tok::Mo, Cls::Rel},
    {"multimap", "⊸", Tok::Mo, Cls::Rel},
    // arrows
    {"to", "→", Tok::Mo, Cls::Rel},
    {"rightarrow", "→", Tok::Mo, Cls::Rel},
    {"leftarrow", "←", Tok::Mo, Cls::Rel},
    {"gets", "←", Tok::Mo, Cls::Rel},
    {"leftrightarrow", "↔", Tok::Mo, Cls::Rel},
    {"Rightarrow", "⇒", Tok::Mo, Cls::Rel},
    {"Leftarrow", "⇐", Tok::Mo, Cls::Rel},
    {"Leftrightarrow", "⇔", Tok::Mo, Cls::Rel},
    {"longrightarrow", "⟶", Tok::Mo, Cls::Rel},
    {"longleftarrow", "⟵", Tok::Mo, Cls::Rel},
    {"longleftrightarrow", "⟷", Tok::Mo, Cls::Rel},
    {"Longrightarrow", "⟹", Tok::Mo, Cls::Rel},
    {"Longleftarrow", "⟸", Tok::Mo, Cls::Rel},
    {"Longleftrightarrow", "⟺", Tok::Mo, Cls::Rel},
    {"implies", "⟹", Tok::Mo, Cls::Rel},
    {"impliedby", "⟸", Tok::Mo, Cls::Rel},
    {"iff", "⟺", Tok::Mo, Cls::Rel},
    {"mapsto", "↦", Tok::Mo, Cls::Rel},
    {"longmapsto", "⟼", Tok::Mo, Cls::Rel},
    {"uparrow", "↑", Tok::Mo, Cls::Rel},
    {"downarrow", "↓", Tok::Mo, Cls::Rel},
    {"updownarrow", "↕", Tok::Mo, Cls::Rel},
    {"Uparrow", "⇑", Tok::Mo, Cls::Rel},
    {"Downarrow", "⇓", Tok::Mo, Cls::Rel},
    {"Updownarrow", "⇕", Tok::Mo, Cls::Rel},
    {"nearrow", "↗", Tok::Mo, Cls::Rel},
    {"searrow", "↘", Tok::Mo, Cls::Rel},
    {"swarrow", "↙", Tok::Mo, Cls::Rel},
    {"nwarrow", "↖", Tok::Mo, Cls::Rel},
    {"hookrightarrow", "↪", Tok::Mo, Cls::Rel},
    {"hookleftarrow", "↩", Tok::Mo, Cls::Rel},
    {"rightharpoonup", "⇀", Tok::Mo, Cls::Rel},
    {"rightharpoondown", "⇁", Tok::Mo, Cls::Rel},
    {"leftharpoonup", "↼", Tok::Mo, Cls::Rel},
    {"leftharpoondown", "↽", Tok::Mo, Cls::Rel},
    {"rightleftharpoons", "⇌", Tok::Mo, Cls::Rel},
    {"leftrightharpoons", "⇋", Tok::Mo, Cls::Rel},
    {"rightleftarrows", "⇄", Tok::Mo, Cls::Rel},
    {"leftrightarrows", "⇆", Tok::Mo, Cls::Rel},
    {"rightrightarrows", "⇉", Tok::Mo, Cls::Rel},
    {"leftleftarrows", "⇇", Tok::Mo, Cls::Rel},
    {"twoheadrightarrow", "↠", Tok::Mo, Cls::Rel},
    {"twoheadleftarrow", "↞", Tok::Mo, Cls::Rel},
    {"rightsquigarrow", "⇝", Tok::Mo, Cls::Rel},
    {"leadsto", "⇝", Tok::Mo, Cls::Rel},
    {"leftrightsquigarrow", "↭", Tok::Mo, Cls::Rel},
    {"curvearrowright", "↷", Tok::Mo, Cls::Rel},
    {"curvearrowleft", "↶", Tok::Mo, Cls::Rel},
    {"circlearrowright", "↻", Tok::Mo, Cls::Rel},
    {"circlearrowleft", "↺", Tok::Mo, Cls::Rel},
    {"Rrightarrow", "⇛", Tok::Mo, Cls::Rel},
    {"Lleftarrow", "⇚", Tok::Mo, Cls::Rel},
    {"nrightarrow", "↛", Tok::Mo, Cls::Rel},
    {"nleftarrow", "↚", Tok::Mo, Cls::Rel},
    {"nRightarrow", "⇏", Tok::Mo, Cls::Rel},
    {"nLeftarrow", "⇍", Tok::Mo, Cls::Rel},
    {"nleftrightarrow", "↮", Tok::Mo, Cls::Rel},
    {"nLeftrightarrow", "⇎", Tok::Mo, Cls::Rel},
    {"upharpoonright", "↾", Tok::Mo, Cls::Rel},
    {"restriction", "↾", Tok::Mo, Cls::Rel},
    {"downharpoonright", "⇂", Tok::Mo, Cls::Rel},
    {"upharpoonleft", "↿", Tok::Mo, Cls::Rel},
    {"downharpoonleft", "⇃", Tok::Mo, Cls::Rel},
    {"dashrightarrow", "⇢", Tok::Mo, Cls::Rel},
    {"dashleftarrow", "⇠", Tok::Mo, Cls::Rel},
    {"leftarrowtail", "↢", Tok::Mo, Cls::Rel},
    {"rightarrowtail", "↣", Tok::Mo, Cls::Rel},
    {"looparrowleft", "↫", Tok::Mo, Cls::Rel},
    {"looparrowright", "↬", Tok::Mo, Cls::Rel},
    {"Lsh", "↰", Tok::Mo, Cls::Rel},
    {"Rsh", "↱", Tok::Mo, Cls::Rel},
    // delimiters used as ordinary symbols
    {"{", "{", Tok::Mo, Cls::Open},
    {"}", "}", Tok::Mo, Cls::Close},
    {"lbrace", "{", Tok::Mo, Cls::Open},
    {"rbrace", "}", Tok::Mo, Cls::Close},
    {"lbrack", "[", Tok::Mo, Cls::Open},
    {"rbrack", "]", Tok::Mo, Cls::Close},
    {"langle", "⟨", Tok::Mo, Cls::Open},
    {"rangle", "⟩", Tok::Mo, Cls::Close},
    {"lfloor", "⌊", Tok::Mo, Cls::Open},
    {"rfloor", "⌋", Tok::Mo, Cls::Close},
    {"lceil", "⌈", Tok::Mo, Cls::Open},
    {"rceil", "⌉", Tok::Mo, Cls::Close},
    {"lvert", "|", Tok::Mo, Cls::Open},
    {"rvert", "|", Tok::Mo, Cls::Close},
    {"lVert", "‖", Tok::Mo, Cls::Open},
    {"rVert", "‖", Tok::Mo, Cls::Close},
    {"llbracket", "⟦", Tok::Mo, Cls::Open},
    {"rrbracket", "⟧", Tok::Mo, Cls::Close},
    {"lgroup", "⟮", Tok::Mo, Cls::Open},
    {"rgroup", "⟯", Tok::Mo, Cls::Close},
    {"ulcorner", "⌜", Tok::Mo, Cls::Open},
    {"urcorner", "⌝", Tok::Mo, Cls::Close},
    {"llcorner", "⌞", Tok::Mo, Cls::Open},
    {"lrcorner", "⌟", Tok::Mo, Cls::Close},
    // punctuation and dots
    {"colon", ":", Tok::Mo, Cls::Punct},
    {"ldotp", ".", Tok::Mo, Cls::Punct},
    {"cdotp", "⋅", Tok::Mo, Cls::Punct},
    {"ldots", "…", Tok::Mo, Cls::Inner},
    {"dots", "…", Tok::Mo, Cls::Inner},
    {"dotsc", "…", Tok::Mo, Cls::Inner},
    {"dotso", "…", Tok::Mo, Cls::Inner},
    {"cdots", "⋯", Tok::Mo, Cls::Inner},
    {"dotsb", "⋯", Tok::Mo, Cls::Inner},
    {"dotsm", "⋯", Tok::Mo, Cls::Inner},
    {"dotsi", "⋯", Tok::Mo, Cls::Inner},
    {"vdots", "⋮", Tok::Mo, Cls::Inner},
    {"ddots", "⋱", Tok::Mo, Cls::Inner},
    {"iddots", "⋰", Tok::Mo, Cls::Inner},
    {"adots", "⋰", Tok::Mo, Cls::Inner},
    // big operators
    {"sum", "∑", Tok::Mo, Cls::Op, true},
    {"prod", "∏", Tok::Mo, Cls::Op, true},
    {"coprod", "∐", Tok::Mo, Cls::Op, true},
    {"bigcup", "⋃", Tok::Mo, Cls::Op, true},
    {"bigcap", "⋂", Tok::Mo, Cls::Op, true},
    {"bigvee", "⋁", Tok::Mo, Cls::Op, true},
    {"bigwedge", "⋀", Tok::Mo, Cls::Op, true},
    {"bigoplus", "⨁", Tok::Mo, Cls::Op, true},
    {"bigotimes", "⨂", Tok::Mo, Cls::Op, true},
    {"bigodot", "⨀", Tok::Mo, Cls::Op, true},
    {"biguplus", "⨄", Tok::Mo, Cls::Op, true},
    {"bigsqcup", "⨆", Tok::Mo, Cls::Op, true},
    {"int", "∫", Tok::Mo, Cls::Op},
    {"intop", "∫", Tok::Mo, Cls::Op},
    {"iint", "∬", Tok::Mo, Cls::Op},
    {"iiint", "∭", Tok::Mo, Cls::Op},
    {"iiiint", "⨌", Tok::Mo, Cls::Op},
    {"oint", "∮", Tok::Mo, Cls::Op},
    {"oiint", "∯", Tok::Mo, Cls::Op},
    {"oiiint", "∰", Tok::Mo, Cls::Op},
    {"smallint", "∫", Tok::Mo, Cls::Op},
    // AMS relations and negations, arrows, aliases of other names, colon relations
    {"Alpha", "A", Tok::MiUp, Cls::Ord},
    {"And", "&", Tok::Mo, Cls::Ord},
    {"Beta", "B", Tok::MiUp, Cls::Ord},
    {"Bumpeq", "≎", Tok::Mo, Cls::Rel},
    {"Chi", "X", Tok::MiUp, Cls::Ord},
    {"Dagger", "‡", Tok::Mo, Cls::Ord},
    {"Darr", "⇓", Tok::Mo, Cls::Rel},
    {"Diamond", "◊", Tok::MiUp, Cls::Ord},
    {"Doteq", "≑", Tok::Mo, Cls::Rel},
    {"Epsilon", "E", Tok::MiUp, Cls::Ord},
    {"Eta", "H", Tok::MiUp, Cls::Ord},
    {"Harr", "⇔", Tok::Mo, Cls::Rel},
    {"Iota", "I", Tok::MiUp, Cls::Ord},
    {"Kappa", "K", Tok::MiUp, Cls::Ord},
    {"Larr", "⇐", Tok::Mo, Cls::Rel},
    {"Lrarr", "⇔", Tok::Mo, Cls::Rel},
    {"Mu", "M", Tok::MiUp, Cls::Ord},
    {"Nu", "N", Tok::MiUp, Cls::Ord},
    {"Omicron", "O", Tok::MiUp, Cls::Ord},
    {"Rarr", "⇒", Tok::Mo, Cls::Rel},
    {"Rho", "P", Tok::MiUp, Cls::Ord},
    {"Tau", "T", Tok::MiUp, Cls::Ord},
    {"Uarr", "⇑", Tok::Mo, Cls::Rel},
    {"Vvdash", "⊪", Tok::Mo, Cls::Rel},
    {"Zeta", "Z", Tok::MiUp, Cls::Ord},
    {"alef", "ℵ", Tok::MiUp, Cls::Ord},
    {"alefsym", "ℵ", Tok::MiUp, Cls::Ord},
    {"backepsilon", "∍", Tok::Mo, Cls::Rel},
    {"backsimeq", "⋍", Tok::Mo, Cls::Rel},
    {"blacktriangledown", "▼", Tok::MiUp, Cls::Ord},
    {"blacktriangleleft", "◀", Tok::Mo, Cls::Rel},
    {"blacktriangleright", "▶", Tok::Mo, Cls::Rel},
    {"bull", "∙", Tok::Mo, Cls::Ord},
    {"bumpeq", "≏", Tok::Mo, Cls::Rel},
    {"circeq", "≗", Tok::Mo, Cls::Rel},
    {"circledR", "®", Tok::MiUp, Cls::Ord},
    {"clubs", "♣", Tok::MiUp, Cls::Ord},
    {"curlyeqprec", "⋞", Tok::Mo, Cls::Rel},
    {"curlyeqsucc", "⋟", Tok::Mo, Cls::Rel},
    {"dArr", "⇓", Tok::Mo, Cls::Rel},
    {"dag", "†", Tok::MiUp, Cls::Ord},
    {"darr", "↓", Tok::Mo, Cls::Rel},
    {"ddag", "‡", Tok::MiUp, Cls::Ord},
    {"diamonds", "♢", Tok::MiUp, Cls::Ord},
    {"doublebarwedge", "⩞", Tok::Mo, Cls::Ord},
    {"doublecap", "⋒", Tok::Mo, Cls::Ord},
    {"doublecup", "⋓", Tok::Mo, Cls::Ord},
    {"downdownarrows", "⇊", Tok::Mo, Cls::Rel},
    {"empty", "∅", Tok::MiUp, Cls::Ord},
    {"eqcirc", "≖", Tok::Mo, Cls::Rel},
    {"eqslantgtr", "⪖", Tok::Mo, Cls::Rel},
    {"eqslantless", "⪕", Tok::Mo, Cls::Rel},
    {"exist", "∃", Tok::MiUp, Cls::Ord},
    {"fallingdotseq", "≒", Tok::Mo, Cls::Rel},
    {"gggtr", "⋙", Tok::Mo, Cls::Rel},
    {"gnapprox", "⪊", Tok::Mo, Cls::Rel},
    {"gneqq", "≩", Tok::Mo, Cls::Rel},
    {"gnsim", "⋧", Tok::Mo, Cls::Rel},
    {"gtrapprox", "⪆", Tok::Mo, Cls::Rel},
    {"gtrdot", "⋗", Tok::Mo, Cls::Ord},
    {"gtreqless", "⋛", Tok::Mo, Cls::Rel},
    {"gtreqqless", "⪌", Tok::Mo, Cls::Rel},
    {"gvertneqq", "≩", Tok::Mo, Cls::Rel},
    {"hArr", "⇔", Tok::Mo, Cls::Rel},
    {"harr", "↔", Tok::Mo, Cls::Rel},
    {"hearts", "♡", Tok::MiUp, Cls::Ord},
    {"image", "ℑ", Tok::MiUp, Cls::Ord},
    {"imageof", "⊷", Tok::Mo, Cls::Rel},
    {"infin", "∞", Tok::MiUp, Cls::Ord},
    {"isin", "∈", Tok::Mo, Cls::Rel},
    {"lArr", "⇐", Tok::Mo, Cls::Rel},
    {"larr", "←", Tok::Mo, Cls::Rel},
    {"leftthreetimes", "⋋", Tok::Mo, Cls::Ord},
    {"lessapprox", "⪅", Tok::Mo, Cls::Rel},
    {"lessdot", "⋖", Tok::Mo, Cls::Ord},
    {"lesseqgtr", "⋚", Tok::Mo, Cls::Rel},
    {"lesseqqgtr", "⪋", Tok::Mo, Cls::Rel},
    {"llless", "⋘", Tok::Mo, Cls::Rel},
    {"lnapprox", "⪉", Tok::Mo, Cls::Rel},
    {"lneqq", "≨", Tok::Mo, Cls::Rel},
    {"lnsim", "⋦", Tok::Mo, Cls::Rel},
    {"lrArr", "⇔", Tok::Mo, Cls::Rel},
    {"lrarr", "↔", Tok::Mo, Cls::Rel},
    {"lvertneqq", "≨", Tok::Mo, Cls::Rel},
    {"mathellipsis", "…", Tok::Mo, Cls::Inner},
    {"nVDash", "⊯", Tok::Mo, Cls::Rel},
    {"nVdash", "⊮", Tok::Mo, Cls::Rel},
    {"ngeqq", "≱", Tok::Mo, Cls::Rel},
    {"ngeqslant", "≱", Tok::Mo, Cls::Rel},
    {"nleqq", "≰", Tok::Mo, Cls::Rel},
    {"nleqslant", "≰", Tok::Mo, Cls::Rel},
    {"notni", "∌", Tok::Mo, Cls::Rel},
    {"npreceq", "⋠", Tok::Mo, Cls::Rel},
    {"nshortmid", "∤", Tok::Mo, Cls::Rel},
    {"nshortparallel", "∦", Tok::Mo, Cls::Rel},
    {"nsubseteqq", "⊈", Tok::Mo, Cls::Rel},
    {"nsucceq", "⋡", Tok::Mo, Cls::Rel},
    {"nsupseteqq", "⊉", Tok::Mo, Cls::Rel},
    {"ntrianglelefteq", "⋬", Tok::Mo, Cls::Rel},
    {"ntrianglerighteq", "⋭", Tok::Mo, Cls::Rel},
    {"nvDash", "⊭", Tok::Mo, Cls::Rel},
    {"nvdash", "⊬", Tok::Mo, Cls::Rel},
    {"ordinarycolon", ":", Tok::Mo, Cls::Rel},
    {"origof", "⊶", Tok::Mo, Cls::Rel},
    {"plusmn", "±", Tok::Mo, Cls::Ord},
    {"precapprox", "⪷", Tok::Mo, Cls::Rel},
    {"preccurlyeq", "≼", Tok::Mo, Cls::Rel},
    {"precnapprox", "⪹", Tok::Mo, Cls::Rel},
    {"precneqq", "⪵", Tok::Mo, Cls::Rel},
    {"precnsim", "⋨", Tok::Mo, Cls::Rel},
    {"precsim", "≾", Tok::Mo, Cls::Rel},
    {"rArr", "⇒", Tok::Mo, Cls::Rel},
    {"rarr", "→", Tok::Mo, Cls::Rel},
    {"real", "ℜ", Tok::MiUp, Cls::Ord},
    {"rightthreetimes", "⋌", Tok::Mo, Cls::Ord},
    {"risingdotseq", "≓", Tok::Mo, Cls::Rel},
    {"sdot", "⋅", Tok::Mo, Cls::Ord},
    {"sect", "§", Tok::MiUp, Cls::Ord},
    {"shortmid", "∣", Tok::Mo, Cls::Rel},
    {"shortparallel", "∥", Tok::Mo, Cls::Rel},
    {"smallfrown", "⌢", Tok::Mo, Cls::Rel},
    {"smallsmile", "⌣", Tok::Mo, Cls::Rel},
    {"spades", "♠", Tok::MiUp, Cls::Ord},
    {"sub", "⊂", Tok::Mo, Cls::Rel},
    {"sube", "⊆", Tok::Mo, Cls::Rel},
    {"subseteqq", "⫅", Tok::Mo, Cls::Rel},
    {"subsetneqq", "⫋", Tok::Mo, Cls::Rel},
    {"succapprox", "⪸", Tok::Mo, Cls::Rel},
    {"succcurlyeq", "≽", Tok::Mo, Cls::Rel},
    {"succnapprox", "⪺", Tok::Mo, Cls::Rel},
    {"succneqq", "⪶", Tok::Mo, Cls::Rel},
    {"succnsim", "⋩", Tok::Mo, Cls::Rel},
    {"succsim", "≿", Tok::Mo, Cls::Rel},
    {"supe", "⊇", Tok::Mo, Cls::Rel},
    {"supseteqq", "⫆", Tok::Mo, Cls::Rel},
    {"supsetneqq", "⫌", Tok::Mo, Cls::Rel},
    {"textregistered", "®", Tok::MiUp, Cls::Ord},
    {"thetasym", "ϑ", Tok::Mi, Cls::Ord},
    {"uArr", "⇑", Tok::Mo, Cls::Rel},
    {"uarr", "↑", Tok::Mo, Cls::Rel},
    {"upuparrows", "⇈", Tok::Mo, Cls::Rel},
    {"varsubsetneq", "⊊", Tok::Mo, Cls::Rel},
    {"varsubsetneqq", "⫋", Tok::Mo, Cls::Rel},
    {"varsupsetneq", "⊋", Tok::Mo, Cls::Rel},
    {"varsupsetneqq", "⫌", Tok::Mo, Cls::Rel},
    {"vartriangle", "△", Tok::Mo, Cls::Rel},
    {"varvdots", "⋮", Tok::MiUp, Cls::Ord},
    {"weierp", "℘", Tok::MiUp, Cls::Ord},
    {"Colonapprox", "∷≈", Tok::Mo, Cls::Rel},
    {"Coloneq", "∷−", Tok::Mo, Cls::Rel},
    {"Coloneqq", "⩴", Tok::Mo, Cls::Rel},
    {"Colonsim", "∷∼", Tok::Mo, Cls::Rel},
    {"Eqcolon", "−∷", Tok::Mo, Cls::Rel},
    {"Eqqcolon", "=∷", Tok::Mo, Cls::Rel},
    {"colonapprox", ":≈", Tok::Mo, Cls::Rel},
    {"coloncolon", "∷", Tok::Mo, Cls::Rel},
    {"dblcolon", "∷", Tok::Mo, Cls::Rel},
    {"coloncolonapprox", "∷≈", Tok::Mo, Cls::Rel},
    {"coloncolonequals", "⩴", Tok::Mo, Cls::Rel},
    {"coloncolonminus", "∷−", Tok::Mo, Cls::Rel},
    {"coloncolonsim", "∷∼", Tok::Mo, Cls::Rel},
    {"coloneq", ":−", Tok::Mo, Cls::Rel},
    {"colonminus", ":−", Tok::Mo, Cls::Rel},
    {"colonequals", "≔", Tok::Mo, Cls::Rel},
    {"colonsim", ":∼", Tok::Mo, Cls::Rel},
    {"eqcolon", "∹", Tok::Mo, Cls::Rel},
    {"minuscolon", "∹", Tok::Mo, Cls::Rel},
    {"equalscolon", "≕", Tok::Mo, Cls::Rel},
    {"equalscoloncolon", "=∷", Tok::Mo, Cls::Rel},
    {"minuscoloncolon", "−∷", Tok::Mo, Cls::Rel},
    {"approxcolon", "≈:", Tok::Mo, Cls::Rel},
    {"approxcoloncolon", "≈∷", Tok::Mo, Cls::Rel},
    {"simcolon", "∼:", Tok::Mo, Cls::Rel},
    {"simcoloncolon", "∼∷", Tok::Mo, Cls::Rel},
    {"ratio", ":", Tok::Mo, Cls::Rel},
    {"vcentcolon", ":", Tok::Mo, Cls::Rel},
    {"lang", "⟨", Tok::Mo, Cls::Open},
    {"rang", "⟩", Tok::Mo, Cls::Close},
    {"lparen", "(", Tok::Mo, Cls::Open},
    {"rparen", ")", Tok::Mo, Cls::Close},
    {"lBrace", "⦃", Tok::Mo, Cls::Open},
    {"rBrace", "⦄", Tok::Mo, Cls::Close},
    {"lmoustache", "⎰", Tok::Mo, Cls::Open},
    {"rmoustache", "⎱", Tok::Mo, Cls::Close},
    {"minuso", "⦵", Tok::Mo, Cls::Bin},
    {"dotsx", "…", Tok::Mo, Cls::Inner},
};

const Symbol *find_symbol(std::string_view name) {
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const Symbol *> m;
    for (const Symbol &s : SYMBOLS)
      m.emplace(s.name, &s);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// The symbol a character typed directly stands for (first table row wins).
const Symbol *symbol_of_char(char32_t c) {
  static const auto by_char = [] {
    std::unordered_map<char32_t, const Symbol *> m;
    for (const Symbol &s : SYMBOLS) {
      std::u32string cps = text::decode(s.ch);
      if (cps.size() == 1 && cps[0] >= 0x80)
        m.emplace(cps[0], &s);
    }
    return m;
  }();
  auto it = by_char.find(c);
  return it == by_char.end() ? nullptr : it->second;
}

// Characters typed as themselves: ASCII operators and punctuation.
struct AsciiOp {
  char ch;
  std::string_view text;
  Cls cls;
};
constexpr AsciiOp ASCII_OPS[] = {
    {'+', "+", Cls::Bin},   {'-', "−", Cls::Bin},   {'*', "∗", Cls::Bin},   {'/', "/", Cls::Ord},
    {'=', "=", Cls::Rel},   {'<', "<", Cls::Rel},   {'>', ">", Cls::Rel},   {':', ":", Cls::Rel},
    {',', ",", Cls::Punct}, {';', ";", Cls::Punct}, {'(', "(", Cls::Open},  {'[', "[", Cls::Open},
    {')', ")", Cls::Close}, {']', "]", Cls::Close}, {'!', "!", Cls::Close}, {'?', "?", Cls::Close},
    {'|', "|", Cls::Ord},   {'.', ".", Cls::Ord},   {'@', "@", Cls::Ord},   {'"', "\"", Cls::Ord},
    {'`', "‘", Cls::Ord},   {'%', "%", Cls::Ord},
};

// Characters a \left, \right, \middle or \big may carry. The angle brackets become "<" and
// ">", the characters the delimiter rules of the OMML conversion recognise.
struct Delim {
  std::string_view in;
  std::string_view out;
};
constexpr Delim DELIMS[] = {
    {"(", "("}, {")", ")"}, {"[", "["},  {"]", "]"},   {"{", "{"}, {"}", "}"},
    {"|", "|"}, {"‖", "‖"}, {"/", "/"},  {"\\", "\\"}, {"<", "<"}, {">", ">"},
    {"⟨", "⟨"}, {"⟩", "⟩"}, {"〈", "⟨"}, {"〉", "⟩"},  {"⌊", "⌊"}, {"⌋", "⌋"},
    {"⌈", "⌈"}, {"⌉", "⌉"}, {"⟦", "⟦"},  {"⟧", "⟧"},   {"⟮", "⟮"}, {"⟯", "⟯"},
    {"⌜", "⌜"}, {"⌝", "⌝"}, {"⌞", "⌞"},  {"⌟", "⌟"},   {"↑", "↑"}, {"↓", "↓"},
    {"↕", "↕"}, {"⇑", "⇑"}, {"⇓", "⇓"},  {"⇕", "⇕"},   {"∣", "|"}, {"∥", "‖"},
};

// Negated relations that have a character of their own; others get U+0338.
constexpr std::pair<std::string_view, std::string_view> NEGATIONS[] = {
    {"=", "≠"}, {"<", "≮"}, {">", "≯"}, {"∈", "∉"}, {"∋", "∌"}, {"⊂", "⊄"}, {"⊃", "⊅"}, {"⊆", "⊈"},
    {"⊇", "⊉"}, {"≡", "≢"}, {"∼", "≁"}, {"≈", "≉"}, {"≅", "≇"}, {"≤", "≰"}, {"≥", "≱"}, {"∣", "∤"},
    {"∥", "∦"}, {"∃", "∄"}, {"≃", "≄"}, {"≺", "⊀"}, {"≻", "⊁"}, {"⊢", "⊬"}, {"⊨", "⊭"}, {"→", "↛"},
    {"←", "↚"}, {"↔", "↮"}, {"⇒", "⇏"}, {"⇐", "⇍"}, {"⇔", "⇎"}, {"≍", "≭"},
};

// Ranges of characters typed directly. Ideographs, kana and hangul run together into one
// identifier; other letters are identifiers of one character; digits are numbers.
struct Range {
  char32_t first, last;
};
constexpr Range CJK_LETTERS[] = {
    {0x3005, 0x3007}, {0x3040, 0x30FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0x20000, 0x3FFFF},
};
constexpr Range LETTERS[] = {
    {0x00AA, 0x00AA}, {0x00B5, 0x00B5},   {0x00BA, 0x00BA}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6},
    {0x00F8, 0x02AF}, {0x0370, 0x03FF},   {0x0400, 0x052F}, {0x0531, 0x058F}, {0x05D0, 0x05EA},
    {0x0620, 0x064A}, {0x1E00, 0x1FFF},   {0x2100, 0x214F}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},
    {0xFF66, 0xFF9F}, {0x1D400, 0x1D7CB},
};
constexpr Range DIGITS[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x0660, 0x0669},   {0x06F0, 0x06F9},
    {0x0966, 0x096F}, {0xFF10, 0xFF19}, {0x1D7CE, 0x1D7FF},
};

template <size_t N> bool in_ranges(const Range (&table)[N], char32_t c) {
  return std::any_of(std::begin(table), std::end(table),
                     [c](const Range &r) { return c >= r.first && c <= r.last; });
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Commands and environments

bool xml_allowed(char32_t c) {
  if (c < 0x20)
    return c == 0x09 || c == 0x0A || c == 0x0D || text::is_space(c);
  return !(c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF));
}

class Parser;
struct Command;
using Handler = std::optional<Node> (Parser::*)(const Command &, size_t at);

constexpr unsigned C_LIMITS = 1u << 0; // function names and operators with limits under and over
constexpr unsigned C_MERGE = 1u << 1;  // font in which letters run together into one identifier
constexpr unsigned C_INFIX = 1u << 2;  // \over and kin: splits the group it stands in
constexpr unsigned C_UNDER = 1u << 3;  // accent or brace under the base
constexpr unsigned C_STRETCH = 1u << 4;
constexpr unsigned C_NOACCENT = 1u << 5;

struct Command {
  std::string_view name;
  Handler handler;
  std::string_view data;
  unsigned flags = 0;
};

enum class EnvKind : unsigned char { Matrix, Array, Cases, Align, Gather };

constexpr unsigned E_DISPLAY = 1u << 0; // cells in display style
constexpr unsigned E_SMALL = 1u << 1;   // script size (smallmatrix)
constexpr unsigned E_TAGS = 1u << 2;    // rows may carry \tag
constexpr unsigned E_SPEC = 1u << 3;    // takes a column spec argument
constexpr unsigned E_COUNT = 1u << 4;   // takes a column count argument (alignat)
constexpr unsigned E_ONEMARK =
    1u << 5; // only the first & of a row is an alignment point (eqnarray)
constexpr unsigned E_OPTALIGN = 1u << 6; // takes an optional [l|c|r] column alignment (matrix*)

struct Env {
  std::string_view name;
  EnvKind kind;
  std::string_view open, close;
  unsigned flags = 0;
};

constexpr Env ENVIRONMENTS[] = {
    {"matrix", EnvKind::Matrix, "", ""},
    {"pmatrix", EnvKind::Matrix, "(", ")"},
    {"bmatrix", EnvKind::Matrix, "[", "]"},
    {"Bmatrix", EnvKind::Matrix, "{", "}"},
    {"vmatrix", EnvKind::Matrix, "|", "|"},
    {"Vmatrix", EnvKind::Matrix, "‖", "‖"},
    {"smallmatrix", EnvKind::Matrix, "", "", E_SMALL},
    {"matrix*", EnvKind::Matrix, "", "", E_OPTALIGN},
    {"pmatrix*", EnvKind::Matrix, "(", ")", E_OPTALIGN},
    {"bmatrix*", EnvKind::Matrix, "[", "]", E_OPTALIGN},
    {"Bmatrix*", EnvKind::Matrix, "{", "}", E_OPTALIGN},
    {"vmatrix*", EnvKind::Matrix, "|", "|", E_OPTALIGN},
    {"Vmatrix*", EnvKind::Matrix, "‖", "‖", E_OPTALIGN},
    {"array", EnvKind::Array, "", "", E_SPEC},
    {"subarray", EnvKind::Array, "", "", E_SPEC},
    {"darray", EnvKind::Array, "", "", E_SPEC | E_DISPLAY},
    {"cases", EnvKind::Cases, "{", ""},
    {"dcases", EnvKind::Cases, "{", "", E_DISPLAY},
    {"rcases", EnvKind::Cases, "", "}"},
    {"drcases", EnvKind::Cases, "", "}", E_DISPLAY},
    {"aligned", EnvKind::Align, "", "", E_DISPLAY},
    {"align", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"align*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"alignat", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_COUNT},
    {"alignat*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_COUNT},
    {"alignedat", EnvKind::Align, "", "", E_DISPLAY | E_COUNT},
    {"flalign", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"flalign*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"split", EnvKind::Align, "", "", E_DISPLAY},
    {"eqnarray", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_ONEMARK},
    {"eqnarray*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_ONEMARK},
    {"gather", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"gather*", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"gathered", EnvKind::Gather, "", "", E_DISPLAY},
    {"multline", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"multline*", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"equation", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"equation*", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
};

const Env *find_env(std::string_view name) {
  for (const Env &e : ENVIRONMENTS)
    if (e.name == name)
      return &e;
  return nullptr;
}

// Where an unexpected stop was met, and what the construct being read expected.
enum class Expect : unsigned char { Top, Brace, Bracket, Right, End, Dollar };

struct Cs {
  std::string name;
  size_t start, end;
};

struct Row {
  std::vector<std::vector<Node>> cells;
  std::optional<Node> tag;
};

std::string where(size_t pos, size_t len) {
  if (pos >= len)
    return "（公式末尾）";
  return "（第 " + std::to_string(pos + 1) + " 个字符）";
}

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
public:
  Parser(std::u32string src, bool display) : src_(std::move(src)), display_(display) {}

  // The formula's top-level elements, the children of its math element.
  std::vector<Node> run();

  // handlers (the command table points at them)
  std::optional<Node> h_frac(const Command &, size_t);
  std::optional<Node> h_binom(const Command &, size_t);
  std::optional<Node> h_sqrt(const Command &, size_t);
  std::optional<Node> h_accent(const Command &, size_t);
  std::optional<Node> h_brace(const Command &, size_t);
  std::optional<Node> h_font(const Command &, size_t);
  std::optional<Node> h_font_switch(const Command &, size_t);
  std::optional<Node> h_text(const Command &, size_t);
  std::optional<Node> h_operatorname(const Command &, size_t);
  std::optional<Node> h_func(const Command &, size_t);
  std::optional<Node> h_space(const Command &, size_t);
  std::optional<Node> h_hspace(const Command &, size_t);
  std::optional<Node> h_style(const Command &, size_t);
  std::optional<Node> h_color(const Command &, size_t);
  std::optional<Node> h_textcolor(const Command &, size_t);
  std::optional<Node> h_enclose(const Command &, size_t);
  std::optional<Node> h_fbox(const Command &, size_t);
  std::optional<Node> h_phantom(const Command &, size_t);
  std::optional<Node> h_smash(const Command &, size_t);
  std::optional<Node> h_overset(const Command &, size_t);
  std::optional<Node> h_xarrow(const Command &, size_t);
  std::optional<Node> h_left(const Command &, size_t);
  std::optional<Node> h_big(const Command &, size_t);
  std::optional<Node> h_begin(const Command &, size_t);
  std::optional<Node> h_substack(const Command &, size_t);
  std::optional<Node> h_not(const Command &, size_t);
  std::optional<Node> h_prescript(const Command &, size_t);
  std::optional<Node> h_mathclass(const Command &, size_t);
  std::optional<Node> h_mod(const Command &, size_t);
  std::optional<Node> h_tag(const Command &, size_t);
  std::optional<Node> h_skip_arg(const Command &, size_t);
  std::optional<Node> h_nothing(const Command &, size_t);
  std::optional<Node> h_misplaced(const Command &, size_t);
  std::optional<Node> h_size(const Command &, size_t);
  std::optional<Node> h_kern(const Command &, size_t);
  std::optional<Node> h_lap(const Command &, size_t);
  std::optional<Node> h_raisebox(const Command &, size_t);
  std::optional<Node> h_rule(const Command &, size_t);
  std::optional<Node> h_colorbox(const Command &, size_t);
  std::optional<Node> h_fcolorbox(const Command &, size_t);
  std::optional<Node> h_named_color(const Command &, size_t);
  std::optional<Node> h_genfrac(const Command &, size_t);
  std::optional<Node> h_char(const Command &, size_t);
  std::optional<Node> h_verb(const Command &, size_t);
  std::optional<Node> h_mathchoice(const Command &, size_t);
  std::optional<Node> h_group(const Command &, size_t);
  std::optional<Node> h_define(const Command &, size_t);
  std::optional<Node> h_expandafter(const Command &, size_t);

private:
  friend struct Deeper;

  [[noreturn]] void fail(size_t pos, const std::string &what) const {
    throw LatexSyntaxError(what + where(pos, src_.size()), pos);
  }

  bool eof() const { return pos_ >= src_.size(); }
  char32_t cur() const { return eof() ? 0 : src_[pos_]; }
  char32_t at(size_t i) const { return i < src_.size() ? src_[i] : 0; }
  void skip_space() {
    while (!eof() && text::is_space(src_[pos_]))
      ++pos_;
  }

  std::optional<Cs> peek_cs() const;
  const Command *find_command(Cs &cs) const;
  bool is_row_stop() const;
  [[noreturn]] void bad_stop(Expect expect, size_t open, std::string_view name = {});

  std::vector<Node> parse_row();
  void parse_item(std::vector<Node> &items);
  std::optional<Node> parse_base(bool single);
  std::optional<Node> parse_command(bool single);
  Node parse_char(bool single);
  Node parse_scripts(Node base);
  Node parse_script_arg(char32_t which, size_t at);
  Node parse_arg(const Command &c, size_t at);
  Node parse_group();
  std::vector<Node> parse_group_items(size_t open);
  std::optional<Node> parse_optional();
  std::string read_raw_arg(const Command &c, size_t at);
  std::string read_env_name(size_t at, std::string_view what);
  std::u32string diagram_as_matrix(size_t at);
  Node read_delim(std::string_view cmd, size_t at);
  std::string read_color(size_t at);
  std::string read_length(size_t at);
  std::string width_of(const std::string &raw, size_t at) const;
  std::u32string read_macro_arg(size_t at);
  std::string read_macro_name(size_t at, std::string_view what);
  bool expand_macro(const Cs &cs, bool single);
  void splice(size_t from, size_t to, std::u32string text, bool single);
  std::vector<Node> parse_text_arg(std::string_view variant, size_t at);
  void parse_text_body(std::vector<Node> &out, std::string_view variant, size_t open);
  std::vector<Row> parse_rows(Expect expect, std::string_view name, size_t open, bool tags);
  Node build_table(const Env &env, std::vector<Row> rows, std::string_view spec, size_t at);

  Node symbol_node(const Symbol &s) const;
  Node letter_node(std::string text) const;
  Node number_node(std::string text) const;

  void post_process(std::vector<Node> &items) const;
  void apply_prescripts(std::vector<Node> &items) const;
  void apply_functions(std::vector<Node> &items) const;
  void group_operands(std::vector<Node> &items) const;

  struct Macro {
    int args = 0;
    std::optional<std::u32string> first_default; // \newcommand's optional first argument
    std::u32string body;
  };
  std::u32string src_; // grows in place as macros expand
  std::unordered_map<std::string, Macro> macros_;
  int expansions_ = 0;
  size_t pos_ = 0;
  int depth_ = 0;
  bool display_;
  bool dollar_stop_ = false;  // inside $...$ of a \text
  bool paren_stop_ = false;   // inside \(...\) of a \text
  bool bracket_stop_ = false; // inside the [...] of an optional argument
  std::string_view variant_;  // mathvariant of the font command in force
  bool merge_ = false;        // letters run together (\mathrm and kin)
  std::optional<Node> *tag_slot_ = nullptr;
};

// Counts one level of nesting; refuses to go deeper than MAX_DEPTH.
struct Deeper {
  Parser &p;
  Deeper(Parser &parser, size_t at) : p(parser) {
    if (++p.depth_ > MAX_DEPTH)
      p.fail(at, "嵌套太深：最多 " + std::to_string(MAX_DEPTH) + " 层");
  }
  ~Deeper() { --p.depth_; }
  Deeper(const Deeper &) = delete;
  Deeper &operator=(const Deeper &) = delete;
};

constexpr Command COMMANDS[] = {
    // fractions and roots
    {"frac", &Parser::h_frac, ""},
    {"dfrac", &Parser::h_frac, "d"},
    {"tfrac", &Parser::h_frac, "t"},
    {"cfrac", &Parser::h_frac, "d"},
    {"binom", &Parser::h_binom, ""},
    {"dbinom", &Parser::h_binom, "d"},
    {"tbinom", &Parser::h_binom, "t"},
    {"over", nullptr, "over", C_INFIX},
    {"choose", nullptr, "choose", C_INFIX},
    {"atop", nullptr, "atop", C_INFIX},
    {"brace", nullptr, "brace", C_INFIX},
    {"brack", nullptr, "brack", C_INFIX},
    {"above", nullptr, "above", C_INFIX},
    {"genfrac", &Parser::h_genfrac, ""},
    {"sqrt", &Parser::h_sqrt, ""},
    // accents and bars
    {"hat", &Parser::h_accent, "^"},
    {"widehat", &Parser::h_accent, "^", C_STRETCH},
    {"tilde", &Parser::h_accent, "~"},
    {"widetilde", &Parser::h_accent, "~", C_STRETCH},
    {"vec", &Parser::h_accent, "→"},
    {"overrightarrow", &Parser::h_accent, "→", C_STRETCH},
    {"overleftarrow", &Parser::h_accent, "←", C_STRETCH},
    {"overleftrightarrow", &Parser::h_accent, "↔", C_STRETCH},
    {"dot", &Parser::h_accent, "˙"},
    {"ddot", &Parser::h_accent, "¨"},
    {"dddot", &Parser::h_accent, "⃛"},
    {"bar", &Parser::h_accent, "¯"},
    {"overline", &Parser::h_accent, "¯", C_STRETCH},
    {"underline", &Parser::h_accent, "_", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underbar", &Parser::h_accent, "_", C_UNDER | C_STRETCH | C_NOACCENT},
    {"breve", &Parser::h_accent, "˘"},
    {"check", &Parser::h_accent, "ˇ"},
    {"acute", &Parser::h_accent, "´"},
    {"grave", &Parser::h_accent, "`"},
    {"mathring", &Parser::h_accent, "˚"},
    {"overparen", &Parser::h_accent, "⏜", C_STRETCH},
    {"wideparen", &Parser::h_accent, "⏜", C_STRETCH},
    {"underparen", &Parser::h_accent, "⏝", C_UNDER | C_STRETCH | C_NOACCENT},
    {"widecheck", &Parser::h_accent, "ˇ", C_STRETCH},
    {"overgroup", &Parser::h_accent, "⏠", C_STRETCH},
    {"undergroup", &Parser::h_accent, "⏡", C_UNDER | C_STRETCH | C_NOACCENT},
    {"utilde", &Parser::h_accent, "~", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underrightarrow", &Parser::h_accent, "→", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underleftarrow", &Parser::h_accent, "←", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underleftrightarrow", &Parser::h_accent, "↔", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underlinesegment", &Parser::h_accent, "_", C_UNDER | C_STRETCH | C_NOACCENT},
    // text accents; in text they combine with their letter
    {"'", &Parser::h_accent, "´"},
    {"`", &Parser::h_accent, "`"},
    {"^", &Parser::h_accent, "^"},
    {"\"", &Parser::h_accent, "¨"},
    {"~", &Parser::h_accent, "~"},
    {"=", &Parser::h_accent, "¯"},
    {".", &Parser::h_accent, "˙"},
    {"u", &Parser::h_accent, "˘"},
    {"v", &Parser::h_accent, "ˇ"},
    {"H", &Parser::h_accent, "˝"},
    {"r", &Parser::h_accent, "˚"},
    {"c", &Parser::h_accent, "¸", C_UNDER | C_NOACCENT},
    {"overbrace", &Parser::h_brace, "⏞"},
    {"underbrace", &Parser::h_brace, "⏟", C_UNDER},
    {"overset", &Parser::h_overset, "over"},
    {"stackrel", &Parser::h_overset, "over"},
    {"underset", &Parser::h_overset, "under"},
    {"xrightarrow", &Parser::h_xarrow, "→"},
    {"xleftarrow", &Parser::h_xarrow, "←"},
    {"xleftrightarrow", &Parser::h_xarrow, "↔"},
    {"xRightarrow", &Parser::h_xarrow, "⇒"},
    {"xLeftarrow", &Parser::h_xarrow, "⇐"},
    {"xLeftrightarrow", &Parser::h_xarrow, "⇔"},
    {"xrightleftharpoons", &Parser::h_xarrow, "⇌"},
    {"xleftrightharpoons", &Parser::h_xarrow, "⇋"},
    {"xmapsto", &Parser::h_xarrow, "↦"},
    {"xlongequal", &Parser::h_xarrow, "="},
    {"xhookleftarrow", &Parser::h_xarrow, "↩"},
    {"xhookrightarrow", &Parser::h_xarrow, "↪"},
    {"xleftequilibrium", &Parser::h_xarrow, "⇋"},
    {"xrightequilibrium", &Parser::h_xarrow, "⇌"},
    {"xleftharpoondown", &Parser::h_xarrow, "↽"},
    {"xleftharpoonup", &Parser::h_xarrow, "↼"},
    {"xrightharpoondown", &Parser::h_xarrow, "⇁"},
    {"xrightharpoonup", &Parser::h_xarrow, "⇀"},
    {"xrightleftarrows", &Parser::h_xarrow, "⇄"},
    {"xtofrom", &Parser::h_xarrow, "⇄"},
    {"xtwoheadleftarrow", &Parser::h_xarrow, "↞"},
    {"xtwoheadrightarrow", &Parser::h_xarrow, "↠"},
    // fonts
    {"mathbb", &Parser::h_font, "double-struck"},
    {"Bbb", &Parser::h_font, "double-struck"},
    {"mathcal", &Parser::h_font, "script"},
    {"mathscr", &Parser::h_font, "script"},
    {"mathfrak", &Parser::h_font, "fraktur"},
    {"mathsf", &Parser::h_font, "sans-serif", C_MERGE},
    {"mathtt", &Parser::h_font, "monospace", C_MERGE},
    {"mathbf", &Parser::h_font, "bold", C_MERGE},
    {"mathit", &Parser::h_font, "italic", C_MERGE},
    {"mathrm", &Parser::h_font, "normal", C_MERGE},
    {"mathup", &Parser::h_font, "normal", C_MERGE},
    {"boldsymbol", &Parser::h_font, "bold-italic"},
    {"bm", &Parser::h_font, "bold-italic"},
    {"pmb", &Parser::h_font, "bold-italic"},
    {"bold", &Parser::h_font, "bold", C_MERGE},
    {"frak", &Parser::h_font, "fraktur"},
    {"mathnormal", &Parser::h_font, "italic"},
    {"rm", &Parser::h_font_switch, "normal", C_MERGE},
    {"bf", &Parser::h_font_switch, "bold", C_MERGE},
    {"it", &Parser::h_font_switch, "italic", C_MERGE},
    {"sf", &Parser::h_font_switch, "sans-serif", C_MERGE},
    {"tt", &Parser::h_font_switch, "monospace", C_MERGE},
    {"cal", &Parser::h_font_switch, "script"},
    {"text", &Parser::h_text, ""},
    {"textrm", &Parser::h_text, ""},
    {"textnormal", &Parser::h_text, ""},
    {"textup", &Parser::h_text, ""},
    {"mbox", &Parser::h_text, ""},
    {"textbf", &Parser::h_text, "bold"},
    {"textit", &Parser::h_text, "italic"},
    {"emph", &Parser::h_text, "italic"},
    {"texttt", &Parser::h_text, "monospace"},
    {"textsf", &Parser::h_text, "sans-serif"},
    {"textmd", &Parser::h_text, ""},
    {"hbox", &Parser::h_text, ""},
    // function names
    {"operatorname", &Parser::h_operatorname, ""},
    {"operatorname*", &Parser::h_operatorname, "", C_LIMITS},
    {"operatornamewithlimits", &Parser::h_operatorname, "", C_LIMITS},
    {"cosec", &Parser::h_func, "cosec"},
    {"cotg", &Parser::h_func, "cotg"},
    {"cth", &Parser::h_func, "cth"},
    {"plim", &Parser::h_func, "plim", C_LIMITS},
    {"argmin", &Parser::h_func, "arg\u2009min", C_LIMITS},
    {"argmax", &Parser::h_func, "arg\u2009max", C_LIMITS},
    {"sin", &Parser::h_func, "sin"},
    {"cos", &Parser::h_func, "cos"},
    {"tan", &Parser::h_func, "tan"},
    {"cot", &Parser::h_func, "cot"},
    {"sec", &Parser::h_func, "sec"},
    {"csc", &Parser::h_func, "csc"},
    {"arcsin", &Parser::h_func, "arcsin"},
    {"arccos", &Parser::h_func, "arccos"},
    {"arctan", &Parser::h_func, "arctan"},
    {"sinh", &Parser::h_func, "sinh"},
    {"cosh", &Parser::h_func, "cosh"},
    {"tanh", &Parser::h_func, "tanh"},
    {"coth", &Parser::h_func, "coth"},
    {"tg", &Parser::h_func, "tg"},
    {"ctg", &Parser::h_func, "ctg"},
    {"arctg", &Parser::h_func, "arctg"},
    {"arcctg", &Parser::h_func, "arcctg"},
    {"sh", &Parser::h_func, "sh"},
    {"ch", &Parser::h_func, "ch"},
    {"th", &Parser::h_func, "th"},
    {"exp", &Parser::h_func, "exp"},
    {"log", &Parser::h_func, "log"},
    {"ln", &Parser::h_func, "ln"},
    {"lg", &Parser::h_func, "lg"},
    {"ker", &Parser::h_func, "ker"},
    {"dim", &Parser::h_func, "dim"},
    {"deg", &Parser::h_func, "deg"},
    {"arg", &Parser::h_func, "arg"},
    {"hom", &Parser::h_func, "hom"},
    {"det", &Parser::h_func, "det", C_LIMITS},
    {"gcd", &Parser::h_func, "gcd", C_LIMITS},
    {"Pr", &Parser::h_func, "Pr", C_LIMITS},
    {"max", &Parser::h_func, "max", C_LIMITS},
    {"min", &Parser::h_func, "min", C_LIMITS},
    {"sup", &Parser::h_func, "sup", C_LIMITS},
    {"inf", &Parser::h_func, "inf", C_LIMITS},
    {"lim", &Parser::h_func, "lim", C_LIMITS},
    {"limsup", &Parser::h_func, "lim\u2009sup", C_LIMITS},
    {"liminf", &Parser::h_func, "lim\u2009inf", C_LIMITS},
    {"injlim", &Parser::h_func, "inj\u2009lim", C_LIMITS},
    {"projlim", &Parser::h_func, "proj\u2009lim", C_LIMITS},
    // spaces
    {",", &Parser::h_space, "0.1667em"},
    {"thinspace", &Parser::h_space, "0.1667em"},
    {":", &Parser::h_space, "0.2222em"},
    {">", &Parser::h_space, "0.2222em"},
    {"medspace", &Parser::h_space, "0.2222em"},
    {";", &Parser::h_space, "0.2778em"},
    {"thickspace", &Parser::h_space, "0.2778em"},
    {"enspace", &Parser::h_space, "0.5em"},
    {"enskip", &Parser::h_space, "0.5em"},
    {"quad", &Parser::h_space, "1em"},
    {"qquad", &Parser::h_space, "2em"},
    {"!", &Parser::h_space, "-0.1667em"},
    {"negthinspace", &Parser::h_space, "-0.1667em"},
    {"negmedspace", &Parser::h_space, "-0.2222em"},
    {"negthickspace", &Parser::h_space, "-0.2778em"},
    {" ", &Parser::h_space, "0.3333em"},
    {"space", &Parser::h_space, "0.3333em"},
    {"nobreakspace", &Parser::h_space, "0.3333em"},
    {"hspace", &Parser::h_hspace, ""},
    {"hspace*", &Parser::h_hspace, ""},
    {"kern", &Parser::h_kern, ""},
    {"mkern", &Parser::h_kern, ""},
    {"hskip", &Parser::h_kern, ""},
    {"mskip", &Parser::h_kern, ""},
    {"rlap", &Parser::h_lap, "r text"},
    {"llap", &Parser::h_lap, "l text"},
    {"clap", &Parser::h_lap, "c text"},
    {"mathrlap", &Parser::h_lap, "r"},
    {"mathllap", &Parser::h_lap, "l"},
    {"mathclap", &Parser::h_lap, "c"},
    {"raisebox", &Parser::h_raisebox, ""},
    {"rule", &Parser::h_rule, ""},
    // styles and colours
    {"displaystyle", &Parser::h_style, "display"},
    {"textstyle", &Parser::h_style, "text"},
    {"scriptstyle", &Parser::h_style, "script"},
    {"scriptscriptstyle", &Parser::h_style, "scriptscript"},
    {"tiny", &Parser::h_size, "0.5em"},
    {"sixptsize", &Parser::h_size, "0.6em"},
    {"scriptsize", &Parser::h_size, "0.7em"},
    {"footnotesize", &Parser::h_size, "0.8em"},
    {"small", &Parser::h_size, "0.9em"},
    {"normalsize", &Parser::h_size, "1em"},
    {"large", &Parser::h_size, "1.2em"},
    {"Large", &Parser::h_size, "1.44em"},
    {"LARGE", &Parser::h_size, "1.728em"},
    {"huge", &Parser::h_size, "2.074em"},
    {"Huge", &Parser::h_size, "2.488em"},
    {"color", &Parser::h_color, ""},
    {"textcolor", &Parser::h_textcolor, ""},
    {"colorbox", &Parser::h_colorbox, ""},
    {"fcolorbox", &Parser::h_fcolorbox, ""},
    // the named colours of the KaTeX palette
    {"blue", &Parser::h_named_color, "#6495ed"},
    {"blueA", &Parser::h_named_color, "#ccfaff"},
    {"blueB", &Parser::h_named_color, "#80f6ff"},
    {"blueC", &Parser::h_named_color, "#63d9ea"},
    {"blueD", &Parser::h_named_color, "#11accd"},
    {"blueE", &Parser::h_named_color, "#0c7f99"},
    {"goldA", &Parser::h_named_color, "#ffd0a9"},
    {"goldB", &Parser::h_named_color, "#ffbb71"},
    {"goldC", &Parser::h_named_color, "#ff9c39"},
    {"goldD", &Parser::h_named_color, "#e07d10"},
    {"goldE", &Parser::h_named_color, "#a75a05"},
    {"gray", &Parser::h_named_color, "gray"},
    {"grayA", &Parser::h_named_color, "#f6f7f7"},
    {"grayB", &Parser::h_named_color, "#f0f1f2"},
    {"grayC", &Parser::h_named_color, "#e3e5e6"},
    {"grayD", &Parser::h_named_color, "#d6d8da"},
    {"grayE", &Parser::h_named_color, "#babec2"},
    {"grayF", &Parser::h_named_color, "#888d93"},
    {"grayG", &Parser::h_named_color, "#626569"},
    {"grayH", &Parser::h_named_color, "#3b3e40"},
    {"grayI", &Parser::h_named_color, "#21242c"},
    {"green", &Parser::h_named_color, "#28ae7b"},
    {"greenA", &Parser::h_named_color, "#b6ffb0"},
    {"greenB", &Parser::h_named_color, "#8af281"},
    {"greenC", &Parser::h_named_color, "#74cf70"},
    {"greenD", &Parser::h_named_color, "#1fab54"},
    {"greenE", &Parser::h_named_color, "#0d923f"},
    {"kaBlue", &Parser::h_named_color, "#314453"},
    {"kaGreen", &Parser::h_named_color, "#71B307"},
    {"maroonA", &Parser::h_named_color, "#ffbde0"},
    {"maroonB", &Parser::h_named_color, "#ff92c6"},
    {"maroonC", &Parser::h_named_color, "#ed5fa6"},
    {"maroonD", &Parser::h_named_color, "#ca337c"},
    {"maroonE", &Parser::h_named_color, "#9e034e"},
    {"mintA", &Parser::h_named_color, "#f5f9e8"},
    {"mintB", &Parser::h_named_color, "#edf2df"},
    {"mintC", &Parser::h_named_color, "#e0e5cc"},
    {"orange", &Parser::h_named_color, "#ffa500"},
    {"pink", &Parser::h_named_color, "#ff00af"},
    {"purple", &Parser::h_named_color, "#9d38bd"},
    {"purpleA", &Parser::h_named_color, "#ddd7ff"},
    {"purpleB", &Parser::h_named_color, "#c6b9fc"},
    {"purpleC", &Parser::h_named_color, "#aa87ff"},
    {"purpleD", &Parser::h_named_color, "#7854ab"},
    {"purpleE", &Parser::h_named_color, "#543b78"},
    {"red", &Parser::h_named_color, "#df0030"},
    {"redA", &Parser::h_named_color, "#fca9a9"},
    {"redB", &Parser::h_named_color, "#ff8482"},
    {"redC", &Parser::h_named_color, "#f9685d"},
    {"redD", &Parser::h_named_color, "#e84d39"},
    {"redE", &Parser::h_named_color, "#bc2612"},
    {"tealA", &Parser::h_named_color, "#94fff5"},
    {"tealB", &Parser::h_named_color, "#26edd5"},
    {"tealC", &Parser::h_named_color, "#01d1c1"},
    {"tealD", &Parser::h_named_color, "#01a995"},
    {"tealE", &Parser::h_named_color, "#208170"},
    // enclosures and phantoms
    {"boxed", &Parser::h_enclose, "box"},
    {"fbox", &Parser::h_fbox, "box"},
    {"cancel", &Parser::h_enclose, "updiagonalstrike"},
    {"bcancel", &Parser::h_enclose, "downdiagonalstrike"},
    {"xcancel", &Parser::h_enclose, "updiagonalstrike downdiagonalstrike"},
    {"sout", &Parser::h_enclose, "horizontalstrike"},
    {"textcircled", &Parser::h_fbox, "circle"},
    {"angl", &Parser::h_enclose, "actuarial"},
    {"phase", &Parser::h_enclose, "phasorangle"},
    {"phantom", &Parser::h_phantom, ""},
    {"hphantom", &Parser::h_phantom, "h"},
    {"vphantom", &Parser::h_phantom, "v"},
    {"smash", &Parser::h_smash, ""},
    // delimiters
    {"left", &Parser::h_left, ""},
    {"right", &Parser::h_misplaced, "right"},
    {"middle", &Parser::h_misplaced, "middle"},
    {"big", &Parser::h_big, "1.2em"},
    {"Big", &Parser::h_big, "1.8em"},
    {"bigg", &Parser::h_big, "2.4em"},
    {"Bigg", &Parser::h_big, "3em"},
    {"bigl", &Parser::h_big, "1.2em"},
    {"Bigl", &Parser::h_big, "1.8em"},
    {"biggl", &Parser::h_big, "2.4em"},
    {"Biggl", &Parser::h_big, "3em"},
    {"bigr", &Parser::h_big, "1.2em"},
    {"Bigr", &Parser::h_big, "1.8em"},
    {"biggr", &Parser::h_big, "2.4em"},
    {"Biggr", &Parser::h_big, "3em"},
    {"bigm", &Parser::h_big, "1.2em"},
    {"Bigm", &Parser::h_big, "1.8em"},
    {"biggm", &Parser::h_big, "2.4em"},
    {"Biggm", &Parser::h_big, "3em"},
    // environments and tables
    {"begin", &Parser::h_begin, ""},
    {"end", &Parser::h_misplaced, "end"},
    {"substack", &Parser::h_substack, ""},
    {"hline", &Parser::h_nothing, ""},
    {"vline", &Parser::h_nothing, ""},
    {"hdashline", &Parser::h_nothing, ""},
    {"cline", &Parser::h_skip_arg, ""},
    {"tag", &Parser::h_tag, "()"},
    {"tag*", &Parser::h_tag, ""},
    {"label", &Parser::h_skip_arg, ""},
    {"nonumber", &Parser::h_nothing, ""},
    {"notag", &Parser::h_nothing, ""},
    // the rest
    {"not", &Parser::h_not, ""},
    {"prescript", &Parser::h_prescript, ""},
    {"mathop", &Parser::h_mathclass, "op"},
    {"mathbin", &Parser::h_mathclass, "bin"},
    {"mathrel", &Parser::h_mathclass, "rel"},
    {"mathord", &Parser::h_mathclass, "ord"},
    {"mathopen", &Parser::h_mathclass, "open"},
    {"mathclose", &Parser::h_mathclass, "close"},
    {"mathpunct", &Parser::h_mathclass, "punct"},
    {"mathinner", &Parser::h_mathclass, "inner"},
    {"bmod", &Parser::h_mod, "b"},
    {"pmod", &Parser::h_mod, "p"},
    {"mod", &Parser::h_mod, "m"},
    {"pod", &Parser::h_mod, "o"},
    {"limits", &Parser::h_misplaced, "limits"},
    {"nolimits", &Parser::h_misplaced, "nolimits"},
    {"\\", &Parser::h_misplaced, "\\"},
    {"cr", &Parser::h_misplaced, "\\"},
    {"newline", &Parser::h_misplaced, "\\"},
    {"char", &Parser::h_char, ""},
    {"verb", &Parser::h_verb, ""},
    {"mathchoice", &Parser::h_mathchoice, ""},
    {"vcenter", &Parser::h_group, ""},
    {"relax", &Parser::h_nothing, ""},
    {"allowbreak", &Parser::h_nothing, ""},
    {"nobreak", &Parser::h_nothing, ""},
    {"DOTSB", &Parser::h_nothing, ""},
    {"DOTSI", &Parser::h_nothing, ""},
    {"DOTSX", &Parser::h_nothing, ""},
    {"noexpand", &Parser::h_nothing, ""},
    {"expandafter", &Parser::h_expandafter, ""},
    // definitions, kept for the rest of the formula
    {"newcommand", &Parser::h_define, "new"},
    {"renewcommand", &Parser::h_define, "renew"},
    {"providecommand", &Parser::h_define, "provide"},
    {"def", &Parser::h_define, "def"},
    {"gdef", &Parser::h_define, "def"},
    {"edef", &Parser::h_define, "def"},
    {"xdef", &Parser::h_define, "def"},
    {"let", &Parser::h_define, "let"},
    {"futurelet", &Parser::h_define, "futurelet"},
};

// Commands that stand for a piece of LaTeX, with the number of arguments they take.
struct Alias {
  std::string_view name;
  int args;
  std::string_view body;
};

constexpr Alias ALIASES[] = {
    {"R", 0, "\\mathbb{R}"},
    {"Reals", 0, "\\mathbb{R}"},
    {"reals", 0, "\\mathbb{R}"},
    {"N", 0, "\\mathbb{N}"},
    {"natnums", 0, "\\mathbb{N}"},
    {"Z", 0, "\\mathbb{Z}"},
    {"Complex", 0, "\\mathbb{C}"},
    {"cnums", 0, "\\mathbb{C}"},
    {"TeX", 0, "\\text{TeX}"},
    {"LaTeX", 0, "\\text{LaTeX}"},
    {"KaTeX", 0, "\\text{KaTeX}"},
    {"angln", 0, "\\angl{n}"},
    {"bra", 1, "\\mathinner{\\langle #1|}"},
    {"ket", 1, "\\mathinner{|#1\\rangle}"},
    {"braket", 1, "\\mathinner{\\langle #1\\rangle}"},
    {"Bra", 1, "\\left\\langle #1\\right|"},
    {"Ket", 1, "\\left|#1\\right\\rangle"},
    {"Braket", 1, "\\left\\langle #1\\right\\rangle"},
    {"set", 1, "\\{#1\\}"},
    {"Set", 1, "\\left\\{\\:#1\\:\\right\\}"},
    {"varlimsup", 0, "\\mathop{\\overline{\\mathrm{lim}}}"},
    {"varliminf", 0, "\\mathop{\\underline{\\mathrm{lim}}}"},
    {"varinjlim", 0, "\\mathop{\\underrightarrow{\\mathrm{lim}}}"},
    {"varprojlim", 0, "\\mathop{\\underleftarrow{\\mathrm{lim}}}"},
    {"TextOrMath", 2, "#2"},
};

const Alias *find_alias(std::string_view name) {
  for (const Alias &a : ALIASES)
    if (a.name == name)
      return &a;
  return nullptr;
}

// Expansions allowed in one formula, and how long the formula may grow by them.
constexpr int MAX_EXPANSIONS = 1000;
constexpr size_t MAX_EXPANDED_CHARS = 10 * MAX_INPUT_CHARS;

const Command *command_named(std::string_view name) {
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const Command *> m;
    for (const Command &c : COMMANDS)
      m.emplace(c.name, &c);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

bool is_line_break(std::string_view name) {
  return name == "\\" || name == "cr" || name == "newline";
}

// ------------------------------------------------------------------------------ lexing

std::optional<Cs> Parser::peek_cs() const {
  if (cur() != '\\')
    return std::nullopt;
  size_t i = pos_ + 1;
  if (i >= src_.size())
    fail(pos_, "命令不完整：\\ 后面缺少命令名");
  Cs cs{{}, pos_, 0};
  if (ascii_letter(src_[i])) {
    while (i < src_.size() && ascii_letter(src_[i]))
      cs.name += static_cast<char>(src_[i++]);
    cs.end = i;
    return cs;
  }
  cs.name = text::encode(src_[i]);
  cs.end = i + 1;
  return cs;
}

// The command a control sequence names; a starred form when one follows and exists.
const Command *Parser::find_command(Cs &cs) const {
  if (at(cs.end) == '*') {
    if (const Command *c = command_named(cs.name + "*")) {
      cs.end += 1;
      return c;
    }
  }
  return command_named(cs.name);
}

bool Parser::is_row_stop() const {
  if (eof())
    return true;
  const char32_t c = cur();
  if (c == '}' || c == '&')
    return true;
  if (c == ']' && bracket_stop_)
    return true;
  if (c == '$' && dollar_stop_)
    return true;
  if (c != '\\')
    return false;
  auto cs = peek_cs();
  return cs->name == "right" || cs->name == "middle" || cs->name == "end" ||
         (paren_stop_ && cs->name == ")") || is_line_break(cs->name);
}

void Parser::bad_stop(Expect expect, size_t open, std::string_view name) {
  const char32_t c = cur();
  std::optional<Cs> cs = c == '\\' ? peek_cs() : std::nullopt;
  const bool at_end = cs && cs->name == "end";
  if (eof() || (at_end && (expect == Expect::Brace || expect == Expect::Right ||
                           expect == Expect::Bracket))) {
    switch (expect) {
    case Expect::Brace:
      fail(open, "花括号不配对：{ 没有对应的 }");
    case Expect::Bracket:
      fail(open, "方括号不配对：[ 没有对应的 ]");
    case Expect::Right:
      fail(open, "\\left 缺少对应的 \\right");
    case Expect::Dollar:
      fail(open, "$ 没有对应的结束 $");
    case Expect::End:
      fail(open, "\\begin{" + std::string(name) + "} 缺少对应的 \\end{" + std::string(name) + "}");
    case Expect::Top:
      break;
    }
  }
  if (expect == Expect::Right)
    fail(open, "\\left 缺少对应的 \\right");
  if (expect == Expect::Dollar)
    fail(open, "$ 没有对应的结束 $");
  if (c == '}')
    fail(pos_, "花括号不配对：多余的 }");
  if (c == '&')
    fail(pos_, "& 只能用在矩阵、cases 或对齐环境里");
  if (c == '$')
    fail(pos_, "$ 只能用在 \\text 里");
  if (cs && is_line_break(cs->name))
    fail(pos_, "换行 \\\\ 只能用在环境里或公式顶层");
  if (cs && cs->name == "right")
    fail(pos_, "\\right 缺少对应的 \\left");
  if (cs && cs->name == "middle")
    fail(pos_, "\\middle 只能用在 \\left 和 \\right 之间");
  if (at_end)
    fail(pos_, "\\end 缺少对应的 \\begin");
  fail(pos_, "这里不该结束");
}

// ------------------------------------------------------------------------------ rows

std::vector<Node> Parser::parse_row() {
  Deeper guard(*this, pos_);
  std::vector<Node> items;
  std::optional<std::vector<Node>> numerator;
  std::string_view infix;
  std::string thickness;
  while (true) {
    skip_space();
    if (is_row_stop())
      break;
    if (cur() == '\\') {
      Cs cs = *peek_cs();
      const Command *c = find_command(cs);
      if (c && (c->flags & C_INFIX)) {
        if (numerator)
          fail(cs.start, "一个组里只能有一个 \\" + cs.name);
        pos_ = cs.end;
        post_process(items);
        numerator = std::move(items);
        items.clear();
        infix = c->data;
        if (infix == "above")
          thickness = width_of(read_length(cs.start), cs.start);
        continue;
      }
    }
    parse_item(items);
  }
  post_process(items);
  if (!numerator)
    return items;
  Node frac = el("mfrac", wrap(std::move(*numerator)), wrap(std::move(items)));
  std::vector<Node> out;
  if (infix == "over") {
    out.push_back(std::move(frac));
    return out;
  }
  frac.set("linethickness", infix == "above" ? thickness : "0");
  if (infix == "atop" || infix == "above") {
    out.push_back(std::move(frac));
    return out;
  }
  const bool brace = infix == "brace", brack = infix == "brack";
  Node row = element("mrow");
  row.kids.push_back(token("mo", brace ? "{" : brack ? "[" : "(", Cls::Open));
  row.kids.push_back(std::move(frac));
  row.kids.push_back(token("mo", brace ? "}" : brack ? "]" : ")", Cls::Close));
  row.flags |= F_FENCE;
  out.push_back(std::move(row));
  return out;
}

void Parser::parse_item(std::vector<Node> &items) {
  std::optional<Node> base = parse_base(false);
  if (!base)
    return;
  if (base->flags & F_REST) {
    base->flags &= ~F_REST;
    base->kids = parse_row();
    items.push_back(std::move(*base));
    return;
  }
  items.push_back(parse_scripts(std::move(*base)));
}

std::optional<Node> Parser::parse_base(bool single) {
  const char32_t c = cur();
  if (c == '{')
    return parse_group();
  if (c == '^' || c == '_') {
    Node empty = element("mrow");
    empty.flags |= F_EMPTY;
    return empty;
  }
  if (c == '\'') {
    ++pos_;
    return token("mo", "′");
  }
  if (c == '\\')
    return parse_command(single);
  return parse_char(single);
}

std::optional<Node> Parser::parse_command(bool single) {
  Cs cs = *peek_cs();
  if (expand_macro(cs, single)) {
    if (!single)
      return std::nullopt;
    return wrap(parse_group_items(pos_)); // as an argument in braces reads
  }
  if (const Symbol *s = find_symbol(cs.name)) {
    pos_ = cs.end;
    return symbol_node(*s);
  }
  const Command *c = find_command(cs);
  if (!c || !c->handler)
    fail(cs.start, "未知命令 \\" + cs.name);
  if (single && (c->handler == &Parser::h_style || c->handler == &Parser::h_color ||
                 c->handler == &Parser::h_font_switch))
    fail(cs.start, "\\" + cs.name + " 不能用作参数");
  pos_ = cs.end;
  return (this->*(c->handler))(*c, cs.start);
}

Node Parser::parse_char(bool single) {
  const size_t start = pos_;
  const char32_t c = src_[pos_++];
  if (ascii_digit(c) || (!single && c == '.' && ascii_digit(at(pos_)))) {
    std::string num(1, static_cast<char>(c));
    if (single)
      return number_node(num);
    bool point = c == '.';
    while (!eof()) {
      const char32_t d = cur();
      if (ascii_digit(d)) {
        num += static_cast<char>(d);
      } else if (d == '.' && !point && ascii_digit(at(pos_ + 1))) {
        point = true;
        num += '.';
      } else {
        break;
      }
      ++pos_;
    }
    return number_node(num);
  }
  if (ascii_letter(c)) {
    std::string word(1, static_cast<char>(c));
    if (merge_ && !single) {
      size_t end = pos_;
      while (end < src_.size() && ascii_letter(src_[end]))
        ++end;
      // the last letter keeps its own scripts
      const char32_t after = at(end);
      if (end > pos_ && (after == '^' || after == '_' || after == '\''))
        --end;
      while (pos_ < end)
        word += static_cast<char>(src_[pos_++]);
    }
    return letter_node(word);
  }
  if (c < 0x80) {
    if (c == '~')
      return space("0.3333em");
    if (c == '$')
      fail(start, "$ 只能用在 \\text 里");
    if (c == '#')
      fail(start, "不支持 # 参数");
    for (const AsciiOp &op : ASCII_OPS)
      if (op.ch == static_cast<char>(c))
        return token("mo", std::string(op.text), op.cls);
    fail(start, "不能识别的字符");
  }
  if (const Symbol *s = symbol_of_char(c))
    return symbol_node(*s);
  if (in_ranges(CJK_LETTERS, c)) {
    std::u32string run(1, c);
    while (!single && !eof() && in_ranges(CJK_LETTERS, cur()))
      run += src_[pos_++];
    return token("mi", text::encode(run));
  }
  if (in_ranges(LETTERS, c))
    return letter_node(text::encode(c));
  if (in_ranges(DIGITS, c))
    return token("mn", text::encode(c));
  Cls cls = Cls::Ord;
  if (c == 0x2212)
    cls = Cls::Bin;
  if (c == 0xFF0C || c == 0xFF1B || c == 0x3001 || c == 0x3002 || c == 0xFF1A)
    cls = Cls::Punct;
  if (c == 0xFF08 || c == 0x3010 || c == 0x300C)
    cls = Cls::Open;
  if (c == 0xFF09 || c == 0x3011 || c == 0x300D)
    cls = Cls::Close;
  return token("mo", text::encode(c), cls);
}

Node Parser::symbol_node(const Symbol &s) const {
  if (s.tok == Tok::Mo) {
    Node n = token("mo", std::string(s.ch), s.cls);
    if (s.cls == Cls::Op)
      n.flags |= F_BIGOP | (s.limits ? F_LIMITS : 0);
    return n;
  }
  Node n = token("mi", std::string(s.ch));
  // bold fonts reach Greek too; other fonts leave it as it is
  if (variant_ == "bold-italic" || (variant_ == "bold" && s.tok == Tok::MiUp))
    n.set("mathvariant", std::string(variant_));
  else if (s.tok == Tok::MiUp)
    n.set("mathvariant", "normal");
  return n;
}

Node Parser::letter_node(std::string text) const {
  Node n = token("mi", std::move(text));
  if (!variant_.empty())
    n.set("mathvariant", std::string(variant_));
  return n;
}

Node Parser::number_node(std::string text) const {
  Node n = token("mn", std::move(text));
  if (variant_ == "bold-italic")
    n.set("mathvariant", "bold");
  else if (!variant_.empty() && variant_ != "normal" && variant_ != "italic")
    n.set("mathvariant", std::string(variant_));
  return n;
}

// Scripts, primes and \limits after a base.
Node Parser::parse_scripts(Node base) {
  std::optional<Node> sub, sup;
  size_t primes = 0;
  bool explicit_limits = false;
  while (true) {
    skip_space();
    const char32_t c = cur();
    if (c == '\\') {
      Cs cs = *peek_cs();
      if (cs.name != "limits" && cs.name != "nolimits")
        break;
      if (!(base.flags & (F_BIGOP | F_FUNC)) || sub || sup || primes)
        fail(cs.start, "\\" + cs.name + " 只能紧跟在运算符后面");
      if (cs.name == "limits")
        base.flags |= F_LIMITS;
      else
        base.flags &= ~F_LIMITS;
      explicit_limits = true;
      pos_ = cs.end;
      continue;
    }
    if (c == '\'') {
      if (sup)
        fail(pos_, "重复的上标");
      ++primes;
      ++pos_;
      continue;
    }
    if (c == '^') {
      if (sup)
        fail(pos_, "重复的上标");
      const size_t at = pos_++;
      sup = parse_script_arg('^', at);
      continue;
    }
    if (c == '_') {
      if (sub)
        fail(pos_, "重复的下标");
      const size_t at = pos_++;
      sub = parse_script_arg('_', at);
      continue;
    }
    break;
  }
  if (primes) {
    static constexpr std::string_view PRIMES[] = {"′", "″", "‴", "⁗"};
    std::string mark;
    for (size_t left = primes; left > 0; left -= std::min<size_t>(left, 4))
      mark += PRIMES[std::min<size_t>(left, 4) - 1];
    Node p = token("mo", mark);
    if (sup)
      sup = el("mrow", std::move(p), std::move(*sup));
    else
      sup = std::move(p);
  }
  if (!sub && !sup)
    return base;
  if (explicit_limits && base.tag == "mo" && (base.flags & F_LIMITS))
    base.set("movablelimits", "false");
  const bool under = base.flags & F_LIMITS;
  std::string_view tag;
  if (sub && sup)
    tag = under ? "munderover" : "msubsup";
  else if (sub)
    tag = under ? "munder" : "msub";
  else
    tag = under ? "mover" : "msup";
  Node n = element(tag);
  n.flags = base.flags & (F_FUNC | F_BIGOP);
  if (base.flags & F_EMPTY)
    n.flags |= F_PRESCRIPT;
  n.kids.push_back(std::move(base));
  if (sub)
    n.kids.push_back(std::move(*sub));
  if (sup)
    n.kids.push_back(std::move(*sup));
  return n;
}

Node Parser::parse_script_arg(char32_t which, size_t at) {
  skip_space();
  if (is_row_stop() || cur() == '^' || cur() == '_')
    fail(at, which == '^' ? "^ 后面缺少上标" : "_ 后面缺少下标");
  if (cur() == '{')
    return wrap(parse_group_items(pos_));
  Deeper guard(*this, pos_);
  std::optional<Node> n = parse_base(true);
  if (!n)
    fail(at, which == '^' ? "^ 后面缺少上标" : "_ 后面缺少下标");
  return std::move(*n);
}

// One argument of a command: a group, or a single character or command.
Node Parser::parse_arg(const Command &c, size_t at) {
  skip_space();
  if (is_row_stop() || cur() == '^' || cur() == '_' || cur() == ']')
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  if (cur() == '{')
    return wrap(parse_group_items(pos_));
  Deeper guard(*this, pos_);
  std::optional<Node> n = parse_base(true);
  if (!n)
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  return std::move(*n);
}

Node Parser::parse_group() {
  const size_t open = pos_;
  Node row = element("mrow", parse_group_items(open));
  if (row.kids.empty())
    row.flags |= F_EMPTY;
  return row;
}

// The items between { and the matching }; fonts set inside stay inside.
std::vector<Node> Parser::parse_group_items(size_t open) {
  ++pos_; // {
  const std::string_view saved_variant = variant_;
  const bool saved_merge = merge_, saved_dollar = dollar_stop_, saved_bracket = bracket_stop_;
  bracket_stop_ = false;
  dollar_stop_ = false;
  std::vector<Node> items = parse_row();
  if (cur() != '}')
    bad_stop(Expect::Brace, open);
  ++pos_;
  variant_ = saved_variant;
  merge_ = saved_merge;
  dollar_stop_ = saved_dollar;
  bracket_stop_ = saved_bracket;
  return items;
}

// [ ... ] after a command, read as math; nullopt when there is none.
std::optional<Node> Parser::parse_optional() {
  skip_space();
  if (cur() != '[')
    return std::nullopt;
  const size_t open = pos_++;
  const bool saved = bracket_stop_;
  bracket_stop_ = true;
  std::vector<Node> items = parse_row();
  if (cur() != ']')
    bad_stop(Expect::Bracket, open);
  ++pos_;
  bracket_stop_ = saved;
  return wrap(std::move(items));
}

// The raw text of a {...} argument (labels, lengths, colour names, column specs).
std::string Parser::read_raw_arg(const Command &c, size_t at) {
  skip_space();
  if (cur() != '{')
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  const size_t open = pos_++;
  std::u32string raw;
  int nested = 0;
  while (true) {
    if (eof())
      fail(open, "花括号不配对：{ 没有对应的 }");
    const char32_t ch = src_[pos_++];
    if (ch == '{')
      ++nested;
    if (ch == '}' && nested-- == 0)
      break;
    raw += ch;
  }
  return text::encode(raw);
}

std::string Parser::read_env_name(size_t at, std::string_view what) {
  skip_space();
  if (cur() != '{')
    fail(at, std::string(what) + " 后面缺少环境名");
  const size_t open = pos_++;
  std::string name;
  while (!eof() && (ascii_letter(cur()) || cur() == '*'))
    name += static_cast<char>(src_[pos_++]);
  skip_space();
  if (cur() != '}') {
    if (eof())
      fail(open, "花括号不配对：{ 没有对应的 }");
    fail(pos_, "环境名写法有误");
  }
  ++pos_;
  return name;
}

// ------------------------------------------------------------------------------ post-processing

void Parser::post_process(std::vector<Node> &items) const {
  apply_prescripts(items);
  apply_functions(items);
  group_operands(items);
}

// The operand of a big operator, when it is more than one item, becomes one row: it runs to
// the next relation, punctuation or + and - outside brackets, so that the OMML side takes all
// of it as the body of its n-ary. Inner operators are grouped first.
void Parser::group_operands(std::vector<Node> &items) const {
  auto is_operator = [](const Node &n) { return (n.flags & F_BIGOP) && !(n.flags & F_FUNC); };
  if (std::none_of(items.begin(), items.end(), is_operator))
    return;
  for (size_t i = items.size(); i-- > 0;) {
    if (!is_operator(items[i]))
      continue;
    size_t end = i + 1;
    int depth = 0;
    for (; end < items.size(); ++end) {
      // a closing bracket that carries a script, as in (a+b)^2, still closes its bracket
      const Node &item = items[end];
      const bool scripted = (item.tag == "msup" || item.tag == "msub" || item.tag == "msubsup") &&
                            !item.kids.empty() && item.kids[0].cls == Cls::Close;
      const Node &nd = scripted ? item.kids[0] : item;
      if (nd.tag != "mo")
        continue;
      if (nd.cls == Cls::Open)
        ++depth;
      if (nd.cls == Cls::Close && depth-- == 0)
        break;
      if (depth > 0)
        continue;
      const bool sign = nd.cls == Cls::Bin && (nd.text == "−" || nd.text == "+" || nd.text == "±" ||
                                               nd.text == "∓" || nd.text == "-");
      if (nd.cls == Cls::Rel || nd.cls == Cls::Punct || (sign && end > i + 1))
        break;
    }
    // a chain of operators (\sum\sum) is read as a chain: only its last takes the operand; a
    // lone operand is a row too when more follows, so that the relation after it stays outside
    if (end == i + 1 || (end == i + 2 && end == items.size()) || is_operator(items[i + 1]))
      continue;
    Node row = element("mrow");
    row.kids.assign(std::make_move_iterator(items.begin() + static_cast<long>(i) + 1),
                    std::make_move_iterator(items.begin() + static_cast<long>(end)));
    items.erase(items.begin() + static_cast<long>(i) + 1, items.begin() + static_cast<long>(end));
    items.insert(items.begin() + static_cast<long>(i) + 1, std::move(row));
  }
}

bool takes_prescript(const Node &n) {
  if (n.flags & (F_PRESCRIPT | F_SPACE | F_EMPTY))
    return false;
  if (n.tag == "mo" && n.cls != Cls::Ord)
    return false;
  return true;
}

Node none() { return element("none"); }

// Scripts on an empty base followed by a base, as in {}^{14}_{6}C, become pre-scripts.
void Parser::apply_prescripts(std::vector<Node> &items) const {
  if (std::none_of(items.begin(), items.end(), [](const Node &n) { return n.flags & F_PRESCRIPT; }))
    return;
  std::vector<Node> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Node &pre = items[i];
    if (!(pre.flags & F_PRESCRIPT) || i + 1 >= items.size() || !takes_prescript(items[i + 1])) {
      out.push_back(std::move(pre));
      continue;
    }
    Node &next = items[++i];
    auto scripts = [](Node &s, Node &sub, Node &sup) {
      if (s.tag == "msub" || s.tag == "msubsup")
        sub = std::move(s.kids[1]);
      if (s.tag == "msup")
        sup = std::move(s.kids[1]);
      if (s.tag == "msubsup")
        sup = std::move(s.kids[2]);
    };
    Node pre_sub = none(), pre_sup = none();
    scripts(pre, pre_sub, pre_sup);
    Node multi = element("mmultiscripts");
    if (next.tag == "msub" || next.tag == "msup" || next.tag == "msubsup") {
      Node post_sub = none(), post_sup = none();
      scripts(next, post_sub, post_sup);
      multi.kids.push_back(std::move(next.kids[0]));
      multi.kids.push_back(std::move(post_sub));
      multi.kids.push_back(std::move(post_sup));
    } else {
      multi.kids.push_back(std::move(next));
    }
    multi.kids.push_back(element("mprescripts"));
    multi.kids.push_back(std::move(pre_sub));
    multi.kids.push_back(std::move(pre_sup));
    out.push_back(std::move(multi));
  }
  items = std::move(out);
}

// Function names take their argument: the following ordinary atoms, or one parenthesised
// group, up to the next operator, relation, punctuation, space or function. Walked from the
// right so that nested functions are applied first; each item is moved once.
void Parser::apply_functions(std::vector<Node> &items) const {
  if (std::none_of(items.begin(), items.end(), [](const Node &n) { return n.flags & F_FUNC; }))
    return;
  const size_t n = items.size();
  constexpr size_t NONE = static_cast<size_t>(-1);
  std::vector<size_t> match(n, NONE);
  std::vector<size_t> open;
  for (size_t i = 0; i < n; ++i) {
    if (items[i].tag != "mo")
      continue;
    if (items[i].cls == Cls::Open)
      open.push_back(i);
    if (items[i].cls == Cls::Close && !open.empty()) {
      match[open.back()] = i;
      open.pop_back();
    }
  }
  struct Entry {
    Node node;
    size_t first, last;
  };
  std::vector<Entry> rest; // items after the cursor, nearest at the back
  rest.reserve(n);
  for (size_t i = n; i-- > 0;) {
    if (!(items[i].flags & F_FUNC)) {
      rest.push_back({std::move(items[i]), i, i});
      continue;
    }
    std::vector<Node> arg;
    size_t last = i;
    while (!rest.empty()) {
      Entry &e = rest.back();
      const Node &nd = e.node;
      const bool first = arg.empty();
      if (first && nd.tag == "mo" && nd.cls == Cls::Open && match[e.first] != NONE) {
        const size_t close = match[e.first];
        Node group = element("mrow");
        group.flags |= F_FENCE;
        while (!rest.empty() && rest.back().first <= close) {
          group.kids.push_back(std::move(rest.back().node));
          last = rest.back().last;
          rest.pop_back();
        }
        arg.push_back(std::move(group));
        break;
      }
      if (nd.flags & (F_FUNC | F_APPLIED)) {
        if (first) {
          arg.push_back(std::move(e.node));
          last = e.last;
          rest.pop_back();
        }
        break;
      }
      if (nd.flags & (F_SPACE | F_BIGOP))
        break;
      if (nd.tag == "mo" && nd.cls != Cls::Ord) {
        const bool sign =
            nd.cls == Cls::Bin && (nd.text == "−" || nd.text == "+" || nd.text == "±");
        if (!(first && sign))
          break;
      }
      const bool fence = nd.flags & F_FENCE;
      arg.push_back(std::move(e.node));
      last = e.last;
      rest.pop_back();
      if (fence)
        break;
    }
    if (arg.empty()) {
      // nothing to apply to here: a bare name, or one that the enclosing row applies, as in
      // \mathop{\lim}\limits_{x\to0}
      rest.push_back({std::move(items[i]), i, i});
      continue;
    }
    Node head = std::move(items[i]);
    head.flags &= ~(F_FUNC | F_LIMITS | F_BIGOP);
    Node applied = element("mrow");
    applied.kids.push_back(std::move(head));
    applied.kids.push_back(token("mo", std::string(FUNCTION_APPLICATION)));
    applied.kids.push_back(wrap(std::move(arg)));
    applied.flags |= F_APPLIED;
    rest.push_back({std::move(applied), i, last});
  }
  items.clear();
  for (size_t k = rest.size(); k-- > 0;)
    items.push_back(std::move(rest[k].node));
}

// ------------------------------------------------------------------------------ handlers

// \dfrac and \tfrac set only displaystyle, for the same reason as the style switches.
std::optional<Node> Parser::h_frac(const Command &c, size_t at) {
  Node num = parse_arg(c, at);
  Node den = parse_arg(c, at);
  Node frac = el("mfrac", std::move(num), std::move(den));
  if (c.data.empty())
    return frac;
  Node style = el("mstyle", std::move(frac));
  style.set("displaystyle", c.data == "d" ? "true" : "false");
  return style;
}

std::optional<Node> Parser::h_binom(const Command &c, size_t at) {
  Node top = parse_arg(c, at);
  Node bottom = parse_arg(c, at);
  Node frac = el("mfrac", std::move(top), std::move(bottom));
  frac.set("linethickness", "0");
  Node row = element("mrow");
  row.kids.push_back(token("mo", "(", Cls::Open));
  row.kids.push_back(std::move(frac));
  row.kids.push_back(token("mo", ")", Cls::Close));
  row.flags |= F_FENCE;
  if (c.data.empty())
    return row;
  Node style = el("mstyle", std::move(row));
  style.set("displaystyle", c.data == "d" ? "true" : "false");
  return style;
}

std::optional<Node> Parser::h_sqrt(const Command &c, size_t at) {
  std::optional<Node> index = parse_optional();
  Node base = parse_arg(c, at);
  if (index)
    return el("mroot", std::move(base), std::move(*index));
  return element("msqrt", row_items(std::move(base)));
}

std::optional<Node> Parser::h_accent(const Command &c, size_t at) {
  Node base = parse_arg(c, at);
  Node mark = token("mo", std::string(c.data));
  if (c.flags & C_STRETCH)
    mark.set("stretchy", "true");
  Node n = el((c.flags & C_UNDER) ? "munder" : "mover", std::move(base), std::move(mark));
  if (!(c.flags & C_NOACCENT))
    n.set("accent", "true");
  return n;
}

std::optional<Node> Parser::h_brace(const Command &c, size_t at) {
  Node base = parse_arg(c, at);
  Node mark = token("mo", std::string(c.data));
  mark.set("stretchy", "true");
  const bool under = c.flags & C_UNDER;
  Node n = el(under ? "munder" : "mover", std::move(base), std::move(mark));
  n.set(under ? "accentunder" : "accent", "true");
  n.flags |= F_LIMITS;
  return n;
}

std::optional<Node> Parser::h_font(const Command &c, size_t at) {
  const std::string_view saved_variant = variant_;
  const bool saved_merge = merge_;
  variant_ = c.data;
  merge_ = c.flags & C_MERGE;
  Node n = parse_arg(c, at);
  variant_ = saved_variant;
  merge_ = saved_merge;
  return n;
}

std::optional<Node> Parser::h_font_switch(const Command &c, size_t) {
  variant_ = c.data;
  merge_ = c.flags & C_MERGE;
  return std::nullopt;
}

std::optional<Node> Parser::h_text(const Command &c, size_t at) {
  return wrap(parse_text_arg(c.data, at));
}

std::optional<Node> Parser::h_operatorname(const Command &c, size_t at) {
  const std::string_view saved_variant = variant_;
  const bool saved_merge = merge_;
  variant_ = "normal";
  merge_ = true;
  Node arg = parse_arg(c, at);
  variant_ = saved_variant;
  merge_ = saved_merge;
  std::vector<Node> parts = row_items(std::move(arg));
  std::string name;
  bool plain = !parts.empty();
  for (const Node &p : parts) {
    if (!(p.tag == "mi" || p.tag == "mn" || (p.tag == "mo" && p.cls == Cls::Ord)) ||
        !p.kids.empty()) {
      plain = false;
      break;
    }
    name += p.text;
  }
  Node n;
  if (plain) {
    n = token("mi", name);
    if (text::length(name) == 1)
      n.set("mathvariant", "normal");
  } else {
    // words are upright anyway; only single letters need saying so
    for (Node &p : parts)
      if (p.tag == "mi" && text::length(p.text) > 1)
        std::erase_if(p.attrs, [](const auto &a) { return a.first == "mathvariant"; });
    n = element("mrow", std::move(parts));
  }
  n.flags |= F_FUNC | ((c.flags & C_LIMITS) ? F_LIMITS : 0);
  return n;
}

std::optional<Node> Parser::h_func(const Command &c, size_t) {
  Node n = token("mi", std::string(c.data));
  n.flags |= F_FUNC | ((c.flags & C_LIMITS) ? F_LIMITS : 0);
  return n;
}

std::optional<Node> Parser::h_space(const Command &c, size_t) { return space(std::string(c.data)); }

// A length such as 1em, -0.5cm or 3mu (math units become em).
std::optional<Node> Parser::h_hspace(const Command &c, size_t at) {
  return space(width_of(text::strip(read_raw_arg(c, at)), at));
}

// Display and text style carry no scriptlevel: the OMML conversion would write an explicit
// level 0 into every script inside and show superscripts at full size.
std::optional<Node> Parser::h_style(const Command &c, size_t) {
  Node n = element("mstyle");
  n.flags |= F_REST;
  if (c.data == "display")
    n.set("displaystyle", "true");
  if (c.data == "text")
    n.set("displaystyle", "false");
  if (c.data == "script")
    n.set("displaystyle", "false").set("scriptlevel", "1");
  if (c.data == "scriptscript")
    n.set("displaystyle", "false").set("scriptlevel", "2");
  return n;
}

// A colour: a name, #hex, or [HTML]{hex}.
std::string Parser::read_color(size_t at) {
  skip_space();
  std::string model;
  if (cur() == '[') {
    const size_t open = pos_++;
    while (!eof() && cur() != ']')
      model += static_cast<char>(src_[pos_++] & 0x7F);
    if (eof())
      fail(open, "方括号不配对：[ 没有对应的 ]");
    ++pos_;
  }
  static constexpr Command COLOR{"color", nullptr, ""};
  const std::string spec = text::strip(read_raw_arg(COLOR, at));
  auto all = [&](size_t from, auto pred) {
    return from < spec.size() &&
           std::all_of(spec.begin() + from, spec.end(), [&](char ch) { return pred(ch); });
  };
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
  auto alpha = [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; };
  if (model.empty() && all(0, alpha))
    return spec;
  if (model.empty() && spec[0] == '#' && all(1, hex) && (spec.size() == 4 || spec.size() == 7))
    return spec;
  if (model == "HTML" && spec.size() == 6 && all(0, hex))
    return "#" + spec;
  fail(at, "不支持的颜色写法：" + spec);
}

std::optional<Node> Parser::h_color(const Command &, size_t at) {
  Node n = element("mstyle");
  n.set("mathcolor", read_color(at));
  n.flags |= F_REST;
  return n;
}

std::optional<Node> Parser::h_textcolor(const Command &c, size_t at) {
  std::string color = read_color(at);
  Node n = element("mstyle", row_items(parse_arg(c, at)));
  n.set("mathcolor", std::move(color));
  return n;
}

std::optional<Node> Parser::h_enclose(const Command &c, size_t at) {
  Node n = element("menclose", row_items(parse_arg(c, at)));
  n.set("notation", std::string(c.data));
  return n;
}

std::optional<Node> Parser::h_fbox(const Command &c, size_t at) {
  Node n = element("menclose", parse_text_arg("", at));
  n.set("notation", std::string(c.data));
  return n;
}

std::optional<Node> Parser::h_phantom(const Command &c, size_t at) {
  Node ph = element("mphantom", row_items(parse_arg(c, at)));
  if (c.data.empty())
    return ph;
  Node pad = el("mpadded", std::move(ph));
  if (c.data == "h")
    pad.set("height", "0").set("depth", "0");
  else
    pad.set("width", "0");
  return pad;
}

std::optional<Node> Parser::h_smash(const Command &c, size_t at) {
  skip_space();
  std::string which = "tb";
  if (cur() == '[') {
    const size_t open = pos_++;
    which.clear();
    while (!eof() && cur() != ']')
      which += static_cast<char>(src_[pos_++] & 0x7F);
    if (eof())
      fail(open, "方括号不配对：[ 没有对应的 ]");
    ++pos_;
    which = text::strip(which);
    if (which != "t" && which != "b")
      fail(open, "\\smash 的选项只能是 t 或 b");
  }
  Node pad = element("mpadded", row_items(parse_arg(c, at)));
  if (which.find('t') != std::string::npos)
    pad.set("height", "0");
  if (which.find('b') != std::string::npos)
    pad.set("depth", "0");
  return pad;
}

std::optional<Node> Parser::h_overset(const Command &c, size_t at) {
  Node script = parse_arg(c, at);
  Node base = parse_arg(c, at);
  return el(c.data == "under" ? "munder" : "mover", std::move(base), std::move(script));
}

std::optional<Node> Parser::h_xarrow(const Command &c, size_t at) {
  std::optional<Node> below = parse_optional();
  Node above = parse_arg(c, at);
  Node arrow = token("mo", std::string(c.data), Cls::Rel);
  arrow.set("stretchy", "true");
  const bool has_above = !(above.tag == "mrow" && above.kids.empty());
  Node n;
  if (below && has_above)
    n = el("munderover", std::move(arrow), std::move(*below), std::move(above));
  else if (below)
    n = el("munder", std::move(arrow), std::move(*below));
  else
    n = el("mover", std::move(arrow), std::move(above));
  n.cls = Cls::Rel;
  return n;
}

// The delimiter after \left, \right, \middle or \big; "." is the empty one.
Node Parser::read_delim(std::string_view cmd, size_t at) {
  skip_space();
  const std::string missing = "\\" + std::string(cmd) + " 后面缺少定界符";
  if (eof())
    fail(at, missing);
  std::string ch;
  if (cur() == '.') {
    ++pos_;
  } else if (cur() == '\\') {
    Cs cs = *peek_cs();
    const Symbol *s = find_symbol(cs.name);
    if (!s)
      fail(cs.start, missing);
    ch = s->ch;
    pos_ = cs.end;
  } else {
    ch = text::encode(src_[pos_++]);
  }
  if (!ch.empty()) {
    auto d = std::find_if(std::begin(DELIMS), std::end(DELIMS),
                          [&](const Delim &x) { return x.in == ch; });
    if (d == std::end(DELIMS))
      fail(at, missing);
    ch = d->out;
  }
  Node mo = token("mo", ch);
  mo.set("fence", "true").set("stretchy", "true");
  return mo;
}

std::optional<Node> Parser::h_left(const Command &, size_t at) {
  Node row = element("mrow");
  row.kids.push_back(read_delim("left", at));
  row.kids.back().cls = Cls::Open;
  Deeper guard(*this, at);
  const bool saved_bracket = bracket_stop_, saved_dollar = dollar_stop_;
  bracket_stop_ = dollar_stop_ = false;
  while (true) {
    for (Node &item : parse_row())
      row.kids.push_back(std::move(item));
    std::optional<Cs> cs = cur() == '\\' ? peek_cs() : std::nullopt;
    if (cs && cs->name == "middle") {
      pos_ = cs->end;
      row.kids.push_back(read_delim("middle", cs->start));
      row.kids.back().cls = Cls::Rel;
      continue;
    }
    if (cs && cs->name == "right") {
      pos_ = cs->end;
      row.kids.push_back(read_delim("right", cs->start));
      row.kids.back().cls = Cls::Close;
      break;
    }
    bad_stop(Expect::Right, at);
  }
  bracket_stop_ = saved_bracket;
  dollar_stop_ = saved_dollar;
  row.flags |= F_FENCE;
  row.cls = Cls::Inner;
  return row;
}

std::optional<Node> Parser::h_big(const Command &c, size_t at) {
  Node mo = read_delim(c.name, at);
  mo.attrs.clear();
  mo.set("fence", "false").set("stretchy", "true");
  mo.set("minsize", std::string(c.data)).set("maxsize", std::string(c.data));
  const char last = c.name.back();
  if (last == 'l')
    mo.cls = Cls::Open;
  else if (last == 'r')
    mo.cls = Cls::Close;
  else if (last == 'm')
    mo.cls = Cls::Rel;
  else if (mo.text == "(" || mo.text == "[" || mo.text == "{" || mo.text == "<")
    mo.cls = Cls::Open;
  else if (mo.text == ")" || mo.text == "]" || mo.text == "}" || mo.text == ">")
    mo.cls = Cls::Close;
  else
    mo.cls = Cls::Ord;
  if (mo.text.empty())
    mo.cls = Cls::Ord;
  return mo;
}

// A commutative diagram as the matrix of its objects and arrows: @>a>b> and @<a<b< are
// arrows between the objects of a row, @VaVbV and @AaAbA the arrows of the row between two
// object rows, @= and @| equals signs, @. no arrow.
std::u32string Parser::diagram_as_matrix(size_t at) {
  const std::u32string end = U"\\end{CD}";
  const size_t stop = src_.find(end, pos_);
  if (stop == std::u32string::npos)
    fail(at, "\\begin{CD} 缺少对应的 \\end{CD}");
  const std::u32string body = src_.substr(pos_, stop - pos_);
  pos_ = stop + end.size();
  auto bad = [&] { fail(at, "CD 里的箭头写法有误：@ 后面要跟 > < V A = | ."); };
  std::u32string out = U"\\begin{matrix}";
  size_t i = 0;
  while (i <= body.size()) {
    // one row: the text between arrows, and the arrows
    std::vector<std::u32string> objects(1), arrows;
    bool vertical = false;
    for (; i < body.size() && body.compare(i, 2, U"\\\\") != 0; ++i) {
      if (body[i] != U'@') {
        objects.back() += body[i];
        continue;
      }
      if (++i == body.size())
        bad();
      const char32_t kind = body[i];
      std::u32string label[2];
      if (kind == U'>' || kind == U'<' || kind == U'V' || kind == U'A') {
        for (std::u32string &l : label) {
          const size_t close = body.find(kind, i + 1);
          if (close == std::u32string::npos)
            bad();
          l = body.substr(i + 1, close - i - 1);
          i = close;
        }
      } else if (kind != U'=' && kind != U'|' && kind != U'.') {
        bad();
      }
      vertical = vertical || kind == U'V' || kind == U'A' || kind == U'|';
      std::u32string arrow;
      if (kind == U'>' || kind == U'<')
        arrow = (kind == U'>' ? U"\\xrightarrow" : U"\\xleftarrow") +
                (label[1].empty() ? U"" : U"[" + label[1] + U"]") + U"{" + label[0] + U"}";
      else if (kind == U'V' || kind == U'A')
        arrow = U"{\\scriptstyle " + label[0] + U"}" +
                (kind == U'V' ? U"\\downarrow" : U"\\uparrow") + U"{\\scriptstyle " + label[1] +
                U"}";
      else if (kind == U'=')
        arrow = U"=";
      else if (kind == U'|')
        arrow = U"\\Vert";
      arrows.push_back(std::move(arrow));
      objects.emplace_back();
    }
    // objects and arrows alternate; an arrow row sets its arrows under the objects
    std::vector<std::u32string> cells;
    if (vertical)
      for (size_t k = 0; k < arrows.size(); ++k) {
        if (k > 0)
          cells.emplace_back();
        cells.push_back(arrows[k]);
      }
    else
      for (size_t k = 0; k < objects.size(); ++k) {
        if (k > 0)
          cells.push_back(arrows[k - 1]);
        cells.push_back(U"{" + objects[k] + U"}");
      }
    for (size_t k = 0; k < cells.size(); ++k)
      out += (k > 0 ? U"&" : U"") + cells[k];
    if (i >= body.size())
      break;
    out += U"\\\\";
    i += 2;
  }
  return out + U"\\end{matrix}";
}

std::optional<Node> Parser::h_begin(const Command &, size_t at) {
  const std::string name = read_env_name(at, "\\begin");
  if (name == "CD") {
    splice(at, pos_, diagram_as_matrix(at), true);
    return std::nullopt;
  }
  const Env *env = find_env(name);
  if (!env)
    fail(at, "未知环境 " + name);
  std::string spec;
  if (env->flags & (E_SPEC | E_COUNT)) {
    static constexpr Command BEGIN{"begin", nullptr, ""};
    spec = read_raw_arg(BEGIN, at);
    if (env->flags & E_COUNT)
      spec.clear();
  }
  if (env->flags & E_OPTALIGN) {
    // The alignment only places cells; the cells themselves are all kept.
    skip_space();
    if (cur() == '[') {
      const size_t open = pos_;
      while (!eof() && cur() != ']')
        ++pos_;
      if (eof())
        fail(open, "方括号不配对：[ 没有对应的 ]");
      ++pos_;
    }
  }
  Deeper guard(*this, at);
  std::vector<Row> rows = parse_rows(Expect::End, name, at, env->flags & E_TAGS);
  return build_table(*env, std::move(rows), spec, at);
}

std::optional<Node> Parser::h_substack(const Command &c, size_t at) {
  skip_space();
  if (cur() != '{')
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  const size_t open = pos_++;
  Deeper guard(*this, at);
  std::vector<Row> rows = parse_rows(Expect::Brace, "", open, false);
  static constexpr Env SUBSTACK{"substack", EnvKind::Array, "", ""};
  return build_table(SUBSTACK, std::move(rows), "c", at);
}

std::optional<Node> Parser::h_not(const Command &, size_t at) {
  skip_space();
  if (is_row_stop())
    fail(at, "\\not 后面缺少关系符");
  std::optional<Node> next = parse_base(true);
  if (!next || !is_token(*next) || next->text.empty() || !next->kids.empty())
    fail(at, "\\not 后面缺少关系符");
  std::string negated;
  for (const auto &[plain, neg] : NEGATIONS)
    if (plain == next->text)
      negated = neg;
  if (negated.empty())
    negated = next->text + "\u0338";
  return token("mo", negated, Cls::Rel);
}

std::optional<Node> Parser::h_prescript(const Command &c, size_t at) {
  Node sup = parse_arg(c, at);
  Node sub = parse_arg(c, at);
  Node base = parse_arg(c, at);
  auto or_none = [](Node n) { return (n.tag == "mrow" && n.kids.empty()) ? none() : n; };
  return el("mmultiscripts", std::move(base), element("mprescripts"), or_none(std::move(sub)),
            or_none(std::move(sup)));
}

std::optional<Node> Parser::h_mathclass(const Command &c, size_t at) {
  Node n = parse_arg(c, at);
  static constexpr std::pair<std::string_view, Cls> CLASSES[] = {
      {"op", Cls::Op},     {"bin", Cls::Bin},     {"rel", Cls::Rel},     {"ord", Cls::Ord},
      {"open", Cls::Open}, {"close", Cls::Close}, {"punct", Cls::Punct}, {"inner", Cls::Inner},
  };
  for (const auto &[name, cls] : CLASSES)
    if (name == c.data)
      n.cls = cls;
  if (n.cls == Cls::Op)
    n.flags |= F_BIGOP | F_LIMITS;
  return n;
}

std::optional<Node> Parser::h_mod(const Command &c, size_t at) {
  Node word = token("mi", "mod");
  if (c.data == "b") {
    Node n = el("mrow", space("0.2222em"), std::move(word), space("0.2222em"));
    n.cls = Cls::Bin;
    return n;
  }
  Node arg = parse_arg(c, at);
  if (c.data == "m")
    return el("mrow", space("1em"), std::move(word), space("0.3333em"), std::move(arg));
  Node inner = element("mrow");
  inner.kids.push_back(token("mo", "(", Cls::Open));
  if (c.data == "p") {
    inner.kids.push_back(std::move(word));
    inner.kids.push_back(space("0.3333em"));
  }
  inner.kids.push_back(std::move(arg));
  inner.kids.push_back(token("mo", ")", Cls::Close));
  inner.flags |= F_FENCE;
  return el("mrow", space("1em"), std::move(inner));
}

std::optional<Node> Parser::h_tag(const Command &c, size_t at) {
  if (!tag_slot_)
    fail(at, "\\tag 只能用在公式顶层或对齐环境的行里");
  if (*tag_slot_)
    fail(at, "一行只能有一个 \\tag");
  std::vector<Node> label = parse_text_arg("", at);
  if (c.data == "()") {
    if (label.size() == 1 && label[0].tag == "mtext" && label[0].attrs.empty()) {
      label[0].text = "(" + label[0].text + ")";
    } else {
      label.insert(label.begin(), token("mtext", "("));
      label.push_back(token("mtext", ")"));
    }
  }
  *tag_slot_ = wrap(std::move(label));
  return std::nullopt;
}

std::optional<Node> Parser::h_skip_arg(const Command &c, size_t at) {
  read_raw_arg(c, at);
  return std::nullopt;
}

std::optional<Node> Parser::h_nothing(const Command &, size_t) { return std::nullopt; }

std::optional<Node> Parser::h_misplaced(const Command &c, size_t at) {
  if (c.data == "limits" || c.data == "nolimits")
    fail(at, "\\" + std::string(c.data) + " 只能紧跟在运算符后面");
  pos_ = at;
  bad_stop(Expect::Top, at);
}

// ------------------------------------------------------------------------------ sizes, boxes

std::optional<Node> Parser::h_size(const Command &c, size_t) {
  Node n = element("mstyle");
  n.set("mathsize", std::string(c.data));
  n.flags |= F_REST;
  return n;
}

// A length as TeX reads it after \kern and kin: braced, or a number and its unit.
std::string Parser::read_length(size_t at) {
  skip_space();
  if (cur() == '{') {
    static constexpr Command LENGTH{"kern", nullptr, ""};
    return text::strip(read_raw_arg(LENGTH, at));
  }
  std::string raw;
  if (cur() == '-' || cur() == '+')
    raw += static_cast<char>(src_[pos_++]);
  while (!eof() && (ascii_digit(cur()) || cur() == '.'))
    raw += static_cast<char>(src_[pos_++]);
  skip_space();
  for (int i = 0; i < 2 && !eof() && ascii_letter(cur()); ++i)
    raw += static_cast<char>(src_[pos_++]);
  return raw;
}

// The MathML width of a TeX length; mu (eighteenths of an em) become em.
std::string Parser::width_of(const std::string &raw, size_t at) const {
  size_t i = 0;
  if (i < raw.size() && (raw[i] == '-' || raw[i] == '+'))
    ++i;
  const size_t digits_at = i;
  bool point = false;
  while (i < raw.size() &&
         (ascii_digit(static_cast<unsigned char>(raw[i])) || (raw[i] == '.' && !point))) {
    point = point || raw[i] == '.';
    ++i;
  }
  const std::string number = raw.substr(0, i);
  std::string unit = text::strip(raw.substr(i));
  static constexpr std::string_view UNITS[] = {"em", "ex", "pt", "pc", "mm", "cm",
                                               "in", "px", "bp", "dd", "mu"};
  const bool known = std::find(std::begin(UNITS), std::end(UNITS), unit) != std::end(UNITS);
  if (i == digits_at || number == "." || number == "-." || !known)
    fail(at, "长度写法有误：" + raw);
  if (unit == "mu") {
    const double em = std::stod(number) / 18.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4gem", em);
    return buf;
  }
  return number + unit;
}

std::optional<Node> Parser::h_kern(const Command &, size_t at) {
  return space(width_of(read_length(at), at));
}

// \rlap and kin: content that takes no width, to the right, left or centre of where it stands.
std::optional<Node> Parser::h_lap(const Command &c, size_t at) {
  const bool in_text = c.data.size() > 1;
  Node pad = element("mpadded", in_text ? parse_text_arg("", at) : row_items(parse_arg(c, at)));
  pad.set("width", "0");
  if (c.data[0] == 'l')
    pad.set("lspace", "-1width");
  if (c.data[0] == 'c')
    pad.set("lspace", "-0.5width");
  return pad;
}

std::optional<Node> Parser::h_raisebox(const Command &c, size_t at) {
  std::string lift = width_of(text::strip(read_raw_arg(c, at)), at);
  Node pad = element("mpadded", parse_text_arg("", at));
  pad.set("voffset", lift);
  return pad;
}

std::optional<Node> Parser::h_rule(const Command &c, size_t at) {
  std::optional<std::string> lift;
  skip_space();
  if (cur() == '[') {
    const size_t open = pos_++;
    std::string raw;
    while (!eof() && cur() != ']')
      raw += static_cast<char>(src_[pos_++] & 0x7F);
    if (eof())
      fail(open, "方括号不配对：[ 没有对应的 ]");
    ++pos_;
    lift = width_of(text::strip(raw), at);
  }
  std::string width = width_of(text::strip(read_raw_arg(c, at)), at);
  std::string height = width_of(text::strip(read_raw_arg(c, at)), at);
  Node n = element("mspace");
  n.set("width", std::move(width)).set("height", std::move(height));
  n.set("mathbackground", "black");
  if (!lift)
    return n;
  Node pad = el("mpadded", std::move(n));
  pad.set("voffset", *lift);
  return pad;
}

std::optional<Node> Parser::h_colorbox(const Command &, size_t at) {
  std::string color = read_color(at);
  Node n = element("mstyle", parse_text_arg("", at));
  n.set("mathbackground", std::move(color));
  return n;
}

std::optional<Node> Parser::h_fcolorbox(const Command &, size_t at) {
  std::string frame = read_color(at);
  std::string color = read_color(at);
  Node box = element("menclose", parse_text_arg("", at));
  box.set("notation", "box").set("mathcolor", std::move(frame));
  box.set("mathbackground", std::move(color));
  return box;
}

std::optional<Node> Parser::h_named_color(const Command &c, size_t at) {
  Node n = element("mstyle", row_items(parse_arg(c, at)));
  n.set("mathcolor", std::string(c.data));
  return n;
}

// \genfrac{left}{right}{thickness}{style}{numerator}{denominator}
std::optional<Node> Parser::h_genfrac(const Command &c, size_t at) {
  std::string fences[2];
  for (std::string &f : fences) {
    f = text::strip(text::encode(read_macro_arg(at)));
    if (f.size() > 1 && f[0] == '\\') {
      const Symbol *s = find_symbol(f.substr(1));
      f = s ? std::string(s->ch) : f.substr(1, 1); // \{ and \} stand for the brace itself
    }
    if (f == ".")
      f.clear();
  }
  const std::string thickness = text::strip(read_raw_arg(c, at));
  const std::string style = text::strip(read_raw_arg(c, at));
  if (!style.empty() && (style.size() != 1 || style[0] < '0' || style[0] > '3'))
    fail(at, "\\genfrac 的样式只能是 0 到 3");
  Node top = parse_arg(c, at);
  Node bottom = parse_arg(c, at);
  Node frac = el("mfrac", std::move(top), std::move(bottom));
  if (!thickness.empty())
    frac.set("linethickness", width_of(thickness, at));
  Node n = std::move(frac);
  if (!fences[0].empty() || !fences[1].empty()) {
    Node row = element("mrow");
    if (!fences[0].empty())
      row.kids.push_back(token("mo", fences[0], Cls::Open));
    row.kids.push_back(std::move(n));
    if (!fences[1].empty())
      row.kids.push_back(token("mo", fences[1], Cls::Close));
    row.flags |= F_FENCE;
    n = std::move(row);
  }
  if (style.empty())
    return n;
  Node st = el("mstyle", std::move(n));
  st.set("displaystyle", style == "0" ? "true" : "false");
  if (style > "1")
    st.set("scriptlevel", style == "2" ? "1" : "2");
  return st;
}

// \char65, \char"41, \char'101: the character of that code.
std::optional<Node> Parser::h_char(const Command &, size_t at) {
  skip_space();
  int base = 10;
  if (cur() == '"' || cur() == '\'') {
    base = cur() == '"' ? 16 : 8;
    ++pos_;
  }
  uint32_t code = 0;
  size_t digits = 0;
  while (!eof()) {
    const char32_t d = cur();
    int v = d >= '0' && d <= '9'   ? int(d - '0')
            : d >= 'a' && d <= 'f' ? int(d - 'a' + 10)
            : d >= 'A' && d <= 'F' ? int(d - 'A' + 10)
                                   : 99;
    if (v >= base)
      break;
    code = code * base + v;
    ++pos_;
    if (++digits > 8 || code > 0x10FFFF)
      fail(at, "\\char 的字符编码太大");
  }
  if (digits == 0 || !xml_allowed(code) || (code >= 0xD800 && code <= 0xDFFF))
    fail(at, "\\char 后面要跟一个有效的字符编码");
  return token("mi", text::encode(static_cast<char32_t>(code)));
}

// \verb|...|: the characters between the two marks, as they stand.
std::optional<Node> Parser::h_verb(const Command &, size_t at) {
  if (cur() == '*')
    ++pos_;
  if (eof() || text::is_space(cur()))
    fail(at, "\\verb 后面缺少分隔符");
  const char32_t mark = src_[pos_++];
  std::u32string body;
  while (!eof() && cur() != mark)
    body += src_[pos_++];
  if (eof())
    fail(at, "\\verb 的内容没有结束");
  ++pos_;
  std::string s;
  for (char32_t ch : body)
    s += ch == ' ' ? std::string(NBSP) : text::encode(ch);
  Node t = token("mtext", std::move(s));
  t.set("mathvariant", "monospace");
  return t;
}

// \mathchoice{display}{text}{script}{scriptscript}: the formula's own style picks one.
std::optional<Node> Parser::h_mathchoice(const Command &c, size_t at) {
  Node choices[4] = {parse_arg(c, at), parse_arg(c, at), parse_arg(c, at), parse_arg(c, at)};
  return std::move(choices[display_ ? 0 : 1]);
}

std::optional<Node> Parser::h_group(const Command &c, size_t at) { return parse_arg(c, at); }

// ------------------------------------------------------------------------------ macros

// A macro argument: a braced group without its braces, a control sequence, or one character.
std::u32string Parser::read_macro_arg(size_t at) {
  skip_space();
  if (eof() || cur() == '}')
    fail(at, "宏缺少参数");
  const size_t from = pos_;
  if (cur() == '{') {
    int nested = 0;
    while (true) {
      if (eof())
        fail(from, "花括号不配对：{ 没有对应的 }");
      const char32_t ch = src_[pos_++];
      if (ch == '\\' && !eof()) {
        ++pos_;
        continue;
      }
      if (ch == '{')
        ++nested;
      if (ch == '}' && --nested == 0)
        break;
    }
    return src_.substr(from + 1, pos_ - from - 2);
  }
  if (cur() == '\\') {
    Cs cs = *peek_cs();
    pos_ = cs.end;
    return src_.substr(from, pos_ - from);
  }
  return std::u32string(1, src_[pos_++]);
}

// The name a definition defines: \name or {\name}.
std::string Parser::read_macro_name(size_t at, std::string_view what) {
  skip_space();
  const bool braced = cur() == '{';
  if (braced) {
    ++pos_;
    skip_space();
  }
  if (cur() != '\\')
    fail(at, "\\" + std::string(what) + " 后面要跟命令名");
  Cs cs = *peek_cs();
  pos_ = cs.end;
  if (braced) {
    skip_space();
    if (cur() != '}')
      fail(at, "\\" + std::string(what) + " 后面要跟命令名");
    ++pos_;
  }
  return cs.name;
}

// Replaces src_[from, to) by text, as a group where one item is expected.
void Parser::splice(size_t from, size_t to, std::u32string text, bool single) {
  if (++expansions_ > MAX_EXPANSIONS ||
      src_.size() - (to - from) + text.size() > MAX_EXPANDED_CHARS)
    fail(from, "宏展开太多：最多展开 " + std::to_string(MAX_EXPANSIONS) + " 次");
  if (single)
    text = U"{" + text + U"}";
  src_.replace(from, to - from, text);
  pos_ = from;
}

// Expands a macro the formula defined or one of the aliases; false for any other command.
bool Parser::expand_macro(const Cs &cs, bool single) {
  const Macro *user = nullptr;
  if (auto it = macros_.find(cs.name); it != macros_.end())
    user = &it->second;
  const Alias *alias = user ? nullptr : find_alias(cs.name);
  if (!user && !alias)
    return false;
  const Macro m = user ? *user : Macro{alias->args, std::nullopt, text::decode(alias->body)};
  pos_ = cs.end;
  std::vector<std::u32string> args;
  if (m.first_default) {
    skip_space();
    if (cur() == '[') {
      const size_t open = pos_++;
      std::u32string opt;
      while (!eof() && cur() != ']')
        opt += src_[pos_++];
      if (eof())
        fail(open, "方括号不配对：[ 没有对应的 ]");
      ++pos_;
      args.push_back(std::move(opt));
    } else {
      args.push_back(*m.first_default);
    }
  }
  while (static_cast<int>(args.size()) < m.args)
    args.push_back(read_macro_arg(cs.start));
  std::u32string out;
  for (size_t i = 0; i < m.body.size(); ++i) {
    const char32_t ch = m.body[i];
    if (ch == '#' && i + 1 < m.body.size()) {
      const char32_t n = m.body[i + 1];
      if (n == '#') {
        out += '#';
        ++i;
        continue;
      }
      if (n >= '1' && n <= '9' && static_cast<int>(n - '0') <= m.args) {
        out += args[n - '1'];
        ++i;
        continue;
      }
    }
    out += ch;
  }
  splice(cs.start, pos_, std::move(out), single);
  return true;
}

// \expandafter\a\b: \b is expanded once before \a is read.
std::optional<Node> Parser::h_expandafter(const Command &, size_t at) {
  skip_space();
  if (eof())
    return std::nullopt;
  const size_t first = pos_;
  const std::u32string held = read_macro_arg(at);
  skip_space();
  if (std::optional<Cs> next = peek_cs(); next && !eof())
    expand_macro(*next, false);
  const std::u32string braced = src_[first] == '{' ? U"{" + held + U"}" : held;
  splice(first, pos_, braced, false);
  return std::nullopt;
}

// \newcommand{\name}[n][default]{body}, \renewcommand, \providecommand, \def\name#1#2{body},
// \let\name\other (or \let\name=\other).
std::optional<Node> Parser::h_define(const Command &c, size_t at) {
  const std::string what(c.name);
  const std::string name = read_macro_name(at, what);
  if (name == "begin" || name == "end" || name == "left" || name == "right")
    fail(at, "不能重新定义 \\" + name);
  const bool defined =
      macros_.count(name) || find_symbol(name) || command_named(name) || find_alias(name);
  Macro m;
  if (c.data == "futurelet") {
    // \futurelet\name A B: \name stands for B, then A and B are read as they are
    skip_space();
    const size_t first = pos_;
    const std::u32string held = read_macro_arg(at);
    skip_space();
    const size_t after = pos_;
    m.body = eof() ? std::u32string() : read_macro_arg(at);
    // looking ahead at the name itself keeps what it meant; a name that meant nothing yet
    // stands for nothing, as \relax would
    if (m.body != U"\\" + text::decode(name))
      macros_[name] = std::move(m);
    else if (!defined)
      macros_[name] = Macro{};
    splice(first, after, src_[first] == '{' ? U"{" + held + U"}" : held, false);
    return std::nullopt;
  }
  if (c.data == "let") {
    skip_space();
    if (cur() == '=')
      ++pos_;
    skip_space();
    if (cur() != '\\')
      fail(at, "\\let 后面要跟两个命令名");
    m.body = read_macro_arg(at);
    if (m.body == U"\\" + text::decode(name))
      return std::nullopt;
  } else if (c.data == "def") {
    skip_space();
    while (cur() == '#') {
      if (this->at(pos_ + 1) != static_cast<char32_t>('1' + m.args))
        fail(at, "\\" + what + " 只支持 #1#2… 这样的参数");
      pos_ += 2;
      ++m.args;
      skip_space();
    }
    if (cur() != '{')
      fail(at, "\\" + what + " 缺少定义的内容");
    m.body = read_macro_arg(at);
  } else {
    skip_space();
    if (cur() == '[') {
      const size_t open = pos_++;
      std::string count;
      while (!eof() && cur() != ']')
        count += static_cast<char>(src_[pos_++] & 0x7F);
      if (eof())
        fail(open, "方括号不配对：[ 没有对应的 ]");
      ++pos_;
      count = text::strip(count);
      if (count.size() != 1 || count[0] < '0' || count[0] > '9')
        fail(at, "\\" + what + " 的参数个数只能是 0 到 9");
      m.args = count[0] - '0';
      skip_space();
      if (cur() == '[') {
        const size_t open2 = pos_++;
        std::u32string opt;
        while (!eof() && cur() != ']')
          opt += src_[pos_++];
        if (eof())
          fail(open2, "方括号不配对：[ 没有对应的 ]");
        ++pos_;
        if (m.args == 0)
          fail(at, "\\" + what + " 没有参数，不能有默认值");
        m.first_default = std::move(opt);
      }
    }
    skip_space();
    if (cur() != '{')
      fail(at, "\\" + what + " 缺少定义的内容");
    m.body = read_macro_arg(at);
    if (c.data == "new" && defined)
      fail(at, "\\newcommand 不能重新定义已有的命令 \\" + name + "，请用 \\renewcommand");
    if (c.data == "provide" && defined)
      return std::nullopt;
  }
  macros_[name] = std::move(m);
  return std::nullopt;
}

// ------------------------------------------------------------------------------ text mode

std::vector<Node> Parser::parse_text_arg(std::string_view variant, size_t at) {
  skip_space();
  std::vector<Node> out;
  if (eof() || cur() == '}')
    fail(at, "缺少文字参数");
  if (cur() != '{') {
    // one character, as TeX reads an argument without braces
    if (cur() == '\\')
      fail(at, "文字参数要用 { } 括起来");
    Node t = token("mtext", text::encode(src_[pos_++]));
    if (!variant.empty())
      t.set("mathvariant", std::string(variant));
    out.push_back(std::move(t));
    return out;
  }
  const size_t open = pos_++;
  Deeper guard(*this, open);
  parse_text_body(out, variant, open);
  return out;
}

void Parser::parse_text_body(std::vector<Node> &out, std::string_view variant, size_t open) {
  std::u32string buf;
  auto flush = [&] {
    if (buf.empty())
      return;
    std::string s;
    for (char32_t ch : buf)
      s += ch == ' ' ? std::string(NBSP) : text::encode(ch);
    Node t = token("mtext", std::move(s));
    if (!variant.empty())
      t.set("mathvariant", std::string(variant));
    out.push_back(std::move(t));
    buf.clear();
  };
  auto add_space = [&] {
    if (buf.empty() || buf.back() != ' ')
      buf += ' ';
  };
  int nested = 0;
  while (true) {
    if (eof())
      fail(open, "花括号不配对：{ 没有对应的 }");
    const char32_t c = cur();
    if (c == '}') {
      ++pos_;
      if (nested == 0)
        break;
      --nested;
      --depth_;
      continue;
    }
    if (c == '{') {
      // an inner group counts as a level of nesting until its } is read
      if (++depth_ > MAX_DEPTH)
        fail(pos_, "嵌套太深：最多 " + std::to_string(MAX_DEPTH) + " 层");
      ++pos_;
      ++nested;
      continue;
    }
    // math inside the text, between $ and $ or \( and \)
    const bool paren = c == '\\' && peek_cs()->name == "(";
    if (c == '$' || paren) {
      flush();
      const size_t open_at = pos_;
      pos_ = paren ? peek_cs()->end : pos_ + 1;
      const bool saved = dollar_stop_, saved_paren = paren_stop_, saved_bracket = bracket_stop_;
      const std::string_view saved_variant = variant_;
      const bool saved_merge = merge_;
      dollar_stop_ = !paren;
      paren_stop_ = paren;
      bracket_stop_ = false;
      variant_ = "";
      merge_ = false;
      std::vector<Node> math = parse_row();
      if (paren && (cur() != '\\' || peek_cs()->name != ")"))
        fail(open_at, "\\( 没有对应的 \\)");
      if (!paren && cur() != '$')
        bad_stop(Expect::Dollar, open_at);
      pos_ = paren ? peek_cs()->end : pos_ + 1;
      dollar_stop_ = saved;
      paren_stop_ = saved_paren;
      bracket_stop_ = saved_bracket;
      variant_ = saved_variant;
      merge_ = saved_merge;
      for (Node &m : math)
        out.push_back(std::move(m));
      continue;
    }
    if (c == '\\') {
      Cs cs = *peek_cs();
      static constexpr std::pair<std::string_view, std::string_view> LITERALS[] = {
          {"{", "{"},
          {"}", "}"},
          {"%", "%"},
          {"&", "&"},
          {"#", "#"},
          {"$", "$"},
          {"_", "_"},
          {"textbackslash", "\\"},
          {"ldots", "…"},
          {"dots", "…"},
          {"textasciitilde", "~"},
          {"textasciicircum", "^"},
          {"textdegree", "°"},
          {"textbar", "|"},
          {"textbardbl", "‖"},
          {"textbraceleft", "{"},
          {"textbraceright", "}"},
          {"textdagger", "†"},
          {"textdaggerdbl", "‡"},
          {"textdollar", "$"},
          {"textellipsis", "…"},
          {"textgreater", ">"},
          {"textless", "<"},
          {"textunderscore", "_"},
          {"textregistered", "®"},
          {"textcopyright", "©"},
          {"copyright", "©"},
          {"textsterling", "£"},
          {"pounds", "£"},
          {"S", "§"},
          {"P", "¶"},
          {"ss", "ß"},
          {"o", "ø"},
          {"O", "Ø"},
          {"i", "ı"},
          {"j", "ȷ"},
          {"l", "ł"},
          {"L", "Ł"},
          {"ae", "æ"},
          {"AE", "Æ"},
          {"oe", "œ"},
          {"OE", "Œ"},
          {"aa", "å"},
          {"AA", "Å"},
      };
      // accents over the next letter, written as the letter and its combining mark
      static constexpr std::pair<std::string_view, std::string_view> ACCENTS[] = {
          {"'", "\u0301"}, {"`", "\u0300"}, {"^", "\u0302"}, {"\"", "\u0308"},
          {"~", "\u0303"}, {"=", "\u0304"}, {".", "\u0307"}, {"u", "\u0306"},
          {"v", "\u030C"}, {"H", "\u030B"}, {"c", "\u0327"}, {"r", "\u030A"},
      };
      auto accent = std::find_if(std::begin(ACCENTS), std::end(ACCENTS),
                                 [&](const auto &a) { return a.first == cs.name; });
      if (accent != std::end(ACCENTS)) {
        pos_ = cs.end;
        skip_space();
        std::u32string letter;
        if (cur() == '{') {
          const size_t open = pos_++;
          while (!eof() && cur() != '}')
            letter += src_[pos_++];
          if (eof())
            fail(open, "花括号不配对：{ 没有对应的 }");
          ++pos_;
        } else if (!eof() && cur() != '\\' && cur() != '}') {
          letter += src_[pos_++];
        }
        if (letter.empty() || letter.find(U'\\') != std::u32string::npos)
          fail(cs.start, "\\" + cs.name + " 后面要跟一个字母");
        buf += letter + text::decode(accent->second);
        continue;
      }
      auto lit = std::find_if(std::begin(LITERALS), std::end(LITERALS),
                              [&](const auto &l) { return l.first == cs.name; });
      if (lit != std::end(LITERALS)) {
        pos_ = cs.end;
        if (ascii_letter(cs.name[0]))
          skip_space();
        buf += text::decode(lit->second);
        continue;
      }
      if (cs.name == " ") {
        pos_ = cs.end;
        add_space();
        continue;
      }
      const Command *cmd = find_command(cs);
      if (cmd && cmd->handler == &Parser::h_text) {
        flush();
        pos_ = cs.end;
        const std::string_view v = cmd->data.empty() ? variant : cmd->data;
        for (Node &n : parse_text_arg(v, cs.start))
          out.push_back(std::move(n));
        continue;
      }
      if (cmd && (cmd->handler == &Parser::h_space || cmd->handler == &Parser::h_hspace ||
                  cmd->handler == &Parser::h_kern)) {
        flush();
        if (cmd->handler != &Parser::h_space) {
          pos_ = cs.end;
          out.push_back(*(this->*(cmd->handler))(*cmd, cs.start));
          continue;
        }
        pos_ = cs.end;
        if (ascii_letter(cs.name[0]))
          skip_space();
        out.push_back(space(std::string(cmd->data)));
        continue;
      }
      fail(cs.start, "文字里不支持命令 \\" + cs.name);
    }
    ++pos_;
    if (text::is_space(c))
      add_space();
    else if (c == '~')
      buf += 0xA0;
    else
      buf += c;
  }
  flush();
}

// ------------------------------------------------------------------------------ tables

// Column alignments of an array spec, and whether a rule stands before each column:
// l c r, | and :, p{..} m{..} b{..} (left), @{..} and !{..} (skipped), *{n}{spec}.
struct Columns {
  std::vector<std::string_view> align;
  std::vector<bool> solid;
  bool pending = false;
  size_t steps = 0; // bounds the work of nested repeats such as *{999}{*{999}{@{}}}
};

constexpr size_t MAX_COLUMNS = 256;
constexpr size_t MAX_SPEC_STEPS = 8192;

// The text inside the {...} that starts at or after i (spaces skipped); i ends on its }.
bool read_braced(std::u32string_view s, size_t &i, std::u32string_view &inner) {
  while (i < s.size() && text::is_space(s[i]))
    ++i;
  if (i >= s.size() || s[i] != '{')
    return false;
  int nest = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] == '{')
      ++nest;
    if (s[j] == '}' && --nest == 0) {
      inner = s.substr(i + 1, j - i - 1);
      i = j;
      return true;
    }
  }
  return false;
}

bool read_columns(std::u32string_view s, Columns &out, int nest) {
  if (nest > 3 || ++out.steps > MAX_SPEC_STEPS)
    return false;
  auto push = [&](std::string_view a) {
    out.align.push_back(a);
    out.solid.push_back(out.pending);
    out.pending = false;
    return out.align.size() <= MAX_COLUMNS;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    std::u32string_view inner;
    if (++out.steps > MAX_SPEC_STEPS)
      return false;
    if (text::is_space(ch))
      continue;
    if (ch == '|' || ch == ':') {
      out.pending = true;
      continue;
    }
    bool ok = true;
    if (ch == 'l')
      ok = push("left");
    else if (ch == 'c')
      ok = push("center");
    else if (ch == 'r')
      ok = push("right");
    else if (ch == 'p' || ch == 'm' || ch == 'b')
      ok = read_braced(s, ++i, inner) && push("left");
    else if (ch == '@' || ch == '!')
      ok = read_braced(s, ++i, inner);
    else if (ch == '*') {
      std::u32string_view count, sub;
      ok = read_braced(s, ++i, count) && read_braced(s, ++i, sub);
      const std::string digits = text::strip(text::encode(count));
      ok = ok && !digits.empty() && digits.size() <= 3 &&
           std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
      for (int k = ok ? std::stoi(digits) : 0; ok && k > 0; --k)
        ok = read_columns(sub, out, nest + 1);
    } else
      ok = false;
    if (!ok)
      return false;
  }
  return true;
}

// Rows of cells up to \end{name} (or the closing } of \substack, or the end of the formula).
std::vector<Row> Parser::parse_rows(Expect expect, std::string_view name, size_t open, bool tags) {
  std::vector<Row> rows;
  std::optional<Node> *saved_slot = tag_slot_;
  const bool saved_bracket = bracket_stop_, saved_dollar = dollar_stop_;
  bracket_stop_ = dollar_stop_ = false;
  Row row;
  while (true) {
    tag_slot_ = tags ? &row.tag : nullptr;
    row.cells.push_back(parse_row());
    if (cur() == '&') {
      ++pos_;
      continue;
    }
    std::optional<Cs> cs = cur() == '\\' ? peek_cs() : std::nullopt;
    if (cs && is_line_break(cs->name)) {
      pos_ = cs->end;
      if (cur() == '*') // \\* only forbids a page break
        ++pos_;
      skip_space();
      if (cur() == '[') { // row spacing
        const size_t sq = pos_;
        while (!eof() && cur() != ']')
          ++pos_;
        if (eof())
          fail(sq, "方括号不配对：[ 没有对应的 ]");
        ++pos_;
      }
      rows.push_back(std::move(row));
      row = Row{};
      continue;
    }
    if (expect == Expect::End && cs && cs->name == "end") {
      pos_ = cs->end;
      const std::string closing = read_env_name(cs->start, "\\end");
      if (closing != name)
        fail(cs->start, "\\end{" + closing + "} 与 \\begin{" + std::string(name) + "} 不匹配");
      break;
    }
    if (expect == Expect::Brace && cur() == '}') {
      ++pos_;
      break;
    }
    if (expect == Expect::Top && eof())
      break;
    bad_stop(expect, open, name);
  }
  rows.push_back(std::move(row));
  tag_slot_ = saved_slot;
  bracket_stop_ = saved_bracket;
  dollar_stop_ = saved_dollar;
  // a trailing \\ leaves an empty last row
  if (rows.size() > 1 && rows.back().cells.size() == 1 && rows.back().cells[0].empty() &&
      !rows.back().tag)
    rows.pop_back();
  return rows;
}

Node Parser::build_table(const Env &env, std::vector<Row> rows, std::string_view spec, size_t at) {
  Node table = element("mtable");
  if (env.flags & E_DISPLAY)
    table.set("displaystyle", "true");
  if (env.kind == EnvKind::Cases)
    table.set("columnalign", "left left");
  if (env.kind == EnvKind::Array && !spec.empty()) {
    Columns cols;
    if (!read_columns(text::decode(spec), cols, 0))
      fail(at, "array 的列格式有误");
    std::string align, lines;
    for (size_t k = 0; k < cols.align.size(); ++k) {
      align += (k ? " " : "") + std::string(cols.align[k]);
      if (k)
        lines += (k > 1 ? " " : "") + std::string(cols.solid[k] ? "solid" : "none");
    }
    if (!align.empty())
      table.set("columnalign", align);
    if (std::find(cols.solid.begin() + (cols.solid.empty() ? 0 : 1), cols.solid.end(), true) !=
        cols.solid.end())
      table.set("columnlines", lines);
  }
  for (Row &row : rows) {
    std::vector<Node> cells;
    if (env.kind == EnvKind::Align || env.kind == EnvKind::Gather) {
      // one cell per row; each & is an alignment point
      Node cell = element("mtd");
      for (size_t k = 0; k < row.cells.size(); ++k) {
        if (k > 0 && (k == 1 || !(env.flags & E_ONEMARK)))
          cell.kids.push_back(element("malignmark"));
        for (Node &n : row.cells[k])
          cell.kids.push_back(std::move(n));
      }
      cells.push_back(std::move(cell));
    } else {
      for (auto &c : row.cells)
        cells.push_back(element("mtd", std::move(c)));
    }
    Node tr = element(row.tag ? "mlabeledtr" : "mtr");
    if (row.tag)
      tr.kids.push_back(element("mtd", row_items(std::move(*row.tag))));
    for (Node &c : cells)
      tr.kids.push_back(std::move(c));
    table.kids.push_back(std::move(tr));
  }
  Node body = std::move(table);
  if (env.flags & E_SMALL) {
    Node style = el("mstyle", std::move(body));
    style.set("scriptlevel", "1");
    body = std::move(style);
  }
  if (env.open.empty() && env.close.empty())
    return body;
  Node row = element("mrow");
  if (!env.open.empty()) {
    Node o = token("mo", std::string(env.open), Cls::Open);
    o.set("fence", "true").set("stretchy", "true");
    row.kids.push_back(std::move(o));
  }
  row.kids.push_back(std::move(body));
  if (!env.close.empty()) {
    Node cl = token("mo", std::string(env.close), Cls::Close);
    cl.set("fence", "true").set("stretchy", "true");
    row.kids.push_back(std::move(cl));
  }
  row.flags |= F_FENCE;
  return row;
}

// ------------------------------------------------------------------------------ entry

std::vector<Node> Parser::run() {
  std::optional<Node> tag;
  std::vector<Row> rows = parse_rows(Expect::Top, "", 0, true);
  std::vector<Node> top;
  if (rows.size() == 1 && rows[0].cells.size() == 1) {
    if (!rows[0].tag) {
      top = std::move(rows[0].cells[0]);
    } else {
      Node table = element("mtable");
      Node tr = element("mlabeledtr");
      tr.kids.push_back(element("mtd", row_items(std::move(*rows[0].tag))));
      tr.kids.push_back(element("mtd", std::move(rows[0].cells[0])));
      table.kids.push_back(std::move(tr));
      top.push_back(std::move(table));
    }
  } else {
    // line breaks or & outside an environment: the formula is an aligned block
    static constexpr Env IMPLICIT{"aligned", EnvKind::Align, "", "", E_DISPLAY};
    top.push_back(build_table(IMPLICIT, std::move(rows), "", 0));
  }
  return top;
}

std::string write_math(const std::vector<Node> &top, bool display, size_t src_size) {
  std::string out;
  out.reserve(src_size * 24 + 96);
  out += "<math xmlns=\"";
  out += MML_NS;
  out += "\" display=\"";
  out += display ? "block" : "inline";
  out += "\">";
  for (const Node &n : top)
    write(out, n);
  out += "</math>";
  return out;
}

// The tree is handed over as the strict reader would have built it from the written text. Its
// depth limit and its refusal of a repeated attribute are kept by reading such rare trees from
// their text after all.
constexpr int READ_DEPTH = 200;

bool read_from_text(const Node &n, int depth) {
  if (depth > READ_DEPTH)
    return true;
  for (size_t i = 0; i < n.attrs.size(); ++i)
    for (size_t j = i + 1; j < n.attrs.size(); ++j)
      if (n.attrs[i].first == n.attrs[j].first)
        return true;
  for (const Node &k : n.kids)
    if (read_from_text(k, depth + 1))
      return true;
  return false;
}

// What a reader makes of written text: line ends become LF, and in attribute values every
// white space character becomes a space.
std::string as_read(std::string_view s, bool attr) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n')
        ++i;
      ch = '\n';
    }
    if (attr && (ch == '\n' || ch == '\t'))
      ch = ' ';
    out += ch;
  }
  return out;
}

template <class T> T *must(T *p) {
  if (!p)
    throw std::bad_alloc();
  return p;
}

void build(xmlDoc *doc, xmlNs *ns, xmlNode *parent, const Node &n) {
  xmlNode *el = must(xmlNewDocNode(doc, ns, BAD_CAST std::string(n.tag).c_str(), nullptr));
  xmlAddChild(parent, el);
  for (const auto &[k, v] : n.attrs)
    must(xmlNewProp(el, BAD_CAST std::string(k).c_str(), BAD_CAST as_read(v, true).c_str()));
  if (!n.text.empty()) {
    const std::string t = as_read(n.text, false);
    xmlAddChild(el, must(xmlNewDocTextLen(doc, BAD_CAST t.data(), static_cast<int>(t.size()))));
  }
  for (const Node &k : n.kids)
    build(doc, ns, el, k);
}

// Keeps text that a reader would change in its read form, and plain text as it is.
std::string_view kept(mathtree::Tree &tree, std::string_view s, bool attr) {
  if (s.find_first_of(attr ? std::string_view("\r\n\t") : std::string_view("\r")) ==
      std::string_view::npos)
    return tree.keep(s);
  return tree.keep(as_read(s, attr));
}

void build(mathtree::Tree &tree, mathtree::Node *parent, const Node &n) {
  mathtree::Node *el = tree.element(n.tag);
  mathtree::Tree::append(parent, el);
  for (const auto &[k, v] : n.attrs)
    tree.set_attr(el, k, kept(tree, v, true));
  if (!n.text.empty())
    mathtree::Tree::append(el, tree.text(kept(tree, n.text, false)));
  for (const Node &k : n.kids)
    build(tree, el, k);
}

std::u32string checked_source(std::string_view latex) {
  check_length(latex);
  if (!text::valid(latex))
    throw LatexSyntaxError("公式的文字编码有误（不是 UTF-8）", 0);
  std::u32string src = text::decode(latex);
  for (size_t i = 0; i < src.size(); ++i)
    if (!xml_allowed(src[i]))
      throw LatexSyntaxError("不能识别的字符" + where(i, src.size()), i);
  return src;
}

} // namespace

void check_length(std::string_view latex) {
  if (latex.size() > MAX_INPUT_CHARS * 4 || text::length(latex) > MAX_INPUT_CHARS)
    throw LatexSyntaxError("公式太长：最多 " + std::to_string(MAX_INPUT_CHARS) + " 个字符",
                           MAX_INPUT_CHARS);
}

std::string latex_to_mathml(std::string_view latex, bool display) {
  std::u32string src = checked_source(latex);
  const size_t size = src.size();
  return write_math(Parser(std::move(src), display).run(), display, size);
}

xml::DocPtr latex_to_mathml_doc(std::string_view latex, bool display) {
  std::u32string src = checked_source(latex);
  const size_t size = src.size();
  const std::vector<Node> top = Parser(std::move(src), display).run();
  for (const Node &n : top)
    if (read_from_text(n, 2))
      return xml::parse_strict(write_math(top, display, size));
  xml::DocPtr doc = xml::new_doc();
  xmlNode *math = must(xmlNewDocNode(must(doc.get()), nullptr, BAD_CAST "math", nullptr));
  xmlDocSetRootElement(doc.get(), math);
  xmlNs *ns = must(xmlNewNs(math, BAD_CAST MML_NS.data(), nullptr));
  xmlSetNs(math, ns);
  must(xmlNewProp(math, BAD_CAST "display", BAD_CAST(display ? "block" : "inline")));
  for (const Node &n : top)
    build(doc.get(), ns, math, n);
  return doc;
}

mathtree::Node *latex_to_mathml_tree(std::string_view latex, mathtree::Tree &tree, bool display) {
  std::u32string src = checked_source(latex);
  const std::vector<Node> top = Parser(std::move(src), display).run();
  for (const Node &n : top)
    if (read_from_text(n, 2))
      return nullptr;
  mathtree::Node *math = tree.element("math");
  tree.set_attr(math, "display", display ? "block" : "inline");
  for (const Node &n : top)
    build(tree, math, n);
  return math;
}

} // namespace qbl::tex2mml
