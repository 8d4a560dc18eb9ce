// The user's own files through the built program, started as a user starts it with the files in
// its office folder: an insertion changes the file where the equation goes and nowhere else,
// the slide picture a tablet sees draws Chinese and equations as they read, and a disk that
// fills up keeps the equation out of the file and says so.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "app/tests/small_disk.h"
#include "platform/officesim/tests/ink.h"
#include "platform/officesim/tests/partdiff.h"
#include "support/process.h"
#include "support/tests/test_home.h"
#include "support/text.h"
#include "support/xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;
using qbl::smalldisk::can_mount_a_disk;
using qbl::smalldisk::fill;
using qbl::smalldisk::start_on_small_disk;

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

// The program started on home puts one equation in through the desktop route and is stopped
// again, so its files are saved when this returns.
void insert_once(const fs::path &home, const std::string &route) {
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  Reply r = call(port, "POST", route, J{{"latex", "x^{2}+1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(program.stop(), 0);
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

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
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
    ASSERT_NO_FATAL_FAILURE(insert_once(home, "/insert_word"));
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
    ASSERT_NO_FATAL_FAILURE(insert_once(home, "/insert"));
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

namespace {

// The files of home's office folder moved to home/stage, for start_on_small_disk to put on a
// disk of its own there; false when this machine lets no test mount one.
bool stage_office_folder_for_a_small_disk(const fs::path &home) {
  fs::rename(home / "officesim", home / "stage");
  fs::create_directories(home / "officesim");
  return can_mount_a_disk(home / "officesim");
}

} // namespace

// The office folder on a small disk of its own that fills up: an insertion into the document
// or onto the slide answers that the disk is full and leaves the file as it was; once there is
// room again, the next insertion puts in one equation, not the failed one as well.
TEST(UserFiles, AFullDiskKeepsTheEquationOutOfTheFileAndSaysSo) {
  const fs::path doc = source("platform/officesim/tests/fixtures/pandoc_lesson.docx");
  const fs::path deck = source("platform/officesim/tests/fixtures/pandoc_deck.pptx");
  const fs::path home = home_with(doc);
  fs::copy_file(deck, home / "officesim" / deck.filename());
  if (!stage_office_folder_for_a_small_disk(home))
    GTEST_SKIP() << "this machine lets no test mount a small disk of its own";
  auto [program, port, folder] = start_on_small_disk(home, "officesim");
  ASSERT_NE(port, 0) << qbl::testing_support::slurp(home / "stdout.txt");
  const fs::path saved = folder / doc.filename(), saved_deck = folder / deck.filename();
  const std::string original = qbl::testing_support::slurp(doc);
  ASSERT_EQ(qbl::testing_support::slurp(saved), original);
  const std::string original_deck = qbl::testing_support::slurp(deck);
  fill(folder, 4096);

  for (const char *route : {"/insert_word", "/insert"}) {
    Reply full = call(port, "POST", route, J{{"latex", "x^{2}"}});
    EXPECT_EQ(full.status, 500) << route << " " << full.body;
    EXPECT_EQ(full.j()["code"], "disk_full") << full.body;
    const std::string error = full.j()["error"];
    EXPECT_EQ(error.rfind("磁盘空间不足：", 0), 0u) << full.body;
    EXPECT_TRUE(error.ends_with(".docx") || error.ends_with(".pptx"))
        << "names the file: " << error;
  }
  EXPECT_EQ(qbl::testing_support::slurp(saved), original) << "the document changed";
  EXPECT_EQ(qbl::testing_support::slurp(saved_deck), original_deck) << "the deck changed";
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(folder))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "pandoc_deck.pptx", "pandoc_lesson.docx"}));

  fs::remove(folder / "filler");
  for (const char *route : {"/insert_word", "/insert"}) {
    Reply room_again = call(port, "POST", route, J{{"latex", "x^{2}"}});
    EXPECT_EQ(room_again.status, 200) << route << " " << room_again.body;
  }
  const std::string was = qbl::partdiff::member(qbl::partdiff::members(doc), "word/document.xml");
  const std::string now = qbl::partdiff::member(qbl::partdiff::members(saved), "word/document.xml");
  EXPECT_EQ(count(now, "<m:oMath>"), count(was, "<m:oMath>") + 1);
  const std::string slide = "ppt/slides/slide1.xml";
  EXPECT_EQ(count(qbl::partdiff::member(qbl::partdiff::members(saved_deck), slide), "<a14:m>"),
            count(qbl::partdiff::member(qbl::partdiff::members(deck), slide), "<a14:m>") + 1);
  program.terminate();
  program.wait(60);
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}

// A photo batch onto the slide on a disk with room for its first, short formula and not for its
// second, long one: the batch answers that the disk is full and takes back both formulas it put
// in (the deck is written once, as the batch ends), on the slide and in the file, so nothing
// stays that the reply does not name and undo has nothing to take.
TEST(UserFiles, APhotoBatchOnAFullDiskTakesBackWhatItPasted) {
  const fs::path deck = source("platform/officesim/tests/fixtures/pandoc_deck.pptx");
  const fs::path home = home_with(deck);
  if (!stage_office_folder_for_a_small_disk(home))
    GTEST_SKIP() << "this machine lets no test mount a small disk of its own";
  auto [program, port, folder] = start_on_small_disk(home, "officesim");
  ASSERT_NE(port, 0) << qbl::testing_support::slurp(home / "stdout.txt");
  const fs::path saved = folder / deck.filename();
  auto equations = [](const fs::path &file) {
    std::size_t n = 0;
    for (const auto &m : qbl::partdiff::members(file))
      if (m.name.rfind("ppt/slides/slide", 0) == 0)
        n += count(m.data, "<a14:m>");
    return n;
  };
  const std::size_t before = equations(saved);
  // a text of 19,000 Chinese characters that deflate cannot shrink much: some 35 KB saved
  std::string long_text;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 19000; ++i) {
    seed = seed * 1103515245u + 12345u;
    long_text += qbl::text::encode(std::u32string(1, U'\u4E00' + (seed >> 8) % 20000));
  }
  fill(folder, static_cast<long long>(fs::file_size(saved)) + 16 * 1024);

  Reply full = call(
      port, "POST", "/api/photo/insert",
      J{{"target", "ppt"},
        {"items", J::array({J{{"latex", "x^{2}"}}, J{{"latex", "\\text{" + long_text + "}"}}})}},
      TABLET);
  EXPECT_EQ(full.status, 500) << full.body.substr(0, 400);
  EXPECT_EQ(full.j()["code"], "disk_full") << full.body.substr(0, 400);
  EXPECT_FALSE(full.j().contains("count")) << full.body.substr(0, 400);
  EXPECT_EQ(equations(saved), before) << "the first formula stayed in the deck";
  EXPECT_NE(qbl::testprogram::read_log(home).find("已撤回先贴上的 2 个"), std::string::npos);
  Reply undo = call(port, "POST", "/api/ppt/undo", {}, TABLET);
  EXPECT_EQ(undo.status, 409) << undo.body;
  EXPECT_EQ(undo.j()["code"], "no_last") << undo.body;
  program.terminate();
  program.wait(60);
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}

// A photo batch into the document on a full disk: the batch answers that the disk is full, with
// no count, and takes back every formula it put in, from the open document too: the tablet's
// model shows what the file holds, and once there is room one more formula is all the next
// insertion adds to the file; a batch tried again then puts each of its formulas in once.
TEST(UserFiles, AWriterPhotoBatchOnAFullDiskTakesBackWhatItInserted) {
  const fs::path doc = source("platform/officesim/tests/fixtures/pandoc_lesson.docx");
  const fs::path home = home_with(doc);
  if (!stage_office_folder_for_a_small_disk(home))
    GTEST_SKIP() << "this machine lets no test mount a small disk of its own";
  auto [program, port, folder] = start_on_small_disk(home, "officesim");
  ASSERT_NE(port, 0) << qbl::testing_support::slurp(home / "stdout.txt");
  const fs::path saved = folder / doc.filename();
  auto in_file = [&] {
    return count(qbl::partdiff::member(qbl::partdiff::members(saved), "word/document.xml"),
                 "<m:oMath>");
  };
  // the formulas of the tablet's model, once it is built from what the writer holds now
  auto in_model = [&, port = port]() -> std::size_t {
    for (int i = 0; i < 300; ++i) {
      Reply r = call(port, "GET", "/api/doc/model?force=1", {}, TABLET);
      if (r.status == 200)
        return count(r.body, "\"t\":\"math\"");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no model";
    return 0;
  };
  const std::size_t before = in_file();
  ASSERT_EQ(in_model(), before);
  J items = J::array();
  for (int i = 0; i < 20; ++i)
    items.push_back(J{{"latex", "x^{" + std::to_string(i + 2) + "}"}});
  const J batch{{"target", "word"}, {"items", items}};
  fill(folder, 4096);

  Reply full = call(port, "POST", "/api/photo/insert", batch, TABLET);
  EXPECT_EQ(full.status, 500) << full.body.substr(0, 400);
  EXPECT_EQ(full.j()["code"], "disk_full") << full.body.substr(0, 400);
  EXPECT_FALSE(full.j().contains("count")) << full.body.substr(0, 400);
  EXPECT_EQ(in_file(), before) << "a formula of the batch reached the file";
  EXPECT_EQ(in_model(), before) << "the open document keeps what its file does not";

  fs::remove(folder / "filler");
  Reply one = call(port, "POST", "/insert_word", J{{"latex", "y^{2}"}});
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(in_file(), before + 1) << "the failed batch reached the file with the next save";
  Reply again = call(port, "POST", "/api/photo/insert", batch, TABLET);
  EXPECT_EQ(again.status, 200) << again.body.substr(0, 400);
  EXPECT_EQ(again.j()["count"], 20) << again.body.substr(0, 400);
  EXPECT_EQ(in_file(), before + 21);
  EXPECT_EQ(in_model(), before + 21);
  program.terminate();
  program.wait(60);
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}

// The clipboard's store on a full disk: a copy as LaTeX or as Markdown answers that the disk is
// full as every other write does, and works again once there is room.
TEST(UserFiles, AFullDiskIsToldOfTheClipboardCopiesToo) {
  const fs::path home = home_with(source("platform/officesim/tests/fixtures/pandoc_lesson.docx"));
  fs::create_directories(home / "run");
  if (!can_mount_a_disk(home / "run"))
    GTEST_SKIP() << "this machine lets no test mount a small disk of its own";
  auto [program, port, folder] = start_on_small_disk(home, "run");
  ASSERT_NE(port, 0) << qbl::testing_support::slurp(home / "stdout.txt");
  fill(folder, 0);
  for (const char *route : {"/copy_latex", "/copy_markdown"}) {
    Reply full = call(port, "POST", route, J{{"latex", "x^{2}"}});
    EXPECT_EQ(full.status, 500) << route << " " << full.body;
    EXPECT_EQ(full.j()["code"], "disk_full") << full.body;
    EXPECT_EQ(full.j()["error"].get<std::string>().rfind("磁盘空间不足：", 0), 0u) << full.body;
    EXPECT_EQ(full.j()["hint"], "清理一些文件腾出空间后再试一次") << full.body;
  }
  fs::remove(folder / "filler");
  for (const char *route : {"/copy_latex", "/copy_markdown"})
    EXPECT_EQ(call(port, "POST", route, J{{"latex", "x^{2}"}}).status, 200) << route;
  program.terminate();
  program.wait(60);
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}
