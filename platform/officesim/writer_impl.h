#pragma once
// The simulated writer's state: its documents, the model edits, the layout and the windows. Shared
// by the file side and control side (writer.cpp) and the automation objects
// (writer_automation.cpp); internal to the simulated suite.
#include "platform/officesim/writer.h"

#include "platform/com/callrun.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer_model.h"
#include "platform/officesim/writer_paint.h"
#include "platform/win/desktop.h"
#include "support/errors.h"
#include "support/memaccount.h"
#include "support/text.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qbl::officesim {

namespace detail {
// A floating picture as the frame lays it out, in pixels: x from the text area's left edge, y
// from the top of the document's first line.
struct FloatPx {
  int object = 0;
  long x = 0, y = 0, w = 0, h = 0;
  long keep_l = 0, keep_r = 0, keep_t = 0, keep_b = 0; // the room the text keeps from it
  FloatBox::Wrap wrap = FloatBox::Wrap::None;
  bool behind = false; // drawn under the text, else over it
};
inline constexpr com::HRESULT RPC_E_SERVER_UNAVAILABLE = static_cast<com::HRESULT>(0x800706BA);
inline constexpr long MAX_UNDO = 100;
// Undo keeps what each change took out; a change that took much keeps fewer steps.
inline constexpr std::size_t MAX_UNDO_BYTES = 64u << 20;
inline constexpr win::RECT FRAME_RECT{0, 0, 1280, 960};
inline constexpr win::RECT CANVAS_RECT{0, 120, 1280, 960};
// Where the frame says why a file did not open.
inline constexpr win::RECT NOTICE_RECT{0, 120, 1280, 150};
// What the writer says of a document whose file has left the folder: a change to it is refused,
// a call that finds it so closes it, and the frame left with no document says why.
inline constexpr const char *LEFT_UNSAVED =
    "这个文档的文件已不在文件夹里（被删除或移走了），这次的改动没有保存，WPS 会把它关掉";
inline constexpr const char *LEFT_CLOSED =
    "这个文档的文件已不在文件夹里（被删除或移走了），WPS 已把它关掉";
inline constexpr const char *LEFT_NOTICE = "文件已不在文件夹里，已关闭：";
// The package parts a new document is written with.
inline constexpr const char *CT_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
    "</Types>";
inline constexpr const char *RELS_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "  <Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>\n"
    "</Relationships>";
} // namespace detail

namespace detail {
using officesim::FileStamp;
using officesim::stamp_of;
} // namespace detail

struct SimDocument::Impl {
  std::weak_ptr<SimWriter::Impl> app;
  detail::Model m;
  // m's text, written when the file is saved or the text is asked for: while a change follows
  // another it is not made for each of them.
  std::string current;
  bool current_fresh = true;
  std::string path, name;
  // The package's members as read, in their order; the main part's data is current, and a
  // part left unopened has an empty member.
  std::vector<zipfile::Member> members;
  // The parts never parsed, left in the file; null for a document made in memory.
  std::shared_ptr<detail::Unopened> unopened;
  std::string main_part = "word/document.xml";
  // The file is in the strict form: held in the transitional one, its main part saved back so.
  bool strict = false;
  // Its share of the memory account: the text read and the positions; its trees are held in it
  // while they live, and what its changes grow them by.
  std::shared_ptr<memaccount::Job> job = std::make_shared<memaccount::Job>();
  // What changes made beyond what the reading reserved: the trees' growth (less what they
  // freed), the positions' and the text's room; reserved in the job.
  long long grown = 0;
  std::size_t booked = 0;
  // The file as read or last saved, and a replacement that did not read (not tried again).
  std::optional<detail::FileStamp> disk, unreadable;
  long sel_s = 0, sel_e = 0;
  long top_line = 0;
  bool has_window = true;
  bool shown = true; // its windows are not hidden
  bool closed = false;
  win::HWND frame = 0, docwin = 0, view = 0;
  std::shared_ptr<com::sim::SimObject> doc_obj, win_obj;
  detail::PageGeometry page;
  long version = 0; // bumped by every change; the layout caches follow it
  mutable long lines_version = -1;
  mutable std::vector<long> lines_cache;
  mutable std::map<long, int> tall_cache; // lines taller than the layout's, by their pixels
  // Lines beside a floating picture: the columns [from, to) the text keeps to.
  mutable std::map<long, std::pair<long, long>> room_cache;
  mutable std::vector<detail::FloatPx> floats_cache; // the floating pictures, in their order
  // Paragraphs and character counts, asked on every poll of a mirror: read once per version.
  mutable long spans_version = -1;
  mutable std::vector<std::pair<long, long>> spans_cache;
  mutable long counts_version = -1;
  mutable std::pair<long, long> counts_cache; // characters, spaces
  mutable long text_version = -1;
  mutable std::string text_cache; // the whole content's Text
};

struct SimWriter::Impl : std::enable_shared_from_this<SimWriter::Impl> {
  WriterKind kind = WriterKind::Wps;
  win::DWORD pid = 0;
  std::shared_ptr<com::sim::Server> server = std::make_shared<com::sim::Server>();
  mutable std::recursive_mutex mu;
  WriterFaults faults;
  WriterLayout layout;
  bool autosave = true;
  bool visible = false;
  bool ended = false;
  std::vector<std::string> prog_ids;
  std::vector<std::shared_ptr<SimDocument::Impl>> docs;
  std::shared_ptr<SimDocument::Impl> active;
  win::HWND frame = 0;  // the one frame of WPS
  win::HWND notice = 0; // the frame's line about a file it did not open
  std::string said;     // and its text
  std::shared_ptr<com::sim::SimObject> app_obj;
  int untitled = 0;

  using DocP = std::shared_ptr<SimDocument::Impl>;

  void alive() const {
    if (ended)
      throw errors::ComError(detail::RPC_E_SERVER_UNAVAILABLE, "RPC 服务器不可用。");
  }
  void alive(const DocP &d) const {
    alive();
    if (d->closed)
      throw errors::ComError(com::E_FAIL, "对象已被删除。");
  }

  // ---- model edits (called with mu held) ----

  const std::vector<detail::Item> &items(const DocP &d) const { return d->m.items(); }
  long size(const DocP &d) const { return d->m.size(); }
  long clamp(const DocP &d, long p) const { return std::clamp(p, 0L, size(d)); }

  // Writes the document back to its file (when autosave is on). Throws errors::OsError, and
  // errors::Error when another program changed the file since the writer read it.
  void save(const DocP &d);
  // The writing itself, now.
  void write_file(const DocP &d);
  // Reads the document again when another program changed its file (saved over it, renamed
  // one over it), as a writer that reloads does; one that does not read is kept as it is and
  // a save then refuses to overwrite it.
  void reread_if_changed(const DocP &d);
  // Reads the document again from its file (stamped now); false when it does not read.
  bool read_again(const DocP &d, const detail::FileStamp &now);
  // A run's write that failed: what the run changed is taken back (or the file read again).
  void take_back_unsaved(const DocP &d);

  // The document's text as it stands now.
  const std::string &text(const DocP &d) const {
    if (!d->current_fresh) {
      d->current = d->m.text();
      d->current_fresh = true;
    }
    return d->current;
  }

  // Runs one change of the document and saves it; undoable changes can be undone. When the
  // change or its save fails, the document is again what it was (and what its file holds).
  // What the change grows the document by is reserved from its job before it is kept: past the
  // document's share it fails as too large, and when the account stays full as busy.
  template <class Fn> auto change(const DocP &d, bool undoable, Fn fn) {
    const long sel_s = d->sel_s, sel_e = d->sel_e;
    ++d->version;
    xml::Charged growth(*d->job); // counts what libxml2 allocates and frees on this thread
    d->m.begin_change();
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        commit(d, undoable, growth);
      } else {
        auto out = fn();
        commit(d, undoable, growth);
        return out;
      }
    } catch (...) {
      d->m.roll_back_change();
      d->current_fresh = false;
      d->sel_s = std::min(sel_s, size(d) - 1);
      d->sel_e = std::min(sel_e, size(d) - 1);
      ++d->version;
      book(d, d->grown + growth.counted(), false);
      throw;
    }
  }
  // A change of the places the document marks (its bookmarks), kept in the open document and
  // written with the next change's save: marking a place leaves the user's file as it is, as
  // a writer's own bookmarks do until the document is saved.
  template <class Fn> void mark(const DocP &d, Fn fn) {
    ++d->version;
    xml::Charged growth(*d->job);
    d->m.begin_change();
    try {
      fn();
      const long long grown = d->grown + growth.counted();
      book(d, grown);
      d->current_fresh = false;
      d->m.end_change(false, detail::MAX_UNDO, detail::MAX_UNDO_BYTES);
      d->grown = grown;
    } catch (...) {
      d->m.roll_back_change();
      d->current_fresh = false;
      ++d->version;
      book(d, d->grown + growth.counted(), false);
      throw;
    }
  }
  // Keeps the change: its growth reserved, the file saved, the step kept for undo.
  void commit(const DocP &d, bool undoable, const xml::Charged &growth) {
    const long long grown = d->grown + growth.counted();
    book(d, grown);
    d->current_fresh = false;
    save(d);
    d->m.end_change(undoable, detail::MAX_UNDO, detail::MAX_UNDO_BYTES);
    d->grown = grown;
  }
  // Reserves (or gives back) what the document holds beyond its reading: its trees' growth,
  // its positions and its text. Throws the account's errors when it grew past them; without
  // may_grow (what was taken back) it only gives back.
  void book(const DocP &d, long long grown, bool may_grow = true) const {
    const std::size_t need = static_cast<std::size_t>(std::max(0LL, grown)) +
                             d->m.items().capacity() * sizeof(detail::Item) + d->current.capacity();
    if (need > d->booked && !may_grow)
      return;
    if (need > d->booked)
      d->job->reserve(need - d->booked);
    else
      d->job->release(d->booked - need);
    d->booked = need;
  }
  // Takes back the last n undoable changes and saves; when the save fails they stay.
  void undo(const DocP &d, long n) {
    ++d->version;
    xml::Charged growth(*d->job);
    if (autosave && !d->path.empty() && com::sim::in_run())
      d->m.hold_changes(); // written at the run's end: a failed write takes the undo back too
    d->m.undo(n);
    d->current_fresh = false;
    d->sel_s = std::min(d->sel_s, size(d) - 1);
    d->sel_e = std::min(d->sel_e, size(d) - 1);
    try {
      save(d);
    } catch (...) {
      d->m.redo();
      d->current_fresh = false;
      ++d->version;
      throw;
    }
    d->m.forget_undone();
    d->grown += growth.counted();
    book(d, d->grown, false);
  }

  // Inserts the fragment at pos; where it landed and the number of positions it took.
  std::pair<long, long> insert(const DocP &d, long pos, detail::Fragment frag) {
    auto [at, n] = d->m.insert(std::clamp(pos, 0L, size(d) - 1), std::move(frag));
    auto shift = [&](long &p) {
      if (p > at)
        p += n;
    };
    shift(d->sel_s);
    shift(d->sel_e);
    return {at, n};
  }

  // Removes [s, e) but never the last paragraph mark; equations stay when keep_math.
  void erase(const DocP &d, long s, long e, bool keep_math) {
    s = clamp(d, s);
    std::vector<bool> gone = d->m.erase(s, e, keep_math);
    auto move = [&](long &p) {
      if (p <= s)
        return;
      long k = std::min(p - s, static_cast<long>(gone.size()));
      p -= static_cast<long>(std::count(gone.begin(), gone.begin() + k, true));
    };
    move(d->sel_s);
    move(d->sel_e);
  }

  std::vector<int> omaths_in(const DocP &d, long s, long e) const {
    std::vector<int> ids;
    std::unordered_set<int> seen; // a document may hold many thousands of equations
    s = clamp(d, s);
    e = clamp(d, e);
    const xmlNode *last = nullptr;
    for (long i = s; i < e; ++i) {
      const detail::Item &it = items(d)[i];
      if (it.kind() != detail::Kind::Math || it.node == last)
        continue;
      last = it.node;
      const int id = d->m.obj_at(i);
      if (seen.insert(id).second)
        ids.push_back(id);
    }
    return ids;
  }

  std::pair<long, long> object_range(const DocP &d, int id) const {
    long s = -1, e = -1;
    for (long i = 0; i < size(d); ++i)
      if (detail::is_object(items(d)[i].kind()) && d->m.obj_at(i) == id) {
        if (s < 0)
          s = i;
        e = i + 1;
      }
    if (s < 0)
      throw errors::ComError(com::E_FAIL, "对象已被删除。");
    return {s, e};
  }

  std::string text_of(const DocP &d, long s, long e, bool codes = false) const {
    s = clamp(d, s);
    e = clamp(d, e);
    const bool whole = s == 0 && e == size(d) && !codes;
    if (whole && d->text_version == d->version)
      return d->text_cache;
    std::string out;
    out.reserve(static_cast<std::size_t>(std::max(0L, e - s)));
    for (long i = s; i < e; ++i) {
      const detail::Item &it = items(d)[i];
      if (codes && it.kind() == detail::Kind::FldCode)
        text::append_code_point(out, it.ch);
      else
        for (char32_t c : detail::shown(it.kind(), it.ch))
          text::append_code_point(out, c);
    }
    if (whole) { // asked on every probe of a mirror: kept until the next change
      d->text_cache = out;
      d->text_version = d->version;
    }
    return out;
  }

  // ---- layout ----

  // The size in the frame's pixels an inline picture at position i is drawn at: its own at the
  // scale of the lines, no wider than a line of text (kept in proportion); 0 x 0 for any other
  // position.
  std::pair<int, int> picture_px(const DocP &d, long i) const {
    if (items(d)[static_cast<std::size_t>(i)].kind() != detail::Kind::Pic)
      return {0, 0};
    auto [w, h] = d->m.picture_size(i);
    const double k = layout.line_pt > 0 ? layout.line_height / layout.line_pt : 1;
    const double room = double(layout.chars_per_line) * layout.char_width;
    w *= k;
    h *= k;
    if (w > room) {
      h *= room / w;
      w = room;
    }
    return {static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))};
  }
  // The characters' widths position i takes on its line: a picture as many as it is wide, one
  // the frame does not draw none.
  long columns(const DocP &d, long i) const {
    if (!detail::drawn(items(d)[static_cast<std::size_t>(i)]))
      return 0;
    const int w = picture_px(d, i).first;
    if (w <= 0 || layout.char_width <= 0)
      return 1;
    return std::clamp<long>((w + layout.char_width - 1) / layout.char_width, 1,
                            std::max(1, layout.chars_per_line));
  }

  // The floating picture at position i laid out in the frame's pixels; its paragraph's top
  // line at para_y, the text of the page it stands on from page_y.
  detail::FloatPx float_px(const DocP &d, long i, long para_y, long page_y) const {
    using A = detail::FloatBox::Align;
    const detail::FloatBox b = d->m.float_box(i, d->page);
    const double k = layout.line_pt > 0 ? layout.line_height / layout.line_pt : 1;
    const double room = double(layout.chars_per_line) * layout.char_width;
    double w = b.w * k, h = b.h * k;
    if (w > room) { // no wider than the text, kept in proportion
      h *= room / w;
      w = room;
    }
    const double x = b.align == A::Left     ? 0.0
                     : b.align == A::Right  ? room - w
                     : b.align == A::Center ? (room - w) / 2
                                            : b.x * k;
    const double y = double(b.y_on_page ? page_y : para_y) + b.y * k;
    return {d->m.obj_at(i),
            std::lround(std::max(x, -double(layout.margin_left))),
            std::max(0L, std::lround(y)),
            std::lround(w),
            std::lround(h),
            std::lround(b.dl * k),
            std::lround(b.dr * k),
            std::lround(b.dt * k),
            std::lround(b.db * k),
            b.wrap,
            b.behind};
  }
  // The columns [from, to) a line whose text stands at y keeps to beside the floating pictures
  // that reach it; to <= from when they leave it no room. Below: the lowest of their bottoms.
  std::pair<long, long> room_at(const std::vector<detail::FloatPx> &floats, long y,
                                long &below) const {
    long from = 0, to = layout.chars_per_line;
    const long cw = std::max(1, layout.char_width);
    for (const detail::FloatPx &f : floats) {
      if (f.wrap == detail::FloatBox::Wrap::None || f.y - f.keep_t >= y + layout.line_height ||
          f.y + f.h + f.keep_b <= y)
        continue;
      below = std::max(below, f.y + f.h + f.keep_b);
      if (f.wrap == detail::FloatBox::Wrap::Clear) {
        to = from;
        continue;
      }
      const long c0 = (f.x - f.keep_l) / cw - ((f.x - f.keep_l) % cw < 0 ? 1 : 0);
      const long c1 = (f.x + f.w + f.keep_r + cw - 1) / cw;
      if (c0 - from >= to - c1) // the text goes on the wider side
        to = std::min(to, c0);
      else
        from = std::max(from, c1);
    }
    return {from, to};
  }

  const std::vector<long> &line_starts(const DocP &d) const {
    if (d->lines_version == d->version && !d->lines_cache.empty())
      return d->lines_cache;
    std::vector<long> starts{0};
    std::map<long, int> tall;
    std::map<long, std::pair<long, long>> rooms;
    std::vector<detail::FloatPx> floats;
    std::vector<detail::FloatPx> reaching; // those that may reach the lines still to come
    std::vector<long> tops;                // of the lines so far, in pixels
    long col = 0, from = 0, to = layout.chars_per_line, y = 0;
    int height = layout.line_height, drop = 0;
    const long per_page = lines_per_page(d);
    // A line begins at position at: the floating pictures of a paragraph that begins there
    // are laid out, and the line keeps beside those that reach it, or goes below them.
    auto begin_line = [&](long at) {
      const long line = static_cast<long>(tops.size());
      tops.push_back(y);
      if (at == 0 || detail::is_mark(items(d)[at - 1].kind()))
        for (long j = at; j < size(d); ++j) {
          if (items(d)[j].kind() == detail::Kind::Anchor) {
            floats.push_back(float_px(d, j, y, tops[(line / per_page) * per_page]));
            reaching.push_back(floats.back());
          }
          if (detail::is_mark(items(d)[j].kind()))
            break;
        }
      std::erase_if(reaching, [&](const detail::FloatPx &f) { return f.y + f.h + f.keep_b <= y; });
      drop = 0;
      from = 0;
      to = layout.chars_per_line;
      for (std::size_t round = 0; round <= reaching.size(); ++round) {
        long below = y + drop;
        std::tie(from, to) = room_at(reaching, y + drop, below);
        if (to > from)
          break;
        drop = static_cast<int>(below - y);
      }
      if (to <= from) {
        from = 0;
        to = layout.chars_per_line;
      }
      if (from > 0 || to < layout.chars_per_line)
        rooms[line] = {from, to};
    };
    auto next_line = [&](long at) {
      const long line = static_cast<long>(tops.size()) - 1;
      if (drop + height > layout.line_height)
        tall[line] = drop + height;
      y += drop + height;
      starts.push_back(at);
      col = 0;
      height = layout.line_height;
      begin_line(at);
    };
    begin_line(0);
    for (long i = 0; i < size(d); ++i) {
      const long c = columns(d, i);
      if (col > 0 && col + c > to - from) // a picture that does not fit moves on
        next_line(i);
      col += c;
      height = std::max(height, picture_px(d, i).second);
      bool end = detail::is_mark(items(d)[i].kind()) || col >= to - from;
      if (end && i + 1 < size(d))
        next_line(i + 1);
    }
    if (drop + height > layout.line_height)
      tall[static_cast<long>(starts.size()) - 1] = drop + height;
    d->lines_cache = std::move(starts);
    d->tall_cache = std::move(tall);
    d->room_cache = std::move(rooms);
    d->floats_cache = std::move(floats);
    d->lines_version = d->version;
    return d->lines_cache;
  }
  // The height of a line in pixels.
  int line_px(const DocP &d, long line) const {
    line_starts(d);
    auto it = d->tall_cache.find(line);
    return it == d->tall_cache.end() ? layout.line_height : it->second;
  }
  // The column a line's text begins at: beside a floating picture on its left, past it.
  long indent(const DocP &d, long line) const {
    line_starts(d);
    auto it = d->room_cache.find(line);
    return it == d->room_cache.end() ? 0 : it->second.first;
  }
  // The top of a line in pixels from the first line's.
  long line_top(const DocP &d, long line) const {
    line_starts(d);
    long y = line * layout.line_height;
    for (auto it = d->tall_cache.begin(); it != d->tall_cache.end() && it->first < line; ++it)
      y += it->second - layout.line_height;
    return y;
  }

  // ---- pages: the lines of the text area, page after page ----

  long lines_per_page(const DocP &d) const {
    double text_h = d->page.height - d->page.top - d->page.bottom;
    return std::max(1L, static_cast<long>(text_h / layout.line_pt));
  }
  long page_of(const DocP &d, long pos) const { return line_of(d, pos) / lines_per_page(d) + 1; }
  long pages(const DocP &d) const { return (lines(d) - 1) / lines_per_page(d) + 1; }
  // Vertical position of the line of pos from the page's top edge.
  double y_on_page(const DocP &d, long pos) const {
    return d->page.top + static_cast<double>(line_of(d, pos) % lines_per_page(d)) * layout.line_pt;
  }
  long page_start(const DocP &d, long page) const {
    page = std::clamp(page, 1L, pages(d));
    return line_starts(d)[static_cast<size_t>((page - 1) * lines_per_page(d))];
  }
  // Paragraph spans [start, end) in document order, end after the mark.
  const std::vector<std::pair<long, long>> &paragraph_spans(const DocP &d) const {
    if (d->spans_version == d->version)
      return d->spans_cache;
    std::vector<std::pair<long, long>> out;
    long begin = 0;
    for (long i = 0; i < size(d); ++i)
      if (detail::is_mark(items(d)[i].kind())) {
        out.push_back({begin, i + 1});
        begin = i + 1;
      }
    d->spans_cache = std::move(out);
    d->spans_version = d->version;
    return d->spans_cache;
  }
  // Characters (text and equations) without and with the spaces and tabs among them.
  std::pair<long, long> char_counts(const DocP &d) const {
    if (d->counts_version == d->version)
      return d->counts_cache;
    long chars = 0, spaces = 0;
    for (const detail::Item &it : items(d)) {
      if (it.kind() != detail::Kind::Char && it.kind() != detail::Kind::Math)
        continue;
      (it.ch == U' ' || it.ch == U'\t' ? spaces : chars) += 1;
    }
    d->counts_cache = {chars, spaces};
    d->counts_version = d->version;
    return d->counts_cache;
  }
  // Fields as (begin, separator or -1, end) positions, nesting followed: those that begin in
  // [s, e), and those the range starts inside of (the table of contents of an entry), as the
  // writer's Range.Fields has them.
  std::vector<std::array<long, 3>> fields(const DocP &d, long s, long e) const {
    std::vector<std::array<long, 3>> out, open;
    for (long i = 0; i < size(d); ++i) {
      detail::Kind k = items(d)[i].kind();
      if (k == detail::Kind::FldBegin)
        open.push_back({i, -1, -1});
      else if (k == detail::Kind::FldSep && !open.empty())
        open.back()[1] = i;
      else if (k == detail::Kind::FldEnd && !open.empty()) {
        auto f = open.back();
        open.pop_back();
        f[2] = i;
        if ((f[0] >= s && f[0] < std::max(e, s + 1)) || (f[0] < s && f[2] >= s))
          out.push_back(f);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  long line_of(const DocP &d, long pos) const {
    const auto &starts = line_starts(d);
    return static_cast<long>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) -
           1;
  }
  long lines(const DocP &d) const { return static_cast<long>(line_starts(d).size()); }
  void set_top(const DocP &d, long line) { d->top_line = std::clamp(line, 0L, lines(d) - 1); }

  // The position under a screen point; -1 outside the canvas.
  long position_at(const DocP &d, long x, long y) const {
    win::RECT r = detail::CANVAS_RECT;
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom)
      return -1;
    const auto &starts = line_starts(d);
    const long n = static_cast<long>(starts.size());
    long dy = std::max(0L, y - r.top - layout.margin_top);
    long line = d->top_line;
    for (; line < n && dy >= line_px(d, line); ++line)
      dy -= line_px(d, line);
    if (line >= n)
      return size(d) - 1;
    const long col =
        std::max(0L, (x - r.left - layout.margin_left) / layout.char_width - indent(d, line));
    const long end = line + 1 < n ? starts[line + 1] : size(d);
    long i = starts[line];
    for (long at = 0; i < end - 1; ++i) {
      const long c = columns(d, i);
      if (col < at + c)
        break;
      at += c;
    }
    return i;
  }

  // ---- windows ----

  bool doc_visible(const DocP &d) const { return d->has_window && d->shown && !d->closed; }

  std::string frame_title() const {
    std::string suffix = kind == WriterKind::Wps ? " - WPS Office" : " - Word";
    if (active && !active->closed)
      return active->name + suffix;
    return kind == WriterKind::Wps ? "WPS Office" : "Word";
  }

  void refresh_windows() {
    if (kind == WriterKind::Wps && frame && win::IsWindow(frame)) {
      win::desktop::update_window(frame, [&](win::desktop::WindowSpec &s) {
        s.visible = visible;
        s.title = frame_title();
      });
    }
    for (auto &d : docs) {
      if (!d->docwin || !win::IsWindow(d->docwin))
        continue;
      bool shown = doc_visible(d) && (kind == WriterKind::Word || d == active);
      win::desktop::update_window(d->docwin, [&](auto &s) { s.visible = shown; });
      if (kind == WriterKind::Word)
        win::desktop::update_window(d->frame, [&](auto &s) {
          s.visible = visible && doc_visible(d);
          s.title = d->name + " - Word";
        });
    }
  }

  void make_windows(const DocP &d) {
    using win::desktop::create_window;
    if (kind == WriterKind::Wps) {
      d->frame = frame;
    } else {
      d->frame =
          create_window({0, "OpusApp", d->name + " - Word", pid, 0, false, detail::FRAME_RECT});
    }
    d->docwin = create_window({d->frame, "_WwB", d->name, pid, 0, false, detail::CANVAS_RECT});
    d->view = create_window({d->docwin, "_WwG", "", pid, 0, true, detail::CANVAS_RECT});
    com::sim::set_native_object(d->view, d->win_obj->object());
    com::sim::set_native_object(d->docwin, com::Object(), com::E_FAIL);
  }

  void drop_windows(const DocP &d) {
    if (kind == WriterKind::Word && d->frame && win::IsWindow(d->frame))
      win::desktop::destroy_window(d->frame);
    else if (d->docwin && win::IsWindow(d->docwin))
      win::desktop::destroy_window(d->docwin);
    d->frame = d->docwin = d->view = 0;
  }

  // WPS says in its frame why a file did not open, until a document opens there.
  void say(const std::string &text) {
    if (kind != WriterKind::Wps || !frame || !win::IsWindow(frame))
      return;
    said = text;
    if (notice && win::IsWindow(notice))
      win::desktop::update_window(notice, [&](auto &s) { s.title = text; });
    else
      notice =
          win::desktop::create_window({frame, "Static", text, pid, 0, true, detail::NOTICE_RECT});
  }
  void unsay() {
    if (notice && win::IsWindow(notice))
      win::desktop::destroy_window(notice);
    notice = 0;
    said.clear();
  }

  void make_active(const DocP &d) {
    active = d;
    refresh_windows();
  }

  void pick_active() {
    active = nullptr;
    for (auto it = docs.rbegin(); it != docs.rend(); ++it)
      if (doc_visible(*it)) {
        active = *it;
        break;
      }
    if (!active && !docs.empty())
      active = docs.back();
    refresh_windows();
  }

  // ---- automation objects ----

  std::shared_ptr<com::sim::SimObject> obj() { return com::sim::make_object(server); }

  // codes: the range of a field's code, whose Text shows the code.
  com::Object range(const DocP &d, long s, long e, bool codes = false);
  com::Object omaths(const DocP &d, long s, long e, bool whole);
  com::Object font(const DocP &d, std::function<std::pair<long, long>()> span);
  com::Object selection(const DocP &d);
  com::Object bookmarks(const DocP &d);
  com::Object paragraphs(const DocP &d, long s, long e);
  com::Object inline_shapes(const DocP &d, long s, long e);
  com::Object fields_of(const DocP &d, long s, long e);
  std::string flat_opc(const DocP &d, long s, long e) const;
  std::shared_ptr<com::sim::SimObject> make_document(const DocP &d);
  std::shared_ptr<com::sim::SimObject> make_window(const DocP &d);
  DocP open(const std::string &path, bool visible_doc);
  // Takes in a document read from full (with mu held).
  DocP adopt(const DocP &d, const std::string &full, bool visible_doc);
  DocP add();
  void close(const DocP &d);
  void build_app();
};

} // namespace qbl::officesim
