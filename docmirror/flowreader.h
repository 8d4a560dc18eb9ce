#pragma once
// The writer document (one flat-OPC XML string) read into the flow content model that the
// tablet draws: paragraphs and tables in document order, pictures by image key, floating
// pictures in rows, header and footer, every length in points.
#include <libxml/tree.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mathconv/fieldcode.h"
#include "support/xml.h"

namespace qbl::flowreader {

using Json = nlohmann::ordered_json;

// Part name under which vector drawings are kept in the image map.
inline constexpr std::string_view _VECTOR_PART = "__vector__.json";

// ---- Flow content model -------------------------------------------------------------------

// An optional value kept out of line: a field that is mostly absent costs its record one
// pointer. Reads like std::optional.
template <class T> class Boxed {
public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const Boxed &o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed &&) noexcept = default;
  template <class U = T, std::enable_if_t<!std::is_same_v<std::decay_t<U>, Boxed> &&
                                              !std::is_same_v<std::decay_t<U>, std::optional<T>> &&
                                              std::is_constructible_v<T, U &&>,
                                          int> = 0>
  Boxed(U &&v) : p_(std::make_unique<T>(std::forward<U>(v))) {}
  Boxed(std::optional<T> v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}
  Boxed &operator=(const Boxed &o) {
    if (this != &o)
      p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed &operator=(Boxed &&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T &operator*() { return *p_; }
  const T &operator*() const { return *p_; }
  T *operator->() { return p_.get(); }
  const T *operator->() const { return p_.get(); }
  template <class U> T value_or(U &&fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Boxed &a, const Boxed &b) {
    return a.p_ ? b.p_ && *a.p_ == *b.p_ : !b.p_;
  }
  friend bool operator==(const Boxed &a, std::nullopt_t) { return !a.p_; }
  template <class U, std::enable_if_t<
                         !std::is_same_v<U, Boxed> && !std::is_same_v<U, std::nullopt_t>, int> = 0>
  friend bool operator==(const Boxed &a, const U &b) {
    return a.p_ && *a.p_ == b;
  }

private:
  std::unique_ptr<T> p_;
};

// The kind of a record, one of "text", "math", "img" and "para", held in one byte; reads as
// its name. Any other name is refused (std::invalid_argument).
class Tag {
public:
  Tag(std::string_view name);
  Tag(const char *name) : Tag(std::string_view(name)) {}
  Tag(const std::string &name) : Tag(std::string_view(name)) {}
  operator std::string_view() const;
  friend bool operator==(Tag a, std::string_view b) { return std::string_view(a) == b; }

private:
  std::uint8_t index_ = 0;
};

// Character formatting of a run; each field at its default is left out of the JSON.
struct RunProps {
  std::optional<double> sz;
  Boxed<std::string> c;
  Boxed<std::string> va;
  Boxed<std::string> hl;
  bool b = false;
  bool i = false;
  bool u = false;
  bool st = false;
  bool ea = false;
  bool va_last = false; // `va` was added after the others (note marks); only the key order
  bool operator==(const RunProps &o) const;
};

// Placement keys a floating picture carries while its paragraph is read.
struct FloatKeys {
  std::string float_;
  std::optional<double> fx;
  double fy = 0.0, dl = 0.0, dr = 0.0, db = 0.0;
};

// One piece of a paragraph: text, equation or picture (`t` tells which).
struct InlineItem {
  // text
  std::string s;
  RunProps props;
  // math
  std::string latex;
  Boxed<std::string> error;
  Boxed<std::string> text;
  // img
  std::string key;
  double w = 0.0, h = 0.0;
  Boxed<FloatKeys> flt;
  Tag t = "text"; // "text", "math" or "img"
  bool auto_ = false;
  bool note = false; // not in the model: a note's reference mark, before neighbours join
};

using ImageKey = std::string;

struct BandPicture {
  ImageKey key;
  double w = 0.0, h = 0.0;
  std::optional<double> x;
};

// One row of floating pictures.
struct FloatBand {
  double y = 0.0, x = 0.0, w = 0.0, h = 0.0;
  std::string side;
  double db = 0.0;
  std::vector<BandPicture> items;
  bool merged = false; // made by joining rows: written items, x, w, y, h, side, db
};

struct ParagraphBlock {
  int align = 0;
  int heading = 10;
  std::string style;
  std::optional<double> indent; // nullopt: the integer 0
  double ind_left = 0.0, ind_right = 0.0, ind_first = 0.0;
  double sp_before = 0.0, sp_after = 0.0;
  double line_pt = 0.0;
  std::vector<InlineItem> items;
  std::optional<double> sz;
  Boxed<std::pair<std::optional<std::string>, int>> _num;
  Boxed<std::vector<FloatBand>> bands;
  int pi = 0;
  std::optional<int> ci;
  std::optional<int> nest;
  std::optional<bool> line_exact;
  Tag t = "para";
  bool list = false;
  bool bold = false;
  bool auto_space = true; // written only when false
  bool absorbed = false;
  // Not in the model: the table of contents (a content control of the "Table of Contents"
  // gallery) the paragraph stands in, numbered from 1 in the body; 0 for none.
  int contents = 0;
  // Not in the model: the note reference marks, in order, as the paragraph shows them.
  Boxed<std::vector<std::string>> notes;
};

struct BorderLine {
  double w = 0.0;
  std::optional<std::string> c;
};
// Side name to line, in the order top, left, bottom, right, insideH, insideV.
using BorderSet = std::vector<std::pair<std::string, BorderLine>>;

struct TableCell {
  int span = 1;
  std::optional<std::string> bg, va;
  std::optional<BorderSet> bd;
  std::optional<std::string> vm;
  std::vector<ParagraphBlock> paras;
};

struct TableRow {
  std::vector<TableCell> cells;
  std::optional<double> h;
  std::optional<std::string> hrule;
};

struct TableBlock {
  std::string t = "table";
  std::vector<TableRow> rows;
  std::vector<double> cols;
  double cell_mar = 5.4;
  std::optional<BorderSet> border;
  std::optional<std::string> float_;
};

using Block = std::variant<ParagraphBlock, TableBlock>;

struct HeaderFooter {
  std::optional<std::vector<ParagraphBlock>> header, footer;
};

// Picture bytes by key, in the order pictures were first met; a key keeps its first entry.
struct ImageEntry {
  std::string part;
  std::shared_ptr<const std::string> bytes;
};
class ImageMap {
public:
  const ImageEntry *find(std::string_view key) const;
  // Stores the entry unless the key is there already.
  void add(const ImageKey &key, ImageEntry entry);
  const std::vector<std::pair<ImageKey, ImageEntry>> &entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

private:
  std::vector<std::pair<ImageKey, ImageEntry>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

Json to_json(const RunProps &p);
Json to_json(const InlineItem &item);
Json to_json(const FloatBand &band);
Json to_json(const ParagraphBlock &para);
Json to_json(const BorderSet &set);
Json to_json(const TableBlock &table);
Json to_json(const Block &block);
Json to_json(const std::vector<Block> &blocks);
Json to_json(const HeaderFooter &hf);

// ---- Outside services ---------------------------------------------------------------------

// Field-code conversion result: ("math", LaTeX), ("text", body) or (nothing, "").
using EqFieldResult = fieldcode::EqFieldResult;
// OMML of one equation to LaTeX; throws when it cannot convert. `text` is handed the XML text
// of one m:oMath element, self-contained; `node`, when set, is handed the element itself
// wherever its text would read back as the same tree, which spares a copy and a parse.
struct EqToTex {
  std::function<std::string(const std::string &omml)> text;
  std::function<std::string(const xmlNode *om)> node;

  EqToTex() = default;
  template <class F,
            std::enable_if_t<std::is_invocable_r_v<std::string, F &, const std::string &>, int> = 0>
  EqToTex(F from_text) : text(std::move(from_text)) {}
  EqToTex(std::function<std::string(const std::string &)> from_text,
          std::function<std::string(const xmlNode *)> from_node)
      : text(std::move(from_text)), node(std::move(from_node)) {}
  explicit operator bool() const { return static_cast<bool>(text); }
};

enum class LogLevel { Debug, Warning };

// What the reader calls outside itself; the defaults are the real converters.
struct Services {
  // A drawing made of shapes to its drawing list (keys "w", "h", "items"), or nothing.
  std::function<std::optional<Json>(const xmlNode *node)> vector_parse;
  // An EQ field code to LaTeX.
  std::function<EqFieldResult(std::string_view code)> convert_field;
  // Log lines of the logger "qbl.docx"; `failure` is the error behind the line, if any.
  std::function<void(LogLevel level, const std::string &message, const std::exception_ptr &failure)>
      log;
};
Services default_services();

// ---- Reader -------------------------------------------------------------------------------

// The parsed flat-OPC package.
class Package {
public:
  // Throws userfaults::NotReady (code "bad_xml") when the XML yields no root at all.
  explicit Package(std::string_view xml, const Services &services = default_services());
  // A well-formed package read without holding its body, which stays in `xml` for `parse` to
  // read one block at a time; `document` then holds only the body's section properties. Null
  // when `xml` is not well-formed.
  static std::unique_ptr<Package> without_body(std::string_view xml, const Services &services);

  xmlNode *root = nullptr;
  std::vector<std::pair<std::string, xmlNode *>> parts;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> binaries;
  // Media parts kept as their head only (no picture a document holds): the digest of all
  // their bytes, by part name.
  std::map<std::string, std::string> head_digests;
  xmlNode *document = nullptr;
  std::map<std::string, std::string> rels;
  // Read in recovering mode: its equations go to the converter as text only.
  bool recovered = false;
  // For a package read without its body: the place of the body's part among the package's
  // parts, and the number of block-level elements in the body; -1 and 0 otherwise.
  int body_part = -1;
  size_t body_blocks = 0;

  xmlNode *part(std::string_view name) const;
  // md5_hex16 of a media part's whole bytes, as `binaries` holds them or as digested.
  std::string media_digest(const std::string &name, const std::string &bytes) const;
  // (part name, bytes) of the media part a relationship names, looked up in `relmap`
  // (the main document's relationships when null).
  std::optional<std::pair<std::string, std::shared_ptr<const std::string>>>
  media_by_rid(std::string_view rid,
               const std::map<std::string, std::string> *relmap = nullptr) const;

private:
  Package() = default;
  xml::DocPtr doc_;
};

// Relationships of a part of the package ("/word/header1.xml" reads
// "/word/_rels/header1.xml.rels"); empty when the part has none.
std::map<std::string, std::string> part_rels(const Package &pkg, std::string_view part_name);

struct StyleEntry {
  std::optional<double> sz;
  bool b = false;
};
struct LevelSpec {
  std::string numFmt = "decimal";
  std::string lvlText = "%1";
  int64_t start = 1;
  std::string suff = "tab";
};
using LevelTable = std::map<int64_t, LevelSpec>;

// The reader of one document.
class DocxContent {
public:
  DocxContent(std::unique_ptr<Package> package, EqToTex eqtotex = {},
              Services services = default_services());

  std::unique_ptr<Package> pkg;
  EqToTex eqtotex;
  ImageMap images;
  int com_paragraphs = 0;
  double default_sz = 10.5;
  std::map<std::string, StyleEntry> styles;
  std::map<std::string, std::shared_ptr<const LevelTable>> numbering;
  double grid_pitch = 0.0;
  double page_pt = 0.0;
  double page_left_pt = 0.0;
  Services services;
  // Relationships that pictures resolve against (the main document's unless reading a part
  // with relationships of its own).
  const std::map<std::string, std::string> *current_rels = nullptr;

  // The body's blocks; sets com_paragraphs. Called once; `xml` is the text a package read
  // without its body was made from.
  std::vector<Block> blocks(std::string_view xml = {});
  // Default header and footer; their pictures enter `images` during this call.
  HeaderFooter header_footer();
};

struct ParseResult {
  std::unique_ptr<DocxContent> content;
  std::vector<Block> blocks;
  double text_width = 0.0;
  double default_sz = 10.5;
  double text_height = 0.0;
};

// Reads the flat-OPC document. Throws userfaults::NotReady (code "bad_xml") when no XML can
// be had from it.
ParseResult parse(std::string_view xml, EqToTex eqtotex = {},
                  Services services = default_services());

// Page figures in points from the last section (0.0 when missing).
double page_text_width_pt(const Package &pkg);
double page_text_height_pt(const Package &pkg);
double page_left_margin_pt(const Package &pkg);
double page_top_margin_pt(const Package &pkg);

} // namespace qbl::flowreader
