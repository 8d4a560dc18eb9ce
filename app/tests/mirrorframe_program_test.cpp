// The writer's frames as a tablet polls them from the built program: a JPEG that shows the
// document, 304 while nothing changes, and a new picture after a formula goes in.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/tests/program.h"
#include "docmirror/tests/small_docx.h"
#include "docmirror/windowgrab_internal.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/process.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace qbl;
using J = nlohmann::ordered_json;

namespace {

const char *DOCUMENT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p><w:r><w:t>第一段 hello world</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>第二段：勾股定理</w:t></w:r></w:p></w:body></w:document>";

fs::path home_with_document(const std::string &name) {
  auto home = fs::temp_directory_path() / ("qbl-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  zipfile::write((home / "officesim" / "数学笔记.docx").string(),
                 {{"word/document.xml", DOCUMENT}});
  return home;
}

cv::Mat decode(const std::string &jpeg) {
  return cv::imdecode(
      cv::Mat(1, static_cast<int>(jpeg.size()), CV_8U, const_cast<char *>(jpeg.data())),
      cv::IMREAD_COLOR);
}

// The same document rendered in this process by the same simulated writer, as BGR.
cv::Mat rendering() {
  auto home = home_with_document("frame-reference");
  ::setenv("QBL_HOME", home.c_str(), 1);
  win::desktop::reset();
  com::sim::reset();
  com::CoInitialize();
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps, false);
  auto frame = writer->documents().at(0).frame_hwnd();
  auto st = windowgrab::window_state(frame);
  auto img = windowgrab::_print_window(frame, st.width, st.height);
  officesim::reset();
  com::CoUninitialize();
  fs::remove_all(home);
  if (!img)
    return {};
  cv::Mat rgb(img->height, img->width, CV_8UC3, img->rgb.data()), bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// A tablet's client: it sends the pairing token and waits as long as a busy program may take.
void paired(httplib::Client &tablet, const std::string &token) {
  tablet.set_default_headers({{"X-QBL-Token", token}});
  tablet.set_read_timeout(60);
}

double mean_difference(const cv::Mat &a, const cv::Mat &b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  auto m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3;
}

// A program's home, the tablet paired with token and the mirror on, its office folder empty.
fs::path paired_home(const std::string &name, const std::string &token) {
  auto home = fs::temp_directory_path() / ("qbl-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json")
      << J{{"pair_token", token}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  return home;
}

// The frame the tablet is shown now, kept beside the build as name for a look; empty when the
// program sends none.
cv::Mat frame_now(httplib::Client &tablet, const std::string &name) {
  auto frame = tablet.Get("/api/mirror/frame?w=2000");
  EXPECT_TRUE(frame && frame->status == 200) << (frame ? frame->body : "no reply");
  if (!frame || frame->status != 200)
    return {};
  const cv::Mat shown = decode(frame->body);
  cv::imwrite(std::string(QBL_BINARY_DIR) + "/" + name, shown);
  return shown;
}

TEST(MirrorFrameProgram, ATabletSeesTheWriterWindowAndItsChanges) {
  const cv::Mat expected = rendering();
  ASSERT_FALSE(expected.empty());

  const auto home = home_with_document("frame-program");
  testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << testprogram::read_log(home);
  std::ifstream config(home / "config.json");
  const std::string token = J::parse(config).value("pair_token", "");
  ASSERT_FALSE(token.empty());

  httplib::Client tablet("127.0.0.1", port);
  paired(tablet, token);
  auto first = tablet.Get("/api/mirror/frame?w=1400");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  // Sent percent-encoded; the client decodes it.
  EXPECT_EQ(first->get_header_value("X-Doc-Title"), "数学笔记.docx - WPS Office");
  const cv::Mat shown = decode(first->body);
  ASSERT_EQ(shown.size(), expected.size());
  // The JPEG is the document as the writer paints it, up to the encoder's loss.
  EXPECT_LT(mean_difference(shown, expected), 2.0);
  const std::string hash = first->get_header_value("X-Frame-Hash");

  auto again = tablet.Get("/api/mirror/frame?w=1400&since=" + hash);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->get_header_value("X-Frame-Hash"), hash);

  // A formula typed on the desktop page goes in at the caret; the next poll shows it.
  httplib::Client desk("127.0.0.1", port);
  desk.set_read_timeout(120);
  auto put = desk.Post("/insert_word", R"({"latex": "a^2+b^2=c^2"})", "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  auto after = tablet.Get("/api/mirror/frame?w=1400&since=" + hash);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->status, 200);
  EXPECT_NE(after->get_header_value("X-Frame-Hash"), hash);
  const cv::Mat typed = decode(after->body);
  ASSERT_EQ(typed.size(), shown.size());
  // New ink appears on the page, not elsewhere: the title bar and ribbon stay the same.
  cv::Rect page(0, 120, typed.cols, typed.rows - 120), chrome(0, 0, typed.cols, 120);
  EXPECT_GT(mean_difference(typed(page), shown(page)), 0.1);
  EXPECT_LT(mean_difference(typed(chrome), shown(chrome)), 1.0);

  auto meta = tablet.Get("/api/mirror/meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  auto body = J::parse(meta->body);
  EXPECT_EQ(body["capture"]["ok"], true) << meta->body;

  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

// The every-picture search of the model: the size of the first picture it shows, in points.
std::optional<std::pair<double, double>> picture_in(const J &j) {
  if (j.is_object() && j.contains("key") && j.contains("w") && j.contains("h"))
    return std::pair{j["w"].get<double>(), j["h"].get<double>()};
  if (j.is_structured())
    for (const auto &v : j)
      if (auto found = picture_in(v))
        return found;
  return std::nullopt;
}

// A picture pandoc put into a document at 240 x 180 points shows in the writer's frame at that
// size in the frame's scale (the writer's lines: line_height pixels for line_pt points), as the
// model the tablet draws gives it, and nothing else is drawn over it.
TEST(MirrorFrameProgram, APictureShowsInTheFrameAtItsSize) {
  const std::string token(64, 'd');
  const auto home = paired_home("frame-picture", token);
  ASSERT_TRUE(cv::imwrite((home / "green.png").string(),
                          cv::Mat(30, 40, CV_8UC3, cv::Scalar(40, 190, 50))));
  std::ofstream(home / "p.md")
      << "图片前的文字\n\n![示意图](green.png){width=240pt}\n\n图片后的文字\n";
  auto made = process::run({.argv = {"pandoc", "-o", (home / "officesim" / "图片.docx").string(),
                                     (home / "p.md").string()},
                            .cwd = home.string(),
                            .timeout = 120});
  ASSERT_EQ(made.returncode, 0) << made.err;

  testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << testprogram::read_log(home);
  httplib::Client tablet("127.0.0.1", port);
  paired(tablet, token);
  auto model = tablet.Get("/api/doc/model");
  ASSERT_TRUE(model);
  ASSERT_EQ(model->status, 200) << model->body;
  const auto size = picture_in(J::parse(model->body));
  ASSERT_TRUE(size) << model->body;
  EXPECT_NEAR(size->first, 240, 0.01);
  EXPECT_NEAR(size->second, 180, 0.01);

  const cv::Mat shown = frame_now(tablet, "mirror_frame_picture.png");
  ASSERT_FALSE(shown.empty());
  cv::Mat green; // the picture's colour, which nothing else in the frame has
  cv::inRange(shown, cv::Scalar(0, 140, 0), cv::Scalar(110, 255, 120), green);
  const cv::Rect drawn = cv::boundingRect(green);
  const officesim::WriterLayout layout;
  const double scale = layout.line_height / layout.line_pt; // pixels a point
  std::printf("picture of %.0f x %.0f pt drawn %d x %d px (%.3f px a point)\n", size->first,
              size->second, drawn.width, drawn.height, scale);
  // (its outermost pixels blend into the page)
  EXPECT_NEAR(drawn.width, size->first * scale, 4);
  EXPECT_NEAR(drawn.height, size->second * scale, 4);
  EXPECT_GT(cv::countNonZero(green(drawn)), 0.97 * drawn.area()) << "nothing drawn over it";

  // the line below the picture's, its caption, is where the frame draws it, and a tap there
  // finds it
  cv::Mat grey, ink;
  cv::cvtColor(shown, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, ink, 100, 255, cv::THRESH_BINARY_INV);
  int caption = -1;
  for (int y = drawn.y + drawn.height; y < ink.rows && caption < 0; ++y)
    if (cv::countNonZero(ink.row(y).colRange(drawn.x, drawn.x + drawn.width)) > 0)
      caption = y + 4;
  ASSERT_GT(caption, 0) << "no text below the picture";
  auto tap = tablet.Post(
      "/api/mirror/locate",
      J{{"nx", (drawn.x + 10.0) / shown.cols}, {"ny", double(caption) / shown.rows}}.dump(),
      "application/json");
  ASSERT_TRUE(tap);
  ASSERT_EQ(tap->status, 200) << tap->body;
  EXPECT_EQ(J::parse(tap->body)["preview"], "示意图") << tap->body;
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

// A tap on the frame shown at (x, y), in its pixels, then a formula put in there.
void tap_and_insert(httplib::Client &tablet, const cv::Mat &shown, double x, double y) {
  auto tap =
      tablet.Post("/api/mirror/locate", J{{"nx", x / shown.cols}, {"ny", y / shown.rows}}.dump(),
                  "application/json");
  ASSERT_TRUE(tap);
  ASSERT_EQ(tap->status, 200) << tap->body;
  auto put = tablet.Post("/api/mirror/insert", R"({"latex": "x^2"})", "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
}

// The paragraphs of the model once its coordinates are the writer's own, as the tablet draws
// them: text as it reads, a formula as "[math]".
std::vector<std::string> drawn_paragraphs(httplib::Client &tablet) {
  J model = J::object();
  for (int i = 0; i < 300 && !model.value("cached", false); ++i) {
    auto r = tablet.Get("/api/doc/model?vseq=0");
    if (r && r->status == 200)
      model = J::parse(r->body);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(model.value("cached", false)) << model.dump();
  std::vector<std::string> drawn;
  for (const auto &b : model.value("blocks", J::array())) {
    std::string s;
    for (const auto &item : b.value("items", J::array()))
      s += item["t"] == "text" ? item["s"].get<std::string>()
                               : "[" + item["t"].get<std::string>() + "]";
    drawn.push_back(s);
  }
  return drawn;
}

// The first record of the model that has key, searched depth first; null when none has.
J with_key(const J &j, const char *key) {
  if (j.is_object() && j.contains(key))
    return j;
  if (j.is_structured())
    for (const auto &v : j)
      if (J found = with_key(v, key); !found.is_null())
        return found;
  return nullptr;
}

// The lines of text a frame shows, top down: each line's rows and the columns its ink spans.
struct InkLine {
  int top = 0, bottom = 0, left = 0, right = 0;
};
std::vector<InkLine> ink_lines(const cv::Mat &frame, int below) {
  cv::Mat grey, ink;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, ink, 100, 255, cv::THRESH_BINARY_INV);
  std::vector<InkLine> out;
  for (int y = below; y < ink.rows; ++y) {
    const bool inked = cv::countNonZero(ink.row(y)) > 0;
    if (inked && (out.empty() || out.back().bottom < y - 1))
      out.push_back({y, y, 0, 0});
    if (inked)
      out.back().bottom = y;
  }
  for (InkLine &l : out) {
    const cv::Rect box = cv::boundingRect(ink.rowRange(l.top, l.bottom + 1));
    l.left = box.x;
    l.right = box.x + box.width;
  }
  return out;
}

// A tap on the frame's picture lands where the picture shows the glyph it was on, fields or
// none: after PAGE's "12" the formula goes behind the field, and after an IF whose code holds
// a PAGE behind the IF's shown result. A tap inside a PAGE or NUMPAGES result, or inside a
// table of contents' entry, puts it at the field's nearer edge (behind it on a tie), as a tap
// on the tablet's model does, never into the result the writer's next update rewrites.
TEST(MirrorFrameProgram, ATapOnThePictureAfterAFieldOrInsideItsResultLandsAsShown) {
  namespace sd = qbl::smalldocx;
  const std::string token(64, 'd');
  const auto home = paired_home("frame-fields", token);
  const fs::path file = home / "officesim" / "域.docx";
  // Each case a paragraph of its own, so a formula put into one moves nothing of the others.
  struct Case {
    std::string body, shown;
    size_t glyph; // the one tapped, counted in what the paragraph shows
    std::string after;
  };
  const std::vector<Case> cases = {
      {sd::t("前") + sd::field(" PAGE ", "12") + sd::t("页"), "前12页", 3, "前12[math]页"},
      {sd::t("甲") + sd::field(" PAGE ", "12") + sd::t("乙"), "甲12乙", 2, "甲12[math]乙"},
      {sd::t("共") + sd::field(" NUMPAGES ", "120") + sd::t("页"), "共120页", 2, "共[math]120页"},
      {sd::t("Ga") + sd::if_page_field() + sd::t("丙丁"), "Ga多丙丁", 3, "Ga多[math]丙丁"},
      {sd::t("见") + sd::toc_entry("第一章", "3") + sd::t("止"), "见第一章3止", 2,
       "见[math]第一章3止"},
  };
  std::string body = sd::p(sd::t("字段"));
  for (const Case &c : cases)
    body += sd::p(c.body);
  sd::write(file, body);

  testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << testprogram::read_log(home);
  httplib::Client tablet("127.0.0.1", port);
  paired(tablet, token);
  const cv::Mat shown = frame_now(tablet, "mirror_frame_fields.png");
  ASSERT_FALSE(shown.empty());
  const auto lines = ink_lines(shown, 40); // below the title bar's white text
  ASSERT_EQ(lines.size(), cases.size() + 1) << "one line a paragraph";

  for (size_t k = 0; k < cases.size(); ++k) {
    const Case &c = cases[k];
    const InkLine &line = lines[k + 1];
    // the glyphs stand side by side in cells of one width
    const double cell = double(line.right - line.left) / text::length(c.shown);
    const double x = line.left + (c.glyph + 0.5) * cell, y = (line.top + line.bottom) / 2.0;
    ASSERT_NO_FATAL_FAILURE(tap_and_insert(tablet, shown, x, y));
  }

  // The tablet's model shows each formula where the tap was; the saved file holds none inside
  // a field, neither in a code nor in a result.
  const std::vector<std::string> drawn = drawn_paragraphs(tablet);
  ASSERT_EQ(drawn.size(), cases.size() + 1);
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(drawn[k + 1], cases[k].after)
        << "tapped glyph " << cases[k].glyph << " of " << cases[k].shown;
  const std::string xml = zipfile::Reader(file.string()).read("word/document.xml").value_or("");
  const std::string mark = "<w:fldChar w:fldCharType=\"";
  int open = 0, inside = 0;
  for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos; ++at) {
    const std::string_view here = std::string_view(xml).substr(at);
    if (here.starts_with(mark + "begin"))
      ++open;
    else if (here.starts_with(mark + "end"))
      --open;
    else if (here.starts_with("<m:oMath") && open > 0)
      ++inside;
  }
  EXPECT_EQ(inside, 0) << xml;
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

// Pictures anchored in a paragraph, 100 x 100 pt with the text wrapped square round them, one
// 200 pt right of the text's left edge and one at it, show in the writer's frame at that place
// and size, as the model the tablet draws gives it; the text keeps beside them, nothing drawn
// over them, and a tap on a glyph beside the left one finds that glyph.
TEST(MirrorFrameProgram, AFloatingPictureShowsAtItsPlaceAndSizeWithTheTextBesideIt) {
  namespace sd = qbl::smalldocx;
  const std::string token(64, 'd');
  const auto home = paired_home("frame-float", token);
  const std::string square = "<wp:wrapSquare wrapText=\"bothSides\"/>";
  std::string spacers; // past the first picture's foot
  for (int i = 0; i < 6; ++i)
    spacers += sd::p(sd::t("隔开"));
  sd::write(home / "officesim" / "浮动图.docx",
            sd::p(sd::t("浮动图")) +
                sd::p(sd::t("图在右边，文字绕着它排") +
                      sd::anchored_picture("behindDoc=\"0\"", square, 100, 200) +
                      sd::t("，这是图后面的一大段文字，一直排在图的左边")) +
                spacers +
                sd::p(sd::anchored_picture("behindDoc=\"0\"", square, 100, 0) +
                      sd::t("左图右文甲乙丙丁")));
  testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << testprogram::read_log(home);
  httplib::Client tablet("127.0.0.1", port);
  paired(tablet, token);
  auto model = tablet.Get("/api/doc/model");
  ASSERT_TRUE(model);
  ASSERT_EQ(model->status, 200) << model->body;
  const J blocks = J::parse(model->body)["blocks"];
  ASSERT_EQ(blocks.size(), 9u) << model->body;
  const J band = with_key(blocks[1], "side");
  ASSERT_TRUE(band.is_object()) << blocks[1].dump();
  EXPECT_EQ(band["side"], "right");
  EXPECT_NEAR(band.value("x", 0.0), 200, 0.01);
  EXPECT_NEAR(band.value("w", 0.0), 100, 0.01);
  EXPECT_NEAR(band.value("h", 0.0), 100, 0.01);

  const cv::Mat shown = frame_now(tablet, "mirror_frame_float.png");
  ASSERT_FALSE(shown.empty());
  cv::Mat red, grey, ink;
  cv::inRange(shown, cv::Scalar(0, 0, 150), cv::Scalar(110, 110, 255), red);
  cv::cvtColor(shown, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, ink, 100, 255, cv::THRESH_BINARY_INV);
  ink.setTo(0, red);
  cv::Mat labels, stats, centres;
  const int found = cv::connectedComponentsWithStats(red, labels, stats, centres);
  std::vector<cv::Rect> pictures;
  for (int k = 1; k < found; ++k)
    if (stats.at<int>(k, cv::CC_STAT_AREA) > 400)
      pictures.push_back({stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                          stats.at<int>(k, cv::CC_STAT_WIDTH),
                          stats.at<int>(k, cv::CC_STAT_HEIGHT)});
  ASSERT_EQ(pictures.size(), 2u) << "a picture a paragraph";
  std::sort(pictures.begin(), pictures.end(),
            [](const cv::Rect &a, const cv::Rect &b) { return a.y < b.y; });
  const officesim::WriterLayout layout;
  const double scale = layout.line_height / layout.line_pt; // pixels a point
  const int text_left = ink_lines(shown, 40).at(0).left;    // of 浮动图
  const double x_of[] = {200, 0};
  for (size_t k = 0; k < 2; ++k) {
    const cv::Rect &at = pictures[k];
    SCOPED_TRACE("picture " + std::to_string(k));
    std::printf("picture of 100 x 100 pt at x %.0f pt drawn %d x %d px at x %d px\n", x_of[k],
                at.width, at.height, at.x - text_left);
    EXPECT_NEAR(at.width, 100 * scale, 4);
    EXPECT_NEAR(at.height, 100 * scale, 4);
    EXPECT_NEAR(at.x - text_left, x_of[k] * scale, 4);
    EXPECT_GT(cv::countNonZero(red(at)), 0.97 * at.area()) << "nothing drawn over it";
    // its paragraph's text stands beside it, on the wider side
    const cv::Mat rows = ink.rowRange(at.y, at.y + at.height);
    const cv::Mat beside =
        k == 0 ? rows.colRange(0, at.x) : rows.colRange(at.x + at.width, ink.cols);
    const cv::Mat across = k == 0 ? rows.colRange(at.x, ink.cols) : rows.colRange(0, at.x);
    EXPECT_GT(cv::countNonZero(beside), 0);
    EXPECT_EQ(cv::countNonZero(across), 0);
  }

  // 左图|右文: a tap on the middle of the third glyph right of the picture puts the formula
  // before it
  const cv::Rect &left = pictures[1];
  ASSERT_NO_FATAL_FAILURE(tap_and_insert(tablet, shown,
                                         left.x + left.width + 1 + 2.5 * layout.char_width,
                                         left.y + layout.line_height / 2.0));
  const std::vector<std::string> drawn = drawn_paragraphs(tablet);
  ASSERT_EQ(drawn.size(), 9u);
  EXPECT_EQ(drawn[8], "左图[math]右文甲乙丙丁");
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

// LibreOffice's pictures anchored in their paragraphs (each in a choice of a newer and an older
// form), 85 x 57 pt: red behind the text that keeps beside it, blue in front of the text that
// runs through it, green behind the text that runs over it. Each shows at its place, and the
// text is drawn over it only when it lies behind.
TEST(MirrorFrameProgram, PicturesBehindAndInFrontOfTheTextAreDrawnSo) {
  const std::string token(64, 'e');
  const auto home = paired_home("frame-layers", token);
  fs::copy_file(fs::path(QBL_SOURCE_DIR) / "docmirror/tests/fixtures/lo_layers.docx",
                home / "officesim" / "图层.docx");
  testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << testprogram::read_log(home);
  httplib::Client tablet("127.0.0.1", port);
  paired(tablet, token);
  auto model = tablet.Get("/api/doc/model");
  for (int i = 0; i < 600 && model && model->status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    model = tablet.Get("/api/doc/model");
  }
  ASSERT_TRUE(model && model->status == 200) << (model ? model->body : "no reply");

  const cv::Mat shown = frame_now(tablet, "mirror_frame_layers.png");
  ASSERT_FALSE(shown.empty());
  std::vector<cv::Mat> bgr;
  cv::split(shown, bgr);
  const cv::Mat &b = bgr[0], &g = bgr[1], &r = bgr[2];
  // text is near black: no channel bright
  const cv::Mat ink = (b < 100) & (g < 100) & (r < 100);
  struct Case {
    const char *name;
    cv::Mat colour;
    bool text_over;
  } cases[] = {
      {"red, behind, text beside", (r > 150) & (g < 110) & (b < 110), false},
      {"blue, in front, text through", (b > 150) & (r < 110) & (g < 110), false},
      {"green, behind, text over", (g > 120) & (r < 110) & (b < 110), true},
  };
  const officesim::WriterLayout layout;
  const double scale = layout.line_height / layout.line_pt; // pixels a point
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.colour.rowRange(0, 121).setTo(0); // the title bar's blue, the ribbon
    cv::Mat labels, stats, centres;
    const int found = cv::connectedComponentsWithStats(c.colour, labels, stats, centres);
    cv::Rect at;
    for (int k = 1; k < found; ++k)
      if (stats.at<int>(k, cv::CC_STAT_AREA) > at.area())
        at = {stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
              stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT)};
    std::printf("%s: drawn %d x %d px at (%d, %d)\n", c.name, at.width, at.height, at.x, at.y);
    ASSERT_GT(at.area(), 400) << "the picture is not drawn";
    EXPECT_NEAR(at.width, 85 * scale, 5);
    EXPECT_NEAR(at.height, 57 * scale, 5);
    const cv::Rect inner(at.x + 2, at.y + 2, at.width - 4, at.height - 4);
    const int text_in = cv::countNonZero(ink(inner));
    const cv::Mat rows = ink.rowRange(at.y, at.y + at.height);
    EXPECT_GT(cv::countNonZero(rows.colRange(0, at.x)) +
                  cv::countNonZero(rows.colRange(at.x + at.width, ink.cols)),
              0)
        << "its paragraph's text beside it";
    if (c.text_over) {
      EXPECT_GT(text_in, 50) << "the text over it";
    } else {
      EXPECT_EQ(text_in, 0) << "text drawn over it";
      EXPECT_GT(cv::countNonZero(c.colour(inner)), 0.97 * inner.area());
    }
  }
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

TEST(MirrorFrameProgram, WithoutAWriterTheTabletIsToldWhy) {
  auto home = fs::temp_directory_path() / ("qbl-frame-empty-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/api/mirror/frame");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  auto body = J::parse(r->body);
  EXPECT_EQ(body["code"], "no_frame");
  EXPECT_EQ(body["error"], "没有找到 WPS 文字窗口。请先打开 WPS 文字并打开一个文档。");
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

} // namespace
