#pragma once
// The document model of the simulated writer: a flat run of character positions read from and
// written back to WordprocessingML with libxml2.
#include <map>
#include <string>
#include <vector>

namespace qbl::officesim::detail {

inline constexpr const char *W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char *M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr double DEFAULT_SIZE = 10.5;

// Para, Cell and Row end a paragraph (a cell's last paragraph ends in Cell, every table row
// adds one more paragraph of its own, Row). Field marks and field codes and the anchors of
// floating pictures take positions that Text does not show.
enum class Kind { Char, Para, Math, Pic, Cell, Row, FldBegin, FldCode, FldSep, FldEnd, Anchor };

inline bool is_mark(Kind k) { return k == Kind::Para || k == Kind::Cell || k == Kind::Row; }
inline bool is_object(Kind k) { return k == Kind::Math || k == Kind::Pic || k == Kind::Anchor; }
// What Range.Text shows for one position.
std::u32string shown(Kind kind, char32_t ch);

// One character position: a character, a paragraph mark, one character of an equation (all
// positions of one equation share its id), a picture or a field mark.
struct Item {
  Item(Kind kind = Kind::Char, char32_t ch = U' ', int obj = 0, double size = DEFAULT_SIZE,
       std::string font = {})
      : kind(kind), ch(ch), obj(obj), size(size), font(std::move(font)) {}
  Kind kind;
  char32_t ch;
  int obj; // equation or picture id
  double size;
  std::string font;
  int depth = 0;   // on marks: the table nesting of the paragraph they end (0 in the body)
  std::string ppr; // on marks: the paragraph's w:pPr (style, numbering), "" when none
};

// The page of the document's section in points.
struct PageGeometry {
  double height = 841.9, top = 72.0, bottom = 72.0;
};
PageGeometry page_geometry(const std::string &sect_pr);

// Positions with the XML of their equations and pictures; a document's run always ends with
// the paragraph mark of its last paragraph.
struct Content {
  std::vector<Item> items;
  std::map<int, std::string> objects; // id -> m:oMath or the picture's w:r
  std::map<std::string, std::pair<long, long>> bookmarks;
};

// The body of a w:document text. A text that is no WordprocessingML raises.
Content parse_document(const std::string &document_xml);
// Paragraph content of a flat-OPC package (InsertXML) or a plain w:document.
Content parse_insert_xml(const std::string &xml);
// The w:document text of content; sect_pr is the body's section properties (may be empty).
std::string write_document(const Content &c, const std::string &sect_pr = {});
// Section properties of a document text, "" when none.
std::string section_properties(const std::string &document_xml);
// The equation's text, as its positions show it.
std::u32string omath_text(const std::string &omath);

} // namespace qbl::officesim::detail
