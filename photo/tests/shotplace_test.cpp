#include "photo/shotplace.h"

#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/slidestate_internal.h"
#include "office/tests/deck_fixture.h"
#include "office/tests/slide_state_fixture.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/errors.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

namespace fs = std::filesystem;
namespace ss = qbl::slidestate;
namespace sp = qbl::slidepaste;
namespace df = qbl::deckfixture;
using qbl::officesim::PresentationKind;
using qbl::officesim::SimPresentationApp;
using J = nlohmann::ordered_json;
using Fault = qbl::com::sim::Server::Fault;

namespace {

class SlideBatch : public df::SlideStateTest {
protected:
  SlideBatch() : SlideStateTest("qbl-shotplace") {}
  void SetUp() override {
    SlideStateTest::SetUp();
    open_deck({{df::text_box(2, "正文", 100, 100, 500, 200, {"第一行文字"})}});
  }
  std::vector<std::string> ommls(std::initializer_list<const char *> latex) {
    std::vector<std::string> out;
    for (const char *l : latex)
      out.push_back(qbl::converter::latex_to_omml(l));
    return out;
  }
  // Runs act once, on an automation call after both formulas of a batch are on the slide and
  // the second one's package is closed: after the pastes, before the formulas are placed. The
  // flag it returns tells whether act ran.
  const bool &after_two_pastes(std::function<void()> act) {
    acted_ = inside_ = false;
    app_->server()->set_delay(1);
    qbl::com::sim::set_sleep([this, act = std::move(act)](unsigned) {
      if (acted_ || inside_ || app_->shape_names(name_, 1).size() < 3)
        return;
      inside_ = true;
      const bool package_open =
          app_->application().get("Presentations").as_object().get("Count").as_int() > 1;
      if (!package_open) {
        act();
        acted_ = true;
      }
      inside_ = false;
    });
    return acted_;
  }
  bool acted_ = false, inside_ = false; // inside_: the hook's own calls come back to it
  std::string code_of(const std::function<void()> &f) {
    try {
      f();
    } catch (const qbl::userfaults::UserFacingError &e) {
      return e.code();
    }
    return "";
  }
};

} // namespace

TEST_F(SlideBatch, StackedFormulasLandApartInsideTheMarginsAndOffTheText) {
  J r = qbl::shotplace::insert_ppt(ommls({"a+b", "c^2", "\\frac{1}{2}"}));
  EXPECT_EQ(r["slide"], 1);
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["crowded"], false);
  EXPECT_EQ(r["size"], nullptr);
  std::set<std::pair<double, double>> spots;
  for (const J &s : r["shapes"]) {
    const double l = s["l"], t = s["t"], w = s["w"], h = s["h"];
    EXPECT_GE(l, 960 * 0.05);
    EXPECT_LE(l + w, 960 * 0.95);
    EXPECT_GE(t, 540 * 0.05);
    EXPECT_LE(t + h, 540 * 0.95);
    // clear of the text box at 100, 100, 500 x 200
    EXPECT_TRUE(l >= 600 || t >= 300 || l + w <= 100 || t + h <= 100) << s.dump();
    spots.insert({l, t});
  }
  EXPECT_EQ(spots.size(), 3u);
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 4u);
}

TEST_F(SlideBatch, PhotoLayoutKeepsTheArrangementOfThePage) {
  J r = qbl::shotplace::insert_ppt(ommls({"a", "b"}), "photo",
                                   {{0.1, 0.1, 0.4, 0.2}, {0.5, 0.6, 0.9, 0.7}}, 1.5);
  ASSERT_EQ(r["count"], 2);
  EXPECT_EQ(r["crowded"], false);
  EXPECT_TRUE(r["size"].is_number());
  EXPECT_LT(r["shapes"][0]["l"].get<double>(), r["shapes"][1]["l"].get<double>());
  EXPECT_LT(r["shapes"][0]["t"].get<double>(), r["shapes"][1]["t"].get<double>());
}

TEST_F(SlideBatch, AFailureMidBatchTakesBackWhatWasPasted) {
  // the third paste fails: the first two go again, the slide is as the user had it
  app_->server()->fail_member("Paste", Fault::Com, 1, 2);
  EXPECT_EQ(code_of([&] { qbl::shotplace::insert_ppt(ommls({"a", "b", "c"})); }), "com");
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 1u);
  app_->server()->clear_member_faults();
  // a paste that never arrives: the same
  app_->faults().late_paste = true;
  EXPECT_EQ(code_of([&] { qbl::shotplace::insert_ppt(ommls({"a", "b"})); }), "paste");
  app_->faults() = {};
  app_->deliver_late_pastes();
  EXPECT_TRUE(sp::_temp_files().paths().empty());
  // refused numbers touch nothing
  EXPECT_EQ(code_of([&] { qbl::shotplace::insert_ppt(ommls({"a"}), "stack", {}, -1); }),
            "bad_input");
}

TEST_F(SlideBatch, AShapeThatVanishedIsReportedAsGone) {
  auto b = ss::_bind();
  auto slide = ss::_current_slide(b);
  EXPECT_EQ(ss::_read_back(slide, J(987654)), (J{{"id", 987654}, {"gone", true}}));
  J first = ss::_slide_shapes(slide);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["text"], "第一行文字");
}

TEST_F(SlideBatch, AFormulaDeletedDuringTheBatchIsReportedGoneAndTheRestPlaced) {
  // someone deletes the first formula after the pastes, before it is measured and placed
  const bool &deleted = after_two_pastes([&] {
    app_->application()
        .get("ActivePresentation")
        .as_object()
        .get("Slides")
        .as_object()
        .item(1)
        .get("Shapes")
        .as_object()
        .item(2)
        .call("Delete");
  });
  J r = qbl::shotplace::insert_ppt(ommls({"a", "b"}));
  qbl::com::sim::set_sleep(nullptr);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(r["count"], 1) << r.dump();
  ASSERT_EQ(r["gone"].size(), 1u) << r.dump();
  EXPECT_NE(r["gone"][0], r["shapes"][0]["id"]);
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 2u);
}

TEST_F(SlideBatch, AFormulaThatCannotBeMovedFailsTheBatchAndTakesItBack) {
  // moving a formula into place fails in the program
  const bool &armed = after_two_pastes([&] { app_->server()->fail_member("Left", Fault::Com); });
  // the program's error, which the route answers with code "com"
  EXPECT_THROW(qbl::shotplace::insert_ppt(ommls({"a", "b"})), qbl::errors::ComError);
  qbl::com::sim::set_sleep(nullptr);
  EXPECT_TRUE(armed);
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 1u);
}

TEST_F(SlideBatch, ABatchOfLatePastesWaitsWithinItsOwnBound) {
  // every paste lands 2.9 s after its call: each alone is in time, eight of them are not
  app_->faults().late_paste = true;
  app_->faults().late_paste_ms = 2900;
  const double t0 = clock_.monotonic();
  EXPECT_EQ(code_of([&] {
              qbl::shotplace::insert_ppt(ommls({"a", "b", "c", "d", "e", "f", "g", "h"}));
            }),
            "paste");
  EXPECT_LE(clock_.monotonic() - t0, ss::_BATCH_PASTE_WAIT + 0.5);
  app_->faults() = {};
  app_->deliver_late_pastes();
  // what was pasted is taken back; the one that landed after its wait stays, as for one paste
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 2u);
  // two of them are in time
  app_->faults().late_paste = true;
  app_->faults().late_paste_ms = 2900;
  EXPECT_EQ(qbl::shotplace::insert_ppt(ommls({"a", "b"}))["count"], 2);
}

TEST_F(SlideBatch, ACrowdedSlideStillTakesEveryFormulaApartAndOnTheSlide) {
  // four blocks fill the slide between its margins: no free spot anywhere
  df::write_deck(
      sp::TEMPLATE(), deck_.string(),
      {{df::rect(2, "左上", 0, 0, 480, 270), df::rect(3, "右上", 480, 0, 480, 270),
        df::rect(4, "左下", 0, 270, 480, 270), df::rect(5, "右下", 480, 270, 480, 270)}});
  app_->quit();
  app_ = SimPresentationApp::start(PresentationKind::Wps);
  app_->set_clock(&clock_);
  name_ = app_->open(deck_.string());
  J r = qbl::shotplace::insert_ppt(ommls({"a", "b", "c"}));
  EXPECT_EQ(r["crowded"], true);
  ASSERT_EQ(r["count"], 3);
  std::set<std::pair<double, double>> spots;
  for (const J &s : r["shapes"]) {
    const double l = s["l"], t = s["t"], w = s["w"], h = s["h"];
    EXPECT_GE(l, 0);
    EXPECT_GE(t, 0);
    EXPECT_LE(l + w, 960);
    EXPECT_LE(t + h, 540);
    spots.insert({l, t});
  }
  EXPECT_EQ(spots.size(), 3u) << r.dump();
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 7u);
}

namespace {

namespace dp = qbl::docpaste;
using qbl::officesim::SimDocument;
using qbl::officesim::SimWriter;
using qbl::officesim::WriterKind;

// The writer the user sees, with its caret at the end of a one-line document, bound the way
// the program binds it (the mirrored window).
class WriterBatch : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("qbl-shotplace-word-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
    qbl::win::desktop::reset();
    qbl::com::sim::reset();
    qbl::com::CoInitialize();
    dp::set_binder([] { return qbl::anchorfind::resolve_window(); });
    writer_ = SimWriter::start(WriterKind::Wps);
    doc_ = std::make_unique<SimDocument>(writer_->add());
    doc_->set_text("笔记");
    doc_->select(2, 2);
  }
  void TearDown() override {
    dp::set_binder(nullptr);
    dp::shutdown();
    dp::abandon_cache();
    qbl::officesim::reset();
    qbl::com::CoUninitialize();
    fs::remove_all(home_);
  }
  std::vector<std::string> ommls(std::initializer_list<const char *> latex) {
    std::vector<std::string> out;
    for (const char *l : latex)
      out.push_back(qbl::converter::latex_to_omml(l));
    return out;
  }
  // Each paragraph of the document: its text, or "[n]" for one holding n equations.
  std::vector<std::string> lines() {
    qbl::com::Object paras = doc_->object().get("Paragraphs").as_object();
    std::vector<std::string> out;
    for (std::int64_t i = 1; i <= paras.get("Count").as_int(); ++i) {
      qbl::com::Object r = paras.item(i).get("Range").as_object();
      const auto n = r.get("OMaths").as_object().get("Count").as_int();
      std::string text = r.get("Text").as_text();
      if (!text.empty() && text.back() == '\r')
        text.pop_back();
      out.push_back(n > 0 ? "[" + std::to_string(n) + "]" : text);
    }
    return out;
  }
  fs::path home_;
  std::shared_ptr<SimWriter> writer_;
  std::unique_ptr<SimDocument> doc_;
};

} // namespace

// Each formula of a batch stands on a line of its own, none joined to the user's text: a break
// before the first when text stands before the caret, after the last when text follows it, one
// between two; a selection goes as typing over it would.
TEST_F(WriterBatch, EveryFormulaStandsOnALineOfItsOwn) {
  struct Case {
    long s, e;
    std::vector<std::string> latex;
    std::vector<std::string> lines;
  } cases[] = {
      {2, 2, {"a+b", "c^2", "\\frac{1}{2}"}, {"笔记", "[1]", "[1]", "[1]"}},
      {0, 0, {"a+b", "c^2", "\\frac{1}{2}"}, {"[1]", "[1]", "[1]", "笔记"}},
      {1, 1, {"x"}, {"笔", "[1]", "记"}},
      {1, 1, {"x", "y"}, {"笔", "[1]", "[1]", "记"}},
      {0, 2, {"x", "y"}, {"[1]", "[1]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    doc_->set_text("笔记");
    doc_->select(c.s, c.e);
    std::vector<std::string> omml;
    for (const std::string &l : c.latex)
      omml.push_back(qbl::converter::latex_to_omml(l));
    EXPECT_EQ(qbl::shotplace::insert_word(omml), (J{{"count", c.latex.size()}}));
    EXPECT_EQ(lines(), c.lines);
  }
  EXPECT_EQ(qbl::shotplace::insert_word(std::vector<std::string>{}), (J{{"count", 0}}));
}

TEST_F(WriterBatch, WithoutAMirroredWindowNothingIsInserted) {
  // the writer runs, but shows no window the tablet mirrors: the single insertion would fall
  // back to its active document, so the batch refuses first
  writer_->application().put("Visible", false);
  try {
    qbl::shotplace::insert_word(ommls({"a", "b"}));
    FAIL() << "inserted without a window";
  } catch (const qbl::userfaults::NotReady &e) {
    EXPECT_EQ(e.code(), "no_writer");
  }
  EXPECT_EQ(doc_->omaths(), 0);
}

TEST_F(WriterBatch, AFailureMidBatchReportsHowManyStayed) {
  // the break between the second and the third formula fails (after the one before the first):
  // two formulas stay, the third never lands
  writer_->server()->fail_member("TypeParagraph", Fault::Com, 1, 2);
  try {
    qbl::shotplace::insert_word(ommls({"a", "b", "c"}));
    FAIL() << "the failure was not reported";
  } catch (const qbl::shotplace::BatchFailed &e) {
    EXPECT_EQ(e.inserted, 2);
    EXPECT_THROW(std::rethrow_exception(e.cause), qbl::errors::ComError);
  }
  EXPECT_EQ(doc_->omaths(), 2);
  writer_->server()->clear_member_faults();
  // a failure at the first formula is the insertion's own error, with nothing inserted
  writer_->faults().insertxml_drops_math = true;
  const int before = doc_->omaths();
  EXPECT_THROW(qbl::shotplace::insert_word(ommls({"x", "y"})), qbl::userfaults::BadInput);
  EXPECT_EQ(doc_->omaths(), before);
}

// A tap into the contents leaves an anchor that stands for a paragraph of its own: a batch at
// the caret there goes into it, in the body's ordinary style, before the paragraph after the
// contents or after the last one; a caret moved away since the tap takes the batch where it
// stands. A batch whose first formula fails takes that paragraph back and leaves the anchor, so
// the next batch goes there again.
TEST_F(WriterBatch, ABatchAtAnAnchorAfterTheContentsGoesIntoAParagraphOfItsOwn) {
  namespace af = qbl::anchorfind;
  // "目录" then the heading "标题", each time in a file of its own
  int files = 0;
  auto open = [&] {
    doc_->close();
    const fs::path file = fs::path(qbl::officesim::documents_dir()) /
                          ("contents" + std::to_string(++files) + ".docx");
    qbl::zipfile::write(
        file.string(),
        {{"word/document.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
          "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
          "<w:p><w:r><w:t>目录</w:t></w:r></w:p><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/>"
          "</w:pPr><w:r><w:t>标题</w:t></w:r></w:p></w:body></w:document>"}});
    doc_ = std::make_unique<SimDocument>(writer_->open(file.string()));
  };
  auto tap = [&](long at, af::AnchorLine line) {
    qbl::com::Object doc = doc_->object();
    doc_->select(at, at);
    af::_clear_anchor(doc);
    doc.get("Bookmarks")
        .as_object()
        .call("Add", {qbl::com::Variant(std::string(af::ANCHOR_BOOKMARK)),
                      qbl::com::Variant(doc.call("Range", {at, at}).as_object())});
    af::set_anchor_line(doc, line);
  };
  // each paragraph as lines() gives it, "*" after one with a style of its own
  auto styled_lines = [&] {
    std::vector<std::string> out = lines();
    qbl::com::Object paras = doc_->object().get("Paragraphs").as_object();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::string xml = paras.item(static_cast<std::int64_t>(i + 1))
                                  .get("Range")
                                  .as_object()
                                  .get("WordOpenXML")
                                  .as_text();
      if (xml.find("<w:pStyle") != std::string::npos)
        out[i] += "*";
    }
    return out;
  };
  struct Case {
    const char *what;
    long at;
    af::AnchorLine line;
    long caret;
    std::vector<std::string> lines;
  } cases[] = {
      {"before the next paragraph", 3, af::AnchorLine::Before, 3, {"目录", "[1]", "[1]", "标题*"}},
      {"after the last paragraph", 5, af::AnchorLine::AtEnd, 5, {"目录", "标题*", "[1]", "[1]"}},
      {"the caret moved away", 3, af::AnchorLine::Before, 1, {"目", "[1]", "[1]", "录", "标题*"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open();
    tap(c.at, c.line);
    doc_->select(c.caret, c.caret);
    EXPECT_EQ(qbl::shotplace::insert_word(ommls({"a", "b"})), (J{{"count", 2}}));
    EXPECT_EQ(styled_lines(), c.lines);
  }

  open();
  tap(3, af::AnchorLine::Before);
  writer_->faults().insertxml_drops_math = true;
  EXPECT_THROW(qbl::shotplace::insert_word(ommls({"x", "y"})), qbl::userfaults::BadInput);
  EXPECT_EQ(styled_lines(), (std::vector<std::string>{"目录", "标题*"}));
  EXPECT_EQ(doc_->bookmark_start(std::string(af::ANCHOR_BOOKMARK)), 3);
  EXPECT_EQ(doc_->selection_start(), 3);
  writer_->faults().insertxml_drops_math = false;
  EXPECT_EQ(qbl::shotplace::insert_word(ommls({"x", "y"})), (J{{"count", 2}}));
  EXPECT_EQ(styled_lines(), (std::vector<std::string>{"目录", "[1]", "[1]", "标题*"}));
}
