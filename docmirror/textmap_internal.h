#pragma once
// What the tests of textmap reach inside it.
#include "docmirror/textmap.h"
#include "support/clock.h"
#include "support/digest.h"
#include "support/memaccount.h"

#include <libxml/tree.h>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace qbl::textmap::detail {

inline constexpr double _TEXT_PROBE_EVERY = 0.6;
inline constexpr double VIEW_PROBE_EVERY = 0.15;
inline constexpr double ECHO_WINDOW = 1.2;
inline constexpr double FRAC_EPS = 0.03;
// How long a build waits for the model lock held by a wedged worker before answering Busy.
inline constexpr double LOCK_WAIT = 5.0;
// Bounds of the process-wide caches.
inline constexpr size_t IMAGE_CACHE_ENTRIES = 4000;
inline constexpr size_t IMAGE_CACHE_BYTES = 256u << 20;
inline constexpr size_t LATEX_CACHE_ENTRIES = 20000;
inline constexpr size_t LATEX_CACHE_BYTES = 16u << 20;
// The largest document the mirror builds: past it the tablet is told so before any of it is
// read, instead of the program taking memory without bound.
inline constexpr long MAX_MIRROR_PARAGRAPHS = 200000;
inline constexpr size_t MAX_MIRROR_XML_BYTES = 512u << 20;

// A writer that did not answer: the five automation failure kinds.
bool is_com_err(const std::exception_ptr &e);

// One paragraph record of the model as the position lookups read it.
struct ParaRef {
  long pi = 0, ci = 0, start = -1, end = -1;
  int contents = 0; // the table of contents it stands in (flow reader's number), 0 for none
  long chars = 0;   // the characters the tablet counts in it
};

// Gate value: name, Content.End, Paragraphs.Count, characters.
struct Gate {
  std::string name;
  long end = 0, paras = 0, chars = 0;
  bool operator==(const Gate &) const = default;
};

// Paragraph start entry; y -1.0 and page 0 when the layout read failed; has_layout false for
// entries read without layout.
struct Start {
  long start = 0, end = 0;
  double y = -1.0;
  long page = 0;
  bool has_layout = false;
};

// A top-level block of the model as the next build compares it: the digest of its content
// (before writer coordinates), its first writer paragraph and whether it is one paragraph.
struct BlockSig {
  std::array<std::uint64_t, 2> digest{}; // MD5 of the block's JSON text
  long first_ci = 0;
  bool one_para = false;
  bool operator==(const BlockSig &) const = default;
};

// What a build adds to one paragraph record of the flow content model, and what it reads of
// the record to place it; one per paragraph, table cells included, in order.
struct Placed {
  long pi = 0, ci = 0;
  bool top = false;      // a paragraph of the body, not of a table cell
  bool absorbed = false; // as the flow reader set it
  bool blank = false;    // no item but white-space text
  bool bands = false;    // rows of floating pictures
  long start = -1, end = -1;
  std::optional<double> wy, wh;
  long page_break = 0;    // 0: none
  bool collapsed = false; // blank filler at a page's end, absorbed here
  int contents = 0;
  long chars = 0;
};

// One completed build, swapped in whole so no reader sees half of two builds.
struct Model {
  std::string revision, doc_name, content_rev;
  // The block list as every reply sends it, its JSON text made once per build.
  std::shared_ptr<const JsonPieces> blocks = std::make_shared<const JsonPieces>(JsonPieces{"[]"});
  std::vector<ParaRef> refs; // every paragraph record, table cells included, in order
  // The note reference marks as the tablet shows them, in order, of each paragraph (by `pi`)
  // that holds some: the writer's text holds each as one control character.
  std::map<long, std::vector<std::string>> notes;
  long build_ms = 0;
  std::optional<Gate> gate;
  std::optional<std::string> text_digest;
  std::vector<Start> starts;
  bool layout_stale = false;
  std::set<std::string> rev_aliases;
  bool built = false; // the fields below exist
  double page_pt = 0, default_sz = 10.5, page_h_pt = 0;
  bool aligned = true;
  std::string header = "[]", footer = "[]"; // JSON text of the default header and footer
  // What the next build needs to re-read only what an edit can have moved: the blocks'
  // digests, the page figures the layout hangs on, the page starts read with `starts`, and
  // how many entries of `starts` are the writer's own reading (the rest were estimated by
  // shifting after an edit inside one paragraph).
  std::vector<BlockSig> sigs;
  std::string frame;
  std::vector<long> pages;
  size_t fresh = 0;
  long com_paragraphs = 0;
  // Its bytes in the memory account, given back with the last copy of it.
  std::shared_ptr<const memaccount::Hold> held;
};

std::shared_ptr<const Model> current();
void publish(std::shared_ptr<const Model> model);
// Which document the model state belongs to: forget_document moves it on, and a build begun
// before then publishes nothing (false).
std::uint64_t epoch();
bool publish_if(std::shared_ptr<const Model> model, std::uint64_t since);
// The empty model, and the epoch moved on.
void forget_model();
// Drops every cache and the view state (tests).
void reset();
void reset_probes();
// The clock for probes, builds and the view (nullptr: the real one).
void set_clock(clock::Clock *c);
clock::Clock &clk();

// Change probes and digests.
std::string _hash(std::string_view text);
std::optional<Gate> _cheap_gate(const com::Object &doc, const std::string &doc_name);
std::optional<std::string> _text_digest(const com::Object &doc);
std::string _model_digest(const Json &blocks);
// _model_digest fed one block at a time, with each block's signature.
class ModelDigest {
public:
  void add(const Json &block, std::vector<BlockSig> *sigs = nullptr);
  std::string hex();

private:
  digest::Md5 whole_;
  bool first_ = true;
};
std::string _clean(std::string_view text);
std::string _doc_tag(std::string_view doc_name);
// (paragraph record, top level) of one block.
void _walk_paras(Json &blk, const std::function<void(Json &, bool)> &fn);

// Coordinates and page flow.
std::vector<Start> _paragraph_starts(const com::Object &doc, bool with_layout = false);
std::vector<long> _page_starts(const com::Object &doc);
// Page starts and paragraph starts with layout, the writer asked only from the paragraph
// `from` (0-based) on: the entries before it, and the page starts before its start, are taken
// from `old` and `old_pages`. Falls back to a full read when the writer's paragraphs do not
// line up with the kept ones; `doc_end` is Content.End, `paras` Paragraphs.Count.
struct Layout {
  std::vector<Start> starts;
  std::vector<long> pages;
};
Layout _layout_from(const com::Object &doc, const std::vector<Start> &old,
                    const std::vector<long> &old_pages, size_t from, long doc_end, long paras);
// The page starts, asked only from the first page that begins at or after `keep_before`.
std::vector<long> _page_starts_from(const com::Object &doc, const std::vector<long> &old_pages,
                                    long keep_before);
std::vector<std::optional<double>> _flow_y(const std::vector<Start> &starts, double top_margin,
                                           double text_h);
// On the top-level blocks, a null entry for a block that is no paragraph.
void _mark_page_breaks(const std::vector<Placed *> &blocks, const std::vector<long> &starts);

// Pictures and formula text.
std::optional<std::array<long, 4>> _crop_from_key(std::string_view key);
std::string _latex_from_omml(const std::string &omml);
// The same for the element of a parsed document, keyed by a digest of its content.
std::string _latex_from_element(const xmlNode *om);
void put_image(const std::string &key, const std::string &part,
               std::shared_ptr<const std::string> bytes);
size_t image_cache_bytes();
void reset_images();
void reset_positions();
void reset_view();

// Object spans and positions.
using Span = std::pair<long, long>;
std::vector<Span> _merge(std::vector<Span> spans);
// A field the tablet shows as its result, as text: [begin, result) holds its begin mark, code
// and separator, [result_end, end) its end mark, and the tablet sees neither. The positions are
// the whole field's, also where it runs over other paragraphs (a table of contents).
struct ShownField {
  long begin = 0, result = 0, result_end = 0, end = 0;
  bool one_paragraph = true; // begins and ends in the paragraph asked about
};
// What stands in a paragraph beside its text, as the tablet counts it: the objects it counts
// one each (pictures, equations, equation fields and fields that show only objects), merged;
// the fields it shows as their result, in document order (a field nested in another's result
// after it); and the stretches that show nothing (field marks and codes, and whatever is
// nested in a code), merged.
struct ParaSpans {
  std::vector<Span> objects;
  std::vector<ShownField> fields;
  std::vector<Span> hidden;
};
ParaSpans _spans_in(const com::Object &doc, long p_start, long p_end);
// A stretch the position walk steps over: an object, counted once, or the part of a shown
// field the tablet does not see, counted nothing.
struct Piece {
  long s = 0, e = 0;
  bool object = true;
};
std::vector<Piece> _pieces(const ParaSpans &spans);
// p moved behind every shown field whose result it ends: what follows a field's text lies
// outside the field, so nothing put there becomes part of its result.
long _out_of_fields(const ParaSpans &spans, long p);
long _pos_after_chars(const com::Object &doc, long seg_start, long seg_end, long n_chars);
std::pair<long, com::Object> _resolve_pos(const com::Object &doc, long para_index, long text_index,
                                          long skip = 0);
// The same place before it is moved out of a field's result: where the tablet's characters
// name, for following the tablet's view, which puts nothing there.
long _text_pos(const com::Object &doc, long para_index, long text_index, long skip = 0);
long _com_para_index(long para_index);
void _check_revision(const Json &revision);
// With a tablet's revision, the writer's document as the model read it: refused as stale
// when its counters or its text have changed since (another program saved over the file).
void _check_document(const com::Object &doc, const Json &revision);
std::optional<ParaRef> _para_of_pos(long pos);
Json pc_caret(const com::Object &doc);
// The model's build lock (tests hold it as a build stuck in a hung writer would).
std::timed_mutex &build_lock();

// The view.
Json view_top(const com::Object &doc, const com::Object &win);
std::optional<std::pair<long, long>> _para_by_pi(long pi);
double _frac_of_pos(long pi, long pos);
std::optional<long> _scroll_target_pos(const com::Object &doc, long para, long index, long skip,
                                       double frac);

} // namespace qbl::textmap::detail
