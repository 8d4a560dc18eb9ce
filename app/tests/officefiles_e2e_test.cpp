// The user's own files through the built program, started as a user starts it with the files in
// its office folder: an insertion changes the file where the equation goes and nowhere else, and
// the slide picture a tablet sees draws Chinese and equations as they read.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "platform/officesim/tests/ink.h"
#include "platform/officesim/tests/partdiff.h"
#include "support/tests/test_home.h"
#include "support/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;

namespace {

const std::string TOKEN = std::string(64, 'b');
const char *TABLET = "127.0.0.2";
constexpr const char *M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

fs::path source(const std::string &rel) { return fs::path(QBL_SOURCE_DIR) / rel; }

// A fresh home with one user file in its office folder, the mirror on for a paired tablet.
fs::path home_with(const fs::path &file) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-userfiles-" + file.stem().string());
  fs::create_directories(home / "officesim");
  fs::copy_file(file, home / "officesim" / file.filename());
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  return home;
}

Reply call(int port, const std::string &method, const std::string &path, const J &body = {},
           const char *from = "127.0.0.1") {
  return raw(port,
             qbl::testhttp::tablet_request(port, method, path, TOKEN,
                                           body.is_null() ? std::string() : body.dump()),
             from);
}

// The elements of a stretch of a part's text, read with the namespaces of its own root.
std::vector<std::string> elements_of(const std::string &part, const std::string &stretch) {
  const std::size_t open = part.find('<', part.find("?>") + 2);
  const std::size_t close = part.find('>', open);
  std::string root = part.substr(open, close - open);
  if (root.back() == '/')
    root.pop_back();
  std::string decls;
  for (std::size_t at = root.find(" xmlns"); at != std::string::npos;
       at = root.find(" xmlns", at + 1))
    decls += root.substr(at, root.find('"', root.find('"', at) + 1) + 1 - at);
  auto doc = qbl::xml::parse_strict("<x" + decls + ">" + stretch + "</x>");
  std::vector<std::string> out;
  for (const xmlNode *n : qbl::xml::children(xmlDocGetRootElement(doc.get())))
    out.push_back(std::string(qbl::xml::ns_of(n)) + " " + std::string(qbl::xml::local_name(n)));
  return out;
}

} // namespace

// pandoc's and LibreOffice's documents (headings with bookmarks, a styled table with a header
// row, display and inline equations, a picture, a footnote, a comment, a section break, fields,
// a table of contents, floating shapes): one equation from the desktop page is the only change.
TEST(UserFiles, AnEquationInsertedIntoADocumentIsAllThatChangesInIt) {
  for (const char *rel :
       {"platform/officesim/tests/fixtures/pandoc_lesson.docx",
        "platform/officesim/tests/fixtures/lo_lesson.docx",
        "docmirror/tests/fixtures/lo_mixed.docx", "docmirror/tests/fixtures/pandoc_mixed.docx",
        "docmirror/tests/fixtures/mirror.docx"}) {
    SCOPED_TRACE(rel);
    const fs::path home = home_with(source(rel));
    const fs::path saved = home / "officesim" / source(rel).filename();
    {
      qbl::testprogram::Program program(home);
      const int port = program.wait_ready();
      ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
      Reply r = call(port, "POST", "/insert_word", J{{"latex", "x^{2}+1"}});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(program.stop(), 0);
    }
    auto [was, now] = qbl::partdiff::all_but(source(rel), saved, "word/document.xml");
    const auto c = qbl::partdiff::between(was, now);
    EXPECT_EQ(c.before, "") << "the original lost or changed: " << c.before;
    EXPECT_EQ(elements_of(now, c.after), std::vector<std::string>{std::string(M_NS) + " oMath"})
        << c.after;
    EXPECT_NE(c.after.find(">x<"), std::string::npos) << c.after;
    if (!::testing::Test::HasFailure())
      fs::remove_all(home);
  }
}

// pandoc's and LibreOffice's decks (placeholders, bullets, a picture, notes, layouts) and the
// shipped template: one equation pasted on the slide in front is the only change.
TEST(UserFiles, AnEquationPastedOntoASlideIsAllThatChangesInTheDeck) {
  for (const char *rel : {"platform/officesim/tests/fixtures/pandoc_deck.pptx",
                          "platform/officesim/tests/fixtures/lo_deck.pptx", "web/template.pptx"}) {
    SCOPED_TRACE(rel);
    const fs::path home = home_with(source(rel));
    const fs::path saved = home / "officesim" / source(rel).filename();
    {
      qbl::testprogram::Program program(home);
      const int port = program.wait_ready();
      ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
      Reply r = call(port, "POST", "/insert", J{{"latex", "x^{2}+1"}});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(program.stop(), 0);
    }
    auto [was, now] = qbl::partdiff::all_but(source(rel), saved, "ppt/slides/slide1.xml");
    const auto c = qbl::partdiff::between(was, now);
    EXPECT_EQ(c.before, "") << "the slide lost or changed: " << c.before;
    const auto added = elements_of(now, c.after);
    ASSERT_EQ(added.size(), 1u) << c.after;
    EXPECT_TRUE(added[0].ends_with(" sp") || added[0].ends_with(" AlternateContent")) << added[0];
    EXPECT_EQ(now.compare(c.at + c.after.size(), 11, "</p:spTree>"), 0) << "not the top shape";
    EXPECT_NE(c.after.find("a14:m"), std::string::npos) << c.after;
    if (!::testing::Test::HasFailure())
      fs::remove_all(home);
  }
}

// The slide a tablet mirrors, with a Chinese title, Chinese bullets and an equation: every
// character drawn as itself (the missing-glyph box draws every character alike), the
// equation's exponents raised above its letters. The picture is kept in the build folder.
TEST(UserFiles, TheSlidePictureShowsChineseTextAndRaisedExponents) {
  const fs::path deck = source("platform/officesim/tests/fixtures/pandoc_deck.pptx");
  const fs::path home = home_with(deck);
  const std::string png = std::string(QBL_BINARY_DIR) + "/ppt_image_chinese_and_equation.png";
  {
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
    Reply go = call(port, "POST", "/api/ppt/goto", J{{"delta", 1}}, TABLET);
    ASSERT_EQ(go.status, 200) << go.body;
    Reply state = call(port, "GET", "/api/ppt/state?wait=0", {}, TABLET);
    ASSERT_EQ(state.status, 200) << state.body;
    ASSERT_EQ(state.j()["slide"], 2) << state.body;
    Reply image = call(port, "GET", "/api/ppt/image", {}, TABLET);
    ASSERT_EQ(image.status, 200) << image.body;
    std::ofstream(png, std::ios::binary) << image.body;
  }
  const auto ink = qbl::inktest::Ink::read_png(png);
  ASSERT_GT(ink.w, 0) << png;
  // The layout's title and body boxes (the master's, 9144000 x 5143500 EMU).
  auto y = [&](double emu) { return static_cast<int>(ink.h * emu / 5143500); };
  const qbl::inktest::Box title{0, y(205979), ink.w, y(1063229), 0};
  const qbl::inktest::Box body{0, y(1200151), ink.w, y(4594623), 0};
  // "定理": two characters that must look different.
  const auto t = ink.bounds(title);
  ASSERT_FALSE(t.empty()) << png;
  const int half = t.width() / 2;
  EXPECT_GT(ink.unlike({t.x0, t.y0, t.x0 + half, t.y1, 0}, {t.x0 + half, t.y0, t.x1, t.y1, 0}), 0.3)
      << "the title's two characters draw alike in " << png;
  const auto lines = ink.lines(body, 3);
  ASSERT_EQ(lines.size(), 3u) << png;
  // "• 直角三角形": after the bullet, five cells; 角 twice alike, every other pair unlike.
  {
    auto pieces = ink.pieces(lines[0]);
    ASSERT_GT(pieces.size(), 2u);
    const auto text = ink.bounds({pieces[1].x0, lines[0].y0, lines[0].x1, lines[0].y1, 0});
    const int cell = text.width() / 5;
    auto at = [&](int i) {
      return qbl::inktest::Box{text.x0 + i * cell, text.y0, text.x0 + (i + 1) * cell, text.y1, 0};
    };
    EXPECT_LT(ink.unlike(at(1), at(3)), 0.2) << "角 and 角 in " << png;
    for (auto [a, b] : {std::pair{0, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 4}, {0, 4}})
      EXPECT_GT(ink.unlike(at(a), at(b)), 0.3) << "cells " << a << " and " << b << " in " << png;
  }
  // "• a²+b²=c²": each letter standing on the baseline has its exponent to its right, raised
  // clear of the letter's lower half.
  {
    auto pieces = ink.pieces(lines[2]);
    int baseline = 0;
    for (const auto &p : pieces)
      baseline = std::max(baseline, p.y1);
    int raised = 0;
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
      const auto &letter = pieces[i], &next = pieces[i + 1];
      if (letter.y1 < baseline - 2 || letter.height() < lines[2].height() / 3)
        continue;
      if (next.y1 <= (letter.y0 + letter.y1) / 2 && next.height() < letter.height())
        ++raised;
    }
    EXPECT_EQ(raised, 3) << "exponents not raised in " << png;
  }
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}
