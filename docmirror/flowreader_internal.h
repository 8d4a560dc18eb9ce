#pragma once
// Pieces of the flow reader shared between its source files and its tests.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "docmirror/flowreader.h"
#include "support/base64.h"
#include "support/digest.h"

namespace qbl::flowreader::detail {

// Namespaces by standard.
inline constexpr std::string_view PKG = "http://schemas.microsoft.com/office/2006/xmlPackage";
inline constexpr std::string_view W =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr std::string_view R =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view V = "urn:schemas-microsoft-com:vml";
inline constexpr std::string_view WP =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";

// The XML text of the parts other than the body that a well-formed package may have the
// reader make trees of, all together: styles, numbering, relationships, the header and the
// footer. A tree costs some twenty times its text; past this the document is too large to
// mirror. The writer holds each such part within 8 MB.
inline constexpr size_t MAX_PART_TREE_BYTES = 12u << 20;

// Nesting depth past which the walks stop descending; such content is stepped over.
inline constexpr int MAX_DEPTH = 200;

// A document whose trees would take more than the mirror may hold: refused in words that say so.
[[noreturn]] void too_large();

// Local name of an element; "" for any other node.
std::string_view _local(const xmlNode *n);
// Text held directly by the node (before its first child element); never expands entities.
std::string _txt(const xmlNode *n);
// All text under the node in document order (text and CDATA nodes only).
std::string all_text(const xmlNode *n);
// Attribute value (entity references are not expanded); nullopt when absent.
std::optional<std::string> attr(const xmlNode *n, std::string_view local, std::string_view ns = W);
// Attribute value, "" when absent.
std::string attr_or(const xmlNode *n, std::string_view local, std::string_view ns = W);
xmlNode *child(const xmlNode *n, std::string_view ns, std::string_view local);
xmlNode *first_desc(const xmlNode *n, std::string_view ns, std::string_view local);

// Decimal real number of the whole text (white space around allowed); nullopt otherwise.
std::optional<double> to_float(std::string_view s);
// Decimal integer (sign and white space around allowed).
std::optional<int64_t> to_int(std::string_view s);
// Python-style stripping of ASCII/Unicode white space.
std::string strip(std::string_view s);
std::string lower(std::string_view s);
bool is_blank(std::string_view s);
// Lenient base64 (characters outside the alphabet skipped); nullopt when undecodable.
std::optional<std::string> b64decode_lenient(std::string_view text);

// A line on the reader's logger, when the services carry one.
inline void log_line(const DocxContent &c, LogLevel level, const std::string &message,
                     const std::exception_ptr &failure = nullptr) {
  if (c.services.log)
    c.services.log(level, message, failure);
}

// ---- package ----

// A media part as the reader keeps it: its bytes, or, for a part whose leading bytes are no
// picture and whose name no metafile, only its head and the digest of all of it.
struct MediaBytes {
  std::string bytes;
  std::optional<std::string> digest; // md5_hex16 of the whole part, when `bytes` is its head
};

// A media part's base64 decoded a slice at a time as its text arrives: once its head shows no
// picture a document holds, the rest is only digested, so a huge part of anything else never
// stands in memory whole.
class MediaText {
public:
  explicit MediaText(std::string_view name);
  ~MediaText();
  void feed(std::string_view text);
  bool any() const { return any_; }
  // Nullopt when the text does not decode.
  std::optional<MediaBytes> finish();

private:
  void settle();
  base64::LenientDecoder decoder_;
  std::string head_;
  std::unique_ptr<digest::Md5> rest_; // set once the part is known to be no picture
  bool metafile_name_, picture_ = false, any_ = false, failed_ = false;
};

// Parts and media by name in package order; a later part of a name takes an earlier one's
// place. Log lines wait for `finish`, so a read that is given up leaves none.
struct PartIndex {
  Package &pkg;
  std::unordered_map<std::string, size_t> part_at = {}, bin_at = {};
  std::vector<std::string> lines = {};

  void binary(const std::string &name, std::string_view b64);
  // A media part decoded already; nullopt when its base64 did not decode.
  void decoded(const std::string &name, std::optional<MediaBytes> media);
  void xml_part(const std::string &name, xmlNode *root);
  // Logs, picks out the document and reads its relationships.
  void finish(const Services &services);
};
// Root of a part's XML: the first child node of its pkg:xmlData other than text.
xmlNode *_xml_root(const xmlNode *data);
// A table of contents written as a bare TOC field, in no content control: the fields open from
// one block of the body to the next, read block by block in order.
class FieldContents {
public:
  // unended: the begin marks (numbered from 0 in document order) of fields that never end,
  // each read as ending in the block it begins in.
  explicit FieldContents(std::set<size_t> unended = {}) : unended_(std::move(unended)) {}
  // The contents the block stands in: numbered -1, -2, ... apart from the content controls'
  // numbers, 0 for none. A paragraph stands in one when a TOC field is open in any part of it.
  int of(const xmlNode *block);
  // After the last block: the begin marks of the TOC fields still open, which never end.
  std::set<size_t> unended_contents() const;

private:
  struct Open {
    std::string code;
    bool in_code = true;
    size_t begin = 0;
  };
  bool in_toc() const;
  std::vector<Open> open_;
  std::set<size_t> unended_;
  size_t begins_ = 0;
  int count_ = 0;
  bool was_in_ = false;
};
// Reads the body of a package read without it from `xml`, calling `each` with the local name
// and the element of each block-level child, complete, and the table of contents it stands in
// (numbered from 1, 0 for none; bare TOC fields as `fields` reads them); the element is freed
// after the call.
void _stream_body(const Package &pkg, std::string_view xml,
                  const std::function<void(std::string_view, xmlNode *, int)> &each,
                  FieldContents &fields);
// Whether the properties of a content control (w:sdtPr) make it a table of contents.
bool _names_contents(const xmlNode *sdt_pr);
// The part of the default header or footer ("headerReference" or "footerReference") that the
// body's last section names, as `header_footer` reads it; nullopt when it names none.
std::optional<std::string> _header_footer_part(const Package &pkg, std::string_view ref_name);
// Block-level wrappers, whose children are read as if they stood in their place.
bool _is_block_wrapper(std::string_view local);

// ---- readers ----
double _default_font_size(const DocxContent &c);
std::map<std::string, StyleEntry> _style_sizes(const DocxContent &c);
double _para_size_pt(const DocxContent &c, const xmlNode *p, const xmlNode *pr);
double _doc_grid_pitch(const DocxContent &c);
std::map<std::string, std::shared_ptr<const LevelTable>> _numbering(const DocxContent &c);
std::string _num_label(const DocxContent &c, const std::optional<std::string> &num_id, int64_t ilvl,
                       std::map<std::pair<std::string, int64_t>, int64_t> &counters);
std::string _fmt_number(int64_t n, std::string_view fmt);

RunProps _run_props(const xmlNode *rpr);
std::string _sym_char(const std::optional<std::string> &font,
                      const std::optional<std::string> &code);

ParagraphBlock _paragraph(DocxContent &c, const xmlNode *p);
// Gives back the room the item list and its texts hold beyond their size.
void _fit(std::vector<InlineItem> &items);

struct PictureRef {
  std::optional<ImageKey> key;
  double w = 0.0, h = 0.0;
};
PictureRef _image_from_run(DocxContent &c, const xmlNode *node);
std::optional<ImageKey> _add_image(DocxContent &c, std::string_view rid,
                                   const std::optional<std::array<int64_t, 4>> &crop = {});
ImageKey _add_vector(DocxContent &c, const Json &spec);
std::optional<std::array<int64_t, 4>> _src_rect(const xmlNode *node);
std::pair<double, double> _drawing_size(const xmlNode *node);
std::pair<double, double> _vml_size(const xmlNode *node);

struct FloatPlacement {
  std::string side;
  std::optional<double> x;
  double y = 0.0;
  double dl = 0.0, dr = 0.0;
  std::optional<double> db;
};
std::optional<FloatPlacement> _float_of_drawing(const DocxContent &c, const xmlNode *node);
std::optional<FloatPlacement> _float_of_vml(const DocxContent &c, const xmlNode *node);

// A band of one paragraph: indices into its item list.
struct Band {
  double y = 0.0, h = 0.0, x = 0.0, w = 0.0;
  std::string side;
  std::vector<size_t> items;
  double db = 0.0;
};
std::vector<Band> _band_floats(const DocxContent &c, const std::vector<InlineItem> &items);
std::optional<FloatBand> _lay_row(const DocxContent &c, const std::vector<BandPicture> &items,
                                  double y = 0.0, bool allow_overlap = true);
double _para_text_height(const DocxContent &c, const ParagraphBlock &blk);
bool _absorb_bands(const DocxContent &c, ParagraphBlock &base, const ParagraphBlock &nxt);
void _merge_float_only_paras(const DocxContent &c, std::vector<Block> &blocks);
// About what a block holds in memory, its own record and everything it owns.
std::size_t _block_bytes(const Block &b);
void _merge_side_by_side(const DocxContent &c, std::vector<Block> &blocks);
void _absorb_blank_under_floats(const DocxContent &c, std::vector<Block> &blocks);

TableBlock _table_props(const DocxContent &c, const xmlNode *node);
TableCell _cell_props(const DocxContent &c, const xmlNode *tc);
std::optional<BorderSet> _borders(const xmlNode *node);

// Block-level children of a container, looking through content controls and custom XML.
void _iter_blocks(const xmlNode *container,
                  std::vector<std::pair<std::string_view, xmlNode *>> &out);

} // namespace qbl::flowreader::detail
