// The documents folder as users leave it, against the built program: names that cannot be
// examined, a damaged document before a good one, a file another program replaces while it is
// open, long names, packages with one name twice, symlinked documents, a log that names
// documents only by their tags, and a large document that opens behind the ready line.
#include "app/tests/bigdocs.h"
#include "app/tests/program.h"
#include "support/digest.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testing_support::slurp;

namespace {

const std::string TOKEN(64, 'd');

std::string document_xml(const std::string &text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body><w:p><w:r><w:t>" +
         text + "</w:t></w:r></w:p></w:body></w:document>";
}

// A .docx holding one paragraph of text, written at path.
void write_docx(const fs::path &path, const std::string &text) {
  qbl::zipfile::write(path.string(), {{"word/document.xml", document_xml(text)}});
}

// The package's bytes as a ZIP that stores its entries as they are, two of one name among them
// when the list says so (no ZIP library writes that).
std::string stored_zip(const std::vector<std::pair<std::string, std::string>> &entries) {
  std::string out, dir;
  auto u16 = [](std::string &s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string &s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto &[name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    u32(out, 0x04034b50);
    for (std::uint32_t v : {20u, 0x800u, 0u, 0u, 0x21u})
      u16(out, v);
    for (std::uint32_t v : {crc, size, size})
      u32(out, v);
    u16(out, static_cast<std::uint32_t>(name.size()));
    u16(out, 0);
    out += name + data;
    u32(dir, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0x800u, 0u, 0u, 0x21u})
      u16(dir, v);
    for (std::uint32_t v : {crc, size, size})
      u32(dir, v);
    u16(dir, static_cast<std::uint32_t>(name.size()));
    for (std::uint32_t v : {0u, 0u, 0u, 0u})
      u16(dir, v);
    u32(dir, 0);
    u32(dir, offset);
    dir += name;
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += dir;
  u32(out, 0x06054b50);
  for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(entries.size()),
                          static_cast<std::uint32_t>(entries.size())})
    u16(out, v);
  u32(out, static_cast<std::uint32_t>(dir.size()));
  u32(out, at);
  u16(out, 0);
  return out;
}

void write_bytes(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file dropped into the folder whole, as a copy that lands by a rename.
void drop(const fs::path &path, const std::string &bytes) {
  const fs::path aside = path.parent_path().parent_path() / "landing.tmp";
  write_bytes(aside, bytes);
  fs::rename(aside, path);
}

std::string docx_bytes(const fs::path &scratch, const std::string &text) {
  write_docx(scratch, text);
  std::string bytes = slurp(scratch);
  fs::remove(scratch);
  return bytes;
}

// A home with the tablet paired and the mirror on; files are put in its officesim/ folder.
fs::path paired_home(const std::string &name) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-docfolder-" + name);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  return home;
}

// Whether the log comes to hold one of the needles within a generous wait.
bool logged(const fs::path &home, const std::vector<std::string> &needles, int seconds = 90) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::string log = qbl::testprogram::read_log(home);
    for (const auto &needle : needles)
      if (log.find(needle) != std::string::npos)
        return true;
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool logged(const fs::path &home, const std::string &needle) {
  return logged(home, std::vector<std::string>{needle});
}

// A line about a document, which names it by its tag (or, in a build before, by its name).
bool logged_about(const fs::path &home, const std::string &line, const std::string &name) {
  return logged(home, {line + qbl::digest::doc_tag(name), line + name});
}

bool opened(const fs::path &home, const std::string &name) {
  return logged_about(home, "文档已打开：", name);
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply tablet_get(int port, const std::string &path) {
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"X-QBL-Token", TOKEN}});
  c.set_read_timeout(60);
  auto r = c.Get(path);
  return r ? Reply{r->status, r->body} : Reply{};
}

// The route's answer once the program is done opening or building: a 503 is asked again.
Reply settled(int port, const std::string &path) {
  Reply r = tablet_get(port, path);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (r.status == 503 || r.status == 0) && std::chrono::steady_clock::now() < until;
       r = tablet_get(port, path))
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return r;
}

Reply insert_word(int port, const std::string &latex) {
  httplib::Client desk("127.0.0.1", port);
  desk.set_read_timeout(120);
  auto r = desk.Post("/insert_word", J{{"latex", latex}}.dump(), "application/json");
  return r ? Reply{r->status, r->body} : Reply{};
}

// The main part of the package at path; "" when it does not read.
std::string main_part(const fs::path &path) {
  try {
    qbl::zipfile::Reader z(path.string());
    return z.read("word/document.xml").value_or("");
  } catch (const std::exception &) {
    return "";
  }
}

bool has_formula(const std::string &xml) { return xml.find("oMath") != std::string::npos; }

} // namespace

// A name the folder walk cannot examine (a symlink to itself) is skipped like any file that is
// not a document, at start and when it appears while the program runs.
TEST(DocFolder, ASymlinkLoopNeitherStopsTheStartNorTheWatch) {
  const fs::path home = paired_home("loop");
  const fs::path dir = home / "officesim";
  fs::create_symlink("x", dir / "x");
  fs::create_symlink("环.docx", dir / "环.docx");
  write_docx(dir / "first.docx", "FIRST");
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
  EXPECT_NE(settled(port, "/api/doc/model").body.find("FIRST"), std::string::npos);

  fs::create_symlink("y", dir / "y");
  fs::create_symlink("又一个环.docx", dir / "又一个环.docx");
  drop(dir / "later.docx", docx_bytes(home / "scratch.docx", "LATER"));
  EXPECT_TRUE(opened(home, "later.docx")) << qbl::testprogram::read_log(home);
  EXPECT_NE(settled(port, "/api/doc/model").body.find("LATER"), std::string::npos);
  const std::string log = qbl::testprogram::read_log(home);
  EXPECT_EQ(log.find("查看文档文件夹失败"), std::string::npos) << log;
  EXPECT_EQ(log.find("启动失败"), std::string::npos) << log;
}

// The tablet mirrors the document in front, whatever was refused before it: a damaged file,
// or a half-written one that is then completed.
TEST(DocFolder, AfterARefusedDocumentTheTabletMirrorsTheGoodOne) {
  using Put = std::function<void(const fs::path &dir, const std::string &good)>;
  struct Case {
    const char *what;
    Put refused, good;
    const char *good_name;
  };
  const Case cases[] = {
      {"a damaged document, then a good one",
       [](const fs::path &dir, const std::string &) {
         drop(dir / "坏的.docx", "PK\x03\x04 this is no package at all");
       },
       [](const fs::path &dir, const std::string &good) { drop(dir / "好的.docx", good); },
       "好的.docx"},
      {"a half-written document, then completed",
       [](const fs::path &dir, const std::string &good) {
         write_bytes(dir / "写了一半.docx", good.substr(0, good.size() / 2));
       },
       [](const fs::path &dir, const std::string &good) {
         write_bytes(dir / "写了一半.docx", good);
       },
       "写了一半.docx"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = paired_home("refused");
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    ASSERT_GT(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
    const std::string good = docx_bytes(home / "scratch.docx", "GOOD-DOCUMENT-TEXT");
    c.refused(home / "officesim", good);
    ASSERT_TRUE(logged(home, "文档打不开，先跳过")) << qbl::testprogram::read_log(home);
    // the tablet, polling all along, is told why there is nothing to show
    const Reply told = settled(port, "/api/doc/model");
    EXPECT_EQ(told.status, 409) << told.body.substr(0, 300);
    c.good(home / "officesim", good);
    ASSERT_TRUE(opened(home, c.good_name)) << qbl::testprogram::read_log(home);
    EXPECT_EQ(insert_word(port, "x^2").status, 200);
    const Reply model = settled(port, "/api/doc/model");
    EXPECT_EQ(model.status, 200) << model.body.substr(0, 300);
    EXPECT_NE(model.body.find("GOOD-DOCUMENT-TEXT"), std::string::npos)
        << model.body.substr(0, 300);
    const Reply frame = settled(port, "/api/mirror/frame?w=1400");
    EXPECT_EQ(frame.status, 200) << frame.body.substr(0, 300);
  }
}

// A file another program saves over, or renames a file over, while the writer holds it open:
// the next insertion goes into what the file holds now, and the replacement's text stays.
TEST(DocFolder, AFileReplacedWhileOpenKeepsTheReplacementAtTheNextInsertion) {
  struct Case {
    const char *what;
    bool by_rename;
  };
  for (const Case c : {Case{"saved over in place", false}, Case{"renamed over", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path home = paired_home("replaced");
    const fs::path file = home / "officesim" / "讲义.docx";
    write_docx(file, "THE-WRITER-READ-THIS");
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    ASSERT_GT(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
    ASSERT_EQ(insert_word(port, "a+b").status, 200);

    const std::string replacement = docx_bytes(home / "scratch.docx", "ANOTHER-PROGRAM-SAVED-THIS");
    if (c.by_rename)
      drop(file, replacement);
    else
      write_bytes(file, replacement);
    const Reply put = insert_word(port, "x^2");
    const std::string xml = main_part(file);
    EXPECT_NE(xml.find("ANOTHER-PROGRAM-SAVED-THIS"), std::string::npos) << put.body << xml;
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_TRUE(has_formula(xml)) << xml;
  }
}

// A name of 255 bytes saves (its temporary file has a short name of its own); a symlinked
// document is saved through the link, which stays a link; a package with one name twice is
// refused as damaged when it opens.
TEST(DocFolder, LongNamesLinksAndDuplicateEntriesAreSavedOrRefusedWhole) {
  const fs::path home = paired_home("names");
  const fs::path dir = home / "officesim";
  const std::string long_name = "讲义" + std::string(255 - 6 - 5, 'x') + ".docx";
  ASSERT_EQ(long_name.size(), 255u);
  write_docx(dir / long_name, "LONG-NAME");
  fs::create_directories(home / "elsewhere");
  write_docx(home / "elsewhere" / "真的.docx", "THROUGH-THE-LINK");
  fs::create_symlink("../elsewhere/真的.docx", dir / "链接.docx");
  const std::string twice = stored_zip(
      {{"word/document.xml", document_xml("ONE")}, {"word/document.xml", document_xml("TWO")}});
  write_bytes(dir / "两份.docx", twice);
  // the link's document opens last, so it is in front for the first insertion
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);

  const Reply into_link = insert_word(port, "x^2");
  EXPECT_EQ(into_link.status, 200) << into_link.body;
  EXPECT_TRUE(fs::is_symlink(dir / "链接.docx"));
  EXPECT_TRUE(has_formula(main_part(home / "elsewhere" / "真的.docx")));

  std::ofstream(dir / "scene.json") << J{{"front", long_name}}.dump();
  ASSERT_TRUE(logged_about(home, "窗口切到前面：", long_name)) << qbl::testprogram::read_log(home);
  const Reply into_long = insert_word(port, "y^2");
  EXPECT_EQ(into_long.status, 200) << into_long.body;
  EXPECT_TRUE(has_formula(main_part(dir / long_name)));

  const std::string log = qbl::testprogram::read_log(home);
  EXPECT_NE(log.find("跳过打不开的文档 " + qbl::digest::doc_tag("两份.docx") + "：文件已损坏"),
            std::string::npos)
      << log;
  EXPECT_EQ(slurp(dir / "两份.docx"), twice);
  std::ofstream(dir / "scene.json") << J{{"front", "两份.docx"}}.dump();
  ASSERT_TRUE(logged_about(home, "scene.json 的 front 不是打开着的文档：", "两份.docx"));
  EXPECT_EQ(slurp(dir / "两份.docx"), twice);
}

// The log, which the diagnostics archive carries, names documents by tags only: no title and
// no path of a document opened or skipped, at start or later.
TEST(DocFolder, TheLogNamesDocumentsOnlyByTheirTags) {
  const fs::path home = paired_home("log");
  const fs::path dir = home / "officesim";
  write_docx(dir / "函数讲义.docx", "函数");
  write_bytes(dir / "坏讲义.docx", "not a package");
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
  drop(dir / "新讲义.docx", docx_bytes(home / "scratch.docx", "新的"));
  drop(dir / "坏的新讲义.docx", "still not a package");
  ASSERT_TRUE(opened(home, "新讲义.docx")) << qbl::testprogram::read_log(home);
  ASSERT_TRUE(logged(home, "文档打不开，先跳过：")) << qbl::testprogram::read_log(home);
  EXPECT_EQ(insert_word(port, "x^2").status, 200);
  program.stop();
  const std::string log = qbl::testprogram::read_log(home);
  for (const char *title : {"函数讲义", "坏讲义", "新讲义"})
    EXPECT_EQ(log.find(title), std::string::npos) << title << "\n" << log;
  EXPECT_EQ(log.find(dir.string()), std::string::npos) << log;
  EXPECT_NE(log.find("跳过打不开的文档 " + qbl::digest::doc_tag("坏讲义.docx")), std::string::npos)
      << log;
}

namespace {

// Whether a failure reply speaks the program's words: a Chinese error text and a code.
bool in_the_programs_words(const Reply &r) {
  const J j = J::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.value("error", J()).is_string() || !j.value("code", J()).is_string())
    return false;
  const std::string error = j["error"];
  return std::any_of(error.begin(), error.end(), [](char c) { return c & 0x80; });
}

} // namespace

// The documents of the folder open behind the ready line, as an office program opens its files:
// the program is up first, its desktop's and the tablet's routes answer while a large document
// is still being read (those that need the document as still opening, or as a busy suite), and
// the document opens after, when the tablet mirrors it.
TEST(DocFolder, TheReadyLineComesBeforeTheFolderDocumentsOpenAndTheRoutesAnswerMeanwhile) {
  const fs::path home = paired_home("behind");
  const std::string name = "大文档.docx";
  qbl::testdocs::repeated_docx(home / "officesim" / name,
                               "<w:p><w:r><w:t>二次函数的图像与性质，</w:t></w:r><w:r><w:t>"
                               "练习题的文字</w:t></w:r></w:p>",
                               60000); // seconds to read, and within what one document may hold
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready_line();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);

  httplib::Client desk("127.0.0.1", port);
  desk.set_read_timeout(60);
  for (const char *path : {"/api/info", "/api/ui_state", "/api/usb_status", "/api/relay_status",
                           "/api/update/status", "/api/local_model/status"}) {
    auto r = desk.Get(path);
    ASSERT_TRUE(r) << path << " not answered";
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  }
  // the document still to come is said to be opening, never that there is none
  const std::vector<std::string> waiting = {"opening", "no_ppt", "busy", "timeout"};
  for (const char *path : {"/api/doc/model", "/api/ppt/state", "/api/mirror/meta"}) {
    const Reply r = tablet_get(port, path);
    ASSERT_NE(r.status, 0) << path << " not answered";
    if (r.status == 200)
      continue;
    EXPECT_TRUE(in_the_programs_words(r)) << path << ": " << r.body;
    const J j = J::parse(r.body, nullptr, false);
    EXPECT_NE(std::find(waiting.begin(), waiting.end(), j.value("code", "")), waiting.end())
        << path << ": " << r.body;
  }

  ASSERT_TRUE(opened(home, name)) << qbl::testprogram::read_log(home);
  const std::string log = qbl::testprogram::read_log(home);
  const auto ready_at = log.find("已就绪：http://127.0.0.1:");
  ASSERT_NE(ready_at, std::string::npos) << log;
  EXPECT_LT(ready_at, log.find("文档已打开：" + qbl::digest::doc_tag(name))) << log;
  const Reply model = settled(port, "/api/doc/model");
  EXPECT_EQ(model.status, 200) << model.body.substr(0, 300);
  EXPECT_EQ(J::parse(model.body, nullptr, false).value("doc_name", ""), name);
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

namespace {

Reply tablet_post(int port, const std::string &path, const std::string &body) {
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"X-QBL-Token", TOKEN}});
  c.set_read_timeout(180);
  auto r = c.Post(path, body, "application/json");
  return r ? Reply{r->status, r->body} : Reply{};
}

int formulas_in(const fs::path &file) {
  const std::string xml = main_part(file);
  int n = 0;
  for (auto at = xml.find("<m:oMath"); at != std::string::npos; at = xml.find("<m:oMath", at + 1))
    n += xml[at + 8] == '>' || xml[at + 8] == ' '; // not an m:oMathPara
  return n;
}

std::vector<std::string> blank_documents(const fs::path &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("文字文稿"))
      out.push_back(e.path().filename().string());
  return out;
}

} // namespace

// The desktop's and the tablet's insertions sent the moment the program is up, while the
// folder's large document is still opening, wait for it and go into it: no blank document is
// started beside the user's. A photo batch of several formulas waits as one formula does.
TEST(DocFolder, InsertionsSentWhileTheFolderDocumentsOpenGoIntoThemNotIntoABlankOne) {
  const fs::path home = paired_home("early");
  const fs::path file = home / "officesim" / "大文档.docx";
  qbl::testdocs::repeated_docx(file,
                               "<w:p><w:r><w:t>二次函数的图像与性质，</w:t></w:r><w:r><w:t>"
                               "练习题的文字</w:t></w:r></w:p>",
                               60000);
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready_line();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);

  const Reply batch = tablet_post(
      port, "/api/photo/insert",
      J{{"target", "word"}, {"items", J::array({J{{"latex", "a"}}, J{{"latex", "b"}}})}}.dump());
  const Reply desk = insert_word(port, "x^2");
  const Reply tab = tablet_post(port, "/api/mirror/insert", J{{"latex", "y^2"}}.dump());
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(desk.status, 200) << desk.body;
  EXPECT_EQ(tab.status, 200) << tab.body;
  const J reply = J::parse(desk.body, nullptr, false);
  const J target = reply.is_object() ? reply.value("target", J::object()) : J::object();
  EXPECT_EQ(target.value("document", ""), "大文档.docx") << desk.body;
  EXPECT_EQ(blank_documents(home / "officesim"), std::vector<std::string>{});
  EXPECT_EQ(formulas_in(file), 4);
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}
