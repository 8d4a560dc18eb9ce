// The built program with files that leave the folder while they are shown, and replies that
// name the real cause: a deck or document deleted or renamed away under the tablet is gone for
// every route at once, a change sent as its file leaves is refused and never writes the file
// back, a refusal says what happened (too large, damaged, file gone, still opening) in a
// document's or a deck's words, and an insertion sent while the folder still opens waits for it.
#include "app/tests/picturedocs.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "office/tests/deck_fixture.h"
#include "support/digest.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace df = qbl::deckfixture;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;
using qbl::testing_support::slurp;

namespace {

const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";
const std::string TOKEN = [] {
  std::string t;
  for (int i = 0; i < 32; ++i)
    t += "5e";
  return t;
}();

fs::path home_for(const std::string &name) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-leftfiles-" + name);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  return home;
}

// A deck of one text box per page, each saying which page it is.
void write_deck(const fs::path &file, const std::vector<std::string> &pages) {
  std::vector<std::vector<std::string>> slides;
  for (const auto &page : pages)
    slides.push_back({df::text_box(2, "正文", 100, 100, 500, 100, {page})});
  df::write_deck(TEMPLATE, file.string(), slides);
}

void write_docx(const fs::path &file, const std::string &text, const std::string &styles = {}) {
  std::vector<qbl::zipfile::Member> members = {
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
       "<w:r><w:t>" +
           text + "</w:t></w:r></w:p></w:body></w:document>"}};
  if (!styles.empty())
    members.push_back({"word/styles.xml", styles});
  qbl::zipfile::write(file.string(), members);
}

// An XML part past what a program reads of one part (8 MB): the file is too large to open.
std::string oversized_part(const std::string &root) {
  return "<" + root + ">" + std::string(9u << 20, ' ') + "</" + root + ">";
}

Reply tablet(int port, const std::string &method, const std::string &path,
             const std::string &body = {}) {
  return qbl::testhttp::exchange(
      port, qbl::testhttp::tablet_request(port, method, path, TOKEN, body), "127.0.0.2", 120);
}

// The desktop page's call, from this PC.
Reply desk(int port, const std::string &path, const J &body) {
  const std::string text = body.dump();
  return qbl::testhttp::exchange(port,
                                 "POST " + path +
                                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + text,
                                 "127.0.0.1", 120);
}

// A form as the tablet posts a photo: each (name, value), a part named "image" as a file.
Reply tablet_form(int port, const std::string &path,
                  const std::vector<std::pair<std::string, std::string>> &parts) {
  const std::string b = "qblformboundary";
  std::string body;
  for (const auto &[name, value] : parts)
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
            (name == "image" ? "; filename=\"p.png\"\r\nContent-Type: image/png" : "") +
            "\r\n\r\n" + value + "\r\n";
  body += "--" + b + "--\r\n";
  return qbl::testhttp::exchange(
      port,
      qbl::testhttp::tablet_request(port, "POST", path, TOKEN, body,
                                    "multipart/form-data; boundary=" + b),
      "127.0.0.2", 180);
}

struct Started {
  fs::path home;
  std::unique_ptr<qbl::testprogram::Program> program;
  int port = 0;
  explicit Started(fs::path h, bool documents_open = true) : home(std::move(h)) {
    program = std::make_unique<qbl::testprogram::Program>(home);
    port = documents_open ? program->wait_ready() : program->wait_ready_line();
  }
  ~Started() {
    program.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string log() const { return qbl::testprogram::read_log(home).substr(0, 4000); }
  // Whether the log comes to say, within a bound, that the file's document was closed (as often
  // as that).
  bool closed(const std::string &name, int times = 1) const {
    const std::string line = "文档的文件不在了，已关闭：" + qbl::digest::doc_tag(name);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      const std::string log = qbl::testprogram::read_log(home);
      int seen = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++seen;
      if (seen >= times)
        return true;
    }
    return false;
  }
};

// A refusal in the program's words, with one of these codes.
::testing::AssertionResult refused(const Reply &r, const std::set<std::string> &codes) {
  const J j = r.j();
  if (!r.connected || r.status < 400 || !j.is_object() || j.value("error", "").empty() ||
      !codes.count(j.value("code", "")))
    return ::testing::AssertionFailure() << r.status << " " << r.body.substr(0, 300);
  return ::testing::AssertionSuccess();
}

// How often the slides of the deck hold the needle.
int in_slides(const fs::path &deck, const std::string &needle) {
  int n = 0;
  try {
    qbl::zipfile::Reader z(deck.string());
    for (std::size_t i = 0; i < z.size(); ++i) {
      if (z.name(i).rfind("ppt/slides/slide", 0) != 0)
        continue;
      const std::string xml = z.read(z.name(i)).value_or("");
      for (auto at = xml.find(needle); at != std::string::npos; at = xml.find(needle, at + 1))
        ++n;
    }
  } catch (const std::exception &) {
  }
  return n;
}

bool holds_formula(const fs::path &deck) { return in_slides(deck, "oMath") > 0; }

// A document of the folder that takes seconds to open, within what one document may hold.
void write_slow_docx(const fs::path &file) {
  std::string body;
  for (int i = 0; i < 60000; ++i)
    body += "<w:p><w:r><w:t>二次函数的图像与性质，</w:t></w:r><w:r><w:t>练习题的文字</w:t></w:r>"
            "</w:p>";
  qbl::zipfile::write(
      file.string(),
      {{"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body>" +
            body + "</w:body></w:document>"}});
}

const std::set<std::string> NO_DECK = {"no_ppt", "no_pres"};

} // namespace

// The deck the tablet shows is deleted or renamed away: once the program has closed it, every
// slide route and the desktop's insertion answer as with no deck open, nothing is inserted
// anywhere, and the program goes on. With another deck open the routes go to that one.
TEST(LeftFiles, ADeckWhoseFileLeavesWhileShownIsGoneForEveryRoute) {
  const struct {
    const char *what;
    bool renamed, another;
  } cases[] = {
      {"deleted", false, false},
      {"renamed away", true, false},
      {"deleted, another deck open", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = home_for("deck");
    const fs::path deck = home / "officesim" / "课件.pptx";
    const fs::path other = home / "officesim" / "另一份.pptx";
    write_deck(deck, {"第一页", "第二页"});
    if (c.another)
      write_deck(other, {"别的第一页"});
    const std::string bytes = slurp(deck);
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    // the tablet shows it and has tapped its text box
    const Reply shown = tablet(s.port, "GET", "/api/ppt/state?wait=0");
    ASSERT_EQ(shown.status, 200) << shown.body;
    ASSERT_EQ(shown.j().value("name", ""), "课件.pptx");
    ASSERT_EQ(tablet(s.port, "POST", "/api/ppt/locate", J{{"x", 0.3}, {"y", 0.25}}.dump()).status,
              200);

    const fs::path moved = home / "移走的课件.pptx";
    if (c.renamed)
      fs::rename(deck, moved);
    else
      fs::remove(deck);
    ASSERT_TRUE(s.closed("课件.pptx")) << s.log();

    const Reply state = tablet(s.port, "GET", "/api/ppt/state?wait=0");
    const Reply insert = tablet(s.port, "POST", "/api/ppt/insert", J{{"latex", "x^2"}}.dump());
    if (c.another) {
      EXPECT_EQ(state.status, 200) << state.body;
      EXPECT_EQ(state.j().value("name", ""), "另一份.pptx") << state.body;
      EXPECT_EQ(insert.status, 200) << insert.body;
    } else {
      EXPECT_TRUE(refused(state, NO_DECK));
      EXPECT_TRUE(refused(
          tablet(s.port, "POST", "/api/ppt/locate", J{{"x", 0.3}, {"y", 0.25}}.dump()), NO_DECK));
      EXPECT_TRUE(refused(tablet(s.port, "GET", "/api/ppt/image"), {"not_found"}));
      EXPECT_TRUE(refused(insert, NO_DECK));
      EXPECT_TRUE(
          refused(tablet(s.port, "POST", "/api/ppt/goto", J{{"delta", 1}}.dump()), NO_DECK));
      EXPECT_TRUE(refused(desk(s.port, "/insert", J{{"latex", "y^2"}}), NO_DECK));
    }
    EXPECT_EQ(tablet(s.port, "GET", "/api/info").status, 200) << "the program ended";
    EXPECT_EQ(s.program->stop(), 0) << s.log();
    EXPECT_FALSE(fs::exists(deck)) << "the deck was written back";
    if (c.renamed) {
      EXPECT_EQ(slurp(moved), bytes) << "the file renamed away was changed";
    }
    if (c.another) {
      EXPECT_TRUE(holds_formula(other));
    }
  }
}

// An insertion sent the moment the file leaves, before the folder's watch has seen it, is
// refused in the program's words and saved nowhere: the file does not come back. From the
// tablet and from the desktop, into a document and into a deck.
TEST(LeftFiles, AnInsertionSentAsItsFileLeavesNeverWritesTheFileBack) {
  for (const bool from_desktop : {false, true}) {
    SCOPED_TRACE(from_desktop ? "from the desktop" : "from the tablet");
    const fs::path home = home_for("sent");
    const fs::path doc = home / "officesim" / "讲义.docx";
    const fs::path deck = home / "officesim" / "课件.pptx";
    write_docx(doc, "讲义的第一段");
    write_deck(deck, {"第一页"});
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    ASSERT_EQ(qbl::testhttp::settled([&] { return tablet(s.port, "GET", "/api/doc/model"); },
                                     std::chrono::seconds(60))
                  .status,
              200);
    ASSERT_EQ(tablet(s.port, "GET", "/api/ppt/state?wait=0").status, 200);

    fs::remove(doc);
    fs::remove(deck);
    const J latex{{"latex", "x^2"}};
    const Reply into_doc = from_desktop
                               ? desk(s.port, "/insert_word", latex)
                               : tablet(s.port, "POST", "/api/mirror/insert", latex.dump());
    const Reply into_deck = from_desktop ? desk(s.port, "/insert", latex)
                                         : tablet(s.port, "POST", "/api/ppt/insert", latex.dump());
    if (into_doc.status == 200) // the writer started a blank document once its own had gone
      EXPECT_NE(into_doc.j()["target"].value("document", ""), "讲义.docx") << into_doc.body;
    else
      EXPECT_TRUE(refused(into_doc, {"missing_file"}));
    EXPECT_TRUE(refused(into_deck, {"missing_file", "no_ppt", "no_pres"}));
    for (const Reply *r : {&into_doc, &into_deck})
      if (r->code() == "missing_file") {
        EXPECT_NE(r->j().value("error", "").find("已不在文件夹里"), std::string::npos) << r->body;
      }
    EXPECT_TRUE(s.closed("讲义.docx")) << s.log();
    EXPECT_TRUE(s.closed("课件.pptx")) << s.log();
    EXPECT_EQ(s.program->stop(), 0) << s.log();
    EXPECT_FALSE(fs::exists(doc)) << "the document was written back";
    EXPECT_FALSE(fs::exists(deck)) << "the deck was written back";
  }
}

// What the tablet is told when there is nothing it can be shown names what happened, in a
// document's words or a deck's, on every route that needs the document.
TEST(LeftFiles, ARefusalNamesItsRealCause) {
  struct Route {
    const char *method, *path;
    std::string body;
  };
  const Route model{"GET", "/api/doc/model", ""};
  const Route tap{"POST", "/api/doc/locate", J{{"para", 1}, {"index", 0}}.dump()};
  const Route mirror_tap{"POST", "/api/mirror/locate", J{{"nx", 0.2}, {"ny", 0.2}}.dump()};
  const Route write{"POST", "/api/mirror/insert", J{{"latex", "x^2"}}.dump()};
  const Route state{"GET", "/api/ppt/state?wait=0", ""};
  const Route slide_tap{"POST", "/api/ppt/locate", J{{"x", 0.3}, {"y", 0.25}}.dump()};
  const struct {
    const char *what;
    std::function<void(const fs::path &folder)> make;
    std::function<void(const Started &)> then;
    std::vector<Route> routes;
    std::string code, words;
  } cases[] = {
      {"a document too large to open",
       [](const fs::path &f) { write_docx(f / "大.docx", "正文", oversized_part("w:styles")); },
       nullptr,
       {model, tap, mirror_tap, write},
       "too_large",
       "这份文档太大"},
      {"a damaged document",
       [](const fs::path &f) { std::ofstream(f / "坏.docx") << "这不是一个文档的压缩包"; },
       nullptr,
       {model, tap, write},
       "bad_xml",
       "这份文档的文件已损坏"},
      {"a deck too large to open",
       [](const fs::path &f) {
         df::write_deck(
             TEMPLATE, (f / "大.pptx").string(),
             {{df::text_box(2, "正文", 100, 100, 500, 100, {std::string(9u << 20, 'a')})}});
       },
       nullptr,
       {state, slide_tap},
       "too_large",
       "这份演示文稿太大"},
      {"a damaged deck",
       [](const fs::path &f) { std::ofstream(f / "坏.pptx") << "这不是一个演示文稿的压缩包"; },
       nullptr,
       {state, slide_tap},
       "bad_xml",
       "这份演示文稿的文件已损坏"},
      {"a shown document renamed away",
       [](const fs::path &f) { write_docx(f / "讲义.docx", "讲义的第一段"); },
       [](const Started &s) {
         ASSERT_EQ(tablet(s.port, "GET", "/api/doc/model").status, 200);
         fs::rename(s.home / "officesim" / "讲义.docx", s.home / "讲义.docx");
         ASSERT_TRUE(s.closed("讲义.docx")) << s.log();
       },
       {model, tap, mirror_tap, write},
       "missing_file",
       "已不在文件夹里"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = home_for("cause");
    c.make(home / "officesim");
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    if (c.then)
      c.then(s);
    if (HasFatalFailure())
      return;
    for (const Route &r : c.routes) {
      SCOPED_TRACE(r.path);
      const Reply reply = tablet(s.port, r.method, r.path, r.body);
      EXPECT_TRUE(refused(reply, {c.code}));
      EXPECT_NE(reply.j().value("error", "").find(c.words), std::string::npos) << reply.body;
      EXPECT_FALSE(reply.j().value("hint", "").empty()) << reply.body;
    }
    EXPECT_EQ(s.program->stop(), 0) << s.log();
  }
}

// Asked while the folder's documents and decks are still opening, the document's model and the
// slide state say so, not that none is open; once open they are shown.
TEST(LeftFiles, WhileTheFolderStillOpensTheTabletIsToldSo) {
  const fs::path home = home_for("opening");
  write_slow_docx(home / "officesim" / "大文档.docx");
  write_deck(home / "officesim" / "课件.pptx", {"第一页"});
  Started s(home, false);
  ASSERT_GT(s.port, 0) << s.log();
  for (const char *path : {"/api/doc/model", "/api/ppt/state?wait=0"}) {
    SCOPED_TRACE(path);
    const Reply r = tablet(s.port, "GET", path);
    if (r.status != 200) { // open already on a quick machine
      EXPECT_TRUE(refused(r, {"opening"}));
    }
  }
  for (const char *path : {"/api/doc/model", "/api/ppt/state?wait=0"}) {
    const Reply r = qbl::testhttp::settled([&] { return tablet(s.port, "GET", path); },
                                           std::chrono::seconds(90));
    EXPECT_EQ(r.status, 200) << path << " " << r.body.substr(0, 300);
  }
  EXPECT_EQ(s.program->stop(), 0) << s.log();
}

// Insertions into the presentation sent the moment the program is up, while the folder's files
// are still opening, wait for its deck as a writer insertion waits for its document and go into
// it: from the desktop, from the tablet, a photo's batch of formulas and a photo put on the
// slide, each of them at once. The equation made for the clipboard waits for the deck too.
TEST(LeftFiles, InsertionsIntoTheDeckSentWhileTheFolderOpensWaitAndGoIntoIt) {
  const fs::path home = home_for("early");
  write_slow_docx(home / "officesim" / "大文档.docx");
  const fs::path deck = home / "officesim" / "课件.pptx";
  write_deck(deck, {"第一页"});
  Started s(home, false);
  ASSERT_GT(s.port, 0) << s.log();
  const std::string photo =
      slurp(std::string(QBL_SOURCE_DIR) + "/docmirror/tests/fixtures/red.png");
  const int port = s.port;
  const struct {
    const char *what;
    std::function<Reply()> send;
  } sends[] = {
      {"/insert",
       [&] {
         return desk(port, "/insert", J{{"latex", "x^2"}});
       }},
      {"/clipboard",
       [&] {
         return desk(port, "/clipboard", J{{"latex", "z^2"}});
       }},
      {"/api/ppt/insert",
       [&] {
         return tablet(port, "POST", "/api/ppt/insert", J{{"latex", "y^2"}}.dump());
       }},
      {"a photo's batch",
       [&] {
         return tablet(
             port, "POST", "/api/photo/insert",
             J{{"target", "ppt"}, {"items", J::array({J{{"latex", "a"}}, J{{"latex", "b"}}})}}
                 .dump());
       }},
      {"/api/ppt/picture",
       [&] {
         return tablet_form(port, "/api/ppt/picture", {{"image", photo}});
       }},
      {"a photo action",
       [&] {
         return tablet_form(port, "/api/mobile_action",
                            {{"action", "ppt_picture"}, {"image", photo}});
       }},
  };
  std::vector<Reply> replies(std::size(sends));
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < std::size(sends); ++i)
    senders.emplace_back([&, i] { replies[i] = sends[i].send(); });
  for (auto &t : senders)
    t.join();
  for (std::size_t i = 0; i < std::size(sends); ++i)
    EXPECT_EQ(replies[i].status, 200) << sends[i].what << ": " << replies[i].body.substr(0, 300);
  EXPECT_EQ(s.program->stop(), 0) << s.log();
  EXPECT_EQ(in_slides(deck, "<m:oMath>"), 4) << "x^2, y^2 and the batch's two";
  EXPECT_EQ(in_slides(deck, "<p:pic>"), 2) << "the two photos";
}

// A deck or document closed by the call that found its file gone leaves nothing for the next
// reply to show: the slide's picture, and the document's pictures, go with the close itself,
// not at the folder's next look (for the document's pictures, not even then).
TEST(LeftFiles, NoReplyAfterACallTimeCloseServesWhatTheFileHeld) {
  {
    SCOPED_TRACE("a deck");
    const fs::path home = home_for("shown-deck");
    const fs::path deck = home / "officesim" / "课件.pptx";
    write_deck(deck, {"第一页"});
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    // The folder's watch looks once a second: a few rounds, so that it is not the one that
    // closes; each time the file is put back at once, before it looks, and opens anew.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Reply shown;
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           (shown = tablet(s.port, "GET", "/api/ppt/state?wait=0")).status != 200 &&
           std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(shown.status, 200) << shown.body;
      ASSERT_EQ(tablet(s.port, "GET", "/api/ppt/image").status, 200);
      fs::remove(deck);
      EXPECT_TRUE(
          refused(tablet(s.port, "POST", "/api/ppt/locate", J{{"x", 0.3}, {"y", 0.3}}.dump()),
                  {"missing_file", "no_ppt", "no_pres"}));
      EXPECT_TRUE(refused(tablet(s.port, "GET", "/api/ppt/image"), {"not_found"}));
      EXPECT_TRUE(refused(tablet(s.port, "GET", "/api/ppt/state?wait=0"),
                          {"missing_file", "no_ppt", "no_pres"}));
      write_deck(deck, {"第一页"});
      ASSERT_TRUE(s.closed("课件.pptx", round + 1)) << s.log();
    }
    EXPECT_EQ(s.program->stop(), 0) << s.log();
  }
  {
    SCOPED_TRACE("a document");
    const fs::path home = home_for("shown-doc");
    const fs::path doc = home / "officesim" / "讲义.docx";
    qbl::testdocs::pictures_docx(
        doc, qbl::testdocs::picture_run("rIdPic"),
        {{"rIdPic", slurp(std::string(QBL_SOURCE_DIR) + "/docmirror/tests/fixtures/red.png")}});
    Started s(home);
    ASSERT_GT(s.port, 0) << s.log();
    const Reply model = qbl::testhttp::settled(
        [&] { return tablet(s.port, "GET", "/api/doc/model"); }, std::chrono::seconds(60));
    ASSERT_EQ(model.status, 200) << model.body.substr(0, 300);
    std::smatch key;
    ASSERT_TRUE(std::regex_search(model.body, key, std::regex("\"key\": ?\"(m[0-9a-f]+)\"")))
        << model.body.substr(0, 600);
    const std::string picture = "/api/doc/image/" + key[1].str();
    ASSERT_EQ(tablet(s.port, "GET", picture).status, 200);
    fs::remove(doc);
    EXPECT_TRUE(
        refused(tablet(s.port, "POST", "/api/doc/locate", J{{"para", 1}, {"index", 0}}.dump()),
                {"missing_file", "no_writer"}));
    EXPECT_TRUE(refused(tablet(s.port, "GET", picture), {"not_found"}));
    ASSERT_TRUE(s.closed("讲义.docx")) << s.log();
    EXPECT_TRUE(refused(tablet(s.port, "GET", picture), {"not_found"}));
    EXPECT_EQ(s.program->stop(), 0) << s.log();
  }
}
