#pragma once
// The converter's element tree: what the parser builds and the writer writes.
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

// A group's content as one node: the single item itself, else a row.
inline Node wrap(std::vector<Node> items) {
  if (items.size() == 1)
    return std::move(items.front());
  return element("mrow", std::move(items));
}

// Children for a row-like element (msqrt, menclose, mstyle ...): a plain group row gives its
// items; a fenced row stays whole.
inline std::vector<Node> row_items(Node n) {
  if (n.tag == "mrow" && !(n.flags & F_FENCE))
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
