#include "mathconv/converter.h"

#include <cstdlib>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mathconv/mathtree.h"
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

// The fixes are written once over a view of the tree: libxml2's for MathML that arrives as
// text, ours for the LaTeX converter's own tree.
struct NodeFree {
  void operator()(xmlNode *n) const { xmlFreeNode(n); }
};

struct XmlView {
  using N = xmlNode;
  using Detached = std::vector<std::unique_ptr<xmlNode, NodeFree>>;

  // The fixes recognise elements by local name alone, whatever their namespace.
  static string_view lname(const xmlNode *n) {
    if (!n || n->type != XML_ELEMENT_NODE || !n->name)
      return {};
    return reinterpret_cast<const char *>(n->name);
  }
  static bool has_parent(const xmlNode *n) {
    return n->parent && n->parent->type == XML_ELEMENT_NODE;
  }
  static bool is_text(const xmlNode *n) {
    return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE);
  }
  static xmlNode *first(const xmlNode *n) { return n->children; }
  static xmlNode *next(const xmlNode *n) { return n->next; }
  static xmlNode *parent(const xmlNode *n) { return n->parent; }
  static bool is_element(const xmlNode *n) { return n->type == XML_ELEMENT_NODE; }
  static string_view content(const xmlNode *n) {
    return n->content ? reinterpret_cast<const char *>(n->content) : "";
  }
  static string attr(const xmlNode *el, string_view name) {
    return xml::attr(el, name).value_or("");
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
  void unset_attr(xmlNode *el, const char *name) { xmlUnsetProp(el, BAD_CAST name); }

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
  void remove_with_tail(xmlNode *el) {
    while (is_text(el->next)) {
      xmlNode *t = el->next;
      xmlUnlinkNode(t);
      xmlFreeNode(t);
    }
    xmlUnlinkNode(el);
    detached.emplace_back(el);
  }

  Detached detached;
};

struct LightView {
  using N = mathtree::Node;
  using Tree = mathtree::Tree;

  static string_view lname(const N *n) { return n && !n->is_text ? n->name : string_view(); }
  static bool has_parent(const N *n) { return n->parent != nullptr; }
  static bool is_text(const N *n) { return n && n->is_text; }
  static N *first(const N *n) { return n->first; }
  static N *next(const N *n) { return n->next; }
  static N *parent(const N *n) { return n->parent; }
  static bool is_element(const N *n) { return !n->is_text; }
  static string_view content(const N *n) { return n->text; }
  static string_view attr(const N *el, string_view name) {
    const mathtree::Attr *a = el->find(name);
    return a ? a->value : string_view();
  }

  void set_own_text(N *el, string_view text) {
    while (is_text(el->first))
      Tree::remove(el->first);
    Tree::insert(el, tree.text(tree.keep(text)), el->first);
  }
  void set_attr(N *el, const char *name, const char *value) { tree.set_attr(el, name, value); }
  void unset_attr(N *el, const char *name) { Tree::unset_attr(el, name); }
  N *insert_before(N *at, const char *name, string_view text) {
    N *el = tree.element(name);
    Tree::insert(at->parent, el, at);
    set_own_text(el, text);
    return el;
  }
  // Removed nodes stay in the tree's storage, so the fix's list may still name them.
  void remove_with_tail(N *el) {
    while (is_text(el->next))
      Tree::remove(el->next);
    Tree::remove(el);
  }

  Tree &tree;
};

bool ascii(string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80)
      return false;
  return true;
}

// Every element of the tree in document order, the root first; walked without recursion.
template <class V> std::vector<typename V::N *> all_elements(typename V::N *root) {
  std::vector<typename V::N *> out;
  typename V::N *cur = root;
  while (cur) {
    if (V::is_element(cur)) {
      out.push_back(cur);
      if (V::first(cur)) {
        cur = V::first(cur);
        continue;
      }
    }
    while (cur != root && !V::next(cur))
      cur = V::parent(cur);
    if (cur == root)
      break;
    cur = V::next(cur);
  }
  return out;
}

// The element's own text: the character data before its first child node of another kind.
template <class V> string own_text(const typename V::N *el) {
  string out;
  for (const typename V::N *c = V::first(el); V::is_text(c); c = V::next(c))
    out += V::content(c);
  return out;
}

template <class V> typename V::N *_only_child_op(const typename V::N *node) {
  typename V::N *kids[3] = {};
  size_t n = 0;
  for (typename V::N *c = V::first(node); c && n < 3; c = V::next(c))
    if (V::is_element(c))
      kids[n++] = c;
  if (n == 2 && V::lname(kids[1]) == "mo")
    return kids[1];
  return nullptr;
}

template <class V> void _fix_accents(V &v, const std::vector<typename V::N *> &elements) {
  for (typename V::N *el : elements) {
    const string_view name = V::lname(el);
    if (name != "mover" && name != "munder")
      continue;
    typename V::N *op = _only_child_op<V>(el);
    if (!op)
      continue;
    const std::u32string t = text::decode(text::strip(own_text<V>(op)));
    if (t.size() != 1)
      continue;
    if (in(_BAR_CHARS, t[0])) {
      v.set_own_text(op, "\u00AF");
      v.set_attr(op, "stretchy", "true");
      v.unset_attr(op, "accent");
      v.unset_attr(el, "accent");
      if (name == "munder")
        v.set_attr(el, "accentunder", "true");
    } else if (in(_ACCENT_CHARS, t[0])) {
      v.set_attr(el, "accent", "true");
    }
  }
}

template <class V> void _fix_cjk_upright(V &v, const std::vector<typename V::N *> &elements) {
  for (typename V::N *el : elements) {
    const string_view name = V::lname(el);
    if (name != "mi" && name != "mn")
      continue;
    const string own = own_text<V>(el);
    if (ascii(own)) // every CJK range lies far above ASCII
      continue;
    const std::u32string text = text::decode(own);
    if (!_has_cjk(text))
      continue;
    bool all = true;
    for (char32_t ch : text)
      all = all && _is_cjk(ch);
    if (all || !V::has_parent(el)) {
      v.set_attr(el, "mathvariant", "normal");
      continue;
    }
    size_t start = 0;
    for (size_t i = 1; i <= text.size(); ++i) {
      if (i < text.size() && _is_cjk(text[i]) == _is_cjk(text[start]))
        continue;
      typename V::N *mi = v.insert_before(el, "mi", text::encode(text.substr(start, i - start)));
      if (_is_cjk(text[start]))
        v.set_attr(mi, "mathvariant", "normal");
      start = i;
    }
    v.remove_with_tail(el);
  }
}

// A width in em, when it is a number followed by a unit TeX knows.
std::optional<double> _width_in_em(const string &width) {
  char *end = nullptr;
  const double n = std::strtod(width.c_str(), &end);
  if (end == width.c_str())
    return std::nullopt;
  const string_view unit(end);
  constexpr std::pair<string_view, double> EMS[] = {
      {"em", 1},     {"ex", 0.43},  {"pt", 0.1},    {"pc", 1.2},   {"mm", 0.2845},   {"cm", 2.845},
      {"in", 7.227}, {"px", 0.075}, {"bp", 0.1004}, {"dd", 0.107}, {"mu", 1.0 / 18},
  };
  for (const auto &[u, f] : EMS)
    if (u == unit)
      return n * f;
  return std::nullopt;
}

// Unicode spaces of about the given width in em: a plain space would vanish from the OMML
// text, so every positive width leaves a visible space, at least a thin one.
string _spaces_of_width(double em) {
  string spaces;
  for (double left = std::min(em, 100.0); left > 0.15;) {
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
  return spaces.empty() ? string("\u2009") : spaces;
}

// The space an mspace stands for, chosen by its width in em whatever the unit it is written
// in. A width of no unit TeX knows is read by its leading digits; no width, zero and negative
// widths give the plain space.
string _space_for(const string &width) {
  const std::optional<double> em = _width_in_em(width);
  if (!em)
    return width.rfind("0.1", 0) == 0 || width.rfind("0.2", 0) == 0 ? "\u2009" : " ";
  return *em > 0 ? _spaces_of_width(*em) : " ";
}

template <class V> void _fix_spaces(V &v, typename V::N *root) {
  for (typename V::N *el : all_elements<V>(root)) {
    if (V::lname(el) != "mspace" || !V::has_parent(el))
      continue;
    v.insert_before(el, "mtext", _space_for(string(V::attr(el, "width"))));
    v.remove_with_tail(el);
  }
}

// The accent fix changes no element, so the CJK fix takes the same list; the space fix takes
// the tree as the CJK fix left it, and only when there is a space to replace: neither earlier fix
// makes one.
template <class V> void normalize(V &v, typename V::N *root) {
  const std::vector<typename V::N *> elements = all_elements<V>(root);
  bool spaces = false;
  for (typename V::N *el : elements)
    spaces = spaces || V::lname(el) == "mspace";
  _fix_accents(v, elements);
  _fix_cjk_upright(v, elements);
  if (spaces)
    _fix_spaces(v, root);
}

// Unicode white space removed at both ends; a formula that starts and ends with visible ASCII
// has none to remove.
string strip(string_view s) {
  const auto visible = [](char ch) { return ch > ' ' && ch < 0x7F; };
  if (s.empty() || (visible(s.front()) && visible(s.back())))
    return string(s);
  return text::strip(s);
}

} // namespace

std::string latex_to_mathml(std::string_view latex) { return tex2mml::latex_to_mathml(latex); }

xmlNode *normalize_mathml_tree(xmlNode *root) {
  if (!root)
    return root;
  XmlView v;
  normalize(v, root);
  return root;
}

namespace detail {

std::string mathml_text_to_omml(std::string_view mathml) {
  xml::DocPtr doc = xml::parse_strict(mathml);
  return eqforge::mathml_to_omml(normalize_mathml_tree(xmlDocGetRootElement(doc.get())));
}

} // namespace detail

std::string latex_to_omml(std::string_view latex) {
  string trimmed = strip(latex);
  if (trimmed.empty())
    throw errors::BadValueError("LaTeX 为空");
  // a trailing control space ("x\ ") keeps the space its backslash stands for
  size_t backslashes = 0;
  while (backslashes < trimmed.size() && trimmed[trimmed.size() - 1 - backslashes] == '\\')
    ++backslashes;
  if (backslashes % 2 == 1 && trimmed.size() < latex.size())
    trimmed += ' ';
  mathtree::Lease<mathtree::Tree> lease;
  if (mathtree::Node *root = tex2mml::latex_to_mathml_tree(trimmed, lease.get())) {
    LightView v{lease.get()};
    normalize(v, root);
    return eqforge::mathml_to_omml(root);
  }
  xml::DocPtr doc = tex2mml::latex_to_mathml_doc(trimmed);
  return eqforge::mathml_to_omml(normalize_mathml_tree(xmlDocGetRootElement(doc.get())));
}

} // namespace qbl::converter
