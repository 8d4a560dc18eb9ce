#include "office/slidestate.h"
#include "office/slidestate_internal.h"

#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/slidepaste.h"
#include "office/tests/deck_fixture.h"
#include "office/tests/slide_state_fixture.h"
#include "photo/imageprep.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/win/clipboard.h"
#include "support/errors.h"
#include "support/qbl_paths.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
namespace ss = qbl::slidestate;
namespace sp = qbl::slidepaste;
namespace df = qbl::deckfixture;
using J = nlohmann::ordered_json;
using Fault = qbl::com::sim::Server::Fault;

namespace {

// The code and status of the user-facing error that f raises ("" when it succeeds).
template <class F> std::pair<std::string, int> failure(F &&f) {
  try {
    f();
  } catch (const qbl::userfaults::UserFacingError &e) {
    return {e.code(), e.status()};
  }
  return {"", 0};
}

class SlideModel : public df::SlideStateTest {
protected:
  SlideModel() : SlideStateTest("qbl-slidestate") {}
  void SetUp() override {
    SlideStateTest::SetUp();
    // What the start-up hands in.
    ss::set_photo_reader([](std::span<const std::uint8_t> b) {
      return qbl::imageprep::upright(qbl::imageprep::decode(b));
    });
    open_deck({{df::text_box(2, "正文", 100, 100, 500, 200, {"第一行文字", "第二行"}),
                df::rect(3, "方块", 600, 300, 200, 100)},
               {df::text_box(2, "标题", 100, 100, 300, 50, {"Two"})},
               {}});
    // a snapshot taken before the old one expired would be gated: start every test apart
    clock_.advance(10);
  }
  std::string omml(const std::string &latex) { return qbl::converter::latex_to_omml(latex); }
  // The tap target at a point in slide points.
  J tap(double x, double y) { return ss::locate(x / 960.0, y / 540.0); }
  std::string box_text(int slide = 1, int shape = 1) {
    return app_->shape_text(name_, slide, shape);
  }
};

} // namespace

TEST_F(SlideModel, SnapshotIsGatedBySignatureAndTime) {
  EXPECT_EQ(ss::image(), "");
  EXPECT_FALSE(ss::cached_state());
  auto first = ss::snapshot();
  EXPECT_EQ(app_->exports_done(), 1);
  const std::string rev = first["revision"];
  EXPECT_EQ(rev.size(), 18u);
  EXPECT_EQ(rev.substr(16), "-1");
  EXPECT_EQ(first["count"], 3);
  EXPECT_EQ(first["name"], "deck.pptx");
  EXPECT_EQ(ss::image().substr(1, 3), "PNG");

  clock_.advance(0.5);
  EXPECT_EQ(ss::snapshot()["revision"], rev);
  EXPECT_EQ(app_->exports_done(), 1); // within the second, nothing changed: no export
  clock_.advance(0.6);
  EXPECT_EQ(ss::snapshot()["revision"], rev); // exported again, byte for byte the same
  EXPECT_EQ(app_->exports_done(), 2);

  // a failed edit still opens the gate
  EXPECT_EQ(failure([] { ss::undo_last(); }).first, "no_last");
  ss::snapshot();
  EXPECT_EQ(app_->exports_done(), 3);

  // another slide that renders the same as another would still change the revision
  auto b = ss::_bind();
  b.win.get("View").as_object().call("GotoSlide", {3});
  auto third = ss::snapshot();
  EXPECT_EQ(third["revision"].get<std::string>().substr(16), "-3");
  auto cached = ss::cached_state();
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["stale"], true);
  EXPECT_EQ((*cached)["revision"], third["revision"]);

  // an export that fails leaves the state and no file behind
  app_->server()->fail_member("Export", Fault::Com);
  ss::_invalidate_gate();
  EXPECT_THROW(ss::snapshot(), qbl::errors::ComError);
  EXPECT_FALSE(fs::exists(qbl::qbl_paths::temp_file("slide.png")));
  EXPECT_EQ((*ss::cached_state())["revision"], third["revision"]);
}

TEST_F(SlideModel, AHungExportMakesALaterSnapshotBusyInsteadOfWaitingForever) {
  app_->hold_exports();
  std::thread first([] {
    qbl::com::CoInitialize();
    try {
      ss::snapshot();
    } catch (...) {
    }
    qbl::com::CoUninitialize();
  });
  while (app_->exports_waiting() == 0)
    std::this_thread::yield();
  auto [code, status] = failure([] { ss::snapshot(); });
  EXPECT_EQ(code, "busy");
  EXPECT_EQ(status, 503);
  app_->release_exports();
  first.join();
}

TEST_F(SlideModel, TapsBecomeTargets) {
  // blank spot, clamped, one decimal
  auto blank = ss::locate(-0.2, 1.5);
  EXPECT_EQ(blank, (J{{"kind", "blank"},
                      {"left", 0.0},
                      {"top", 540.0},
                      {"slide", 1},
                      {"w", 960.0},
                      {"h", 540.0},
                      {"preview", "空白处"}}));
  EXPECT_EQ(tap(700, 350)["preview"], "图形上（会放一个独立公式框）");
  EXPECT_EQ(tap(800, 400)["kind"], "blank"); // the rectangle's corner counts as inside
  EXPECT_EQ(tap(800, 400)["preview"], "图形上（会放一个独立公式框）");

  // characters are 20 pt wide from x=107.2 (the box inset); lines 24 pt high from y=103.6
  struct Case {
    double x, y;
    long long index, line;
    const char *preview;
  };
  const Case cases[] = {
      {147, 110, 3, 1, "第一|行文字"}, // between the midpoints of the 2nd and 3rd characters
      {101, 110, 1, 1, "|第一行文字"}, // left of the first midpoint
      {400, 110, 6, 1, "第一行文字|"}, // right of the line: before its paragraph mark
      {400, 290, 10, 2, "第二行|"},    // below the last line: the last, one past its end
  };
  for (const auto &c : cases) {
    auto t = tap(c.x, c.y);
    EXPECT_EQ(t["kind"], "text") << c.x << "," << c.y;
    EXPECT_EQ(t["index"], c.index) << c.x << "," << c.y;
    EXPECT_EQ(t["line"], c.line) << c.x << "," << c.y;
    EXPECT_EQ(t["preview"], c.preview) << c.x << "," << c.y;
    EXPECT_EQ(t["shape"], 2);
    EXPECT_EQ(t["font_size"], 20.0);
  }
}

TEST_F(SlideModel, EquationInsideATextBoxArrivesAsAnEquationAndIsRemembered) {
  auto target = tap(147, 110);
  auto r = ss::insert(omml("x^{2}"), target, std::nullopt);
  EXPECT_EQ(r, (J{{"kind", "text"},
                  {"size", 20.0},
                  {"shape", 2},
                  {"index", 3},
                  {"length", 2},
                  {"slide", 1}}));
  EXPECT_EQ(box_text(), "第一x2行文字\r第二行");
  EXPECT_NE(app_->slide_xml(name_, 1).find("a14:m"), std::string::npos); // a math run
  // the package is closed and gone
  EXPECT_TRUE(sp::_temp_files().paths().empty());
  // resize acts on the equation's characters only, then undo takes exactly them out
  EXPECT_EQ(ss::resize(250), (J{{"size", 200.0}, {"kind", "text"}}));
  EXPECT_EQ(ss::resize(3)["size"], 8.0);
  EXPECT_EQ(ss::undo_last(), (J{{"deleted", "text"}}));
  EXPECT_EQ(box_text(), "第一行文字\r第二行");
  EXPECT_EQ(failure([] { ss::undo_last(); }).first, "no_last");
}

TEST_F(SlideModel, TextPastesThatDoNotFitAreTakenBackWithoutTouchingTheUsersText) {
  auto target = tap(147, 110);
  // a trailing paragraph mark is accepted and stays
  app_->faults().paste_adds = U"\r";
  EXPECT_EQ(ss::insert(omml("y"), target, std::nullopt)["kind"], "text");
  EXPECT_EQ(box_text(), "第一y\r行文字\r第二行");
  ss::undo_last();
  target = tap(147, 110); // the break stayed: the text tapped before is not there any more

  // a visible extra character: the whole paste goes
  app_->faults().paste_adds = U"Z";
  EXPECT_EQ(failure([&] { ss::insert(omml("y"), target, std::nullopt); }),
            (std::pair<std::string, int>{"paste", 503}));
  EXPECT_EQ(box_text(), "第一\r行文字\r第二行");
  app_->faults().paste_adds.clear();

  // a paste that never lands within the request's wait: nothing is deleted
  app_->faults().late_paste = true;
  const double t0 = clock_.monotonic();
  EXPECT_EQ(failure([&] { ss::insert(omml("y"), target, std::nullopt); }).first, "paste");
  EXPECT_LE(clock_.monotonic() - t0, ss::_PASTE_WAIT + 0.1);
  EXPECT_EQ(box_text(), "第一\r行文字\r第二行");

  // one that lands 0.2 s late is waited for
  app_->deliver_late_pastes(); // lands after all: the equation is in the box, not recorded
  EXPECT_EQ(failure([] { ss::undo_last(); }).first, "no_last");
  app_->faults().late_paste_ms = 200;
  auto fresh = tap(101, 110);
  auto r = ss::insert(omml("w"), fresh, 24.0);
  EXPECT_EQ(r["size"], 24.0);
  EXPECT_EQ(box_text().substr(0, 1), "w");

  // the text box gone since the tap
  auto gone = fresh;
  gone["shape"] = 99;
  EXPECT_EQ(failure([&] { ss::insert(omml("w"), gone, std::nullopt); }),
            (std::pair<std::string, int>{"shape_gone", 409}));
}

TEST_F(SlideModel, BlankSpotPastesAShapeOfItsOwnAndDeletesOnlyOurs) {
  auto r = ss::insert(omml("a+b"), tap(300, 400), 24.0);
  EXPECT_EQ(r["kind"], "blank");
  EXPECT_EQ(r["left"], 300.0);
  EXPECT_EQ(r["top"], 400.0);
  EXPECT_EQ(r["size"], 24.0);
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 3u);
  EXPECT_EQ(ss::resize(30)["kind"], "blank");
  // an empty target: its own shape at (100, 100) on the current slide
  EXPECT_EQ(ss::insert(omml("c"), J::object(), std::nullopt)["left"], 100.0);

  // pasted with other text: it is ours (it carries the package's name), so it goes
  app_->faults().paste_alters_text = true;
  EXPECT_EQ(failure([&] { ss::insert(omml("d"), J::object(), std::nullopt); }).first, "paste");
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 4u);
  app_->faults().paste_alters_text = false;

  // nothing pasted but another party added a shape: that shape is not deleted
  app_->faults().late_paste = true;
  app_->faults().paste_adds_foreign_shape = true;
  EXPECT_EQ(failure([&] { ss::insert(omml("d"), J::object(), std::nullopt); }).first, "paste");
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 5u);
  app_->faults() = {};

  // a target on a slide that no longer exists: nothing built
  EXPECT_EQ(failure([&] {
              ss::insert(omml("d"), J{{"slide", 7}}, std::nullopt);
            }),
            (std::pair<std::string, int>{"slide_gone", 409}));
  EXPECT_TRUE(sp::_temp_files().paths().empty());
  // numbers that are not finite are refused before any call
  EXPECT_EQ(failure([&] {
              ss::insert(omml("d"), J{{"left", "inf"}}, std::nullopt);
            }).first,
            "bad_input");
  EXPECT_EQ(failure([&] { ss::move(J{2}, NAN, 0, 1); }).first, "bad_input");
}

TEST_F(SlideModel, LastInsertionIsCheckedAgainstTheSlide) {
  ss::insert(omml("a"), tap(300, 400), std::nullopt);
  // the user typed into the formula's box
  auto b = ss::_bind();
  auto shapes = b.win.get("View").as_object().get("Slide").as_object().get("Shapes").as_object();
  auto eq = shapes.item(3);
  eq.get("TextFrame")
      .as_object()
      .get("TextRange")
      .as_object()
      .call("Characters", {1, 0})
      .as_object()
      .call("Select");
  qbl::win::SetClipboardContent({{qbl::win::CF_UNICODETEXT, "q"}});
  b.win.get("View").as_object().call("Paste");
  EXPECT_EQ(failure([] { ss::resize(20); }).first, "changed");
  // renamed by the user
  eq.put("Name", "别的名字");
  EXPECT_EQ(failure([] { ss::resize(20); }).first, "gone");

  // COM failure of the step: Busy naming it, the record kept
  ss::insert(omml("a"), tap(300, 450), std::nullopt);
  app_->server()->fail_member("Size", Fault::Com);
  try {
    ss::resize(20);
    ADD_FAILURE();
  } catch (const qbl::userfaults::Busy &e) {
    EXPECT_EQ(e.code(), "com");
    EXPECT_STREQ(e.what(), "WPS 演示没有响应「改字号」这一步");
    EXPECT_EQ(e.hint(), "确认 WPS 演示没有弹出对话框，稍后再试");
  }
  EXPECT_EQ(ss::resize(20)["size"], 20.0);

  // 600 s still valid, later expired and forgotten
  clock_.advance(600 - 0.01);
  EXPECT_EQ(ss::resize(21)["size"], 21.0);
  clock_.advance(1);
  EXPECT_EQ(failure([] { ss::resize(20); }).first, "expired");
  EXPECT_EQ(failure([] { ss::resize(20); }).first, "no_last");

  // a COM reset forgets it too
  ss::insert(omml("a"), tap(300, 480), std::nullopt);
  ss::abandon_cache();
  EXPECT_EQ(failure([] { ss::undo_last(); }).first, "no_last");
}

TEST_F(SlideModel, ShapesMoveAndDeleteActOnTheSlideTheTabletSaw) {
  auto list = ss::shapes();
  ASSERT_EQ(list["shapes"].size(), 2u);
  EXPECT_EQ(list["shapes"][0]["text"], "第一行文字\r第二行");
  EXPECT_FALSE(list["shapes"][1].contains("text"));
  const std::string rev = ss::snapshot()["revision"];

  // an old client that names neither slide nor revision is refused, not aimed at the current
  EXPECT_EQ(failure([] { ss::move(J{2}, 5, 5); }), (std::pair<std::string, int>{"stale", 503}));
  EXPECT_EQ(ss::move(nullptr, 5, 5)["moved"], 0);
  EXPECT_EQ(failure([] { ss::move(J{2}, 5, 5, 99, "old-1"); }).first, "stale");
  EXPECT_EQ(failure([] { ss::delete_(J{2}, 99); }).first, "slide_gone");

  auto moved = ss::move(J{2, 77, "方块"}, 10, -5, nullptr, rev);
  EXPECT_EQ(moved, (J{{"moved", 2}, {"slide", 1}}));
  EXPECT_EQ(ss::shapes()["shapes"][0]["l"], 110.0);
  // on the slide named, whichever slide the PC shows
  EXPECT_EQ(ss::move(J{2}, 1, 1, 2)["slide"], 2);

  auto r = ss::insert(omml("a"), tap(300, 400), std::nullopt);
  EXPECT_EQ(ss::delete_(J{r["shape"], r["shape"]}, 1), (J{{"deleted", 1}, {"slide", 1}}));
  EXPECT_EQ(failure([] { ss::resize(20); }).first, "no_last");

  // a failure on the second of three stops there
  ss::insert(omml("b"), tap(300, 400), std::nullopt);
  auto all = ss::shapes()["shapes"];
  ASSERT_EQ(all.size(), 3u);
  app_->server()->fail_member("Delete", Fault::Com, 1, 1);
  EXPECT_EQ(failure([&] {
              ss::delete_(J{all[0]["id"], all[1]["id"], all[2]["id"]}, 1);
            }).first,
            "com");
  EXPECT_EQ(ss::shapes()["shapes"].size(), 2u);
}

TEST_F(SlideModel, PagesTurnInTheEditViewAndInAShow) {
  EXPECT_EQ(ss::goto_(10), (J{{"slide", 3}}));
  EXPECT_EQ(ss::goto_(-10), (J{{"slide", 1}}));
  EXPECT_EQ(ss::goto_(0), (J{{"slide", 1}}));
  EXPECT_EQ(ss::goto_(std::numeric_limits<long>::max()), (J{{"slide", 3}}));
  EXPECT_EQ(ss::goto_(std::numeric_limits<long>::min()), (J{{"slide", 1}}));
  // a program that refuses GotoSlide: the slide list selection, then the focus back
  app_->faults().goto_slide_fails = true;
  EXPECT_EQ(ss::goto_(1), (J{{"slide", 2}}));
  auto r = ss::insert(omml("a"), J{{"slide", 1}}, std::nullopt);
  EXPECT_EQ(r["slide"], 1);
  app_->faults() = {};

  app_->start_slide_show(2);
  EXPECT_EQ(ss::goto_(3), (J{{"slide", 3}}));
  EXPECT_EQ(ss::goto_(0), (J{{"slide", 2}}));
  EXPECT_EQ(ss::shapes()["slide"], 2);
  app_->server()->fail_member("SlideShowWindows", Fault::Com);
  EXPECT_EQ(ss::goto_(1)["slide"], 2); // the edit view, which shows slide 1
  app_->end_slide_show();
}

TEST_F(SlideModel, PhotosLandUprightFittedAndTheShowIsRedrawn) {
  // 400 x 300 pixels stored, EXIF orientation 6 (a quarter turn clockwise)
  cv::Mat img(300, 400, CV_8UC3, cv::Scalar(30, 120, 200));
  std::vector<unsigned char> jpg;
  cv::imencode(".jpg", img, jpg);
  std::string data(jpg.begin(), jpg.end());
  // an APP1 Exif segment with one IFD entry: Orientation = 6
  const std::string tiff("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  const std::string app1 = std::string("\xFF\xE1", 2) + char((exif.size() + 2) >> 8) +
                           char((exif.size() + 2) & 0xFF) + exif;
  data.insert(2, app1);
  auto r = ss::insert_picture(data, J::object());
  EXPECT_EQ(r["kind"], "picture");
  EXPECT_NEAR(r["width"].get<double>(), 324.0, 1e-6);
  EXPECT_NEAR(r["height"].get<double>(), 432.0, 1e-6);
  EXPECT_NEAR(r["left"].get<double>(), 318.0, 1e-6);
  EXPECT_NEAR(r["top"].get<double>(), 54.0, 1e-6);
  EXPECT_EQ(failure([] { ss::resize(20); }).first, "not_formula");
  EXPECT_EQ(ss::undo_last(), (J{{"deleted", "picture"}}));

  // a tap pulls the picture back inside the slide
  auto at = ss::insert_picture(data, J{{"left", 800}, {"top", 300}});
  EXPECT_NEAR(at["left"].get<double>(), 960 - 324.0, 1e-6);
  EXPECT_NEAR(at["top"].get<double>(), 540 - 432.0, 1e-6);

  EXPECT_EQ(failure([] { ss::insert_picture("", J::object()); }).first, "no_image");
  EXPECT_EQ(failure([] { ss::insert_picture("not a picture", J::object()); }).first, "bad_image");
  EXPECT_EQ(failure([] {
              ss::insert_picture(std::string(ss::_PHOTO_MAX_BYTES + 1, 'x'), J::object());
            }).first,
            "too_large");
  EXPECT_EQ(failure([&] { ss::insert_picture(data, J{{"slide", 7}}); }).first, "slide_gone");
  for (auto &e : fs::directory_iterator(
           qbl::qbl_paths::temp_file("x").substr(0, qbl::qbl_paths::temp_file("x").size() - 1)))
    EXPECT_EQ(e.path().filename().string().rfind("photo_", 0), std::string::npos);

  // during a show of slide 2 the picture is drawn at once; on slide 1 a note says how
  app_->start_slide_show(2);
  auto shown = ss::insert_picture(data, J::object());
  EXPECT_EQ(shown["slide"], 2);
  EXPECT_FALSE(shown.contains("meta"));
  EXPECT_TRUE(app_->show_is_current());
  app_->set_animations(name_, 2, 1);
  EXPECT_EQ(ss::insert_picture(data, J::object())["meta"]["note"],
            "这一页有动画，放映画面没有自动刷新：翻到上一页再翻回来就能看到");
  EXPECT_FALSE(app_->show_is_current());
  app_->end_slide_show();
  app_->start_slide_show(1);
  EXPECT_EQ(ss::insert_picture(data, J::object())["meta"]["note"],
            "第 1 页放映中不能自动刷新：按 Esc 退出放映、再从头放映就能看到");
  app_->end_slide_show();
}

namespace {

struct Refusal {
  std::string code, message, hint;
  bool operator==(const Refusal &) const = default;
};

template <class F> Refusal refusal(F &&f) {
  try {
    f();
  } catch (const qbl::userfaults::UserFacingError &e) {
    return {e.code(), e.what(), e.hint()};
  }
  return {};
}

// Media files of the saved deck.
std::vector<std::string> media_of(const fs::path &deck) {
  qbl::zipfile::Reader zip(deck.string());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < zip.size(); ++i)
    if (zip.name(i).rfind("ppt/media/qbl_image", 0) == 0)
      out.push_back(zip.name(i));
  return out;
}

} // namespace

TEST_F(SlideModel, AFailedTextPasteIsTakenOutWholeOrTheBoxIsLeftAsTheUserHasIt) {
  const std::string original = "第一行文字\r第二行";
  const std::string kept_hint = "文本框已保持原样，没有删除任何内容；请在 WPS 里检查这个文本框";
  struct Case {
    const char *what;
    std::function<void(qbl::officesim::PresentationFaults &)> fault;
    std::string box;
    Refusal reply;
  } cases[] = {
      {"the paste brings other text: all of it goes",
       [](auto &f) { f.paste_alters_text = true; },
       original,
       {"paste", "公式粘贴后内容不符，已撤回", "再试一次；仍不行就在 WPS 里检查这个文本框"}},
      {"the paste brings a visible character more: all of it goes",
       [](auto &f) { f.paste_adds = U"Z"; },
       original,
       {"paste", "公式粘贴后长度不符，已撤回", "再试一次；仍不行就在 WPS 里检查这个文本框"}},
      {"the user typed elsewhere in the box meanwhile: nothing goes, and the reply says so",
       [](auto &f) { f.user_types = U"好"; },
       "第一y行文字\r第二行好",
       {"paste", "公式粘贴后长度不符", kept_hint}},
      {"the user typed while the paste brought other text: nothing goes",
       [](auto &f) {
         f.user_types = U"好";
         f.paste_alters_text = true;
       },
       "第一另行文字\r第二行好",
       {"paste", "公式粘贴后长度不符", kept_hint}},
  };
  for (const Case &c : cases) {
    // the box as the deck has it, in a program started anew
    app_->quit();
    app_ = qbl::officesim::SimPresentationApp::start(qbl::officesim::PresentationKind::Wps);
    app_->set_clock(&clock_);
    open_deck({{df::text_box(2, "正文", 100, 100, 500, 200, {"第一行文字", "第二行"})}});
    c.fault(app_->faults());
    EXPECT_EQ(refusal([&] { ss::insert(omml("y"), tap(147, 110), std::nullopt); }), c.reply)
        << c.what;
    EXPECT_EQ(box_text(), c.box) << c.what;
    EXPECT_EQ(failure([] { ss::undo_last(); }).first, "no_last") << c.what;
  }
}

// A box that grows with its line is moved and made to wrap by a paste wider than the slide has
// room for; when that paste is refused, the box goes back to where it stood and as it wrapped,
// in the program and in its file.
TEST_F(SlideModel, AFailedPasteLeavesABoxThatGrowsWithItsLineAsItWas) {
  std::string sum = "a_{1}";
  for (int k = 2; k <= 30; ++k)
    sum += "+a_{" + std::to_string(k) + "}";
  const std::function<void(qbl::officesim::PresentationFaults &)> faults[] = {
      [](auto &f) { f.paste_alters_text = true; }, [](auto &f) { f.paste_adds = U"Z"; }};
  for (const auto &fault : faults) {
    app_->quit();
    app_ = qbl::officesim::SimPresentationApp::start(qbl::officesim::PresentationKind::Wps);
    app_->set_clock(&clock_);
    open_deck({{df::growing(df::text_box(2, "文本框 1", 600, 200, 200, 40, {"勾股定理"}, 24))}});
    const std::string before = app_->slide_xml(name_, 1);
    fault(app_->faults());
    EXPECT_EQ(failure([&] { ss::insert(omml(sum), tap(790, 220), std::nullopt); }).first, "paste");
    EXPECT_EQ(app_->slide_xml(name_, 1), before);
    EXPECT_EQ(box_text(), "勾股定理");
    qbl::zipfile::Reader saved(deck_.string());
    const std::string xml = saved.read("ppt/slides/slide1.xml").value_or("");
    EXPECT_NE(xml.find("wrap=\"none\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("x=\"" + df::emu(600) + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("cx=\"" + df::emu(200) + "\""), std::string::npos) << xml;
  }
}

TEST_F(SlideModel, EachPasteWaitsFromItsOwnPasteHoweverSlowTheCallsBeforeIt) {
  // every automation call takes 40 ms, and the paste lands 1.5 s after the Paste call
  app_->server()->set_delay(40);
  qbl::com::sim::set_sleep([this](unsigned ms) { clock_.advance(ms / 1000.0); });
  app_->faults().late_paste = true;
  app_->faults().late_paste_ms = 1500;
  EXPECT_EQ(ss::insert(omml("x"), tap(147, 110), std::nullopt)["kind"], "text");
  EXPECT_EQ(box_text(), "第一x行文字\r第二行");
  EXPECT_EQ(ss::insert(omml("x"), tap(300, 400), std::nullopt)["kind"], "blank");
  qbl::com::sim::set_sleep(nullptr);
}

TEST_F(SlideModel, ATargetFontSizeThatIsNoNumberOnlyWarnsAndIsReportedAsItCame) {
  auto target = tap(147, 110);
  target["font_size"] = "abc";
  auto r = ss::insert(omml("x"), target, std::nullopt);
  EXPECT_EQ(r["kind"], "text");
  EXPECT_EQ(r["size"], "abc");
  EXPECT_EQ(box_text(), "第一x行文字\r第二行");
  EXPECT_EQ(ss::undo_last(), (J{{"deleted", "text"}})); // recorded like any other
}

TEST_F(SlideModel, ShapeEditsReadKeysAndSlidesAsTheTabletSendsThem) {
  const std::string rev = ss::snapshot()["revision"];
  // a key sent as a real number finds the shape of that Id
  EXPECT_EQ(ss::move(J{2.0}, 10, 0, nullptr, rev)["moved"], 1);
  EXPECT_EQ(ss::shapes()["shapes"][0]["l"], 110.0);
  // true and false are no slide numbers
  for (const J &slide : {J(true), J(false)}) {
    EXPECT_EQ(failure([&] { ss::move(J{2}, 1, 1, slide, rev); }).first, "bad_input");
    EXPECT_EQ(failure([&] { ss::delete_(J{2}, slide, rev); }).first, "bad_input");
  }
  EXPECT_EQ(ss::shapes()["shapes"].size(), 2u);
}

TEST_F(SlideModel, PlacesAndSizesStayWithinWhatTheSlideFileCanHold) {
  const std::string rev = ss::snapshot()["revision"];
  const std::string before = app_->slide_xml(name_, 1);
  // a distance no slide has, or a shape moved twice past the largest position
  EXPECT_EQ(failure([&] { ss::move(J{2}, 1e300, 0, nullptr, rev); }).first, "bad_input");
  EXPECT_EQ(failure([&] { ss::move(J{3, 2, 2}, 0, -1.0e5, nullptr, rev); }).first, "bad_input");
  EXPECT_EQ(app_->slide_xml(name_, 1), before) << "a refused move moves nothing";
  EXPECT_EQ(ss::move(J{2}, -100, 0, nullptr, rev)["moved"], 1);
  // a font size the program refuses leaves the formula at the size the paste gave it
  double x = 150;
  for (double size : {1e300, -3.0, 5000.0, 0.5}) {
    auto r = ss::insert(omml("x"), tap(x, 470), size);
    x += 200;
    EXPECT_EQ(r["kind"], "blank") << size;
    EXPECT_GE(r["size"].get<double>(), 1) << size;
    EXPECT_LE(r["size"].get<double>(), 4000) << size;
  }
  EXPECT_EQ(ss::shapes()["shapes"].size(), 6u);
}

TEST_F(SlideModel, AFormulaTappedNearTheEdgeStaysWholeOnTheSlide) {
  struct Case {
    double x, y;
  } cases[] = {{300, 535}, {955, 200}, {958, 538}};
  for (const Case &c : cases) {
    auto r = ss::insert(omml("\\frac{a+b}{c+d}"), tap(c.x, c.y), 28.0);
    ASSERT_EQ(r["kind"], "blank");
    const J shape = ss::shapes()["shapes"].back();
    EXPECT_GE(shape["l"].get<double>(), 0);
    EXPECT_GE(shape["t"].get<double>(), 0);
    EXPECT_LE(shape["l"].get<double>() + shape["w"].get<double>(), 960 + 1e-9) << c.x;
    EXPECT_LE(shape["t"].get<double>() + shape["h"].get<double>(), 540 + 1e-9) << c.y;
    EXPECT_EQ(r["left"], shape["l"]);
    EXPECT_EQ(r["top"], shape["t"]);
  }
  // a tap with room to spare keeps its point
  auto r = ss::insert(omml("a"), tap(300, 400), std::nullopt);
  EXPECT_EQ(r["left"], 300.0);
  EXPECT_EQ(r["top"], 400.0);
}

TEST_F(SlideModel, OnlyAnEightBitGreyPhotoIsStoredGreyEveryOtherAsColourJpeg) {
  auto png = [](const cv::Mat &img, std::vector<int> params = {}) {
    std::vector<unsigned char> out;
    cv::imencode(".png", img, out, params);
    return std::string(out.begin(), out.end());
  };
  cv::Mat grey(60, 80, CV_8UC1, cv::Scalar(128));
  cv::Mat deep(60, 80, CV_16UC1, cv::Scalar(40000));
  struct Case {
    const char *what;
    std::string data;
    const char *ext;
  } cases[] = {
      {"8-bit grey", png(grey), ".png"},
      {"16-bit grey", png(deep), ".jpeg"},
      {"1-bit", png(grey, {cv::IMWRITE_PNG_BILEVEL, 1}), ".jpeg"},
  };
  for (const Case &c : cases) {
    const auto before = media_of(deck_);
    ss::insert_picture(c.data, J::object());
    auto after = media_of(deck_);
    ASSERT_EQ(after.size(), before.size() + 1) << c.what;
    const std::string added = after.back();
    EXPECT_EQ(added.substr(added.rfind('.')), c.ext) << c.what << ": " << added;
  }
}
