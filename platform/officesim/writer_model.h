#pragma once
// The document model of the simulated writer: the document's WordprocessingML tree, kept as it
// was read, and the run of character positions the automation sees, read again from the tree
// after every edit. An edit changes the tree where it acts; everything else is written back as
// it stood.
#include "platform/officesim/keptxml.h"
#include "platform/officesim/treeedits.h"
#include "support/errors.h"
#include "support/fieldnest.h"
#include "support/memaccount.h"

#include <cstdint>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qbl::officesim::detail {

inline constexpr const char *W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char *M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr double DEFAULT_SIZE = 10.5;
// What Range.Text shows of a footnote's or endnote's reference mark, and of a comment's.
inline constexpr char32_t NOTE_MARK = U'\x02';
inline constexpr char32_t COMMENT_MARK = U'\x05';

// Para, Cell and Row end a paragraph (a cell's last paragraph ends in Cell, every table row
// adds one more paragraph of its own, Row). Field marks and field codes (with the results of
// fields nested in a code) and the anchors of floating pictures take positions that Text does
// not show.
enum class Kind { Char, Para, Math, Pic, Cell, Row, FldBegin, FldCode, FldSep, FldEnd, Anchor };

inline bool is_mark(Kind k) { return k == Kind::Para || k == Kind::Cell || k == Kind::Row; }
inline bool is_object(Kind k) { return k == Kind::Math || k == Kind::Pic || k == Kind::Anchor; }
// What Range.Text shows for one position.
std::u32string shown(Kind kind, char32_t ch);
// Whether the frame draws a position of this kind on its line: field marks and codes take no
// room there, so the point lookup and the painting find the same text in the same place; a
// floating picture is drawn at a place of its own (FloatBox).
inline bool drawn(Kind k) {
  return k != Kind::FldBegin && k != Kind::FldCode && k != Kind::FldSep && k != Kind::FldEnd &&
         k != Kind::Anchor;
}

// One character position: a character, a paragraph mark, one character of an equation (all
// positions of one equation share its element), a picture or a field mark. Every position of a
// document has one, so it holds only what cannot be read off its element again: 16 bytes.
class Item {
public:
  Item() = default;
  Item(Kind kind, char32_t ch, xmlNode *node, long off = 0);

  // The element it stands for: w:t (or w:tab, w:br, w:instrText, w:fldChar) of its run, the
  // m:oMath, the picture's w:r, the w:fldSimple of a simple field, the w:p a mark ends (the w:tc
  // of a cell without a paragraph of its own), the w:tr of a row end.
  xmlNode *node = nullptr;
  char32_t ch = U' ';

  Kind kind() const { return static_cast<Kind>(bits_ & KIND_MASK); }
  void set_kind(Kind kind) { bits_ = (bits_ & ~KIND_MASK) | static_cast<std::uint32_t>(kind); }
  // The code point within node's text, or within its equation.
  long off() const { return static_cast<long>(bits_ >> OFF_SHIFT); }
  // On marks: the paragraph they end stands in a table.
  bool in_table() const { return (bits_ & TABLE_BIT) != 0; }
  void set_in_table(bool on) { bits_ = on ? bits_ | TABLE_BIT : bits_ & ~TABLE_BIT; }

  // Offsets within one element beyond this do not fit (no document the writer opens has one).
  static constexpr long MAX_OFF = (1L << 27) - 1;

private:
  static constexpr std::uint32_t KIND_MASK = 0xF, TABLE_BIT = 0x10;
  static constexpr int OFF_SHIFT = 5;
  std::uint32_t bits_ = 0;
};

// Whether the frame draws the position: a comment's mark takes no room on the line either (its
// comment stands in the margin).
inline bool drawn(const Item &it) {
  return drawn(it.kind()) && !(it.kind() == Kind::Char && it.ch == COMMENT_MARK);
}

// The most positions a document may have: more is refused as a document too large to open.
inline constexpr long MAX_POSITIONS = 1L << 24;

// A document past what the writer holds.
class TooLarge : public errors::BadValueError {
public:
  using errors::BadValueError::BadValueError;
};

// The page of the document's section in points.
struct PageGeometry {
  double height = 841.9, top = 72.0, bottom = 72.0, left = 90.0;
};

// Where a floating picture stands as its anchor places it, in points, and how the text goes
// round it.
struct FloatBox {
  enum class Align { Offset, Left, Right, Center };
  enum class Wrap { Beside, Clear, None }; // square, tight or through; top and bottom; none
  Align align = Align::Offset;
  double x = 0;                          // with Offset: from the text area's left edge
  double y = 0;                          // from the top of its paragraph, or of the page's text
  bool y_on_page = false;                // y counts from the page's text, not the paragraph
  double w = 0, h = 0;                   // its size
  double dl = 0, dr = 0, dt = 0, db = 0; // the room the text keeps from it
  Wrap wrap = Wrap::None;
  bool behind = false; // behind the text, else in front of it
};

// What an insertion brings: the paragraphs of a w:document of its own; the last one merges into
// the paragraph it lands in. Display equations in it arrive inline.
struct Fragment {
  xml::DocPtr doc;
  bool typed = false; // typed text: it takes the formatting of the text it joins
};
// The fragment of a flat-OPC package (InsertXML) or a plain w:document; BadValueError for XML
// that is neither.
Fragment xml_fragment(const std::string &xml);
// Typed text: "\r" ends a paragraph, "\t" is a tab and "\v" a line break.
Fragment text_fragment(std::u32string_view text);
// One inline picture with no image behind it.
Fragment picture_fragment();
// Equations of the fragment become their text (a writer that takes the text but no equation).
void flatten_equations(Fragment &f);

class Model {
public:
  // A w:document text; BadValueError (xml::XmlError among them) for anything else. With a job,
  // the positions are reserved in it as their list grows and stay held there.
  static Model parse(std::string document_xml, memaccount::Job *job = nullptr);
  // An empty document.
  static Model blank();
  Model() = default;
  Model(Model &&) noexcept = default;
  Model &operator=(Model &&other) noexcept;
  ~Model();

  const std::vector<Item> &items() const { return items_; }
  long size() const { return static_cast<long>(items_.size()); }
  // The equation or picture id of position i (0 for any other position).
  int obj_at(long i) const;
  // The size in points a picture at position i is shown at, as its drawing (or VML shape) gives
  // it; 0 x 0 for a position that is no picture or a picture that gives none.
  std::pair<double, double> picture_size(long i) const;
  // Of the floating picture at position i (Kind::Anchor) on a page of that geometry.
  FloatBox float_box(long i, const PageGeometry &page) const;
  // The font size and font name the position's run (or paragraph mark) gives.
  double size_at(long i) const;
  std::string font_at(long i) const;
  // Bookmarks by name: [start, end) positions.
  const std::map<std::string, std::pair<long, long>> &bookmarks() const;
  // The equations of the document.
  long equations() const { return math_count_; }
  // The equation (m:oMath) or picture (w:r) of an id, declaring the namespaces it uses.
  std::string object_xml(int id) const;
  PageGeometry page() const;
  // The document.xml text: what the edits did not touch, byte for byte as it was read.
  std::string text() const;
  // A w:document text of the paragraphs of [s, e), cut to the range.
  std::string slice(long s, long e) const;
  bool kept() const { return part_.kept(); }

  // Inserts before position pos; where the fragment's positions begin and how many it took.
  std::pair<long, long> insert(long pos, Fragment f);
  // Removes [s, e) but never the last paragraph mark (an empty last paragraph deleted whole
  // goes, the mark before it taking its place), cell and row ends, fields cut in two nor, with
  // keep_math, equations; for each position from s, whether it went.
  std::vector<bool> erase(long s, long e, bool keep_math);
  // A paragraph after the body's last block, in none of its content controls, formatted as
  // the last paragraph is; the position of its mark.
  long append_paragraph();
  // The paragraphs of [s, e) take the body's ordinary style.
  void set_normal_style(long s, long e);
  void set_size(long s, long e, double points);
  // ascii_only sets the font of Latin text only (Font.NameAscii), else of Latin and high ANSI.
  void set_font(long s, long e, const std::string &name, bool ascii_only);
  void add_bookmark(const std::string &name, long s, long e);
  void remove_bookmark(const std::string &name);
  // Replaces the body's content with paragraphs of text ("\n" between them) of that size.
  void set_text(std::u32string_view text, double points);

  // ---- changes, and undo ----
  // The edits from begin_change() to end_change() are one change; a nested begin joins it.
  void begin_change() { history_.begin(); }
  // Kept for undo (at most max_steps, about max_bytes of what they keep), or, not undoable,
  // taken back with the undoable change before it.
  void end_change(bool undoable, long max_steps, std::size_t max_bytes);
  // The open change taken back: the document is again what it was before it.
  void roll_back_change();
  long undo_steps() const { return history_.undoable(); }
  // Takes back the last n undoable changes (and what came after them).
  void undo(long n);
  // Makes again what the last undo took back; forget_undone() lets it go.
  void redo();
  void forget_undone() { history_.forget_undone(); }
  void clear_undo() { history_.clear(); }
  // Changes whose file is written once, after the last of them: held from the first on, so
  // that when the write fails take_back_held() makes the document what it was before them
  // (false when an undo among them reached further back: the file is then to be read again).
  void hold_changes() { history_.hold(); }
  bool holding_changes() const { return history_.holding(); }
  void release_held() { history_.release_hold(); }
  bool take_back_held();

private:
  struct Point {
    xmlNode *parent;
    xmlNode *before; // null: at the end of parent
  };
  // The body's children that hold some positions, and what the model knew of them before an
  // edit: read again after it, they replace positions [a, b).
  struct Region {
    std::vector<xmlNode *> blocks;
    xmlNode *prev = nullptr, *next = nullptr; // the children around them; null: none
    bool to_end = false;                      // next is the body's end
    long a = 0, b = 0;
    std::vector<xmlNode *> objects; // of [a, b)
    long equations = 0;
    fieldnest::FieldNest nest; // the fields open where it begins
  };
  xmlNode *body() const;
  void rebuild(memaccount::Job *job = nullptr);
  Region region(long s, long e) const;
  void reread(const Region &r);
  void check_reread() const;
  std::pair<long, long> insert_fragment(long pos, Fragment f);
  std::vector<bool> erase_range(long s, long e, bool keep_math);
  bool last_paragraph_goes(long s, long e) const;
  void replace_text(std::u32string_view text, double points);
  // A run cut in two where a position was to be reached: the run and its second half, and
  // the text element cut (null when the cut fell between its children) with its text as read.
  struct Split {
    xmlNode *run = nullptr, *second = nullptr;
    xmlNode *text = nullptr, *tail = nullptr;
    std::u32string head_text, tail_text;
    std::optional<std::string> space; // the text element's xml:space as it was
  };
  std::optional<Split> split_before(long pos);
  // Puts the two halves together again as they were read, when nothing but the bookmark's
  // marks came between them and their text is what the cut left.
  void unsplit(const Split &cut, const xmlNode *before, const xmlNode *after, long pos);
  Point point(long pos);
  std::optional<Split> place(long pos, xmlNode *node);
  template <class Fn> void for_runs(long s, long e, Fn fn);
  template <class Fn> auto edit(Fn fn);

  keptxml::Part part_;
  // After part_: its steps keep nodes of part_'s tree alive, and go first.
  treeedits::History history_;
  std::vector<Item> items_;
  mutable std::map<std::string, std::pair<long, long>> bookmarks_;
  mutable bool bookmarks_stale_ = false;
  // The run each collapsed bookmark's placing cut, by the bookmark's name: a bookmark that
  // goes leaves the text as it was (the writer keeps no runs of its own).
  std::map<std::string, Split> splits_;
  std::unordered_map<const xmlNode *, int> ids_; // equations and pictures
  std::map<int, xmlNode *> objects_;
  // The body's children that begin inside a field (its table of contents), with its state.
  std::unordered_map<const xmlNode *, fieldnest::FieldNest> nest_at_;
  // The begin marks of fields that never end, found as the whole document is read.
  std::set<const xmlNode *> unended_;
  long math_count_ = 0;
  int next_id_ = 1;
  long source_bytes_ = 0; // of the text it was read from
  friend struct Reader;
};

// Tests: every reading of a region is checked against a reading of the whole document.
void check_rereads(bool on);

// The equation's text, as its positions show it.
std::u32string omath_text(const std::string &omath);

} // namespace qbl::officesim::detail
