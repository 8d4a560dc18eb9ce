// Where formulas land on a slide, end to end through the built program: a tap on a deck saved
// over since, formulas put without a tap (the desktop's insertion, the tablet's text action,
// a photo's arrangement) among the user's own shapes, and the box a pasted formula gets.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "app/tests/tablet_calls.h"
#include "office/tests/deck_fixture.h"
#include "support/tests/test_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
namespace df = qbl::deckfixture;
using qbl::testhttp::Reply;
using qbl::testhttp::zip_member;
using J = nlohmann::ordered_json;

namespace {

const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";
const std::string TOKEN = std::string(64, 'd');
const char *TABLET = "127.0.0.2";

struct Box {
  double l, t, w, h;
};
Box box_of(const J &shape) { return {shape["l"], shape["t"], shape["w"], shape["h"]}; }
bool overlap(const Box &a, const Box &b) {
  return a.l < b.l + b.w && b.l < a.l + a.w && a.t < b.t + b.h && b.t < a.t + a.h;
}
std::ostream &operator<<(std::ostream &os, const Box &b) {
  return os << "(" << b.l << ", " << b.t << ", " << b.w << " x " << b.h << ")";
}

class SlidePlaces : public ::testing::Test, protected qbl::testhttp::TabletCalls {
protected:
  SlidePlaces() : TabletCalls(TOKEN, TABLET) {}
  void SetUp() override {
    home = qbl::testing_support::fresh_dir("qbl-slideplaces-e2e");
    fs::create_directories(home / "officesim");
    std::ofstream(home / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    deck = home / "officesim" / "deck.pptx";
  }
  void TearDown() override {
    program.reset();
    fs::remove_all(home);
  }
  // The program started on a deck of one slide of these shapes.
  void start_on(const std::vector<std::string> &shapes) {
    program.reset();
    df::write_deck(TEMPLATE, deck.string(), {shapes});
    program = std::make_unique<qbl::testprogram::Program>(home);
    port = program->wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  }
  // The program started on a copy of a deck file.
  void start_with(const fs::path &file) {
    program.reset();
    fs::copy_file(file, deck, fs::copy_options::overwrite_existing);
    program = std::make_unique<qbl::testprogram::Program>(home);
    port = program->wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  }
  // Another program saves its own deck over the user's, as a save does: written beside it and
  // renamed over it.
  void saved_over(const std::vector<std::string> &shapes) {
    const fs::path beside = home / "officesim" / "other.tmp";
    df::write_deck(TEMPLATE, beside.string(), {shapes});
    fs::rename(beside, deck);
  }
  J slide_shapes() { return get("/api/ppt/shapes")["shapes"]; }
  Reply desktop_insert(const std::string &latex) {
    return request("POST", "/insert", J{{"latex", latex}}.dump(), "application/json", "127.0.0.1");
  }
  Reply text_action(const std::string &latex) {
    return request("POST", "/api/text_action", J{{"latex", latex}, {"action", "ppt"}}.dump());
  }

  fs::path home, deck;
  std::unique_ptr<qbl::testprogram::Program> program;
};

// The one line of a text box 727.6 pt wide at 116 pt, as the file gives it: the program's own
// fonts measure it wider than the box.
const char *WIDE_LINE = "The sum of the squares of the legs equals the square of the hypotenuse";
const char *CJK_LINE = "勾股定理说的是直角三角形两条直角边的平方和等于斜边平方";

std::string attr_of(const std::string &xml, const std::string &name) {
  const auto at = xml.find(" " + name + "=\"");
  if (at == std::string::npos)
    return "";
  const auto from = at + name.size() + 3;
  return xml.substr(from, xml.find('"', from) - from);
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

} // namespace

// A tap in a text box, then another program saves its deck over the user's before the formula
// is sent: where that deck holds other text under the tapped shape's key, the insertion is
// refused as stale and its file keeps what the other program wrote; where it holds the same
// text there, the formula goes in where the tablet was told.
TEST_F(SlidePlaces, ATapOnADeckSavedOverSinceIsRefusedUnlessItsTextIsStillThere) {
  const std::string mine = df::text_box(2, "正文", 100, 100, 500, 200, {"第一行文字", "第二行"});
  const struct {
    const char *name;
    std::vector<std::string> other;
    int status;
  } cases[] = {
      {"other text under the same key",
       {df::text_box(2, "标题", 100, 100, 500, 200, {"别人的标题文字", "另一行"})},
       503},
      {"the same text, a shape added", {mine, df::rect(3, "方块", 600, 300, 200, 100)}, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start_on({mine});
    const J target = post("/api/ppt/locate", J{{"x", 147.0 / 960}, {"y", 110.0 / 540}});
    ASSERT_EQ(target["kind"], "text") << target;
    ASSERT_EQ(target["preview"], "第一|行文字");
    saved_over(c.other);
    const Reply r = request("POST", "/api/ppt/insert",
                            J{{"latex", "\\text{Alpha}"}, {"target", target}}.dump());
    ASSERT_EQ(r.status, c.status) << r.body;
    program.reset();
    const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
    if (c.status == 503) {
      EXPECT_EQ(r.code(), "stale") << r.body;
      EXPECT_EQ(r.j()["latex"], "\\text{Alpha}") << r.body; // the tablet can send it again
      EXPECT_EQ(xml.find("Alpha"), std::string::npos) << xml;
      EXPECT_NE(xml.find("别人的标题文字"), std::string::npos) << xml;
    } else {
      EXPECT_EQ(r.j()["kind"], "text") << r.body;
      const auto head = xml.find("第一"), eq = xml.find("Alpha"), tail = xml.find("行文字");
      EXPECT_TRUE(head < eq && eq < tail && tail != std::string::npos) << xml;
    }
  }
}

// Thirteen formulas put on a title slide without a tap, from the desktop and the tablet's
// text action in turn, keep off the title, the subtitle and the picture, and off each other:
// the slide has room for them all.
TEST_F(SlidePlaces, UntappedFormulasKeepOffTheUsersShapesWhileTheSlideHasRoom) {
  start_on({df::text_box(2, "标题", 80, 110, 800, 130, {"勾股定理"}, 44),
            df::text_box(3, "副标题", 160, 270, 640, 80, {"第一课　直角三角形"}, 24),
            df::rect(4, "图片", 720, 380, 200, 130)});
  std::vector<Box> users;
  for (const J &s : slide_shapes())
    users.push_back(box_of(s));
  ASSERT_EQ(users.size(), 3u);
  for (int n = 0; n < 13; ++n) {
    const Reply r = n % 2 == 0 ? desktop_insert("a^2+b^2=c^2") : text_action("E=mc^2");
    ASSERT_EQ(r.status, 200) << n << " " << r.body;
  }
  const J shapes = slide_shapes();
  ASSERT_EQ(shapes.size(), 16u) << shapes;
  std::vector<Box> formulas;
  for (std::size_t i = 3; i < shapes.size(); ++i)
    formulas.push_back(box_of(shapes[i]));
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    const Box &f = formulas[i];
    EXPECT_TRUE(f.l >= 0 && f.t >= 0 && f.l + f.w <= 960.01 && f.t + f.h <= 540.01) << i << f;
    for (const Box &u : users)
      EXPECT_FALSE(overlap(f, u)) << "formula " << i << " " << f << " lies on " << u;
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_FALSE(overlap(f, formulas[j])) << i << f << " on " << j << formulas[j];
  }
}

// A slide the user's text and a picture take up leaves no room: the formula put without a tap
// goes where they cover the least of it, not over the text.
TEST_F(SlidePlaces, WithNoRoomLeftAnUntappedFormulaLiesWhereTheShapesCoverItLeast) {
  start_on({df::text_box(2, "正文", 30, 30, 900, 420, {"第一行文字", "第二行"}),
            df::rect(3, "图片", 0, 470, 960, 70)});
  std::vector<Box> users;
  for (const J &s : slide_shapes())
    users.push_back(box_of(s));
  for (const auto &paste : {std::function<Reply()>([&] { return desktop_insert("a+b"); }),
                            std::function<Reply()>([&] { return text_action("a+b"); })}) {
    ASSERT_EQ(paste().status, 200);
    const Box f = box_of(slide_shapes().back());
    double covered = 0;
    for (const Box &u : users) {
      const double across = std::min(f.l + f.w, u.l + u.w) - std::max(f.l, u.l);
      const double down = std::min(f.t + f.h, u.t + u.h) - std::max(f.t, u.t);
      if (across > 0 && down > 0)
        covered += across * down;
    }
    EXPECT_LT(covered, f.w * f.h / 2) << f;
  }
}

// Four formulas laid out as in the photo on a slide with a title and a picture: the
// arrangement goes into the room the shapes leave, every formula off both, in the photo's order
// top to bottom.
TEST_F(SlidePlaces, AFormulaBatchLaidOutAsInThePhotoKeepsOffTheTitleAndThePicture) {
  start_on({df::text_box(2, "标题", 60, 40, 840, 60, {"课堂练习"}, 32),
            df::rect(3, "图片", 640, 160, 280, 300)});
  std::vector<Box> users;
  for (const J &s : slide_shapes())
    users.push_back(box_of(s));
  J items = J::array();
  const std::vector<std::vector<double>> regions = {{0.10, 0.08, 0.60, 0.16},
                                                    {0.10, 0.30, 0.80, 0.38},
                                                    {0.15, 0.52, 0.55, 0.60},
                                                    {0.10, 0.76, 0.70, 0.84}};
  const char *latex[] = {"E=mc^2", "a^2+b^2=c^2", "x+1=0", "\\sin^2 x+\\cos^2 x=1"};
  for (std::size_t i = 0; i < regions.size(); ++i)
    items.push_back(J{{"latex", latex[i]}, {"box", regions[i]}});
  const Reply r = request(
      "POST", "/api/photo/insert",
      J{{"target", "ppt"}, {"layout", "photo"}, {"items", items}, {"photo_aspect", 0.75}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const J placed = r.j();
  ASSERT_EQ(placed["layout"], "photo") << placed;
  ASSERT_EQ(placed["shapes"].size(), 4u) << placed;
  double above = -1;
  for (const J &s : placed["shapes"]) {
    const Box f = box_of(s);
    for (const Box &u : users)
      EXPECT_FALSE(overlap(f, u)) << f << " lies on " << u << " at " << placed["size"] << " pt";
    EXPECT_GT(f.t, above) << f;
    above = f.t;
  }
}

// A photographed page of 20 formulas in 4 columns and 5 rows, each formula wider than its
// region on the page, laid out as in the photo on the title slide of a deck pandoc made and on
// a slide whose title takes two lines: the rows and columns stay as on the page, in its order,
// no two formulas overlap, and none lies on the title.
TEST_F(SlidePlaces, TwentyFormulasFromAGridKeepTheirRowsAndColumnsApartOffTheTitle) {
  J items = J::array();
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c) {
      const int n = r * 4 + c + 1;
      const double x = 0.05 + c * 0.235, y = 0.05 + r * 0.19;
      items.push_back(J{{"latex", "x_{" + std::to_string(n) + "}+y=" + std::to_string(n)},
                        {"box", {x, y, x + 0.2, y + 0.08}}});
    }
  const struct {
    const char *name;
    std::function<void()> start;
  } decks[] = {
      {"pandoc's deck",
       [&] {
         start_with(fs::path(QBL_SOURCE_DIR) /
                    "platform/officesim/tests/fixtures/pandoc_deck.pptx");
       }},
      {"a title of two lines",
       [&] {
         start_on(
             {df::text_box(2, "标题 1", 60, 30, 840, 110, {"第三章 勾股定理", "课堂练习"}, 36)});
       }},
  };
  for (const auto &d : decks) {
    SCOPED_TRACE(d.name);
    d.start();
    std::vector<Box> titles; // pandoc's subtitle holds only line breaks: a prompt, no text
    for (const J &s : slide_shapes())
      if (s.value("text", "").find_first_not_of(" \t\r\n\v") != std::string::npos)
        titles.push_back(box_of(s));
    ASSERT_FALSE(titles.empty());
    const Reply r = request(
        "POST", "/api/photo/insert",
        J{{"target", "ppt"}, {"layout", "photo"}, {"items", items}, {"photo_aspect", 0.75}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const J placed = r.j();
    ASSERT_EQ(placed["layout"], "photo") << placed;
    ASSERT_EQ(placed["shapes"].size(), 20u) << placed;
    std::vector<Box> f;
    for (const J &s : placed["shapes"])
      f.push_back(box_of(s));
    int overlapping = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j)
        overlapping += overlap(f[i], f[j]);
      for (const Box &t : titles)
        EXPECT_FALSE(overlap(f[i], t)) << i << f[i] << " lies on " << t;
      if (i % 4) { // the formula to its left on the page is to its left on the slide
        EXPECT_TRUE(std::fabs(f[i].t - f[i - 1].t) < 0.5 && f[i].l > f[i - 1].l)
            << i << f[i] << " beside " << f[i - 1];
      }
      if (i >= 4) { // and the one above it, above it
        EXPECT_TRUE(std::fabs(f[i].l - f[i - 4].l) < 0.5 && f[i].t > f[i - 4].t)
            << i << f[i] << " below " << f[i - 4];
      }
    }
    EXPECT_EQ(overlapping, 0) << placed;
    program.reset();
    EXPECT_EQ(count_of(zip_member(deck, "ppt/slides/slide1.xml"), "<m:oMath>"), 20u);
  }
}

// The desktop's insertion pastes a formula whose box fits it, as large as the one the tablet's
// own insertion makes of the same formula: a tap just right of it, where the template's box
// reached, finds the slide blank, and the next formula gets a box of its own there.
TEST_F(SlidePlaces, APastedFormulasBoxFitsTheFormula) {
  start_on({df::text_box(2, "标题", 60, 20, 840, 60, {"题目"})});
  const Reply desk = desktop_insert("x^2");
  ASSERT_EQ(desk.status, 200) << desk.body;
  const J tablet =
      post("/api/ppt/insert",
           J{{"latex", "x^2"}, {"target", J{{"kind", "blank"}, {"left", 300.0}, {"top", 400.0}}}});
  ASSERT_EQ(tablet["kind"], "blank") << tablet;
  const J shapes = slide_shapes();
  ASSERT_EQ(shapes.size(), 3u) << shapes;
  const Box pasted = box_of(shapes[1]), own = box_of(shapes[2]);
  EXPECT_NEAR(pasted.w, own.w, 1.0) << pasted << " beside " << own;
  EXPECT_NEAR(pasted.h, own.h, 1.0) << pasted << " beside " << own;
  // as far right of the formula's left edge as the tablet's formula is wide, and a little more
  const J beside = post("/api/ppt/locate", J{{"x", (pasted.l + own.w + 30) / 960},
                                             {"y", (pasted.t + pasted.h / 2) / 540}});
  EXPECT_EQ(beside["kind"], "blank") << beside << " beside " << pasted;
}

// A text box that grows with its line and does not wrap, measured wider by the program than its
// file says: a formula at its line grows it by what the formula takes, to the right, while the
// slide has room there; it neither moves nor wraps, in the program or in the saved deck.
TEST_F(SlidePlaces, ATextBoxThatGrowsWithItsLineGrowsByWhatTheFormulaTakes) {
  start_on({df::growing(df::text_box(2, "文本框 1", 116, 200, 727.6, 40, {WIDE_LINE}, 24))});
  Box was = box_of(slide_shapes()[0]);
  const struct {
    const char *latex;
    double most; // points the formula may take at 24 pt
  } formulas[] = {{"x", 30}, {"x^2+\\frac{a}{b}", 100}};
  for (const auto &f : formulas) {
    SCOPED_TRACE(f.latex);
    const J target =
        post("/api/ppt/locate", J{{"x", (was.l + was.w - 10) / 960}, {"y", (was.t + 20) / 540}});
    ASSERT_EQ(target["kind"], "text") << target;
    const Reply r =
        request("POST", "/api/ppt/insert", J{{"latex", f.latex}, {"target", target}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const Box now = box_of(slide_shapes()[0]);
    EXPECT_NEAR(now.l, 116, 0.01) << now;
    EXPECT_GT(now.w, was.w) << now;
    EXPECT_LT(now.w, was.w + f.most) << now;
    EXPECT_LT(now.h, was.h + 30) << now; // one line still
    was = now;
  }
  program.reset();
  const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
  EXPECT_EQ(attr_of(xml, "wrap"), "none") << xml;
  EXPECT_EQ(attr_of(xml, "x"), df::emu(116)) << xml;
  EXPECT_EQ(count_of(xml, "<m:oMath>"), 2u) << xml;
}

// A formula tapped onto the end of its line, where that line already ends in a formula (the
// tap falls on the last sign of the one before), goes in after it: the program cannot put it
// inside the other. The box stays on the slide.
TEST_F(SlidePlaces, AFormulaTappedOnTheFormulaThatEndsItsLineGoesInAfterIt) {
  const struct {
    const char *first, *second;
  } cases[] = {{"a+b", "c+d"},
               {"x^2+y^2=z^2", "\\int_0^1 f(x)\\,dx = \\sum_{k=1}^{n} a_k b_k c_k d_k"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.second);
    start_on({df::growing(df::text_box(2, "文本框 1", 116, 200, 727.6, 40, {CJK_LINE}, 24))});
    Box box = box_of(slide_shapes()[0]);
    const double y = (box.t + box.h / 2) / 540;
    const J end = post("/api/ppt/locate", J{{"x", (box.l + box.w - 2) / 960}, {"y", y}});
    ASSERT_EQ(end["preview"].get<std::string>().back(), '|') << end;
    ASSERT_EQ(
        request("POST", "/api/ppt/insert", J{{"latex", c.first}, {"target", end}}.dump()).status,
        200);
    // from the right end of the line leftwards, the first tap that falls on the formula
    box = box_of(slide_shapes()[0]);
    J on;
    for (double x = box.l + box.w - 2; x > box.l && on.is_null(); x -= 2) {
      const J t = post("/api/ppt/locate", J{{"x", x / 960}, {"y", y}});
      if (t["preview"].get<std::string>().back() != '|')
        on = t;
    }
    ASSERT_FALSE(on.is_null());
    const Reply r =
        request("POST", "/api/ppt/insert", J{{"latex", c.second}, {"target", on}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << " at " << on;
    const Box now = box_of(slide_shapes()[0]);
    EXPECT_TRUE(now.l >= 0 && now.l + now.w <= 960.01) << now;
    program.reset();
    const std::string xml = zip_member(deck, "ppt/slides/slide1.xml");
    EXPECT_EQ(count_of(xml, "<m:oMath>"), 2u) << xml;
    EXPECT_NE(xml.find(CJK_LINE), std::string::npos) << xml;
  }
}
