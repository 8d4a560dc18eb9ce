// The user's files as the built program meets them: a deck another program replaces while it
// is open, a document or deck the user made read-only, a history with a hand-damaged entry, a
// FIFO where the program reads a file, and request values of the wrong type or length.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "office/tests/deck_fixture.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace df = qbl::deckfixture;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;
using qbl::testing_support::slurp;

namespace {

const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";
const std::string TOKEN(64, 'h');

fs::path home_for(const std::string &name) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-heldfiles-" + name);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  return home;
}

// A deck of one text box per slide, each saying which page it is.
void write_pages(const fs::path &file, const std::vector<std::string> &pages) {
  std::vector<std::vector<std::string>> slides;
  for (const auto &page : pages)
    slides.push_back({df::text_box(2, "正文", 100, 100, 500, 100, {page})});
  df::write_deck(TEMPLATE, file.string(), slides);
}

void write_docx(const fs::path &file, const std::string &text) {
  qbl::zipfile::write(
      file.string(),
      {{"word/document.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
        "<w:r><w:t>" +
            text + "</w:t></w:r></w:p></w:body></w:document>"}});
}

// The slides' XML of a saved deck, in slide order; empty when it does not read.
std::vector<std::string> slides_of(const fs::path &deck) {
  std::vector<std::string> out;
  try {
    qbl::zipfile::Reader z(deck.string());
    for (int n = 1;; ++n) {
      auto xml = z.read("ppt/slides/slide" + std::to_string(n) + ".xml");
      if (!xml)
        return out;
      out.push_back(*xml);
    }
  } catch (const std::exception &) {
    return {};
  }
}

Reply call(int port, const std::string &method, const std::string &path, const std::string &body,
           const std::string &type = "application/json", int seconds = 120) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (method == "POST")
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return qbl::testhttp::exchange(port, req + "\r\n" + body, "127.0.0.1", seconds);
}

Reply post(int port, const std::string &path, const J &body) {
  return call(port, "POST", path, body.dump());
}

bool holds_equation(const std::vector<std::string> &slides) {
  for (const auto &s : slides)
    if (s.find("oMath") != std::string::npos)
      return true;
  return false;
}

struct Started {
  fs::path home;
  std::unique_ptr<qbl::testprogram::Program> program;
  int port = 0;
  explicit Started(fs::path h, int seconds = 60) : home(std::move(h)) {
    program = std::make_unique<qbl::testprogram::Program>(home);
    port = program->wait_ready(seconds);
  }
  ~Started() {
    program.reset();
    std::error_code ec;
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto &e : fs::recursive_directory_iterator(home, ec))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(home, ec);
  }
  std::string log() const { return qbl::testprogram::read_log(home).substr(0, 3000); }
};

} // namespace

// Another program saves a version of three slides over the open deck, in place or by a rename:
// the next insertion goes into that version, and its third slide stays.
TEST(HeldFiles, ADeckReplacedWhileOpenKeepsTheReplacementAtTheNextInsertion) {
  for (const bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "renamed over" : "saved over in place");
    const fs::path home = home_for("replaced-deck");
    const fs::path deck = home / "officesim" / "讲义.pptx";
    write_pages(deck, {"第一页", "第二页"});
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    const Reply first = post(s.port, "/insert", J{{"latex", "a+b"}});
    ASSERT_EQ(first.status, 200) << first.body << s.log();
    ASSERT_EQ(slides_of(deck).size(), 2u);

    const fs::path other = s.home / "other.pptx";
    write_pages(other, {"别人的第一页", "别人的第二页", "别人加的第三页"});
    if (by_rename) {
      fs::rename(other, deck);
    } else {
      std::ofstream(deck, std::ios::binary | std::ios::trunc) << slurp(other);
      fs::remove(other);
    }
    const Reply put = post(s.port, "/insert", J{{"latex", "x^2"}});
    const auto slides = slides_of(deck);
    ASSERT_EQ(slides.size(), 3u) << put.body;
    EXPECT_NE(slides[2].find("别人加的第三页"), std::string::npos);
    EXPECT_NE(slides[0].find("别人的第一页"), std::string::npos);
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_TRUE(holds_equation(slides)) << "the insertion went into the replacement";
  }
}

// A document or deck the user made read-only (0444) is never saved over: the insertion is
// refused in words that say so, and the file keeps its bytes and its mode.
TEST(HeldFiles, AReadOnlyDocumentOrDeckIsRefusedAndLeftAsItWas) {
  struct Case {
    const char *route, *file;
  };
  for (const Case c : {Case{"/insert_word", "讲义.docx"}, Case{"/insert", "讲义.pptx"}}) {
    SCOPED_TRACE(c.route);
    const fs::path home = home_for("read-only");
    const fs::path file = home / "officesim" / c.file;
    if (fs::path(c.file).extension() == ".docx")
      write_docx(file, "只读的讲义");
    else
      write_pages(file, {"只读的一页"});
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = slurp(file);
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    const Reply r = post(s.port, c.route, J{{"latex", "x^2"}});
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_GE(r.status, 400) << r.body;
    const J reply = r.j();
    ASSERT_TRUE(reply.is_object()) << r.body;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find("只读"), std::string::npos) << r.body;
    EXPECT_EQ(slurp(file), before) << "the file is untouched";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
}

// One hand-damaged entry ({"id": 5, "latex": 7}) among twenty: deleting entries after it, before
// it, and the damaged one itself by its number all work.
TEST(HeldFiles, HistoryEntriesAreDeletedAroundAHandDamagedOne) {
  const fs::path home = home_for("history");
  J items = J::array();
  for (int i = 1; i <= 20; ++i)
    items.push_back(i == 5 ? J{{"id", 5}, {"latex", 7}}
                           : J{{"id", std::to_string(i)},
                               {"latex", "x_{" + std::to_string(i) + "}"},
                               {"action", "copy_latex"},
                               {"engine", ""},
                               {"t", 1700000000.0 + i}});
  std::ofstream(home / "history.json") << J{{"next_id", 21}, {"items", items}}.dump();
  Started s(home);
  ASSERT_GT(s.port, 0) << s.log();
  for (const char *id : {"12", "20", "1", "5"}) {
    const Reply r = post(s.port, "/history/delete", J{{"id", id}});
    EXPECT_EQ(r.status, 200) << id << " " << r.body;
  }
  EXPECT_EQ(post(s.port, "/history/delete", J{{"id", "12"}}).status, 404);
  const Reply list = call(s.port, "GET", "/history?limit=100", "");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.j()["items"].size(), 16u) << list.body;
}

// A FIFO where the program reads or appends to a file is never opened: at start it is set
// aside or read as empty, as a folder in its place is, and the program comes up (the log itself,
// like a folder in its place, ends the start in its own words); on the clipboard route it reads
// as an empty clipboard. The program ends on SIGTERM or by itself, never held in open().
TEST(HeldFiles, AFifoWhereAFileIsReadHoldsNeitherTheStartNorARoute) {
  struct Case {
    const char *name;
    bool starts;
  };
  for (const Case c :
       {Case{"logs/quorbel.log", false}, Case{"logs/crash.log", true}, Case{"config.json", true},
        Case{"history.json", true}, Case{"officesim/scene.json", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_for("fifo");
    fs::create_directories((home / c.name).parent_path());
    fs::remove(home / c.name);
    ASSERT_EQ(::mkfifo((home / c.name).c_str(), 0600), 0);
    Started s(home, 30);
    if (!c.starts) {
      EXPECT_EQ(s.port, 0);
      EXPECT_EQ(s.program->stop(), 1) << "the start ended in its own words";
      continue;
    }
    EXPECT_GT(s.port, 0) << "the start is not held by " << c.name;
    if (s.port > 0) {
      EXPECT_EQ(call(s.port, "GET", "/api/info", "", "", 30).status, 200);
    }
    EXPECT_NE(s.program->stop(), -2) << "SIGTERM ends it";
  }

  Started s(home_for("fifo-clipboard"));
  ASSERT_GT(s.port, 0) << s.log();
  const fs::path store = s.home / "run" / "clipboard.json";
  fs::remove(store);
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  const Reply r = call(s.port, "POST", "/recognize_clipboard", "{}", "application/json", 30);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "no_image") << r.body;
  EXPECT_NE(s.program->stop(), -2) << "SIGTERM ends it";
}

// A folder where the program keeps a lock file (the single instance's, the history's) is set aside
// as a damaged file is: the program starts, and the history it guards takes and lists a formula.
TEST(HeldFiles, AFolderWhereALockFileGoesIsSetAside) {
  const fs::path home = home_for("lockdirs");
  const fs::path locks[] = {home / "run" / "Local_Quorbel.Singleton.lock",
                            home / "history.json.lock"};
  for (const auto &lock : locks)
    fs::create_directories(lock / "inside");
  Started s(home);
  ASSERT_GT(s.port, 0) << s.log();
  const Reply copied = post(s.port, "/copy_latex", J{{"latex", "a^2+b^2"}});
  EXPECT_EQ(copied.status, 200) << copied.body;
  const Reply list = call(s.port, "GET", "/history?limit=10", "");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.j()["items"].size(), 1u) << list.body;
  EXPECT_EQ(list.j()["items"][0]["latex"], "a^2+b^2");
  for (const auto &lock : locks)
    EXPECT_FALSE(fs::is_directory(lock)) << lock;
}

// Values of the wrong type are bad input (400), never an outdated model (503 stale); a length
// of more digits than a number holds is a body over the bound (413).
TEST(HeldFiles, WrongTypesAreBadInputAndAnEndlessLengthIsTooLarge) {
  const fs::path home = home_for("types");
  write_docx(home / "officesim" / "讲义.docx", "第一段文字");
  write_pages(home / "officesim" / "讲义.pptx", {"第一页"});
  Started s(home);
  ASSERT_GT(s.port, 0) << s.log();
  struct Case {
    const char *path;
    J body;
  };
  const Case cases[] = {
      {"/api/doc/locate", J{{"para", 0}, {"index", 1}, {"revision", J::array()}}},
      {"/api/doc/backspace", J{{"para", 0}, {"index", 1}, {"revision", J::object()}}},
      {"/api/doc/locate", J{{"para", J::array({0})}, {"index", 1}}},
      {"/api/mirror/insert", J{{"latex", "x"}, {"para", J::array({0})}, {"index", 1}}},
      {"/api/mirror/insert", J{{"latex", "x"}, {"para", 0}, {"index", 1}, {"revision", true}}},
      {"/api/ppt/move", J{{"ids", J::array({J::array({2})})}, {"dx", 5}}},
      {"/api/ppt/move", J{{"ids", J::array({2})}, {"dx", 5}, {"revision", J::array()}}},
      {"/api/ppt/delete", J{{"ids", J::array({2})}, {"slide", 1}, {"revision", J::object()}}},
  };
  for (const auto &c : cases) {
    const Reply r = post(s.port, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.dump() << " " << r.body;
    EXPECT_EQ(r.code(), "bad_input") << c.path << " " << c.body.dump() << " " << r.body;
  }
  for (const std::string length : {"9999999999999999999", "100000000000000000000000000000"}) {
    const Reply r =
        qbl::testhttp::exchange(s.port,
                                "POST /insert HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                    length + "\r\n\r\n{}",
                                "127.0.0.1", 30);
    EXPECT_EQ(r.status, 413) << length << " " << r.body;
    EXPECT_EQ(r.code(), "too_large") << r.body;
    EXPECT_EQ(r.j().value("error", ""), "上传的内容太大（超过 16 MB）") << r.body;
  }
}
