#include "platform/officesim/writer.h"

#include "platform/com/callrun.h"

#include "platform/officesim/packageread.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer_impl.h"
#include "platform/officesim/writer_paint.h"
#include "support/text.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace qbl::officesim {

using com::Object;
using detail::Item;
using detail::Kind;
namespace fs = std::filesystem;

namespace {

// The main document part the package's relationships name (word/document.xml in most files).
std::string main_part_of(const std::string &rels_xml) {
  auto doc = xml::parse_recover(rels_xml);
  if (doc)
    for (auto *rel : xml::children(xmlDocGetRootElement(doc.get()),
                                   "http://schemas.openxmlformats.org/package/2006/relationships",
                                   "Relationship")) {
      if (!xml::attr(rel, "Type").value_or("").ends_with("/officeDocument"))
        continue;
      std::string target = xml::attr(rel, "Target").value_or("");
      if (target.starts_with("/"))
        target.erase(0, 1);
      if (!target.empty())
        return target;
    }
  return "word/document.xml";
}

// What the writer holds of a package: the members it parses, read whole within their budgets,
// the others left unopened in the file (each with an empty member in its place); and the main
// part's name. A part past its budget is refused by its recorded size, before any of it is
// inflated.
struct Package {
  std::vector<zipfile::Member> members;
  std::shared_ptr<detail::Unopened> unopened;
  std::string main;
  bool strict = false;
};

Package read_zip(const std::string &path) {
  // The XML of the word-processing document and of the package itself is held as text; any
  // other XML part (custom data, properties) is checked as it is read, then left in the file
  // like a picture: nothing the writer shows or hands out reads its text.
  try {
    auto z = std::make_unique<zipfile::Reader>(path);
    packageread::check_names(*z);
    Package p;
    auto rels = z->find("_rels/.rels");
    p.main =
        main_part_of(rels ? packageread::read(*z, *rels, packageread::XML_PART_BYTES).data : "");
    const std::string main_rels = packageread::rels_of(p.main);
    auto parsed = [&](std::string_view n) {
      return n.ends_with("/") || n == main_rels ||
             (packageread::is_xml(n) &&
              (n.starts_with("word/") || n == "_rels/.rels" || n == "[Content_Types].xml"));
    };
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < z->size(); ++i)
      if (z->name(i) != p.main && parsed(z->name(i)) &&
          (held += z->inflated_size(i)) > packageread::HELD_XML_BYTES)
        throw zipfile::TooLarge(path, "its XML parts inflate to more than " +
                                          std::to_string(packageread::HELD_XML_BYTES) + " bytes");
    std::vector<std::size_t> left, kept;
    held = 0;
    memaccount::Job *job = memaccount::Scope::current();
    for (std::size_t i = 0; i < z->size(); ++i) {
      const std::string &name = z->name(i);
      if (job && (name == p.main || parsed(name))) // held as text: charged before it inflates
        job->reserve(z->inflated_size(i));
      if (name == p.main) {
        p.members.push_back(
            packageread::read(*z, i, packageread::MAIN_PART_BYTES, nullptr, &p.strict));
      } else if (parsed(name)) {
        // A part read from another encoding or the strict form is held as UTF-8 in the
        // transitional form and saved as the file holds it.
        std::string original;
        p.members.push_back(
            packageread::read(*z, i, packageread::XML_PART_BYTES, &original, &p.strict));
        if (!original.empty())
          kept.push_back(i);
        if ((held += p.members.back().data.size()) > packageread::HELD_XML_BYTES)
          throw zipfile::TooLarge(path, "its XML parts are more than " +
                                            std::to_string(packageread::HELD_XML_BYTES) +
                                            " bytes as UTF-8");
      } else {
        if (packageread::is_xml(name))
          packageread::read(*z, i, packageread::XML_PART_BYTES); // refused if it is no XML
        p.members.push_back({name, {}}); // stands in the package's order for the part left
        left.push_back(i);
      }
    }
    p.unopened = std::make_shared<detail::Unopened>(std::move(z), std::move(left), std::move(kept));
    return p;
  } catch (const zipfile::TooLarge &) {
    throw errors::ComError(com::E_FAIL, "文件太大，无法打开：" + path);
  } catch (const zipfile::BadPackage &) {
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + path);
  } catch (const xml::XmlError &) {
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + path);
  } catch (const errors::OsError &) {
    throw errors::ComError(com::E_FAIL, "无法打开文件：" + path);
  }
}

std::mutex registry_mu;
// Never destroyed: the documents-folder watch may still look at it while the process exits.
std::vector<std::shared_ptr<SimWriter>> &registry() {
  static auto *writers = new std::vector<std::shared_ptr<SimWriter>>();
  return *writers;
}

// Documents a call found with their file gone and closed, for the folder's watch to report.
std::mutex left_mu;
std::vector<std::string> &left_paths() {
  static auto *paths = new std::vector<std::string>();
  return *paths;
}
void note_left(const std::string &path) {
  std::lock_guard lock(left_mu);
  left_paths().push_back(path);
}

} // namespace

void SimWriter::Impl::save(const DocP &d) {
  ++d->version;
  d->page = d->m.page();
  if (!autosave || d->path.empty())
    return;
  // In a run of calls the file is written once, at the run's end; when it cannot be, the
  // changes of the run are taken back, so the document is again what its file holds.
  if (com::sim::in_run()) {
    d->m.hold_changes();
    com::sim::write_at_run_end(d.get(), [self = shared_from_this(), d] {
      std::lock_guard lock(self->mu);
      if (d->closed) {
        d->m.release_held();
        return;
      }
      try {
        self->write_file(d);
      } catch (...) {
        self->take_back_unsaved(d);
        throw;
      }
      d->m.release_held();
    });
    return;
  }
  write_file(d);
}

void SimWriter::Impl::take_back_unsaved(const DocP &d) {
  ++d->version;
  if (!d->m.take_back_held()) {
    // an undo among them reached further back than the journal holds: the file is read again
    const auto now = detail::stamp_of(d->path);
    if (!now || !read_again(d, *now))
      return;
  }
  d->current_fresh = false;
  d->sel_s = std::min(d->sel_s, size(d) - 1);
  d->sel_e = std::min(d->sel_e, size(d) - 1);
  book(d, d->grown, false);
}

void SimWriter::Impl::write_file(const DocP &d) {
  // A save never makes a file the folder no longer has.
  if (d->disk && left_folder(d->path))
    throw FileLeftError(detail::LEFT_UNSAVED);
  if (d->members.empty()) {
    d->members.push_back({"[Content_Types].xml", detail::CT_XML});
    d->members.push_back({"_rels/.rels", detail::RELS_XML});
    d->members.push_back({d->main_part, {}});
  }
  auto main = std::find_if(d->members.begin(), d->members.end(),
                           [&](const zipfile::Member &m) { return m.name == d->main_part; });
  if (main == d->members.end())
    main = d->members.insert(d->members.end(), zipfile::Member{d->main_part, {}});
  // The main part's text is lent to the package for the write: no other member is copied.
  text(d);
  main->data.swap(d->current);
  main->mtime.reset();
  std::string own; // the strict form's text, when the file is in it
  if (d->strict) {
    own = packageread::as_strict(main->data);
    main->data.swap(own);
  }
  struct Own {
    std::string &a, &b;
    bool on;
    ~Own() {
      if (on)
        a.swap(b);
    }
  } own_back{main->data, own, d->strict};
  struct Back {
    std::string &a, &b;
    ~Back() { a.swap(b); }
  } back{main->data, d->current};
  // Another program's version of the file is never overwritten by what the writer held.
  if (auto now = detail::stamp_of(d->path); now && d->disk && *now != *d->disk)
    throw errors::Error(
        "这个文档在别处被改过，没有保存，两边的内容都还在。请在 WPS 里重新打开它后再试");
  // A file the user made read-only is never replaced by a save beside it and a rename.
  if (read_only_file(d->path))
    throw errors::Error("这个文档是只读的，没有保存，文件保持原样。请去掉它的只读属性，或在 "
                        "WPS 里另存为新文件后再插入");
  const std::string target = save_target(d->path);
  try {
    if (d->unopened)
      d->unopened->write(target, d->members);
    else
      zipfile::write(target, d->members);
  } catch (const errors::OsError &e) { // named by the document, not by its temporary file
    throw errors::OsError(e.errnum, "保存失败：" + d->path + "：" + e.what(), d->path);
  }
  d->disk = detail::stamp_of(d->path);
}

namespace {
void read_charged(SimDocument::Impl &d, const std::string &full, memaccount::Job &job);

// The package and the tree of the document at path (its full name), or the writer's refusal.
// Behind, it takes only room that nobody else asks for.
void read_document(SimDocument::Impl &d, const std::string &full, bool behind = false) {
  // One document is one job of the memory account: a file that needs more than a share is too
  // large to open, one that finds no room while the others hold it is refused until there is.
  auto job = std::make_shared<memaccount::Job>();
  job->set_behind(behind);
  memaccount::Scope scope(*job);
  try {
    read_charged(d, full, *job);
  } catch (const memaccount::OverShareError &) {
    throw errors::ComError(com::E_FAIL, "文件太大，无法打开：" + full);
  } catch (const memaccount::AccountFullError &e) {
    throw NoRoomError(full, e.needed());
  }
  job->set_behind(false); // open, its changes are the user's work
  d.job = std::move(job);
}

void read_charged(SimDocument::Impl &d, const std::string &full, memaccount::Job &job) {
  d.disk = detail::stamp_of(full); // before reading: a change while it reads is seen next time
  {
    Package p = read_zip(full);
    d.members = std::move(p.members);
    d.unopened = std::move(p.unopened);
    d.main_part = std::move(p.main);
    d.strict = p.strict;
  }
  auto main = std::find_if(d.members.begin(), d.members.end(),
                           [&](const zipfile::Member &m) { return m.name == d.main_part; });
  if (main == d.members.end())
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + full);
  // The text lives in current; the tree keeps what it was read from.
  d.current = std::move(main->data);
  main->data.clear();
  main->data.shrink_to_fit();
  try {
    job.reserve(d.current.size()); // the tree keeps the text it was read from
    d.m = detail::Model::parse(d.current, &job);
    d.booked = d.current.capacity() + d.m.items().capacity() * sizeof(detail::Item);
    d.page = d.m.page();
  } catch (const memaccount::OverShareError &) {
    throw;
  } catch (const memaccount::AccountFullError &) {
    throw;
  } catch (const detail::TooLarge &) {
    throw errors::ComError(com::E_FAIL, "文件太大，无法打开：" + full);
  } catch (const errors::Error &e) {
    throw errors::ComError(com::E_FAIL, "文件已损坏：" + full);
  }
}
} // namespace

SimWriter::Impl::DocP SimWriter::Impl::open(const std::string &path, bool visible_doc) {
  std::string full = fs::absolute(path).lexically_normal().string();
  for (auto &d : docs)
    if (d->path == full)
      return d;
  if (faults.refuse_open)
    throw errors::ComError(com::E_FAIL, "命令失败：有一个对话框处于打开状态。");
  auto d = std::make_shared<SimDocument::Impl>();
  try {
    read_document(*d, full);
  } catch (const errors::ComError &e) {
    say(e.description); // as WPS tells the user in its window
    throw;
  }
  return adopt(d, full, visible_doc);
}

SimWriter::Impl::DocP SimWriter::Impl::adopt(const DocP &d, const std::string &full,
                                             bool visible_doc) {
  unsay();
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

void SimWriter::Impl::reread_if_changed(const DocP &d) {
  if (!autosave || d->path.empty() || d->closed)
    return;
  const auto now = detail::stamp_of(d->path);
  // Its file gone from the folder, the document goes before anything reads or changes it.
  if (!now && d->disk && left_folder(d->path)) {
    close(d);
    if (auto forget = detail::closed_as_left().document)
      forget();
    note_left(d->path);
    throw FileLeftError(detail::LEFT_CLOSED);
  }
  // One that did not read is not read again.
  if (!now || now == d->disk || now == d->unreadable)
    return;
  read_again(d, *now);
}

bool SimWriter::Impl::read_again(const DocP &d, const detail::FileStamp &now) {
  SimDocument::Impl fresh;
  try {
    read_document(fresh, d->path);
  } catch (const errors::Error &) {
    d->unreadable = now;
    return false;
  }
  d->members = std::move(fresh.members);
  d->unopened = std::move(fresh.unopened);
  d->main_part = std::move(fresh.main_part);
  d->strict = fresh.strict;
  d->current = std::move(fresh.current);
  d->current_fresh = true;
  d->m = std::move(fresh.m); // the steps of undo were made on the text the file no longer holds
  d->job = std::move(fresh.job);
  d->grown = 0;
  d->booked = fresh.booked;
  d->page = fresh.page;
  d->disk = fresh.disk;
  d->unreadable.reset();
  // as the document opens: at its start, an old place meaning nothing in the new text
  d->sel_s = d->sel_e = 0;
  d->top_line = 0;
  ++d->version;
  return true;
}

SimWriter::Impl::DocP SimWriter::Impl::add() {
  auto d = std::make_shared<SimDocument::Impl>();
  d->m = detail::Model::blank();
  d->current = d->m.text();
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
  // What it held goes now, its share of the memory with it: the objects a caller may keep of it
  // (which hold it) only say it is gone.
  d->doc_obj.reset();
  d->win_obj.reset();
  // A frame left showing nothing because the file went says so where the document was.
  if (d->disk && left_folder(d->path) && !active)
    say(detail::LEFT_NOTICE + d->path);
  d->m = detail::Model();
  d->current = std::string();
  d->members = {};
  d->unopened.reset();
  d->lines_cache = {};
  d->tall_cache = {};
  d->room_cache = {};
  d->floats_cache = {};
  d->spans_cache = {};
  d->text_cache = std::string();
  d->job = std::make_shared<memaccount::Job>();
  d->grown = 0;
  d->booked = 0;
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
          {0, "OpusApp", "WPS Office", impl->pid, 0, false, detail::FRAME_RECT});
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

SimDocument SimWriter::open(const std::string &path, bool visible, bool behind) {
  // The user opening a file: the program reads it without holding up the calls into the
  // documents it has open already.
  const std::string full = fs::absolute(path).lexically_normal().string();
  auto open_one = [&]() -> Impl::DocP {
    for (auto &d : impl_->docs)
      if (d->path == full)
        return d;
    return nullptr;
  };
  {
    std::lock_guard lock(impl_->mu);
    if (auto d = open_one())
      return SimDocument(d);
    if (impl_->faults.refuse_open)
      return SimDocument(impl_->open(path, visible));
  }
  auto d = std::make_shared<SimDocument::Impl>();
  try {
    read_document(*d, full, behind);
  } catch (const errors::ComError &e) {
    std::lock_guard lock(impl_->mu);
    impl_->say(e.description);
    throw;
  }
  std::lock_guard lock(impl_->mu);
  if (auto open = open_one())
    return SimDocument(open);
  return SimDocument(impl_->adopt(d, full, visible));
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
  for (auto &d : std::vector(impl_->docs)) // the documents go with the program
    impl_->close(d);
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
  ShownPage page;
  page.notice = impl_->said;
  if (!d)
    return frame == impl_->frame ? std::optional<ShownPage>(page) : std::nullopt;
  page.has_document = true;
  page.layout = impl_->layout;
  page.view = d->view;
  const auto &starts = impl_->line_starts(d);
  const long n = impl_->size(d);
  auto spot = [&](long pos) {
    const long line = impl_->line_of(d, pos);
    long column = impl_->indent(d, line);
    for (long i = starts[line]; i < pos; ++i)
      column += impl_->columns(d, i);
    return ShownPage::Spot{line - d->top_line, column};
  };
  page.selection_start = spot(d->sel_s);
  page.selection_end = spot(d->sel_e);
  for (long l = d->top_line; l < static_cast<long>(starts.size()) && l - d->top_line < max_lines;
       ++l) {
    auto &line = page.lines.emplace_back();
    page.heights.push_back(impl_->line_px(d, l));
    page.indents.push_back(impl_->indent(d, l));
    long end = l + 1 < static_cast<long>(starts.size()) ? starts[l + 1] : n;
    for (long i = starts[l]; i < end; ++i) {
      const Item &it = impl_->items(d)[i];
      const Kind kind = it.kind();
      if (!detail::drawn(it))
        continue;
      auto mark = kind == Kind::Math      ? ShownPage::Mark::Equation
                  : kind == Kind::Pic     ? ShownPage::Mark::Picture
                  : detail::is_mark(kind) ? ShownPage::Mark::Paragraph
                                          : ShownPage::Mark::Text;
      const int obj = d->m.obj_at(i);
      const auto [w, h] = impl_->picture_px(d, i);
      // a note's reference mark shows its number (the first of its digits), as its text shows
      // the note mark
      char32_t ch = it.ch;
      if (ch == detail::NOTE_MARK && it.node)
        ch = text::decode(xml::attr(it.node, "id", detail::W_NS).value_or("*") + "*").front();
      line.push_back({ch, mark, obj, impl_->columns(d, i), w, h});
      if (kind == Kind::Pic && !page.pictures.count(obj))
        page.pictures[obj] = detail::picture_bytes(d->m.object_xml(obj), d->main_part, d->members,
                                                   d->unopened.get());
    }
  }
  const long top = impl_->line_top(d, d->top_line);
  long bottom = top;
  for (int h : page.heights)
    bottom += h;
  for (const detail::FloatPx &f : d->floats_cache) {
    if (f.y >= bottom || f.y + f.h <= top)
      continue;
    page.floats.push_back(
        {f.object, f.x, f.y - top, static_cast<int>(f.w), static_cast<int>(f.h), f.behind});
    if (!page.pictures.count(f.object))
      page.pictures[f.object] = detail::picture_bytes(d->m.object_xml(f.object), d->main_part,
                                                      d->members, d->unopened.get());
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
  for (auto &f : folder_files(".docx"))
    if (!fs::path(f).filename().string().starts_with('~') &&
        !seen_documents().count(normal_path(f)))
      out.push_back(std::move(f));
  return out;
}

std::string open_writer_document(const std::string &path, bool front, bool behind) {
  std::shared_ptr<SimWriter> writer;
  for (auto &w : running_writers())
    if (w->running() && w->kind() == WriterKind::Wps)
      writer = w;
  if (!writer) {
    writer = SimWriter::start(WriterKind::Wps, true, false);
    writer->application().put("Visible", true);
  }
  auto doc = writer->open(path, true, behind);
  if (front) {
    win::desktop::bring_to_front(doc.frame_hwnd());
    win::desktop::set_foreground(doc.frame_hwnd());
  }
  std::string name = doc.name();
  std::lock_guard lock(seen_mu);
  seen_documents().insert(normal_path(path));
  return name;
}

std::vector<std::string> close_gone_writer_documents() {
  std::vector<std::string> closed;
  std::lock_guard lock(seen_mu);
  for (auto &w : running_writers())
    if (w->running())
      for (auto &d : w->documents()) {
        const std::string path = d.full_name();
        if (!left_folder(path))
          continue;
        d.close();
        closed.push_back(path);
      }
  if (!closed.empty())
    if (auto forget = detail::closed_as_left().document)
      forget();
  {
    std::lock_guard left(left_mu);
    for (auto &path : left_paths())
      closed.push_back(std::move(path));
    left_paths().clear();
  }
  // A file of that name put there later (a program that saves by writing anew) is opened as
  // the document it then is.
  for (const auto &path : closed)
    seen_documents().erase(path);
  return closed;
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
    out.push_back(impl_->m.object_xml(id));
  return out;
}
std::vector<std::string> SimDocument::bookmarks() const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  std::vector<std::string> out;
  for (auto &[n, _] : impl_->m.bookmarks())
    out.push_back(n);
  return out;
}
long SimDocument::bookmark_start(const std::string &name) const {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  auto it = impl_->m.bookmarks().find(name);
  return it == impl_->m.bookmarks().end() ? -1 : it->second.first;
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
  a->change(impl_, false, [&] {
    impl_->m.set_text(text::decode(text), size);
    impl_->sel_s = impl_->sel_e = 0;
  });
  impl_->m.clear_undo();
}
void SimDocument::insert_picture(long pos) {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  a->change(impl_, true, [&] { a->insert(impl_, pos, detail::picture_fragment()); });
}
void SimDocument::insert_omml(long pos, const std::string &omath) {
  auto a = owner(impl_);
  std::lock_guard lock(a->mu);
  auto frag = detail::xml_fragment("<w:document xmlns:w=\"" + std::string(detail::W_NS) +
                                   "\" xmlns:m=\"" + detail::M_NS + "\"><w:body><w:p>" + omath +
                                   "</w:p></w:body></w:document>");
  a->change(impl_, true, [&] { a->insert(impl_, pos, std::move(frag)); });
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
