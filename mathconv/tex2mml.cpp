// LaTeX to MathML presentation markup. A recursive-descent parser over code points, driven by
// three tables (symbols in tex2mml_symbols, commands and environments in tex2mml_commands),
// builds a small element tree (tex2mml_tree.h) that this file writes as text or hands over as
// a tree. Every recursion passes a depth guard, so nesting and stack use are bounded; every
// pass over a row is linear.
#include "mathconv/tex2mml.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mathconv/tex2mml_parser.h"
#include "support/text.h"
#include "support/xml.h"

namespace qbl::tex2mml {
namespace {

using namespace detail;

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
    throw errors::LatexTooLongError("公式太长：最多 " + std::to_string(MAX_INPUT_CHARS) + " 个字符",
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
  doc->encoding = must(xmlStrdup(BAD_CAST "UTF-8")); // as the strict reader records it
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
