// Taps, anchors, insertion at the anchor, replace and undo, scrolling and the probe, on the
// simulated WPS Writer.
#include <gtest/gtest.h>

#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/writerframes.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/errors.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace qbl;
using com::Variant;

namespace {

using writerfixture::OMATH;
// Its text is "y", whereas OMATH reads as "x+1", so the document text shows which of the two
// formulas is where.
const std::string OMATH2 = "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/"
                           "2006/math\"><m:r><m:t>y</m:t></m:r></m:oMath>";

// Gives each test a visible simulated writer with one two-line document, and a clock that moves
// only when the test advances it. The caches are emptied first because anchorfind and docpaste
// keep state outside the fixture, which would otherwise carry over from the test before.
class AnchorFind : public writerfixture::WriterHome {
protected:
  void SetUp() override {
    WriterHome::SetUp();
    anchorfind::abandon_cache();
    anchorfind::abandon_view_cache();
    anchorfind::_set_clock(&clock_);
    writer_ = start_visible_wps();
    doc_ = std::make_unique<officesim::SimDocument>(writer_->add());
    doc_->set_text("hello world\nsecond line of text");
  }
  void TearDown() override {
    // anchorfind was given the address of a fixture member, so it must let go of it before the
    // fixture is destroyed.
    anchorfind::_set_clock(nullptr);
    docpaste::shutdown();
    docpaste::abandon_cache();
    WriterHome::TearDown();
  }
  // Fractions of the frame for the character at column col of line `line`.
  std::pair<double, double> tap(int col, int line) {
    // Aims at the centre of the character cell, so rounding cannot land on a neighbour. The frame
    // is taken as 1280 by 960 pixels with the text canvas starting 120 pixels down, the same top
    // that view_rect reports below.
    auto &l = writer_->layout();
    double x = l.margin_left + l.char_width * col + l.char_width / 2.0;
    double y = 120 + l.margin_top + l.line_height * line + l.line_height / 2.0;
    return {x / 1280.0, y / 960.0};
  }
  // Runs the call and returns the error it raised, so a test can check code, message and hint. An
  // error of another type passes through and fails the test; no error at all is recorded as a
  // failure, and an empty E lets the remaining checks run.
  template <class E> E refusal(const std::function<void()> &fn) {
    try {
      fn();
    } catch (const E &e) {
      return e;
    }
    ADD_FAILURE() << "no refusal";
    return E("");
  }
  clock::FakeClock clock_;
  std::shared_ptr<officesim::SimWriter> writer_;
  std::unique_ptr<officesim::SimDocument> doc_;
};

TEST_F(AnchorFind, TapMovesTheCaretAndLeavesOneAnchor) {
  auto [nx, ny] = tap(6, 0);
  auto r = anchorfind::locate(nx, ny);
  EXPECT_EQ(r["start"], 6);
  EXPECT_EQ(r["preview"], "hello world");
  EXPECT_EQ(r["doc_name"], doc_->name());
  EXPECT_EQ(doc_->selection_start(), 6);
  std::tie(nx, ny) = tap(3, 1);
  r = anchorfind::locate(std::to_string(nx), ny); // a numeric text is accepted
  EXPECT_EQ(r["start"], 15);
  // The second tap leaves one bookmark and not two: the anchor moved from 6 to 15.
  EXPECT_EQ(doc_->bookmarks(), std::vector<std::string>{"_QBL_Anchor"});
  EXPECT_EQ(doc_->bookmark_start("_QBL_Anchor"), 15);
  EXPECT_EQ(anchorfind::_bind_mode(), "direct");
}

TEST_F(AnchorFind, TapRefusals) {
  // 0.05 of 960 is 48 pixels, above the canvas top at 120, so the tap falls on the ribbon.
  auto ribbon = refusal<userfaults::BadInput>([] { anchorfind::locate(0.5, 0.05); });
  EXPECT_EQ(ribbon.hint(), "点文档正文区域");
  EXPECT_EQ(ribbon.code(), "bad_input");
  doc_->insert_picture(0);
  auto [nx, ny] = tap(0, 0);
  auto pic = refusal<userfaults::BadInput>([&] { anchorfind::locate(nx, ny); });
  EXPECT_EQ(pic.message(), "你点到的是图片或图形，不是正文");
  EXPECT_EQ(pic.hint(), "点正文里的文字位置");
  for (double bad : {NAN, INFINITY})
    EXPECT_THROW(anchorfind::locate(bad, 0.5), userfaults::BadInput);
  // The two window refusals come last and in this order: a minimized frame still exists and gets
  // its own code, while after quit there is no frame left to find.
  win::desktop::update_window(doc_->frame_hwnd(), [](auto &s) { s.minimized = true; });
  EXPECT_EQ(refusal<userfaults::NotReady>([] { anchorfind::locate(0.5, 0.5); }).code(),
            "minimized");
  writer_->quit();
  auto none = refusal<userfaults::NotReady>([] { anchorfind::locate(0.5, 0.5); });
  EXPECT_EQ(none.code(), "no_writer");
  EXPECT_EQ(none.message(), "没有找到 WPS 文字窗口");
}

TEST_F(AnchorFind, InsertAtTheAnchorPadsAfterAnEquationAndUndoTakesBoth) {
  auto [nx, ny] = tap(5, 0);
  anchorfind::locate(nx, ny);
  auto r = anchorfind::insert_omml_at_anchor(OMATH);
  EXPECT_EQ(r["target"], "Word/WPS Writer");
  EXPECT_EQ(r["used_anchor"], true);
  EXPECT_EQ(r["is_native"], true);
  EXPECT_TRUE(doc_->bookmarks().empty());
  // The anchor was at 5, behind "hello", and the formula takes three characters, so it ends at 8.
  // Using the anchor also removed its bookmark.
  EXPECT_EQ(doc_->text().substr(0, 11), "hellox+1 wo");
  EXPECT_EQ(anchorfind::_last_insert()["pad"], 0);
  // The second formula goes to the caret, right behind the first: one space between.
  r = anchorfind::insert_omml_at_anchor(OMATH2);
  EXPECT_EQ(r["used_anchor"], false);
  // The space at 8 is the padding and "y" follows at 9; without it the two formulas would touch.
  EXPECT_EQ(doc_->text().substr(0, 13), "hellox+1 y wo");
  EXPECT_EQ(anchorfind::_last_insert()["pad"], 1);
  auto u = anchorfind::undo();
  // One formula is counted as deleted, yet its padding space goes with it: the text is back to the
  // state after the first insert and the caret is at 8 again.
  EXPECT_EQ(u, (anchorfind::Json{{"ok", true}, {"deleted", 1}}));
  EXPECT_EQ(doc_->text().substr(0, 11), "hellox+1 wo");
  EXPECT_EQ(doc_->selection_start(), 8);
  EXPECT_EQ(doc_->omaths(), 1);
  // Undo uses up its record and does not step back to the first formula, which is still in the
  // document.
  EXPECT_EQ(refusal<userfaults::NotReady>([] { anchorfind::undo(); }).code(), "no_last");
}

TEST_F(AnchorFind, ReplaceAndUndoWithinTheirTime) {
  doc_->select(0, 0);
  anchorfind::insert_omml_at_anchor(OMATH);
  // Two characters in front push the formula from 0 to 2, so the replacement must find it again
  // and not trust the recorded place. The result "abyhello" shows that it did.
  doc_->object().call("Range", {0, 0}).as_object().call("InsertAfter", {"ab"}); // moves it
  EXPECT_EQ(anchorfind::replace_last_with(OMATH2),
            (anchorfind::Json{{"target", "Word/WPS Writer"}}));
  EXPECT_EQ(doc_->text().substr(0, 8), "abyhello");
  clock_.advance(600.0);
  // Replacing kept a record to undo, now for the new formula. The limit is inclusive: 600.0 s
  // passes and the 600.5 s below does not.
  anchorfind::undo(); // exactly 600 s still counts
  EXPECT_EQ(doc_->omaths(), 0);

  anchorfind::insert_omml_at_anchor(OMATH);
  clock_.advance(600.5);
  EXPECT_EQ(refusal<userfaults::NotReady>([] { anchorfind::undo(); }).code(), "expired");
  // The expired record was dropped by the first refusal, so the second call has a different
  // reason. The formula itself stays in the document and is counted further down.
  EXPECT_EQ(refusal<userfaults::NotReady>([] { anchorfind::undo(); }).code(), "no_last");

  anchorfind::insert_omml_at_anchor(OMATH);
  auto other = writer_->add(); // the mirror now shows another document
  auto od = refusal<userfaults::NotReady>([] { anchorfind::undo(); });
  EXPECT_EQ(od.code(), "other_doc");
  EXPECT_EQ(od.message(), "刚插入的公式不在当前文档里");
  // The refusal for another document keeps the record, so the same undo works once the right
  // document is active again.
  doc_->activate();
  writer_->faults().range_delete_keeps_equations = true; // the select-and-delete fall-back
  anchorfind::undo();
  EXPECT_EQ(doc_->omaths(), 1); // the one left from the expired record stays
  anchorfind::insert_omml_at_anchor(OMATH);
  // Dropping the cache forgets the last insert although its formula is still in the text, so there
  // is nothing to replace.
  anchorfind::abandon_cache();
  EXPECT_EQ(refusal<userfaults::NotReady>([] { anchorfind::replace_last_with(OMATH); }).code(),
            "no_last");
}

TEST_F(AnchorFind, ScrollingAtEachLevel) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "line " + std::to_string(i) + "\n";
  doc_->set_text(text);
  EXPECT_EQ(anchorfind::scroll(0), (anchorfind::Json{{"ok", true}}));
  anchorfind::scroll(5);
  EXPECT_EQ(doc_->view_top_line(), 5);
  anchorfind::scroll(-3.7); // truncated toward zero
  EXPECT_EQ(doc_->view_top_line(), 2);
  EXPECT_THROW(anchorfind::scroll(NAN), userfaults::BadInput);
  // 1e12 does not fit a 32-bit long, so it has to be limited before conversion. The view ends at
  // the line of the last character.
  anchorfind::scroll(1e12); // clamped, not overflowed
  EXPECT_EQ(doc_->view_top_line(), doc_->line_of(static_cast<long>(doc_->text().size()) - 1));

  auto b = anchorfind::resolve_window();
  auto rect = anchorfind::view_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->top, 120);
  long target = 50 * 8;
  EXPECT_EQ(anchorfind::scroll_to_pos(b.win, b.doc, target), "scroll_into_view");
  // The target line comes to the very top of the view and not merely somewhere on screen.
  EXPECT_EQ(doc_->view_top_line(), doc_->line_of(target));
  EXPECT_EQ(anchorfind::_scroll_into_view_ok(), std::optional<bool>(true));
  // A target past the end is clamped: the verdict survives.
  anchorfind::scroll_to_pos(b.win, b.doc, 10'000'000);
  EXPECT_EQ(anchorfind::_scroll_into_view_ok(), std::optional<bool>(true));

  // The verdict on whether scrolling into view works is remembered, so it is cleared before the
  // fault is set; the old "true" would otherwise hide the change.
  anchorfind::abandon_view_cache();
  anchorfind::resolve_window();
  writer_->faults().scroll_into_view_inert = true;
  // Back to the top first, so position 900 has to be reached by actual scrolling. With the direct
  // call doing nothing, the stepwise way gets within two lines of it.
  anchorfind::scroll(-1000);
  EXPECT_EQ(anchorfind::scroll_to_pos(b.win, b.doc, 900), "servo");
  EXPECT_EQ(anchorfind::_scroll_into_view_ok(), std::optional<bool>(false));
  EXPECT_NEAR(doc_->view_top_line(), doc_->line_of(900), 2);
  EXPECT_EQ(doc_->selection_start(), 0); // the caret never moved
  EXPECT_TRUE(doc_->bookmarks().empty());
  // 18 is six tenths of 30, while 1 gives 8 and not 0.6: small inputs meet a floor.
  EXPECT_DOUBLE_EQ(anchorfind::_servo_tol(30.0), 18.0);
  EXPECT_DOUBLE_EQ(anchorfind::_servo_tol(1.0), 8.0);
}

TEST_F(AnchorFind, NoAnchorAndNoReadableCaretIsRefused) {
  // No tap was made, so there is no anchor, and the fault takes away the caret as the second
  // choice. The insert must then refuse before it touches the document.
  writer_->faults().selection_unreadable = true;
  auto e = refusal<userfaults::NotReady>([] { anchorfind::insert_omml_at_anchor(OMATH); });
  EXPECT_EQ(e.code(), "no_anchor");
  EXPECT_EQ(e.message(), "找不到插入位置");
  EXPECT_EQ(doc_->omaths(), 0);
}

TEST_F(AnchorFind, ViewRectNeedsABoundCanvasOfEightyPixels) {
  EXPECT_FALSE(anchorfind::view_rect()); // nothing bound yet
  anchorfind::resolve_window();
  // The height stays at 80 (120 to 200) while the width goes from 80 to 79, so the limit is tested
  // on both sides: 80 is still enough.
  for (auto [w, ok] : {std::pair{80, true}, std::pair{79, false}}) {
    win::desktop::update_window(doc_->view_hwnd(), [w = w](auto &s) { s.rect = {0, 120, w, 200}; });
    EXPECT_EQ(anchorfind::view_rect().has_value(), ok) << w;
  }
  // The full canvas is restored first, so the minimized frame is the one reason left for the
  // missing rectangle.
  win::desktop::update_window(doc_->view_hwnd(), [](auto &s) { s.rect = {0, 120, 1280, 960}; });
  win::desktop::update_window(doc_->frame_hwnd(), [](auto &s) { s.minimized = true; });
  EXPECT_FALSE(anchorfind::view_rect());
}

TEST_F(AnchorFind, ProbeRecord) {
  auto p = anchorfind::probe();
  EXPECT_EQ(p["ok"], true);
  for (const char *k : {"range_from_point", "bookmarks", "small_scroll", "window_hwnd_match",
                        "scroll_into_view", "top_probe"})
    EXPECT_EQ(p[k], true) << k;
  EXPECT_EQ(p["editing_title"], doc_->name());
  EXPECT_EQ(p["mirrored_title"], doc_->name() + " - WPS Office");
  EXPECT_EQ(p["bind_mode"], "direct");
  EXPECT_EQ(p.back(), "direct"); // the last key
  // The probe tries bookmarks and scrolling on the user's own document and must leave no bookmark
  // behind.
  EXPECT_TRUE(doc_->bookmarks().empty());
  writer_->quit();
  p = anchorfind::probe();
  EXPECT_EQ(p["reason"], "未找到 WPS 文字窗口");
  EXPECT_FALSE(p.contains("bind_mode"));
  EXPECT_EQ(p["ok"], false);
}

TEST_F(AnchorFind, AViewWithoutObjectModelIsBoundThroughTheRunningWriter) {
  // The view refuses its native object with E_FAIL, so binding has to go through the running
  // writer and match the window by handle. No view handle is recorded on that path.
  com::sim::set_native_object(doc_->view_hwnd(), com::Object(), com::E_FAIL);
  auto b = anchorfind::resolve_window(doc_->frame_hwnd());
  EXPECT_EQ(anchorfind::_bind_mode(), "hwnd-match");
  EXPECT_EQ(b.doc.get("Name").as_text(), doc_->name());
  EXPECT_FALSE(anchorfind::_com_view_hwnd());
  // The frame whose view did not answer is kept out of the mirror for a while.
  EXPECT_EQ(anchorfind::probe()["reason"], "未找到 WPS 文字窗口");
  // Clearing the frame cache ends the exclusion early, so the probe can bind the same frame by the
  // fallback.
  writerframes::abandon_cache();
  auto p = anchorfind::probe();
  EXPECT_EQ(p["bind_mode"], "hwnd-match");
  EXPECT_EQ(p["window_hwnd_match"], true);
  EXPECT_EQ(p["top_probe"], false); // no canvas bound
}

TEST_F(AnchorFind, ComRefusalInANamedStepIsBusy) {
  auto busy = refusal<userfaults::Busy>([] {
    // The number is E_FAIL, 0x80004005. A COM error becomes Busy with the step's name in the
    // message, whereas the Win32Error below passes through unchanged.
    anchorfind::com_step("粘贴公式", [] { throw errors::ComError(-2147467259, "拒绝"); });
  });
  EXPECT_EQ(busy.message(), "WPS 没有响应「粘贴公式」这一步");
  EXPECT_EQ(busy.code(), "com");
  EXPECT_EQ(busy.status(), 503);
  EXPECT_THROW(anchorfind::com_step("x", [] { throw errors::Win32Error(5, "f", "denied"); }),
               errors::Win32Error);
}

TEST_F(AnchorFind, TheScratchDocumentIsNeverBound) {
  // The ordinary document is closed so that it cannot be bound in place of the scratch one. The
  // visibility check then rules out a hidden window as the cause of the refusal.
  doc_->close();
  docpaste::_write_empty_docx(docpaste::scratch_path());
  auto scratch = writer_->open(docpaste::scratch_path());
  EXPECT_TRUE(win::IsWindowVisible(scratch.frame_hwnd()));
  auto e = refusal<userfaults::NotReady>([&] { anchorfind::resolve_window(scratch.frame_hwnd()); });
  EXPECT_EQ(e.code(), "unreachable_window");
}

} // namespace

// Typing in front of the last formula moves it; undo finds it again beside its recorded place
// among hundreds of equal equations, in a few dozen automation calls rather than a walk over
// all of them. Of two equal equations equally far from that place, the earlier one is taken.
TEST_F(AnchorFind, UndoFindsTheMovedFormulaNearItsPlace) {
  std::string words;
  for (int i = 0; i < 300; ++i)
    words += "w" + std::to_string(i) + " ";
  doc_->set_text(words);
  // Works from the end to the front, because each insert shifts what follows it; the offsets still
  // to come stay valid. All 300 spaces get an equation in front of them.
  for (long p = static_cast<long>(words.size()) - 1; p > 0; --p)
    if (words[static_cast<size_t>(p)] == ' ')
      doc_->insert_omml(p, OMATH);
  const long mid = static_cast<long>(doc_->text().find("w150"));
  doc_->select(mid + 2, mid + 2);
  const std::string before = doc_->text();
  anchorfind::insert_omml_at_anchor(OMATH);
  doc_->object().call("Range", {0, 0}).as_object().call("InsertAfter", {"ab"});
  unsigned round_trips = 0;
  writer_->server()->set_delay(1);
  // With a delay set, the simulated server sleeps during automation calls; the hook replaces the
  // sleep and counts it, so the test measures round trips without waiting.
  com::sim::set_sleep([&](unsigned) { ++round_trips; });
  anchorfind::undo();
  // The hook refers to a local counter, so it is removed before that counter goes out of scope.
  com::sim::set_sleep(nullptr);
  writer_->server()->set_delay(0);
  // An exact match with the earlier text proves that the moved formula went and not one of its 300
  // equal neighbours.
  EXPECT_EQ(doc_->text(), "ab" + before);
  EXPECT_EQ(doc_->omaths(), 300);
  EXPECT_LT(round_trips, 100u);

  // an equal equation as far before the recorded place as the formula now is after it
  doc_->set_text("one two three four five six seven");
  doc_->insert_omml(3, OMATH);
  doc_->select(18, 18);
  anchorfind::insert_omml_at_anchor(OMATH);
  const long start = anchorfind::_last_insert()["start"].get<long>();
  // Makes both distances equal. With a recorded start of 18, 15 dashes push the formula to 33,
  // while the older equation at 3 lies 15 before the recorded place.
  const std::string gap(static_cast<size_t>(start - 3), '-');
  doc_->object().call("Range", {start, start}).as_object().call("InsertAfter", {gap});
  const std::string moved = doc_->text();
  anchorfind::undo();
  EXPECT_EQ(doc_->omaths(), 1);
  EXPECT_EQ(doc_->text().substr(0, 3), "one");
  EXPECT_NE(doc_->text().substr(3, 3), moved.substr(3, 3)); // the earlier one went
}
