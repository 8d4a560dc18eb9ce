// How the parts of a user's package reach the text the writer hands the mirror, against the
// built program: parts in another encoding than UTF-8 (as the XML declaration allows), part
// names holding characters XML cannot carry, and a main part under a name of its own. Each file
// is mirrored (or refused in the program's words), an equation goes into it, and every other
// part of the saved file stays byte for byte as it was.
#include "app/tests/flat_packages.h"
#include "app/tests/hostile_parts.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "platform/officesim/tests/partdiff.h"
#include "support/tests/test_home.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using namespace qbl::hostileparts;

namespace {

const std::string TOKEN(64, 'c');
constexpr long BUDGET_KB = 400 << 10;

// ---- texts in other encodings ----

// The UTF-8 text in `to` (a name the C library converts to), with its declaration naming `as`.
std::string encoded(std::string text, const std::string &to, const std::string &as,
                    const std::string &mark = {}) {
  const std::string utf8 = "encoding=\"UTF-8\"";
  if (const auto at = text.find(utf8); at != std::string::npos && at < text.find("?>"))
    text.replace(at, utf8.size(), "encoding=\"" + as + "\"");
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("no converter to " + to);
  std::string out(text.size() * 4 + 16, '\0');
  char *in = text.data(), *o = out.data();
  std::size_t in_left = text.size(), out_left = out.size();
  const std::size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1))
    throw std::runtime_error("the text has no form in " + to);
  out.resize(out.size() - out_left);
  return mark + out;
}
std::string utf16le(const std::string &text) {
  return encoded(text, "UTF-16LE", "UTF-16", "\xFF\xFE");
}
std::string utf16be(const std::string &text) {
  return encoded(text, "UTF-16BE", "UTF-16", "\xFE\xFF");
}

const std::string APP_XML =
    DECL + "<Properties "
           "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
           "<Application>Microsoft Office Word</Application><Company>Société 公司</Company>"
           "</Properties>";
const std::string CORE_XML =
    DECL + "<cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>收到的文档</dc:title>"
           "<dc:creator>作者</dc:creator></cp:coreProperties>";

// ---- the program on one file ----

struct Opened {
  fs::path home, original, saved;
  int port = 0;
  Reply model, inserted;
  std::string log;
  long peak_kb = 0;
};

Reply tablet_get(int port, const std::string &path) {
  return qbl::testhttp::tablet_get(port, path, TOKEN);
}

// The file of these parts mirrored (the document's model, or the deck's state) and given one
// equation from the desktop route; the program is stopped again, so its save is done.
// renamed: names the ZIP library refuses to write, given in the file in place of stand-ins of
// their length.
Opened mirror_and_insert(const Parts &parts, bool deck = false,
                         const std::map<std::string, std::string> &renamed = {}) {
  Opened r;
  r.home = qbl::testing_support::fresh_dir("qbl-package-text");
  fs::create_directories(r.home / "officesim");
  const std::string name = deck ? "收到的演示.pptx" : "收到的文档.docx";
  r.original = r.home / name;
  r.saved = r.home / "officesim" / name;
  qbl::flatpackages::write_docx(r.original, parts);
  if (!renamed.empty()) {
    std::string bytes = qbl::testing_support::slurp(r.original);
    for (const auto &[stand_in, name] : renamed)
      for (auto at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at))
        bytes.replace(at, stand_in.size(), name);
    std::ofstream(r.original, std::ios::binary | std::ios::trunc) << bytes;
  }
  fs::copy_file(r.original, r.saved);
  std::ofstream(r.home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(r.home);
  r.port = program.wait_ready();
  if (r.port == 0) {
    r.log = qbl::testprogram::read_log(r.home);
    return r;
  }
  r.model = qbl::testhttp::settled(
      [&] { return tablet_get(r.port, deck ? "/api/ppt/state?wait=0" : "/api/doc/model"); },
      std::chrono::seconds(120));
  if (r.model.status == 200)
    r.inserted =
        raw(r.port, qbl::testhttp::tablet_request(r.port, "POST", deck ? "/insert" : "/insert_word",
                                                  TOKEN, J{{"latex", "x^{2}+1"}}.dump()));
  r.peak_kb = qbl::testprogram::proc_status(program.pid(), "VmHWM");
  EXPECT_EQ(program.stop(), 0);
  r.log = qbl::testprogram::read_log(r.home);
  return r;
}

// Mirrored with its text, the equation in it, and every part but `changed` as the file held it;
// no new document was made for the equation.
void expect_kept(const Opened &r, const std::string &changed = "word/document.xml") {
  ASSERT_NE(r.port, 0) << r.log.substr(0, 3000);
  ASSERT_EQ(r.model.status, 200) << r.model.body.substr(0, 300) << "\n" << r.log.substr(0, 3000);
  ASSERT_EQ(r.inserted.status, 200) << r.inserted.body.substr(0, 300);
  auto [was, now] = qbl::partdiff::all_but(r.original, r.saved, changed);
  EXPECT_NE(now.find("oMath"), std::string::npos) << "no equation in " << changed;
  EXPECT_TRUE(now.find(">x<") != std::string::npos || now.find("<a:t>x") != std::string::npos)
      << changed;
  EXPECT_FALSE(fs::exists(r.home / "officesim" / "文字文稿1.docx"));
  EXPECT_EQ(r.log.find("文件已损坏"), std::string::npos) << r.log.substr(0, 3000);
  EXPECT_EQ(r.log.find("不是良构"), std::string::npos) << r.log.substr(0, 3000);
  EXPECT_LT(r.peak_kb, BUDGET_KB) << "peak memory, kB";
}

void expect_document_text(const Opened &r) {
  for (const char *text : {"收到的文档", "第一条"})
    EXPECT_NE(r.model.body.find(text), std::string::npos)
        << text << " " << r.model.body.substr(0, 600);
}

} // namespace

// A part in UTF-16 (with its mark), in GB18030 or in ISO-8859-1, as its declaration says, is
// read as the text it holds: the styles it gives are shown, and a save keeps its bytes.
TEST(PackageText, APartInAnotherEncodingIsReadAndSavedAsTheFileHoldsIt) {
  struct Case {
    const char *what;
    std::function<Parts()> parts;
    bool deck = false;
  };
  const Case cases[] = {
      {"styles, application and core properties in UTF-16LE",
       [] {
         Parts p = docx_parts();
         p["word/styles.xml"] = utf16le(p["word/styles.xml"]);
         p["docProps/app.xml"] = utf16le(APP_XML);
         p["docProps/core.xml"] = utf16le(CORE_XML);
         return p;
       }},
      {"styles and numbering in UTF-16BE, the relationships in UTF-16LE",
       [] {
         Parts p = docx_parts();
         p["word/styles.xml"] = utf16be(p["word/styles.xml"]);
         p["word/numbering.xml"] = utf16be(p["word/numbering.xml"]);
         p["word/_rels/document.xml.rels"] = utf16le(p["word/_rels/document.xml.rels"]);
         p["docProps/core.xml"] = utf16be(CORE_XML);
         return p;
       }},
      {"styles in GB18030, application properties in ISO-8859-1",
       [] {
         Parts p = docx_parts();
         std::string &styles = p["word/styles.xml"];
         styles.replace(styles.find("heading 1"), 9, "标题 1");
         styles = encoded(styles, "GB18030", "GB18030");
         std::string app = APP_XML;
         app.replace(app.find(" 公司"), std::string(" 公司").size(), "");
         p["docProps/app.xml"] = encoded(app, "ISO-8859-1", "ISO-8859-1");
         return p;
       }},
      {"the body itself in UTF-16LE",
       [] {
         Parts p = docx_parts();
         p["word/document.xml"] = utf16le(p["word/document.xml"]);
         return p;
       }},
      {"a deck's application properties in UTF-16LE",
       [] {
         Parts p = pptx_parts();
         p["docProps/app.xml"] = utf16le(APP_XML);
         return p;
       },
       true},
      {"a deck's slide and its layout in UTF-16BE",
       [] {
         Parts p = pptx_parts();
         p["ppt/slides/slide1.xml"] = utf16be(p["ppt/slides/slide1.xml"]);
         p["ppt/slideLayouts/slideLayout1.xml"] = utf16be(p["ppt/slideLayouts/slideLayout1.xml"]);
         return p;
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Opened r = mirror_and_insert(c.parts(), c.deck);
    expect_kept(r, c.deck ? "ppt/slides/slide1.xml" : "word/document.xml");
    if (c.deck) {
      EXPECT_NE(r.model.body.find("\"count\":1"), std::string::npos) << r.model.body.substr(0, 600);
      continue;
    }
    expect_document_text(r);
    // The heading is 16 pt, as the styles say; the body 10.5 pt by their defaults.
    EXPECT_TRUE(std::regex_search(r.model.body, std::regex("\"sz\": ?16(\\.0)?[,}]")))
        << r.model.body.substr(0, 1500);
    // The picture is found through the document's relationships.
    EXPECT_NE(r.model.body.find("\"key\""), std::string::npos) << r.model.body.substr(0, 1500);
  }
}

// A part whose text is in no encoding that reads is a damaged file, refused in the program's
// words: the tablet is told so and the file is left as it is.
TEST(PackageText, APartInNoEncodingThatReadsIsADamagedFile) {
  const std::pair<const char *, std::function<Parts()>> cases[] = {
      {"an encoding no converter knows",
       [] {
         Parts p = docx_parts();
         p["word/styles.xml"] = encoded(p["word/styles.xml"], "UTF-8", "x-no-such-encoding");
         return p;
       }},
      {"UTF-16 holding half a surrogate pair",
       [] {
         Parts p = docx_parts();
         p["docProps/app.xml"] = utf16le(APP_XML);
         std::string &app = p["docProps/app.xml"];
         app.insert(app.size() - 26, std::string("\x00\xD8", 2));
         return p;
       }},
  };
  for (const auto &[what, parts] : cases) {
    SCOPED_TRACE(what);
    const Opened r = mirror_and_insert(parts());
    ASSERT_NE(r.port, 0) << r.log.substr(0, 3000);
    EXPECT_NE(r.log.find("文件已损坏："), std::string::npos) << r.log.substr(0, 3000);
    EXPECT_EQ(r.model.status, 409) << r.model.body.substr(0, 300);
    EXPECT_EQ(r.model.code(), "bad_xml") << r.model.body.substr(0, 300);
    EXPECT_EQ(qbl::partdiff::members(r.original).size(), qbl::partdiff::members(r.saved).size());
    EXPECT_EQ(qbl::testing_support::slurp(r.original), qbl::testing_support::slurp(r.saved));
  }
}

// A part name holding a character XML 1.0 cannot carry (U+FFFF, U+FFFE, half a surrogate pair,
// a control character) is left out of the package text, which stays well-formed: the document
// is mirrored with its text, beside 48 MB of held XML too, and the part stays in the file.
TEST(PackageText, APartNameXmlCannotCarryIsLeftOutOfThePackageText) {
  struct Case {
    const char *what;
    std::function<Parts()> parts;
    std::map<std::string, std::string> renamed = {};
  };
  const Case cases[] = {
      {"a part named word/a U+FFFF, before the body",
       [] {
         Parts p = docx_parts();
         p["word/a\xEF\xBF\xBF"] = "bytes of some part";
         return p;
       }},
      {"an XML part named with U+FFFE",
       [] {
         Parts p = docx_parts();
         p["word/a\xEF\xBF\xBE.xml"] = DECL + "<x/>";
         return p;
       }},
      {"a picture named with half a surrogate pair and one with a control character",
       [] {
         Parts p = docx_parts();
         p["word/media/a@@@.png"] = p["word/media/image1.png"];
         p["word/media/b@.png"] = p["word/media/image1.png"];
         return p;
       },
       {{"word/media/a@@@.png", "word/media/a\xED\xA0\x80.png"},
        {"word/media/b@.png", "word/media/b\x01.png"}}},
      {"a part named word/a U+FFFF beside 48 MB of held XML",
       [] {
         Parts p = qbl::flatpackages::unread_items("word/", 6);
         p["word/a\xEF\xBF\xBF"] = "bytes of some part";
         return p;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Opened r = mirror_and_insert(c.parts(), false, c.renamed);
    expect_kept(r);
    expect_document_text(r);
    std::printf("%s: peak %ld MB\n", c.what, r.peak_kb >> 10);
  }
}

// A main part the package names word/main.xml takes its own relationships into the package
// text, never those the file holds for a word/document.xml it does not have: the mirror shows
// the header and the picture the document names.
TEST(PackageText, AMainPartOfItsOwnNameTakesItsRelationships) {
  Parts p = docx_parts();
  auto header_of = [](const std::string &text) {
    return DECL + "<w:hdr " + W + "><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:hdr>";
  };
  std::string document = p["word/document.xml"];
  document.insert(document.rfind("</w:body>"),
                  "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rIdHead\"/></w:sectPr>");
  std::string own = p["word/_rels/document.xml.rels"];
  own.insert(own.rfind("</Relationships>"), rel("rIdHead", "header", "header1.xml"));
  p.erase("word/document.xml");
  p["word/main.xml"] = document;
  p["word/_rels/main.xml.rels"] = own;
  p["word/_rels/document.xml.rels"] = rels(rel("rIdHead", "header", "header2.xml"));
  p["word/header1.xml"] = header_of("本文的页眉");
  p["word/header2.xml"] = header_of("别处的页眉");
  p["_rels/.rels"] = rels(rel("rId1", "officeDocument", "word/main.xml"));
  std::string &types = p["[Content_Types].xml"];
  types.replace(types.find("/word/document.xml"), 18, "/word/main.xml");

  const Opened r = mirror_and_insert(p);
  expect_kept(r, "word/main.xml");
  expect_document_text(r);
  EXPECT_NE(r.model.body.find("本文的页眉"), std::string::npos) << r.model.body.substr(0, 1500);
  EXPECT_EQ(r.model.body.find("别处的页眉"), std::string::npos) << r.model.body.substr(0, 1500);
  EXPECT_NE(r.model.body.find("\"key\""), std::string::npos) << r.model.body.substr(0, 1500);
}
