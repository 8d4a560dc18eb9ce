// Real users' office files through the built program, as a paired tablet uses it: each .docx and
// .pptx of a folder is dropped into the documents folder of a running program, mirrored, tapped
// across, inserted into, backspaced and undone; the saved file is then compared part by part with
// the original and opened in LibreOffice. A crash dump or an ERROR line the program wrote while a
// file ran, or at its exit, fails that file; a damaged file the program refuses in its words, and
// leaves as it was, fails nothing. One line per file that fails or is refused, a table of
// counts, and a non-zero exit when any failed.
// Usage: realfiles DIR [--jobs N] [--per-program K] [--program EXE] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/http_exchange.h"
#include "app/tests/program.h"
#include "foundation/logsetup.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/text.h"
#include "support/xml.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TOKEN(64, 'c'); // a pairing token is hex
constexpr int STEP_SECONDS = 30;  // a step that takes longer is a hang

// What became of one file; `failure` empty when it held or was rightly refused.
struct Outcome {
  fs::path file;
  std::string kind;    // "docx" or "pptx"
  std::string failure; // crash, hang, error, 5xx, refused, changed, malformed, unopenable
  std::string detail;
  bool opened = false;
  bool refused = false; // the program would not open it
  std::string reason;   // of a right refusal: "damaged" or "too-large"
  fs::path saved;       // the file as the program left it
};

struct Options {
  fs::path dir;
  int jobs = 2;
  int per_program = 4;
  std::string program = qbl::testprogram::EXE;
  bool keep = false;
};

// A step that could not go on: the failure it counts as.
struct Stop {
  std::string failure, detail;
};

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A large-file pointer left where the file was (Git LFS, git-annex): a few lines of text that
// say so.
bool is_pointer(const fs::path &p) {
  std::error_code ec;
  if (fs::file_size(p, ec) > 1024 || ec)
    return false;
  const std::string head = read_file(p);
  return head.starts_with("version https://git-lfs.github.com/spec/v1\n") ||
         head.starts_with("/annex/objects/");
}

std::string first_line(const std::string &s, std::size_t max = 160) {
  std::string out = s.substr(0, s.find('\n'));
  return out.size() > max ? out.substr(0, max) + "…" : out;
}

// Where a look at a growing file ended: the file (its inode) and the offset in it.
struct Mark {
  ino_t ino = 0;
  std::uintmax_t at = 0;
};

ino_t inode_of(const fs::path &p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file's bytes from `at` on, and its inode; empty when it cannot be opened.
std::pair<std::string, ino_t> read_from(const fs::path &p, std::uintmax_t at) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  struct stat st {};
  ::fstat(fd, &st);
  std::string out;
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {out, st.st_ino};
}

// The whole lines the program's log gained since the mark, across its rotations (the marked
// file renamed to quorbel.log.N): the rest of the marked file, then each newer one whole. A line
// still being written is left for the next look.
std::string log_since(const fs::path &log, Mark &mark) {
  std::vector<fs::path> chain; // oldest first
  for (int i = qbl::logsetup::BACKUPS; i >= 1; --i)
    chain.push_back(log.string() + "." + std::to_string(i));
  chain.push_back(log);
  std::size_t from = 0;
  bool found = false;
  for (std::size_t i = 0; i < chain.size() && mark.ino; ++i)
    if (inode_of(chain[i]) == mark.ino) {
      from = i;
      found = true;
    }
  std::string out;
  for (std::size_t i = from; i < chain.size(); ++i) {
    const std::uintmax_t start = found && i == from ? mark.at : 0;
    auto [text, ino] = read_from(chain[i], start);
    if (i + 1 == chain.size()) {
      text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
      if (ino)
        mark = {ino, start + text.size()};
    }
    out += text;
  }
  return out;
}

// The first line of the log text logged at ERROR or CRITICAL, without its time; "" when none.
// A line reads "2024-05-06 07:08:09,123 LEVEL [thread] logger: message".
std::string error_line(const std::string &text) {
  constexpr std::size_t LEVEL_AT = 24;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() <= LEVEL_AT || line[LEVEL_AT - 1] != ' ' || line[4] != '-')
      continue;
    const std::string level = line.substr(LEVEL_AT, line.find(' ', LEVEL_AT) - LEVEL_AT);
    if (level == "ERROR" || level == "CRITICAL")
      return line.substr(LEVEL_AT);
  }
  return {};
}

// The program's crash log read by launches: each start writes a heading ("===== <time> 进程启动
// pid=N =====") and a fatal signal writes its dump under it. What a launch holds besides its
// heading, by heading ("" for what comes before the first).
std::map<std::string, std::string> dumps_by_launch(const std::string &text) {
  std::map<std::string, std::string> out;
  std::string launch;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.starts_with("===== ") && line.find(" 进程启动 pid=") != std::string::npos &&
        line.ends_with(" ====="))
      launch = line;
    else if (!line.empty())
      out[launch] += line + "\n";
  }
  return out;
}

// One running program and the calls a tablet makes to it.
class Session {
public:
  Session(const fs::path &home, const Options &o) : home_(home), opt_(o) { start(); }

  void start() {
    fs::create_directories(home_ / "officesim");
    std::ofstream(home_ / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    program_ = std::make_unique<qbl::testprogram::Program>(home_, std::vector<std::string>{},
                                                           opt_.program);
    port_ = program_->wait_ready(120);
  }
  bool up() const { return port_ != 0; }
  void restart() {
    program_.reset();
    start();
  }
  // Whether the program still runs (not ended, not a zombie).
  bool alive() const {
    std::ifstream in("/proc/" + std::to_string(program_->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  int stop() { return program_->stop(); }
  const fs::path &home() const { return home_; }

  // What the program wrote since the last look that says it failed: a crash dump in its crash
  // log, else a line of its log at ERROR or CRITICAL.
  std::optional<Stop> faults() {
    std::optional<Stop> found;
    for (const auto &[launch, dump] : dumps_by_launch(read_file(home_ / "logs" / "crash.log"))) {
      std::size_t &seen = dumps_seen_[launch];
      if (dump.size() > seen && !found)
        found = Stop{"crash", "crash.log: " + first_line(dump.substr(seen))};
      seen = std::max(seen, dump.size());
    }
    const std::string error = error_line(log_since(home_ / "logs" / "quorbel.log", log_mark_));
    if (!found && !error.empty())
      found = Stop{"error", "the log: " + first_line(error)};
    return found;
  }

  // One call; a Stop for a crash, a hang or a 5xx other than busy.
  Reply call(const std::string &method, const std::string &path, const J &body = {}) {
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\nX-QBL-Token: " + TOKEN + "\r\n";
    const std::string b = body.is_null() ? std::string() : body.dump();
    if (method == "POST")
      req +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) + "\r\n";
    req += "\r\n" + b;
    Reply r = qbl::testhttp::exchange(port_, req, "127.0.0.2", STEP_SECONDS);
    if (r.status == 0) {
      if (!alive())
        throw Stop{"crash", method + " " + path + ": the program ended (" + exit_text() + ")"};
      throw Stop{"hang",
                 method + " " + path + ": no reply within " + std::to_string(STEP_SECONDS) + " s"};
    }
    if (r.status >= 500 && r.status != 503)
      throw Stop{"5xx",
                 method + " " + path + ": " + std::to_string(r.status) + " " + first_line(r.body)};
    return r;
  }
  // The call asked again while the program answers busy (503), for at most STEP_SECONDS.
  Reply settled(const std::string &method, const std::string &path, const J &body = {}) {
    const auto until = Clock::now() + std::chrono::seconds(STEP_SECONDS);
    Reply r = call(method, path, body);
    while (r.status == 503 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      r = call(method, path, body);
    }
    if (r.status == 503)
      throw Stop{"hang", method + " " + path + ": busy (503) for " + std::to_string(STEP_SECONDS) +
                             " s: " + first_line(r.body)};
    return r;
  }
  // A call that must succeed.
  J ok(const std::string &method, const std::string &path, const J &body = {}) {
    Reply r = settled(method, path, body);
    if (r.status != 200)
      throw Stop{"refused",
                 method + " " + path + ": " + std::to_string(r.status) + " " + first_line(r.body)};
    return r.j();
  }

  // Drops the file into the documents folder under `name` and waits for the log to say it
  // opened (true) or was refused (false, the reason in `why`).
  bool drop(const fs::path &file, const std::string &name, std::string &why) {
    const std::string tag = qbl::digest::doc_tag(name);
    const fs::path part = home_ / (name + ".part");
    fs::copy_file(file, part, fs::copy_options::overwrite_existing);
    fs::rename(part, home_ / "officesim" / name);
    const std::string opened = "文档已打开：" + tag, refused = "文档打不开，先跳过：" + tag;
    const auto until = Clock::now() + std::chrono::seconds(STEP_SECONDS);
    while (Clock::now() < until) {
      const std::string log = qbl::testprogram::read_log(home_);
      if (log.find(opened) != std::string::npos)
        return true;
      if (auto at = log.find(refused); at != std::string::npos) {
        at += refused.size();
        why = log.substr(at, log.find('\n', at) - at);
        return false;
      }
      if (!alive())
        throw Stop{"crash", "opening it: the program ended (" + exit_text() + ")"};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw Stop{"hang", "not opened nor refused within " + std::to_string(STEP_SECONDS) + " s"};
  }

  std::string exit_text() {
    const int code = program_->stop();
    return code == -1 ? "killed by a signal" : "exit code " + std::to_string(code);
  }

private:
  fs::path home_;
  const Options &opt_;
  std::unique_ptr<qbl::testprogram::Program> program_;
  int port_ = 0;
  std::map<std::string, std::size_t> dumps_seen_; // bytes of each launch's dump already told
  Mark log_mark_;
};

// --- the document ---------------------------------------------------------------------------

struct Para {
  long pi;
  long length; // characters the tablet draws, a formula or picture as one
  bool in_table;
};

void collect_paras(const J &v, bool in_table, std::vector<Para> &out) {
  if (v.is_array()) {
    for (const auto &e : v)
      collect_paras(e, in_table, out);
    return;
  }
  if (!v.is_object())
    return;
  if (v.value("t", "") == "para" && v.contains("pi") && v["pi"].is_number()) {
    long n = 0;
    if (v.contains("items") && v["items"].is_array())
      for (const auto &item : v["items"])
        n += item.value("t", "") == "text"
                 ? static_cast<long>(qbl::text::decode(item.value("s", "")).size())
                 : 1;
    out.push_back({v["pi"].get<long>(), n, in_table});
  }
  const bool table = in_table || v.value("t", "") == "table";
  for (const auto &[key, e] : v.items())
    if (e.is_structured())
      collect_paras(e, table, out);
}

// The model once it is the writer's own layout.
J doc_model(Session &s) {
  const auto until = Clock::now() + std::chrono::seconds(STEP_SECONDS);
  for (;;) {
    J m = s.ok("GET", "/api/doc/model?vseq=0");
    if (m.value("cached", false) || Clock::now() > until)
      return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Every n-th of the paragraphs and all the firsts, lasts and table cells, up to some 40 taps.
std::vector<Para> to_tap(const std::vector<Para> &all) {
  std::vector<Para> out;
  std::set<long> seen;
  auto add = [&](const Para &p) {
    if (seen.insert(p.pi).second)
      out.push_back(p);
  };
  const std::size_t n = all.size();
  for (std::size_t i = 0; i < n && i < 8; ++i)
    add(all[i]);
  for (std::size_t i = n > 4 ? n - 4 : 0; i < n; ++i)
    add(all[i]);
  int cells = 0;
  for (const auto &p : all)
    if (p.in_table && cells++ < 12)
      add(p);
  const std::size_t step = std::max<std::size_t>(1, n / 16);
  for (std::size_t i = 0; i < n; i += step)
    add(all[i]);
  return out;
}

void run_document(Session &s) {
  J m = doc_model(s);
  s.settled("GET", "/api/mirror/frame");
  s.settled("GET", "/api/mirror/meta");
  std::vector<Para> paras;
  collect_paras(m.value("blocks", J::array()), false, paras);
  std::set<long> contents; // a formula tapped there goes into a paragraph of its own
  for (const Para &p : to_tap(paras)) {
    Reply tap = s.settled(
        "POST", "/api/doc/locate",
        {{"para", p.pi}, {"index", p.length / 2}, {"skip", 0}, {"revision", m["revision"]}});
    if (tap.status == 200 && tap.j().value("place", "") == "after_contents")
      contents.insert(p.pi);
  }
  if (paras.empty())
    throw Stop{"refused", "the model shows no paragraph"};
  // the first body paragraph with text outside the contents, else the first of all
  Para target = paras.front();
  for (const auto &p : paras)
    if (!p.in_table && p.length > 0 && !contents.count(p.pi)) {
      target = p;
      break;
    }
  // the first in the paragraph's middle, the second at its start, where no formula is padded
  // with a space (one right behind another formula is, and backspace leaves the space)
  s.ok("POST", "/api/mirror/insert",
       {{"latex", "x^2"},
        {"para", target.pi},
        {"index", target.length / 2},
        {"revision", m["revision"]}});
  if (target.length == 0) { // an empty paragraph: the formula alone, and undo takes it
    s.ok("POST", "/api/mirror/undo", J::object());
    doc_model(s);
    return;
  }
  m = doc_model(s);
  J second = s.ok(
      "POST", "/api/mirror/insert",
      {{"latex", "\\frac{a}{b}"}, {"para", target.pi}, {"index", 0}, {"revision", m["revision"]}});
  const J caret = second.value("caret", J::object());
  s.ok("POST", "/api/doc/backspace",
       {{"para", caret.value("para", target.pi)},
        {"index", caret.value("index", 0L)},
        {"skip", caret.value("skip", 0L)}});
  // backspace took the formula just put in: nothing is left to undo, and the writer says so
  Reply undo = s.settled("POST", "/api/mirror/undo", J::object());
  if (undo.status != 200 && undo.code() != "no_last")
    throw Stop{"refused", "POST /api/mirror/undo: " + std::to_string(undo.status) + " " +
                              first_line(undo.body)};
  doc_model(s);
}

// --- the deck -------------------------------------------------------------------------------

J deck_state(Session &s, const std::string &name) {
  const auto until = Clock::now() + std::chrono::seconds(STEP_SECONDS);
  for (;;) {
    Reply r = s.settled("GET", "/api/ppt/state?wait=0");
    if (r.status == 409 && r.code() == "slide_gone")
      return J{{"count", 0}, {"name", name}}; // a deck of no slides says so
    if (r.status != 200)
      throw Stop{"refused",
                 "GET /api/ppt/state: " + std::to_string(r.status) + " " + first_line(r.body)};
    J st = r.j();
    if (st.value("name", "") == name)
      return st;
    if (Clock::now() > until)
      throw Stop{"hang", "the slide state names " + st.value("name", "") + ", not the deck"};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void run_deck(Session &s, const std::string &name) {
  J st = deck_state(s, name);
  s.settled("GET", "/api/ppt/image");
  const long count = st.value("count", 0L);
  const long visit = std::min<long>(count, 3);
  J first_text, blank;
  for (long slide = 1; slide <= visit; ++slide) {
    J list = s.ok("GET", "/api/ppt/shapes");
    const double w = list.value("w", 960.0), h = list.value("h", 540.0);
    struct Box {
      double l, t, w, h;
    };
    std::vector<Box> boxes;
    for (const auto &e : list.value("shapes", J::array())) {
      const Box b{e.value("l", 0.0), e.value("t", 0.0), e.value("w", 0.0), e.value("h", 0.0)};
      boxes.push_back(b);
      if (!e.value("has_text", false) || w <= 0 || h <= 0)
        continue;
      J at = s.settled("POST", "/api/ppt/locate",
                       {{"x", std::clamp((b.l + b.w / 2) / w, 0.0, 1.0)},
                        {"y", std::clamp((b.t + b.h / 2) / h, 0.0, 1.0)}})
                 .j();
      if (slide == 1 && first_text.is_null() && at.value("kind", "") == "text")
        first_text = at;
    }
    // a spot no shape covers
    for (int i = 1; i < 10; ++i)
      for (int k = 1; k < 10; ++k) {
        const double x = w * i / 10, y = h * k / 10;
        const bool free = std::none_of(boxes.begin(), boxes.end(), [&](const Box &b) {
          return x >= b.l && x <= b.l + b.w && y >= b.t && y <= b.t + b.h;
        });
        if (free && (slide > 1 || blank.is_null())) {
          J at = s.settled("POST", "/api/ppt/locate", {{"x", x / w}, {"y", y / h}}).j();
          if (slide == 1)
            blank = at;
          i = k = 10;
        }
      }
    if (slide < visit) {
      s.ok("POST", "/api/ppt/goto", {{"delta", 1}});
      deck_state(s, name);
    }
  }
  if (visit > 1) {
    s.ok("POST", "/api/ppt/goto", {{"delta", 1 - visit}});
    deck_state(s, name);
  }
  if (count == 0)
    return;
  if (!first_text.is_null())
    s.ok("POST", "/api/ppt/insert", {{"latex", "x^2"}, {"target", first_text}});
  s.ok("POST", "/api/ppt/insert",
       {{"latex", "\\frac{a}{b}"}, {"target", blank.is_null() ? J::object() : blank}});
  s.ok("POST", "/api/ppt/undo", J::object());
  deck_state(s, name);
}

// --- what the save changed ------------------------------------------------------------------

constexpr const char *MATH_NS[] = {"http://schemas.openxmlformats.org/officeDocument/2006/math",
                                   "http://purl.oclc.org/ooxml/officeDocument/math"};

bool is_math(const xmlNode *n) {
  const auto ns = qbl::xml::ns_of(n);
  const auto local = qbl::xml::local_name(n);
  for (const char *m : MATH_NS)
    if (ns == m && (local == "oMath" || local == "oMathPara"))
      return true;
  // a slide's equation: a14:m, and the AlternateContent that holds it with its picture
  return local == "AlternateContent" ||
         (local == "m" && ns == "http://schemas.microsoft.com/office/drawing/2010/main");
}

// A paragraph's content as it reads: runs of one formatting taken as one (a writer splits a run
// where a bookmark goes), the bookmark that marks the tablet's place left out, and the formulas
// left out (counted in `formulas`).
struct Reading {
  std::string text;
  std::string format; // of the run being read
  bool in_run = false;
  int formulas = 0;
  std::set<std::string> anchors; // ids of the place-marking bookmark
};

void read_content(const xmlNode *n, Reading &r);

// An attribute's value by its local name, whatever its namespace.
std::string prop(const xmlNode *n, std::string_view local) {
  for (const xmlAttr *a = n->properties; a; a = a->next)
    if (local == reinterpret_cast<const char *>(a->name)) {
      xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
      std::string out = v ? reinterpret_cast<const char *>(v) : "";
      xmlFree(v);
      return out;
    }
  return {};
}

void read_element(const xmlNode *c, Reading &r) {
  const auto local = qbl::xml::local_name(c);
  if (is_math(c)) {
    ++r.formulas;
    return;
  }
  if (local == "bookmarkStart" && prop(c, "name") == "_QBL_Anchor") {
    r.anchors.insert(prop(c, "id"));
    return;
  }
  if (local == "bookmarkEnd" && r.anchors.count(prop(c, "id")))
    return;
  if (local == "r") {
    const xmlNode *rpr = nullptr;
    for (const xmlNode *k = c->children; k; k = k->next)
      if (k->type == XML_ELEMENT_NODE && qbl::xml::local_name(k) == "rPr")
        rpr = k;
    const std::string format = rpr ? qbl::xml::serialize(rpr) : "";
    std::string content;
    for (const xmlNode *k = c->children; k; k = k->next) {
      if (k->type != XML_ELEMENT_NODE || k == rpr)
        continue;
      const auto name = qbl::xml::local_name(k);
      if (name == "t" || name == "instrText")
        content += qbl::xml::text(k);
      else if (is_math(k))
        ++r.formulas;
      else
        content += "<" + std::string(name) + ">";
    }
    if (content.empty())
      return; // an empty run shows nothing
    if (!r.in_run || format != r.format)
      r.text += "\n[run " + format + "]";
    r.in_run = true;
    r.format = format;
    r.text += content;
    return;
  }
  r.in_run = false;
  r.text += "<" + std::string(local);
  for (const xmlAttr *a = c->properties; a; a = a->next)
    r.text += " " + std::string(reinterpret_cast<const char *>(a->name)) + "=" +
              prop(c, reinterpret_cast<const char *>(a->name));
  r.text += ">";
  read_content(c, r);
  r.text += "</" + std::string(local) + ">";
  r.in_run = false;
}

void read_content(const xmlNode *n, Reading &r) {
  for (const xmlNode *c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE)
      read_element(c, r);
}

struct Paragraph {
  std::string reads;
  int formulas;
};

// The part's paragraphs (local name "p", outermost) in order, each as it reads.
void paragraphs(const xmlNode *n, std::vector<Paragraph> &out) {
  for (const xmlNode *c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || is_math(c))
      continue;
    if (qbl::xml::local_name(c) == "p") {
      Reading r;
      read_content(c, r);
      out.push_back({std::move(r.text), r.formulas});
    } else {
      paragraphs(c, out);
    }
  }
}

std::optional<std::vector<Paragraph>> paragraphs_of(const std::string &part) {
  try {
    auto doc = qbl::xml::parse_strict_unbounded(part);
    std::vector<Paragraph> out;
    paragraphs(reinterpret_cast<const xmlNode *>(doc.get()), out);
    return out;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// A start tag of the text that holds one attribute (or namespace declaration) twice, which no
// XML reader need accept: "" when none does.
std::string repeated_attribute(const std::string &text) {
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] == '/' || text[at + 1] == '!' || text[at + 1] == '?')
      continue;
    std::size_t i = at + 1;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
           text[i] != '>' && text[i] != '/')
      ++i;
    const std::string tag = text.substr(at + 1, i - at - 1);
    std::set<std::string> names;
    while (i < text.size() && text[i] != '>') {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
      if (i >= text.size() || text[i] == '>' || text[i] == '/')
        break;
      const std::size_t eq = text.find('=', i);
      if (eq == std::string::npos)
        return {};
      std::string name = text.substr(i, eq - i);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
      std::size_t q = eq + 1;
      while (q < text.size() && std::isspace(static_cast<unsigned char>(text[q])))
        ++q;
      if (q >= text.size())
        return {};
      const std::size_t close = text.find(text[q], q + 1);
      if (close == std::string::npos)
        return {};
      if (!names.insert(name).second)
        return "<" + tag + "> holds " + name + " twice";
      i = close + 1;
    }
    at = i;
  }
  return {};
}

// Start and end tags in the text whose local name is one of `names`.
int tags_named(const std::string &text, const std::set<std::string> &names) {
  int n = 0;
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    std::size_t b = at + 1;
    if (b < text.size() && text[b] == '/')
      ++b;
    std::size_t e = b;
    while (e < text.size() && text[e] != ' ' && text[e] != '>' && text[e] != '/' &&
           text[e] != '\n' && text[e] != '\r' && text[e] != '\t')
      ++e;
    std::string name = text.substr(b, e - b);
    if (auto colon = name.find(':'); colon != std::string::npos)
      name = name.substr(colon + 1);
    n += names.count(name) ? 1 : 0;
  }
  return n;
}

// The differing stretch of two texts, taken at whole tags.
std::pair<std::string, std::string> between(const std::string &a, const std::string &b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p])
    ++p;
  if (p == a.size() && p == b.size())
    return {};
  const std::size_t tag_end = p == 0 ? std::string::npos : a.rfind('>', p - 1);
  p = tag_end == std::string::npos ? 0 : tag_end + 1;
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s])
    ++s;
  const std::size_t tag = a.find('<', a.size() - s);
  s = tag == std::string::npos ? 0 : a.size() - tag;
  return {a.substr(p, a.size() - p - s), b.substr(p, b.size() - p - s)};
}

// The package's main part, as its package relationships name it.
std::optional<std::string> main_part_of(const std::vector<qbl::zipfile::Member> &members) {
  for (const auto &m : members)
    if (m.name == "_rels/.rels") {
      const std::string type = "/officeDocument\"";
      if (auto at = m.data.find(type); at != std::string::npos) {
        const auto rel = m.data.rfind('<', at);
        const auto end = m.data.find('>', at);
        const std::string tag = m.data.substr(rel, end - rel);
        if (auto t = tag.find("Target=\""); t != std::string::npos) {
          std::string main = tag.substr(t + 8, tag.find('"', t + 8) - t - 8);
          if (main.starts_with("/"))
            main.erase(0, 1);
          return main;
        }
      }
    }
  return std::nullopt;
}

// What makes the file no package of its kind that a program should open as the user's: not a
// zip package at all, one the package reader refuses (entries named otherwise by other headers
// among them), a part that is not well-formed XML, no main part, or a main part of the other
// kind. "" when it reads whole.
std::string package_damage(const fs::path &file, bool deck) {
  std::ifstream in(file, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  if (std::string(head, 4) != std::string("PK\x03\x04", 4))
    return "it does not begin as a zip package";
  std::vector<qbl::zipfile::Member> members;
  try {
    members = qbl::zipfile::Reader(file.string()).read_all();
  } catch (const qbl::zipfile::BadPackage &e) {
    return "the package does not read: " + e.why;
  } catch (const std::exception &e) {
    return std::string("the package does not read: ") + e.what();
  }
  const std::string *types = nullptr;
  for (const auto &m : members) {
    if (m.name == "[Content_Types].xml")
      types = &m.data;
    if (!m.name.ends_with(".xml") && !m.name.ends_with(".rels"))
      continue;
    try {
      qbl::xml::parse_strict_unbounded(m.data);
    } catch (const std::exception &e) {
      return m.name + " is not well-formed XML: " + first_line(e.what());
    }
  }
  const auto main = main_part_of(members);
  if (!main ||
      std::none_of(members.begin(), members.end(), [&](const auto &m) { return m.name == *main; }))
    return "it has no main part";
  // the main part's content type names the kind of document
  const std::string part = "PartName=\"/" + *main + "\"";
  const std::size_t at = types ? types->find(part) : std::string::npos;
  if (at == std::string::npos)
    return {};
  const std::size_t open = types->rfind('<', at);
  const std::string tag = types->substr(open, types->find('>', at) - open);
  const bool is_deck = tag.find("presentationml") != std::string::npos ||
                       tag.find("ms-powerpoint") != std::string::npos;
  const bool is_doc =
      tag.find("wordprocessingml") != std::string::npos || tag.find("ms-word") != std::string::npos;
  if ((deck && !is_deck && is_doc) || (!deck && !is_doc && is_deck))
    return std::string("its main part is a ") + (deck ? "document's" : "deck's");
  return {};
}

// What of the saved package differs from the original beyond the target (the main document, or
// one slide): "" when nothing.
std::string outside_target(const fs::path &original, const fs::path &saved, bool deck) {
  std::vector<qbl::zipfile::Member> a, b;
  try {
    a = qbl::zipfile::Reader(original.string()).read_all();
    b = qbl::zipfile::Reader(saved.string()).read_all();
  } catch (const std::exception &e) {
    return std::string("the saved package does not read: ") + e.what();
  }
  std::map<std::string, const std::string *> now;
  for (const auto &m : b)
    now[m.name] = &m.data;
  for (const auto &m : b) {
    auto was = std::find_if(a.begin(), a.end(), [&](const auto &x) { return x.name == m.name; });
    if ((was == a.end() || was->data != m.data) &&
        (m.name.ends_with(".xml") || m.name.ends_with(".rels")))
      if (const std::string bad = repeated_attribute(m.data); !bad.empty())
        return "malformed: " + m.name + ": " + bad;
  }
  const std::string main_part = main_part_of(a).value_or("word/document.xml");
  std::string target;
  for (const auto &m : a) {
    auto it = now.find(m.name);
    if (it == now.end())
      return "lost part " + m.name;
    if (*it->second == m.data)
      continue;
    const bool slide = m.name.starts_with("ppt/slides/slide") && !m.name.ends_with(".rels");
    const bool main = !deck && m.name == main_part;
    if ((slide || main) && target.empty()) {
      target = m.name;
      continue;
    }
    if (m.name == "[Content_Types].xml" || m.name.ends_with(".rels"))
      continue; // a picture of the formula has its type and relationship
    return "changed part " + m.name;
  }
  for (const auto &m : b)
    if (std::none_of(a.begin(), a.end(), [&](const auto &x) { return x.name == m.name; }) &&
        m.name.find("/media/") == std::string::npos)
      return "added part " + m.name;
  if (target.empty())
    return {};
  std::string was, is;
  for (const auto &m : a)
    if (m.name == target)
      was = m.data;
  is = *now[target];
  const auto pa = paragraphs_of(was), pb = paragraphs_of(is);
  if (!pb)
    return target + " is no longer well-formed XML";
  // A body with no paragraph has the one a writer keeps, made when a tap or the formula goes
  // there, and kept empty when undo takes the formula.
  const bool made = !deck && pa && pa->empty() && pb->size() == 1 && pb->front().reads.empty();
  if (pa && !made) {
    if (pa->size() != pb->size())
      return target + " holds " + std::to_string(pb->size()) + " paragraphs, was " +
             std::to_string(pa->size());
    int gained = 0;
    for (std::size_t i = 0; i < pa->size(); ++i) {
      const Paragraph &x = (*pa)[i], &y = (*pb)[i];
      if (x.reads != y.reads) {
        auto shown = [](std::string t) {
          std::replace(t.begin(), t.end(), '\n', ' ');
          return t.size() > 160 ? t.substr(0, 160) + "…" : t;
        };
        return target + ": paragraph " + std::to_string(i + 1) + " reads \"" + shown(y.reads) +
               "\", was \"" + shown(x.reads) + "\"";
      }
      if (y.formulas < x.formulas)
        return target + ": paragraph " + std::to_string(i + 1) + " lost a formula";
      gained += y.formulas > x.formulas ? 1 : 0;
    }
    if (gained > (deck ? 2 : 1))
      return target + ": formulas went into " + std::to_string(gained) + " paragraphs";
  }
  if (!deck)
    return {};
  const auto [before, after] = between(was, is);
  if (tags_named(before, {"sp", "grpSp", "graphicFrame", "pic", "cxnSp"}) > 0)
    return target + ": the change reaches past the target shape: " + first_line(before, 120);
  return {};
}

// --- LibreOffice ----------------------------------------------------------------------------

// Whether LibreOffice opens the file: it converts it to its own format, in a profile of the
// caller's slot.
bool libreoffice_opens(const fs::path &file, const fs::path &slot, std::string &log) {
  const fs::path out = slot / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  fs::create_directories(slot / "home");
  const std::string format = lower(file.extension().string()) == ".pptx" ? "odp" : "odt";
  qbl::process::Spec spec;
  spec.argv = {"soffice",      "-env:UserInstallation=file://" + (slot / "profile").string(),
               "--headless",   "--norestore",
               "--convert-to", format,
               "--outdir",     out.string(),
               file.string()};
  spec.env = {{"HOME", (slot / "home").string()}};
  spec.timeout = 180;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto r = qbl::process::run(spec);
    const fs::path want = out / (file.stem().string() + "." + format);
    std::error_code ec;
    if (r.returncode == 0 && fs::exists(want, ec) && fs::file_size(want, ec) > 0)
      return true;
    log = "soffice exit " + std::to_string(r.returncode) + (r.timed_out ? " (timed out)" : "") +
          " " + first_line(r.err);
    if (fs::exists(slot / "profile" / "user"))
      break; // a first start on a fresh profile may end before it converts: once more then
  }
  return false;
}

// --- the run --------------------------------------------------------------------------------

// A refusal in the program's words of a file it is right to refuse is counted by its reason:
// one too large for its bounds, or one damaged, as the runner finds it too or as LibreOffice,
// which cannot open it either, does. Any other refusal fails the file.
void judge_refusal(Outcome &o, const fs::path &slot) {
  const std::string words = o.detail;
  if (words.starts_with("文件太大")) {
    o.reason = "too-large";
    return;
  }
  if (!words.starts_with("文件已损坏")) {
    o.failure = "refused";
    o.detail = "the program said: " + words;
    return;
  }
  const std::string damage = package_damage(o.file, o.kind == "pptx");
  std::string lo;
  if (!damage.empty()) {
    o.reason = "damaged";
    o.detail = words + " — " + damage;
  } else if (!libreoffice_opens(o.file, slot, lo)) {
    o.reason = "damaged";
    o.detail = words + " — LibreOffice cannot open it either";
  } else {
    o.failure = "refused";
    o.detail = "it reads whole and LibreOffice opens it; the program said: " + words;
  }
}

// The words of a refusal as the log gives them: "（文件已损坏：…）".
std::string refusal_words(const std::string &why) {
  const std::string open = "（", close = "）";
  std::string w = why;
  while (!w.empty() && std::isspace(static_cast<unsigned char>(w.back())))
    w.pop_back();
  if (w.starts_with(open))
    w.erase(0, open.size());
  if (w.ends_with(close))
    w.erase(w.size() - close.size());
  return w;
}

void run_batch(std::vector<Outcome *> batch, const fs::path &work, const Options &opt,
               const fs::path &slot) {
  auto session = std::make_unique<Session>(work / "home", opt);
  int n = 0;
  Outcome *last = nullptr; // the file the program now running ran last
  for (Outcome *o : batch) {
    if (!session->up()) {
      o->failure = "crash";
      o->detail = "the program did not start";
      session->restart();
      session->faults(); // told by this file already
      last = nullptr;
      continue;
    }
    last = o;
    const std::string name = "f" + std::to_string(++n) + "." + o->kind;
    const fs::path in_folder = session->home() / "officesim" / name;
    try {
      std::string why;
      if (!session->drop(o->file, name, why)) {
        o->refused = true;
        o->detail = refusal_words(why);
        if (read_file(in_folder) != read_file(o->file))
          throw Stop{"changed", "refused (" + o->detail + "), and the file is not left whole"};
      } else {
        o->opened = true;
        if (o->kind == "docx")
          run_document(*session);
        else
          run_deck(*session, name);
      }
    } catch (const Stop &stop) {
      o->failure = stop.failure;
      o->detail = stop.detail;
    } catch (const std::exception &e) {
      o->failure = "runner";
      o->detail = e.what();
    }
    if (auto fault = session->faults(); fault && o->failure.empty()) {
      o->failure = fault->failure;
      o->detail = fault->detail + " (while it ran)";
    }
    if (o->opened && fs::exists(in_folder)) {
      o->saved = work / ("saved-" + name);
      fs::copy_file(in_folder, o->saved, fs::copy_options::overwrite_existing);
    }
    if (o->failure == "crash" || o->failure == "hang") {
      session->restart(); // on the same folder: the names go on counting
      session->faults();  // the end of the program this file stopped
      last = nullptr;
    }
  }
  // What the program writes as it ends is the last file's: a dump or an error line then, or an
  // end by a signal, fails it.
  const int code = session->stop();
  std::optional<Stop> at_exit = session->faults();
  if (code == -1)
    at_exit = Stop{"crash", "ended by a signal"};
  else if (code == -2)
    at_exit = Stop{"hang", "not ended a minute after SIGTERM"};
  if (at_exit && last && last->failure.empty()) {
    last->failure = at_exit->failure;
    last->detail = at_exit->detail + " (at the program's exit)";
  }
  session.reset();

  for (Outcome *o : batch) {
    std::string lo;
    if (o->failure.empty() && o->opened && !o->saved.empty()) {
      const std::string change = outside_target(o->file, o->saved, o->kind == "pptx");
      if (change.starts_with("malformed: ")) {
        o->failure = "malformed";
        o->detail = change.substr(11);
      } else if (!change.empty()) {
        o->failure = "changed";
        o->detail = change;
      } else if (!libreoffice_opens(o->saved, slot, lo) && libreoffice_opens(o->file, slot, lo)) {
        o->failure = "unopenable";
        o->detail = "LibreOffice opens the original, not the saved file: " + lo;
      }
    } else if (o->refused && o->failure.empty()) {
      judge_refusal(*o, slot);
    }
  }
}

int usage() {
  std::fprintf(stderr, "usage: realfiles DIR [--jobs N] [--per-program K] [--program EXE] "
                       "[--keep]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  Options opt;
  opt.jobs = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--jobs")
      opt.jobs = std::atoi(value().c_str());
    else if (a == "--per-program")
      opt.per_program = std::atoi(value().c_str());
    else if (a == "--program")
      opt.program = value();
    else if (a == "--keep")
      opt.keep = true;
    else if (a.starts_with("--") || !opt.dir.empty())
      return usage();
    else
      opt.dir = a;
  }
  if (opt.dir.empty() || opt.jobs < 1 || opt.per_program < 1 || !fs::is_directory(opt.dir))
    return usage();
  signal(SIGPIPE, SIG_IGN);

  std::vector<Outcome> all;
  int pointers = 0;
  std::vector<fs::path> files;
  for (const auto &e : fs::recursive_directory_iterator(opt.dir))
    if (e.is_regular_file())
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto &p : files) {
    const std::string ext = lower(p.extension().string());
    if (ext != ".docx" && ext != ".pptx")
      continue;
    if (is_pointer(p)) {
      ++pointers; // the file itself is elsewhere
      continue;
    }
    Outcome o;
    o.file = p;
    o.kind = ext.substr(1);
    all.push_back(std::move(o));
  }

  char tmpl[] = "/tmp/qbl-realfiles-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path work = tmpl;
  std::vector<std::vector<Outcome *>> batches;
  for (const char *kind : {"docx", "pptx"}) {
    std::vector<Outcome *> b;
    for (auto &o : all)
      if (o.kind == kind) {
        b.push_back(&o);
        if (static_cast<int>(b.size()) == opt.per_program) {
          batches.push_back(std::move(b));
          b.clear();
        }
      }
    if (!b.empty())
      batches.push_back(std::move(b));
  }
  std::atomic<std::size_t> next{0};
  std::mutex print_mu;
  std::vector<std::thread> workers;
  for (int w = 0; w < opt.jobs; ++w)
    workers.emplace_back([&, w] {
      const fs::path slot = work / ("libreoffice-" + std::to_string(w));
      for (std::size_t i; (i = next++) < batches.size();) {
        const fs::path dir = work / ("batch-" + std::to_string(i));
        fs::create_directories(dir);
        run_batch(batches[i], dir, opt, slot);
        std::lock_guard lock(print_mu);
        for (const Outcome *o : batches[i])
          if (!o->failure.empty())
            std::printf("FAIL %-10s %s: %s\n", o->failure.c_str(), o->file.string().c_str(),
                        o->detail.c_str());
          else if (!o->reason.empty())
            std::printf("%-15s %s: %s\n", o->reason.c_str(), o->file.string().c_str(),
                        o->detail.c_str());
        std::fflush(stdout);
        if (!opt.keep)
          fs::remove_all(dir);
      }
    });
  for (auto &t : workers)
    t.join();

  const std::vector<std::string> columns = {
      "files", "held",    "damaged", "too-large", "crash",      "hang",  "error",
      "5xx",   "refused", "changed", "malformed", "unopenable", "runner"};
  std::printf("\n%-6s", "kind");
  for (const auto &c : columns)
    std::printf(" %10s", c.c_str());
  std::printf("\n");
  int failed = 0;
  for (const char *kind : {"docx", "pptx"}) {
    std::map<std::string, int> n;
    for (const auto &o : all) {
      if (o.kind != kind)
        continue;
      ++n["files"];
      if (!o.failure.empty())
        ++n[o.failure], ++failed;
      else if (!o.reason.empty())
        ++n[o.reason];
      else
        ++n["held"];
    }
    std::printf("%-6s", kind);
    for (const auto &c : columns)
      std::printf(" %10d", n[c]);
    std::printf("\n");
  }
  std::printf("(%d more were large-file pointers, not tried)\n", pointers);
  if (!opt.keep)
    fs::remove_all(work);
  else
    std::printf("work folder kept: %s\n", work.string().c_str());
  return failed ? 1 : 0;
}
