/*
 * Puts an OMML equation into a Word or WPS Writer document by way of a hidden scratch document,
 * and can also write one out as a .docx. A caret insertion finds its target through the registered
 * binder or, failing that, a cached, running or newly launched writer. It then deletes the
 * selection, lets the scratch document turn the OMML into a native equation, and copies that
 * across through the clipboard. The writer and the scratch document are cached in COM slots; a
 * mutex covers the temp-file set, the binder and the documents watch. Shutdown closes the scratch
 * document before deleting files.
 */
#include "office/docpaste.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/staqueue.h"
#include "office/suiteprobe.h"
#include "support/errors.h"
#include "support/qbl_paths.h"
#include "support/thread.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace qbl::docpaste {

using com::Object;
using com::Variant;
using userfaults::BadInput;
using userfaults::Busy;
using userfaults::NotReady;
namespace fs = std::filesystem;

namespace {

// Macros rather than constants, because the XML texts below join them to neighbouring string
// literals at compile time, which a string_view cannot do.
#define QBL_WORD_NS "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
#define QBL_MATH_NS "http://schemas.openxmlformats.org/officeDocument/2006/math"
#define QBL_REL_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define QBL_OFFICE_REL_NS "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

constexpr std::string_view _MATH_NS = QBL_MATH_NS;

// Shared by the empty scratch package and build_equation_docx. The part name here, the
// relationship target in _RELS_XML and the zip member name word/document.xml must agree, or the
// main part is not found.
constexpr std::string_view _CT_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    "  <Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
    "  <Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
    "</Types>";

constexpr std::string_view _RELS_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"" QBL_REL_NS "\">\n"
    "  <Relationship Id=\"rId1\" Type=\"" QBL_OFFICE_REL_NS "/officeDocument\" "
    "Target=\"word/document.xml\"/>\n"
    "</Relationships>";

constexpr std::string_view _EMPTY_DOC_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"" QBL_WORD_NS "\" xmlns:m=\"" QBL_MATH_NS "\">"
    "<w:body><w:p/></w:body></w:document>";

// The paragraph slot is filled by plain text replacement, never by formatting.
constexpr std::string_view FLAT_OPC_HEAD =
    "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
    "<?mso-application progid=\"Word.Document\"?>\n"
    "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">\n"
    " <pkg:part pkg:name=\"/_rels/.rels\" "
    "pkg:contentType=\"application/vnd.openxmlformats-package.relationships+xml\">\n"
    "  <pkg:xmlData>\n"
    "   <Relationships xmlns=\"" QBL_REL_NS "\">\n"
    "    <Relationship Id=\"rId1\" Type=\"" QBL_OFFICE_REL_NS "/officeDocument\" "
    "Target=\"word/document.xml\"/>\n"
    "   </Relationships>\n"
    "  </pkg:xmlData>\n"
    " </pkg:part>\n"
    " <pkg:part pkg:name=\"/word/document.xml\" "
    "pkg:contentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\">\n"
    "  <pkg:xmlData>\n"
    "   <w:document xmlns:w=\"" QBL_WORD_NS "\" xmlns:m=\"" QBL_MATH_NS "\">"
    "<w:body><w:p>";
// Closes what FLAT_OPC_HEAD leaves open, innermost first: paragraph, body, document, xmlData,
// part, package. A change to the nesting of one needs the same change in the other.
constexpr std::string_view FLAT_OPC_TAIL = "</w:p></w:body></w:document>\n"
                                           "  </pkg:xmlData>\n"
                                           " </pkg:part>\n"
                                           "</pkg:package>";

constexpr std::string_view EQ_DOC_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"" QBL_WORD_NS "\" xmlns:m=\"" QBL_MATH_NS "\">\n"
    "  <w:body>\n"
    "    <w:p>";
// Page measures are in twentieths of a point: 11906 by 16838 is about 595 by 842 points, an A4
// page, and a margin of 1440 is 72 points, one inch.
constexpr std::string_view EQ_DOC_TAIL =
    "</w:p>\n"
    "    <w:sectPr>\n"
    "      <w:pgSz w:w=\"11906\" w:h=\"16838\"/>\n"
    "      <w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" w:left=\"1800\" "
    "w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/>\n"
    "    </w:sectPr>\n"
    "  </w:body>\n"
    "</w:document>";

const logsetup::Logger &log() { return logsetup::get("qbl.docpaste"); }

struct State {
  staqueue::Slot<Object> app;
  staqueue::Slot<Object> scratch;
  std::mutex mu; // guards the file set and the binder
  std::set<std::string> temp_files;
  std::function<Binding()> binder;
  // Read and replaced under mu as well; documents_watch() hands out a copy so that the callbacks
  // run without the lock.
  DocumentsWatch documents;
};
State &state() {
  static thread::NoDestructor<State> s; // the COM worker may outlive the exit
  return s.get();
}

using com::is_com_failure;

// A failed write keeps its errno and gains the path in its text. _get_scratch turns that OsError
// into NotReady, while build_equation_docx lets it through to its caller.
void write_zip(const std::string &path,
               const std::vector<std::pair<std::string_view, std::string>> &members) {
  std::vector<zipfile::Member> parts;
  for (const auto &[name, text] : members)
    parts.emplace_back(std::string(name), text);
  try {
    zipfile::write(path, parts);
  } catch (const errors::OsError &e) {
    throw errors::OsError(e.errnum, std::string("无法写入 ") + path + ": " + e.what(), path);
  }
}

bool same_path(const std::string &a, const std::string &b) {
  std::error_code ec;
  // Compares file identity first, so two spellings of one existing file match. When that fails,
  // for instance because a file is missing, the normalised texts decide: /tmp/a/../x.docx and
  // /tmp/x.docx are equal.
  if (fs::equivalent(a, b, ec))
    return true;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

} // namespace

Object _app() { return state().app.get().value_or(Object()); }

void _set_app(const Object &app) { state().app.set(app); }

void set_binder(std::function<Binding()> binder) {
  std::lock_guard lock(state().mu);
  state().binder = std::move(binder);
}

// Returns a copy, which lets cleanup_files walk it while erasing from the live set.
std::set<std::string> _temp_files() {
  std::lock_guard lock(state().mu);
  return state().temp_files;
}

std::string scratch_path() { return qbl_paths::temp_file(std::string(SCRATCH_NAME)); }

bool is_scratch_document(const Object &doc) {
  // The name is what follows the last slash or backslash. Without a separator, npos + 1 wraps to 0
  // and the whole text is taken as the name.
  std::string full = doc.get("FullName").as_text();
  // Asked of the mirrored document on every poll: a file of another name is not the scratch
  // document, told without the file system (the scratch path makes its folder).
  const std::string_view name = std::string_view(full).substr(full.find_last_of("/\\") + 1);
  if (name != SCRATCH_NAME)
    return false;
  return same_path(full, scratch_path());
}

Object _get_word(bool launch) {
  com::HRESULT hr = com::CoInitialize();
  // RPC_E_CHANGED_MODE means the thread already runs COM under another threading model; COM is
  // usable then, so only other failures stop here.
  if (com::FAILED(hr) && hr != com::RPC_E_CHANGED_MODE)
    throw errors::ComError(hr, "CoInitialize 失败");
  auto &s = state();
  if (auto cached = s.app.get(); cached && *cached) {
    try {
      // Reading Documents.Count is the test of life, since the cached reference can outlast the
      // program behind it. A COM failure empties the slot and the search goes on; another error
      // passes through with the slot untouched.
      cached->get("Documents").as_object().get("Count");
      return *cached;
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      s.app.clear();
    }
  }
  // Holds the latest connection failure for the debug line only; the user gets the fixed NotReady
  // text below.
  std::string last = "无";
  for (const auto &prog : suiteprobe::writer_prog_ids()) {
    try {
      Object app = com::GetActiveObject(prog);
      s.app.set(app);
      return app;
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      last = e.what();
    }
  }
  if (launch) {
    for (const auto &prog : suiteprobe::writer_launch_prog_ids()) {
      try {
        Object app = com::CoCreateInstanceEx(prog);
        s.app.set(app);
        // A writer started through COM comes up without a visible window, so it has to be shown
        // explicitly.
        app.put("Visible", true);
        return app;
      } catch (const errors::Error &e) {
        if (!is_com_failure(e))
          throw;
        last = e.what();
      }
    }
  }
  log().debug("连不上 WPS 文字 / Word：%s", last.c_str());
  throw NotReady("没有打开 WPS 文字 / Word", "先打开 WPS 文字并打开要插入的文档", "no_writer");
}

Object _find_open_scratch(const Object &app) {
  // Only the program's own file counts: a user document of the same name is left alone.
  try {
    Object docs = app.get("Documents").as_object();
    std::int64_t n = docs.get("Count").as_int();
    for (std::int64_t i = 1; i <= n; ++i) {
      Object d = docs.item(i);
      if (is_scratch_document(d))
        return d;
    }
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    // A failed listing counts as "not open", so _get_scratch goes on to open the file.
    log().debug("枚举文档找暂存文档失败");
  }
  return Object();
}

// Each window is hidden on its own, so one that refuses does not keep the rest visible. COM
// failures are only logged: a visible scratch window does not stop an insertion.
void _hide_windows(const Object &d) {
  std::int64_t n = 0;
  try {
    n = d.get("Windows").as_object().get("Count").as_int();
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().debug("暂存文档没有窗口集合");
    return;
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    try {
      d.call("Windows", {i}).as_object().put("Visible", false);
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      log().debug("暂存文档窗口 %d 藏不起来", static_cast<int>(i));
    }
  }
}

void _write_empty_docx(const std::string &path) {
  write_zip(path, {{"[Content_Types].xml", std::string(_CT_XML)},
                   {"_rels/.rels", std::string(_RELS_XML)},
                   {"word/document.xml", std::string(_EMPTY_DOC_XML)}});
}

void prepare_scratch(const Object &app) {
  // Stored before the scratch document is opened, so the writer stays cached even when opening
  // fails.
  _set_app(app);
  _get_scratch(app);
}

// Tries the cached document, then one already open in the writer, and only then opens the file.
// The last two results are cached and have their windows hidden.
Object _get_scratch(const Object &app) {
  auto &s = state();
  if (auto cached = s.scratch.get(); cached && *cached) {
    try {
      cached->get("Name");
      return *cached;
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      s.scratch.clear();
    }
  }
  // The slot can be empty while the document is still open, for example after abandon_cache;
  // finding it again avoids opening the same file twice.
  if (Object found = _find_open_scratch(app)) {
    s.scratch.set(found);
    _hide_windows(found);
    return found;
  }
  std::string path = scratch_path();
  Object doc;
  try {
    // A file left from earlier is opened as it is; its content does not matter, because
    // insert_omml_into empties the document before each use.
    if (!fs::exists(path))
      _write_empty_docx(path);
    doc = app.get("Documents")
              .as_object()
              .call("Open", {path},
                    {{"ReadOnly", false}, {"AddToRecentFiles", false}, {"Visible", false}})
              .as_object();
    s.scratch.set(doc);
  } catch (const errors::Error &e) {
    // COM and file errors both end as NotReady "scratch" with the cause nested inside. Errors from
    // std::filesystem are not of this family and need the handler of their own below.
    if (!is_com_failure(e) && !dynamic_cast<const errors::OsError *>(&e))
      throw;
    log().warning("建暂存文档失败：%s", e.what());
    std::throw_with_nested(NotReady("建不了插公式用的暂存文档",
                                    "确认 WPS 文字没有弹出对话框、临时目录可写后再试", "scratch"));
  } catch (const fs::filesystem_error &e) {
    log().warning("建暂存文档失败：%s", e.what());
    std::throw_with_nested(NotReady("建不了插公式用的暂存文档",
                                    "确认 WPS 文字没有弹出对话框、临时目录可写后再试", "scratch"));
  }
  {
    // From here on cleanup_files deletes the file. The lock is taken only now, so it is not held
    // during the COM calls above.
    std::lock_guard lock(s.mu);
    s.temp_files.insert(path);
  }
  _hide_windows(doc);
  return doc;
}

void close_scratch() {
  auto &s = state();
  auto cached = s.scratch.get();
  if (!cached || !*cached)
    return;
  try {
    // The argument is SaveChanges: the scratch content is thrown away and no save prompt is
    // wanted. The slot is emptied whether or not closing works.
    cached->call("Close", {false});
  } catch (const errors::Error &e) {
    if (!is_com_failure(e)) {
      s.scratch.clear();
      throw;
    }
    log().debug("关暂存文档失败（可能已被用户关掉）");
  }
  s.scratch.clear();
}

void cleanup_files() {
  auto &s = state();
  for (const auto &path : _temp_files()) {
    std::error_code ec;
    // Removing a missing file reports no error, so its entry is dropped too; a file that cannot be
    // deleted stays listed for the next call. The mutex is not recursive and _temp_files() locks
    // it itself, so it is taken only around each erase.
    fs::remove(path, ec);
    if (!ec) {
      std::lock_guard lock(s.mu);
      s.temp_files.erase(path);
    }
  }
}

void shutdown() {
  // Closed first, because the writer may hold the file open and keep it from being deleted.
  close_scratch();
  cleanup_files();
}

// Drops just the two COM slots. The file set, binder and watch survive, so a later _get_scratch
// can find or reopen the document and shutdown still deletes its file.
void abandon_cache() {
  auto &s = state();
  s.app.abandon();
  s.scratch.abandon();
  log().warning("已丢弃文字端的 COM 缓存（COM 线程换代）");
}

// Booleans are refused before the number tests. 12 gives 12.0, while 0 and 1000 give nullopt, as
// does the 9999999 that Word reports for a selection of mixed sizes; the insertion then leaves the
// size alone.
std::optional<double> _valid_size(const Variant &size) {
  if (size.is_bool())
    return std::nullopt;
  double v;
  if (size.is_int())
    v = static_cast<double>(size.as_int());
  else if (size.is_double())
    v = size.as_double();
  else
    return std::nullopt;
  if (!(v > 0 && v < 1000)) // also refuses NaN
    return std::nullopt;
  return v;
}

std::string _omml_para(std::string_view omml) {
  xml::DocPtr doc;
  try {
    doc = xml::parse_strict(omml);
  } catch (const xml::XmlError &) {
    std::throw_with_nested(BadInput("公式转换结果不是合法的 XML", "换一种写法再试"));
  }
  const xmlNode *root = xmlDocGetRootElement(doc.get());
  if (!root)
    throw BadInput("公式转换结果不是合法的 XML", "换一种写法再试");
  std::string_view local = xml::local_name(root);
  auto open = "<m:oMathPara xmlns:m=\"" + std::string(_MATH_NS) + "\">";
  // An oMathPara root is passed on as it is and an oMath root gets wrapped. Under any other root
  // the first oMath found is taken, and none at all is BadInput.
  if (local == "oMathPara")
    return xml::serialize(root);
  if (local == "oMath")
    return open + xml::serialize(root) + "</m:oMathPara>";
  auto found = xml::descendants(root, _MATH_NS, "oMath");
  if (found.empty())
    throw BadInput("公式转换结果里没有 Office 公式", "检查 LaTeX 写法");
  // A copy in a document of its own declares the namespaces it uses.
  auto own = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(found.front(), own.get(), 1);
  xmlDocSetRootElement(own.get(), copy);
  std::string out = open + xml::serialize(copy);
  // libxml keeps text behind an element as a sibling node, so the copy lacks it and it is added
  // here. The text node is never linked into the tree that t owns, hence the explicit free.
  const xmlNode *tail = found.front()->next;
  if (tail && tail->type == XML_TEXT_NODE) {
    auto t = xml::new_doc();
    xmlNode *tn = xmlNewDocText(t.get(), tail->content);
    out += xml::serialize(tn);
    xmlFreeNode(tn);
  }
  return out + "</m:oMathPara>";
}

InsertCounts insert_omml_into(const Object &app, const Object &doc, long pos, std::string_view omml,
                              std::optional<double> size) {
  Object scratch = _get_scratch(app);
  // Without this an equation left from the previous call would still be counted below and could be
  // the one that item(1) returns.
  scratch.get("Content").as_object().call("Delete");
  std::string package;
  package.append(FLAT_OPC_HEAD).append(_omml_para(omml)).append(FLAT_OPC_TAIL);
  scratch.get("Content").as_object().call("InsertXML", {package});
  Object maths = scratch.get("OMaths").as_object();
  // The markup was accepted but yielded no equation. This is caught before the user's document or
  // the clipboard is touched.
  if (maths.get("Count").as_int() == 0)
    throw BadInput("WPS 没能把这段公式解析成原生公式",
                   "换一种写法，或检查 LaTeX 是否有 WPS 不支持的命令");
  // Turns the equation from linear into built-up, two-dimensional form; it must come before Copy
  // so that the pasted equation has that form.
  maths.call("BuildUp");
  Object eq = maths.item(1).get("Range").as_object();
  try {
    Object font = eq.get("Font").as_object();
    font.put("Name", "Cambria Math");
    font.put("NameAscii", "Cambria Math");
    // Checked again because callers may pass any number; an unusable size leaves the font size
    // unchanged.
    if (auto sz = size ? _valid_size(Variant(*size)) : std::nullopt)
      font.put("Size", *sz);
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().debug("暂存文档设字体失败，公式仍会插入");
  }
  eq.call("Copy");
  InsertCounts out;
  // Counted right before the paste, after the caller has deleted the selection. If the selection
  // held one of three equations, before is 2 and after is 3, so the growth still shows.
  out.before = doc.get("OMaths").as_object().get("Count").as_int();
  Object target = doc.call("Range", {pos, pos}).as_object();
  target.call("Paste");
  out.after = doc.get("OMaths").as_object().get("Count").as_int();
  out.end = target.get("End").as_int();
  return out;
}

void set_documents_watch(DocumentsWatch watch) {
  std::lock_guard lock(state().mu);
  state().documents = std::move(watch);
}

namespace {
DocumentsWatch documents_watch() {
  std::lock_guard lock(state().mu);
  return state().documents;
}
Pending pending_documents() {
  const DocumentsWatch w = documents_watch();
  return w.pending ? w.pending() : Pending::None;
}
[[noreturn]] void refuse_opening() {
  throw Busy("WPS 还在打开文件夹里的文档，这次没有插入", "等文档打开后再插入一次", "opening");
}
void refuse_if_waiting_for_room() {
  if (pending_documents() == Pending::NoRoom)
    throw Busy("电脑端内存不够，文件夹里的文档还在等着打开，这次没有插入",
               "关掉几个不用的文档，或等正在处理的事做完，文档会自己打开", "no_room");
}
} // namespace

// Only Opening is waited for; NoRoom passes, since it matters just when a blank document would
// have to be started. The state is read again after the wait, because the wait may simply have run
// out.
void await_documents(double seconds) {
  const DocumentsWatch w = documents_watch();
  if (!w.pending || w.pending() != Pending::Opening)
    return;
  if (w.wait)
    w.wait(seconds);
  if (w.pending() == Pending::Opening)
    refuse_opening();
}

std::string insert_omml_into_active_word(std::string_view omml) {
  Binding b;
  std::function<Binding()> binder;
  {
    std::lock_guard lock(state().mu);
    // Copied out so that the binder runs without the lock and may itself call functions that take
    // it.
    binder = state().binder;
  }
  try {
    // A missing binder raises the same kind of error as one that finds no window, so the handler
    // below serves both.
    if (!binder)
      throw NotReady("没有找到 WPS 文字窗口", "先打开 WPS 文字并打开一个文档", "no_writer");
    b = binder();
  } catch (const NotReady &) {
    b.app = _get_word(true);
    try {
      Object docs = b.app.get("Documents").as_object();
      // The hidden scratch document alone is no document of the user's.
      const auto count = docs.get("Count").as_int();
      if (count == 0 || (count == 1 && is_scratch_document(docs.item(1)))) {
        // The writer's own documents are still to come: one started blank now would take the
        // formula in their place.
        if (pending_documents() == Pending::Opening)
          refuse_opening();
        refuse_if_waiting_for_room();
        docs.call("Add");
      }
      b.app.put("Visible", true);
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      log().debug("准备空文档失败，按已有文档处理");
    }
    b.doc = b.app.get("ActiveDocument").as_object();
    b.win = b.doc.get("ActiveWindow").as_object();
  }
  long start = 0, end = 0;
  std::optional<double> size;
  try {
    Object sel = b.win.get("Selection").as_object();
    start = static_cast<long>(sel.get("Start").as_int());
    end = static_cast<long>(sel.get("End").as_int());
    size = _valid_size(sel.get("Font").as_object().get("Size"));
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    // With no readable selection the equation goes to the end. Content.End counts the final
    // paragraph mark, so one less lies just before it: an empty document has End 1 and gives
    // position 0.
    start = end = static_cast<long>(b.doc.get("Content").as_object().get("End").as_int()) - 1;
    size.reset();
  }
  if (end > start)
    b.doc.call("Range", {start, end}).as_object().call("Delete");
  InsertCounts c = insert_omml_into(b.app, b.doc, start, omml, size);
  // The paste must add at least one native equation; 2 before and 2 after means it arrived as
  // something else. The pasted content stays, which is why the message asks for an undo.
  if (c.after <= c.before)
    throw NotReady("公式贴进去了，但没有变成可编辑的原生公式", "在 WPS 里撤销一次，换一种写法再试",
                   "not_native");
  try {
    b.doc.call("Range", {c.end, c.end}).as_object().call("Select");
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().debug("插入后移动光标失败（不影响公式）");
  }
  return std::string(TARGET);
}

std::string bound_document_name() {
  std::function<Binding()> binder;
  {
    std::lock_guard lock(state().mu);
    binder = state().binder;
  }
  try {
    Object doc;
    try {
      if (!binder)
        throw NotReady("没有找到 WPS 文字窗口", "先打开 WPS 文字并打开一个文档", "no_writer");
      doc = binder().doc;
    } catch (const NotReady &) {
      // Passes launch = false, so asking for a name does not start a writer.
      doc = _get_word(false).get("ActiveDocument").as_object();
    }
    return doc.get("Name").as_text();
  } catch (const std::exception &e) {
    // Naming the document never undoes the insertion it follows.
    log().debug("读不到文档名：%s", e.what());
    return "";
  }
}

std::string build_equation_docx(std::string_view omml) {
  // Done first, so unusable OMML throws before a file exists.
  std::string para = _omml_para(omml);
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string path;
  for (int attempt = 0;; ++attempt) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      throw errors::OsError(EIO, "随机数不可用");
    std::string name = "qblsuite_eq_";
    // sizeof counts the closing NUL, so the divisor is 37, the number of letters, digits and
    // underscore. Byte 40 gives index 3, the letter d.
    for (unsigned char b : bytes)
      name += ALPHABET[b % (sizeof ALPHABET - 1)];
    path = (fs::path(qbl_paths::temp_dir()) / (name + ".docx")).string();
    // O_EXCL makes the call fail when the name exists, so creating the file also claims the name.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a taken name is tried again. Attempts 0 to 100 may collide; a collision on attempt 101
    // is thrown like any other error.
    if (errno != EEXIST || attempt > 100)
      throw errors::OsError(errno, "无法创建 " + path, path);
  }
  {
    // Registered before the content is written, so cleanup_files also finds the file when
    // write_zip fails.
    std::lock_guard lock(state().mu);
    state().temp_files.insert(path);
  }
  std::string document;
  document.append(EQ_DOC_HEAD).append(para).append(EQ_DOC_TAIL);
  write_zip(path, {{"[Content_Types].xml", std::string(_CT_XML)},
                   {"_rels/.rels", std::string(_RELS_XML)},
                   {"word/document.xml", document}});
  return path;
}

} // namespace qbl::docpaste
