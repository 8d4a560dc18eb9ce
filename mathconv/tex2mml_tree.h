#pragma once
// The converter's element tree: what the parser builds and the writer writes.
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"

namespace qbl::tex2mml::detail {

using errors::LatexSyntaxError;

inline constexpr std::string_view MML_NS = "http://www.w3.org/1998/Math/MathML";
inline constexpr std::string_view FUNCTION_APPLICATION = "\u2061";
inline constexpr std::string_view NBSP = "\u00A0";

// TeX atom classes, kept on operators so rows can tell where a function argument ends.
enum class Cls : unsigned char { Ord, Op, Bin, Rel, Open, Close, Punct, Inner };

inline constexpr unsigned F_FUNC =
    1u << 0; // function name waiting for its argument (\sin, \lim, \operatorname)
inline constexpr unsigned F_APPLIED = 1u << 1; // function already applied to its argument
inline constexpr unsigned F_LIMITS = 1u << 2;  // scripts go under and over (\sum, \lim, \overbrace)
inline constexpr unsigned F_BIGOP = 1u << 3;   // big operator, takes \limits and \nolimits
inline constexpr unsigned F_EMPTY =
    1u << 4; // empty base ({} or nothing) of scripts: a pre-script candidate
inline constexpr unsigned F_PRESCRIPT = 1u << 5; // scripts on an empty base
inline constexpr unsigned F_SPACE = 1u << 6;     // explicit space
inline constexpr unsigned F_FENCE =
    1u << 7; // row whose ends are fences; never flattened into its parent
inline constexpr unsigned F_REST = 1u << 8; // style switch whose content is the rest of the row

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

inline Node token(std::string_view tag, std::string text, Cls cls = Cls::Ord) {
  Node n;
  n.tag = tag;
  n.text = std::move(text);
  n.cls = cls;
  return n;
}

inline Node element(std::string_view tag, std::vector<Node> kids = {}) {
  Node n;
  n.tag = tag;
  n.kids = std::move(kids);
  return n;
}

inline bool is_token(const Node &n) {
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

// Brackets around their cells, written the way the OMML delimiter holds them: each cell stays
// one row (a grouping mstyle), so that no operator inside is taken for a separator and no
// bracket inside for the delimiter's own. An empty text is a missing bracket, as \left. writes.
inline Node fenced(std::string open, std::string close, std::vector<std::vector<Node>> cells,
                   std::string separator = {}) {
  Node n = element("mfenced");
  n.set("open", std::move(open)).set("close", std::move(close));
  n.set("separators", std::move(separator));
  n.kids.reserve(cells.size());
  for (std::vector<Node> &cell : cells) {
    // a lone big operator keeps an empty body rather than taking the next cell
    if (cell.size() == 1 && !(cell[0].flags & F_BIGOP))
      n.kids.push_back(std::move(cell[0]));
    else
      n.kids.push_back(element(cell.size() == 1 ? "mrow" : "mstyle", std::move(cell)));
  }
  n.flags |= F_FENCE;
  return n;
}

inline constexpr std::string_view OPENING[] = {"(", "[", "{", "⟨", "⌊", "⌈", "⟦", "⟮", "⌜", "⌞"};
inline constexpr std::string_view CLOSING[] = {")", "]", "}", "⟩", "⌋", "⌉", "⟧", "⟯", "⌝", "⌟"};

template <size_t N> bool one_of(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Whether the items are one pair of brackets, the first opening what the last closes.
inline bool is_bracket_pair(const std::vector<Node> &items) {
  if (items.size() < 2 || items.front().tag != "mo" || items.back().tag != "mo" ||
      !one_of(OPENING, items.front().text) || !one_of(CLOSING, items.back().text))
    return false;
  int depth = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    const Node &n = items[k];
    if (n.tag != "mo")
      continue;
    if (n.cls == Cls::Open && one_of(OPENING, n.text))
      ++depth;
    if (n.cls == Cls::Close && one_of(CLOSING, n.text) && --depth == 0 && k + 1 < items.size())
      return false;
  }
  return depth == 0;
}

// Items from an opening bracket to its closing one, both tokens, as one fenced group.
inline Node bracket_group(std::vector<Node> items) {
  std::string open = std::move(items.front().text), close = std::move(items.back().text);
  std::vector<std::vector<Node>> cells(1);
  cells[0].assign(std::make_move_iterator(items.begin() + 1),
                  std::make_move_iterator(items.end() - 1));
  return fenced(std::move(open), std::move(close), std::move(cells));
}

// Several items as one row. The OMML side takes a row that begins or ends with a bracket for a
// delimiter around the rest, as it would (a+b)(c+d): such a row is a delimiter only when it is
// one pair of brackets, and otherwise a grouping mstyle, which is never read as one.
inline Node group_row(std::vector<Node> items) {
  auto is = [](const Node &n, std::initializer_list<std::string_view> texts) {
    return n.tag == "mo" && std::find(texts.begin(), texts.end(), n.text) != texts.end();
  };
  if (items.size() >= 2 &&
      ((items.front().tag == "mo" && one_of(OPENING, items.front().text)) ||
       (items.back().tag == "mo" && one_of(CLOSING, items.back().text)) ||
       is(items.front(), {"|", "‖", "<"}) || is(items.back(), {"|", "‖", "["}))) {
    if (is_bracket_pair(items))
      return bracket_group(std::move(items));
    return element("mstyle", std::move(items));
  }
  return element("mrow", std::move(items));
}

// A group's content as one node: the single item itself, else a row.
inline Node wrap(std::vector<Node> items) {
  if (items.size() == 1)
    return std::move(items.front());
  return group_row(std::move(items));
}

// Children for a row-like element (msqrt, menclose, mstyle ...): a plain group row gives its
// items; a fenced row stays whole.
inline std::vector<Node> row_items(Node n) {
  if ((n.tag == "mrow" && !(n.flags & F_FENCE)) || (n.tag == "mstyle" && n.attrs.empty()))
    return std::move(n.kids);
  std::vector<Node> v;
  v.push_back(std::move(n));
  return v;
}

inline Node space(std::string width) {
  Node n = element("mspace");
  n.set("width", std::move(width));
  n.flags |= F_SPACE;
  return n;
}

inline Node none() { return element("none"); }

} // namespace qbl::tex2mml::detail
