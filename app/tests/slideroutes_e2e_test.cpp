// The slide mirror end to end: the built program started as a user starts it, with a deck in
// its presentation folder, driven over HTTP by a tablet on the LAN (pairing token, mirror on);
// the deck it saved is then read back by LibreOffice; six mirrors polling at once stay cheap.
#include "app/tests/office_print.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "app/tests/tablet_calls.h"
#include "office/tests/deck_fixture.h"
#include "support/tests/test_home.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace df = qbl::deckfixture;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using qbl::testhttp::zip_member;
using qbl::testing_support::slurp;
using J = nlohmann::ordered_json;

namespace {

const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";
const std::string TOKEN = std::string(64, 'a');
const char *TABLET = "127.0.0.2";

class SlideMirror : public ::testing::Test, protected qbl::testhttp::TabletCalls {
protected:
  SlideMirror() : TabletCalls(TOKEN, TABLET) {}
  void SetUp() override {
    home = qbl::testing_support::fresh_dir("qbl-slide-e2e");
    fs::create_directories(home / "officesim");
    std::ofstream(home / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    deck = home / "officesim" / "deck.pptx";
    df::write_deck(TEMPLATE, deck.string(),
                   {{df::text_box(2, "正文", 100, 100, 500, 200, {"第一行文字", "第二行"}),
                     df::rect(3, "方块", 600, 300, 200, 100)},
                    {df::text_box(2, "标题", 100, 100, 300, 50, {"Two"})}});
    start();
  }
  void TearDown() override {
    stop();
    fs::remove_all(home);
  }

  // Starts the program and waits for its ready line (the readiness it reports, not a time).
  void start() {
    program = std::make_unique<qbl::testprogram::Program>(home);
    port = program->wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  }
  void stop() { program.reset(); }

  fs::path home, deck;
  std::unique_ptr<qbl::testprogram::Program> program;
};

// A JPEG of w x h pixels whose EXIF orientation asks for a quarter turn clockwise.
std::string turned_jpeg(int w, int h) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(40, 90, 200));
  std::vector<unsigned char> jpg;
  cv::imencode(".jpg", img, jpg);
  std::string data(jpg.begin(), jpg.end());
  const std::string tiff("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  data.insert(2, std::string("\xFF\xE1", 2) + char((exif.size() + 2) >> 8) +
                     char((exif.size() + 2) & 0xFF) + exif);
  return data;
}

} // namespace

TEST_F(SlideMirror, TabletPutsEquationsWhereItTappedAndTheSavedDeckShowsThem) {
  // the mirror: a first state, the same revision answered 304 after the wait, the picture
  auto state = get("/api/ppt/state?wait=0");
  EXPECT_EQ(state["slide"], 1);
  EXPECT_EQ(state["count"], 2);
  EXPECT_EQ(state["name"], "deck.pptx");
  const std::string rev = state["revision"];
  EXPECT_EQ(request("GET", "/api/ppt/state?wait=300&revision=" + rev).status, 304);
  auto png = request("GET", "/api/ppt/image");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_NE(png.head.find("Cache-Control: no-store"), std::string::npos);
  // without the token a tablet gets nothing
  EXPECT_EQ(raw(port, "GET /api/ppt/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                TABLET)
                .status,
            401);

  // inside the text box, between the second and third characters of its first line
  auto in_text = post("/api/ppt/locate", J{{"x", 147.0 / 960}, {"y", 110.0 / 540}});
  EXPECT_EQ(in_text["kind"], "text");
  EXPECT_EQ(in_text["preview"], "第一|行文字");
  auto r1 = post("/api/ppt/insert", J{{"latex", "\\text{Alpha}"}, {"target", in_text}});
  EXPECT_EQ(r1["kind"], "text");
  EXPECT_EQ(r1["index"], 3);
  EXPECT_EQ(r1["latex"], "\\text{Alpha}");

  // on a blank spot, then resized and undone, then again
  auto blank = post("/api/ppt/locate", J{{"x", 300.0 / 960}, {"y", 400.0 / 540}});
  EXPECT_EQ(blank["kind"], "blank");
  auto r2 = post("/api/ppt/insert", J{{"latex", "\\text{Beta}"}, {"target", blank}, {"size", 28}});
  EXPECT_EQ(r2["kind"], "blank");
  EXPECT_EQ(r2["left"], 300.0);
  EXPECT_EQ(post("/api/ppt/resize", J{{"size", 300}}),
            (J{{"ok", true}, {"size", 200.0}, {"kind", "blank"}}));
  EXPECT_EQ(post("/api/ppt/undo", J::object())["deleted"], "blank");
  EXPECT_EQ(request("POST", "/api/ppt/undo", "{}").code(), "no_last");
  auto r3 = post("/api/ppt/insert", J{{"latex", "\\text{Beta}"}, {"target", blank}});
  EXPECT_EQ(r3["kind"], "blank");

  // shapes: listed with the revision, moved and deleted on the slide the tablet saw
  const std::string now_rev = get("/api/ppt/state?wait=0")["revision"];
  auto list = get("/api/ppt/shapes");
  EXPECT_EQ(list["revision"], now_rev);
  ASSERT_EQ(list["shapes"].size(), 3u);
  EXPECT_EQ(request("POST", "/api/ppt/move", J{{"ids", {3}}, {"dx", 5}}.dump()).code(), "stale");
  EXPECT_EQ(
      request("POST", "/api/ppt/move", J{{"ids", {3}}, {"dx", "nan"}, {"slide", 1}}.dump()).code(),
      "bad_input");
  EXPECT_EQ(post("/api/ppt/move",
                 J{{"ids", {3}}, {"dx", -20}, {"dy", 10}, {"slide", 1}, {"revision", now_rev}}),
            (J{{"ok", true}, {"moved", 1}, {"slide", 1}}));
  EXPECT_EQ(request("POST", "/api/ppt/delete",
                    J{{"ids", {3}}, {"slide", 1}, {"revision", "0000-1"}}.dump())
                .code(),
            "stale");
  EXPECT_EQ(post("/api/ppt/delete", J{{"ids", {3}}, {"slide", 1}})["deleted"], 1);

  // the page turns; a photo lands upright and fitted on the slide now shown
  EXPECT_EQ(post("/api/ppt/goto", J::object())["slide"], 2);
  EXPECT_EQ(get("/api/ppt/state?wait=0")["slide"], 2);
  auto pic = picture(turned_jpeg(400, 300), "{}");
  ASSERT_EQ(pic.status, 200) << pic.body;
  EXPECT_EQ(pic.j()["kind"], "picture");
  EXPECT_EQ(pic.j()["slide"], 2);
  EXPECT_EQ(pic.j()["target"]["detail"], "照片");
  EXPECT_NEAR(pic.j()["width"].get<double>(), 324.0, 1e-6); // upright: taller than wide
  EXPECT_NEAR(pic.j()["height"].get<double>(), 432.0, 1e-6);
  EXPECT_EQ(picture(turned_jpeg(40, 30), "[1]").j()["code"], "bad_target");

  stop();
  // saved: the equation runs inside the text box's first line, between 第一 and 行文字
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  const auto head = xml.find("第一"), eq = xml.find("a14:m", head), tail = xml.find("行文字");
  ASSERT_NE(eq, std::string::npos) << xml;
  EXPECT_LT(head, eq);
  EXPECT_LT(xml.find("Alpha", eq), tail);
  EXPECT_EQ(xml.find("Alpha"), xml.find("Alpha", eq));

  if (!qbl::testprogram::can_print())
    GTEST_SKIP() << "LibreOffice or pdftotext missing";
  const fs::path printed = qbl::testprogram::print_back(home, deck, "-layout", "deck.txt");
  ASSERT_FALSE(printed.empty());
  const std::string text = slurp(printed);
  // LibreOffice draws an equation only as a shape of its own, not inside running text: the text
  // box shows its own text, the blank-spot equation stands below it
  ASSERT_NE(text.find("第一行文字"), std::string::npos) << text;
  const auto beta = text.find("Beta");
  ASSERT_NE(beta, std::string::npos) << text;
  EXPECT_GT(beta, text.find("第二行")) << text;
  EXPECT_NE(text.find("Two"), std::string::npos) << text;
}

// A 36 pt title of two lines as LibreOffice writes it, the line break carrying its own size: a
// tap at the second line's start is told the size of the character before it, the break's, and
// the formula goes in at that size, not at the presentation's default.
TEST_F(SlideMirror, ATapAtTheStartOfASecondLineTakesTheSizeOfTheBreakBeforeIt) {
  stop();
  const std::string run = "<a:rPr b=\"0\" lang=\"zh-CN\" sz=\"3600\" spc=\"-1\" "
                          "strike=\"noStrike\"><a:solidFill><a:srgbClr val=\"000000\"/>"
                          "</a:solidFill><a:latin typeface=\"DejaVu Sans\"/></a:rPr>";
  df::write_deck(
      TEMPLATE, deck.string(),
      {{"<p:sp><p:nvSpPr><p:cNvPr id=\"41\" name=\"\"></p:cNvPr><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
        "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"720000\" y=\"720000\"/><a:ext cx=\"7200000\" "
        "cy=\"1800000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
        "<p:txBody><a:bodyPr lIns=\"90000\" rIns=\"90000\" tIns=\"45000\" bIns=\"45000\" "
        "anchor=\"t\"><a:noAutofit/></a:bodyPr><a:p><a:r>" +
        run + "<a:t>两行的标题</a:t></a:r><a:br><a:rPr sz=\"3600\"/></a:br><a:r>" + run +
        "<a:t>第二行标题</a:t></a:r><a:endParaRPr b=\"0\" lang=\"en-US\" sz=\"3600\" "
        "spc=\"-1\" strike=\"noStrike\"/></a:p></p:txBody></p:sp>"}});
  start();
  // down the title's left edge, 60 pt from the slide's, to its second line
  J target;
  for (double y = 60; y < 200 && target.is_null(); y += 4) {
    J t = post("/api/ppt/locate", J{{"x", 60.0 / 960}, {"y", y / 540}});
    if (t.value("line", 0) == 2)
      target = t;
  }
  ASSERT_FALSE(target.is_null()) << "no second line";
  EXPECT_EQ(target["preview"], "|第二行标题");
  EXPECT_EQ(target["font_size"], 36.0);
  post("/api/ppt/insert", J{{"latex", "x^2"}, {"target", target}});
  stop();
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  const auto eq = xml.find("<a14:m"), end = xml.find("</a14:m>");
  ASSERT_TRUE(eq != std::string::npos && end != std::string::npos) << xml;
  const std::string formula = xml.substr(eq, end - eq);
  EXPECT_NE(formula.find("sz=\"3600\""), std::string::npos) << formula;
  EXPECT_EQ(formula.find("sz=\"1800\""), std::string::npos) << formula;
  EXPECT_LT(xml.find("<a:br"), eq);
  EXPECT_LT(eq, xml.find("第二行标题"));
}

// Formulas put on a 720 pt slide without a tap, thirty from the tablet's text action (pasted by
// the presentation program where it pastes): each stands whole on the slide and none exactly on
// another, after thirteen as after thirty. The slide insertion with a target that names no place
// puts the formula at (100, 100), as the tablet is told it does.
TEST_F(SlideMirror, UntappedFormulasStayOnTheSlideEachAtAPlaceOfItsOwn) {
  struct Route {
    const char *name;
    std::function<Reply()> paste;
  } routes[] = {
      {"text action",
       [&] {
         return request("POST", "/api/text_action", J{{"latex", "a+b=c"}, {"action", "ppt"}}.dump(),
                        "application/json");
       }},
  };
  for (const Route &route : routes) {
    SCOPED_TRACE(route.name);
    stop();
    df::write_deck(TEMPLATE, deck.string(), {{df::text_box(2, "标题", 40, 20, 640, 60, {"题目"})}},
                   720, 540);
    start();
    for (int n = 1; n <= 30; ++n) {
      const Reply r = route.paste();
      ASSERT_EQ(r.status, 200) << n << " " << r.body;
      if (n != 13 && n != 30)
        continue;
      const J after = get("/api/ppt/shapes");
      ASSERT_EQ(after["shapes"].size(), static_cast<size_t>(n + 1)) << after;
      const double w = after["w"], h = after["h"];
      ASSERT_EQ(w, 720.0);
      std::set<std::pair<double, double>> spots;
      int off = 0;
      for (const J &s : after["shapes"]) {
        spots.insert({s["l"].get<double>(), s["t"].get<double>()});
        const bool on = s["l"].get<double>() >= 0 && s["t"].get<double>() >= 0 &&
                        s["l"].get<double>() + s["w"].get<double>() <= w + 0.01 &&
                        s["t"].get<double>() + s["h"].get<double>() <= h + 0.01;
        off += on ? 0 : 1;
        EXPECT_TRUE(on) << n << " pastes: " << s;
      }
      EXPECT_EQ(off, 0) << n << " pastes";
      EXPECT_EQ(spots.size(), after["shapes"].size()) << n << " pastes: " << after;
    }
  }
}

// A tap right of the end of a first line that ends in a line break goes before the break: the
// preview shows the bar at the line's end, and the saved formula stands on that line, before the
// break, not at the start of the next one.
TEST_F(SlideMirror, ATapAtTheEndOfALineBeforeALineBreakStaysOnThatLine) {
  stop();
  df::write_deck(
      TEMPLATE, deck.string(),
      {{"<p:sp><p:nvSpPr><p:cNvPr id=\"41\" name=\"\"></p:cNvPr><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
        "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"720000\" y=\"720000\"/><a:ext cx=\"7200000\" "
        "cy=\"1800000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
        "<p:txBody><a:bodyPr anchor=\"t\"><a:noAutofit/></a:bodyPr><a:p><a:r><a:rPr "
        "sz=\"3600\"/><a:t>两行的标题</a:t></a:r><a:br><a:rPr sz=\"3600\"/></a:br><a:r><a:rPr "
        "sz=\"3600\"/><a:t>第二行标题</a:t></a:r></a:p></p:txBody></p:sp>"}});
  start();
  // right of the first line's last character, well inside the box
  J target;
  for (double y = 60; y < 200 && target.is_null(); y += 4) {
    J t = post("/api/ppt/locate", J{{"x", 500.0 / 960}, {"y", y / 540}});
    if (t.value("line", 0) == 1)
      target = t;
  }
  ASSERT_FALSE(target.is_null()) << "no first line";
  EXPECT_EQ(target["preview"], "两行的标题|");
  EXPECT_EQ(target["index"], 6) << target;
  const J done = post("/api/ppt/insert", J{{"latex", "x^2"}, {"target", target}});
  ASSERT_EQ(done["kind"], "text") << done;
  stop();
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  const auto eq = xml.find("<a14:m");
  ASSERT_NE(eq, std::string::npos) << xml;
  EXPECT_LT(xml.find("两行的标题"), eq) << xml;
  EXPECT_LT(eq, xml.find("<a:br")) << xml;
}

// A colour photo goes on the slide as JPEG; the slide picture the tablet sees draws it, not the
// grey frame of a picture that cannot be read. The picture is left in the build folder.
TEST_F(SlideMirror, AJpegPhotoOnTheSlideShowsInTheSlidePicture) {
  cv::Mat photo(480, 640, CV_8UC3);
  for (int y = 0; y < photo.rows; ++y)
    for (int x = 0; x < photo.cols; ++x)
      photo.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 255 / 640), uchar(y * 255 / 480), 180);
  std::vector<unsigned char> jpg;
  cv::imencode(".jpg", photo, jpg);
  auto pic = picture(std::string(jpg.begin(), jpg.end()), "{}");
  ASSERT_EQ(pic.status, 200) << pic.body;
  const J placed = pic.j();
  get("/api/ppt/state?wait=0"); // the slide is drawn again after the insertion
  auto png = request("GET", "/api/ppt/image");
  ASSERT_EQ(png.status, 200);
  const cv::Mat slide =
      cv::imdecode(std::vector<unsigned char>(png.body.begin(), png.body.end()), cv::IMREAD_COLOR);
  ASSERT_FALSE(slide.empty());
  cv::imwrite(std::string(QBL_BINARY_DIR) + "/slide_photo.png", slide);
  const double k = slide.cols / 960.0; // pixels a point
  const cv::Rect box(
      int(placed["left"].get<double>() * k) + 4, int(placed["top"].get<double>() * k) + 4,
      int(placed["width"].get<double>() * k) - 8, int(placed["height"].get<double>() * k) - 8);
  ASSERT_TRUE((box & cv::Rect(0, 0, slide.cols, slide.rows)) == box) << box;
  cv::Scalar mean, spread;
  cv::meanStdDev(slide(box), mean, spread);
  EXPECT_GT(spread[0], 40) << "blue runs across the photo";
  EXPECT_GT(spread[1], 40) << "green runs down the photo";
  EXPECT_NEAR(mean[2], 180, 12) << "red as in the photo";
  // Its corners are the photo's: dark top left, blue and green at the far corner.
  const cv::Vec3b tl = slide.at<cv::Vec3b>(box.y, box.x);
  const cv::Vec3b br = slide.at<cv::Vec3b>(box.y + box.height - 1, box.x + box.width - 1);
  EXPECT_LT(tl[0] + tl[1], 60);
  EXPECT_GT(br[0] + br[1], 440);
}

TEST_F(SlideMirror, AFontSizeThePresentationRefusesOnlyWarnsAndWithoutADeckThatIsWhatIsSaid) {
  auto blank = post("/api/ppt/locate", J{{"x", 300.0 / 960}, {"y", 400.0 / 540}});
  for (const J &size : {J(5000), J(0.5)}) {
    auto r = post("/api/ppt/insert", J{{"latex", "x"}, {"target", blank}, {"size", size}});
    EXPECT_EQ(r["kind"], "blank") << size;
    // the formula keeps the size the paste gave it
    EXPECT_GE(r["size"].get<double>(), 1) << size;
    EXPECT_LE(r["size"].get<double>(), 4000) << size;
  }
  stop();
  const auto log = qbl::testprogram::read_log(home);
  EXPECT_NE(log.find("设公式字号 5000.0 失败，公式已插入"), std::string::npos) << log;
  EXPECT_NE(log.find("设公式字号 0.5 失败，公式已插入"), std::string::npos) << log;
  EXPECT_EQ(zip_member(deck, "ppt/slides/slide1.xml").find("sz=\"500000\""), std::string::npos);

  fs::remove(deck);
  start();
  auto none = request("POST", "/api/ppt/insert", J{{"latex", "x"}, {"size", 5000}}.dump());
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(none.code(), "no_ppt") << none.body;
}

TEST_F(SlideMirror, DesktopInsertIntoPresentationLandsOnTheCurrentSlideOfTheFile) {
  auto r = request("POST", "/insert", J{{"latex", "\\text{Gamma}"}}.dump(), "application/json",
                   "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["target"]["kind"], "ppt");
  stop();
  EXPECT_NE(slurp(deck).size(), 0u);
  // the saved slide 1 holds the equation's text
  EXPECT_NE(zip_member(deck, "ppt/slides/slide1.xml").find("Gamma"), std::string::npos);
}

// A coloured formula keeps its colour on the slide, written as the presentation writes run
// formatting (a:rPr with the characters' fill), not as Word's w:rPr, which it would not read.
TEST_F(SlideMirror, AColouredEquationKeepsItsColourInTheSavedDeck) {
  auto r = request("POST", "/insert", J{{"latex", "\\textcolor{red}{x}+y"}}.dump(),
                   "application/json", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.body;
  stop();
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  const auto run = xml.find("<a:srgbClr val=\"FF0000\"/></a:solidFill></a:rPr><m:t>x</m:t>");
  EXPECT_NE(run, std::string::npos) << xml;
  EXPECT_EQ(xml.find("<w:"), std::string::npos) << xml;
}

TEST_F(SlideMirror, SixMirrorsPollingTogetherStayQuiet) {
  // as the page polls: the revision it shows and a wait of 2 s, a 304 asked again at once;
  // every poll waits its wait (the program's CPU meanwhile is bench_docpoll's figure)
  const std::string rev = get("/api/ppt/state?wait=0")["revision"];
  constexpr int MIRRORS = 6;
  constexpr double SECONDS = 6.0;
  std::atomic<int> requests{0}, failures{0};
  const double cpu0 = qbl::testprogram::cpu_seconds(program->pid());
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(SECONDS);
  std::vector<std::thread> mirrors;
  for (int m = 0; m < MIRRORS; ++m)
    mirrors.emplace_back([&] {
      std::string shown = rev;
      while (std::chrono::steady_clock::now() < stop_at) {
        auto r = request("GET", "/api/ppt/state?wait=2000&revision=" + shown);
        ++requests;
        if (r.status == 200)
          shown = r.j()["revision"];
        else if (r.status != 304)
          ++failures;
      }
    });
  for (auto &t : mirrors)
    t.join();
  const double cpu = qbl::testprogram::cpu_seconds(program->pid()) - cpu0;
  std::printf("%d mirrors over %.0f s: %d requests, %.2f s of the program's CPU\n", MIRRORS,
              SECONDS, requests.load(), cpu);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(requests.load(), 40);
}

// Undoing a photo takes it out of the saved deck whole: its picture part and its relationship
// go with the shape, while a photo put on before it stays with its own.
TEST_F(SlideMirror, AnUndonePhotoLeavesNoPictureNorRelationshipInTheSavedDeck) {
  auto first = picture(turned_jpeg(64, 48), "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = picture(turned_jpeg(80, 60), "{}");
  ASSERT_EQ(second.status, 200) << second.body;
  const J undone = post("/api/ppt/undo", J::object());
  EXPECT_EQ(undone["ok"], true) << undone;
  stop();
  const std::string rels = zip_member(deck, "ppt/slides/_rels/slide1.xml.rels");
  const std::string slide = zip_member(deck, "ppt/slides/slide1.xml");
  EXPECT_FALSE(zip_member(deck, "ppt/media/qbl_image1.jpeg").empty());
  EXPECT_NE(rels.find("../media/qbl_image1.jpeg"), std::string::npos) << rels;
  EXPECT_TRUE(zip_member(deck, "ppt/media/qbl_image2.jpeg").empty()) << "the undone photo's part";
  EXPECT_EQ(rels.find("qbl_image2"), std::string::npos) << rels;
  // the layout's relationship and the rest of the part are as they were
  EXPECT_NE(rels.find("slideLayout"), std::string::npos) << rels;
  const auto pic = slide.find("<p:pic");
  ASSERT_NE(pic, std::string::npos) << slide;
  EXPECT_EQ(slide.find("<p:pic", pic + 1), std::string::npos) << slide;
}

// Formulas put on the slide without a tap, from the desktop, the tablet and the phone, each land
// at a place of their own instead of on the one before.
TEST_F(SlideMirror, UntappedFormulasOnOneSlideStepAsideFromTheOneBefore) {
  const J before = get("/api/ppt/shapes");
  auto desk = request("POST", "/insert", J{{"latex", "\\text{面积}S=\\pi r^2"}}.dump(),
                      "application/json", "127.0.0.1");
  ASSERT_EQ(desk.status, 200) << desk.body;
  for (const char *from : {"127.0.0.2", "127.0.0.3"}) {
    auto r = request("POST", "/api/text_action", J{{"latex", "x^2"}, {"action", "ppt"}}.dump(),
                     "application/json", from);
    ASSERT_EQ(r.status, 200) << from << " " << r.body;
  }
  const J after = get("/api/ppt/shapes");
  ASSERT_EQ(after["shapes"].size(), before["shapes"].size() + 3) << after;
  std::set<std::pair<double, double>> spots;
  for (const J &s : after["shapes"])
    spots.insert({s["l"].get<double>(), s["t"].get<double>()});
  EXPECT_EQ(spots.size(), after["shapes"].size()) << after;
  // and they stay on the slide
  for (const J &s : after["shapes"]) {
    EXPECT_LE(s["t"].get<double>() + s["h"].get<double>(), after["h"].get<double>()) << s;
    EXPECT_LE(s["l"].get<double>() + s["w"].get<double>(), after["w"].get<double>()) << s;
  }
}
