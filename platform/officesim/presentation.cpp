/*
 * Simulates a presentation program, WPS or PowerPoint, as a tree of COM-style objects over decks
 * read from and written to .pptx files. Impl holds the decks, windows and injected faults, and its
 * builder methods return objects whose closures look state up again at call time. An edit changes
 * a slide's XML tree, refits the text box where text is involved, then calls changed(), which
 * saves the file or rolls the deck back. Reads through a window first call reread_if_changed(), so
 * changes made by other programs are taken in. The free functions at the end share one WPS
 * instance for a folder's documents, guarded by documents_mu.
 */
#include "platform/officesim/presentation.h"

#include "platform/com/callrun.h"
#include "platform/officesim/deckmain.h"
#include "platform/officesim/deckmodel.h"
#include "platform/officesim/keptxml.h"
#include "platform/officesim/packageread.h"
#include "platform/officesim/slidedraw.h"
#include "platform/officesim/slidefit.h"
#include "platform/officesim/slidetext.h"
#include "platform/officesim/suite.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "support/errors.h"
#include "support/freespot.h"
#include "support/memaccount.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libxml/tree.h>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace qbl::officesim {
namespace fs = std::filesystem;
using com::Args;
using com::Object;
using com::Variant;
using win::HWND;

using namespace deckmodel;

namespace {

const win::RECT FRAME_RECT{0, 0, 1280, 800};
const win::RECT VIEW_RECT{200, 100, 1180, 650};
// The notice strip ends at y 100, where the view begins, and has the same left and right edges, so
// showing it covers nothing of the slide view.
const win::RECT NOTICE_RECT{200, 70, 1180, 100};

// Decks closed because their file left the folder, for the folder's watch to report.
void note_left(const std::string &path);
// The folder's program ends once no deck is left in its windows, as when none was open.
void end_if_emptied(const SimPresentationApp::Impl &impl);

} // namespace

// State shared by the objects handed out. The builders call shared_from_this() so that their
// closures can hold this state, which means an Impl must already be owned by a shared_ptr before
// build_app() or add_window() runs; start() does it in that order.
struct SimPresentationApp::Impl : std::enable_shared_from_this<SimPresentationApp::Impl> {
  PresentationKind kind = PresentationKind::Wps;
  std::shared_ptr<com::sim::Server> server = std::make_shared<com::sim::Server>();
  std::shared_ptr<com::sim::SimObject> app;
  win::DWORD pid = 0;
  HWND frame = 0;
  HWND notice = 0; // the frame's line about a file it did not open
  PresentationFaults faults;
  bool full_disk = false; // since faults.pastes_before_full_disk ran out
  std::vector<std::shared_ptr<PresM>> presentations;
  std::vector<std::shared_ptr<WinM>> windows;
  // Set by show() alone, and null once no window is left, so code that uses it tests it first.
  std::shared_ptr<WinM> active;
  struct Late {
    double due; // monotonic seconds; < 0: only deliver_late_pastes() brings it
    std::function<void()> deliver;
  };
  // Pastes taken but not yet landed. tick() removes those whose time has come;
  // deliver_late_pastes() takes the whole list whatever the due times say.
  std::vector<Late> late;
  std::vector<std::string> prog_ids;
  std::shared_ptr<PresM> show_pres; // the presentation in slide show, if any
  int show_slide = 1;
  bool show_stale = false; // the show displays a slide changed since it was entered
  int key_listener = 0;
  bool ctrl_down = false;
  bool quit = false;
  // Counts up for each deck opened as untitled and is not lowered when one closes, so a generated
  // name such as 演示文稿1 is not given out twice by one program.
  int untitled_count = 0;
  clock::Clock *clk = &clock::real();
  std::shared_ptr<Trees> trees = std::make_shared<Trees>();
  // Guards the hold flag and the two export counts below, which exporting threads and the
  // controlling side both touch. It is mutable because the const getters lock it too.
  mutable std::mutex export_mu;
  std::condition_variable export_cv;
  bool exports_held = false;
  int exports_waiting = 0;
  int exports_done = 0;

  // Late pastes whose time has come land before the next read that could see them.
  void tick() {
    // The due deliveries are first moved out of the list and run after the loop, so a delivery
    // that reaches back into this state cannot upset the iteration. They run in the order in which
    // they were deferred.
    const double now = clk->monotonic();
    std::vector<std::function<void()>> due;
    for (auto it = late.begin(); it != late.end();) {
      if (it->due >= 0 && it->due <= now) {
        due.push_back(std::move(it->deliver));
        it = late.erase(it);
      } else {
        ++it;
      }
    }
    for (auto &fn : due)
      fn();
  }

  // With late_paste_ms at 250 and the clock at 10.0 the paste is due at 10.25: a tick at 10.2
  // leaves it waiting and one at 10.3 lands it. With a delay of 0 or less the due time is -1,
  // which tick() skips.
  void defer(std::function<void()> deliver) {
    const double due =
        faults.late_paste_ms > 0 ? clk->monotonic() + faults.late_paste_ms / 1000.0 : -1;
    late.push_back({due, std::move(deliver)});
  }

  std::shared_ptr<com::sim::SimObject> obj() { return com::sim::make_object(server); }
  // An object of the deck: disconnected once the deck is closed.
  std::shared_ptr<com::sim::SimObject> obj(const PresM &p) {
    auto o = obj();
    o->tie(p.open_mark);
    return o;
  }

  // After quit() a call fails as COM reports a server process that has gone, rather than acting on
  // decks that are already closed.
  void check() const {
    if (quit)
      throw errors::ComError(static_cast<com::HRESULT>(0x800706BA), "RPC 服务器不可用");
  }

  // The last step of an edit, called once the tree holds the new content. If this throws, the edit
  // has already been dropped or the deck closed, so callers have nothing to undo. A deck without a
  // window is not written here; its edits wait for the Save method.
  void changed(PresM &p) {
    if (show_pres && show_pres.get() == &p)
      show_stale = true;
    if (!p.windowed || p.closed)
      return;
    // In a run the file is written once, at its end; with a full disk armed every change is
    // written (and refused) at once, as the faults count them.
    if (com::sim::in_run() && faults.pastes_before_full_disk < 0 && !full_disk) {
      // The caller passes a plain reference, but the write at the end of the run happens later, so
      // the owning pointer is looked up to keep the deck alive until then. The deck may be closed
      // in between, which is why the write tests that again. A deck not found in the list is
      // written at once.
      std::shared_ptr<PresM> held;
      for (const auto &q : presentations)
        if (q.get() == &p)
          held = q;
      if (held) {
        com::sim::write_at_run_end(held.get(), [self = shared_from_this(), held] {
          if (!held->closed)
            self->write(*held);
        });
        return;
      }
    }
    write(p);
  }

  // Both handlers rethrow after putting the state right, so the COM call that made the edit still
  // fails for its caller. The armed full-disk error is raised before save_pptx(), leaving the file
  // as it was, and does not apply to read-only or untitled decks.
  void write(PresM &p) {
    try {
      if (disk_full() && !p.read_only && !p.untitled)
        throw errors::OsError(ENOSPC, "保存失败：" + p.path + "：磁盘已满", p.path);
      save_pptx(p);
    } catch (const FileLeftError &) { // nothing to read again: the change goes with the deck
      file_left(p);
      throw;
    } catch (const errors::Error &) { // the file refused the change: it is dropped
      reread(p);
      throw;
    }
  }

  // The deck's file has left the folder: the deck is closed, before anything reads or changes
  // it, and its program ends when it was the last one in a window.
  void file_left(PresM &p) {
    // The pointer found here keeps the deck alive, as close() takes it off the list and its path
    // is still needed afterwards. A deck no longer on the list was closed earlier and is not
    // reported twice. The windows must be gone before end_if_emptied() looks, hence the order.
    std::shared_ptr<PresM> held;
    for (const auto &q : presentations)
      if (q.get() == &p)
        held = q;
    if (!held)
      return;
    close(held);
    if (auto forget = detail::closed_as_left().deck)
      forget();
    note_left(p.path);
    end_if_emptied(*this);
  }

  // With pastes_before_full_disk at 2, the first two pastes onto a slide count it down to 1 and 0,
  // and the third finds 0 and sets the flag, so its write is refused. Later writes are refused
  // too, until the fault is set to something other than 0, which clears the flag here.
  bool disk_full() {
    if (faults.pastes_before_full_disk != 0)
      full_disk = false;
    return full_disk;
  }

  // A change its file could not take is dropped: the presentation is again what the file
  // holds, and the objects of what was dropped fail as deleted ones do.
  void reread(PresM &p) {
    std::shared_ptr<PresM> again;
    try {
      again = load_pptx(p.path);
    } catch (const errors::Error &) {
      // The file cannot be read back either, so the deck keeps what it has in memory; write()
      // still throws the error that brought it here.
      return;
    }
    take_file(p, *again);
  }

  // Reads the presentation again when another program changed its file (saved over it,
  // renamed one over it), as a program that reloads does, before anything reads or changes
  // it; one that does not read is kept as it is, and a save then refuses to overwrite it.
  void reread_if_changed(PresM &p) {
    if (!p.windowed || p.closed || p.untitled || p.path.empty())
      return;
    // A missing stamp closes the deck only if the deck had a stamp before and left_folder()
    // confirms the loss; otherwise the deck is kept as it is for this call. A stamp equal to
    // p.disk means that the file is still the one this deck was read from or last matched.
    const auto now = stamp_of(p.path);
    if (!now && p.disk && left_folder(p.path)) {
      file_left(p);
      throw FileLeftError(DECK_LEFT);
    }
    // One that did not read is not read again.
    if (!now || now == p.disk || now == p.unreadable)
      return;
    std::shared_ptr<PresM> again;
    try {
      again = load_pptx(p.path);
    } catch (const errors::Error &) {
      // Remembering the stamp that failed stops each later call from parsing the same bad file
      // again. Once the file is written anew its stamp differs, and it is tried once more.
      p.unreadable = now;
      return;
    }
    take_file(p, *again);
  }

  // The presentation becomes what was read from its file: every slide's tree goes (its
  // objects fail as deleted ones do), windows keep to the slides there are, and a caret in a
  // text box that is gone is dropped.
  void take_file(PresM &p, PresM &again) {
    // The old trees are marked before p.slides is replaced, since shape objects and waiting pastes
    // may still pin them. The retired flag is how those find out that their node no longer belongs
    // to the deck.
    for (const SlideM &slide : p.slides) {
      if (!slide.tree)
        continue;
      slide.tree->retired = true;
      trees->forget(slide);
    }
    p.members = std::move(again.members);
    p.job = std::move(again.job);
    p.recoded = std::move(again.recoded);
    p.strict = again.strict;
    p.slides = std::move(again.slides);
    // Slides refer to their deck's members and job by plain pointer. After the move they must
    // point at those of p, because `again` is dropped as soon as the callers return.
    for (SlideM &slide : p.slides) {
      slide.members = &p.members;
      slide.trees = trees;
      slide.job = p.job.get();
    }
    p.width = again.width;
    p.height = again.height;
    // These caches were built from the former members and would describe layouts and styles that
    // the new file may not have, so they are emptied and built again on demand.
    p.styles.reset();
    p.styles_layout.clear();
    p.part_trees.clear();
    p.layouts.clear();
    p.disk = again.disk;
    p.unreadable.reset();
    // A window on slide 7 of a deck that now has 4 slides moves to slide 4. The floor of 1 keeps
    // the number valid for an emptied deck as well; slide_at() then refuses it, as there is no
    // slide 1.
    const int last = std::max(1, static_cast<int>(p.slides.size()));
    for (auto &w : windows)
      if (w->pres.get() == &p) {
        w->slide = std::min(w->slide, last);
        w->caret_shape = nullptr;
        w->caret_tree.reset();
      }
    if (show_pres.get() == &p) {
      show_slide = std::min(show_slide, last);
      show_stale = true;
    }
  }

  // The box a shape shows: its own, else its placeholder's on the slide's layout or master.
  Geometry box_of(const PresM &p, xmlNode *shape) const {
    if (xfrm_of(shape))
      return geometry(shape);
    if (const SlideM *s = p.slide_of(shape))
      if (auto b = slidedraw::shape_box(shape, *p.styles_of(*s)))
        return {b->left, b->top, b->width, b->height};
    return geometry(shape);
  }

  // A placeholder placed by its layout gets a place of its own (in every branch of it) before
  // it moves or changes size, so the numbers it is given have something to set.
  void own_place(const PresM &p, xmlNode *shape) {
    if (xfrm_of(shape))
      return;
    // Measured before the loop, because the first xfrm added would itself become the answer of
    // box_of(). The points are then turned into whole EMU, 12700 to the point, so 72 points are
    // written as 914400.
    const Geometry g = box_of(p, shape);
    auto emu = [](double pt) { return std::to_string(std::llround(pt * EMU_PER_POINT)); };
    for (xmlNode *sp_pr : xml::descendants(shape, P, "spPr")) {
      // The new elements need a DrawingML namespace that is in scope at this spPr. One already
      // declared further up is reused under whatever prefix it has, and only where there is none
      // is it declared here.
      xmlNs *a = xmlSearchNsByHref(sp_pr->doc, sp_pr, BAD_CAST std::string(A).c_str());
      if (!a)
        a = xmlNewNs(sp_pr, BAD_CAST std::string(A).c_str(), BAD_CAST "a");
      xmlNode *x = xmlNewNode(a, BAD_CAST "xfrm");
      xmlNode *off = xmlNewChild(x, a, BAD_CAST "off", nullptr);
      xmlSetProp(off, BAD_CAST "x", BAD_CAST emu(g.left).c_str());
      xmlSetProp(off, BAD_CAST "y", BAD_CAST emu(g.top).c_str());
      xmlNode *ext = xmlNewChild(x, a, BAD_CAST "ext", nullptr);
      xmlSetProp(ext, BAD_CAST "cx", BAD_CAST emu(g.width).c_str());
      xmlSetProp(ext, BAD_CAST "cy", BAD_CAST emu(g.height).c_str());
      // The schema wants xfrm to be the first child of spPr, ahead of geometry, fill and line, so
      // it goes in front of what is there.
      if (sp_pr->children)
        xmlAddPrevSibling(sp_pr->children, x);
      else
        xmlAddChild(sp_pr, x);
    }
  }

  // The room the text of a shape sized to its text takes, as autofit measures it; nullopt for
  // a shape that keeps its size. Taken before a change, it lets the change grow the box by what
  // the change takes, so the box keeps what its file says of the rest of its text.
  std::optional<slidedraw::TextExtent> fitted_extent(const PresM &p, xmlNode *shape) {
    xmlNode *body = body_of(shape);
    xmlNode *pr = body ? first_desc(body, "bodyPr") : nullptr;
    const SlideM *slide = p.slide_of(shape);
    if (!pr || !first_desc(pr, "spAutoFit") || !slide)
      return std::nullopt;
    // A missing wrap attribute means wrapping, the format's default. Wrapped text is measured
    // within the box's present width, while text that does not wrap is measured without a limit.
    // autofit() measures by the same rule, which makes the two extents comparable.
    const bool wrap = xml::attr(pr, "wrap").value_or("square") != "none";
    memaccount::Scope scope(*p.job);
    const auto styles = p.styles_of(*slide);
    return slidedraw::text_extent(
        shape, *styles, wrap ? std::optional<double>(box_of(p, shape).width) : std::nullopt);
  }

  // A shape sized to its text follows it, as the slide picture lays the text out: an equation
  // by its drawn formula at its font size, text by its lines; a shape that wraps its text keeps
  // its width and takes the height of the wrapped lines. Given what the text took before the
  // change, the box grows or shrinks by the difference; else it takes what the text measures.
  void autofit(const PresM &p, xmlNode *shape,
               const std::optional<slidedraw::TextExtent> &before = std::nullopt) {
    xmlNode *body = body_of(shape);
    if (!body)
      return;
    xmlNode *pr = first_desc(body, "bodyPr");
    if (!pr || !first_desc(pr, "spAutoFit"))
      return;
    const SlideM *slide = p.slide_of(shape);
    if (!slide)
      return;
    const bool wrap = xml::attr(pr, "wrap").value_or("square") != "none";
    memaccount::Scope scope(*p.job);
    const auto styles = p.styles_of(*slide);
    // Taken before own_place() and before the size is set, as the growth is added to the old box.
    // The position is compared against it further down as well.
    const Geometry was = box_of(p, shape);
    const auto e = slidedraw::text_extent(shape, *styles,
                                          wrap ? std::optional<double>(was.width) : std::nullopt);
    own_place(p, shape);
    // For a box 40 high whose text grew from 28.8 to 57.6, the new height is 40 + 57.6 - 28.8 =
    // 68.8. Insets play no part there, being the same before and after. Without a former extent
    // and with insets of 3.6, it is 57.6 + 3.6 + 3.6 = 64.8. The floor of 0 keeps a large deletion
    // from giving a negative size.
    const double height = before ? std::max(0.0, was.height + e.height - before->height)
                                 : e.height + e.top_inset + e.bottom_inset;
    if (wrap) {
      set_geometry(shape, "ext", "cy", height);
      return;
    }
    const double line = before ? std::max(0.0, was.width + e.width - before->width)
                               : e.width + e.left_inset + e.right_inset;
    // Grown past the slide's right edge, it moves left, and wraps when the line is wider than
    // the slide; in a group its place is the group's, and is left alone.
    bool grouped = false;
    for (const xmlNode *a = shape->parent; a && !grouped; a = a->parent)
      grouped = xml::is(a, P, "grpSp");
    const slidefit::Across across = grouped ? slidefit::Across{was.left, line, false}
                                            : slidefit::within_slide(was.left, line, p.width);
    set_geometry(shape, "ext", "cx", across.width);
    if (across.left != was.left)
      set_geometry(shape, "off", "x", across.left);
    if (!across.wraps) {
      set_geometry(shape, "ext", "cy", height);
      return;
    }
    // The line no longer fits on the slide, so the height worked out for unwrapped text is of no
    // use. The text is measured again at the width just set, and the box takes that height in
    // full, insets included, as the former extent was for another way of wrapping.
    xmlSetProp(pr, BAD_CAST "wrap", BAD_CAST "square");
    const auto wrapped = slidedraw::text_extent(shape, *styles, across.width);
    set_geometry(shape, "ext", "cy", wrapped.height + wrapped.top_inset + wrapped.bottom_inset);
  }

  // Accepts null, which close() passes when the last window goes: active is cleared, no view is
  // visible, and the frame's title is left with the program's suffix alone.
  void show(const std::shared_ptr<WinM> &w) {
    active = w;
    for (auto &o : windows)
      win::desktop::update_window(o->view,
                                  [&](win::desktop::WindowSpec &s) { s.visible = o == w; });
    const std::string suffix = kind == PresentationKind::Wps ? " - WPS 演示" : " - PowerPoint";
    win::desktop::update_window(frame, [&](win::desktop::WindowSpec &s) {
      s.title = (w ? w->pres->name : std::string()) + suffix;
    });
  }

  // Slide numbers count from 1. Closures keep a number rather than a slide, and the deck can
  // shrink when its file is read again, so the number is checked here at each use. The wide type
  // lets a caller's value be compared before it is narrowed.
  SlideM &slide_at(PresM &p, std::int64_t index) {
    if (index < 1 || index > static_cast<std::int64_t>(p.slides.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "幻灯片序号越界");
    return p.slides[index - 1];
  }

  void paste_into(const std::shared_ptr<PresM> &p, int slide_index) {
    // Read now and copied into the delivery, so that a late paste lands what the clipboard held
    // when it was asked for, whatever has been copied since.
    auto data = win::GetClipboardData(win::RegisterClipboardFormatW(SHAPE_FORMAT));
    if (!data)
      fail("剪贴板里没有可粘贴的对象");
    if (faults.pastes_before_full_disk == 0)
      full_disk = true;
    else if (faults.pastes_before_full_disk > 0)
      --faults.pastes_before_full_disk;
    // With paste_elsewhere a paste meant for slide 1 goes to slide 2 and one meant for another
    // slide goes to slide 1. A deck with a single slide has no other place, so the target becomes
    // 0 and the delivery does nothing.
    int target = slide_index;
    if (faults.paste_elsewhere)
      target = static_cast<int>(p->slides.size()) > 1 ? (slide_index == 1 ? 2 : 1) : 0;
    auto self = shared_from_this();
    auto deliver = [self, p, target, xml_text = *data] {
      if (target == 0 || p->closed)
        return; // landed nowhere the user can see
      SlideM &s = self->slide_at(*p, target);
      // The clipboard XML is parsed into a document of its own that goes when the delivery ends,
      // so the shape is copied into the slide's document. Its namespaces are reconciled after it
      // is attached, when the declarations of the elements above it can be found, and repeated
      // ones are then dropped.
      auto doc = xml::parse_strict(xml_text);
      xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), s.doc(), 1);
      add_shape(s, copy);
      xmlReconciliateNs(s.doc(), copy);
      keptxml::drop_repeated_namespaces(copy);
      const std::string id = std::to_string(max_id(s) + 1);
      for (xmlNode *n : xml::descendants(copy, P, "cNvPr"))
        xmlSetProp(n, BAD_CAST "id", BAD_CAST id.c_str());
      cascade(s, copy, p->width, p->height);
      if (self->faults.paste_alters_text)
        if (xmlNode *body = body_of(copy))
          slidetext::insert_text(body, 0, U"另");
      self->changed(*p);
    };
    // This extra shape is 10 by 10 points and goes in at once, even when the paste itself is
    // deferred. A caller that takes a higher shape count as proof of its paste is thus misled,
    // which is what the fault is there to try out.
    if (faults.paste_adds_foreign_shape) {
      SlideM &s = slide_at(*p, slide_index);
      const std::string id = std::to_string(max_id(s) + 1);
      auto doc = xml::parse_strict(
          "<p:sp xmlns:p=\"" + std::string(P) + "\" xmlns:a=\"" + std::string(A) +
          "\"><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"别人的形状 " + id +
          "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
          "<a:ext cx=\"127000\" cy=\"127000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:p>"
          "<a:r><a:t>别人的</a:t></a:r></a:p></p:txBody></p:sp>");
      xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), s.doc(), 1);
      add_shape(s, copy);
      xmlReconciliateNs(s.doc(), copy);
    }
    if (faults.late_paste) {
      defer(deliver);
      return;
    }
    deliver();
  }

  // Paste at a text caret: text with its equations as they were copied, else plain text.
  void paste_text(WinM &w) {
    // Both clipboard forms are read before the caret is touched. The fragment is preferred for the
    // insertion, while the plain text also tells how many characters were pasted.
    auto fragment = win::GetClipboardData(win::RegisterClipboardFormatW(slidetext::TEXT_FORMAT));
    auto plain = win::GetClipboardData(win::CF_UNICODETEXT);
    if (!fragment && !plain)
      fail("剪贴板里没有可粘贴的文字");
    xmlNode *shape = w.caret_shape;
    // Moving the tree out and clearing the shape uses up the caret, even if the check that follows
    // finds the shape gone. The local pin keeps the node's tree in memory until a late paste has
    // landed.
    TreeP tree = std::move(w.caret_tree);
    w.caret_shape = nullptr; // the next paste goes onto the slide again
    tree->alive(shape);
    const long pos = faults.paste_elsewhere ? 0 : w.caret;
    auto self = shared_from_this();
    auto pres = w.pres;
    auto deliver = [self, pres, tree, shape, pos, fragment, plain, extra = faults.paste_adds,
                    alter = faults.paste_alters_text, typed = faults.user_types] {
      // Between the paste and a late delivery the file may have been read again, the shape deleted
      // or the deck closed. The paste then lands nowhere, without an error, as there is no call
      // left to report it to.
      if (tree->retired || tree->deleted.count(shape) || pres->closed)
        return;
      xmlNode *body = body_of(shape);
      if (!body)
        return;
      // Has to be measured before the text goes in, because autofit() below grows the box by the
      // difference between the two extents.
      const auto before = self->fitted_extent(*pres, shape);
      if (fragment)
        slidetext::insert_fragment(body, pos, *fragment);
      else
        slidetext::insert_text(body, pos, text::decode(*plain));
      // Counted in code points, not bytes. Pasting "abc" at position 3 gives an end of 6, so the
      // first extra character goes in at 6, the next at 7, and so on behind the pasted text.
      long end = pos + static_cast<long>(text::decode(plain.value_or("")).size());
      if (alter) {
        // Replaces the first pasted character with another one: the length stays the same, so that
        // only a comparison of the text itself shows the change.
        slidetext::erase(body, pos, 1);
        slidetext::insert_text(body, pos, U"另");
      }
      for (char32_t c : extra) {
        if (c == U'\r' || c == U'\v')
          slidetext::insert_break(body, end, c);
        else
          slidetext::insert_text(body, end, std::u32string(1, c));
        ++end;
      }
      if (!typed.empty())
        slidetext::insert_text(body, static_cast<long>(slidetext::text(body).size()), typed);
      self->autofit(*pres, shape, before);
      self->changed(*pres);
    };
    if (faults.late_paste) {
      defer(deliver);
      return;
    }
    deliver();
  }

  // Builds a fresh object per call, with no state but the held node. The node pins its tree, so it
  // can be looked at after a deletion or a reload; alive() is what makes the calls fail from then
  // on. Setters write to the matching elements throughout the node, so that alternative branches
  // of one shape agree.
  Object shape_object(const std::shared_ptr<PresM> &p, int slide_index, const Held &node) {
    auto self = shared_from_this();
    auto o = obj(*p);
    auto cnv = [self, node] {
      node.alive();
      return first_desc(core(node), "cNvPr");
    };
    o->property("Id",
                [cnv] { return Variant(std::atoi(xml::attr(cnv(), "id").value_or("0").c_str())); });
    o->property(
        "Name", [cnv] { return Variant(xml::attr(cnv(), "name").value_or("")); },
        [self, node](const Variant &v) {
          node.alive();
          for (xmlNode *n : xml::descendants(node, P, "cNvPr"))
            xmlSetProp(n, BAD_CAST "name", BAD_CAST v.as_text().c_str());
        });
    // The order of the tests decides: a picture that fills a placeholder reports 13 and not 14,
    // and a text box that is a placeholder reports 14 and not 17. What matches none of them is an
    // ordinary shape, 1.
    o->property("Type", [node] {
      xmlNode *c = core(node);
      if (xml::local_name(c) == "pic")
        return Variant(13);
      if (first_desc(c, "ph"))
        return Variant(14);
      if (auto *sp = first_desc(c, "cNvSpPr"); sp && xml::attr(sp, "txBox") == "1")
        return Variant(17);
      return Variant(1);
    });
    // One row per property: the xfrm child and attribute that a write sets, and the Geometry field
    // that a read returns. The table is static because the closures keep a reference to their row
    // long after this method has returned.
    struct G {
      const char *name, *child, *attr;
      double Geometry::*field;
    };
    static const G fields[] = {{"Left", "off", "x", &Geometry::left},
                               {"Top", "off", "y", &Geometry::top},
                               {"Width", "ext", "cx", &Geometry::width},
                               {"Height", "ext", "cy", &Geometry::height}};
    for (const auto &f : fields) {
      o->property(
          f.name,
          [self, p, node, &f] {
            node.alive();
            return Variant(self->box_of(*p, node).*f.field);
          },
          [self, p, node, &f](const Variant &v) {
            node.alive();
            // A placeholder without an xfrm has no number to overwrite, so it first gets the box
            // that it shows now. Setting Left alone then keeps the top, width and height that the
            // layout gave it.
            self->own_place(*p, node);
            set_geometry(node, f.child, f.attr, v.as_double());
            self->changed(*p);
          });
    }
    // Taken from the order of the shapes on the slide, where later ones are drawn over earlier
    // ones. The shape at offset 2 reports 3.
    o->property("ZOrderPosition", [self, p, slide_index, node] {
      const auto &shapes = shape_nodes(self->slide_at(*p, slide_index));
      return Variant(static_cast<long long>(std::find(shapes.begin(), shapes.end(), node) -
                                            shapes.begin() + 1));
    });
    o->property("HasTextFrame",
                [node] { return Variant(first_desc(core(node), "txBody") != nullptr); });
    o->property("TextFrame", [self, p, node] {
      node.alive();
      if (!first_desc(core(node), "txBody"))
        fail("这个形状没有文本框");
      auto tf = self->obj(*p);
      auto text = [node] { return text_of_shape(node); };
      tf->property("HasText", [text] { return Variant(!text().empty()); });
      auto body_pr = [node] {
        xmlNode *pr = first_desc(body_of(node), "bodyPr");
        if (!pr)
          fail("文本框没有格式");
        return pr;
      };
      // Uses COM's -1 for true. A missing wrap attribute reads as -1, in line with the format's
      // default and with how autofit() treats it.
      tf->property(
          "WordWrap",
          [body_pr] { return Variant(xml::attr(body_pr(), "wrap") == "none" ? 0 : -1); },
          [self, p, node, body_pr](const Variant &v) {
            for (xmlNode *pr : xml::descendants(node, A, "bodyPr"))
              xmlSetProp(pr, BAD_CAST "wrap", BAD_CAST(v.as_int() ? "square" : "none"));
            (void)body_pr;
            self->changed(*p);
          });
      tf->property(
          "AutoSize", [body_pr] { return Variant(first_desc(body_pr(), "spAutoFit") ? 1 : 0); },
          [self, p, node](const Variant &v) {
            // The children of bodyPr are cleared first, so that a former noAutofit or normAutofit
            // does not stay beside spAutoFit. A value other than 1 leaves no autofit element, and
            // autofit() then returns without touching the box. When switched on, the box takes the
            // full measured size, as no earlier extent is passed.
            const bool on = v.as_int() == 1;
            for (xmlNode *pr : xml::descendants(node, A, "bodyPr")) {
              for (xmlNode *c : xml::children(pr)) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
              }
              if (on)
                xmlNewChild(pr, pr->ns, BAD_CAST "spAutoFit", nullptr);
            }
            self->autofit(*p, node);
            self->changed(*p);
          });
      tf->property("TextRange",
                   [self, p, node] { return Variant(self->text_range(p, node, 1, -1)); });
      return Variant(tf->object());
    });
    o->method("Copy", [self, node](const Args &) {
      // Two forms go on the clipboard: the shape's XML, which paste_into() reads, and its text,
      // which paste_text() falls back on when the paste is made at a caret.
      node.alive();
      win::SetClipboardContent({{win::RegisterClipboardFormatW(SHAPE_FORMAT), standalone(node)},
                                {win::CF_UNICODETEXT, text_of_shape(node)}});
      return Variant();
    });
    o->method("Delete", [self, p, node](const Args &) {
      node.alive();
      // The slide and the relationship ids are read while the node is still in its place. They are
      // needed after the burial, to let go of pictures that the deleted shape was using.
      const SlideM *slide = p->slide_of(node);
      const std::set<std::string> refs = relationship_refs(node);
      node.tree->bury(node);
      if (slide && !refs.empty())
        drop_unused_pictures(*p, *slide, refs);
      self->changed(*p);
      return Variant();
    });
    return o->object();
  }

  // Characters start..start+length-1 (1-based; length -1: to the end) of the shape's text, where
  // the slide picture draws them.
  Object text_range(const std::shared_ptr<PresM> &p, const Held &node, long start, long length) {
    // The object stores a start and a length, not text, so it denotes whatever stands there at the
    // time of each call. After an edit the same object can return other characters or fewer of
    // them.
    auto self = shared_from_this();
    auto tr = obj(*p);
    // The node is checked first, then due late pastes are landed, so that the text read here
    // includes them.
    auto all = [self, node] {
      node.alive();
      self->tick();
      return text::decode(text_of_shape(node));
    };
    // Returns a 0-based offset and a count cut to the present text. For "hello", start 4 with
    // length 10 gives {3, 2}, start 2 with length -1 gives {1, 4}, and start 9 gives {5, 0}, an
    // empty range at the end and not an error.
    auto span = [all, start, length] {
      auto cps = all();
      long from = std::clamp(start - 1, 0L, static_cast<long>(cps.size()));
      long n = length < 0 ? static_cast<long>(cps.size()) - from
                          : std::min(length, static_cast<long>(cps.size()) - from);
      return std::pair{from, std::max(n, 0L)};
    };
    auto body = [node] {
      xmlNode *b = body_of(node);
      if (!b)
        fail("这个形状没有文本框");
      return b;
    };
    tr->property("Text", [all, span] {
      auto [from, n] = span();
      return Variant(text::encode(all().substr(from, n)));
    });
    tr->property("Start", [span] { return Variant(static_cast<long long>(span().first + 1)); });
    tr->property("Length", [span] { return Variant(static_cast<long long>(span().second)); });
    // where the slide picture draws the range, asked afresh each time as the text may change
    auto bounds = [self, p, node, span] {
      auto [from, n] = span();
      return bounds_of(places_of(*p, node), from, n, self->box_of(*p, node));
    };
    tr->property("BoundLeft", [bounds] { return Variant(bounds().left); });
    tr->property("BoundTop", [bounds] { return Variant(bounds().top); });
    tr->property("BoundWidth", [bounds] { return Variant(bounds().width); });
    tr->property("BoundHeight", [bounds] { return Variant(bounds().height); });
    auto font = obj(*p);
    font->property(
        "Size",
        [p, node, span, body] {
          body();
          return Variant(text_size(*p, node, span().first));
        },
        [self, p, node, span, body](const Variant &v) {
          const double size = v.as_double();
          // Written as a negated range test so that a NaN is refused as well; it would slip
          // through a plain check for too small or too large.
          if (!(size >= 1 && size <= 4000))
            throw errors::ComError(com::E_INVALIDARG, "字号超出范围");
          auto [from, n] = span();
          // Measured before the new size is set, as autofit() needs the old extent. The Delete
          // method below keeps the same order of measuring, editing, fitting and saving.
          const auto before = self->fitted_extent(*p, node);
          slidetext::set_size(body(), from, n, size);
          self->autofit(*p, node, before);
          self->changed(*p);
        });
    tr->value("Font", font->object(), false);
    // Positions count from the start of this range, and the offset in `from` is 0-based. In a
    // range starting at character 5, Characters(2, 3) gives from 4 and so a range of 3 characters
    // starting at 6. Both arguments default to 1.
    tr->method("Characters", [self, p, node, span](const Args &a) {
      auto [from, n] = span();
      long s = a.find(0, "Start") ? a.find(0, "Start")->as_int() : 1;
      long len = a.find(1, "Length") ? a.find(1, "Length")->as_int() : 1;
      (void)n;
      return Variant(self->text_range(p, node, from + s, len));
    });
    // the lines as the slide picture lays them out, each running to and taking in its break, as
    // the presentation program reports them
    tr->method("Lines", [self, p, node, all](const Args &a) {
      all();
      const auto lines = places_of(*p, node).lines;
      // The lines are captured by value, so the collection keeps the layout as it was when asked
      // for, and its count does not shift while a caller walks through it. Line starts are
      // 0-based, hence the 1 added.
      if (a.positional.empty() && a.named.empty()) { // every line: the count is what matters
        auto collection = com::sim::make_collection(
            [self, p, node, lines] {
              std::vector<Object> out;
              for (const auto &l : lines)
                out.push_back(self->text_range(p, node, l.start + 1, l.length));
              return out;
            },
            self->server);
        return Variant(collection->tie(p->open_mark).object());
      }
      if (lines.empty())
        return Variant(self->text_range(p, node, 1, 0));
      const long last = static_cast<long>(lines.size());
      const long s = std::clamp(a.find(0, "Start") ? a.find(0, "Start")->as_int() : 1L, 1L, last);
      const long count = a.find(1, "Length") ? a.find(1, "Length")->as_int() : 1;
      const auto &first = lines[static_cast<std::size_t>(s - 1)];
      const auto &end =
          lines[static_cast<std::size_t>(std::clamp(s - 1 + count - 1, s - 1, last - 1))];
      return Variant(
          self->text_range(p, node, first.start + 1, end.start + end.length - first.start));
    });
    // Puts a caret at the start of the range in the active window. From then on, that window's
    // next Paste goes into this text and not onto the slide. The tree is kept along with the node
    // so that the paste can tell whether the shape still exists.
    tr->method("Select", [self, node, span](const Args &) {
      if (!self->active)
        fail("没有活动窗口");
      self->active->caret_shape = node;
      self->active->caret_tree = node.tree;
      self->active->caret = span().first;
      return Variant();
    });
    tr->method("Delete", [self, p, node, span, body](const Args &) {
      auto [from, n] = span();
      const auto before = self->fitted_extent(*p, node);
      slidetext::erase(body(), from, n);
      self->autofit(*p, node, before);
      self->changed(*p);
      return Variant();
    });
    tr->method("Copy", [self, node, span, body, all](const Args &) {
      auto [from, n] = span();
      // The fragment keeps equations and the plain text serves other readers. Both are cut from
      // the same span, so the lengths that paste_text() works with belong together.
      win::SetClipboardContent({{win::RegisterClipboardFormatW(slidetext::TEXT_FORMAT),
                                 slidetext::copy_fragment(body(), from, n)},
                                {win::CF_UNICODETEXT, text::encode(all().substr(from, n))}});
      return Variant();
    });
    return tr->object();
  }

  // A picture from a PNG file, embedded as a media member with its relationship; a size of -1
  // (or none) takes the image's own pixel size in points.
  Object add_picture(const std::shared_ptr<PresM> &p, int index, const Args &a) {
    const Variant *file = a.find(0, "FileName");
    if (!file)
      fail("缺少文件名");
    std::ifstream in(file->as_text(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
      fail("读不了图片 " + file->as_text());
    // The byte is made unsigned before it is shifted; a plain char above 0x7F could be negative
    // and would spoil the sizes read from the header. Both image formats store these numbers with
    // the high byte first.
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto be16 = [&](size_t at) { return (byte(at) << 8) | byte(at + 1); };
    auto be32 = [&](size_t at) { return (be16(at) << 16) | be16(at + 2); };
    double px_w = 0, px_h = 0;
    std::string ext;
    // In a PNG the header chunk comes first, with the width in bytes 16 to 19 and the height in
    // bytes 20 to 23, so 24 bytes are the least that can be read.
    if (bytes.size() >= 24 && bytes.compare(1, 3, "PNG") == 0) {
      ext = "png";
      px_w = be32(16);
      px_h = be32(20);
    } else if (bytes.size() > 4 && byte(0) == 0xFF && byte(1) == 0xD8) {
      ext = "jpeg";
      // Walks the JPEG segments. Each has a two-byte marker and then a length that counts itself
      // but not the marker: a segment at 2 with length 16 is followed by one at 2 + 2 + 16 = 20.
      // The frame header, C0 to C3, holds the height before the width. The bound of at + 9 covers
      // the furthest byte that is read.
      for (size_t at = 2; at + 9 < bytes.size() && byte(at) == 0xFF;) {
        const int marker = byte(at + 1);
        if (marker >= 0xC0 && marker <= 0xC3) {
          px_h = be16(at + 5);
          px_w = be16(at + 7);
          break;
        }
        at += 2 + be16(at + 2);
      }
      if (px_w <= 0 || px_h <= 0)
        fail("JPEG 图片没有尺寸：" + file->as_text());
    } else {
      fail("不是 PNG 或 JPEG 图片：" + file->as_text());
    }
    // An argument that is missing, empty or negative takes the fallback. For the size that is the
    // pixel count at 96 to the inch, so an image 400 pixels wide becomes 300 points.
    auto number = [&](size_t pos, const char *name, double fallback) {
      const Variant *v = a.find(pos, name);
      if (!v || v->is_empty())
        return fallback;
      double d = v->as_double();
      return d < 0 ? fallback : d;
    };
    const double left = number(3, "Left", 0), top = number(4, "Top", 0);
    const double width = number(5, "Width", px_w * 0.75), height = number(6, "Height", px_h * 0.75);

    SlideM &slide = slide_at(*p, index);
    // Takes the first number not used by a member with this extension, so that a picture already
    // in the deck is not overwritten.
    int n = 1;
    auto has_member = [&](const std::string &m) {
      return std::any_of(p->members.begin(), p->members.end(),
                         [&](auto &e) { return e.name == m; });
    };
    while (has_member("ppt/media/qbl_image" + std::to_string(n) + "." + ext))
      ++n;
    const std::string media = "qbl_image" + std::to_string(n) + "." + ext;
    // A slide's relationships are in a member named after the slide's own file:
    // ppt/slides/slide3.xml has ppt/slides/_rels/slide3.xml.rels.
    const std::string base = slide.member.substr(slide.member.rfind('/') + 1);
    const std::string rels_name = "ppt/slides/_rels/" + base + ".rels";
    std::string *rels = nullptr;
    for (auto &m : p->members)
      if (m.name == rels_name)
        rels = &m.data;
    // The id is the part's own: pictures of every kind (and the deck's own relationships)
    // share the one list.
    const std::set<std::string> taken = rels ? relationship_ids(*rels) : std::set<std::string>{};
    int k = 1;
    while (taken.count("rIdQbl" + std::to_string(k)))
      ++k;
    const std::string rid = "rIdQbl" + std::to_string(k);
    const std::string rel =
        "<Relationship Id=\"" + rid +
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"../media/" +
        media + "\"/>";
    // This has to come before the emplace_back() below. `rels` points into an element of
    // p->members, and growing the vector may move the elements, after which the pointer must not
    // be used. Whether it was found is therefore kept in a flag of its own.
    if (rels)
      add_relationship(*rels, rel);
    p->members.emplace_back("ppt/media/" + media, bytes);
    const bool rels_found = rels != nullptr;
    // The package must declare a content type for each file extension in it, but an extension may
    // be declared once only, so the entry is added just where it is missing. It goes straight
    // after the opening Types tag.
    for (auto &[name, data, stored, mtime] : p->members) {
      if (name == "[Content_Types].xml" &&
          data.find("Extension=\"" + ext + "\"") == std::string::npos) {
        auto at = data.find('>', data.find("<Types"));
        data.insert(at + 1,
                    "<Default Extension=\"" + ext + "\" ContentType=\"image/" + ext + "\"/>");
      }
    }
    if (!rels_found)
      p->members.emplace_back(
          rels_name,
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
              rel + "</Relationships>");
    auto emu = [](double pt) { return std::to_string(std::llround(pt * EMU_PER_POINT)); };
    const std::string id = std::to_string(max_id(slide) + 1);
    const std::string pic =
        "<p:pic xmlns:p=\"" + std::string(P) + "\" xmlns:a=\"" + std::string(A) +
        "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<p:nvPicPr><p:cNvPr id=\"" +
        id + "\" name=\"图片 " + id +
        "\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
        "<p:blipFill><a:blip r:embed=\"" +
        rid +
        "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>"
        "<p:spPr><a:xfrm><a:off x=\"" +
        emu(left) + "\" y=\"" + emu(top) + "\"/><a:ext cx=\"" + emu(width) + "\" cy=\"" +
        emu(height) +
        "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
    // The picture is built as text with its own namespace declarations, then copied into the
    // slide's document and tidied in the same order as a pasted shape.
    auto doc = xml::parse_strict(pic);
    xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), slide.doc(), 1);
    add_shape(slide, copy);
    xmlReconciliateNs(slide.doc(), copy);
    keptxml::drop_repeated_namespaces(copy);
    changed(*p);
    return shape_object(p, index, {slide.pin(), copy});
  }

  // Holds an export while the control side holds exports, then takes the export's own time.
  void export_gate() {
    {
      // The count goes up before the wait and down after it, both under the lock, so that the
      // controlling side can see how many exports are stuck. The wait gives up the lock while it
      // blocks, and the delay comes after the lock's scope, so neither keeps others from it.
      std::unique_lock lock(export_mu);
      ++exports_waiting;
      export_cv.wait(lock, [&] { return !exports_held; });
      --exports_waiting;
    }
    if (faults.export_delay_ms > 0)
      clk->sleep(faults.export_delay_ms / 1000.0);
  }

  // Keeps the slide's number and not the slide, so after a reload the object denotes whichever
  // slide has that number then. A number that no longer exists fails in slide_at() when it is
  // used.
  Object slide_object(const std::shared_ptr<PresM> &p, int index) {
    auto self = shared_from_this();
    auto o = obj(*p);
    o->value("SlideIndex", index, false);
    o->property("Shapes", [self, p, index] {
      // a slide may hold thousands of shapes: counting them makes no object of them
      auto coll = com::sim::make_counted_collection(
          [self, p, index] {
            self->tick();
            return shape_nodes(self->slide_at(*p, index)).size();
          },
          [self, p, index](std::size_t i) {
            self->tick();
            const SlideM &slide = self->slide_at(*p, index);
            return self->shape_object(p, index, {slide.pin(), shape_nodes(slide).at(i - 1)});
          },
          self->server);
      coll->method("AddPicture", [self, p, index](const Args &a) {
        return Variant(self->add_picture(p, index, a));
      });
      return Variant(coll->tie(p->open_mark).object());
    });
    o->method("Export", [self, p, index](const Args &a) {
      const Variant *path = a.find(0, "FileName");
      const Variant *w = a.find(2, "ScaleWidth");
      const Variant *h = a.find(3, "ScaleHeight");
      if (!path)
        fail("缺少文件名");
      int width = w ? static_cast<int>(w->as_int()) : 1280;
      // Without a height, the deck's proportions decide: a width of 1280 for a deck of 960 by 540
      // points gives 1280 * 540 / 960 = 720.
      int height = h ? static_cast<int>(h->as_int())
                     : static_cast<int>(std::lround(width * p->height / p->width));
      // The slide is looked up after the gate, so a picture shows the slide as it is when the
      // export is let go, not when it was asked for. The finished count goes up only once
      // render_png() has returned without throwing.
      self->export_gate();
      render_png(*p, self->slide_at(*p, index), path->as_text(), width, height);
      std::lock_guard lock(self->export_mu);
      ++self->exports_done;
      return Variant();
    });
    o->method("Select", [self, p, index](const Args &) {
      // Called for its range check alone. The number is stored in the window after that, so a bad
      // one leaves the window where it was.
      self->slide_at(*p, index);
      if (!self->active || self->active->pres != p)
        fail("这一页不在活动窗口里");
      self->active->slide = index;
      self->active->thumbnails_focused = true; // the slide list now has the focus
      return Variant();
    });
    auto seq = obj(*p);
    seq->property("Count", [self, p, index] {
      return Variant(static_cast<long long>(self->slide_at(*p, index).animations));
    });
    auto timeline = obj(*p);
    timeline->value("MainSequence", seq->object(), false);
    o->value("TimeLine", timeline->object(), false);
    return o->object();
  }

  // The object is made once and kept with the deck, so repeated requests return the same one until
  // close() drops it. Name and path are read at call time, while Slides first looks whether the
  // file has changed.
  Object presentation_object(const std::shared_ptr<PresM> &p) {
    if (p->obj)
      return p->obj->object();
    auto self = shared_from_this();
    auto o = obj(*p);
    o->property("Name", [p] { return Variant(p->name); });
    o->property("FullName", [p] { return Variant(p->untitled ? p->name : p->path); });
    o->property("Slides", [self, p] {
      self->reread_if_changed(*p);
      auto coll = com::sim::make_counted_collection(
          [p] { return p->slides.size(); },
          [self, p](std::size_t i) { return self->slide_object(p, static_cast<int>(i)); },
          self->server);
      return Variant(coll->tie(p->open_mark).object());
    });
    auto setup = obj(*p);
    setup->property("SlideWidth", [p] { return Variant(p->width); });
    setup->property("SlideHeight", [p] { return Variant(p->height); });
    o->value("PageSetup", setup->object(), false);
    o->method("Save", [self, p](const Args &) {
      if (p->read_only || p->untitled)
        fail(p->untitled ? "这个演示文稿还没有文件名" : "只读打开的演示文稿不能保存");
      // Takes in a file that another program has changed before saving, so that the save starts
      // from what the file now holds. A save error other than a lost file leaves the deck in
      // memory as it is, unlike write(), which goes back to the file.
      self->reread_if_changed(*p);
      try {
        save_pptx(*p);
      } catch (const FileLeftError &) {
        self->file_left(*p);
        throw;
      }
      return Variant();
    });
    o->method("Close", [self, p](const Args &) {
      self->close(p);
      return Variant();
    });
    p->obj = o;
    return o->object();
  }

  // The caller must pass a pointer of its own and not the element in `presentations`, as that is
  // erased here while p is still compared with the windows. The closed flag is set first because
  // pending writes and late pastes test it before they touch the deck.
  void close(const std::shared_ptr<PresM> &p) {
    p->closed = true;
    p->open_mark.reset(); // every object of it is disconnected
    p->obj.reset();       // its object's methods hold it: the deck goes once no caller holds them
    if (show_pres == p)
      show_pres.reset();
    std::erase(presentations, p);
    for (auto it = windows.begin(); it != windows.end();) {
      if ((*it)->pres != p) {
        ++it;
        continue;
      }
      win::desktop::destroy_window((*it)->view);
      it = windows.erase(it);
    }
    // Of the windows that remain, the one added last becomes the active one.
    show(windows.empty() ? nullptr : windows.back());
  }

  std::shared_ptr<WinM> add_window(const std::shared_ptr<PresM> &p) {
    auto w = std::make_shared<WinM>();
    w->pres = p;
    w->thumbnails_focused = faults.focus_in_thumbnails;
    // Created hidden: show() at the end makes it visible and hides the other views in the same
    // pass.
    w->view = win::desktop::create_window({frame, "mdiClass", "", pid, 0, false, VIEW_RECT});
    auto self = shared_from_this();
    // The window closes with its deck: its objects (which reach it by a plain pointer) are
    // disconnected from then on.
    auto o = obj(*p);
    WinM *raw = w.get();
    o->property("Caption", [raw] { return Variant(raw->pres->name); });
    o->value("Application", app->object(), false);
    o->property("Presentation", [self, raw] {
      self->reread_if_changed(*raw->pres);
      return Variant(self->presentation_object(raw->pres));
    });
    auto view = obj(*p);
    view->property("Slide", [self, raw] {
      self->reread_if_changed(*raw->pres);
      self->slide_at(*raw->pres, raw->slide); // a deck without slides shows none
      return Variant(self->slide_object(raw->pres, raw->slide));
    });
    view->method("GotoSlide", [self, raw](const Args &a) {
      // The injected failure also moves the focus to the slide list, so a caller that ignores the
      // error has its next Paste refused.
      if (self->faults.goto_slide_fails) {
        raw->thumbnails_focused = true;
        fail("GotoSlide 失败");
      }
      auto i = a.positional.at(0).as_int();
      self->reread_if_changed(*raw->pres);
      self->slide_at(*raw->pres, i);
      raw->slide = static_cast<int>(i);
      return Variant();
    });
    view->method("Paste", [self, raw](const Args &) {
      if (self->faults.refuse_paste)
        fail("粘贴失败");
      // Both refusals come before the reread and before the caret is used, so a refused paste
      // leaves the deck and the caret as they were and can be tried again once the slide pane is
      // activated.
      if (raw->thumbnails_focused)
        fail("焦点在缩略图窗格，不能粘贴");
      self->reread_if_changed(*raw->pres); // the paste goes into what the file holds now
      if (raw->caret_shape) {
        self->paste_text(*raw);
        return Variant();
      }
      self->paste_into(raw->pres, raw->slide);
      return Variant();
    });
    o->property("View", [self, view] {
      if (self->faults.view_fails_in_show && self->show_pres)
        fail("放映中取不到编辑视图");
      return Variant(view->object());
    });
    std::weak_ptr<const void> open = p->open_mark;
    // Captures the deck's open mark weakly, since this function is kept inside the window's own
    // object. Panes asked for after the deck has closed are tied to a mark that is gone.
    auto pane = [self, raw, open](int type) {
      auto pn = self->obj();
      pn->tie(open);
      pn->value("ViewType", type, false);
      // Type 1 is the slide pane and 11 the slide list. Activating pane 1 is what makes Paste work
      // again after a slide was selected in the list.
      pn->method("Activate", [raw, type](const Args &) {
        raw->thumbnails_focused = type != 1;
        return Variant();
      });
      return pn->object();
    };
    auto panes = com::sim::make_collection(
        [pane] {
          return std::vector<Object>{pane(11), pane(1)};
        },
        server);
    o->value("Panes", panes->tie(p->open_mark).object(), false);
    o->property("ActivePane",
                [pane, raw] { return Variant(pane(raw->thumbnails_focused ? 11 : 1)); });
    // The window's own object holds it only weakly: a closed window goes, its deck with it.
    o->method("Activate", [self, weak = std::weak_ptr<WinM>(w)](const Args &) {
      const auto w = weak.lock();
      if (!w)
        throw errors::ComError(static_cast<com::HRESULT>(0x80010108),
                               "被调用的对象已与其客户端断开连接。");
      self->show(w);
      return Variant();
    });
    w->obj = o;
    com::sim::set_native_object(w->view, o->object());
    // Added to the list before show(), which walks that list to make the active view visible; a
    // window not yet in it would stay hidden.
    windows.push_back(w);
    show(w);
    return w;
  }

  // WPS says in its frame why a file did not open, until a presentation opens in a window.
  void say(const std::string &text) {
    // Does nothing for PowerPoint or when the frame is gone. A notice that is already there gets
    // the new text, so a second failed file does not put another line on top of the first.
    if (kind != PresentationKind::Wps || !frame || !win::IsWindow(frame))
      return;
    if (notice && win::IsWindow(notice))
      win::desktop::update_window(notice, [&](auto &s) { s.title = text; });
    else
      notice = win::desktop::create_window({frame, "Static", text, pid, 0, true, NOTICE_RECT});
  }
  void unsay() {
    if (notice && win::IsWindow(notice))
      win::desktop::destroy_window(notice);
    notice = 0;
  }

  std::shared_ptr<PresM> open(const std::string &path, bool with_window, bool read_only = false,
                              bool untitled = false) {
    std::shared_ptr<PresM> p;
    // The file is read before anything is registered, so one that fails leaves no deck and no
    // window behind. The reason is shown in the frame only when a window was asked for, and the
    // error goes on to the caller in both cases.
    try {
      p = load_pptx(path);
    } catch (const errors::ComError &e) {
      if (with_window)
        say(e.description);
      throw;
    }
    return adopt(p, with_window, read_only, untitled);
  }

  // Takes in a presentation read from its file.
  std::shared_ptr<PresM> adopt(const std::shared_ptr<PresM> &p, bool with_window, bool read_only,
                               bool untitled) {
    if (with_window)
      unsay();
    // The slides, flags and name must be set before add_window(), which puts the deck's name in
    // the frame's title through show(). An untitled deck has its name replaced by a generated one
    // but keeps its path.
    for (SlideM &slide : p->slides)
      slide.trees = trees;
    p->windowed = with_window;
    p->read_only = read_only;
    p->untitled = untitled;
    if (untitled)
      p->name = (kind == PresentationKind::Wps ? "演示文稿" : "Presentation") +
                std::to_string(++untitled_count);
    presentations.push_back(p);
    if (with_window)
      add_window(p);
    return p;
  }

  // Runs before the frame exists, which works because HWND reads the handle at call time. It must
  // come before the first deck is opened, as add_window() gives each window's object a link to
  // `app`.
  void build_app() {
    auto self = shared_from_this();
    app = obj();
    app->value("Name", kind == PresentationKind::Wps ? "WPS Presentation" : "Microsoft PowerPoint",
               false);
    app->value("Visible", -1);
    app->property("HWND", [self] { return Variant(static_cast<long long>(self->frame)); });
    auto presentations_coll = com::sim::make_collection(
        [self] {
          std::vector<Object> out;
          for (auto &p : self->presentations)
            out.push_back(self->presentation_object(p));
          return out;
        },
        server);
    presentations_coll->method("Open", [self](const Args &a) {
      self->check();
      const Variant *path = a.find(0, "FileName");
      if (!path)
        fail("缺少文件名");
      // The optional arguments may be given by position or by name, in the order ReadOnly,
      // Untitled, WithWindow after the file name. One passed as empty counts as left out, so the
      // deck opens in a window and writable by default.
      auto flag = [&](size_t at, const char *name, bool fallback) {
        const Variant *v = a.find(at, name);
        return v && !v->is_empty() ? v->as_bool() : fallback;
      };
      auto p = self->open(path->as_text(), flag(3, "WithWindow", true), flag(1, "ReadOnly", false),
                          flag(2, "Untitled", false));
      return Variant(self->presentation_object(p));
    });
    app->value("Presentations", presentations_coll->object(), false);
    app->property("ActivePresentation", [self] {
      if (!self->active)
        fail("没有活动的演示文稿");
      self->reread_if_changed(*self->active->pres);
      return Variant(self->presentation_object(self->active->pres));
    });
    app->property("ActiveWindow", [self] {
      if (!self->active)
        fail("没有活动窗口");
      self->reread_if_changed(*self->active->pres);
      return Variant(self->active->obj->object());
    });
    auto windows_coll = com::sim::make_collection(
        [self] {
          std::vector<Object> out;
          for (auto &w : self->windows)
            out.push_back(w->obj->object());
          return out;
        },
        server);
    app->value("Windows", windows_coll->object(), false);
    // Holds one entry while a show runs and none otherwise. The view's methods test for the show
    // again, as it may end while a caller still has the view.
    auto shows = com::sim::make_collection(
        [self] {
          std::vector<Object> out;
          if (!self->show_pres)
            return out;
          auto w = self->obj(*self->show_pres);
          auto view = self->obj(*self->show_pres);
          view->property("Slide", [self] {
            if (!self->show_pres)
              fail("放映已结束");
            return Variant(self->slide_object(self->show_pres, self->show_slide));
          });
          auto step = [self](int by) {
            return [self, by](const Args &) {
              if (!self->show_pres)
                fail("放映已结束");
              if (by < 0 && self->faults.show_ends_on_previous) {
                self->show_pres.reset();
                return Variant();
              }
              // Stays within the slides there are: on slide 5 of 5, Next keeps 5. The stale mark
              // is then kept too, because no slide was entered and the picture on show is still
              // the old one.
              const int to = std::clamp(self->show_slide + by, 1,
                                        static_cast<int>(self->show_pres->slides.size()));
              if (to != self->show_slide)
                self->show_stale = false; // entering a slide draws it afresh
              self->show_slide = to;
              return Variant();
            };
          };
          view->method("Next", step(1));
          view->method("Previous", step(-1));
          w->value("View", view->object(), false);
          out.push_back(w->object());
          return out;
        },
        server);
    app->value("SlideShowWindows", shows->object(), false);
  }
};

// The order matters: the process id comes first, as the frame is created under it, and the
// application object must exist before it can be registered as active under the program's ids.
std::shared_ptr<SimPresentationApp> SimPresentationApp::start(PresentationKind kind, bool rot) {
  auto impl = std::make_shared<Impl>();
  impl->kind = kind;
  impl->pid = spawn_process(kind == PresentationKind::Wps ? "wpp.exe" : "POWERPNT.EXE");
  impl->build_app();
  impl->frame = win::desktop::create_window(
      {0, "PP12FrameClass", kind == PresentationKind::Wps ? "WPS 演示" : "PowerPoint", impl->pid, 0,
       true, FRAME_RECT});
  impl->prog_ids = kind == PresentationKind::Wps
                       ? std::vector<std::string>{"kwpp.Application", "wpp.Application"}
                       : std::vector<std::string>{"PowerPoint.Application"};
  if (rot)
    for (auto &id : impl->prog_ids)
      com::sim::set_active(id, impl->app->object());
  std::weak_ptr<Impl> weak = impl;
  // The listener is held by the input system, so it keeps only a weak pointer; otherwise it would
  // keep the program's state alive. It is removed in quit().
  impl->key_listener = win::input::add_listener([weak](const win::input::KeyEvent &e) {
    auto self = weak.lock();
    if (!self || self->quit)
      return;
    const bool up = e.flags & win::KEYEVENTF_KEYUP;
    // Ctrl is followed whichever window the key goes to, so that a Ctrl pressed before the focus
    // moved still counts. V counts only when pressed down, aimed at this frame, and with a window
    // active.
    if (e.vk == win::VK_CONTROL)
      self->ctrl_down = !up;
    if (e.vk == win::VK_V && !up && self->ctrl_down && e.target == self->frame && self->active)
      self->paste_into(self->active->pres, self->active->slide);
  });
  return std::make_shared<SimPresentationApp>(impl);
}

com::Object SimPresentationApp::application() const { return impl_->app->object(); }
std::shared_ptr<com::sim::Server> SimPresentationApp::server() const { return impl_->server; }
win::DWORD SimPresentationApp::pid() const { return impl_->pid; }
win::HWND SimPresentationApp::frame() const { return impl_->frame; }
PresentationFaults &SimPresentationApp::faults() { return impl_->faults; }

// The name returned is the one the lookups below expect. For an untitled deck that is the
// generated name, not the file's.
std::string SimPresentationApp::open(const std::string &path, bool with_window, bool untitled) {
  return impl_->open(path, with_window, false, untitled)->name;
}

// Null goes back to the real clock. Late pastes already waiting keep their due times, which are
// then compared with the new clock's time.
void SimPresentationApp::set_clock(clock::Clock *clock) {
  impl_->clk = clock ? clock : &clock::real();
}

static PresM &find_open(SimPresentationApp::Impl &impl, const std::string &name);

void SimPresentationApp::set_animations(const std::string &name, int slide, int count) {
  find_open(*impl_, name).slides.at(slide - 1).animations = count;
}

void SimPresentationApp::hold_exports() {
  std::lock_guard lock(impl_->export_mu);
  impl_->exports_held = true;
}

void SimPresentationApp::release_exports() {
  {
    // The flag is changed under the lock so that an export about to wait cannot miss it. The
    // notice goes out after the lock is released, so that woken exports can take it straight away.
    std::lock_guard lock(impl_->export_mu);
    impl_->exports_held = false;
  }
  impl_->export_cv.notify_all();
}

int SimPresentationApp::exports_waiting() const {
  std::lock_guard lock(impl_->export_mu);
  return impl_->exports_waiting;
}

int SimPresentationApp::slide_trees() const { return impl_->trees->held(); }

int SimPresentationApp::exports_done() const {
  std::lock_guard lock(impl_->export_mu);
  return impl_->exports_done;
}

bool SimPresentationApp::show_is_current() const { return !impl_->show_stale; }
bool SimPresentationApp::show_running() const { return impl_->show_pres != nullptr; }

// Returns the first deck of that name, in the order in which they were opened, and throws when
// there is none, so callers do not test for a missing deck.
static PresM &find_open(SimPresentationApp::Impl &impl, const std::string &name) {
  for (auto &p : impl.presentations)
    if (p->name == name)
      return *p;
  throw errors::BadValueError("no open presentation " + name);
}

static const PresM &find_pres(const SimPresentationApp::Impl &impl, const std::string &name) {
  // The cast only lets both lookups share one search; nothing is changed, and the result is const
  // again.
  return find_open(const_cast<SimPresentationApp::Impl &>(impl), name);
}

std::string SimPresentationApp::shape_text(const std::string &name, int slide, int shape) const {
  // Reads the tree directly, without tick(), so a late paste shows up here only after a read
  // through the objects or deliver_late_pastes() has landed it. Slide and shape numbers count from
  // 1, and at() throws for those out of range.
  const PresM &p = find_pres(*impl_, name);
  return text_of_shape(shape_nodes(p.slides.at(slide - 1)).at(shape - 1));
}

std::string SimPresentationApp::slide_xml(const std::string &name, int slide) const {
  const PresM &p = find_pres(*impl_, name);
  return p.slides.at(slide - 1).part().text();
}

std::vector<std::string> SimPresentationApp::shape_names(const std::string &name, int slide) const {
  const PresM &p = find_pres(*impl_, name);
  std::vector<std::string> out;
  for (xmlNode *n : shape_nodes(p.slides.at(slide - 1)))
    out.push_back(xml::attr(first_desc(core(n), "cNvPr"), "name").value_or(""));
  return out;
}

std::vector<std::string> SimPresentationApp::windowed_names() const {
  std::vector<std::string> out;
  // A deck with several windows is listed once, at the place of its first window.
  for (auto &w : impl_->windows)
    if (std::find(out.begin(), out.end(), w->pres->name) == out.end())
      out.push_back(w->pres->name);
  return out;
}

bool SimPresentationApp::activate(const std::string &name) {
  for (auto &w : impl_->windows)
    if (w->pres->name == name) {
      impl_->show(w);
      return true;
    }
  return false;
}

void SimPresentationApp::start_slide_show(int slide) {
  if (!impl_->active)
    throw errors::BadValueError("no presentation window to show");
  // The show follows the active window's deck at this moment and stays with it when another window
  // is activated later. It starts out current, as its first slide is only now drawn.
  impl_->show_pres = impl_->active->pres;
  impl_->show_slide = slide;
  impl_->show_stale = false;
}

void SimPresentationApp::end_slide_show() { impl_->show_pres.reset(); }

void SimPresentationApp::deliver_late_pastes() {
  // The list is moved out first, so that a paste deferred while these are landing goes into the
  // fresh list and is not lost. Due times are ignored.
  auto pending = std::move(impl_->late);
  impl_->late.clear();
  for (auto &l : pending)
    l.deliver();
}

void SimPresentationApp::quit() {
  if (impl_->quit)
    return;
  // Set before anything is torn down, so that the key listener ignores further keys and opening a
  // file fails from here on. It also makes a second call return at once.
  impl_->quit = true;
  // Goes through a copy, because close() removes each deck from the list being walked. The copy
  // also keeps a deck alive until its own close() has finished.
  for (auto &p : std::vector(impl_->presentations)) // the decks go with the program
    impl_->close(p);
  win::input::remove_listener(impl_->key_listener);
  for (auto &id : impl_->prog_ids)
    com::sim::revoke_active(id);
  for (auto &w : impl_->windows)
    win::desktop::destroy_window(w->view);
  impl_->windows.clear();
  win::desktop::destroy_window(impl_->frame);
  impl_->server->end(); // what a caller still holds of it answers as a process gone
}

namespace {
// Guards the three statics below. It is not recursive, so functions that take it, such as
// note_left() and end_if_emptied(), must be called without it. The statics are allocated and not
// freed, which keeps them usable while other statics are destroyed at exit.
std::mutex documents_mu;
std::shared_ptr<SimPresentationApp> &documents_app() {
  static auto *app = new std::shared_ptr<SimPresentationApp>();
  return *app;
}
std::set<std::string> &opened_paths() {
  static auto *paths = new std::set<std::string>();
  return *paths;
}
// Gives one spelling per path, so that a/./b.pptx and a/b.pptx count as the same opened file. It
// works on the text alone, so links are not followed and the file need not exist.
std::string normal(const std::string &path) {
  return fs::absolute(path).lexically_normal().string();
}
std::vector<std::string> &left_paths() {
  static auto *paths = new std::vector<std::string>();
  return *paths;
}

void note_left(const std::string &path) {
  std::lock_guard lock(documents_mu);
  left_paths().push_back(path);
}

void end_if_emptied(const SimPresentationApp::Impl &impl) {
  if (!impl.windows.empty())
    return;
  std::shared_ptr<SimPresentationApp> app;
  {
    // The frame handle tells whether this program is the folder's own; one started some other way
    // is left running. Moving the pointer out makes the next open_document() start a new program,
    // and quit() then runs without the lock.
    std::lock_guard lock(documents_mu);
    if (documents_app() && documents_app()->frame() == impl.frame)
      app = std::move(documents_app());
  }
  if (app)
    app->quit();
}
} // namespace

std::shared_ptr<SimPresentationApp> documents_presentation() {
  std::lock_guard lock(documents_mu);
  return documents_app();
}

std::vector<std::string> unopened_documents() {
  std::vector<std::string> out;
  // Files count as opened by path, not by whether their deck is still there. One that a user has
  // closed is therefore not offered again while it stays in the folder.
  std::lock_guard lock(documents_mu);
  for (auto &f : folder_files(".pptx"))
    if (!opened_paths().count(normal(f)))
      out.push_back(std::move(f));
  return out;
}

std::string open_document(const std::string &path, bool front) {
  std::shared_ptr<SimPresentationApp> app;
  {
    std::lock_guard lock(documents_mu);
    if (!documents_app())
      documents_app() = SimPresentationApp::start(PresentationKind::Wps);
    app = documents_app();
  }
  std::string name = app->open(path);
  if (front) {
    win::desktop::bring_to_front(app->frame());
    win::desktop::set_foreground(app->frame());
  }
  // Recorded after the open has succeeded, so a file that failed stays among the unopened ones.
  // The lock is not held while the file loads, which leaves the other folder functions free to
  // answer meanwhile.
  std::lock_guard lock(documents_mu);
  opened_paths().insert(normal(path));
  return name;
}

// Splits opening in two: the slow reading is done here and touches no program, while the function
// returned takes the deck into the program when it is called. That function starts the program if
// there is none by then.
std::function<std::string()> read_document(const std::string &path, bool front) {
  std::shared_ptr<PresM> read;
  std::exception_ptr failed;
  try {
    read = load_pptx(path);
  } catch (const errors::ComError &) {
    // Kept and thrown by the returned function, since only there is a frame at hand to show the
    // reason in. Errors of other kinds leave this function at once.
    failed = std::current_exception();
  }
  return [path, front, read, failed] {
    std::shared_ptr<SimPresentationApp> app;
    {
      std::lock_guard lock(documents_mu);
      if (!documents_app())
        documents_app() = SimPresentationApp::start(PresentationKind::Wps);
      app = documents_app();
    }
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const errors::ComError &e) {
        app->impl_->say(e.description);
        throw;
      }
    }
    std::string name = app->impl_->adopt(read, true, false, false)->name;
    if (front) {
      win::desktop::bring_to_front(app->frame());
      win::desktop::set_foreground(app->frame());
    }
    std::lock_guard lock(documents_mu);
    opened_paths().insert(normal(path));
    return name;
  };
}

std::vector<std::string> close_gone_documents() {
  const std::shared_ptr<SimPresentationApp> app = documents_presentation();
  // Gathers two groups: decks found here to have lost their file, and paths noted when an earlier
  // call came upon the loss and closed the deck itself. The list is copied first because close()
  // shortens it. Untitled decks are passed over, as they do not depend on the file they came from.
  std::vector<std::string> closed;
  for (const auto &p :
       app ? std::vector(app->impl_->presentations) : std::vector<std::shared_ptr<PresM>>()) {
    if (p->untitled || !left_folder(p->path))
      continue;
    app->impl_->close(p);
    closed.push_back(p->path);
  }
  if (!closed.empty()) {
    if (auto forget = detail::closed_as_left().deck)
      forget();
    // Has to come before the lock below, because it takes the same mutex itself. `app` keeps the
    // program alive even if this ends it.
    end_if_emptied(*app->impl_);
  }
  // a file of that name put there later opens anew, also one put back before this look
  std::lock_guard lock(documents_mu);
  for (auto &path : left_paths()) { // closed as their file was found gone by a call
    opened_paths().erase(normal(path));
    closed.push_back(std::move(path));
  }
  left_paths().clear();
  // Looks at the path itself and not at what a link points to, so a link whose target is missing
  // still counts as present. An error such as a refused access gives another type than not_found,
  // and the path is kept.
  std::erase_if(opened_paths(), [](const std::string &p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
  });
  return closed;
}

bool any_gone_documents() {
  // Changes nothing, so it can be asked often to decide whether close_gone_documents() has work to
  // do. It uses the same test for a missing file.
  std::lock_guard lock(documents_mu);
  return !left_paths().empty() ||
         std::any_of(opened_paths().begin(), opened_paths().end(), [](const std::string &p) {
           std::error_code ec;
           return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
         });
}

void install_presentation() {
  for (auto [id, kind] : {std::pair{"kwpp.Application", PresentationKind::Wps},
                          std::pair{"wpp.Application", PresentationKind::Wps},
                          std::pair{"PowerPoint.Application", PresentationKind::PowerPoint}}) {
    PresentationKind k = kind;
    register_program(id, [k] {
      // Each activation starts a program of its own. The list keeps these programs alive after the
      // caller lets go of its object, and it is one list for the three ids, since their factories
      // come from the same lambda.
      static auto *running = new std::vector<std::shared_ptr<SimPresentationApp>>();
      running->push_back(SimPresentationApp::start(k));
      return running->back()->application();
    });
  }
}

} // namespace qbl::officesim
