// The writers' frames painted for a capture, from the page their view shows.
#include "platform/officesim/writer_paint.h"

#include "platform/gdi/control.h"
#include "platform/officesim/packageread.h"
#include "platform/officesim/writer.h"
#include "support/text.h"
#include "support/xml.h"

#include <algorithm>
#include <mutex>

namespace qbl::officesim::detail {
namespace {

// Turns the page a writer shows into lists of fills, texts, pictures and overlays, and finds the
// bytes of the pictures on it. The painter put in by install_painter asks the running writers in
// turn for the page of a window, then has a Painter place its selection and lines in the frame's
// coordinates. Unopened reads package parts on demand and shares what it has read under one mutex.
// picture_bytes follows a run's relationship id to a part's name and takes the bytes from Unopened
// or from the members already in memory.
constexpr const char *A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char *R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char *V_NS = "urn:schemas-microsoft-com:vml";
constexpr const char *PR_NS = "http://schemas.openxmlformats.org/package/2006/relationships";

constexpr int TITLE_BAR = 30;
constexpr int PAGE_PAD = 24;
constexpr int NOTICE_HEIGHT = 30;
constexpr std::uint32_t CHROME = 0xF0F0F0, TITLE = 0x2B579A, RIBBON = 0xFAFAFA, RULE = 0xD0D0D0,
                        DESK = 0xE6E6E6, PAPER = 0xFFFFFF, INK = 0x202020, MATH_INK = 0x1F3F9F,
                        MATH_BACK = 0xE8F0FE, SELECTED = 0xCCE0FF, CARET = 0x000000,
                        NOTICE = 0xFFF4CE;

using Mark = ShownPage::Mark;

// DrawingML blips are tried before VML imagedata, and an element without the id attribute is
// passed over, so the first id found in that order wins.
std::optional<std::string> embed_id(const std::string &run_xml) {
  auto doc = xml::parse_recover(run_xml);
  if (!doc)
    return std::nullopt;
  xmlNode *root = xmlDocGetRootElement(doc.get());
  for (auto *blip : xml::descendants(root, A_NS, "blip"))
    if (auto id = xml::attr(blip, "embed", R_NS))
      return id;
  for (auto *img : xml::descendants(root, V_NS, "imagedata"))
    if (auto id = xml::attr(img, "id", R_NS))
      return id;
  return std::nullopt;
}

// The page must be set and tops filled before any method that places something is called. The
// page's heights need an entry for each of its lines, since line_h checks the index against the
// lines only.
struct Painter {
  gdi::control::WindowPaint paint;
  int vx = 0, vy = 0; // the view's corner in the frame
  const ShownPage *page = nullptr;
  std::vector<int> tops; // of the page's lines, from the first one's

  // With vx 10, a left margin of 40 and a char width of 8, column 5 starts at 90.
  double cell_x(long column) const {
    return vx + page->layout.margin_left + double(column) * page->layout.char_width;
  }
  long rows() const { return static_cast<long>(page->lines.size()); }
  // The column a line's text begins at (past a floating picture on its left).
  long indent(long line) const {
    return line >= 0 && line < static_cast<long>(page->indents.size())
               ? page->indents[static_cast<std::size_t>(line)]
               : 0;
  }
  // A line's height; one above or below those the page holds is a line of text high.
  int line_h(long line) const {
    return line >= 0 && line < rows() ? page->heights[static_cast<std::size_t>(line)]
                                      : page->layout.line_height;
  }
  int line_y(long line) const {
    const int lh = page->layout.line_height;
    int y = static_cast<int>(line) * lh;
    if (line > 0 && line < rows())
      y = tops[static_cast<std::size_t>(line)];
    else if (line > 0 && rows() > 0)
      y = tops.back() + line_h(rows() - 1) + static_cast<int>(line - rows()) * lh;
    return vy + page->layout.margin_top + y;
  }
  // Text stands at the foot of its line, below a picture that makes the line taller.
  int text_y(long line) const { return line_y(line) + line_h(line) - page->layout.line_height; }

  void run(long line, long column, const std::u32string &chars, Mark mark) {
    if (chars.empty())
      return;
    const auto &l = page->layout;
    const int y = text_y(line);
    if (mark == Mark::Equation)
      paint.fills.push_back({static_cast<int>(cell_x(column)), y + 1,
                             static_cast<int>(chars.size()) * l.char_width, l.line_height - 2,
                             MATH_BACK});
    paint.texts.push_back({cell_x(column), y + l.line_height * 0.78, l.line_height * 0.7,
                           double(l.char_width), mark == Mark::Equation ? MATH_INK : INK,
                           text::encode(chars)});
  }

  // Gathers neighbouring cells of one mark into a run and hands it to run() when the mark changes.
  // For A, B, a one-column picture and C with no indent, "AB" is drawn at column 0, the picture at
  // 2 and "C" at 3.
  void line(long index, const std::vector<ShownPage::Cell> &cells) {
    const auto &l = page->layout;
    std::u32string chars;
    Mark mark = Mark::Text;
    long from = indent(index), column = from;
    // Goes one step past the last cell, so that the run still being gathered is drawn too.
    for (std::size_t k = 0; k <= cells.size(); ++k) {
      const bool end = k == cells.size();
      const Mark m = end ? Mark::Paragraph : cells[k].mark;
      if (end || m != mark || m == Mark::Picture || m == Mark::Paragraph) {
        run(index, from, chars, mark);
        chars.clear();
        // The column has not yet moved past this cell, so the new run starts at the cell's own
        // left edge.
        from = column;
        mark = m;
      }
      if (end)
        break;
      const ShownPage::Cell &c = cells[k];
      column += c.columns;
      if (m == Mark::Picture) {
        // at its size, standing on the line's foot; one that gives none fills its cell
        auto it = page->pictures.find(c.object);
        const int w = c.width > 0 ? c.width : l.char_width;
        const int h = c.height > 0 ? c.height : l.line_height;
        paint.pictures.push_back({static_cast<int>(cell_x(column - c.columns)),
                                  line_y(index) + line_h(index) - h, w, h,
                                  it == page->pictures.end() ? nullptr : it->second});
        from = column;
      } else if (m != Mark::Paragraph) {
        chars += c.ch;
      } else {
        from = column;
      }
    }
  }

  void selection() {
    const auto &a = page->selection_start, &b = page->selection_end;
    const auto &l = page->layout;
    if (a.line == b.line && a.column == b.column) {
      if (a.line >= 0 && a.line < rows())
        paint.overlays.push_back({static_cast<int>(cell_x(a.column)) - 1, text_y(a.line) + 2, 2,
                                  l.line_height - 4, CARET});
      return;
    }
    // Clamped to the rows the page holds, since either end of the selection may lie outside them.
    for (long row = std::max(0L, a.line); row <= std::min(b.line, rows() - 1); ++row) {
      long width = indent(row);
      for (const ShownPage::Cell &c : page->lines[static_cast<std::size_t>(row)])
        width += c.columns;
      long from = row == a.line ? a.column : indent(row);
      long to = row == b.line ? b.column : width;
      if (to > from)
        paint.fills.push_back({static_cast<int>(cell_x(from)), line_y(row),
                               static_cast<int>(to - from) * l.char_width, line_h(row), SELECTED});
    }
  }
};

// Gives nothing when no running writer has a page for the window. All that is placed is relative
// to the frame's corner, not the screen's.
std::optional<gdi::control::WindowPaint> paint_frame(std::uintptr_t hwnd, int width, int height) {
  for (const auto &w : running_writers()) {
    win::RECT frame, view;
    std::string title;
    std::optional<ShownPage> page;
    try {
      frame = win::GetWindowRect(hwnd);
      title = win::GetWindowText(hwnd);
      // Asked for no rows at first: the layout is needed to work out how many rows fit, and the
      // second call fetches those.
      page = w->shown_page(hwnd, 0);
      if (!page)
        continue;
      view = page->view ? win::GetWindowRect(page->view)
                        : win::RECT{frame.left, frame.top + 120, frame.right, frame.bottom};
    } catch (const errors::Win32Error &) {
      return std::nullopt; // the window went while it was asked to paint
    }
    // This reference outlives the assignment to page below: an optional that holds a value is
    // assigned in place, so l then reads the second page's layout. If the second page is absent,
    // the loop moves on before l is used again.
    const auto &l = page->layout;
    // The extra row covers a line cut by the view's lower edge: a view 600 high with a top margin
    // of 40 and lines of 20 asks for 560 / 20 + 1 = 29. A line height of zero would divide by
    // zero, so it asks for none.
    const long rows =
        l.line_height > 0 ? (view.bottom - view.top - l.margin_top) / l.line_height + 1 : 0;
    page = w->shown_page(hwnd, std::max(0L, rows));
    if (!page)
      continue;
    Painter p;
    p.page = &*page;
    // Running sum of the heights, each top taken before its own line is added. It has to be
    // complete before selection() and line(), which read it through line_y.
    for (int top = 0; int h : page->heights) {
      p.tops.push_back(top);
      top += h;
    }
    p.vx = view.left - frame.left;
    p.vy = view.top - frame.top;
    auto &fills = p.paint.fills;
    // The fill for the whole frame goes in first, as the strips after it lie on top of it.
    fills.push_back({0, 0, width, height, CHROME});
    fills.push_back({0, 0, width, TITLE_BAR, TITLE});
    fills.push_back({0, TITLE_BAR, width, std::max(0, p.vy - TITLE_BAR), RIBBON});
    fills.push_back({0, p.vy - 1, width, 1, RULE});
    fills.push_back({p.vx, p.vy, view.right - view.left, view.bottom - view.top, DESK});
    p.paint.texts.push_back({12, 21, 15, 0, PAPER, title});
    if (!page->has_document) {
      // The line WPS shows in place of a file it did not open.
      if (!page->notice.empty()) {
        fills.push_back({p.vx, p.vy, view.right - view.left, NOTICE_HEIGHT, NOTICE});
        p.paint.texts.push_back(
            {p.vx + 16.0, p.vy + NOTICE_HEIGHT - 9.0, 15, 0, INK, page->notice});
      }
      return p.paint;
    }
    // The paper reaches PAGE_PAD past the text on both sides: 80 characters of 8 give 640 + 48 =
    // 688.
    fills.push_back({p.vx + l.margin_left - PAGE_PAD, p.vy,
                     l.chars_per_line * l.char_width + 2 * PAGE_PAD, view.bottom - view.top,
                     PAPER});
    // Comes after the paper, which covers the same area, and before the lines, whose equations add
    // fills of their own.
    p.selection();
    // floating pictures at their place and size, inside the view, under or over the text
    for (const ShownPage::Float &f : page->floats) {
      // A float's x counts from the left edge of column 0 and its y from the top of the first
      // line, whatever the heights of the lines.
      auto it = page->pictures.find(f.object);
      (f.behind ? p.paint.pictures : p.paint.front)
          .push_back({static_cast<int>(p.cell_x(0) + double(f.x)),
                      static_cast<int>(p.vy + l.margin_top + f.y), f.width, f.height,
                      it == page->pictures.end() ? nullptr : it->second,
                      gdi::control::PaintClip{p.vx, p.vy, view.right - view.left,
                                              view.bottom - view.top}});
    }
    for (long i = 0; i < static_cast<long>(page->lines.size()); ++i)
      p.line(i, page->lines[i]);
    return p.paint;
  }
  return std::nullopt;
}

} // namespace

// May be called repeatedly; the painter is added once.
void install_painter() {
  static std::once_flag once;
  std::call_once(once, [] { gdi::control::add_painter(paint_frame); });
}

// Only the first list can be looked up by name. The kept parts are appended after the names are
// taken, so has() and bytes() do not know them, yet write() passes them on. With parts 3 and 5 and
// kept 7, two names are known and three parts are written.
Unopened::Unopened(std::unique_ptr<zipfile::Reader> package, std::vector<std::size_t> parts,
                   std::vector<std::size_t> kept)
    : package_(std::move(package)), parts_(std::move(parts)) {
  for (std::size_t i : parts_)
    by_name_[package_->name(i)] = i;
  parts_.insert(parts_.end(), kept.begin(), kept.end());
}

bool Unopened::has(const std::string &name) const { return by_name_.count(name) > 0; }

std::vector<std::string> Unopened::names() const {
  std::vector<std::string> out;
  for (const auto &[name, _] : by_name_)
    out.push_back(name);
  return out;
}

// Zero stands for an unknown name as well as for an empty part; has() tells them apart.
std::uint64_t Unopened::size(const std::string &name) const {
  auto at = by_name_.find(name);
  return at == by_name_.end() ? 0 : package_->inflated_size(at->second);
}

// Null means an unknown name; a part that could not be read gives an empty string instead. Either
// result of a read is kept, so a damaged part is not tried again.
std::shared_ptr<const std::string> Unopened::bytes(const std::string &name) {
  auto at = by_name_.find(name);
  if (at == by_name_.end())
    return nullptr;
  std::lock_guard lock(mu_);
  auto &kept = read_[name];
  if (!kept) {
    const std::size_t i = at->second;
    std::string data;
    try {
      // A part over the limit is kept as its first 64 bytes only, and head() answers from those
      // once they are here.
      data = package_->inflated_size(i) > packageread::MEDIA_PART_BYTES ? package_->read_head(i, 64)
                                                                        : package_->read(i);
    } catch (const errors::OsError &) {
      // a damaged part is a picture that cannot be shown, as one of no known format is
    }
    kept = std::make_shared<const std::string>(std::move(data));
  }
  return kept;
}

// Reads just the start of the part and does not keep it, so a later bytes() still reads for
// itself.
std::string Unopened::head(const std::string &name, std::size_t n) {
  auto at = by_name_.find(name);
  if (at == by_name_.end())
    return {};
  std::lock_guard lock(mu_);
  // An entry can be there and still be null, when a read in bytes() ended in an exception it does
  // not catch.
  if (auto kept = read_.find(name); kept != read_.end() && kept->second)
    return kept->second->substr(0, n);
  try {
    return package_->read_head(at->second, n);
  } catch (const errors::OsError &) {
    return {};
  }
}

// Holds the lock for the whole write, because it uses the same package reader as bytes() and
// head().
void Unopened::write(const std::string &path, const std::vector<zipfile::Member> &members) {
  std::lock_guard lock(mu_);
  zipfile::write(path, members, package_.get(), parts_);
}

// Null when any step of the way fails: no id in the run, no relationships part, no relationship
// with that id, or no part of the target's name.
std::shared_ptr<const std::string> picture_bytes(const std::string &run_xml,
                                                 const std::string &main_part,
                                                 const std::vector<zipfile::Member> &members,
                                                 Unopened *unopened) {
  auto part = [&](const std::string &name) -> const zipfile::Member * {
    for (const auto &m : members)
      if (m.name == name)
        return &m;
    return nullptr;
  };
  auto id = embed_id(run_xml);
  const zipfile::Member *rels = part(packageread::rels_of(main_part));
  if (!id || !rels)
    return nullptr;
  auto doc = xml::parse_recover(rels->data);
  if (!doc)
    return nullptr;
  for (auto *rel : xml::children(xmlDocGetRootElement(doc.get()), PR_NS, "Relationship")) {
    // Both sides are optionals and id holds a value here, so a relationship without an Id never
    // matches.
    if (xml::attr(rel, "Id") != id)
      continue;
    std::string target = xml::attr(rel, "Target").value_or("");
    // For word/document.xml the folder is "word/", so media/image1.png becomes
    // word/media/image1.png. A main part without a slash gives an empty folder, since npos + 1
    // wraps to 0.
    const std::string folder = main_part.substr(0, main_part.rfind('/') + 1);
    std::string name = target.starts_with("/") ? target.substr(1) : folder + target;
    // Unopened is asked first and shares its kept string; a member's data is copied instead, so
    // the result does not depend on the members' lifetime.
    if (unopened && unopened->has(name))
      return unopened->bytes(name);
    const zipfile::Member *media = part(name);
    return media ? std::make_shared<const std::string>(media->data) : nullptr;
  }
  return nullptr;
}

} // namespace qbl::officesim::detail
