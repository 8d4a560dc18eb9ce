#include "platform/officesim/writer.h"

#include "platform/officesim/suite.h"
#include "platform/officesim/writer_model.h"
#include "platform/officesim/writer_paint.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

namespace qbl::officesim {

using com::Args;
using com::Object;
using com::Variant;
using com::sim::SimObject;
using detail::Content;
using detail::Item;
using detail::Kind;
namespace fs = std::filesystem;

namespace {

constexpr com::HRESULT RPC_E_SERVER_UNAVAILABLE = static_cast<com::HRESULT>(0x800706BA);
constexpr long MAX_UNDO = 100;
constexpr win::RECT FRAME_RECT{0, 0, 1280, 960};
constexpr win::RECT CANVAS_RECT{0, 120, 1280, 960};
const char *FRAGMENT_FORMAT = "Quorbel Writer Fragment";

const char *CT_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
    "</Types>";
const char *RELS_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "  <Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>\n"
    "</Relationships>";

double number(const Variant &v) {
  if (v.is_int())
    return static_cast<double>(v.as_int());
  if (v.is_bool())
    return v.as_bool() ? -1.0 : 0.0;
  return v.as_double();
}

const Variant &arg(const Args &a, size_t pos, std::string_view name) {
  if (auto *v = a.find(pos, name))
    return *v;
  throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
}

std::map<std::string, std::string> read_zip(const std::string &path) {
  std::map<std::string, std::string> parts;
  try {
    zipfile::Reader z(path);
    for (auto &m : z.read_all())
      parts[m.name] = std::move(m.data);
  } catch (const zipfile::BadPackage &) {
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + path);
  } catch (const errors::OsError &) {
    throw errors::ComError(com::E_FAIL, "无法打开文件：" + path);
  }
  return parts;
}

void write_zip(const std::string &path, const std::map<std::string, std::string> &parts) {
  // Content types first, as office programs expect.
  std::vector<zipfile::Member> members;
  if (auto ct = parts.find("[Content_Types].xml"); ct != parts.end())
    members.push_back({ct->first, ct->second});
  for (const auto &[name, data] : parts)
    if (name != "[Content_Types].xml")
      members.push_back({name, data});
  zipfile::write(path, members);
}

std::mutex registry_mu;
// Never destroyed: the documents-folder watch may still look at it while the process exits.
std::vector<std::shared_ptr<SimWriter>> &registry() {
  static auto *writers = new std::vector<std::shared_ptr<SimWriter>>();
  return *writers;
}

} // namespace

struct SimDocument::Impl {
  std::weak_ptr<SimWriter::Impl> app;
  Content c;
  std::string path, name, sect_pr;
  std::map<std::string, std::string> parts;
  long sel_s = 0, sel_e = 0;
  long top_line = 0;
  bool has_window = true;
  bool shown = true; // its windows are not hidden
  bool closed = false;
  win::HWND frame = 0, docwin = 0, view = 0;
  std::vector<Content> undo;
  std::shared_ptr<SimObject> doc_obj, win_obj;
  int next_id = 1;
  detail::PageGeometry page;
  long version = 0; // bumped by every change; the layout cache follows it
  mutable long lines_version = -1;
  mutable std::vector<long> lines_cache;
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
  win::HWND frame = 0; // the one frame of WPS
  std::shared_ptr<SimObject> app_obj;
  int untitled = 0;

  using DocP = std::shared_ptr<SimDocument::Impl>;

  void alive() const {
    if (ended)
      throw errors::ComError(RPC_E_SERVER_UNAVAILABLE, "RPC 服务器不可用。");
  }
  void alive(const DocP &d) const {
    alive();
    if (d->closed)
      throw errors::ComError(com::E_FAIL, "对象已被删除。");
  }

  // ---- model edits (called with mu held) ----

  long size(const DocP &d) const { return static_cast<long>(d->c.items.size()); }
  long clamp(const DocP &d, long p) const { return std::clamp(p, 0L, size(d)); }

  void snapshot(const DocP &d) {
    ++d->version;
    d->undo.push_back(d->c);
    if (static_cast<long>(d->undo.size()) > MAX_UNDO)
      d->undo.erase(d->undo.begin());
  }

  void save(const DocP &d) {
    ++d->version;
    if (!autosave || d->path.empty())
      return;
    auto parts = d->parts;
    if (parts.empty()) {
      parts["[Content_Types].xml"] = CT_XML;
      parts["_rels/.rels"] = RELS_XML;
    }
    parts["word/document.xml"] = detail::write_document(d->c, d->sect_pr);
    write_zip(d->path, parts);
  }

  // Inserts the fragment at pos; the number of positions it took.
  long insert(const DocP &d, long pos, Content frag) {
    pos = std::clamp(pos, 0L, size(d) - 1);
    std::map<int, int> ids;
    for (auto &it : frag.items) {
      if (it.kind != Kind::Math && it.kind != Kind::Pic)
        continue;
      auto [m, fresh] = ids.try_emplace(it.obj, 0);
      if (fresh) {
        m->second = d->next_id++;
        d->c.objects[m->second] = frag.objects[it.obj];
      }
      it.obj = m->second;
    }
    int depth = 0;
    for (long i = pos; i < size(d); ++i)
      if (detail::is_mark(d->c.items[i].kind)) {
        depth = d->c.items[i].depth;
        break;
      }
    for (auto &it : frag.items)
      if (it.kind == Kind::Para)
        it.depth = depth;
    long n = static_cast<long>(frag.items.size());
    d->c.items.insert(d->c.items.begin() + pos, frag.items.begin(), frag.items.end());
    for (auto &[_, r] : d->c.bookmarks) {
      if (r.first > pos)
        r.first += n;
      if (r.second > pos || (r.second == pos && r.second > r.first))
        r.second += n;
    }
    auto shift = [&](long &p) {
      if (p > pos)
        p += n;
    };
    shift(d->sel_s);
    shift(d->sel_e);
    return n;
  }

  // Removes [s, e) but never the last paragraph mark; equations stay when keep_math.
  void erase(const DocP &d, long s, long e, bool keep_math) {
    s = clamp(d, s);
    e = std::min(clamp(d, e), size(d) - 1);
    if (e <= s)
      return;
    std::vector<Item> kept;
    long removed_before = 0;
    std::vector<long> removed_at(e - s + 1, 0); // removed count before s+k
    for (long i = s; i < e; ++i) {
      removed_at[i - s] = removed_before;
      Kind k = d->c.items[i].kind;
      if ((keep_math && k == Kind::Math) || k == Kind::Cell || k == Kind::Row)
        kept.push_back(d->c.items[i]);
      else
        ++removed_before;
    }
    removed_at[e - s] = removed_before;
    d->c.items.erase(d->c.items.begin() + s, d->c.items.begin() + e);
    d->c.items.insert(d->c.items.begin() + s, kept.begin(), kept.end());
    auto move = [&](long &p) {
      if (p <= s)
        return;
      if (p >= e)
        p -= removed_before;
      else
        p -= removed_at[p - s];
    };
    for (auto &[_, r] : d->c.bookmarks) {
      move(r.first);
      move(r.second);
    }
    move(d->sel_s);
    move(d->sel_e);
  }

  std::vector<int> omaths_in(const DocP &d, long s, long e) const {
    std::vector<int> ids;
    s = clamp(d, s);
    e = clamp(d, e);
    for (long i = s; i < e; ++i) {
      const Item &it = d->c.items[i];
      if (it.kind == Kind::Math && std::find(ids.begin(), ids.end(), it.obj) == ids.end())
        ids.push_back(it.obj);
    }
    return ids;
  }

  std::pair<long, long> object_range(const DocP &d, int id) const {
    long s = -1, e = -1;
    for (long i = 0; i < size(d); ++i)
      if (d->c.items[i].obj == id && d->c.items[i].kind != Kind::Char) {
        if (s < 0)
          s = i;
        e = i + 1;
      }
    if (s < 0)
      throw errors::ComError(com::E_FAIL, "对象已被删除。");
    return {s, e};
  }

  std::string text_of(const DocP &d, long s, long e, bool codes = false) const {
    std::u32string out;
    for (long i = clamp(d, s); i < clamp(d, e); ++i)
      out += codes && d->c.items[i].kind == Kind::FldCode
                 ? std::u32string(1, d->c.items[i].ch)
                 : detail::shown(d->c.items[i].kind, d->c.items[i].ch);
    return text::encode(out);
  }

  Content slice(const DocP &d, long s, long e) const {
    Content out;
    for (long i = clamp(d, s); i < clamp(d, e); ++i) {
      out.items.push_back(d->c.items[i]);
      int id = d->c.items[i].obj;
      if (id)
        out.objects[id] = d->c.objects.at(id);
    }
    return out;
  }

  // ---- layout ----

  const std::vector<long> &line_starts(const DocP &d) const {
    if (d->lines_version == d->version && !d->lines_cache.empty())
      return d->lines_cache;
    std::vector<long> starts{0};
    long col = 0;
    for (long i = 0; i < size(d); ++i) {
      ++col;
      bool end = detail::is_mark(d->c.items[i].kind) || col >= layout.chars_per_line;
      if (end && i + 1 < size(d)) {
        starts.push_back(i + 1);
        col = 0;
      }
    }
    d->lines_cache = std::move(starts);
    d->lines_version = d->version;
    return d->lines_cache;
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
  std::vector<std::pair<long, long>> paragraph_spans(const DocP &d) const {
    std::vector<std::pair<long, long>> out;
    long begin = 0;
    for (long i = 0; i < size(d); ++i)
      if (detail::is_mark(d->c.items[i].kind)) {
        out.push_back({begin, i + 1});
        begin = i + 1;
      }
    return out;
  }
  // Fields as (begin, separator or -1, end) positions, nesting followed.
  std::vector<std::array<long, 3>> fields(const DocP &d, long s, long e) const {
    std::vector<std::array<long, 3>> out, open;
    for (long i = 0; i < size(d); ++i) {
      Kind k = d->c.items[i].kind;
      if (k == Kind::FldBegin)
        open.push_back({i, -1, -1});
      else if (k == Kind::FldSep && !open.empty())
        open.back()[1] = i;
      else if (k == Kind::FldEnd && !open.empty()) {
        auto f = open.back();
        open.pop_back();
        f[2] = i;
        if (f[0] >= s && f[0] < std::max(e, s + 1))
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
    win::RECT r = CANVAS_RECT;
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom)
      return -1;
    const auto &starts = line_starts(d);
    long row = std::max(0L, (y - r.top - layout.margin_top) / layout.line_height);
    long line = d->top_line + row;
    if (line >= static_cast<long>(starts.size()))
      return size(d) - 1;
    long col = std::max(0L, (x - r.left - layout.margin_left) / layout.char_width);
    long begin = starts[line];
    long end = line + 1 < static_cast<long>(starts.size()) ? starts[line + 1] : size(d);
    return std::min(begin + col, end - 1);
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
      d->frame = create_window({0, "OpusApp", d->name + " - Word", pid, 0, false, FRAME_RECT});
    }
    d->docwin = create_window({d->frame, "_WwB", d->name, pid, 0, false, CANVAS_RECT});
    d->view = create_window({d->docwin, "_WwG", "", pid, 0, true, CANVAS_RECT});
    com::sim::set_native_object(d->view, d->win_obj->object());
    com::sim::set_native_object(d->docwin, Object(), com::E_FAIL);
  }

  void drop_windows(const DocP &d) {
    if (kind == WriterKind::Word && d->frame && win::IsWindow(d->frame))
      win::desktop::destroy_window(d->frame);
    else if (d->docwin && win::IsWindow(d->docwin))
      win::desktop::destroy_window(d->docwin);
    d->frame = d->docwin = d->view = 0;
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

  std::shared_ptr<SimObject> obj() { return com::sim::make_object(server); }

  // codes: the range of a field's code, whose Text shows the code.
  Object range(const DocP &d, long s, long e, bool codes = false);
  Object omaths(const DocP &d, long s, long e, bool whole);
  Object font(const DocP &d, std::function<std::pair<long, long>()> span);
  Object selection(const DocP &d);
  Object bookmarks(const DocP &d);
  Object paragraphs(const DocP &d, long s, long e);
  Object inline_shapes(const DocP &d, long s, long e);
  Object fields_of(const DocP &d, long s, long e);
  std::string flat_opc(const DocP &d, long s, long e) const;
  std::shared_ptr<SimObject> make_document(const DocP &d);
  std::shared_ptr<SimObject> make_window(const DocP &d);
  DocP open(const std::string &path, bool visible_doc);
  DocP add();
  void close(const DocP &d);
  void build_app();
};

Object SimWriter::Impl::font(const DocP &d, std::function<std::pair<long, long>()> span) {
  auto self = shared_from_this();
  auto f = obj();
  auto apply = [self, d, span](std::function<void(Item &)> fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    auto [s, e] = span();
    self->snapshot(d);
    for (long i = self->clamp(d, s); i < self->clamp(d, e); ++i)
      fn(d->c.items[i]);
    self->save(d);
  };
  auto read = [self, d, span](std::function<Variant(const Item &)> fn) -> Variant {
    std::lock_guard lock(self->mu);
    self->alive(d);
    auto [s, e] = span();
    s = self->clamp(d, s);
    e = self->clamp(d, e);
    if (e <= s) { // a collapsed range reads the character before it
      s = std::max(0L, s - 1);
      e = s + 1;
    }
    Variant first = fn(d->c.items[s]);
    for (long i = s + 1; i < e; ++i) {
      Variant v = fn(d->c.items[i]);
      if (v.is_text() ? v.as_text() != first.as_text() : number(v) != number(first))
        return first.is_text() ? Variant("") : Variant(9999999);
    }
    return first;
  };
  auto name_get = [read] { return read([](const Item &it) { return Variant(it.font); }); };
  f->property("Name", name_get, [apply](const Variant &v) {
    std::string n = v.as_text();
    apply([n](Item &it) { it.font = n; });
  });
  f->property("NameAscii", name_get, [self, apply](const Variant &v) {
    {
      std::lock_guard lock(self->mu);
      if (self->faults.refuse_name_ascii)
        throw errors::ComError(com::E_FAIL, "此命令无效。");
    }
    std::string n = v.as_text();
    apply([n](Item &it) { it.font = n; });
  });
  f->property(
      "Size",
      [read] {
        return read([](const Item &it) {
          return std::floor(it.size) == it.size ? Variant(static_cast<long>(it.size))
                                                : Variant(it.size);
        });
      },
      [apply](const Variant &v) {
        double sz = number(v);
        if (!(sz > 0 && sz < 1639))
          throw errors::ComError(com::E_INVALIDARG, "值超出范围。");
        apply([sz](Item &it) { it.size = sz; });
      });
  return f->object();
}

Object SimWriter::Impl::omaths(const DocP &d, long s, long e, bool whole) {
  auto self = shared_from_this();
  auto ids = [self, d, s, e, whole] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return whole ? self->omaths_in(d, 0, self->size(d)) : self->omaths_in(d, s, e);
  };
  auto c = obj();
  c->property("Count", [ids] { return Variant(static_cast<long>(ids().size())); });
  c->method("Item", [self, d, ids](const Args &a) -> Variant {
    auto list = ids();
    long i = static_cast<long>(number(arg(a, 0, "Index")));
    if (i < 1 || i > static_cast<long>(list.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    int id = list[i - 1];
    auto m = self->obj();
    m->property("Range", [self, d, id] {
      std::lock_guard lock(self->mu);
      auto [rs, re] = self->object_range(d, id);
      return Variant(self->range(d, rs, re));
    });
    m->method("BuildUp", [](const Args &) { return Variant(); });
    return Variant(m->object());
  });
  c->default_member("Item");
  c->method("BuildUp", [ids](const Args &) {
    ids(); // equations are kept in built-up form already
    return Variant();
  });
  return c->object();
}

Object SimWriter::Impl::paragraphs(const DocP &d, long s, long e) {
  auto self = shared_from_this();
  auto spans = [self, d, s, e] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    std::vector<std::pair<long, long>> out;
    long hi = std::max(e, s + 1);
    for (auto [ps, pe] : self->paragraph_spans(d))
      if (pe > s && ps < hi)
        out.push_back({ps, pe});
    return out;
  };
  auto para = [self, d](long ps, long pe) {
    auto p = self->obj();
    p->property("Range", [self, d, ps, pe] { return Variant(self->range(d, ps, pe)); });
    return p->object();
  };
  auto c = obj();
  c->property("Count", [spans] { return Variant(static_cast<long>(spans().size())); });
  auto item = [spans, para](long i) -> Variant {
    auto list = spans();
    if (i < 1 || i > static_cast<long>(list.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    return Variant(para(list[i - 1].first, list[i - 1].second));
  };
  c->method("Item",
            [item](const Args &a) { return item(static_cast<long>(number(arg(a, 0, "Index")))); });
  c->property("First", [item] { return item(1); });
  c->default_member("Item");
  c->property("_NewEnum", [self, spans, para] {
    return Variant(com::sim::make_enumerator(
                       [spans, para] {
                         std::vector<Object> out;
                         for (auto [ps, pe] : spans())
                           out.push_back(para(ps, pe));
                         return out;
                       },
                       self->server)
                       ->object());
  });
  return c->object();
}

Object SimWriter::Impl::inline_shapes(const DocP &d, long s, long e) {
  auto self = shared_from_this();
  auto at = [self, d, s, e] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    std::vector<long> out;
    for (long i = self->clamp(d, s); i < self->clamp(d, e); ++i)
      if (d->c.items[i].kind == Kind::Pic)
        out.push_back(i);
    return out;
  };
  auto c = obj();
  c->property("Count", [at] { return Variant(static_cast<long>(at().size())); });
  c->method("Item", [self, d, at](const Args &a) {
    auto list = at();
    long i = static_cast<long>(number(arg(a, 0, "Index")));
    if (i < 1 || i > static_cast<long>(list.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    long pos = list[i - 1];
    auto shape = self->obj();
    shape->value("Type", 3, false); // an inline picture
    shape->property("Range", [self, d, pos] { return Variant(self->range(d, pos, pos + 1)); });
    return Variant(shape->object());
  });
  c->default_member("Item");
  return c->object();
}

Object SimWriter::Impl::fields_of(const DocP &d, long s, long e) {
  auto self = shared_from_this();
  auto list = [self, d, s, e] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return self->fields(d, s, e);
  };
  auto c = obj();
  c->property("Count", [list] { return Variant(static_cast<long>(list().size())); });
  c->method("Item", [self, d, list](const Args &a) {
    auto all = list();
    long i = static_cast<long>(number(arg(a, 0, "Index")));
    if (i < 1 || i > static_cast<long>(all.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    auto [b, sep, end] = all[i - 1];
    long code_end = sep >= 0 ? sep : end;
    long res_start = sep >= 0 ? sep + 1 : end;
    auto f = self->obj();
    f->property("Code",
                [self, d, b, code_end] { return Variant(self->range(d, b + 1, code_end, true)); });
    f->property("Result",
                [self, d, res_start, end] { return Variant(self->range(d, res_start, end)); });
    f->value("Type", sep >= 0 ? 10 : -1, false);
    return Variant(f->object());
  });
  c->default_member("Item");
  return c->object();
}

// The package as flat-OPC XML: every part of the file, the document as it stands.
std::string SimWriter::Impl::flat_opc(const DocP &d, long s, long e) const {
  Content part = s <= 0 && e >= size(d) ? d->c : slice(d, s, e);
  if (part.items.empty() || !detail::is_mark(part.items.back().kind))
    part.items.push_back({Kind::Para, U'\r', 0});
  std::map<std::string, std::string> parts = d->parts;
  parts["word/document.xml"] = detail::write_document(part, d->sect_pr);
  if (!parts.count("_rels/.rels"))
    parts["_rels/.rels"] = RELS_XML;
  std::string out = "<?xml version=\"1.0\" standalone=\"yes\"?>\n<?mso-application "
                    "progid=\"Word.Document\"?>\n<pkg:package "
                    "xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  auto ends_with = [](const std::string &n, std::string_view t) {
    return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
  };
  for (const auto &[name, data] : parts) {
    if (name == "[Content_Types].xml" || ends_with(name, "/"))
      continue;
    out += "<pkg:part pkg:name=\"/" + name + "\">";
    if (ends_with(name, ".xml") || ends_with(name, ".rels")) {
      std::string x = data;
      if (x.rfind("<?xml", 0) == 0)
        x.erase(0, x.find("?>") + 2);
      out += "<pkg:xmlData>" + x + "</pkg:xmlData>";
    } else {
      out += "<pkg:binaryData>" + base64::encode(data) + "</pkg:binaryData>";
    }
    out += "</pkg:part>";
  }
  return out + "</pkg:package>";
}

Object SimWriter::Impl::range(const DocP &d, long s0, long e0, bool codes) {
  auto self = shared_from_this();
  struct Span {
    long s, e;
  };
  auto sp = std::make_shared<Span>(Span{std::min(s0, e0), std::max(s0, e0)});
  auto r = obj();
  auto locked = [self, d](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return fn();
  };
  r->property(
      "Start", [locked, sp] { return locked([&] { return Variant(sp->s); }); },
      [locked, self, d, sp](const Variant &v) {
        locked([&] {
          sp->s = self->clamp(d, static_cast<long>(number(v)));
          sp->e = std::max(sp->e, sp->s);
          return 0;
        });
      });
  r->property(
      "End", [locked, sp] { return locked([&] { return Variant(sp->e); }); },
      [locked, self, d, sp](const Variant &v) {
        locked([&] {
          sp->e = self->clamp(d, static_cast<long>(number(v)));
          sp->s = std::min(sp->e, sp->s);
          return 0;
        });
      });
  r->property(
      "Text",
      [locked, self, d, sp, codes] {
        return locked([&] { return Variant(self->text_of(d, sp->s, sp->e, codes)); });
      },
      [locked, self, d, sp](const Variant &v) {
        locked([&] {
          self->snapshot(d);
          self->erase(d, sp->s, sp->e, false);
          Content frag;
          for (char32_t ch : text::decode(v.as_text()))
            frag.items.push_back({ch == U'\r' ? Kind::Para : Kind::Char, ch, 0});
          sp->e = sp->s + self->insert(d, sp->s, frag);
          self->save(d);
          return 0;
        });
      });
  r->property("Document", [self, d] { return Variant(d->doc_obj->object()); });
  r->method("Duplicate",
            [self, d, sp](const Args &) { return Variant(self->range(d, sp->s, sp->e)); });
  r->method("Collapse", [locked, sp](const Args &a) {
    return locked([&] {
      const Variant *dir = a.find(0, "Direction");
      long direction = dir ? static_cast<long>(number(*dir)) : 1;
      if (direction == 0)
        sp->s = sp->e;
      else
        sp->e = sp->s;
      return Variant();
    });
  });
  r->method("Select", [locked, d, sp](const Args &) {
    return locked([&] {
      d->sel_s = sp->s;
      d->sel_e = sp->e;
      return Variant();
    });
  });
  r->method("Delete", [locked, self, d, sp](const Args &) {
    return locked([&] {
      self->snapshot(d);
      long before = self->size(d);
      self->erase(d, sp->s, sp->e, self->faults.range_delete_keeps_equations);
      // What a delete left in place stays in the range.
      sp->e = std::max(sp->s, sp->e - (before - self->size(d)));
      self->save(d);
      return Variant(1);
    });
  });
  r->method("InsertAfter", [locked, self, d, sp](const Args &a) {
    std::string t = arg(a, 0, "Text").as_text();
    return locked([&] {
      self->snapshot(d);
      Content frag;
      for (char32_t ch : text::decode(t))
        frag.items.push_back({ch == U'\r' ? Kind::Para : Kind::Char, ch, 0});
      sp->e += self->insert(d, sp->e, frag);
      self->save(d);
      return Variant();
    });
  });
  r->method("InsertXML", [locked, self, d, sp](const Args &a) {
    std::string x = arg(a, 0, "XML").as_text();
    Content frag;
    try {
      frag = detail::parse_insert_xml(x);
    } catch (const errors::Error &e) {
      throw errors::ComError(com::E_FAIL, std::string("XML 标记无效：") + e.what());
    }
    return locked([&] {
      if (self->faults.insertxml_drops_math)
        for (auto &it : frag.items)
          if (it.kind == Kind::Math)
            it = Item{Kind::Char, it.ch, 0};
      self->snapshot(d);
      self->erase(d, sp->s, sp->e, false);
      sp->e = sp->s + self->insert(d, sp->s, std::move(frag));
      self->save(d);
      return Variant();
    });
  });
  r->method("Copy", [locked, self, d, sp](const Args &) {
    return locked([&] {
      Content part = self->slice(d, sp->s, sp->e);
      part.items.push_back({Kind::Para, U'\r', 0});
      win::SetClipboardContent(
          {{win::CF_UNICODETEXT, self->text_of(d, sp->s, sp->e)},
           {win::RegisterClipboardFormatW(FRAGMENT_FORMAT), detail::write_document(part)}});
      return Variant();
    });
  });
  r->method("Paste", [locked, self, d, sp](const Args &) {
    auto frag_xml = win::GetClipboardData(win::RegisterClipboardFormatW(FRAGMENT_FORMAT));
    auto plain = win::GetClipboardData(win::CF_UNICODETEXT);
    return locked([&] {
      Content frag;
      if (frag_xml) {
        frag = detail::parse_document(*frag_xml);
        frag.items.pop_back();
      } else if (plain) {
        for (char32_t ch : text::decode(*plain))
          frag.items.push_back({ch == U'\r' ? Kind::Para : Kind::Char, ch, 0});
      } else {
        throw errors::ComError(com::E_FAIL, "剪贴板上没有可粘贴的内容。");
      }
      frag.bookmarks.clear();
      if (self->faults.paste_as_picture) {
        Content pic;
        pic.items.push_back({Kind::Pic, U'/', 1});
        pic.objects[1] = "<w:r xmlns:w=\"" + std::string(detail::W_NS) + "\"/>";
        frag = std::move(pic);
      }
      self->snapshot(d);
      self->erase(d, sp->s, sp->e, false);
      sp->e = sp->s + self->insert(d, sp->s, std::move(frag));
      self->save(d);
      return Variant();
    });
  });
  r->property("OMaths", [self, d, sp] { return Variant(self->omaths(d, sp->s, sp->e, false)); });
  r->property("Paragraphs", [self, d, sp] { return Variant(self->paragraphs(d, sp->s, sp->e)); });
  r->property("InlineShapes",
              [self, d, sp] { return Variant(self->inline_shapes(d, sp->s, sp->e)); });
  r->property("Fields", [self, d, sp] { return Variant(self->fields_of(d, sp->s, sp->e)); });
  r->property("WordOpenXML", [locked, self, d, sp] {
    return locked([&] { return Variant(self->flat_opc(d, sp->s, sp->e)); });
  });
  // The Information values the mirror reads: page numbers, position on the page, line.
  r->method("Information", [locked, self, d, sp](const Args &a) {
    long what = static_cast<long>(number(arg(a, 0, "Type")));
    return locked([&]() -> Variant {
      long end = std::max(sp->s, sp->e - 1);
      switch (what) {
      case 1: // wdActiveEndAdjustedPageNumber
      case 3: // wdActiveEndPageNumber
        return Variant(self->page_of(d, end));
      case 4: // wdNumberOfPagesInDocument
        return Variant(self->pages(d));
      case 5: // wdHorizontalPositionRelativeToPage
        return Variant(72.0);
      case 6: // wdVerticalPositionRelativeToPage
        return Variant(self->y_on_page(d, sp->s));
      case 10: // wdFirstCharacterLineNumber
        return Variant(self->line_of(d, sp->s) % self->lines_per_page(d) + 1);
      case 12: { // wdWithInTable
        for (long i = sp->s; i < self->size(d); ++i)
          if (detail::is_mark(d->c.items[i].kind))
            return Variant(d->c.items[i].depth > 0);
        return Variant(false);
      }
      default:
        throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
      }
    });
  });
  r->property("Font", [self, d, sp] {
    return Variant(self->font(d, [sp] { return std::pair{sp->s, sp->e}; }));
  });
  return r->object();
}

Object SimWriter::Impl::selection(const DocP &d) {
  auto self = shared_from_this();
  auto s = obj();
  auto span = [self, d] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return std::pair{d->sel_s, d->sel_e};
  };
  s->property("Start", [span] { return Variant(span().first); });
  s->property("End", [span] { return Variant(span().second); });
  s->property("Text", [self, d, span] {
    auto [a, b] = span();
    std::lock_guard lock(self->mu);
    return Variant(self->text_of(d, a, b));
  });
  s->property("Range", [self, d, span] {
    auto [a, b] = span();
    return Variant(self->range(d, a, b));
  });
  s->property("Font", [self, d, span] { return Variant(self->font(d, span)); });
  s->method("Delete", [self, d](const Args &) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    self->snapshot(d);
    self->erase(d, d->sel_s, d->sel_e, false);
    d->sel_e = d->sel_s;
    self->save(d);
    return Variant(1);
  });
  s->method("TypeParagraph", [self, d](const Args &) {
    std::lock_guard lock(self->mu);
    self->snapshot(d);
    self->erase(d, d->sel_s, d->sel_e, false);
    Content frag;
    frag.items.push_back({Kind::Para, U'\r', 0});
    long at = d->sel_s;
    self->insert(d, at, frag);
    d->sel_s = d->sel_e = at + 1;
    self->save(d);
    return Variant();
  });
  return s->object();
}

Object SimWriter::Impl::bookmarks(const DocP &d) {
  auto self = shared_from_this();
  auto c = obj();
  auto mark = [self, d](std::string name) {
    auto b = self->obj();
    b->value("Name", name, false);
    b->property("Range", [self, d, name] {
      std::lock_guard lock(self->mu);
      auto it = d->c.bookmarks.find(name);
      if (it == d->c.bookmarks.end())
        throw errors::ComError(com::E_FAIL, "对象已被删除。");
      return Variant(self->range(d, it->second.first, it->second.second));
    });
    b->method("Delete", [self, d, name](const Args &) {
      std::lock_guard lock(self->mu);
      d->c.bookmarks.erase(name);
      self->save(d);
      return Variant();
    });
    return Variant(b->object());
  };
  c->method("Exists", [self, d](const Args &a) {
    std::string n = arg(a, 0, "Name").as_text();
    std::lock_guard lock(self->mu);
    self->alive(d);
    return Variant(d->c.bookmarks.count(n) > 0);
  });
  c->property("Count", [self, d] {
    std::lock_guard lock(self->mu);
    return Variant(static_cast<long>(d->c.bookmarks.size()));
  });
  c->method("Item", [self, d, mark](const Args &a) {
    std::string n = arg(a, 0, "Index").as_text();
    {
      std::lock_guard lock(self->mu);
      if (!d->c.bookmarks.count(n))
        throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    }
    return mark(n);
  });
  c->default_member("Item");
  c->method("Add", [self, d, mark](const Args &a) {
    std::string n = arg(a, 0, "Name").as_text();
    Object rng = arg(a, 1, "Range").as_object();
    long s = rng.get("Start").as_int();
    long e = rng.get("End").as_int();
    {
      std::lock_guard lock(self->mu);
      self->alive(d);
      d->c.bookmarks[n] = {s, e};
      self->save(d);
    }
    return mark(n);
  });
  return c->object();
}

std::shared_ptr<SimObject> SimWriter::Impl::make_window(const DocP &d) {
  auto self = shared_from_this();
  auto w = obj();
  auto locked = [self, d](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    if (!d->has_window)
      throw errors::ComError(com::E_FAIL, "窗口已关闭。");
    return fn();
  };
  w->property("Hwnd", [locked, d] {
    return locked([&] { return Variant(static_cast<long>(d->docwin)); });
  });
  w->property("Document", [d] { return Variant(d->doc_obj->object()); });
  w->property("Application", [self] { return Variant(self->app_obj->object()); });
  w->property(
      "Visible", [locked, d] { return locked([&] { return Variant(d->shown); }); },
      [locked, self, d](const Variant &v) {
        locked([&] {
          d->shown = v.as_bool();
          if (!d->shown && self->active == d)
            self->pick_active();
          self->refresh_windows();
          return 0;
        });
      });
  w->method("Activate", [locked, self, d](const Args &) {
    return locked([&] {
      self->make_active(d);
      return Variant();
    });
  });
  w->property("Selection", [locked, self, d] {
    return locked([&] {
      if (self->faults.selection_unreadable)
        throw errors::ComError(com::E_FAIL, "此方法或属性无效。");
      return Variant(self->selection(d));
    });
  });
  w->method("RangeFromPoint", [locked, self, d](const Args &a) {
    long x = static_cast<long>(number(arg(a, 0, "x")));
    long y = static_cast<long>(number(arg(a, 1, "y")));
    return locked([&] {
      long p = self->position_at(d, x, y);
      if (p < 0)
        throw errors::ComError(com::E_FAIL, "此位置不在文档中。");
      const Item &it = d->c.items[p];
      if (it.kind == Kind::Pic) {
        auto shape = self->obj();
        shape->value("Type", 3, false); // an inline picture
        return Variant(shape->object());
      }
      long e = detail::is_mark(it.kind) ? p : p + 1;
      return Variant(self->range(d, p, e));
    });
  });
  w->method("SmallScroll", [locked, self, d](const Args &a) {
    const Variant *down = a.find(0, "Down");
    const Variant *up = a.find(1, "Up");
    long n =
        (down ? static_cast<long>(number(*down)) : 0) - (up ? static_cast<long>(number(*up)) : 0);
    return locked([&] {
      self->set_top(d, d->top_line + n);
      return Variant();
    });
  });
  w->method("ScrollIntoView", [locked, self, d](const Args &a) {
    Object target = arg(a, 0, "Obj").as_object();
    long s = target.get("Start").as_int();
    return locked([&] {
      if (!self->faults.scroll_into_view_inert)
        self->set_top(d, self->line_of(d, s));
      return Variant();
    });
  });
  w->property(
      "VerticalPercentScrolled",
      [locked, self, d] {
        return locked([&] {
          long n = self->lines(d);
          return Variant(n <= 1 ? 0L : d->top_line * 100 / (n - 1));
        });
      },
      [locked, self, d](const Variant &v) {
        double pct = number(v);
        locked([&] {
          long n = self->lines(d);
          self->set_top(d, std::lround(std::clamp(pct, 0.0, 100.0) / 100.0 * (n - 1)));
          return 0;
        });
      });
  return w;
}

std::shared_ptr<SimObject> SimWriter::Impl::make_document(const DocP &d) {
  auto self = shared_from_this();
  auto o = obj();
  auto locked = [self, d](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return fn();
  };
  o->property("Name", [locked, d] { return locked([&] { return Variant(d->name); }); });
  o->property("FullName", [locked, d] {
    return locked([&] { return Variant(d->path.empty() ? d->name : d->path); });
  });
  o->property("Application", [self] { return Variant(self->app_obj->object()); });
  o->property("Content", [locked, self, d] {
    return locked([&] { return Variant(self->range(d, 0, self->size(d))); });
  });
  o->method("Range", [locked, self, d](const Args &a) {
    return locked([&] {
      const Variant *s = a.find(0, "Start");
      const Variant *e = a.find(1, "End");
      long start = s && !s->is_empty() ? static_cast<long>(number(*s)) : 0;
      long end = e && !e->is_empty() ? static_cast<long>(number(*e)) : self->size(d);
      if (start < 0 || end < 0)
        throw errors::ComError(com::E_INVALIDARG, "值超出范围。");
      return Variant(self->range(d, self->clamp(d, start), self->clamp(d, end)));
    });
  });
  o->property("OMaths", [locked, self, d] {
    return locked([&] { return Variant(self->omaths(d, 0, 0, true)); });
  });
  o->property("Paragraphs", [locked, self, d] {
    return locked([&] { return Variant(self->paragraphs(d, 0, self->size(d))); });
  });
  o->property("InlineShapes", [locked, self, d] {
    return locked([&] { return Variant(self->inline_shapes(d, 0, self->size(d))); });
  });
  o->property("Fields", [locked, self, d] {
    return locked([&] { return Variant(self->fields_of(d, 0, self->size(d))); });
  });
  o->method("GoTo", [locked, self, d](const Args &a) {
    const Variant *what = a.find(0, "What");
    const Variant *which = a.find(1, "Which");
    const Variant *count = a.find(2, "Count");
    return locked([&] {
      if (!what || number(*what) != 1 || (which && number(*which) != 1))
        throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
      long page = count ? static_cast<long>(number(*count)) : 1;
      long at = self->page_start(d, page);
      return Variant(self->range(d, at, at));
    });
  });
  o->method("ComputeStatistics", [locked, self, d](const Args &a) {
    long what = static_cast<long>(number(arg(a, 0, "Statistic")));
    return locked([&]() -> Variant {
      long chars = 0, spaces = 0;
      for (const Item &it : d->c.items) {
        if (it.kind != Kind::Char && it.kind != Kind::Math)
          continue;
        (it.ch == U' ' || it.ch == U'\t' ? spaces : chars) += 1;
      }
      switch (what) {
      case 2: // wdStatisticPages
        return Variant(self->pages(d));
      case 3: // wdStatisticCharacters
        return Variant(chars);
      case 4: // wdStatisticParagraphs
        return Variant(static_cast<long>(self->paragraph_spans(d).size()));
      case 5: // wdStatisticCharactersWithSpaces
        return Variant(chars + spaces);
      default:
        throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
      }
    });
  });
  o->property("Bookmarks",
              [locked, self, d] { return locked([&] { return Variant(self->bookmarks(d)); }); });
  auto windows = [self, d] {
    std::lock_guard lock(self->mu);
    std::vector<Object> out;
    if (d->has_window && !d->closed)
      out.push_back(d->win_obj->object());
    return out;
  };
  o->property("Windows", [windows, server = server] {
    return Variant(com::sim::make_collection(windows, server)->object());
  });
  o->property("ActiveWindow", [locked, d] {
    return locked([&] {
      if (!d->has_window)
        throw errors::ComError(com::E_FAIL, "文档没有窗口。");
      return Variant(d->win_obj->object());
    });
  });
  o->method("Activate", [locked, self, d](const Args &) {
    return locked([&] {
      if (d->has_window)
        self->make_active(d);
      return Variant();
    });
  });
  o->method("Undo", [locked, self, d](const Args &a) {
    const Variant *t = a.find(0, "Times");
    long times = t ? static_cast<long>(number(*t)) : 1;
    return locked([&] {
      bool any = false;
      for (long i = 0; i < times && !d->undo.empty(); ++i) {
        d->c = std::move(d->undo.back());
        d->undo.pop_back();
        any = true;
      }
      d->sel_s = std::min(d->sel_s, self->size(d) - 1);
      d->sel_e = std::min(d->sel_e, self->size(d) - 1);
      self->save(d);
      return Variant(any);
    });
  });
  o->method("Save", [locked, self, d](const Args &) {
    return locked([&] {
      self->save(d);
      return Variant();
    });
  });
  o->method("Close", [locked, self, d](const Args &) {
    return locked([&] {
      self->close(d);
      return Variant();
    });
  });
  return o;
}

SimWriter::Impl::DocP SimWriter::Impl::open(const std::string &path, bool visible_doc) {
  std::string full = fs::absolute(path).lexically_normal().string();
  for (auto &d : docs)
    if (d->path == full)
      return d;
  if (faults.refuse_open)
    throw errors::ComError(com::E_FAIL, "命令失败：有一个对话框处于打开状态。");
  auto parts = read_zip(full);
  auto main = parts.find("word/document.xml");
  if (main == parts.end())
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + full);
  auto d = std::make_shared<SimDocument::Impl>();
  try {
    d->c = detail::parse_document(main->second);
    d->sect_pr = detail::section_properties(main->second);
    d->page = detail::page_geometry(d->sect_pr);
  } catch (const errors::Error &e) {
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + full);
  }
  for (auto &[id, _] : d->c.objects)
    d->next_id = std::max(d->next_id, id + 1);
  parts.erase(main);
  d->parts = std::move(parts);
  d->app = weak_from_this();
  d->path = full;
  d->name = fs::path(full).filename().string();
  d->has_window = visible_doc || faults.hidden_open_gets_window;
  d->doc_obj = make_document(d);
  d->win_obj = make_window(d);
  docs.push_back(d);
  if (d->has_window) {
    make_windows(d);
    make_active(d);
  }
  return d;
}

SimWriter::Impl::DocP SimWriter::Impl::add() {
  auto d = std::make_shared<SimDocument::Impl>();
  d->c.items.push_back({Kind::Para, U'\r', 0});
  std::string stem = kind == WriterKind::Wps ? "文字文稿" : "文档";
  std::string dir = documents_dir();
  std::string path;
  do {
    path = (fs::path(dir) / (stem + std::to_string(++untitled) + ".docx")).string();
  } while (fs::exists(path));
  d->app = weak_from_this();
  d->path = path;
  d->name = fs::path(path).filename().string();
  d->doc_obj = make_document(d);
  d->win_obj = make_window(d);
  docs.push_back(d);
  make_windows(d);
  make_active(d);
  save(d);
  return d;
}

void SimWriter::Impl::close(const DocP &d) {
  if (d->closed)
    return;
  d->closed = true;
  drop_windows(d);
  docs.erase(std::remove(docs.begin(), docs.end(), d), docs.end());
  if (active == d)
    pick_active();
}

void SimWriter::Impl::build_app() {
  auto self = shared_from_this();
  app_obj = obj();
  auto docs_list = [self] {
    std::lock_guard lock(self->mu);
    self->alive();
    std::vector<Object> out;
    for (auto &d : self->docs)
      out.push_back(d->doc_obj->object());
    return out;
  };
  app_obj->property("Documents", [self, docs_list] {
    auto c = com::sim::make_collection(docs_list, self->server);
    c->method("Open", [self](const Args &a) {
      std::string path = arg(a, 0, "FileName").as_text();
      const Variant *vis = a.find(3, "Visible");
      bool visible_doc = vis ? vis->as_bool() : true;
      std::lock_guard lock(self->mu);
      self->alive();
      return Variant(self->open(path, visible_doc)->doc_obj->object());
    });
    c->method("Add", [self](const Args &) {
      std::lock_guard lock(self->mu);
      self->alive();
      return Variant(self->add()->doc_obj->object());
    });
    return Variant(c->object());
  });
  auto win_list = [self] {
    std::lock_guard lock(self->mu);
    self->alive();
    std::vector<Object> out;
    for (auto &d : self->docs)
      if (d->has_window)
        out.push_back(d->win_obj->object());
    return out;
  };
  app_obj->property("Windows", [self, win_list] {
    return Variant(com::sim::make_collection(win_list, self->server)->object());
  });
  auto active_doc = [self] {
    std::lock_guard lock(self->mu);
    self->alive();
    if (!self->active)
      throw errors::ComError(com::E_FAIL, "命令无效，因为没有打开的文档。");
    return self->active;
  };
  app_obj->property("ActiveDocument",
                    [active_doc] { return Variant(active_doc()->doc_obj->object()); });
  app_obj->property("ActiveWindow",
                    [active_doc] { return Variant(active_doc()->win_obj->object()); });
  app_obj->property("Selection",
                    [self, active_doc] { return Variant(self->selection(active_doc())); });
  app_obj->property(
      "Visible",
      [self] {
        std::lock_guard lock(self->mu);
        self->alive();
        return Variant(self->visible);
      },
      [self](const Variant &v) {
        std::lock_guard lock(self->mu);
        self->alive();
        self->visible = v.as_bool();
        self->refresh_windows();
      });
  app_obj->value("Name", kind == WriterKind::Wps ? "WPS 文字" : "Microsoft Word", false);
  app_obj->method("Quit", [self](const Args &) {
    std::lock_guard lock(self->mu);
    self->alive();
    for (auto &d : std::vector(self->docs))
      self->close(d);
    return Variant();
  });
}

// ---- control side ----

std::shared_ptr<SimWriter> SimWriter::start(WriterKind kind, bool rot, bool open_folder) {
  auto impl = std::make_shared<Impl>();
  impl->kind = kind;
  impl->pid = spawn_process(kind == WriterKind::Wps ? "wps.exe" : "winword.exe");
  impl->faults.hidden_open_gets_window = kind == WriterKind::Wps;
  impl->prog_ids = kind == WriterKind::Wps
                       ? std::vector<std::string>{"kwps.Application", "wps.Application"}
                       : std::vector<std::string>{"Word.Application"};
  impl->build_app();
  {
    std::lock_guard lock(impl->mu);
    if (kind == WriterKind::Wps)
      impl->frame = win::desktop::create_window(
          {0, "OpusApp", "WPS Office", impl->pid, 0, false, FRAME_RECT});
    impl->visible = open_folder;
    if (open_folder)
      open_documents(".docx", [&](const std::string &f) { impl->open(f, true); });
    impl->refresh_windows();
  }
  detail::install_painter();
  if (rot)
    for (auto &p : impl->prog_ids)
      com::sim::set_active(p, impl->app_obj->object());
  auto w = std::make_shared<SimWriter>(impl);
  std::lock_guard lock(registry_mu);
  registry().push_back(w);
  return w;
}

WriterKind SimWriter::kind() const { return impl_->kind; }
Object SimWriter::application() const { return impl_->app_obj->object(); }
std::shared_ptr<com::sim::Server> SimWriter::server() const { return impl_->server; }
win::DWORD SimWriter::pid() const { return impl_->pid; }
WriterFaults &SimWriter::faults() { return impl_->faults; }
WriterLayout &SimWriter::layout() { return impl_->layout; }
void SimWriter::set_autosave(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->autosave = on;
}
bool SimWriter::visible() const {
  std::lock_guard lock(impl_->mu);
  return impl_->visible;
}

SimDocument SimWriter::open(const std::string &path, bool visible) {
  std::lock_guard lock(impl_->mu);
  return SimDocument(impl_->open(path, visible));
}
SimDocument SimWriter::add() {
  std::lock_guard lock(impl_->mu);
  return SimDocument(impl_->add());
}
std::vector<SimDocument> SimWriter::documents() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SimDocument> out;
  for (auto &d : impl_->docs)
    out.push_back(SimDocument(d));
  return out;
}
SimDocument SimWriter::document(const std::string &name) const {
  std::lock_guard lock(impl_->mu);
  for (auto &d : impl_->docs)
    if (d->name == name)
      return SimDocument(d);
  throw errors::BadValueError("no open document " + name);
}
void SimWriter::quit() {
  std::lock_guard lock(impl_->mu);
  for (auto &d : std::vector(impl_->docs))
    impl_->drop_windows(d);
  if (impl_->frame && win::IsWindow(impl_->frame))
    win::desktop::destroy_window(impl_->frame);
  impl_->ended = true;
  for (auto &p : impl_->prog_ids)
    com::sim::revoke_active(p);
  win::desktop::remove_process(impl_->pid);
}

std::optional<ShownPage> SimWriter::shown_page(win::HWND frame, long max_lines) const {
  std::lock_guard lock(impl_->mu);
  if (impl_->ended || !frame)
    return std::nullopt;
  std::shared_ptr<SimDocument::Impl> d;
  for (auto &doc : impl_->docs)
    if (doc->frame == frame && !doc->closed &&
        (impl_->kind == WriterKind::Word || doc == impl_->active))
      d = doc;
  if (!d)
    return frame == impl_->frame ? std::optional<ShownPage>(ShownPage{}) : std::nullopt;
  ShownPage page;
  page.has_document = true;
  page.layout = impl_->layout;
  page.view = d->view;
  auto starts = impl_->line_starts(d);
  const long n = impl_->size(d);
  auto spot = [&](long pos) {
    long line = impl_->line_of(d, pos);
    return ShownPage::Spot{line - d->top_line, pos - starts[line]};
  };
  page.selection_start = spot(d->sel_s);
  page.selection_end = spot(d->sel_e);
  for (long l = d->top_line; l < static_cast<long>(starts.size()) && l - d->top_line < max_lines;
       ++l) {
    auto &line = page.lines.emplace_back();
    long end = l + 1 < static_cast<long>(starts.size()) ? starts[l + 1] : n;
    for (long i = starts[l]; i < end; ++i) {
      const Item &it = d->c.items[i];
      if (detail::shown(it.kind, it.ch).empty() && it.kind != Kind::Anchor)
        continue; // field marks and codes show nothing
      auto mark = it.kind == Kind::Math                             ? ShownPage::Mark::Equation
                  : it.kind == Kind::Pic || it.kind == Kind::Anchor ? ShownPage::Mark::Picture
                  : detail::is_mark(it.kind)                        ? ShownPage::Mark::Paragraph
                                                                    : ShownPage::Mark::Text;
      line.push_back({it.ch, mark, it.obj});
      if ((it.kind == Kind::Pic || it.kind == Kind::Anchor) && !page.pictures.count(it.obj))
        page.pictures[it.obj] = detail::picture_bytes(d->c.objects[it.obj], d->parts);
    }
  }
  return page;
}

bool SimWriter::running() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->ended;
}

std::vector<std::shared_ptr<SimWriter>> running_writers() {
  std::lock_guard lock(registry_mu);
  return registry();
}

namespace {
std::mutex seen_mu;
// Files a writer held open once: a document the user closed is not opened again.
std::set<std::string> &seen_documents() {
  static auto *s = new std::set<std::string>();
  return *s;
}
std::string normal_path(const std::string &p) {
  return fs::absolute(p).lexically_normal().string();
}
} // namespace

std::vector<std::string> unopened_writer_documents() {
  std::lock_guard lock(seen_mu);
  for (auto &w : running_writers())
    if (w->running())
      for (auto &d : w->documents())
        seen_documents().insert(normal_path(d.full_name()));
  std::vector<std::string> out;
  for (auto &e : fs::directory_iterator(documents_dir())) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && e.path().extension() == ".docx" && name[0] != '~' &&
        !seen_documents().count(normal_path(e.path().string())))
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string open_writer_document(const std::string &path, bool front) {
  std::shared_ptr<SimWriter> writer;
  for (auto &w : running_writers())
    if (w->running() && w->kind() == WriterKind::Wps)
      writer = w;
  if (!writer) {
    writer = SimWriter::start(WriterKind::Wps, true, false);
    writer->application().put("Visible", true);
  }
  auto doc = writer->open(path);
  if (front) {
    win::desktop::bring_to_front(doc.frame_hwnd());
    win::desktop::set_foreground(doc.frame_hwnd());
  }
  std::string name = doc.name();
  std::lock_guard lock(seen_mu);
  seen_documents().insert(normal_path(path));
  return name;
}

namespace detail {
void forget_writers() {
  {
    std::lock_guard lock(registry_mu);
    registry().clear();
  }
  std::lock_guard lock(seen_mu);
  seen_documents().clear();
}
} // namespace detail

// ---- documents, control side ----

namespace {
std::shared_ptr<SimWriter::Impl> owner(const std::shared_ptr<SimDocument::Impl> &d) {
  auto a = d->app.lock();
  if (!a)
    throw errors::BadValueError("the writer has ended");
  return a;
}
} // namespace

std::string SimDocument::name() const { return impl_->name; }
std::string SimDocument::full_name() const { return impl_->path; }
std::string SimDocument::text() const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  return a->text_of(impl_, 0, a->size(impl_));
}
int SimDocument::omaths() const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  return static_cast<int>(a->omaths_in(impl_, 0, a->size(impl_)).size());
}
std::vector<std::string> SimDocument::omml() const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  std::vector<std::string> out;
  for (int id : a->omaths_in(impl_, 0, a->size(impl_)))
    out.push_back(impl_->c.objects.at(id));
  return out;
}
std::vector<std::string> SimDocument::bookmarks() const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  std::vector<std::string> out;
  for (auto &[n, _] : impl_->c.bookmarks)
    out.push_back(n);
  return out;
}
long SimDocument::bookmark_start(const std::string &name) const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  auto it = impl_->c.bookmarks.find(name);
  return it == impl_->c.bookmarks.end() ? -1 : it->second.first;
}
long SimDocument::selection_start() const { return impl_->sel_s; }
long SimDocument::selection_end() const { return impl_->sel_e; }
void SimDocument::select(long start, long end) {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  impl_->sel_s = a->clamp(impl_, start);
  impl_->sel_e = a->clamp(impl_, end);
}
void SimDocument::set_text(const std::string &text, double size) {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  Content c;
  for (char32_t ch : text::decode(text))
    c.items.push_back(ch == U'\n' ? Item{Kind::Para, U'\r', 0, size}
                                  : Item{Kind::Char, ch, 0, size});
  c.items.push_back({Kind::Para, U'\r', 0, size});
  impl_->c = std::move(c);
  impl_->sel_s = impl_->sel_e = 0;
  impl_->undo.clear();
  a->save(impl_);
}
void SimDocument::insert_picture(long pos) {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  Content frag;
  frag.items.push_back({Kind::Pic, U'/', 1});
  frag.objects[1] = "<w:r xmlns:w=\"" + std::string(detail::W_NS) + "\"/>";
  a->insert(impl_, pos, std::move(frag));
  a->save(impl_);
}
void SimDocument::insert_omml(long pos, const std::string &omath) {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  Content frag = detail::parse_insert_xml("<w:document xmlns:w=\"" + std::string(detail::W_NS) +
                                          "\" xmlns:m=\"" + detail::M_NS + "\"><w:body><w:p>" +
                                          omath + "</w:p></w:body></w:document>");
  a->insert(impl_, pos, std::move(frag));
  a->save(impl_);
}
long SimDocument::view_top_line() const { return impl_->top_line; }
long SimDocument::line_of(long pos) const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  return a->line_of(impl_, pos);
}
bool SimDocument::visible() const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  return a->doc_visible(impl_);
}
win::HWND SimDocument::frame_hwnd() const { return impl_->frame; }
win::HWND SimDocument::doc_hwnd() const { return impl_->docwin; }
win::HWND SimDocument::view_hwnd() const { return impl_->view; }
Object SimDocument::object() const { return impl_->doc_obj->object(); }
Object SimDocument::window() const { return impl_->win_obj->object(); }
void SimDocument::activate() {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  a->make_active(impl_);
}
void SimDocument::close() {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  a->close(impl_);
}

} // namespace qbl::officesim
