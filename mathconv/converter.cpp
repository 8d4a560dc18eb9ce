#include "mathconv/converter.h"

#include <cstdlib>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "mathconv/tex2mml.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/xml.h"

namespace qbl::converter {

namespace {

using std::string;
using std::string_view;

constexpr std::array<char32_t, 15> _ACCENT_CHARS = {0x2192, 0x20D7, 0x005E, 0x02C6, 0x007E,
                                                    0x02DC, 0x02D9, 0x00A8, 0x20DB, 0x02D8,
                                                    0x02C7, 0x00B4, 0x0060, 0x21C0, 0x2194};
constexpr std::array<char32_t, 6> _BAR_CHARS = {0x00AF, 0x2015, 0x203E, 0x0304, 0x2212, 0x2014};

struct Range {
  char32_t first, last;
};
constexpr std::array<Range, 5> _CJK_RANGES = {{
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xF900, 0xFAFF},
    {0x3000, 0x303F},
    {0xFF00, 0xFFEF},
}};

template <size_t N> bool in(const std::array<char32_t, N> &set, char32_t cp) {
  for (char32_t x : set)
    if (x == cp)
      return true;
  return false;
}

bool _is_cjk(char32_t ch) {
  for (const Range &r : _CJK_RANGES)
    if (ch >= r.first && ch <= r.last)
      return true;
  return false;
}

bool _has_cjk(const std::u32string &text) {
  for (char32_t ch : text)
    if (_is_cjk(ch))
      return true;
  return false;
}

// The fixes recognise elements by local name alone, whatever their namespace.
string_view lname(const xmlNode *n) {
  if (!n || n->type != XML_ELEMENT_NODE || !n->name)
    return {};
  return reinterpret_cast<const char *>(n->name);
}

bool has_parent(const xmlNode *n) { return n->parent && n->parent->type == XML_ELEMENT_NODE; }

bool is_text(const xmlNode *n) {
  return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE);
}

// Every element of the tree in document order, the root first; walked without recursion.
std::vector<xmlNode *> all_elements(xmlNode *root) {
  std::vector<xmlNode *> out;
  xmlNode *cur = root;
  while (cur) {
    if (cur->type == XML_ELEMENT_NODE) {
      out.push_back(cur);
      if (cur->children) {
        cur = cur->children;
        continue;
      }
    }
    while (cur != root && !cur->next)
      cur = cur->parent;
    if (cur == root)
      break;
    cur = cur->next;
  }
  return out;
}

// The element's own text: the character data before its first child node of another kind.
string own_text(const xmlNode *el) {
  string out;
  for (const xmlNode *c = el->children; is_text(c); c = c->next)
    if (c->content)
      out += reinterpret_cast<const char *>(c->content);
  return out;
}

void set_own_text(xmlNode *el, string_view text) {
  while (is_text(el->children)) {
    xmlNode *c = el->children;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
  xmlNode *t = xmlNewDocTextLen(el->doc, BAD_CAST text.data(), static_cast<int>(text.size()));
  if (!t)
    throw std::bad_alloc();
  if (el->children)
    xmlAddPrevSibling(el->children, t);
  else
    xmlAddChild(el, t);
}

void set_attr(xmlNode *el, const char *name, const char *value) {
  if (!xmlSetProp(el, BAD_CAST name, BAD_CAST value))
    throw std::bad_alloc();
}

struct NodeFree {
  void operator()(xmlNode *n) const { xmlFreeNode(n); }
};
using Detached = std::vector<std::unique_ptr<xmlNode, NodeFree>>;

// A new MathML element holding text, placed just before `at`.
xmlNode *insert_before(xmlNode *at, const char *name, string_view text) {
  xmlNs *ns = xmlSearchNsByHref(at->doc, at->parent, BAD_CAST string(MML_NS).c_str());
  xmlNode *el = xmlNewDocNode(at->doc, ns, BAD_CAST name, nullptr);
  if (!el)
    throw std::bad_alloc();
  xmlAddPrevSibling(at, el);
  if (!ns)
    xmlSetNs(el, xmlNewNs(el, BAD_CAST string(MML_NS).c_str(), nullptr));
  set_own_text(el, text);
  return el;
}

// Takes the element and the character data that follows it out of the tree. The element is
// kept until the fix is done: the fix's element list may still name nodes inside it.
void remove_with_tail(xmlNode *el, Detached &detached) {
  while (is_text(el->next)) {
    xmlNode *t = el->next;
    xmlUnlinkNode(t);
    xmlFreeNode(t);
  }
  xmlUnlinkNode(el);
  detached.emplace_back(el);
}

xmlNode *_only_child_op(const xmlNode *node) {
  const std::vector<xmlNode *> kids = xml::children(node);
  if (kids.size() == 2 && lname(kids[1]) == "mo")
    return kids[1];
  return nullptr;
}

void _fix_accents(xmlNode *root) {
  for (xmlNode *el : all_elements(root)) {
    const string_view name = lname(el);
    if (name != "mover" && name != "munder")
      continue;
    xmlNode *op = _only_child_op(el);
    if (!op)
      continue;
    const std::u32string t = text::decode(text::strip(own_text(op)));
    if (t.size() != 1)
      continue;
    if (in(_BAR_CHARS, t[0])) {
      set_own_text(op, "\u00AF");
      set_attr(op, "stretchy", "true");
      xmlUnsetProp(op, BAD_CAST "accent");
      xmlUnsetProp(el, BAD_CAST "accent");
      if (name == "munder")
        set_attr(el, "accentunder", "true");
    } else if (in(_ACCENT_CHARS, t[0])) {
      set_attr(el, "accent", "true");
    }
  }
}

void _fix_cjk_upright(xmlNode *root) {
  Detached detached;
  for (xmlNode *el : all_elements(root)) {
    const string_view name = lname(el);
    if (name != "mi" && name != "mn")
      continue;
    const std::u32string text = text::decode(own_text(el));
    if (!_has_cjk(text))
      continue;
    bool all = true;
    for (char32_t ch : text)
      all = all && _is_cjk(ch);
    if (all || !has_parent(el)) {
      set_attr(el, "mathvariant", "normal");
      continue;
    }
    size_t start = 0;
    for (size_t i = 1; i <= text.size(); ++i) {
      if (i < text.size() && _is_cjk(text[i]) == _is_cjk(text[start]))
        continue;
      xmlNode *mi = insert_before(el, "mi", text::encode(text.substr(start, i - start)));
      if (_is_cjk(text[start]))
        set_attr(mi, "mathvariant", "normal");
      start = i;
    }
    remove_with_tail(el, detached);
  }
}

// Unicode spaces of about the given width when it is a word's width or more (\quad, "\ ",
// \hspace): a plain space would vanish from the OMML text.
string _spaces_of_width(const string &width) {
  char *end = nullptr;
  const double n = std::strtod(width.c_str(), &end);
  if (end == width.c_str() || !(n > 0))
    return {};
  const string_view unit(end);
  constexpr std::pair<string_view, double> EMS[] = {
      {"em", 1},     {"ex", 0.43},  {"pt", 0.1},    {"pc", 1.2},   {"mm", 0.2845},   {"cm", 2.845},
      {"in", 7.227}, {"px", 0.075}, {"bp", 0.1004}, {"dd", 0.107}, {"mu", 1.0 / 18},
  };
  double em = -1;
  for (const auto &[u, f] : EMS)
    if (u == unit)
      em = n * f;
  if (em < 0.3 || em > 100)
    return {};
  string spaces;
  for (double left = em; left > 0.15;) {
    if (left >= 0.9) {
      spaces += "\u2003"; // em space
      left -= 1;
    } else if (left >= 0.45) {
      spaces += "\u2002"; // en space
      left -= 0.5;
    } else if (left >= 0.3) {
      spaces += "\u2004"; // three-per-em space
      left -= 1.0 / 3;
    } else {
      spaces += "\u2009"; // thin space
      left -= 1.0 / 6;
    }
  }
  return spaces;
}

void _fix_spaces(xmlNode *root) {
  Detached detached;
  for (xmlNode *el : all_elements(root)) {
    if (lname(el) != "mspace" || !has_parent(el))
      continue;
    const string width = xml::attr(el, "width").value_or("");
    const bool thin = width.rfind("0.1", 0) == 0 || width.rfind("0.2", 0) == 0;
    const string wide = _spaces_of_width(width);
    insert_before(el, "mtext", thin ? "\u2009" : wide.empty() ? " " : wide);
    remove_with_tail(el, detached);
  }
}

} // namespace

std::string latex_to_mathml(std::string_view latex) { return tex2mml::latex_to_mathml(latex); }

xmlNode *normalize_mathml_tree(xmlNode *root) {
  if (!root)
    return root;
  _fix_accents(root);
  _fix_cjk_upright(root);
  _fix_spaces(root);
  return root;
}

namespace detail {

std::string mathml_text_to_omml(std::string_view mathml) {
  xml::DocPtr doc = xml::parse_strict(mathml);
  return eqforge::mathml_to_omml(normalize_mathml_tree(xmlDocGetRootElement(doc.get())));
}

} // namespace detail

std::string latex_to_omml(std::string_view latex) {
  string trimmed = text::strip(latex);
  if (trimmed.empty())
    throw errors::BadValueError("LaTeX 为空");
  // a trailing control space ("x\ ") keeps the space its backslash stands for
  size_t backslashes = 0;
  while (backslashes < trimmed.size() && trimmed[trimmed.size() - 1 - backslashes] == '\\')
    ++backslashes;
  if (backslashes % 2 == 1 && trimmed.size() < latex.size())
    trimmed += ' ';
  xml::DocPtr doc = tex2mml::latex_to_mathml_doc(trimmed);
  return eqforge::mathml_to_omml(normalize_mathml_tree(xmlDocGetRootElement(doc.get())));
}

} // namespace qbl::converter
