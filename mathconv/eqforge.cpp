/*
 * Turns a MathML tree into OMML text. The mathml_to_omml overloads funnel into the one taking our
 * own light tree: text is parsed, libxml2 nodes are copied, then _convert picks a handler by
 * element name, and handlers recurse through _row, _render and Slots. They build ONode elements
 * owned by a Ctx, which also carries the nesting depth, the table cell count and whether the w:
 * namespace is used. Serialising comes last, because the root's declarations depend on that flag.
 * N-ary operators cut across the recursion: they take following siblings as their body, so child
 * lists are read with a record of what was taken.
 */
#include "mathconv/eqforge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mathconv/greek.h"
#include "mathconv/mathtree.h"
#include "support/regex.h"
#include "support/text.h"

namespace qbl::eqforge {

namespace {

using std::optional;
using std::string;
using std::string_view;

// ---------------------------------------------------------------------------------------------
// XML helpers, token text and runs

// The OMML being written: a light tree of our own, written out as text at the end exactly as
// libxml2 would serialise the same elements. Every element is m: or w:, and carries at most the
// one val attribute; only m:t holds text.
struct ONode {
  // A view, not a copy: the callers in this file pass string literals, so the name outlives the
  // pool's reuse of the node. A name built at run time would dangle.
  string_view name;
  bool w = false;
  // Separate from val being empty, because an empty value is still written: a delimiter without a
  // separator needs m:val="" to override the default.
  bool has_val = false;
  string val;
  string text;
  // Plain pointers into the context's pool. The order here is the output order, and OMML expects
  // property elements such as naryPr before the arguments.
  std::vector<ONode *> kids;
};

// Memory for the many short lists one conversion makes: carved from blocks the thread keeps
// and given back all at once when the outermost conversion on the thread ends. A list given
// back at once (the latest taken) returns its room; big lists go to the heap.
class Scratch {
public:
  static Scratch &mine() {
    static thread_local Scratch s;
    return s;
  }
  // Sizes are rounded up to 16 bytes, which keeps each piece aligned, so 24 bytes cost 32.
  // Requests over BIG (4096) go to the heap; the others fit in one fresh block at the latest, as
  // BIG is a quarter of a block.
  void *take(size_t bytes) {
    bytes = round(bytes);
    if (bytes > BIG)
      return ::operator new(bytes);
    // The unused tail of the current block is given up here until the next outermost conversion
    // starts again at the first block.
    if (static_cast<size_t>(end_ - cur_) < bytes)
      next_block();
    void *p = cur_;
    cur_ += bytes;
    return p;
  }
  // The caller must pass the byte count it asked for: it decides between heap and block, and it
  // shows whether this piece ends at cur_. A piece that is not the latest stays occupied until
  // leave() rewinds, so lists given back in reverse order of taking reuse their room best.
  void give(void *p, size_t bytes) {
    bytes = round(bytes);
    if (bytes > BIG)
      ::operator delete(p);
    else if (static_cast<char *>(p) + bytes == cur_)
      cur_ = static_cast<char *>(p);
  }
  void enter() { ++users_; }
  // Rewinds when the count of users drops to zero. A List with room in the blocks must be gone by
  // then, since the next conversion hands out the same bytes again.
  void leave() {
    if (--users_ > 0)
      return;
    if (blocks_.size() > KEEP_BLOCKS)
      blocks_.resize(KEEP_BLOCKS);
    // With both pointers null the free room is zero, so the next take calls next_block and starts
    // again at block 0.
    used_ = 0;
    cur_ = end_ = nullptr;
  }

private:
  static constexpr size_t BLOCK = 16384, BIG = BLOCK / 4, KEEP_BLOCKS = 8;
  static size_t round(size_t n) { return (n + 15) & ~size_t{15}; }
  // Reuses a block kept from an earlier conversion if there is one and allocates otherwise; used_
  // counts the blocks handed out since the last rewind.
  void next_block() {
    if (used_ == blocks_.size())
      blocks_.push_back(std::make_unique<char[]>(BLOCK));
    cur_ = blocks_[used_++].get();
    end_ = cur_ + BLOCK;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  char *cur_ = nullptr, *end_ = nullptr;
  int users_ = 0;
};

// Stateless adapter from standard containers to the thread's Scratch. Instances compare equal
// because they share that one store, which lets a list be moved by passing its pointer; for the
// same reason a list must be freed on the thread that filled it.
template <class T> struct ScratchAlloc {
  using value_type = T;
  ScratchAlloc() = default;
  template <class U> ScratchAlloc(const ScratchAlloc<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(Scratch::mine().take(n * sizeof(T))); }
  void deallocate(T *p, size_t n) { Scratch::mine().give(p, n * sizeof(T)); }
  template <class U> bool operator==(const ScratchAlloc<U> &) const { return true; }
};
template <class T> using List = std::vector<T, ScratchAlloc<T>>;

// A new OMML element not yet attached; the context's pool owns it.
struct Node {
  ONode *p = nullptr;
  ONode *get() const { return p; }
};
using Nodes = List<Node>;
using MNode = mathtree::Node;
using Kids = List<const MNode *>;
using Idxs = List<size_t>;

// Deeper MathML than this is refused rather than risking the stack; the strict parser already
// stops at 256 levels, so every parsed document passes.
constexpr int MAX_DEPTH = 400;

// The output's elements, kept by the thread for its next conversion with their strings and
// child lists at capacity, so a conversion of a formula like the last ones allocates next to
// nothing.
class Pool {
public:
  // Hands out a recycled element, so each field must be cleared here; a field added to ONode needs
  // its reset in this place or a former formula's value leaks into the next one. clear() keeps the
  // capacity, which is the gain of recycling.
  ONode &make() {
    ONode &n = nodes_.make();
    n.name = {};
    n.w = n.has_val = false;
    n.val.clear();
    n.text.clear();
    n.kids.clear();
    return n;
  }
  size_t size() const { return nodes_.size(); }
  // Ready for the next conversion; what one huge formula took is given back.
  void reset() { nodes_.reset(); }

private:
  mathtree::Arena<ONode> nodes_;
};

// Holds the thread's Scratch open for one conversion. The pair is counted, so a nested conversion
// does not rewind memory that the outer one still uses.
struct ScratchUse {
  ScratchUse() { Scratch::mine().enter(); }
  ~ScratchUse() { Scratch::mine().leave(); }
  ScratchUse(const ScratchUse &) = delete;
  ScratchUse &operator=(const ScratchUse &) = delete;
};

// The output's elements, whether the w: namespace is used, and the nesting depth so far.
struct Ctx {
  // Members are built in this order and destroyed in reverse: scratch is entered first and left
  // last, and pool refers into lease, so it has to follow it.
  ScratchUse scratch;
  mathtree::Lease<Pool> lease;
  Pool &pool = lease.get();
  int depth = 0;
  // Shared by nested tables as well, so many small tables draw on the same budget as one large
  // one. Stays at or below MAX_CELLS, which count_cells relies on for its subtraction.
  size_t cells = 0;    // of every table so far, filled-up ones included
  bool w_used = false; // declared on the root when some run carries a colour
};

// Counts one nesting level for as long as the object lives. Code that reaches a handler without
// going through _convert has to place its own guard, as _render and nary_shell do.
class DepthGuard {
public:
  explicit DepthGuard(Ctx &c) : c_(c) {
    if (++c_.depth > MAX_DEPTH) {
      // A constructor that throws gets no destructor call, so the level just added is taken back
      // by hand before the throw.
      --c_.depth;
      throw MathmlError("MathML nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
  }
  ~DepthGuard() { --c_.depth; }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;

private:
  Ctx &c_;
};

// Null becomes an empty view. The result points into libxml2's memory and lasts as long as the
// node it came from.
string_view sv(const xmlChar *s) {
  return s ? string_view(reinterpret_cast<const char *>(s)) : string_view();
}

constexpr std::array<string_view, 5> _TOKENS = {"mi", "mn", "mo", "mtext", "ms"};
// Elements that yield no output. The converter table refers to these by index, so a changed length
// or order here must be matched there.
constexpr std::array<string_view, 6> _EMPTY_TAGS = {"mspace",      "none",       "mprescripts",
                                                    "maligngroup", "annotation", "annotation-xml"};
constexpr std::array<string_view, 6> _SCRIPT_TAGS = {"msub",   "msup",  "msubsup",
                                                     "munder", "mover", "munderover"};

template <size_t N> bool in(const std::array<string_view, N> &set, string_view s) {
  for (string_view x : set)
    if (x == s)
      return true;
  return false;
}

// Local name of a MathML element; empty for anything else (text, foreign elements).
string_view _local(const MNode *n) {
  if (!n || !n->mathml)
    return {};
  return n->name;
}

// Drops text and elements of other namespaces, so positions in the result are MathML argument
// positions: white space between the children of an mfrac does not shift its denominator.
Kids _mkids(const MNode *el) {
  Kids out;
  for (const MNode *c = el->first; c; c = c->next)
    if (c->mathml)
      out.push_back(c);
  return out;
}

// The only MathML child, or null when there are none or several.
const MNode *only_mkid(const MNode *el) {
  const MNode *found = nullptr;
  for (const MNode *c = el->first; c; c = c->next) {
    if (!c->mathml)
      continue;
    if (found)
      return nullptr;
    found = c;
  }
  return found;
}

bool is_token(const MNode *n) { return in(_TOKENS, _local(n)); }

// Character data of the element and all its descendants, in document order. Walked with parent
// links, so depth costs no stack.
string _string_value(const MNode *el) {
  string out;
  const MNode *cur = el->first;
  while (cur) {
    if (cur->is_text) {
      out += cur->text;
    } else if (cur->first) {
      // Descends without looking at the element's name, so text inside foreign elements counts
      // too.
      cur = cur->first;
      continue;
    }
    // At the end of a child list, climbs until an ancestor has a next sibling; reaching el itself
    // means the whole subtree has been read. Stopping there keeps the walk out of el's own
    // siblings.
    while (!cur->next) {
      cur = cur->parent;
      if (cur == el)
        return out;
    }
    cur = cur->next;
  }
  return out;
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML white space runs to one space, none at the ends.
string _norm(string_view s) {
  string out;
  bool pending = false;
  for (char ch : s) {
    if (xml_space(ch)) {
      // A run of white space only leaves a mark, turned into one space when a visible character
      // follows. Leading white space leaves no mark as out is still empty, and trailing white
      // space is never written: " a  b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending)
      out += ' ';
    pending = false;
    out += ch;
  }
  return out;
}

// Tells a missing attribute (nullopt) from an empty one (""), a difference that the callers for
// fences, menclose and fraction bars depend on.
optional<string> attr(const MNode *el, string_view name) {
  const mathtree::Attr *a = el->find(name);
  return a ? optional<string>(a->value) : std::nullopt;
}

// Lower-casing for comparison with ASCII words: the one non-ASCII letter whose lower case is
// ASCII (KELVIN SIGN) folds too.
string fold(string_view s) {
  constexpr string_view kelvin = "\xE2\x84\xAA";
  string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, kelvin.size(), kelvin) == 0) {
      out += 'k';
      // The loop adds one more, so the three bytes of the sign are passed over together.
      i += kelvin.size() - 1;
      continue;
    }
    const char ch = s[i];
    out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

// Unicode white space removed at both ends; text that starts and ends with visible ASCII (the
// usual attribute value) has none to remove.
string strip(string_view s) {
  const auto visible = [](char ch) { return ch > ' ' && ch < 0x7F; };
  if (s.empty() || (visible(s.front()) && visible(s.back())))
    return string(s);
  return text::strip(s);
}

// Joins missing and blank attributes into one empty string, for callers to whom the two mean the
// same.
string trimmed(const optional<string> &v) { return v ? strip(*v) : string(); }

bool _is_true(const optional<string> &v) { return v && fold(strip(*v)) == "true"; }

// Keeps just the digits of a length, dropping sign, point and unit: "0.5em" gives "05" and "-0pt"
// gives "0". Enough for zero_digits to tell zero from non-zero without parsing units.
string _digits(const optional<string> &v) {
  string out;
  if (v)
    for (char ch : *v)
      if (ch >= '0' && ch <= '9')
        out += ch;
  return out;
}

// True when the ASCII digits of the value exist and read as zero.
bool zero_digits(const string &d) { return !d.empty() && d.find_first_not_of('0') == string::npos; }

// Replaces from left to right without rescanning inserted text. The search text must not be empty,
// or the loop would not advance.
void replace_all(string &s, string_view from, string_view to) {
  string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A hit moves pos past at least one byte, so zero here means nothing was found and s can stay as
  // it is.
  if (pos == 0)
    return;
  out.append(s, pos, string::npos);
  s.swap(out);
}

// OMML element creation -----------------------------------------------------------------------

Node _E(Ctx &c, string_view name) {
  ONode &n = c.pool.make();
  n.name = name;
  return Node{&n};
}

// Marks the value as present even when v is empty; setting val alone would leave the attribute out
// of the output.
void set_val(ONode *n, string_view v) {
  n->has_val = true;
  n->val = v;
}

// Creates an element and attaches it at the end of parent in one step, so the order of these calls
// fixes the element order in the output. Without val there is no val attribute at all.
ONode *_SE(Ctx &c, ONode *parent, string_view name, optional<string_view> val = std::nullopt) {
  ONode *n = _E(c, name).get();
  parent->kids.push_back(n);
  if (val)
    set_val(n, *val);
  return n;
}

void append(ONode *parent, Node n) { parent->kids.push_back(n.get()); }
// Moves the elements over to the parent and empties the source list, so that one element does not
// end up under two parents.
void append(ONode *parent, Nodes &&ns) {
  for (Node &n : ns)
    parent->kids.push_back(n.get());
  ns.clear();
}
void append(Nodes &out, Nodes &&more) {
  for (Node &n : more)
    out.push_back(n);
  more.clear();
}
Nodes one(Node n) { return Nodes{n}; }

// Escaping as libxml2 writes UTF-8: character data keeps all but <, >, & and CR; attribute
// values also escape the quote and the other white space that a reader would fold. Plain spans
// are copied whole.
const char *escape_of(char ch, bool in_attr) {
  switch (ch) {
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  case '&':
    return "&amp;";
  case '\r':
    return "&#13;";
  case '"':
    return in_attr ? "&quot;" : nullptr;
  case '\n':
    return in_attr ? "&#10;" : nullptr;
  case '\t':
    return in_attr ? "&#9;" : nullptr;
  default:
    return nullptr;
  }
}

// Works byte by byte, which suits UTF-8: the escaped characters are ASCII and cannot occur inside
// a multi-byte character.
void escape(string &out, string_view s, bool in_attr) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char *e = escape_of(s[i], in_attr);
    if (!e)
      continue;
    out.append(s, from, i - from);
    out += e;
    from = i + 1;
  }
  out.append(s, from);
}

// Opens an element; true when it has content and stays open for its children.
bool write_open(string &out, const ONode &n, string_view decls) {
  using namespace std::string_view_literals;
  // Only the root gets a non-empty decls; it goes between name and val so the namespace
  // declarations precede the attribute.
  out.append(n.w ? "<w:"sv : "<m:"sv).append(n.name).append(decls);
  if (n.has_val) {
    out.append(n.w ? " w:val=\""sv : " m:val=\""sv);
    escape(out, n.val, true);
    out.push_back('"');
  }
  // An element without children and text closes itself, as in <m:sup/>. The false result tells
  // write not to call write_close for it.
  if (n.kids.empty() && n.text.empty()) {
    out.append("/>"sv);
    return false;
  }
  out.push_back('>');
  escape(out, n.text, false);
  return true;
}

void write_close(string &out, const ONode &n) {
  using namespace std::string_view_literals;
  out.append(n.w ? "</w:"sv : "</m:"sv).append(n.name).push_back('>');
}

// Iterative: a chain of big operators nests one output level per operator, deeper than any
// thread's stack.
void write(string &out, const ONode &root, string_view decls) {
  if (!write_open(out, root, decls))
    return;
  struct Open {
    const ONode *node;
    size_t next;
  };
  // One frame for each element whose start tag is written and whose end tag is still due, with the
  // index of the child to visit next.
  std::vector<Open> open{{&root, 0}};
  while (!open.empty()) {
    const ONode *n = open.back().node;
    if (open.back().next < n->kids.size()) {
      // The index is advanced before the push, because push_back may move the frames and a
      // reference to the old one would then be stale.
      const ONode *k = n->kids[open.back().next++];
      if (write_open(out, *k, {}))
        open.push_back({k, 0});
      continue;
    }
    write_close(out, *n);
    open.pop_back();
  }
}

// Runs -----------------------------------------------------------------------------------------

struct Style {
  // Literal text: set for mtext tokens and written as m:nor.
  bool nor = false;
  // For scr and sty, nullopt means the property is not written and the renderer's default holds,
  // which for a math run is italic.
  optional<string> scr;
  optional<string> sty;
  optional<string> color; // RRGGBB, written as w:color in the run's Word properties
  bool operator==(const Style &) const = default;
};
using RunStyle = optional<Style>;

// Two neighbouring tokens join into one run when their keys are equal. The key holds more than the
// style because mtext tokens with different variants can end up with the same style.
struct MergeKey {
  RunStyle rpr;
  optional<string> variant;
  bool operator==(const MergeKey &) const = default;
};

struct Variant {
  string_view name;
  const char *scr;
  const char *sty;
};
// Rows map a MathML variant to m:scr and m:sty. A null sty stands for the default italic, so
// "italic" has neither property and "script" has only the alphabet.
constexpr std::array<Variant, 13> _VARIANTS = {{
    {"normal", nullptr, "p"},
    {"bold", nullptr, "b"},
    {"italic", nullptr, nullptr},
    {"bold-italic", nullptr, "bi"},
    {"double-struck", "double-struck", "p"},
    {"bold-fraktur", "fraktur", "b"},
    {"script", "script", nullptr},
    {"bold-script", "script", "b"},
    {"fraktur", "fraktur", "p"},
    {"sans-serif", "sans-serif", "p"},
    {"bold-sans-serif", "sans-serif", "b"},
    {"sans-serif-italic", "sans-serif", nullptr},
    {"sans-serif-bold-italic", "sans-serif", "bi"},
}};

const Variant *variant_row(string_view mv) {
  for (const Variant &v : _VARIANTS)
    if (v.name == mv)
      return &v;
  return nullptr;
}

optional<string> opt(const char *s) { return s ? optional<string>(s) : std::nullopt; }

const regex::Regex &_NUMBER() {
  static const regex::Regex re(
      "^[ \\t\\r\\n]*-?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?[ \\t\\r\\n]*$");
  return re;
}

// _NUMBER without the regular expression for ASCII text, the usual case; other digits than
// ASCII ones need the expression's Unicode digit class.
bool is_number(string_view t) {
  for (char ch : t)
    if (static_cast<unsigned char>(ch) >= 0x80)
      return _NUMBER().match(t).has_value();
  size_t i = 0;
  // Passes over ASCII digits and reports whether there was at least one.
  const auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i;
    return i > from;
  };
  while (i < t.size() && xml_space(t[i]))
    ++i;
  if (i < t.size() && t[i] == '-')
    ++i;
  if (digits()) {
    if (i < t.size() && t[i] == '.') {
      ++i;
      // The result is ignored on purpose: digits after the point are optional once there were some
      // before it, so "1." is a number. In the branch below, with no digits before the point, they
      // are required: ".5" passes and "." fails.
      digits();
    }
  } else if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits())
      return false;
  } else {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
      ++i;
    if (!digits())
      return false;
  }
  while (i < t.size() && xml_space(t[i]))
    ++i;
  // Leftover characters make the text no number, so "12a" fails although it starts with one.
  return i == t.size();
}

string quoted(const MNode *el, const string &t) {
  optional<string> lq = attr(el, "lquote");
  optional<string> rq = attr(el, "rquote");
  return (lq ? *lq : string("\"")) + t + (rq ? *rq : string("\""));
}

string _token_text(const MNode *el) {
  string t = _norm(_string_value(el));
  // Looks for the lead bytes of the four sequences replaced below. A hit may be some other
  // character, which merely costs the searches; a miss spares them for plain ASCII tokens.
  if (t.find_first_of("\xC2\xE2") == string::npos) // none of the characters below
    return _local(el) == "ms" ? quoted(el, t) : t;
  // Runs after _norm, so a no-break space survives the trimming and comes out as a real space;
  // done before it, a token holding just that space would become empty.
  replace_all(t, "\xC2\xA0", " ");      // no-break space
  replace_all(t, "\xE2\x80\x8B", "");   // zero-width space
  replace_all(t, "\xE2\x81\xA2", "");   // invisible times
  replace_all(t, "\xE2\xA9\xB5", "=="); // two consecutive equals signs
  return _local(el) == "ms" ? quoted(el, t) : t;
}

// A Greek capital the office programs draw upright in a run without a style, so that an italic
// one (\varGamma) is written with m:sty "i".
bool upright_capital(string_view tag, const string &txt) {
  // The capitals looked for take two bytes in UTF-8, so the length test saves decoding most
  // tokens.
  if (tag != "mi" || txt.size() != 2)
    return false;
  const std::u32string c = text::decode(txt);
  return c.size() == 1 && greek::upright_capital(c[0]);
}

// Picks the run style from mathvariant, or, when that is missing or blank, from fontweight,
// fontstyle and the token kind. The result nullopt means no properties at all, whereas an empty
// Style makes _make_run write an empty m:rPr. The two are different styles for merging too, so
// don't replace one by the other.
RunStyle _rpr_font(const MNode *el, const string &txt) {
  const string_view tag = _local(el);
  const bool mtext = tag == "mtext";
  const string mv = trimmed(attr(el, "mathvariant"));
  if (!mv.empty()) {
    const Variant *row = variant_row(mv);
    // An unknown variant gives a style without alphabet or weight; _merge_key keeps the name so
    // that such mtext does not join plain mtext.
    if (!row)
      return Style{mtext, std::nullopt, std::nullopt, std::nullopt};
    optional<string> scr = opt(row->scr);
    optional<string> sty = opt(row->sty);
    // For literal text "normal" is already the look, so it ends with the same style as an mtext
    // without a variant and the two can share a run.
    if (mtext && mv == "normal")
      sty.reset();
    if (!mtext && !scr && !sty && upright_capital(tag, txt))
      sty = "i";
    if (!mtext && !scr && !sty)
      return std::nullopt;
    return Style{mtext, scr, sty, std::nullopt};
  }
  const string fw = trimmed(attr(el, "fontweight"));
  const string fs = trimmed(attr(el, "fontstyle"));
  bool italic;
  if (fs == "normal")
    italic = false;
  else if (fs == "italic")
    italic = true;
  else if (tag == "mi")
    italic = text::length(txt) < 2;
  else if (tag == "mn")
    italic = is_number(txt);
  else if (tag == "ms")
    italic = false;
  else
    italic = true;
  // From here italic is the default and needs no property, except for a Greek capital, which would
  // otherwise be drawn upright. So "b" and "p" mark departures from italic, and "bi" is bold
  // alone.
  optional<string> sty;
  if (fw == "bold")
    sty = italic ? "bi" : "b";
  else if (!italic)
    sty = "p";
  else if (upright_capital(tag, txt))
    sty = "i";
  if (!mtext && !sty)
    return std::nullopt;
  return Style{mtext, std::nullopt, sty, std::nullopt};
}

MergeKey _merge_key(const MNode *el, const RunStyle &rpr) {
  if (_local(el) != "mtext")
    return {rpr, std::nullopt};
  const string mv = trimmed(attr(el, "mathvariant"));
  // These variants lead to the same style as no variant. Keeping their name in the key makes such
  // text start a run of its own.
  if (mv == "italic" || (!mv.empty() && !variant_row(mv)))
    return {rpr, mv};
  return {rpr, std::nullopt};
}

constexpr string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Colour names a formula may use, as RRGGBB: LaTeX's base colours and the common CSS ones.
constexpr std::pair<string_view, string_view> _COLORS[] = {
    {"black", "000000"},  {"white", "FFFFFF"},    {"red", "FF0000"},      {"green", "008000"},
    {"blue", "0000FF"},   {"cyan", "00FFFF"},     {"magenta", "FF00FF"},  {"yellow", "FFFF00"},
    {"gray", "808080"},   {"grey", "808080"},     {"darkgray", "404040"}, {"lightgray", "BFBFBF"},
    {"brown", "BF8040"},  {"lime", "BFFF00"},     {"olive", "808000"},    {"orange", "FF8000"},
    {"pink", "FFBFBF"},   {"purple", "BF0040"},   {"teal", "008080"},     {"violet", "800080"},
    {"navy", "000080"},   {"maroon", "800000"},   {"silver", "C0C0C0"},   {"gold", "FFD700"},
    {"indigo", "4B0082"}, {"darkblue", "00008B"}, {"darkred", "8B0000"},  {"darkgreen", "006400"},
};

// The colour in force on a token (its own mathcolor or the nearest around it), as RRGGBB.
optional<string> _color_of(const MNode *el) {
  // The nearest mathcolor decides, even when it cannot be read: the search stops there with
  // nullopt and does not fall back to an outer colour.
  for (const MNode *p = el; p; p = p->parent) {
    optional<string> v = attr(p, "mathcolor");
    if (!v)
      continue;
    string col = trimmed(v);
    if (!col.empty() && col[0] == '#') {
      string hex = col.substr(1);
      if (hex.size() == 3)
        hex = string{hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
      if (hex.size() != 6 || !std::all_of(hex.begin(), hex.end(), [](char ch) {
            return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
          }))
        return std::nullopt;
      for (char &ch : hex)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return hex;
    }
    for (char &ch : col)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto &[name, hex] : _COLORS)
      if (name == col)
        return string(hex);
    return std::nullopt;
  }
  return std::nullopt;
}

// Adds the colour to the font style. As colour is part of Style, and so of the merge key, tokens
// of different colours stay in separate runs.
RunStyle _rpr(const MNode *el, const string &txt) {
  RunStyle style = _rpr_font(el, txt);
  if (optional<string> col = _color_of(el)) {
    // A default token has no style to carry the colour, so an empty one is made. _make_run sees
    // that nothing but the colour is set and leaves out m:rPr.
    if (!style)
      style = Style{};
    style->color = std::move(col);
  }
  return style;
}

Node _make_run(Ctx &c, const RunStyle &rpr, const string &txt) {
  Node r = _E(c, "r");
  // The last condition lets a Style with nothing set write its empty m:rPr, while one holding just
  // a colour writes none.
  if (rpr && (rpr->nor || rpr->scr || rpr->sty || !rpr->color)) {
    ONode *pr = _SE(c, r.get(), "rPr");
    if (rpr->nor)
      _SE(c, pr, "nor");
    if (rpr->scr && !rpr->scr->empty())
      _SE(c, pr, "scr", *rpr->scr);
    if (rpr->sty && !rpr->sty->empty())
      _SE(c, pr, "sty", *rpr->sty);
  }
  if (rpr && rpr->color) {
    // Must be set when a w: element is made: mathml_to_omml declares the prefix on the root only
    // if this is true, and the output would not be well-formed without the declaration.
    c.w_used = true;
    ONode *wpr = _SE(c, r.get(), "rPr");
    wpr->w = true;
    ONode *color = _SE(c, wpr, "color", *rpr->color);
    color->w = true;
  }
  ONode *t = _SE(c, r.get(), "t");
  t->text = txt;
  return r;
}

Nodes _convert_token(Ctx &c, const MNode *el) {
  const string txt = _token_text(el);
  return one(_make_run(c, _rpr(el, txt), txt));
}

// ---------------------------------------------------------------------------------------------
// Argument containers and script level

optional<string> _scriptlevel_of(const MNode *el) {
  optional<string> nearest;
  bool valid = false;
  for (const MNode *p = el->parent; p; p = p->parent) {
    if (_local(p) != "mstyle")
      continue;
    optional<string> v = attr(p, "scriptlevel");
    if (!v)
      continue;
    if (!nearest)
      nearest = v;
    if (*v == "0" || *v == "1" || *v == "2")
      valid = true;
  }
  return valid ? nearest : std::nullopt;
}

// Builds one argument element such as m:e or m:num. A non-null owner supplies the script level,
// written as argPr ahead of the content; a null owner leaves it out. The content may be empty and
// the element is still made, which keeps the argument positions of the parent in place.
Node _arg(Ctx &c, string_view name, const MNode *owner, Nodes content) {
  Node a = _E(c, name);
  if (owner) {
    if (optional<string> lvl = _scriptlevel_of(owner)) {
      ONode *pr = _SE(c, a.get(), "argPr");
      _SE(c, pr, "scrLvl", *lvl);
    }
  }
  append(a.get(), std::move(content));
  return a;
}

// ---------------------------------------------------------------------------------------------
// Row rendering, slots and n-ary operators

enum class Mode { ROW, ONE };

// Positions of one child list that n-ary operators took in; allocated on first use, so the
// many fresh sets of n-ary bodies cost nothing.
class Taken {
public:
  explicit Taken(size_t n) : n_(n) {}
  bool has(size_t i) const { return !bits_.empty() && bits_[i]; }
  void add(size_t i) {
    // The first add gives the set its full size, so later reads by position stay in range for
    // positions below n_.
    if (bits_.empty())
      bits_.assign(n_, 0);
    bits_[i] = 1;
  }

private:
  size_t n_;
  List<char> bits_;
};

// The operators that take a body, each with its default for m:grow; an explicit stretchy attribute
// takes precedence over it.
struct NaryChar {
  char32_t cp;
  const char *grow;
};
constexpr std::array<NaryChar, 18> _NARY_GROW = {{
    {0x220F, "1"},
    {0x2210, "0"},
    {0x2211, "1"},
    {0x2229, "1"},
    {0x222A, "1"},
    {0x222B, "1"},
    {0x222C, "0"},
    {0x222D, "0"},
    {0x222E, "1"},
    {0x222F, "1"},
    {0x2230, "0"},
    {0x2231, "0"},
    {0x2232, "1"},
    {0x2233, "1"},
    {0x22C0, "1"},
    {0x22C1, "1"},
    {0x22C2, "1"},
    {0x22C3, "1"},
}};

const NaryChar *nary_char(const string &s) {
  const std::u32string cps = text::decode(s);
  if (cps.size() != 1)
    return nullptr;
  for (const NaryChar &n : _NARY_GROW)
    if (n.cp == cps[0])
      return &n;
  return nullptr;
}

// Finds the operator of a script base through wrappers of mrow or mstyle with a single MathML
// child, looking at no more than 16 nodes. A wrapper with two children is no n-ary base, because
// only_mkid then returns null.
const MNode *_nary_op(const MNode *base) {
  for (int k = 0; k < 16 && base; ++k) {
    const string_view name = _local(base);
    if (name == "mo")
      return nary_char(_norm(_string_value(base))) ? base : nullptr;
    if (name != "mrow" && name != "mstyle")
      return nullptr;
    base = only_mkid(base);
  }
  return nullptr;
}

const MNode *first_mkid(const MNode *el) {
  for (const MNode *c = el->first; c; c = c->next)
    if (c->mathml)
      return c;
  return nullptr;
}

// True for a script element whose base is an n-ary operator, such as a sum with limits. A bare
// operator without scripts is not one: it stays an ordinary token. A script flagged as an accent
// is left to the accent handling.
bool _is_nary(const MNode *el) {
  const string_view name = _local(el);
  if (!in(_SCRIPT_TAGS, name))
    return false;
  if ((name == "mover" || name == "munderover") && _is_true(attr(el, "accent")))
    return false;
  if (name == "munder" && _is_true(attr(el, "accentunder")))
    return false;
  const MNode *base = first_mkid(el);
  return base && _nary_op(base);
}

// Also accepts an operator that is the sole child of an mstyle and returns the inner script
// element. Script level and colour are looked up through parents, so the values of the skipped
// mstyle still apply.
const MNode *_naryish(const MNode *el) {
  if (_is_nary(el))
    return el;
  if (_local(el) == "mstyle") {
    const MNode *only = only_mkid(el);
    if (only && _is_nary(only))
      return only;
  }
  return nullptr;
}

// End of the body of the n-ary operator at i; a chain of operators is walked in a loop.
size_t _extent(const Kids &kids, size_t i, Mode mode) {
  // Returns the position just past the body, which starts at i + 1. For [sum, x, +, y, mfrac] and
  // i = 0, ROW returns 4, taking "x + y" and stopping at the fraction; ONE returns 2. For [sum,
  // sum, x, y] in ONE the second sum moves i on, and the result 3 covers the inner sum and x. An
  // operator at the end of the list gets an empty body.
  for (;;) {
    const size_t j = i + 1;
    if (j >= kids.size())
      return j;
    if (_naryish(kids[j])) {
      i = j;
      continue;
    }
    if (mode == Mode::ROW && is_token(kids[j])) {
      size_t k = j + 1;
      while (k < kids.size() && is_token(kids[k]))
        ++k;
      return k;
    }
    return j + 1;
  }
}

// Marks the children that lie in some operator's body when the list is read in ONE mode. The jump
// to k goes past the whole body, so operators nested in it do not start a claim of their own.
Taken _consumed_one(const Kids &kids) {
  Taken set(kids.size());
  size_t i = 0;
  while (i < kids.size()) {
    if (!set.has(i) && _naryish(kids[i])) {
      const size_t k = _extent(kids, i, Mode::ONE);
      for (size_t p = i + 1; p < k; ++p)
        set.add(p);
      i = k;
    } else {
      ++i;
    }
  }
  return set;
}

Nodes _convert(Ctx &c, const MNode *el);
Nodes _convert_mover(Ctx &c, const MNode *el, bool allow_acc);
Nodes _render(Ctx &c, const Kids &kids, const Idxs &idxs, Mode mode, Taken *consumed, bool body);
Node _make_nary(Ctx &c, const MNode *el, const Kids &kids, size_t from, size_t to, Mode mode);

Idxs positions(size_t from, size_t to) {
  Idxs out;
  for (size_t i = from; i < to; ++i)
    out.push_back(i);
  return out;
}

Nodes _row(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  return _render(c, kids, positions(0, kids.size()), Mode::ROW, nullptr, false);
}

// Fixed-position reading of one child list; the taken-in positions are read once.
class Slots {
public:
  Slots(Ctx &c, const Kids &kids) : c_(c), kids_(kids), taken_(_consumed_one(kids)) {}
  Nodes operator()(optional<size_t> i) const {
    // A missing position and a child already inside an operator's body both read as empty, so
    // malformed input yields an empty argument and no child is written twice.
    if (!i || *i >= kids_.size() || taken_.has(*i))
      return {};
    if (const MNode *op = _naryish(kids_[*i])) {
      const size_t k = _extent(kids_, *i, Mode::ONE);
      return one(_make_nary(c_, op, kids_, *i + 1, k, Mode::ONE));
    }
    return _convert(c_, kids_[*i]);
  }

private:
  Ctx &c_;
  const Kids &kids_;
  Taken taken_;
};

// Where each script element keeps its limits, counted with the base as 0, and how OMML shows them:
// sub and sup forms put limits beside the operator, under and over forms put them above and below.
// A limit the element lacks is hidden.
struct LimitSlots {
  string_view tag;
  optional<size_t> sub, sup;
  const char *lim_loc, *sub_hide, *sup_hide;
};
const std::array<LimitSlots, 6> &limit_slots() {
  static const std::array<LimitSlots, 6> table = {{
      {"msub", 1, std::nullopt, "subSup", "off", "on"},
      {"msup", std::nullopt, 1, "subSup", "on", "off"},
      {"msubsup", 1, 2, "subSup", "off", "off"},
      {"munder", 1, std::nullopt, "undOvr", "off", "on"},
      {"mover", std::nullopt, 1, "undOvr", "on", "off"},
      {"munderover", 1, 2, "undOvr", "off", "off"},
  }};
  return table;
}

// One m:nary with its limits and an empty body; *e is its m:e.
Node nary_shell(Ctx &c, const MNode *el, ONode **e) {
  DepthGuard guard(c);
  const Kids own = _mkids(el);
  // The caller must pass an element accepted by _is_nary: that is what makes the first child
  // exist, op non-null, the character known to nary_char and a row of limit_slots match. None of
  // these is checked again here.
  const MNode *op = _nary_op(own.at(0));
  const string chr = _norm(_string_value(op));
  const string stretchy = fold(trimmed(attr(op, "stretchy")));
  // Only the words "true" and "false" override the table; another value counts as no attribute.
  const char *grow = stretchy == "true" ? "1" : stretchy == "false" ? "0" : nary_char(chr)->grow;
  const LimitSlots *ls = nullptr;
  for (const LimitSlots &row : limit_slots())
    if (row.tag == _local(el))
      ls = &row;

  Node nary = _E(c, "nary");
  ONode *pr = _SE(c, nary.get(), "naryPr");
  _SE(c, pr, "chr", chr);
  _SE(c, pr, "limLoc", ls->lim_loc);
  _SE(c, pr, "grow", grow);
  _SE(c, pr, "subHide", ls->sub_hide);
  _SE(c, pr, "supHide", ls->sup_hide);
  const Slots slot(c, own);
  append(nary.get(), _arg(c, "sub", el, slot(ls->sub)));
  append(nary.get(), _arg(c, "sup", el, slot(ls->sup)));
  // Both limits are written even when hidden, and m:e comes last. The pointer to it is handed out
  // so that the caller can fill the body later.
  Node body = _arg(c, "e", el, {});
  *e = body.get();
  append(nary.get(), std::move(body));
  return nary;
}

// The body is kids[from, to). When it starts with another n-ary operator, that operator takes
// the whole rest of the body as its own, so a chain is built in a loop, not by recursion.
Node _make_nary(Ctx &c, const MNode *el, const Kids &kids, size_t from, size_t to, Mode mode) {
  ONode *e = nullptr;
  Node top = nary_shell(c, el, &e);
  size_t j = from;
  // Each inner operator goes into the m:e of the one before it, and e then moves inward. For "sum
  // sum x" the first turn nests the second sum, and x ends up in the innermost body.
  while (j < to) {
    const MNode *inner = _naryish(kids[j]);
    if (!inner)
      break;
    ONode *inner_e = nullptr;
    Node nested = nary_shell(c, inner, &inner_e);
    append(e, std::move(nested));
    e = inner_e;
    ++j;
  }
  if (j < to)
    append(e, _render(c, kids, positions(j, to), mode, nullptr, true));
  return top;
}

// Renders the chosen positions of one child list in order: an operator takes its body along,
// neighbouring tokens of one look are merged in ROW mode, and other children go to _convert. Calls
// sharing one child list can pass the same consumed set, so that what an operator took in one call
// is left out by the next; with null the record lasts for this call.
Nodes _render(Ctx &c, const Kids &kids, const Idxs &idxs, Mode mode, Taken *consumed, bool body) {
  Taken fresh(kids.size());
  if (!consumed)
    consumed = &fresh;
  Nodes out;
  const size_t n = idxs.size();
  size_t p = 0;
  while (p < n) {
    const size_t i = idxs[p];
    const MNode *child = kids[i];
    if (consumed->has(i)) {
      ++p;
      continue;
    }
    if (const MNode *op = _naryish(child)) {
      // The extent is measured on the whole child list and not on idxs, so a body can reach past
      // the positions asked for. That is why the positions are recorded by child index.
      const size_t end = _extent(kids, i, mode);
      for (size_t k = i + 1; k < end; ++k)
        consumed->add(k);
      out.push_back(_make_nary(c, op, kids, i + 1, end, mode));
      ++p;
      continue;
    }
    if (mode == Mode::ROW && is_token(child)) {
      string txt = _token_text(child);
      const RunStyle style = _rpr(child, txt);
      const MergeKey key = _merge_key(child, style);
      size_t q = p + 1;
      // Tokens join only while they are direct neighbours in the child list, unclaimed and equal
      // in key to the first. In "x + 1" the three tokens have no style and give one run "x+1"; in
      // "sin x" the upright style of "sin" keeps them apart.
      while (q < n && idxs[q] == idxs[q - 1] + 1 && !consumed->has(idxs[q]) &&
             is_token(kids[idxs[q]])) {
        const MNode *next = kids[idxs[q]];
        const string t2 = _token_text(next);
        if (!(_merge_key(next, _rpr(next, t2)) == key))
          break;
        txt += t2;
        ++q;
      }
      out.push_back(_make_run(c, style, txt));
      p = q;
      continue;
    }
    if (body && _local(child) == "mover") {
      // This path goes around _convert, which would otherwise count the level.
      DepthGuard guard(c);
      append(out, _convert_mover(c, child, false));
    } else {
      append(out, _convert(c, child));
    }
    ++p;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Fences and delimiters

struct Pair {
  string_view a, b;
};
// The angle brackets in both spellings: the LaTeX converter writes \langle as U+27E8.
constexpr std::array<Pair, 9> _OPEN_MATCH = {{
    {"(", ")"},
    {"[", "]"},
    {"]", "["},
    {"{", "}"},
    {"<", ">"},
    {"\u27E8", "\u27E9"},
    {"\u2308", "\u2309"},
    {"\u230A", "\u230B"},
    {"\u27E6", "\u27E7"},
}};
constexpr std::array<Pair, 9> _CLOSE_MATCH = {{
    {")", "("},
    {"]", "["},
    {"[", "]"},
    {"}", "{"},
    {">", "<"},
    {"\u27E9", "\u27E8"},
    {"\u2309", "\u2308"},
    {"\u230B", "\u230A"},
    {"\u27E7", "\u27E6"},
}};
// A bar opens and closes with the same character, so it cannot be looked up by direction and is
// tested separately.
constexpr std::array<string_view, 2> _BARS = {"|", "\u2016"};

optional<string_view> lookup(const std::array<Pair, 9> &table, const optional<string> &key) {
  if (!key)
    return std::nullopt;
  for (const Pair &p : table)
    if (p.a == *key)
      return p.b;
  return std::nullopt;
}

// Text of an operator, or nullopt for another kind of element. Normalised but without the
// replacements of _token_text, so invisible operators can still be recognised.
optional<string> _mo_text(const MNode *el) {
  if (_local(el) != "mo")
    return std::nullopt;
  return _norm(_string_value(el));
}

// Looks at the children strictly between the first and the last.
bool middle_has(const Kids &kids, string_view text) {
  for (size_t i = 1; i + 1 < kids.size(); ++i) {
    optional<string> t = _mo_text(kids[i]);
    if (t && *t == text)
      return true;
  }
  return false;
}

// Decides whether a row becomes one delimiter object. A matching pair at the ends qualifies, as
// does a fence at one end whose partner is absent from the middle: "( a" is fenced without an end
// character, while "( a ) b" is a plain row. Ends that conflict, as in "( a ]", do not qualify,
// and a bar needs the same bar at the other end.
bool _is_fenced(const Kids &kids) {
  if (kids.size() < 2)
    return false;
  const optional<string> first = _mo_text(kids.front());
  const optional<string> last = _mo_text(kids.back());
  if (optional<string_view> want = lookup(_OPEN_MATCH, first)) {
    if (last && *last == *want)
      return true;
    if (lookup(_CLOSE_MATCH, last) || (last && in(_BARS, *last)))
      return false;
    return !middle_has(kids, *want);
  }
  if (first && in(_BARS, *first))
    return last && *last == *first;
  if (optional<string_view> opening = lookup(_CLOSE_MATCH, last))
    return !middle_has(kids, *opening);
  return false;
}

// The first character, not the first byte, as separators may be outside ASCII. Empty input gives
// empty output.
string first_char(string_view s) {
  if (s.empty())
    return {};
  const std::u32string cps = text::decode(s);
  return text::encode(cps[0]);
}

void add_d_props(Ctx &c, ONode *d, const string &beg, const string &sep, const string &end) {
  struct Prop {
    const char *name;
    const string &value;
    string_view dflt;
  };
  const std::array<Prop, 3> props = {
      {{"begChr", beg, "("}, {"sepChr", sep, "|"}, {"endChr", end, ")"}}};
  ONode *pr = nullptr;
  for (const Prop &p : props) {
    // Values equal to the OMML defaults are left out, and dPr is made on the first that differs.
    // For "(a, b)" only sepChr="," is written; a fence without a separator writes sepChr="",
    // because omitting it would mean "|".
    if (p.value == p.dflt)
      continue;
    if (!pr)
      pr = _SE(c, d, "dPr");
    _SE(c, pr, p.name, p.value);
  }
}

// Requires a non-empty child list, which _is_fenced has checked. An end that is no operator gives
// an empty delimiter character and stays part of the content.
Node _make_d(Ctx &c, const MNode *el, const Kids &kids) {
  const size_t n = kids.size();
  const bool f_is_mo = _local(kids.front()) == "mo";
  const bool l_is_mo = _local(kids.back()) == "mo";
  const string beg = f_is_mo ? *_mo_text(kids.front()) : string();
  const string end = l_is_mo ? *_mo_text(kids.back()) : string();
  Idxs middle = positions(f_is_mo ? 1 : 0, l_is_mo ? n - 1 : n);

  Idxs mos;
  std::vector<string> mo_texts;
  for (size_t i : middle)
    if (_local(kids[i]) == "mo") {
      mos.push_back(i);
      mo_texts.push_back(*_mo_text(kids[i]));
    }
  // Operators in the middle act as separators when they all read the same: "(a, b, c)" is cut at
  // its commas into three m:e. With mixed operators sep_full stays empty, so "(a + b - c)" has no
  // separator and remains one cell.
  string sep_full;
  if (!mos.empty()) {
    bool uniform = true;
    for (const string &t : mo_texts)
      uniform = uniform && t == mo_texts.front();
    if (uniform)
      sep_full = mo_texts.front();
  }
  // Indexed by position in kids, like the entries of middle, so the cutting loop can test a child
  // directly.
  std::vector<char> is_sep(n, 0);
  bool any_sep = false;
  for (size_t k = 0; k < mos.size(); ++k)
    if (mo_texts[k] == sep_full)
      is_sep[mos[k]] = any_sep = true;
  const string sep_chr = first_char(sep_full);

  std::vector<Idxs> cells;
  if (any_sep) {
    if (!l_is_mo && !middle.empty() && _norm(_string_value(kids.back())).empty())
      middle.pop_back();
    cells.emplace_back();
    for (size_t i : middle) {
      if (is_sep[i])
        cells.emplace_back();
      else
        cells.back().push_back(i);
    }
  } else {
    cells.push_back(middle);
  }
  if (f_is_mo && beg == sep_full)
    for (auto &cell : cells)
      cell.clear();

  Node d = _E(c, "d");
  add_d_props(c, d.get(), beg, sep_chr, end);
  // One set for the whole list: an operator at the end of a cell can take a child beyond it, and
  // the following cell must not write that child again.
  Taken shared(n);
  for (const auto &cell : cells)
    append(d.get(), _arg(c, "e", el, _render(c, kids, cell, Mode::ONE, &shared, false)));
  return d;
}

Nodes _convert_mfenced(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  // A missing attribute falls back to the MathML default, while an empty one is kept and means no
  // fence on that side.
  const string open = attr(el, "open").value_or("(");
  const string close = attr(el, "close").value_or(")");
  const optional<string> seps = attr(el, "separators");
  // OMML holds a single separator for the whole object, so the first character of the list stands
  // for all of them. An empty attribute gives no separator.
  const string sep = seps ? first_char(*seps) : string(",");
  Node d = _E(c, "d");
  add_d_props(c, d.get(), open, sep, close);
  const Slots slot(c, kids);
  for (size_t i = 0; i < kids.size(); ++i)
    append(d.get(), _arg(c, "e", el, slot(i)));
  return one(std::move(d));
}

// ---------------------------------------------------------------------------------------------
// mrow

Nodes _convert_mrow(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  if (kids.size() == 3) {
    const optional<string> mid = _mo_text(kids[1]);
    // "a / b" becomes a linear fraction; the slash itself is not written, as the type draws it.
    if (mid && *mid == "/") {
      const Slots slot(c, kids);
      Node f = _E(c, "f");
      ONode *pr = _SE(c, f.get(), "fPr");
      _SE(c, pr, "type", "lin");
      append(f.get(), _arg(c, "num", el, slot(0)));
      append(f.get(), _arg(c, "den", el, slot(2)));
      return one(std::move(f));
    }
    // U+2061 is the invisible function application, so the row is a function name and its
    // argument. Both get a null owner and thus no script level.
    if (mid && *mid == "\u2061") {
      const Slots slot(c, kids);
      Node func = _E(c, "func");
      append(func.get(), _arg(c, "fName", nullptr, slot(0)));
      append(func.get(), _arg(c, "e", nullptr, slot(2)));
      return one(std::move(func));
    }
  }
  if (_is_fenced(kids))
    return one(_make_d(c, el, kids));
  return _render(c, kids, positions(0, kids.size()), Mode::ROW, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// Fractions and radicals

bool _no_bar(const optional<string> &lt) {
  if (!lt)
    return false;
  const string v = fold(strip(*lt));
  if (v.empty() || v == "thin" || v == "medium" || v == "thick")
    return false;
  const string d = _digits(v);
  return d.empty() || zero_digits(d);
}

Nodes _convert_mfrac(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  // A removed bar wins over bevelled, because OMML has a single type for both.
  const char *type = _no_bar(attr(el, "linethickness")) ? "noBar"
                     : attr(el, "bevelled") == "true"   ? "skw"
                                                        : "bar";
  Node f = _E(c, "f");
  ONode *pr = _SE(c, f.get(), "fPr");
  _SE(c, pr, "type", type);
  const Slots slot(c, kids);
  append(f.get(), _arg(c, "num", el, slot(0)));
  append(f.get(), _arg(c, "den", el, slot(1)));
  return one(std::move(f));
}

// Shared by square roots, n-th roots and the radical enclosure. The degree element is written even
// if hidden, in front of the radicand.
Node _rad(Ctx &c, const MNode *el, Nodes deg, Nodes body, bool hide) {
  Node rad = _E(c, "rad");
  ONode *pr = _SE(c, rad.get(), "radPr");
  _SE(c, pr, "degHide", hide ? "on" : "off");
  append(rad.get(), _arg(c, "deg", el, std::move(deg)));
  append(rad.get(), _arg(c, "e", el, std::move(body)));
  return rad;
}

Nodes _convert_msqrt(Ctx &c, const MNode *el) { return one(_rad(c, el, {}, _row(c, el), true)); }

Nodes _convert_mroot(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  const Slots slot(c, kids);
  // MathML lists the radicand first and the index second; OMML wants the degree first.
  Nodes deg = slot(1);
  Nodes body = slot(0);
  return one(_rad(c, el, std::move(deg), std::move(body), false));
}

// ---------------------------------------------------------------------------------------------
// Scripts, limits, over- and under-scripts

Nodes _convert_script(Ctx &c, const MNode *el) {
  const string_view name = _local(el);
  const Kids kids = _mkids(el);
  const Slots slot(c, kids);
  Node s = _E(c, name == "msup" ? "sSup" : name == "msub" ? "sSub" : "sSubSup");
  append(s.get(), _arg(c, "e", el, slot(0)));
  if (name == "msup") {
    append(s.get(), _arg(c, "sup", el, slot(1)));
  } else if (name == "msub") {
    append(s.get(), _arg(c, "sub", el, slot(1)));
  } else {
    append(s.get(), _arg(c, "sub", el, slot(1)));
    append(s.get(), _arg(c, "sup", el, slot(2)));
  }
  return one(std::move(s));
}

// Builds limLow or limUpp from two positions of the child list, base first; both go through Slots,
// so a missing child leaves an empty argument.
Node _lim(Ctx &c, string_view name, const MNode *el, const Kids &ks, size_t base_i, size_t lim_i) {
  const Slots slot(c, ks);
  Node l = _E(c, name);
  append(l.get(), _arg(c, "e", el, slot(base_i)));
  append(l.get(), _arg(c, "lim", el, slot(lim_i)));
  return l;
}

struct AccentMap {
  string_view from, to;
};
// Maps the spacing or ASCII form of an accent to the combining character that m:chr expects: "^"
// becomes U+0302 and the right arrow U+20D7. A character not listed is used as it is.
constexpr std::array<AccentMap, 18> _ACCENT_MAP = {{
    {"-", "\u0305"},
    {".", "\u0307"},
    {"^", "\u0302"},
    {"`", "\u0300"},
    {"~", "\u0303"},
    {"\u00A8", "\u0308"},
    {"\u00AF", "\u0305"},
    {"\u00B4", "\u0301"},
    {"\u00B8", "\u0312"},
    {"\u02C7", "\u030C"},
    {"\u02D8", "\u0306"},
    {"\u02D9", "\u0307"},
    {"\u02DC", "\u0303"},
    {"\u02DD", "\u030B"},
    {"\u2190", "\u20D6"},
    {"\u2192", "\u20D7"},
    {"\u2212", "\u0305"},
    {"\u27F6", "\u20D7"},
}};
constexpr std::array<string_view, 2> _OVERBAR = {"\u00AF", "\u0305"};
constexpr std::array<string_view, 2> _UNDERBAR = {"_", "\u0332"};

Node make_bar(Ctx &c, const MNode *el, const Slots &slot, const char *pos) {
  Node bar = _E(c, "bar");
  ONode *pr = _SE(c, bar.get(), "barPr");
  _SE(c, pr, "pos", pos);
  append(bar.get(), _arg(c, "e", el, slot(0)));
  return bar;
}

// Chooses among an accent, an overbar and a limit above. An accent needs an operator of at most
// one character that is flagged as an accent, and allow_acc; a bar character that is not flagged
// becomes m:bar; the rest becomes limUpp. With allow_acc false a flagged accent therefore ends as
// a limit.
Nodes _convert_mover(Ctx &c, const MNode *el, bool allow_acc) {
  const Kids kids = _mkids(el);
  const MNode *over = kids.size() >= 2 ? kids[1] : nullptr;
  if (over && _local(over) == "mo") {
    const Slots slot(c, kids);
    const string script = _string_value(over);
    const optional<string> own = attr(over, "accent");
    // The operator's own accent attribute beats the one on the mover, even when it says false.
    const bool flag = _is_true(own ? own : attr(el, "accent"));
    if (allow_acc && text::length(script) <= 1 && flag) {
      string chr = script;
      for (const AccentMap &m : _ACCENT_MAP)
        if (m.from == script)
          chr = string(m.to);
      Node acc = _E(c, "acc");
      ONode *pr = _SE(c, acc.get(), "accPr");
      _SE(c, pr, "chr", chr);
      append(acc.get(), _arg(c, "e", el, slot(0)));
      return one(std::move(acc));
    }
    if (in(_OVERBAR, script) && !flag)
      return one(make_bar(c, el, slot, "top"));
  }
  return one(_lim(c, "limUpp", el, kids, 0, 1));
}

Nodes _convert_mover_acc(Ctx &c, const MNode *el) { return _convert_mover(c, el, true); }

Nodes _convert_munder(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  const MNode *under = kids.size() >= 2 ? kids[1] : nullptr;
  // The bar is taken only when accentunder is not true; otherwise, and for other scripts, the mark
  // is written as a lower limit.
  if (under && _local(under) == "mo" && in(_UNDERBAR, _string_value(under)) &&
      !_is_true(attr(el, "accentunder")))
    return one(make_bar(c, el, Slots(c, kids), "bot"));
  return one(_lim(c, "limLow", el, kids, 0, 1));
}

Nodes _convert_munderover(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  Nodes low = one(_lim(c, "limLow", el, kids, 0, 1));
  Node upp = _E(c, "limUpp");
  // OMML has no object with limits on both sides of a base, so the lower limit object becomes the
  // base of the upper one.
  append(upp.get(), _arg(c, "e", el, std::move(low)));
  append(upp.get(), _arg(c, "lim", el, Slots(c, kids)(2)));
  return one(std::move(upp));
}

// ---------------------------------------------------------------------------------------------
// Pre-scripts

Nodes _convert_mmultiscripts(Ctx &c, const MNode *el) {
  const Kids kids = _mkids(el);
  if (kids.empty())
    return {};
  // Positions after the base and positions after mprescripts, as indices into kids. For base, sub,
  // sup, mprescripts, sub, sup the lists are {1, 2} and {4, 5}.
  Idxs post, pre;
  bool in_pre = false;
  for (size_t i = 1; i < kids.size(); ++i) {
    if (_local(kids[i]) == "mprescripts") {
      in_pre = true;
      continue;
    }
    (in_pre ? pre : post).push_back(i);
  }
  // A script counts when it is there and is not the placeholder none. That decides between
  // sSubSup, sSup, sSub and the bare base.
  auto has = [&](optional<size_t> i) {
    return i && *i < kids.size() && _local(kids[*i]) != "none";
  };
  auto at = [](const Idxs &v, size_t k) {
    return k < v.size() ? optional<size_t>(v[k]) : std::nullopt;
  };
  const Slots slot(c, kids);
  const optional<size_t> sub = at(post, 0), sup = at(post, 1);
  Nodes base = slot(0);
  Nodes result;
  if (has(sub) && has(sup)) {
    Node s = _E(c, "sSubSup");
    append(s.get(), _arg(c, "e", el, std::move(base)));
    append(s.get(), _arg(c, "sub", el, slot(sub)));
    append(s.get(), _arg(c, "sup", el, slot(sup)));
    result = one(std::move(s));
  } else if (has(sup)) {
    Node s = _E(c, "sSup");
    append(s.get(), _arg(c, "e", el, std::move(base)));
    append(s.get(), _arg(c, "sup", el, slot(sup)));
    result = one(std::move(s));
  } else if (has(sub)) {
    Node s = _E(c, "sSub");
    append(s.get(), _arg(c, "e", el, std::move(base)));
    append(s.get(), _arg(c, "sub", el, slot(sub)));
    result = one(std::move(s));
  } else {
    result = std::move(base);
  }
  if (pre.empty())
    return result;
  const optional<size_t> psub = at(pre, 0), psup = at(pre, 1);
  Node s = _E(c, "sPre");
  append(s.get(), _arg(c, "sub", el, has(psub) ? slot(psub) : Nodes{}));
  append(s.get(), _arg(c, "sup", el, has(psup) ? slot(psup) : Nodes{}));
  // The base with its right-hand scripts becomes the content of the pre-script object, so the
  // left-hand scripts enclose the finished base. The pre-script positions are written even when
  // empty.
  append(s.get(), _arg(c, "e", nullptr, std::move(result)));
  return one(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// Enclosures

struct WordProp {
  string_view word;
  const char *prop;
};
// A borderBox draws four sides unless told otherwise, so this table names the property that hides
// a side. The strikes below work the other way round and switch a line on.
constexpr std::array<WordProp, 4> SIDES = {
    {{"top", "hideTop"}, {"bottom", "hideBot"}, {"left", "hideLeft"}, {"right", "hideRight"}}};
constexpr std::array<WordProp, 4> STRIKES = {{{"horizontalstrike", "strikeH"},
                                              {"verticalstrike", "strikeV"},
                                              {"updiagonalstrike", "strikeBLTR"},
                                              {"downdiagonalstrike", "strikeTLBR"}}};
constexpr std::array<string_view, 3> BOX_WORDS = {"box", "roundedbox", "circle"};
// Marks drawn as two sides of a frame: the actuarial angle over and after its content, the
// phasor angle under and before it.
constexpr std::array<std::pair<string_view, std::array<string_view, 2>>, 2> SIDE_MARKS = {{
    {"actuarial", {"top", "right"}},
    {"phasorangle", {"bottom", "left"}},
}};

// Splits at Unicode white space; leading, trailing and repeated spaces yield no empty words.
std::vector<string> split_words(const string &s) {
  std::vector<string> out;
  const std::u32string cps = text::decode(s);
  std::u32string cur;
  for (char32_t cp : cps) {
    if (text::is_space(cp)) {
      if (!cur.empty())
        out.push_back(text::encode(cur));
      cur.clear();
    } else {
      cur += cp;
    }
  }
  if (!cur.empty())
    out.push_back(text::encode(cur));
  return out;
}

Nodes _convert_menclose(Ctx &c, const MNode *el) {
  const optional<string> notation = attr(el, "notation");
  // A missing notation means "radical", the MathML default.
  const std::vector<string> words =
      notation ? split_words(*notation) : std::vector<string>{"radical"};
  auto has = [&](string_view w) {
    for (const string &x : words)
      if (x == w)
        return true;
    return false;
  };
  if (words.empty() || has("radical"))
    return one(_rad(c, el, {}, _row(c, el), true));
  bool only_div = true;
  for (const string &w : words)
    only_div = only_div && w == "longdiv";
  if (only_div)
    return {};
  // A side shows when it is named itself or belongs to a mark that is present. For "actuarial",
  // top and right show, so hideBot and hideLeft are written.
  auto shows = [&](string_view side) {
    for (const auto &[mark, sides] : SIDE_MARKS)
      if (has(mark) && (sides[0] == side || sides[1] == side))
        return true;
    return has(side);
  };

  bool boxed = false;
  for (string_view w : BOX_WORDS)
    boxed = boxed || has(w);
  // Sides come before strikes, in table order. For "updiagonalstrike" alone the four sides are
  // hidden and strikeBLTR is added; for "box" nothing is hidden and, with no strike, the
  // properties element is left out.
  std::vector<const char *> props;
  for (const WordProp &s : SIDES)
    if (!boxed && !shows(s.word))
      props.push_back(s.prop);
  for (const WordProp &s : STRIKES)
    if (has(s.word))
      props.push_back(s.prop);
  Node box = _E(c, "borderBox");
  if (!props.empty()) {
    ONode *pr = _SE(c, box.get(), "borderBoxPr");
    for (const char *p : props)
      _SE(c, pr, p, "on");
  }
  append(box.get(), _arg(c, "e", el, _row(c, el)));
  return one(std::move(box));
}

// ---------------------------------------------------------------------------------------------
// Tables

// A table pads its shorter rows out to its widest: a few short rows beside one long one grow
// into rows x columns cells, so the budget is counted before any of them is made.
void count_cells(Ctx &c, size_t rows, size_t cols) {
  // Compares by division, so a huge product cannot overflow before it is checked. The count so far
  // is never above the limit, so the subtraction does not wrap; zero columns skip the division.
  // With 3 rows of at most 1000 cells, 3000 are counted, however short the other rows are.
  if (cols && rows > (MAX_CELLS - c.cells) / cols)
    throw errors::LatexTooLongError("公式太长：矩阵最多 " + std::to_string(MAX_CELLS) + " 个格子",
                                    MAX_CELLS);
  c.cells += rows * cols;
}

Nodes _convert_mtable(Ctx &c, const MNode *el) {
  struct Row {
    // Taken before a label is removed, whereas content holds what is rendered. A labelled row with
    // one real cell therefore counts two and makes the table a matrix.
    size_t cell_count;
    Kids content;
  };
  std::vector<Row> rows;
  for (const MNode *r : _mkids(el)) {
    const string_view name = _local(r);
    if (name != "mtr" && name != "mlabeledtr")
      continue;
    Kids cells;
    for (const MNode *cell : _mkids(r))
      if (_local(cell) == "mtd")
        cells.push_back(cell);
    Row row{cells.size(), cells};
    if (name == "mlabeledtr" && !row.content.empty())
      row.content.erase(row.content.begin());
    rows.push_back(std::move(row));
  }
  // A table whose rows have one cell each becomes an equation array, a stack of lines; other
  // tables become a matrix. A table without rows passes this test as well and gives an empty
  // array.
  bool all_one = true;
  for (const Row &r : rows)
    all_one = all_one && r.cell_count == 1;
  if (all_one) {
    count_cells(c, rows.size(), 1);
    Node arr = _E(c, "eqArr");
    for (const Row &r : rows) {
      ONode *e = _SE(c, arr.get(), "e");
      if (!r.content.empty())
        append(e, _row(c, r.content.front()));
    }
    return one(std::move(arr));
  }
  size_t cols = 0;
  for (const Row &r : rows)
    cols = std::max(cols, r.content.size());
  count_cells(c, rows.size(), cols);
  Node m = _E(c, "m");
  ONode *pr = _SE(c, m.get(), "mPr");
  _SE(c, pr, "baseJc", "center");
  _SE(c, pr, "plcHide", "on");
  ONode *mcs = _SE(c, pr, "mcs");
  ONode *mc = _SE(c, mcs, "mc");
  ONode *mcpr = _SE(c, mc, "mcPr");
  // A single column description with a count covers the columns, as they share one alignment.
  _SE(c, mcpr, "count", std::to_string(cols));
  _SE(c, mcpr, "mcJc", "center");
  for (const Row &r : rows) {
    ONode *mr = _SE(c, m.get(), "mr");
    // Runs to the widest row, so shorter rows are filled up with empty m:e and the rows agree with
    // the declared count.
    for (size_t j = 0; j < cols; ++j) {
      ONode *e = _SE(c, mr, "e");
      if (j < r.content.size())
        append(e, _row(c, r.content[j]));
    }
  }
  return one(std::move(m));
}

// ---------------------------------------------------------------------------------------------
// Phantoms and padded elements

bool _is_zero_length(const optional<string> &v) { return zero_digits(_digits(v)); }

// Serves mphantom, which hides its content but keeps the space, and mpadded, which shows the
// content and can zero single dimensions. For an mpadded with width "0" only zeroWid is written;
// other sizes are not carried over.
Nodes _convert_phantom(Ctx &c, const MNode *el, bool show) {
  static constexpr std::array<WordProp, 3> DIMS = {
      {{"width", "zeroWid"}, {"height", "zeroAsc"}, {"depth", "zeroDesc"}}};
  std::vector<std::pair<const char *, const char *>> props;
  if (!show) {
    props.emplace_back("show", "off");
  } else {
    for (const WordProp &d : DIMS)
      if (_is_zero_length(attr(el, d.word)))
        props.emplace_back(d.prop, "on");
  }
  Node ph = _E(c, "phant");
  if (!props.empty()) {
    ONode *pr = _SE(c, ph.get(), "phantPr");
    for (const auto &[name, val] : props)
      _SE(c, pr, name, val);
  }
  ONode *e = _SE(c, ph.get(), "e");
  append(e, _row(c, el));
  return one(std::move(ph));
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Nodes _convert_first_child(Ctx &c, const MNode *el) {
  const MNode *first = first_mkid(el);
  return first ? _convert(c, first) : Nodes{};
}

Nodes convert_empty(Ctx &, const MNode *) { return {}; }
Nodes convert_mphantom(Ctx &c, const MNode *el) { return _convert_phantom(c, el, false); }
Nodes convert_mpadded(Ctx &c, const MNode *el) { return _convert_phantom(c, el, true); }
// A glyph has no text to carry over, so an empty literal run keeps its place.
Nodes convert_mglyph(Ctx &c, const MNode *) {
  return one(_make_run(c, Style{true, std::nullopt, std::nullopt, std::nullopt}, ""));
}
// In OMML an ampersand in the text of an equation array marks an alignment point.
Nodes convert_malignmark(Ctx &c, const MNode *) { return one(_make_run(c, std::nullopt, "&")); }

using Converter = Nodes (*)(Ctx &, const MNode *);
struct Entry {
  string_view name;
  Converter fn;
};
// Searched from the front, with the tokens first. The declared size must match the number of
// entries: a smaller one fails to compile, a larger one leaves entries with a null handler.
constexpr std::array<Entry, 34> _CONVERTERS = {{
    {"mi", _convert_token},
    {"mn", _convert_token},
    {"mo", _convert_token},
    {"mtext", _convert_token},
    {"ms", _convert_token},
    {"mrow", _convert_mrow},
    {"mstyle", _row},
    {"merror", _row},
    {"math", _row},
    {"mfrac", _convert_mfrac},
    {"msqrt", _convert_msqrt},
    {"mroot", _convert_mroot},
    {"msub", _convert_script},
    {"msup", _convert_script},
    {"msubsup", _convert_script},
    {"mover", _convert_mover_acc},
    {"munder", _convert_munder},
    {"munderover", _convert_munderover},
    {"menclose", _convert_menclose},
    {"mtable", _convert_mtable},
    {"mfenced", _convert_mfenced},
    {"mmultiscripts", _convert_mmultiscripts},
    {"mphantom", convert_mphantom},
    {"mpadded", convert_mpadded},
    {"mglyph", convert_mglyph},
    {"malignmark", convert_malignmark},
    {_EMPTY_TAGS[0], convert_empty},
    {_EMPTY_TAGS[1], convert_empty},
    {_EMPTY_TAGS[2], convert_empty},
    {_EMPTY_TAGS[3], convert_empty},
    {_EMPTY_TAGS[4], convert_empty},
    {_EMPTY_TAGS[5], convert_empty},
    {"semantics", _convert_first_child},
    {"maction", _convert_first_child},
}};

// The way into the handlers by name, counting one level of depth for each call. Elements that are
// not MathML give nothing, and unknown MathML names are treated like a row, so their content is
// kept.
Nodes _convert(Ctx &c, const MNode *el) {
  const string_view name = _local(el);
  if (name.empty())
    return {};
  DepthGuard guard(c);
  if (in(_SCRIPT_TAGS, name) && _is_nary(el))
    return one(_make_nary(c, el, Kids{el}, 1, 1, Mode::ONE));
  for (const Entry &e : _CONVERTERS)
    if (e.name == name)
      return e.fn(c, el);
  return _row(c, el);
}

bool in_mathml(const xmlNode *n) {
  // strcmp stops at the first difference and needs no length
  return n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char *>(n->ns->href), MML_NS.data()) == 0;
}

// Rejects a null or foreign root with an error; without this test _local would be empty for a
// foreign root and the result an empty formula.
void require_mathml(const xmlNode *root) {
  if (!root)
    throw MathmlError("MathML document has no root element");
  if (!in_mathml(root) || !root->name)
    throw MathmlError("MathML root <" + string(sv(root->name)) +
                      "> is not in the MathML namespace " + string(MML_NS));
}

// A libxml2 element as our tree: its elements, its character data (comments, instructions and
// entity references say nothing here) and the attributes without a namespace. Views point into
// the document, which outlives the conversion. Walked without recursion.
MNode *light_element(mathtree::Tree &tree, const xmlNode *x) {
  MNode *el = tree.element(sv(x->name), in_mathml(x));
  for (const xmlAttr *a = x->properties; a; a = a->next) {
    if (a->ns && a->ns->href)
      continue;
    string_view value;
    // The usual value is one text node and can be viewed in place. Others, with entity references
    // for example, are put together by libxml2 in fresh memory, so the text is copied into the
    // tree before that memory is freed.
    if (a->children && !a->children->next && a->children->type == XML_TEXT_NODE) {
      value = sv(a->children->content);
    } else {
      xmlChar *v = xmlNodeListGetString(x->doc, a->children, 1);
      value = tree.keep(sv(v));
      xmlFree(v);
    }
    if (!el->find(sv(a->name))) // the first of a repeated name counts, as for libxml2's lookup
      tree.set_attr(el, sv(a->name), value);
  }
  return el;
}

MNode *light_tree(mathtree::Tree &tree, const xmlNode *root) {
  MNode *top = light_element(tree, root);
  // The elements around the root lend their attributes (colour, script level) to the tokens.
  MNode *inner = top;
  // Builds the chain outwards, with a single child at each level. The siblings of these ancestors
  // are left out, so they serve lookups through parents and are not rendered.
  for (const xmlNode *p = root->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent) {
    MNode *outer = light_element(tree, p);
    mathtree::Tree::append(outer, inner);
    inner = outer;
  }
  // Throughout the walk parent is our counterpart of cur's parent, so the two must move down and
  // up together.
  const xmlNode *cur = root->children;
  MNode *parent = top;
  while (cur) {
    MNode *made = nullptr;
    if (cur->type == XML_TEXT_NODE || cur->type == XML_CDATA_SECTION_NODE)
      made = tree.text(sv(cur->content));
    else if (cur->type == XML_ELEMENT_NODE)
      made = light_element(tree, cur);
    if (made)
      mathtree::Tree::append(parent, made);
    // Goes down only into elements that were copied; the children of an entity reference are thus
    // left out.
    if (made && !made->is_text && cur->children) {
      cur = cur->children;
      parent = made;
      continue;
    }
    while (cur && !cur->next) {
      cur = cur->parent;
      parent = parent->parent;
      // Climbing back to the starting element ends the walk; going on from there would copy its
      // siblings.
      if (cur == root)
        cur = nullptr;
    }
    if (cur)
      cur = cur->next;
  }
  return top;
}

} // namespace

// The other overloads end here. A math root is rendered as a row and another element through
// _convert, so a lone mfrac or script works as a root too. Only the exact value "block" on a math
// root adds the oMathPara wrapper.
std::string mathml_to_omml(const mathtree::Node *el) {
  const bool is_math = _local(el) == "math";
  const bool block = is_math && attr(el, "display") == "block";
  // Owns the elements and the scratch memory, so it must outlive the node lists below; the
  // finished text is a separate string and does not depend on it.
  Ctx c;
  Node omath = _E(c, "oMath");
  append(omath.get(), is_math ? _row(c, el) : _convert(c, el));
  Node top = omath;
  if (block) {
    top = _E(c, "oMathPara");
    append(top.get(), omath);
  }
  string decls = " xmlns:m=\"" + string(M_NS) + '"';
  // Can be decided only now, after rendering, as a coloured run anywhere in the formula sets the
  // flag.
  if (c.w_used)
    decls += " xmlns:w=\"" + string(W_NS) + '"';
  string out;
  // A rough guess of 24 bytes for each element, to save regrowth; a wrong guess costs speed and
  // not correctness.
  out.reserve(c.pool.size() * 24);
  write(out, *top.get(), decls);
  return out;
}

std::string mathml_to_omml(const xmlNode *el) {
  // Has to come first: light_tree reads the root's name and children without a null test.
  require_mathml(el);
  mathtree::Lease<mathtree::Tree> lease;
  return mathml_to_omml(light_tree(lease.get(), el));
}

std::string mathml_to_omml(const xmlDoc *doc) {
  // A null document is passed on as a null element and so raises the same MathmlError as a
  // document without a root.
  return mathml_to_omml(doc ? xmlDocGetRootElement(const_cast<xmlDoc *>(doc)) : nullptr);
}

std::string mathml_to_omml(std::string_view mathml) {
  // The document must stay alive until the conversion returns, because names and text in the light
  // tree are views into it.
  xml::DocPtr doc = xml::parse_strict(mathml);
  return mathml_to_omml(doc.get());
}

} // namespace qbl::eqforge
