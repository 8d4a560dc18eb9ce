/*
 * Converts Office Math (OMML) trees to MathML. omml_tree_to_mathml creates the document and its
 * math root, then one Lifter walks the source: content() looks up each child's local name in
 * HANDLERS, and the handler found builds MathML, recursing through arg and mrow back into
 * content(). Runs end the recursion; their text is cut into number, operator and identifier tokens
 * with the help of the operator table. New nodes stay in owning NodePtrs until a parent takes
 * them, so an exception midway frees them. Depth, element count and memory charge are shared by
 * the whole walk, so one Lifter serves one conversion.
 */
#include "mathconv/eqlift.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mathconv/greek.h"
#include "support/memaccount.h"
#include "support/text.h"

namespace qbl::eqlift {

namespace {

// ---- tables ---------------------------------------------------------------------------------

struct Range {
  // Both ends belong to the range. in_mo_set does a binary search over lo, so the table must stay
  // sorted and without overlaps.
  char32_t lo, hi;
};

// Operator characters, inclusive ranges in ascending order.
constexpr Range MO_RANGES[] = {
    // ASCII and Latin-1
    {0x21, 0x23},
    {0x26, 0x26},
    {0x28, 0x29},
    {0x2B, 0x2F},
    {0x3A, 0x40},
    {0x5B, 0x60},
    {0x7B, 0x7E},
    {0xA1, 0xA1},
    {0xA6, 0xA6},
    {0xA8, 0xA8},
    {0xAC, 0xAC},
    {0xAF, 0xB4},
    {0xB7, 0xB7},
    {0xB9, 0xB9},
    {0xBF, 0xBF},
    {0xD7, 0xD7},
    {0xF7, 0xF7},
    // spacing modifiers and combining marks
    {0x2C7, 0x2C7},
    {0x2D8, 0x2D9},
    {0x2DC, 0x2DD},
    {0x300, 0x338},
    {0x33F, 0x33F},
    // general punctuation, super- and subscripts, combining marks for symbols
    {0x2000, 0x2006},
    {0x2009, 0x200A},
    {0x2010, 0x2010},
    {0x2012, 0x2014},
    {0x2016, 0x2016},
    {0x2020, 0x2022},
    {0x2024, 0x2026},
    {0x2032, 0x2034},
    {0x203C, 0x203C},
    {0x2040, 0x2040},
    {0x2044, 0x2044},
    {0x204E, 0x2050},
    {0x2057, 0x2057},
    {0x2061, 0x2063},
    {0x2070, 0x2070},
    {0x2074, 0x207E},
    {0x2080, 0x208E},
    {0x20D0, 0x20E1},
    {0x20E4, 0x20EA},
    // letterlike symbols, arrows, mathematical operators, technical symbols
    {0x2140, 0x2140},
    {0x2146, 0x2146},
    {0x2190, 0x21B3},
    {0x21B6, 0x21B7},
    {0x21BA, 0x21E9},
    {0x21F3, 0x2204},
    {0x2206, 0x220D},
    {0x220F, 0x221D},
    {0x2223, 0x223E},
    {0x2240, 0x22A3},
    {0x22A5, 0x22BD},
    {0x22C0, 0x22FF},
    {0x2305, 0x2306},
    {0x2308, 0x230B},
    {0x231C, 0x231F},
    {0x2322, 0x2323},
    {0x2329, 0x232A},
    {0x233D, 0x233D},
    {0x233F, 0x233F},
    {0x23B0, 0x23B1},
    {0x23DC, 0x23E0},
    // box drawing, blocks, geometric shapes, stars
    {0x2502, 0x2502},
    {0x251C, 0x251C},
    {0x2524, 0x2524},
    {0x252C, 0x252C},
    {0x2534, 0x2534},
    {0x2581, 0x2581},
    {0x2588, 0x2588},
    {0x2592, 0x2592},
    {0x25A0, 0x25A1},
    {0x25AD, 0x25AD},
    {0x25B2, 0x25B9},
    {0x25BC, 0x25C5},
    {0x25CA, 0x25CB},
    {0x25E6, 0x25E6},
    {0x25EB, 0x25EC},
    {0x25F8, 0x25FF},
    {0x2605, 0x2606},
    // brackets, supplemental arrows and operators
    {0x2772, 0x2773},
    {0x27D1, 0x27EB},
    {0x27F0, 0x27FF},
    {0x2900, 0x2980},
    {0x2982, 0x299A},
    {0x29B6, 0x29B9},
    {0x29C0, 0x29C1},
    {0x29C4, 0x29C8},
    {0x29CE, 0x29DB},
    {0x29DF, 0x29DF},
    {0x29E1, 0x29E6},
    {0x29EB, 0x29EB},
    {0x29F4, 0x2AE0},
    {0x2AE2, 0x2AF0},
    {0x2AF2, 0x2AFF},
    {0x2B04, 0x2B04},
    {0x2B06, 0x2B07},
    {0x2B0C, 0x2B0D},
    // CJK brackets and full-width forms
    {0x3014, 0x3019},
    {0xFF01, 0xFF01},
    {0xFF06, 0xFF06},
    {0xFF08, 0xFF09},
    {0xFF0B, 0xFF0F},
    {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF3F},
    {0xFF5B, 0xFF5D},
};

// Combining accent marks and the spacing character written as the mark.
constexpr std::pair<char32_t, char32_t> ACC_REVERSE[] = {
    {0x0300, 0x0060}, {0x0301, 0x00B4}, {0x0302, 0x005E}, {0x0303, 0x007E}, {0x0305, 0x002D},
    {0x0306, 0x02D8}, {0x0307, 0x02D9}, {0x0308, 0x00A8}, {0x030B, 0x02DD}, {0x030C, 0x02C7},
    {0x0316, 0x0060}, {0x0317, 0x00B4}, {0x0323, 0x002E}, {0x0324, 0x00A8}, {0x032C, 0x02C7},
    {0x032D, 0x005E}, {0x032E, 0x02D8}, {0x0330, 0x007E}, {0x0332, 0x002D}, {0x20D6, 0x2190},
    {0x20D7, 0x2192}, {0x20EE, 0x2190}, {0x20EF, 0x2192},
};

// mathvariant of a run by script and style; scr "roman" also stands for an absent or empty
// script, sty "*" for any style. Rows without a variant write none.
struct VariantRow {
  std::string_view scr, sty, variant;
};
// variant() takes the first row that fits, so the "*" row of a script must stay below its specific
// rows. A fraktur run with style "p" passes the "b" and "bi" rows and ends at "fraktur".
constexpr VariantRow VARIANTS[] = {
    {"roman", "p", "normal"},
    {"roman", "b", "bold"},
    {"roman", "bi", "bold-italic"},
    {"roman", "*", ""},
    {"script", "b", "bold-script"},
    {"script", "bi", "bold-script"},
    {"script", "*", "script"},
    {"fraktur", "b", "bold-fraktur"},
    {"fraktur", "bi", "bold-fraktur"},
    {"fraktur", "*", "fraktur"},
    {"double-struck", "*", "double-struck"},
    {"sans-serif", "b", "bold-sans-serif"},
    {"sans-serif", "i", "sans-serif-italic"},
    {"sans-serif", "bi", "sans-serif-bold-italic"},
    {"sans-serif", "*", "sans-serif"},
    {"monospace", "*", "monospace"},
};

// Notation words of a bordered box's visible sides, in writing order.
constexpr std::pair<std::string_view, std::string_view> BORDER_SIDES[] = {
    {"hideLeft", "left"}, {"hideRight", "right"}, {"hideTop", "top"}, {"hideBot", "bottom"}};
// Strike flags and the words they add to the menclose notation, after the words for the sides.
constexpr std::pair<std::string_view, std::string_view> BORDER_STRIKES[] = {
    {"strikeH", "horizontalstrike"},
    {"strikeV", "verticalstrike"},
    {"strikeBLTR", "updiagonalstrike"},
    {"strikeTLBR", "downdiagonalstrike"}};
// Phantom flags and the mpadded attribute each one sets to zero.
constexpr std::pair<std::string_view, std::string_view> PHANT_ZERO[] = {
    {"zeroWid", "width"}, {"zeroAsc", "height"}, {"zeroDesc", "depth"}};

// Finds the first range that starts beyond c and tests the one before it. For 0x25 the search
// stops at {0x26, 0x26}; the range before ends at 0x23, so 0x25 is no operator.
bool in_mo_set(char32_t c) {
  auto it = std::upper_bound(std::begin(MO_RANGES), std::end(MO_RANGES), c,
                             [](char32_t v, const Range &r) { return v < r.lo; });
  // A character below the first range, such as 0x20, gives begin(), which has no predecessor to
  // look at.
  return it != std::begin(MO_RANGES) && c <= std::prev(it)->hi;
}

// ASCII digits only; digits of other scripts are not grouped into numbers.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// ---- OMML helpers ---------------------------------------------------------------------------

// Local name of an Office Math element; empty for anything else.
std::string_view mname(const xmlNode *x) {
  // The namespace decides, not the prefix. Null, text nodes and foreign elements all give an empty
  // name, which content() relies on to tell them apart from Office Math.
  if (!x || x->type != XML_ELEMENT_NODE || xml::ns_of(x) != M_NS)
    return {};
  return xml::local_name(x);
}

// First direct child with that Office Math name. A null parent gives null, so lookups can be
// chained through optional property elements without a test at each step.
const xmlNode *child(const xmlNode *el, std::string_view name) {
  if (!el)
    return nullptr;
  for (const xmlNode *c = el->children; c; c = c->next)
    if (mname(c) == name)
      return c;
  return nullptr;
}

std::optional<std::string> m_val(const xmlNode *el) { return xml::attr(el, "val", M_NS); }

// Keeps two cases apart: no value when the property element is absent, an empty string when it is
// there without m:val. The two flag readers below differ in how they treat the second case.
std::optional<std::string> pr_val(const xmlNode *pr, std::string_view name) {
  const xmlNode *c = child(pr, name);
  if (!c)
    return std::nullopt;
  return m_val(c).value_or("");
}

// An empty value is not off, which is what makes a bare flag element count as on in flag_loose.
bool is_off(std::string_view v) { return v == "off" || v == "0" || v == "false"; }

// On when the element is present and not explicitly off, so a bare <degHide/> counts as on.
bool flag_loose(const xmlNode *pr, std::string_view name) {
  auto v = pr_val(pr, name);
  return v && !is_off(*v);
}

// On only with an explicit on, 1 or true; a bare element does not count. The border box flags are
// read this way.
bool flag_strict(const xmlNode *pr, std::string_view name) {
  auto v = pr_val(pr, name);
  return v && (*v == "on" || *v == "1" || *v == "true");
}

// Text before the first child node that is not text (ElementTree's .text).
std::string leading_text(const xmlNode *el) {
  std::string out;
  // Adjacent text and CDATA nodes are joined; a comment or element ends the text. For "ab", a
  // comment, then "cd", the result is "ab".
  for (const xmlNode *c = el->children; c; c = c->next) {
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE)
      break;
    if (c->content)
      out += reinterpret_cast<const char *>(c->content);
  }
  return out;
}

// ---- MathML nodes ---------------------------------------------------------------------------

struct NodeFree {
  // xmlFreeNode frees the whole subtree, so a node must be released from its NodePtr once a parent
  // has taken it, or it would be freed twice.
  void operator()(xmlNode *n) const { xmlFreeNode(n); }
};
using NodePtr = std::unique_ptr<xmlNode, NodeFree>;
using NodeList = std::vector<NodePtr>;
using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Settings handed down by value during the walk, so a change made for one branch cannot leak into
// its siblings.
struct Ctx {
  // True inside a function name, where consecutive letters form one identifier: "sin" becomes one
  // mi instead of three.
  bool fname = false;
};

// Context for the parts of a nested construct. fname is carried along, so the "lim" in a limit
// that is itself a function name still comes out as one identifier.
Ctx sub_ctx(Ctx ctx) { return Ctx{ctx.fname}; }

struct Token {
  // The MathML element name: mn, mo or mi. It is a view that owns nothing, so it has to refer to a
  // string literal.
  std::string_view kind;
  std::u32string text;
};

// Splits text into numbers, operators and identifiers, in that order of preference. Operators are
// always one character each; letters are one token each unless group_letters is set. "2.5x+1"
// gives mn 2.5, mi x, mo +, mn 1.
std::vector<Token> tokenize(std::u32string_view text, bool group_letters) {
  std::vector<Token> out;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char32_t c = text[i];
    if (is_digit(c)) {
      size_t j = i + 1;
      while (j < n && is_digit(text[j]))
        ++j;
      // A point or comma joins the number only if a digit follows, so in "3." the point becomes an
      // operator of its own.
      while (j + 1 < n && (text[j] == U'.' || text[j] == U',') && is_digit(text[j + 1])) {
        // The same separator two places back means single digits in a list rather than a grouped
        // number. "1,2,3" gives 1,2 then a comma then 3, while "1,234,567" stays whole because the
        // character two before its second comma is a digit.
        if (j - i >= 2 && text[j - 2] == text[j])
          break;
        ++j;
        while (j < n && is_digit(text[j]))
          ++j;
      }
      out.push_back({"mn", std::u32string(text.substr(i, j - i))});
      i = j;
    } else if (in_mo_set(c)) {
      out.push_back({"mo", std::u32string(1, c)});
      ++i;
    } else if (group_letters) {
      size_t j = i + 1;
      // Everything up to the next digit or operator belongs to the name, including the no-break
      // spaces that run_texts puts in, since U+00A0 is not in the operator table.
      while (j < n && !is_digit(text[j]) && !in_mo_set(text[j]))
        ++j;
      out.push_back({"mi", std::u32string(text.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({"mi", std::u32string(1, c)});
      ++i;
    }
  }
  return out;
}

// The mathvariant for a run, or none where the MathML default will do. A roman run without a
// style, or with style "i", reaches the roman "*" row, whose empty variant means none; an unknown
// script matches no row and also gives none.
std::optional<std::string> variant(const xmlNode *rpr) {
  auto scr = pr_val(rpr, "scr");
  auto sty = pr_val(rpr, "sty");
  // s may point into scr, so scr has to live as long as the loop below.
  std::string_view s = (!scr || scr->empty()) ? std::string_view("roman") : *scr;
  for (const auto &row : VARIANTS) {
    if (row.scr != s)
      continue;
    if (row.sty != "*" && (!sty || *sty != row.sty))
      continue;
    if (row.variant.empty())
      return std::nullopt;
    return std::string(row.variant);
  }
  return std::nullopt;
}

// A Greek capital whose run says italic (m:sty "i"): without a style it is upright, so only for
// these letters does the style tell anything a MathML identifier does not already say.
bool italic_capital(const xmlNode *rpr, std::u32string_view token) {
  // Only a token of one character qualifies; a grouped function name is dealt with separately in
  // plain_run_tokens.
  if (token.size() != 1 || !greek::upright_capital(token[0]) || pr_val(rpr, "sty") != "i")
    return false;
  const auto scr = pr_val(rpr, "scr");
  return !scr || scr->empty() || *scr == "roman";
}

// One conversion: the output document, the namespace every new node carries, and the nesting
// depth so far.
class Lifter {
public:
  Lifter(xmlDoc *doc, xmlNs *ns, xml::Charged *charge) : doc_(doc), ns_(ns), charge_(charge) {}

  // Converts the children of el in document order; null gives an empty list. eq_counter is set
  // only for a row of an equation array, and then the runs directly under el are split at their
  // alignment marks.
  NodeList content(const xmlNode *el, Ctx ctx, int *eq_counter = nullptr);

private:
  using Handler = NodeList (Lifter::*)(const xmlNode *, Ctx);
  // Pairs a source element's local name with the method that converts it.
  struct HandlerRow {
    std::string_view name;
    Handler handler;
  };
  static const HandlerRow HANDLERS[];

  NodePtr E(std::string_view name, std::string_view text = {}, Attrs attrs = {});
  // Makes an element and moves the children into it, in list order.
  NodePtr wrap(std::string_view name, NodeList children, Attrs attrs = {});
  static void append(xmlNode *parent, NodeList &kids);
  static NodeList one(NodePtr n);

  // Converts an argument element to a bare list, inside an mstyle if the argument sets its own
  // script level.
  NodeList arg(const xmlNode *el, Ctx ctx, bool allow_style = true);
  // Same as arg, but always yields exactly one element, empty if el is missing. MathML scripts and
  // fractions tell their children apart by position, so a missing part must still fill its place.
  NodePtr mrow(const xmlNode *el, Ctx ctx, bool allow_style = true);

  std::vector<std::string> run_texts(const xmlNode *r);
  NodeList run_tokens(const xmlNode *r, Ctx ctx);
  NodeList eqarr_run_tokens(const xmlNode *r, int &counter);
  NodeList plain_run_tokens(const xmlNode *r, Ctx ctx);
  std::optional<std::string> acc_mark_variant(const xmlNode *e, std::string_view kind);

  NodeList h_r(const xmlNode *el, Ctx ctx) { return run_tokens(el, ctx); }
  NodeList h_f(const xmlNode *el, Ctx ctx);
  NodeList h_rad(const xmlNode *el, Ctx ctx);
  NodeList h_ssup(const xmlNode *el, Ctx ctx);
  NodeList h_ssub(const xmlNode *el, Ctx ctx);
  NodeList h_ssubsup(const xmlNode *el, Ctx ctx);
  NodeList h_spre(const xmlNode *el, Ctx ctx);
  NodeList h_acc(const xmlNode *el, Ctx ctx);
  NodeList h_bar(const xmlNode *el, Ctx ctx);
  NodeList h_groupchr(const xmlNode *el, Ctx ctx);
  NodeList h_limlow(const xmlNode *el, Ctx ctx);
  NodeList h_limupp(const xmlNode *el, Ctx ctx);
  NodeList h_func(const xmlNode *el, Ctx ctx);
  NodeList h_box(const xmlNode *el, Ctx ctx);
  NodeList h_borderbox(const xmlNode *el, Ctx ctx);
  NodeList h_phant(const xmlNode *el, Ctx ctx);
  NodeList h_d(const xmlNode *el, Ctx ctx);
  NodeList h_nary(const xmlNode *el, Ctx ctx);
  NodeList h_m(const xmlNode *el, Ctx ctx);
  NodeList h_eqarr(const xmlNode *el, Ctx ctx);
  NodeList h_transparent(const xmlNode *el, Ctx ctx) { return content(el, ctx); }

  // Document, namespace and charge are borrowed from omml_tree_to_mathml and must outlive the
  // Lifter.
  xmlDoc *doc_;
  xmlNs *ns_;
  // Number of content() calls now open, not the depth of the XML tree.
  int depth_ = 0;
  size_t elements_ = 0;  // made so far for this equation
  xml::Charged *charge_; // what the tree takes, reserved as it grows
};

// Elements made between two reservations of what the tree has grown by.
constexpr size_t SETTLE_ELEMENTS = 4096;

// An Office Math element without a row here produces nothing, and that is how property children
// such as argPr or rPr stay out of the result. A new construct needs a handler and a row.
const Lifter::HandlerRow Lifter::HANDLERS[] = {
    {"r", &Lifter::h_r},
    {"f", &Lifter::h_f},
    {"rad", &Lifter::h_rad},
    {"sSup", &Lifter::h_ssup},
    {"sSub", &Lifter::h_ssub},
    {"sSubSup", &Lifter::h_ssubsup},
    {"sPre", &Lifter::h_spre},
    {"acc", &Lifter::h_acc},
    {"bar", &Lifter::h_bar},
    {"groupChr", &Lifter::h_groupchr},
    {"limLow", &Lifter::h_limlow},
    {"limUpp", &Lifter::h_limupp},
    {"func", &Lifter::h_func},
    {"box", &Lifter::h_box},
    {"borderBox", &Lifter::h_borderbox},
    {"phant", &Lifter::h_phant},
    {"d", &Lifter::h_d},
    {"nary", &Lifter::h_nary},
    {"m", &Lifter::h_m},
    {"eqArr", &Lifter::h_eqarr},
    {"oMath", &Lifter::h_transparent},
    {"oMathPara", &Lifter::h_transparent},
};

// Single point where the Lifter creates elements, so the count and the memory charge cover all of
// them. Throws TooLargeError once the count passes MAX_ELEMENTS; the nodes built so far are freed
// by their owners.
NodePtr Lifter::E(std::string_view name, std::string_view text, Attrs attrs) {
  // one character of a run can become an element: a run of a million characters would be
  // a million elements
  if (++elements_ > MAX_ELEMENTS)
    throw TooLargeError("公式太大：最多 " + std::to_string(MAX_ELEMENTS) + " 个元素");
  // Settling at every 4096th element keeps the cost low, while the tree can outgrow its
  // reservation by fewer elements than that between two settlements.
  if (elements_ % SETTLE_ELEMENTS == 0)
    charge_->settle();
  // libxml2 wants null-terminated strings and a string_view need not be one, hence the copies here
  // and below.
  std::string n(name);
  NodePtr el(xmlNewDocNode(doc_, ns_, BAD_CAST n.c_str(), nullptr));
  if (!el)
    throw std::bad_alloc();
  for (const auto &[k, v] : attrs) {
    std::string ks(k), vs(v);
    xmlNewProp(el.get(), BAD_CAST ks.c_str(), BAD_CAST vs.c_str());
  }
  if (!text.empty()) {
    // A text node takes the characters literally, so "<" or "&" from a run needs no escaping here;
    // that happens on serialization.
    std::string t(text);
    xmlAddChild(el.get(), xmlNewDocText(doc_, BAD_CAST t.c_str()));
  }
  return el;
}

void Lifter::append(xmlNode *parent, NodeList &kids) {
  // release() hands each node to the parent, which frees it from then on. The list is cleared so
  // that no null pointers stay behind in it.
  for (auto &k : kids)
    xmlAddChild(parent, k.release());
  kids.clear();
}

NodePtr Lifter::wrap(std::string_view name, NodeList children, Attrs attrs) {
  NodePtr el = E(name, {}, attrs);
  append(el.get(), children);
  return el;
}

// A braced vector initializer would have to copy its elements, which a NodePtr does not allow, so
// the list is filled by a move.
NodeList Lifter::one(NodePtr n) {
  NodeList out;
  out.push_back(std::move(n));
  return out;
}

NodeList Lifter::content(const xmlNode *el, Ctx ctx, int *eq_counter) {
  NodeList out;
  if (!el)
    return out;
  // Counts the open level and undoes it on every way out, exceptions included.
  struct Depth {
    int &d;
    explicit Depth(int &d) : d(d) {
      if (++d > MAX_DEPTH) {
        // The destructor does not run when the constructor throws, so the level just added has to
        // be taken back by hand.
        --d;
        throw TooDeepError("公式嵌套过深");
      }
    }
    ~Depth() { --d; }
  } guard(depth_);
  auto take = [&out](NodeList more) {
    for (auto &n : more)
      out.push_back(std::move(n));
  };
  for (const xmlNode *x = el->children; x; x = x->next) {
    std::string_view name = mname(x);
    // Equation array rows need the shared counter, so their runs bypass the table. Other children
    // fall through and are converted as usual.
    if (name == "r" && eq_counter) {
      take(eqarr_run_tokens(x, *eq_counter));
      continue;
    }
    // An empty name covers both non-elements, which are skipped, and elements of other namespaces,
    // which are looked into.
    if (name.empty()) {
      if (x->type != XML_ELEMENT_NODE)
        continue;
      // Deleted text of a tracked change must not show up in the formula. Other wrappers, such as
      // w:ins, are transparent and their contents are converted in place.
      if (xml::ns_of(x) == W_NS && xml::local_name(x) == "del")
        continue;
      take(content(x, ctx));
      continue;
    }
    // At most one row matches; a name without a row is dropped without an error.
    for (const auto &row : HANDLERS) {
      if (row.name != name)
        continue;
      take((this->*row.handler)(x, ctx));
      break;
    }
  }
  return out;
}

NodeList Lifter::arg(const xmlNode *el, Ctx ctx, bool allow_style) {
  NodeList kids = content(el, ctx);
  if (!allow_style || !el)
    return kids;
  // child() accepts null, so a missing argPr ends up here as a missing scrLvl and the children are
  // returned without a wrapper.
  const xmlNode *lv = child(child(el, "argPr"), "scrLvl");
  if (!lv)
    return kids;
  // A scrLvl without a value sets nothing, so no mstyle is made for it.
  auto v = m_val(lv);
  if (!v)
    return kids;
  return one(wrap("mstyle", std::move(kids), {{"scriptlevel", *v}}));
}

NodePtr Lifter::mrow(const xmlNode *el, Ctx ctx, bool allow_style) {
  return wrap("mrow", arg(el, ctx, allow_style));
}

// ---- runs -----------------------------------------------------------------------------------

std::vector<std::string> Lifter::run_texts(const xmlNode *r) {
  // One string for each m:t child, in order, even when it is empty.
  std::vector<std::string> out;
  for (const xmlNode *c = r->children; c; c = c->next) {
    if (mname(c) != "t")
      continue;
    std::string t = leading_text(c);
    std::string fixed;
    fixed.reserve(t.size());
    // MathML collapses and trims ordinary spaces inside token elements, so they become U+00A0.
    // Going byte by byte cannot split a character, because in UTF-8 the byte 0x20 stands only for
    // a space.
    for (char ch : t) {
      if (ch == ' ')
        fixed += "\xC2\xA0";
      else
        fixed += ch;
    }
    out.push_back(std::move(fixed));
  }
  return out;
}

// Counterpart of child() for the Word namespace, with the same tolerance of a null parent.
const xmlNode *w_child(const xmlNode *el, std::string_view name) {
  for (const xmlNode *c = el ? el->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xml::ns_of(c) == W_NS && xml::local_name(c) == name)
      return c;
  return nullptr;
}

// The colour a run's Word properties give it (w:color), as #RRGGBB; none for auto.
std::optional<std::string> run_color(const xmlNode *r) {
  const xmlNode *color = w_child(w_child(r, "rPr"), "color");
  const auto v = color ? xml::attr(color, "val", W_NS) : std::nullopt;
  // Exactly six hex digits are accepted, so "FF0000" gives #FF0000, while "auto" fails on its
  // length and leaves the tokens without a colour.
  if (!v || v->size() != 6 || !std::all_of(v->begin(), v->end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  return "#" + *v;
}

// Every token of the run takes the colour; alignment marks are not drawn.
void set_color(NodeList &tokens, const std::optional<std::string> &color) {
  if (!color)
    return;
  for (auto &t : tokens)
    if (xml::local_name(t.get()).rfind("malign", 0) != 0)
      xmlNewProp(t.get(), BAD_CAST "mathcolor", BAD_CAST color->c_str());
}

// The colour is applied after the tokens exist, so one call covers both the plain text and the
// math form of a run.
NodeList Lifter::run_tokens(const xmlNode *r, Ctx ctx) {
  NodeList out = plain_run_tokens(r, ctx);
  set_color(out, run_color(r));
  return out;
}

NodeList Lifter::plain_run_tokens(const xmlNode *r, Ctx ctx) {
  const xmlNode *rpr = child(r, "rPr");
  std::vector<std::string> texts = run_texts(r);
  // Normal text is not tokenized: it becomes a single mtext in which digits and operators stay
  // part of the text.
  if (flag_loose(rpr, "nor")) {
    const std::string_view t = texts.empty() ? std::string_view() : std::string_view(texts[0]);
    // bold text (\textbf) stays bold
    const auto sty = pr_val(rpr, "sty");
    if (sty == "b" || sty == "bi")
      return one(E("mtext", t, {{"mathvariant", "bold"}}));
    return one(E("mtext", t));
  }
  const auto v = variant(rpr);
  NodeList out;
  for (const auto &t : texts) {
    for (const auto &tok : tokenize(text::decode(t), ctx.fname)) {
      std::string s = text::encode(tok.text);
      // Numbers and operators are written without a mathvariant; only identifiers take the run's
      // font.
      if (tok.kind != "mi") {
        out.push_back(E(tok.kind, s));
        continue;
      }
      std::optional<std::string> mv = v;
      // MathML draws an mi of one letter in italics but a longer one upright. A grouped name
      // without a variant therefore has to ask for italics, while a run with style "p" already has
      // "normal" from variant() and keeps it.
      if (!mv && ctx.fname && tok.text.size() > 1)
        mv = "italic";
      if (!mv && italic_capital(rpr, tok.text))
        mv = "italic";
      if (mv)
        out.push_back(E("mi", s, {{"mathvariant", *mv}}));
      else
        out.push_back(E("mi", s));
    }
  }
  return out;
}

// A run of an equation-array row keeps its font like any run: a bold E in an aligned row is
// still the vector E.
NodeList Lifter::eqarr_run_tokens(const xmlNode *r, int &counter) {
  // Splits the row's text at each "&" and puts an alignment element at each split. The counter
  // comes from h_eqarr and runs on across all runs of the row, because the kind of mark depends on
  // how many came before it in the row, not in this run.
  const bool nor = flag_loose(child(r, "rPr"), "nor");
  const auto v = nor ? std::nullopt : variant(child(r, "rPr"));
  // The text pieces are joined before tokenizing, so a number spread over two m:t elements stays
  // one mn.
  std::string joined;
  for (const auto &t : run_texts(r))
    joined += t;
  std::u32string text = text::decode(joined);
  NodeList out;
  size_t start = 0;
  // Runs once more than there are "&" characters. A piece may be empty, at either end or between
  // two marks, and then adds no tokens.
  for (bool first = true;; first = false) {
    size_t amp = text.find(U'&', start);
    std::u32string_view piece = std::u32string_view(text).substr(
        start, amp == std::u32string::npos ? std::u32string::npos : amp - start);
    if (!first) {
      ++counter;
      // Odd marks are alignment points, even ones start a new group; h_eqarr has already opened
      // the first group. "x&=1&y" gives x, malignmark, =, 1, maligngroup, y.
      out.push_back(E(counter % 2 ? "malignmark" : "maligngroup"));
    }
    for (const auto &tok : tokenize(piece, false)) {
      if (v && tok.kind == "mi")
        out.push_back(E("mi", text::encode(tok.text), {{"mathvariant", *v}}));
      else if (!nor && italic_capital(child(r, "rPr"), tok.text))
        out.push_back(E("mi", text::encode(tok.text), {{"mathvariant", "italic"}}));
      else
        out.push_back(E(nor ? "mtext" : tok.kind, text::encode(tok.text)));
    }
    if (amp == std::u32string::npos)
      break;
    // Steps over the "&" itself, which is in the operator table and would otherwise appear as an
    // operator.
    start = amp + 1;
  }
  set_color(out, run_color(r));
  return out;
}

// ---- fractions, radicals, scripts -------------------------------------------------------------

NodeList Lifter::h_f(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  auto type = pr_val(child(el, "fPr"), "type");
  // Both parts are built before the type is looked at, as every form of fraction uses them in this
  // order.
  NodePtr num = mrow(child(el, "num"), inner);
  NodePtr den = mrow(child(el, "den"), inner);
  NodeList parts;
  parts.push_back(std::move(num));
  // A linear fraction becomes a row with a slash instead of an mfrac. The skewed and barless types
  // stay an mfrac with one attribute, and a missing or other type gives the plain stacked form.
  if (type == "lin") {
    parts.push_back(E("mo", "/"));
    parts.push_back(std::move(den));
    return one(wrap("mrow", std::move(parts)));
  }
  parts.push_back(std::move(den));
  if (type == "skw")
    return one(wrap("mfrac", std::move(parts), {{"bevelled", "true"}}));
  if (type == "noBar")
    return one(wrap("mfrac", std::move(parts), {{"linethickness", "0pt"}}));
  return one(wrap("mfrac", std::move(parts)));
}

NodeList Lifter::h_rad(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  // A bare degHide counts as on. msqrt accepts any number of children as one implied row, so the
  // list from arg can go in without an mrow.
  if (flag_loose(child(el, "radPr"), "degHide"))
    return one(wrap("msqrt", arg(child(el, "e"), inner)));
  NodeList parts;
  // mroot expects the radicand first and the index second. The index is converted with styling
  // off, so a scrLvl on it has no effect.
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(mrow(child(el, "deg"), inner, false));
  return one(wrap("mroot", std::move(parts)));
}

NodeList Lifter::h_ssup(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(mrow(child(el, "sup"), inner));
  return one(wrap("msup", std::move(parts)));
}

NodeList Lifter::h_ssub(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(mrow(child(el, "sub"), inner));
  return one(wrap("msub", std::move(parts)));
}

NodeList Lifter::h_ssubsup(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  // msubsup reads its children as base, subscript, superscript; swapping the last two would swap
  // the scripts.
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(mrow(child(el, "sub"), inner));
  parts.push_back(mrow(child(el, "sup"), inner));
  return one(wrap("msubsup", std::move(parts)));
}

NodeList Lifter::h_spre(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  // Scripts after this separator are placed before the base, in pairs of subscript and
  // superscript. An absent one needs a none element, or the other would move into its slot.
  parts.push_back(E("mprescripts"));
  for (std::string_view name : {"sub", "sup"}) {
    const xmlNode *c = child(el, name);
    // An element that is there but has no children is treated like a missing one.
    if (!c || xml::children(c).empty())
      parts.push_back(E("none"));
    else
      parts.push_back(mrow(c, inner));
  }
  return one(wrap("mmultiscripts", std::move(parts)));
}

// ---- accents, bars, group characters, limits -------------------------------------------------

std::optional<std::string> Lifter::acc_mark_variant(const xmlNode *e, std::string_view kind) {
  // Chooses the mathvariant of an accent mark from the runs directly under the accent's base.
  // Styles and scripts of all these runs are pooled, so with mixed runs the order of the tests
  // below decides.
  std::vector<const xmlNode *> rprs;
  if (e) {
    for (const xmlNode *c = e->children; c; c = c->next) {
      if (mname(c) != "r")
        continue;
      if (const xmlNode *rpr = child(c, "rPr"))
        rprs.push_back(rpr);
    }
  }
  bool any_nor = false;
  std::optional<std::string> nor_val;
  for (const xmlNode *rpr : rprs) {
    for (const xmlNode *c = rpr->children; c; c = c->next) {
      if (mname(c) != "nor")
        continue;
      any_nor = true;
      // The first nor that carries a value decides for the whole base.
      if (!nor_val)
        nor_val = m_val(c);
    }
  }
  // Normal text makes the mark upright whatever its kind. A nor without any value counts as on.
  if (any_nor && !(nor_val && is_off(*nor_val)))
    return "normal";
  // Script and style matter only for a mark that is an identifier.
  if (kind != "mi")
    return std::nullopt;

  std::vector<std::string> styles, scripts;
  for (const xmlNode *rpr : rprs) {
    if (auto s = pr_val(rpr, "sty"))
      styles.push_back(*s);
    if (auto s = pr_val(rpr, "scr"))
      scripts.push_back(*s);
  }
  auto has = [](const std::vector<std::string> &set, std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  const bool bold = has(styles, "b") || has(styles, "bi");
  // Scripts are tested before plain styles, and the first one found among the runs wins: a base
  // with one monospace and one fraktur run gives monospace.
  if (has(scripts, "monospace"))
    return "monospace";
  if (has(scripts, "sans-serif")) {
    if (has(styles, "i"))
      return "sans-serif-italic";
    if (has(styles, "b"))
      return "bold-sans-serif";
    if (has(styles, "bi"))
      return "sans-serif-bold-italic";
    return "sans-serif";
  }
  if (has(scripts, "fraktur"))
    return bold ? "bold-fraktur" : "fraktur";
  if (has(scripts, "double-struck"))
    return "double-struck";
  if (has(scripts, "script"))
    return bold ? "bold-script" : "script";
  // Only scripts not handled above are left, so no variant is claimed for them. An empty script
  // counts as roman.
  if (!scripts.empty() && !has(scripts, "roman") && !has(scripts, ""))
    return std::nullopt;
  if (has(styles, "b"))
    return "bold";
  // Italic is already how a single-letter mi is drawn, so nothing is written. This test comes
  // before "bi", so a base that mixes "i" and "bi" runs gets no variant.
  if (has(styles, "i"))
    return std::nullopt;
  if (has(styles, "p"))
    return "normal";
  if (has(styles, "bi"))
    return "bold-italic";
  return std::nullopt;
}

NodeList Lifter::h_acc(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  // U+0302, the circumflex, stands in when chr is absent. If chr is there without a value, the
  // string is empty and the mark becomes an empty mo.
  std::string chr = pr_val(child(el, "accPr"), "chr").value_or("\xCC\x82"); // U+0302
  std::u32string cps = text::decode(chr);
  std::u32string mark;
  if (!cps.empty()) {
    char32_t c = cps[0];
    // Only the first character counts. A combining mark is replaced by its spacing form, for
    // example U+0303 by U+007E, and other characters stay as they are. No replacement is itself a
    // key, so going on through the table after a match changes nothing.
    for (const auto &[k, v] : ACC_REVERSE)
      if (k == c)
        c = v;
    mark.assign(1, c);
  }
  std::string_view kind = mark.empty() ? std::string_view("mo") : detail::char_token(mark[0]);
  NodePtr m = E(kind, text::encode(mark));
  if (!mark.empty()) {
    auto mv = acc_mark_variant(child(el, "e"), kind);
    if (mv && !mv->empty())
      xmlNewProp(m.get(), BAD_CAST "mathvariant", BAD_CAST mv->c_str());
  }
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(std::move(m));
  return one(wrap("mover", std::move(parts), {{"accent", "true"}}));
}

NodeList Lifter::h_bar(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  // Only an explicit "top" gives an overbar; a missing or different position puts the bar below.
  if (pr_val(child(el, "barPr"), "pos") == "top") {
    parts.push_back(E("mo", "\xC2\xAF"));
    return one(wrap("mover", std::move(parts), {{"accent", "false"}}));
  }
  parts.push_back(E("mo", "_"));
  return one(wrap("munder", std::move(parts), {{"underaccent", "false"}}));
}

NodeList Lifter::h_groupchr(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  const xmlNode *pr = child(el, "groupChrPr");
  std::u32string chr = text::decode(pr_val(pr, "chr").value_or("\xE2\x8F\x9F")); // U+23DF
  NodePtr mark = E("mo", chr.empty() ? std::string() : text::encode(chr[0]));
  NodePtr base = mrow(child(el, "e"), inner);
  const bool top = pr_val(pr, "pos") == "top";
  NodeList parts;
  // vertJc picks the element and pos the order. In mover the first child sits on the baseline with
  // the second above it; in munder the second is below. With "bot" and pos "top" the mark lies
  // over the expression; with "bot" alone the expression stands above the mark.
  if (pr_val(pr, "vertJc") == "bot") {
    // Each conditional moves only the operand it selects, and the two lines use opposite choices,
    // so mark and base are each moved once.
    parts.push_back(top ? std::move(base) : std::move(mark));
    parts.push_back(top ? std::move(mark) : std::move(base));
    return one(wrap("mover", std::move(parts), {{"accent", "false"}}));
  }
  parts.push_back(top ? std::move(mark) : std::move(base));
  parts.push_back(top ? std::move(base) : std::move(mark));
  return one(wrap("munder", std::move(parts), {{"accentunder", "false"}}));
}

NodeList Lifter::h_limlow(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(mrow(child(el, "lim"), inner));
  return one(wrap("munder", std::move(parts)));
}

NodeList Lifter::h_limupp(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  NodeList parts;
  parts.push_back(mrow(child(el, "e"), inner));
  parts.push_back(mrow(child(el, "lim"), inner));
  return one(wrap("mover", std::move(parts)));
}

// ---- functions, boxes, phantoms ---------------------------------------------------------------

NodeList Lifter::h_func(const xmlNode *el, Ctx ctx) {
  NodeList parts;
  // The name is converted with fname set, which keeps its letters together, and without a script
  // level wrapper. The argument below returns to the caller's context, so its letters are separate
  // identifiers again.
  parts.push_back(wrap("mrow", arg(child(el, "fName"), Ctx{true}, false)));
  parts.push_back(E("mo", "\xE2\x81\xA1")); // U+2061 function application
  parts.push_back(mrow(child(el, "e"), sub_ctx(ctx)));
  return one(wrap("mrow", std::move(parts)));
}

// A box draws nothing, so its contents go straight into the parent's list without an element of
// their own.
NodeList Lifter::h_box(const xmlNode *el, Ctx ctx) { return arg(child(el, "e"), sub_ctx(ctx)); }

NodeList Lifter::h_borderbox(const xmlNode *el, Ctx ctx) {
  const xmlNode *pr = child(el, "borderBoxPr");
  std::vector<std::string_view> words;
  bool any_hidden = false;
  // MathML has no notation for hidden sides, so the visible ones are listed. With top and bottom
  // hidden the notation is "left right"; with nothing hidden the single word "box" covers all
  // four.
  for (const auto &[prop, word] : BORDER_SIDES)
    any_hidden = any_hidden || flag_strict(pr, prop);
  if (!any_hidden)
    words.push_back("box");
  else
    for (const auto &[prop, word] : BORDER_SIDES)
      if (!flag_strict(pr, prop))
        words.push_back(word);
  for (const auto &[prop, word] : BORDER_STRIKES)
    if (flag_strict(pr, prop))
      words.push_back(word);
  NodeList body = arg(child(el, "e"), sub_ctx(ctx));
  // All four sides hidden and no strikes: a plain row, since there is nothing to draw.
  if (words.empty())
    return one(wrap("mrow", std::move(body)));
  std::string notation;
  for (auto w : words) {
    if (!notation.empty())
      notation += ' ';
    notation += w;
  }
  return one(wrap("menclose", std::move(body), {{"notation", notation}}));
}

NodeList Lifter::h_phant(const xmlNode *el, Ctx ctx) {
  const xmlNode *pr = child(el, "phantPr");
  NodePtr body = mrow(child(el, "e"), sub_ctx(ctx));
  // Moves body into a new mpadded and gives each flagged dimension a size of zero. It empties
  // body, so it can be called only once; each path below does so at most once.
  auto padded = [&]() {
    NodePtr p = E("mpadded");
    for (const auto &[prop, attr] : PHANT_ZERO) {
      if (!flag_loose(pr, prop))
        continue;
      std::string a(attr);
      xmlNewProp(p.get(), BAD_CAST a.c_str(), BAD_CAST "0in");
    }
    xmlAddChild(p.get(), body.release());
    return p;
  };
  auto show = pr_val(pr, "show");
  // Without an explicit off value for show the contents stay visible, and only the flagged
  // dimensions are removed from the layout.
  if (!(show && is_off(*show)))
    return one(padded());
  bool zeroing = false;
  for (const auto &[prop, attr] : PHANT_ZERO)
    zeroing = zeroing || flag_loose(pr, prop);
  NodeList inner;
  // Hidden contents keep their space through mphantom. The mpadded goes inside it only if some
  // dimension has to vanish as well.
  inner.push_back(zeroing ? padded() : std::move(body));
  return one(wrap("mphantom", std::move(inner)));
}

// ---- delimiters, n-ary operators, matrices, equation arrays ------------------------------------

NodeList Lifter::h_d(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  const xmlNode *pr = child(el, "dPr");
  // Reads a delimiter from the properties and falls back to dflt if no value is found there.
  auto fence = [&](std::string_view name, std::string_view dflt) {
    return m_val(child(pr, name)).value_or(std::string(dflt));
  };
  // The cells' own separator: a bar in its place would turn f(x,y) into f(x|y).
  const std::string sep = fence("sepChr", "|");
  NodeList parts;
  parts.push_back(E("mo", fence("begChr", "(")));
  int count = 0;
  for (const xmlNode *c = el->children; c; c = c->next) {
    if (mname(c) != "e")
      continue;
    // The separator goes before each cell but the first, so n cells get n - 1 of them. Two cells x
    // and y with separator "," give ( x , y ).
    if (count++ != 0)
      parts.push_back(E("mo", sep));
    parts.push_back(mrow(c, inner));
  }
  parts.push_back(E("mo", fence("endChr", ")")));
  return one(wrap("mrow", std::move(parts)));
}

NodeList Lifter::h_nary(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  const xmlNode *pr = child(el, "naryPr");
  auto chr = pr_val(pr, "chr");
  // An empty chr is treated like a missing one: both give the integral sign.
  std::string op_text = chr && !chr->empty() ? *chr : "\xE2\x88\xAB"; // U+222B
  NodePtr op = E("mo", op_text, {{"stretchy", flag_loose(pr, "grow") ? "true" : "false"}});
  const bool low_hidden = flag_loose(pr, "subHide");
  const bool up_hidden = flag_loose(pr, "supHide");
  auto loc = pr_val(pr, "limLoc");
  // Limits go above and below the operator only if limLoc is given and is not subSup; without it
  // they are set at the side.
  const bool under_over = loc && *loc != "subSup";
  // Both limits are converted even if they are hidden, so they count toward the element limit. A
  // hidden one is never attached and is freed with its NodePtr.
  NodePtr lower = mrow(child(el, "sub"), inner);
  NodePtr upper = mrow(child(el, "sup"), inner);
  NodeList opkids;
  opkids.push_back(std::move(op));
  NodePtr part;
  // The element has to match the number of limits shown: none leaves the bare operator, one takes
  // a two-child element, both take one with three children in the order operator, lower, upper.
  if (low_hidden && up_hidden) {
    part = std::move(opkids[0]);
  } else if (low_hidden) {
    opkids.push_back(std::move(upper));
    part = wrap(under_over ? "mover" : "msup", std::move(opkids));
  } else if (up_hidden) {
    opkids.push_back(std::move(lower));
    part = wrap(under_over ? "munder" : "msub", std::move(opkids));
  } else {
    opkids.push_back(std::move(lower));
    opkids.push_back(std::move(upper));
    part = wrap(under_over ? "munderover" : "msubsup", std::move(opkids));
  }
  NodeList parts;
  parts.push_back(std::move(part));
  parts.push_back(mrow(child(el, "e"), inner));
  return one(wrap("mrow", std::move(parts)));
}

NodeList Lifter::h_m(const xmlNode *el, Ctx ctx) {
  Ctx inner = sub_ctx(ctx);
  // child() returns the first match at each level, so the alignment comes from the first column
  // group and is written once for the whole table.
  auto jc = pr_val(child(child(child(child(el, "mPr"), "mcs"), "mc"), "mcPr"), "mcJc");
  NodeList rows;
  for (const xmlNode *r = el->children; r; r = r->next) {
    if (mname(r) != "mr")
      continue;
    NodeList cells;
    for (const xmlNode *c = r->children; c; c = c->next)
      if (mname(c) == "e")
        cells.push_back(wrap("mtd", arg(c, inner)));
    rows.push_back(wrap("mtr", std::move(cells)));
  }
  // Centred columns are the MathML default, so only another alignment is written.
  if (jc && !jc->empty() && *jc != "center")
    return one(wrap("mtable", std::move(rows), {{"columnalign", *jc}}));
  return one(wrap("mtable", std::move(rows)));
}

NodeList Lifter::h_eqarr(const xmlNode *el, Ctx ctx) {
  NodeList rows;
  for (const xmlNode *row = el->children; row; row = row->next) {
    if (mname(row) != "e")
      continue;
    // Starts again at zero in each row, so the first "&" of every row is an alignment point that
    // can line up with those of the other rows.
    int counter = 0;
    NodeList kids;
    // Opens the first alignment group of the row; eqarr_run_tokens counts its marks on the
    // assumption that this one is there.
    kids.push_back(E("maligngroup"));
    for (auto &n : content(row, sub_ctx(ctx), &counter))
      kids.push_back(std::move(n));
    const xmlNode *lv = child(child(row, "argPr"), "scrLvl");
    // Only script level "0" gets an mstyle here; other levels, or none, give a plain mrow.
    NodePtr wrapper = lv && m_val(lv) == "0"
                          ? wrap("mstyle", std::move(kids), {{"scriptlevel", "0"}})
                          : wrap("mrow", std::move(kids));
    NodeList cell;
    cell.push_back(std::move(wrapper));
    NodeList tr;
    tr.push_back(wrap("mtd", std::move(cell)));
    rows.push_back(wrap("mtr", std::move(tr)));
  }
  return one(wrap("mtable", std::move(rows)));
}

bool has_omath_ancestor(const xmlNode *n) {
  // The climb is not bounded by the element being converted; it goes on up to the top of the
  // source tree.
  for (const xmlNode *p = n->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
    if (mname(p) == "oMath")
      return true;
  return false;
}

} // namespace

namespace detail {

// Sorts a single character the way tokenize does, digits first, so an accent mark gets the same
// kind of element as it would in a run.
std::string_view char_token(char32_t ch) {
  if (is_digit(ch))
    return "mn";
  if (in_mo_set(ch))
    return "mo";
  return "mi";
}

size_t mo_range_count() { return std::size(MO_RANGES); }

size_t mo_char_count() {
  size_t n = 0;
  // Ranges include both ends, hence the + 1: {0x21, 0x23} counts three characters. The sum is
  // right only while ranges do not overlap.
  for (const auto &r : MO_RANGES)
    n += r.hi - r.lo + 1;
  return n;
}

} // namespace detail

// Builds a new document with a math root from an Office Math element or from any tree that
// contains some. Throws BadValueError for null; the limits on depth and size surface as exceptions
// from the Lifter.
xml::DocPtr omml_tree_to_mathml(const xmlNode *root) {
  if (!root)
    throw errors::BadValueError("omml_tree_to_mathml needs an element");
  xml::DocPtr doc = xml::new_doc();
  xmlNode *math = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "math", nullptr);
  xmlDocSetRootElement(doc.get(), math);
  std::string ns(MML_NS);
  // The namespace is declared on the math element, so that has to exist first and is put into it
  // afterwards. The null prefix makes it the default namespace, and all nodes of the Lifter share
  // this one declaration.
  xmlNs *mml = xmlNewNs(math, BAD_CAST ns.c_str(), nullptr);
  xmlSetNs(math, mml);
  const std::string_view root_name = mname(root);
  if (root_name == "oMathPara")
    xmlNewProp(math, BAD_CAST "display", BAD_CAST "block");

  // The tree is charged to the job this thread works for, so the equations of one read of a
  // document share its one bound: past it the conversion stops as a parse would.
  memaccount::Job own;
  // Without a current scope on this thread, a job local to this call takes the charge.
  memaccount::Job &job = memaccount::Scope::current() ? *memaccount::Scope::current() : own;
  xml::Charged charge(job);
  // Gives the reservation back on return and on an exception alike. It is declared after charge
  // and so destroyed before it, while reserved() can still be read.
  struct GiveBack {
    memaccount::Job &job;
    xml::Charged &charge;
    ~GiveBack() { job.release(charge.reserved()); }
  } give_back{job, charge};
  Lifter lifter(doc.get(), mml, &charge);
  // Declared after doc, so that if an exception is thrown the loose nodes are freed before the
  // document they belong to.
  NodeList items;
  if (root_name == "oMath" || root_name == "oMathPara") {
    items = lifter.content(root, Ctx{});
  } else {
    for (xmlNode *om : xml::descendants(root, M_NS, "oMath")) {
      // An oMath inside another one is already converted as part of the outer one through
      // h_transparent; taking it again would duplicate its contents.
      if (has_omath_ancestor(om))
        continue;
      for (auto &n : lifter.content(om, Ctx{}))
        items.push_back(std::move(n));
    }
  }
  // From here on the document owns the nodes and frees them with itself.
  for (auto &n : items)
    xmlAddChild(math, n.release());
  return doc;
}

std::string omml_to_mathml(const xmlNode *root) {
  xml::DocPtr doc = omml_tree_to_mathml(root);
  return xml::serialize(xmlDocGetRootElement(doc.get()));
}

// A document without a root element passes null on, which ends in the BadValueError above.
std::string omml_to_mathml(const xmlDoc *doc) {
  return omml_to_mathml(xmlDocGetRootElement(const_cast<xmlDoc *>(doc)));
}

std::string omml_to_mathml(std::string_view omml) {
  // The root passed on points into this parsed tree, so it has to stay alive until the conversion
  // is done.
  xml::DocPtr in = xml::parse_strict(omml);
  return omml_to_mathml(xmlDocGetRootElement(in.get()));
}

} // namespace qbl::eqlift
