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

enum class Kind { Char, Para, Math, Pic };

// One character position: a character, a paragraph mark, one character of an equation (all
// positions of one equation share its id) or an inline picture.
struct Item {
  Item(Kind kind = Kind::Char, char32_t ch = U' ', int obj = 0, double size = DEFAULT_SIZE,
       std::string font = {})
      : kind(kind), ch(ch), obj(obj), size(size), font(std::move(font)) {}
  Kind kind;
  char32_t ch;
  int obj; // equation or picture id
  double size;
  std::string font;
};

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
