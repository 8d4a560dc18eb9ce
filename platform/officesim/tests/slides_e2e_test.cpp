// The simulated presentation program as a user meets it through the built program: the decks in
// its folder at start, a tablet on the LAN working on them over HTTP (pairing token, mirror on),
// and what the saved deck then holds, read back as another office program reads it.
#include "app/tests/office_print.h"
#include "app/tests/program.h"
#include "app/tests/tablet_calls.h"
#include "office/tests/deck_fixture.h"
#include "platform/officesim/tests/ink.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/tests/test_home.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace df = qbl::deckfixture;
using qbl::testhttp::zip_member;
using qbl::testing_support::slurp;
using J = nlohmann::ordered_json;

namespace {

const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";
const fs::path FIXTURES = fs::path(QBL_SOURCE_DIR) / "platform/officesim/tests/fixtures";
const std::string TOKEN = std::string(64, 'b');
const char *TABLET = "127.0.0.2";
constexpr double K = 1280.0 / 960; // pixels of the slide picture per point of a 960 x 540 deck

// Every value of the attribute in the XML text, in order.
std::vector<std::string> attrs(const std::string &xml, const std::string &name) {
  std::vector<std::string> out;
  const std::regex re("[ :]" + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

class Deck : public ::testing::Test, protected qbl::testhttp::TabletCalls {
protected:
  Deck() : TabletCalls(TOKEN, TABLET) {}
  void SetUp() override {
    home = qbl::testing_support::fresh_dir("qbl-slides-e2e");
    docs = home / "officesim";
    fs::create_directories(docs);
    std::ofstream(home / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  }
  void TearDown() override {
    program.reset();
    fs::remove_all(home);
  }

  void start() {
    program = std::make_unique<qbl::testprogram::Program>(home);
    port = program->wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  }

  // The slide picture as the mirror fetches it, after a fresh rendering, kept in the build folder.
  qbl::inktest::Ink slide_picture(const std::string &name) {
    get("/api/ppt/state?wait=0");
    auto png = request("GET", "/api/ppt/image");
    EXPECT_EQ(png.status, 200);
    const std::string path = std::string(QBL_BINARY_DIR) + "/" + name;
    std::ofstream(path, std::ios::binary) << png.body;
    return qbl::inktest::Ink::read_png(path);
  }
  // Waits (bounded) until /api/info names that office program in front.
  bool front_is(const std::string &kind) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (get("/api/info")["frontmost"] == kind)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path home, docs;
  std::unique_ptr<qbl::testprogram::Program> program;
};

std::string png_of(const cv::Mat &img) {
  std::vector<unsigned char> bytes;
  cv::imencode(".png", img, bytes);
  return {bytes.begin(), bytes.end()};
}

// The colour at a point of a PNG file, given as fractions of its width and height.
std::array<int, 3> rgb_at(const fs::path &png, double fx, double fy) {
  cairo_surface_t *s = cairo_image_surface_create_from_png(png.string().c_str());
  std::array<int, 3> out{-1, -1, -1};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    const int x = static_cast<int>(fx * cairo_image_surface_get_width(s));
    const int y = static_cast<int>(fy * cairo_image_surface_get_height(s));
    const unsigned char *row =
        cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    const auto px = *reinterpret_cast<const std::uint32_t *>(row + x * 4);
    out = {static_cast<int>((px >> 16) & 255), static_cast<int>((px >> 8) & 255),
           static_cast<int>(px & 255)};
  }
  cairo_surface_destroy(s);
  return out;
}

} // namespace

// The tablet's photo flow stores a colour photo as JPEG and a black-and-white scan as PNG; both
// on one slide must keep relationships of their own.
TEST_F(Deck, AJpegAndAPngPhotoOnOneSlideBothSurviveInTheSavedDeck) {
  const fs::path deck = docs / "deck.pptx";
  df::write_deck(TEMPLATE, deck.string(), {{}});
  start();
  const auto colour = picture(png_of(cv::Mat(100, 100, CV_8UC3, cv::Scalar(30, 30, 220))),
                              J{{"slide", 1}, {"left", 0}, {"top", 0}}.dump());
  ASSERT_EQ(colour.status, 200) << colour.body;
  const auto scan = picture(png_of(cv::Mat(100, 100, CV_8UC1, cv::Scalar(40))),
                            J{{"slide", 1}, {"left", 900}, {"top", 0}}.dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_NEAR(scan.j()["left"].get<double>(), 528.0, 1e-6); // pulled back onto the slide
  program.reset();

  const std::string rels = zip_member(deck, "ppt/slides/_rels/slide1.xml.rels");
  const std::vector<std::string> ids = attrs(rels, "Id"), targets = attrs(rels, "Target");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << rels;
  std::map<std::string, std::string> target_of;
  for (size_t i = 0; i < ids.size() && i < targets.size(); ++i)
    target_of[ids[i]] = targets[i];
  const std::vector<std::string> embeds = attrs(zip_member(deck, "ppt/slides/slide1.xml"), "embed");
  ASSERT_EQ(embeds.size(), 2u);
  std::set<std::string> media;
  for (const auto &e : embeds) {
    ASSERT_TRUE(target_of.count(e)) << e << " is no relationship of the slide: " << rels;
    const std::string part = "ppt/" + target_of[e].substr(3); // "../media/..."
    EXPECT_FALSE(zip_member(deck, part).empty()) << part;
    media.insert(part);
  }
  EXPECT_EQ(media.size(), 2u) << rels;
  EXPECT_EQ(media.count("ppt/media/qbl_image1.jpeg") + media.count("ppt/media/qbl_image1.png"), 2u);

  if (!qbl::testing_support::has_libreoffice())
    GTEST_SKIP() << "LibreOffice missing";
  const auto shown = qbl::testing_support::libreoffice_convert(deck, "png", home / "lo");
  ASSERT_FALSE(shown.out.empty()) << shown.log;
  const auto red = rgb_at(shown.out, 216.0 / 960, 216.0 / 540);
  EXPECT_GT(red[0], 150) << "the colour photo";
  EXPECT_LT(red[1], 100);
  const auto grey = rgb_at(shown.out, 744.0 / 960, 216.0 / 540);
  EXPECT_LT(grey[0], 100) << "the scan, not the colour photo again";
  EXPECT_NEAR(grey[0], grey[1], 20);
}

// A title of a pandoc deck sets no size of its own: it takes the master's 33 points, and the
// formula put there is written at that size.
TEST_F(Deck, ATapReportsTheSizeTheTextInheritsAndTheFormulaPutThereCarriesIt) {
  const fs::path deck = docs / "lesson.pptx";
  fs::copy_file(FIXTURES / "pandoc_deck.pptx", deck);
  start();
  // 720 x 405 points; slide 1's title is 612 x 86.8 at (54, 125.8), slide 2's body text at
  // (36, 94.5), both without sizes of their own
  struct Tap {
    int slide;
    double x, y, size;
  };
  for (const Tap &t : {Tap{2, 60, 110, 24}, Tap{1, 80, 170, 33}}) {
    EXPECT_EQ(post("/api/ppt/goto", J{{"delta", t.slide == 2 ? 1 : -1}})["slide"], t.slide);
    auto target = post("/api/ppt/locate", J{{"x", t.x / 720}, {"y", t.y / 405}});
    EXPECT_EQ(target["kind"], "text") << target;
    EXPECT_EQ(target["font_size"], t.size) << "slide " << t.slide << ": " << target;
  }
  auto target = post("/api/ppt/locate", J{{"x", 80.0 / 720}, {"y", 170.0 / 405}});
  auto r = post("/api/ppt/insert", J{{"latex", "\\alpha+1"}, {"target", target}});
  EXPECT_EQ(r["size"], 33.0) << r;
  program.reset();
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  const auto from = xml.find("<a14:m"), to = xml.find("</a14:m>");
  ASSERT_NE(from, std::string::npos) << xml;
  const std::vector<std::string> sizes = attrs(xml.substr(from, to - from), "sz");
  ASSERT_FALSE(sizes.empty()) << xml.substr(from, to - from);
  for (const auto &sz : sizes)
    EXPECT_EQ(sz, "3300");
}

namespace {

// The paragraphs of the second slide of the tap test's deck: no punctuation, so that every
// glyph inks most of its cell.
const std::string BODY =
    "勾股定理说的是直角三角形两条直角边的平方和等于斜边的平方这是几何里最有名的定理之一";
const std::string JUSTIFIED =
    "古希腊的毕达哥拉斯学派最早证明了这个定理中国古代称之为勾股定理或商高定理流传很广";

// pandoc's deck of a title slide ("第二份演示文稿", centred by the master's title style) and a
// slide of a title and two paragraphs, with what a user then sets in the presentation program:
// that title right-aligned, the second paragraph justified.
void tap_deck(const fs::path &deck) {
  const fs::path md = deck.parent_path() / "taps.md";
  std::ofstream(md) << "---\ntitle: 第二份演示文稿\n---\n\n# Pythagoras 定理\n\n"
                    << BODY << "\n\n"
                    << JUSTIFIED << "\n";
  auto r =
      qbl::process::run({.argv = {"pandoc", "-o", deck.string(), md.string()}, .timeout = 120});
  fs::remove(md);
  ASSERT_EQ(r.returncode, 0) << r.err;
  std::string xml = zip_member(deck, "ppt/slides/slide2.xml");
  const std::string para = "<a:pPr lvl=\"0\" indent=\"0\" marL=\"0\"";
  const auto title = xml.find(para), body = xml.find(para, title + 1),
             second = xml.find(para, body + 1);
  ASSERT_NE(second, std::string::npos) << xml;
  xml.insert(second + para.size(), " algn=\"just\"");
  xml.insert(title + para.size(), " algn=\"r\"");
  int err = 0;
  zip_t *z = zip_open(deck.string().c_str(), 0, &err);
  ASSERT_TRUE(z);
  void *data = std::malloc(xml.size());
  std::memcpy(data, xml.data(), xml.size());
  zip_source_t *src = zip_source_buffer(z, data, xml.size(), 1);
  ASSERT_GE(zip_file_replace(z, zip_name_locate(z, "ppt/slides/slide2.xml", 0), src, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
}

std::u32string u32(const std::string &s) { return qbl::text::decode(s); }
std::string utf8(const std::u32string &s) { return qbl::text::encode(s); }

// The x ranges of the columns of ink in a band of the picture, left to right.
std::vector<std::pair<int, int>> ink_columns(const qbl::inktest::Ink &ink,
                                             const qbl::inktest::Box &band) {
  std::vector<std::pair<int, int>> out;
  for (int x = band.x0; x < band.x1; ++x) {
    bool any = false;
    for (int y = band.y0; y < band.y1 && !any; ++y)
      any = ink.at(x, y);
    if (any && (out.empty() || out.back().second != x))
      out.push_back({x, x + 1});
    else if (any)
      out.back().second = x + 1;
  }
  return out;
}

} // namespace

// A tap on the slide picture at pixel x, y goes where the picture draws the glyphs: left of a
// line's first glyph before it, between two glyphs between them, right of its last after it;
// in a centred and a right-aligned title, a line that wraps and a justified one. The glyphs are
// found in the picture itself: Chinese ones a cell apart (a justified line's wider), Latin ones
// as their own columns of ink.
TEST_F(Deck, ATapGoesWhereTheSlidePictureDrawsTheGlyphs) {
  const fs::path deck = docs / "taps.pptx";
  ASSERT_NO_FATAL_FAILURE(tap_deck(deck));
  start();
  struct Tap {
    std::string what;
    int x, y;
    long index;
    std::string preview;
  };
  auto check = [&](const std::vector<Tap> &taps, const qbl::inktest::Ink &ink) {
    for (const Tap &t : taps) {
      auto target =
          post("/api/ppt/locate", J{{"x", double(t.x) / ink.w}, {"y", double(t.y) / ink.h}});
      EXPECT_EQ(target["kind"], "text") << t.what << ": " << target;
      EXPECT_EQ(target["index"], t.index)
          << t.what << " at " << t.x << ", " << t.y << ": " << target;
      EXPECT_EQ(target["preview"], t.preview) << t.what << ": " << target;
    }
  };
  // the bands of ink of a shape's lines, and a tap's height on one
  auto lines = [&](const qbl::inktest::Ink &ink, const std::string &name) {
    const double k = ink.w / 720.0; // a pandoc deck is 720 points wide
    const J shapes = get("/api/ppt/shapes")["shapes"];
    for (const auto &s : shapes)
      if (s["name"] == name)
        return ink.lines({int(s["l"].get<double>() * k), int(s["t"].get<double>() * k),
                          int((s["l"].get<double>() + s["w"].get<double>()) * k),
                          int((s["t"].get<double>() + s["h"].get<double>()) * k), 0});
    ADD_FAILURE() << "no shape " << name << " in " << shapes;
    return std::vector<qbl::inktest::Box>{};
  };
  auto mid = [](const qbl::inktest::Box &b) { return (b.y0 + b.y1) / 2; };
  // where the k-th of n Chinese glyphs of a band begins: its ink starts about a twentieth of
  // an em into its cell, and the last one inks about nine tenths of its own
  auto cell = [](const qbl::inktest::Box &b, int n, int k, double em) {
    const double pitch = n > 1 ? (b.width() - 0.9 * em) / (n - 1) : em;
    return static_cast<int>(b.x0 + k * pitch - 0.05 * em);
  };
  const double k = 1280.0 / 720;

  // slide 1: the centred title at 33 points
  auto ink = slide_picture("slide_taps_centred.png");
  auto title = lines(ink, "Title 1");
  ASSERT_EQ(title.size(), 1u);
  const auto &t1 = title[0];
  EXPECT_GT(t1.x0, 300) << "centred, not from the box's left";
  check({{"left of 第", t1.x0 - 4, mid(t1), 1, "|第二份演示文稿"},
         {"between 份 and 演", cell(t1, 7, 3, 33 * k), mid(t1), 4, "第二份|演示文稿"},
         {"right of 稿", t1.x1 + 4, mid(t1), 8, "第二份演示文稿|"}},
        ink);

  // slide 2: the right-aligned title, "Pythagoras 定理"
  EXPECT_EQ(post("/api/ppt/goto", J{{"delta", 1}})["slide"], 2);
  ink = slide_picture("slide_taps_aligned.png");
  title = lines(ink, "Title 1");
  ASSERT_EQ(title.size(), 1u);
  const auto &t2 = title[0];
  const auto letters = ink_columns(ink, t2);
  ASSERT_GE(letters.size(), 12u) << "P y t h a g o r a s and two Chinese glyphs";
  const int between_h_and_a = (letters[3].second + letters[4].first) / 2;
  check({{"left of P", t2.x0 - 4, mid(t2), 1, "|Pythagoras 定理"},
         {"between h and a", between_h_and_a, mid(t2), 5, "Pyth|agoras 定理"},
         {"right of 理", t2.x1 + 4, mid(t2), 14, "Pythagoras 定理|"}},
        ink);

  // its body at 24 points: a paragraph that wraps after the first line, then a justified one
  const auto body = lines(ink, "Content Placeholder 2");
  ASSERT_EQ(body.size(), 4u);
  const double em = 24 * k;
  const std::u32string first = u32(BODY), second = u32(JUSTIFIED);
  const long start2 = static_cast<long>(first.size()) + 2; // after the paragraph mark
  // how many glyphs each line holds, as a tap right of it tells
  auto ends = [&](const qbl::inktest::Box &line) {
    auto r = post("/api/ppt/locate",
                  J{{"x", double(line.x1 + 4) / ink.w}, {"y", double(mid(line)) / ink.h}});
    return static_cast<int>(u32(r["preview"]).size()) - 1;
  };
  const int n0 = ends(body[0]), n1 = ends(body[1]), n2 = ends(body[2]);
  ASSERT_EQ(n0 + n1, static_cast<int>(first.size()));
  ASSERT_GT(n2, 0);
  ASSERT_LT(n2, static_cast<int>(second.size()));
  EXPECT_GT(body[2].x1, body[0].x1) << "the justified line reaches the right edge";
  auto cut = [](const std::u32string &s, std::size_t from, std::size_t at, std::size_t to) {
    return utf8(s.substr(from, at - from)) + "|" + utf8(s.substr(at, to - at));
  };
  check(
      {{"left of the wrapped line", body[1].x0 - 4, mid(body[1]), 1 + n0,
        cut(first, n0, n0, first.size())},
       {"inside the wrapped line", cell(body[1], n1, 5, em), mid(body[1]), 1 + n0 + 5,
        cut(first, n0, n0 + 5, first.size())},
       {"right of the wrapped line", body[1].x1 + 4, mid(body[1]),
        1 + static_cast<long>(first.size()), cut(first, n0, first.size(), first.size())},
       {"left of the justified line", body[2].x0 - 4, mid(body[2]), start2, cut(second, 0, 0, n2)},
       {"inside the justified line", cell(body[2], n2, n2 - 3, em), mid(body[2]), start2 + n2 - 3,
        cut(second, 0, n2 - 3, n2)},
       {"right of the justified line", body[2].x1 + 4, mid(body[2]), start2 + n2,
        cut(second, 0, n2, n2)}},
      ink);
}

// An equation on a blank spot is a shape sized to its formula: as inserted, and after A+.
TEST_F(Deck, TheBoxOfAnEquationHoldsItsFormulaAtEverySize) {
  df::write_deck(TEMPLATE, (docs / "deck.pptx").string(), {{}});
  start();
  auto target = post("/api/ppt/locate", J{{"x", 200.0 / 960}, {"y", 150.0 / 540}});
  ASSERT_EQ(target["kind"], "blank");
  auto r =
      post("/api/ppt/insert", J{{"latex", "\\frac{a+b}{2}+x^{2}+\\sqrt{y}"}, {"target", target}});
  ASSERT_EQ(r["kind"], "blank") << r;
  for (double size : {0.0, 40.0}) {
    if (size > 0) {
      EXPECT_EQ(post("/api/ppt/resize", J{{"size", size}})["size"], size);
    }
    const auto shapes = get("/api/ppt/shapes")["shapes"];
    ASSERT_EQ(shapes.size(), 1u) << shapes;
    const auto &s = shapes[0];
    const double l = s["l"], t = s["t"], w = s["w"], h = s["h"];
    const auto ink = slide_picture("slide_equation_box_" + std::to_string(int(size)) + ".png");
    const auto drawn = ink.bounds(ink.all());
    ASSERT_FALSE(drawn.empty());
    std::printf("formula at %s: box %.1f x %.1f pt, drawn %.1f x %.1f pt\n",
                size > 0 ? std::to_string(int(size)).c_str() : "its inserted size", w, h,
                drawn.width() / K, drawn.height() / K);
    SCOPED_TRACE("size " + std::to_string(size) + ": box " + s.dump() + ", ink x " +
                 std::to_string(drawn.x0) + ".." + std::to_string(drawn.x1) + ", y " +
                 std::to_string(drawn.y0) + ".." + std::to_string(drawn.y1));
    EXPECT_GE(drawn.x0, l * K - 1);
    EXPECT_LE(drawn.x1, (l + w) * K + 1);
    EXPECT_GE(drawn.y0, t * K - 1);
    EXPECT_LE(drawn.y1, (t + h) * K + 1);
    // and the box is the formula's, not a fixed one: its insets and a little more
    EXPECT_LE(w * K, drawn.width() + 24 * K);
    EXPECT_LE(h * K, drawn.height() + 24 * K);
  }
}

// A text box drawn by a click, as PowerPoint writes it (it grows to fit a line it does not
// wrap), at 116 pt on a 960 pt slide: formulas put at the end of its line grow it past the
// slide's right edge, so it moves left, and once its line is wider than the slide it wraps
// there; the box, in the program and in the saved deck, stays on the slide with all its text.
TEST_F(Deck, ATextBoxThatGrowsWithItsLineStaysOnTheSlide) {
  std::string box = df::text_box(2, "文本框 1", 116, 200, 727, 40,
                                 {"勾股定理说的是直角三角形两条直角边的平方和等于斜边平方"}, 24);
  const std::string square = "<a:bodyPr wrap=\"square\"/>";
  box.replace(box.find(square), square.size(),
              "<a:bodyPr wrap=\"none\" rtlCol=\"0\"><a:spAutoFit/></a:bodyPr>");
  const fs::path deck = docs / "deck.pptx";
  df::write_deck(TEMPLATE, deck.string(), {{box}});
  start();
  double last_w = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("insertion " + std::to_string(round + 1));
    const J before = get("/api/ppt/shapes")["shapes"];
    ASSERT_EQ(before.size(), 1u) << before;
    const double l = before[0]["l"], t = before[0]["t"], w = before[0]["w"];
    // the end of its line (the last of its lines once it wraps)
    const double h = before[0]["h"];
    auto target = post("/api/ppt/locate", J{{"x", (l + w - 6) / 960}, {"y", (t + h - 12) / 540}});
    ASSERT_EQ(target["kind"], "text") << target;
    auto r = post("/api/ppt/insert",
                  J{{"latex", "a^{2}+b^{2}=c^{2}+\\frac{x+y}{2}+\\sqrt{z}"}, {"target", target}});
    ASSERT_TRUE(r.contains("kind")) << r;
    const J after = get("/api/ppt/shapes")["shapes"];
    ASSERT_EQ(after.size(), 1u) << after;
    const double nl = after[0]["l"], nw = after[0]["w"];
    EXPECT_GE(nl, 0) << after;
    EXPECT_LE(nl + nw, 960.5) << after;
    EXPECT_GE(nw, std::min(last_w, 959.0)) << after;
    last_w = nw;
  }
  EXPECT_GT(last_w, 960 - 116) << "the box never had to move";
  program.reset();
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  const std::vector<std::string> x = attrs(xml, "x"), cx = attrs(xml, "cx");
  ASSERT_FALSE(x.empty() || cx.empty()) << xml;
  EXPECT_LE(std::stoll(x.back()) + std::stoll(cx.back()), 960LL * 12700 + 12700) << xml;
  EXPECT_GE(std::stoll(x.back()), 0) << xml;
  EXPECT_NE(xml.find("勾股定理说的是直角三角形"), std::string::npos) << xml;
  std::size_t formulas = 0;
  for (std::size_t at = xml.find("<m:oMath>"); at != std::string::npos;
       at = xml.find("<m:oMath>", at + 1))
    ++formulas;
  EXPECT_EQ(formulas, 3u) << xml;
}

// Bullets a deck gives in a symbol font, as WPS and PowerPoint write them (the sign's code in
// the private-use range, or its plain code with the font named), draw as the signs themselves.
TEST_F(Deck, SymbolFontBulletsDrawAsTheSignsTheyStandFor) {
  struct Pair {
    std::string font, code, sign; // the bullet as the deck gives it; the sign it stands for
  };
  const std::vector<Pair> pairs = {{"Wingdings", "&#xF0D8;", "&#x27A2;"},
                                   {"Wingdings", "&#xF0FC;", "&#x2713;"},
                                   {"Symbol", "&#xF0B7;", "&#x2022;"},
                                   {"Wingdings", "&#xA7;", "&#x25AA;"},
                                   {"Wingdings", "&#xF076;", "&#x2756;"},
                                   // a symbol font without a table here: a plain bullet
                                   {"Wingdings 2", "&#xF097;", "&#x2022;"}};
  const std::vector<std::string> texts = {"直角三角形", "两直角边的平方和", "等于斜边的平方",
                                          "勾股定理",   "毕达哥拉斯",       "证明"};
  auto para = [](const std::string &font, const std::string &ch, const std::string &text) {
    return "<a:p><a:pPr marL=\"342900\" indent=\"-342900\"><a:buFont typeface=\"" + font +
           "\"/><a:buChar char=\"" + ch +
           "\"/></a:pPr><a:r><a:rPr lang=\"zh-CN\" sz=\"2000\"/><a:t>" + text +
           "</a:t></a:r></a:p>";
  };
  std::string paras;
  for (size_t i = 0; i < pairs.size(); ++i)
    paras += para(pairs[i].font, pairs[i].code, texts[i]) + para("Arial", pairs[i].sign, texts[i]);
  const std::string box =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"要点\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" +
      df::emu(60) + "\" y=\"" + df::emu(30) + "\"/><a:ext cx=\"" + df::emu(840) + "\" cy=\"" +
      df::emu(480) +
      "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody>"
      "<a:bodyPr wrap=\"square\"/><a:lstStyle/>" +
      paras + "</p:txBody></p:sp>";
  df::write_deck(TEMPLATE, (docs / "deck.pptx").string(), {{box}});
  start();
  const auto ink = slide_picture("slide_symbol_font_bullets.png");
  // lines of 20 points at 1.2 times, from the top inset; the bullet hangs in the indent
  const int line = static_cast<int>(std::lround(24 * K));
  const int top = static_cast<int>(std::lround((30 + 3.6) * K));
  const int x0 = static_cast<int>((60 + 7.2) * K), x1 = static_cast<int>((60 + 7.2 + 27) * K);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const int y = top + static_cast<int>(2 * i) * line;
    const qbl::inktest::Box given{x0, y, x1, y + line, 0}, sign{x0, y + line, x1, y + 2 * line, 0};
    SCOPED_TRACE(pairs[i].font + " " + pairs[i].code);
    EXPECT_FALSE(ink.bounds(sign).empty()) << "no " << pairs[i].sign << " drawn";
    EXPECT_LT(ink.unlike(given, sign, 0), 0.02);
    // the text beside it is the same, so the lines are the same
    EXPECT_LT(
        ink.unlike({x0, y, x0 + 400, y + line, 0}, {x0, y + line, x0 + 400, y + 2 * line, 0}, 0),
        0.02);
  }
}

// The mirror follows the office window in front: after start that is the document opened last,
// and the user brings another to the front by naming it in the desktop's scene file.
TEST_F(Deck, WithOnlyAPresentationAtStartItIsInFront) {
  df::write_deck(TEMPLATE, (docs / "deck.pptx").string(),
                 {{df::rect(2, "方块", 100, 100, 200, 100)}});
  start();
  EXPECT_TRUE(front_is("ppt")) << qbl::testprogram::read_log(home);
  auto state = get("/api/ppt/state?wait=0");
  EXPECT_EQ(state["name"], "deck.pptx");
  EXPECT_EQ(request("GET", "/api/ppt/image").body.substr(1, 3), "PNG");
}

TEST_F(Deck, TheSceneFileBringsTheDocumentOrPresentationNamedToTheFront) {
  df::write_deck(TEMPLATE, (docs / "a.pptx").string(), {{df::rect(2, "方块", 100, 100, 200, 100)}});
  df::write_deck(TEMPLATE, (docs / "b.pptx").string(), {{}});
  fs::copy_file(FIXTURES / "pandoc_lesson.docx", docs / "lesson.docx");
  start();
  ASSERT_TRUE(front_is("ppt")); // the presentations open last, b.pptx after a.pptx
  EXPECT_EQ(get("/api/ppt/state?wait=0")["name"], "b.pptx");

  auto scene = [&](const std::string &text) {
    const fs::path tmp = home / "scene.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, docs / "scene.json");
  };
  scene(R"({"front": "lesson.docx"})");
  EXPECT_TRUE(front_is("word"));
  EXPECT_EQ(request("GET", "/api/doc/model").status, 200);
  scene(R"({"front": "a.pptx"})");
  EXPECT_TRUE(front_is("ppt"));
  EXPECT_EQ(get("/api/ppt/state?wait=0")["name"], "a.pptx");

  // a file that says nothing usable changes nothing, and the log says why
  auto logged = [&](const std::string &line) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (qbl::testprogram::read_log(home).find(line) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  scene("front: lesson.docx");
  EXPECT_TRUE(logged("scene.json 读不懂")) << qbl::testprogram::read_log(home);
  scene(R"({"front": "gone.docx"})");
  EXPECT_TRUE(logged("scene.json 的 front 不是打开着的文档：" + qbl::digest::doc_tag("gone.docx")))
      << qbl::testprogram::read_log(home);
  EXPECT_EQ(get("/api/info")["frontmost"], "ppt");
  EXPECT_EQ(get("/api/ppt/state?wait=0")["name"], "a.pptx");
}
