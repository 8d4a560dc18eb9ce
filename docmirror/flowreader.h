#pragma once
// The writer document (one flat-OPC XML string) read into the flow content model that the
// tablet draws: paragraphs and tables in document order, pictures by image key, floating
// pictures in rows, header and footer, every length in points.
#include <libxml/tree.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Character formatting of a run; each field at its default is left out of the JSON.
struct RunProps {
  bool b = false;
  bool i = false;
  bool u = false;
  bool st = false;
  std::optional<double> sz;
  std::optional<std::string> c;
  std::optional<std::string> va;
  std::optional<std::string> hl;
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
  std::string t; // "text", "math" or "img"
  // text
  std::string s;
  bool auto_ = false;
  RunProps props;
  // math
  std::string latex;
  std::optional<std::string> error;
  std::optional<std::string> text;
  // img
  std::string key;
  double w = 0.0, h = 0.0;
  std::optional<FloatKeys> flt;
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
  bool list = false;
  std::vector<InlineItem> items;
  std::optional<double> sz;
  std::optional<bool> line_exact;
  bool bold = false;
  bool auto_space = true; // written only when false
  std::optional<std::pair<std::optional<std::string>, int>> _num;
  std::optional<std::vector<FloatBand>> bands;
  std::string t = "para";
  int pi = 0;
  std::optional<int> ci;
  std::optional<int> nest;
  bool absorbed = false;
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
// OMML of one equation (self-contained XML text) to LaTeX; throws when it cannot convert.
using EqToTex = std::function<std::string(const std::string &omml)>;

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

  xmlNode *root = nullptr;
  std::vector<std::pair<std::string, xmlNode *>> parts;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> binaries;
  xmlNode *document = nullptr;
  std::map<std::string, std::string> rels;

  xmlNode *part(std::string_view name) const;
  // (part name, bytes) of the media part a relationship names, looked up in `relmap`
  // (the main document's relationships when null).
  std::optional<std::pair<std::string, std::shared_ptr<const std::string>>>
  media_by_rid(std::string_view rid,
               const std::map<std::string, std::string> *relmap = nullptr) const;

private:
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

  // The body's blocks; sets com_paragraphs. Called once.
  std::vector<Block> blocks();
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
