#include "platform/officesim/presentation.h"

#include "app/tests/bigdecks.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/slidepaste.h"
#include "office/tests/deck_fixture.h"
#include "office/tests/slide_sim.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/tests/ink.h"
#include "platform/officesim/tests/partdiff.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "support/errors.h"
#include "support/memaccount.h"
#include "support/process.h"
#include "support/tests/libreoffice.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
namespace sp = qbl::slidepaste;
using qbl::officesim::PresentationKind;
using qbl::officesim::SimPresentationApp;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Slides : public qbl::deckfixture::SimPresentationTest {
protected:
  Slides() : SimPresentationTest("qbl-officesim-ppt") {}
  void SetUp() override {
    SimPresentationTest::SetUp();
    // the user's deck: one slide holding one equation of its own
    auto pkg = sp::build_equation_pptx(qbl::converter::latex_to_omml("\\text{Deck}"));
    fs::copy_file(pkg, deck_, fs::copy_options::overwrite_existing);
    sp::cleanup_files();
    name_ = app_->open(deck_.string());
  }
};

} // namespace

TEST_F(Slides, PastedEquationIsSavedAndLibreOfficeShowsItsText) {
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("E=mc^{2}+\\text{Quorbel}"));
  EXPECT_EQ(sp::paste_into_active_ppt(), "remembered PPT window");
  ASSERT_EQ(app_->shape_names(name_, 1).size(), 2u);
  // saved back: the file on disk holds the pasted equation
  const std::string saved = slurp(deck_);
  EXPECT_FALSE(saved.empty());

  if (!qbl::testing_support::has_libreoffice() ||
      std::system("command -v pdftotext >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "LibreOffice or pdftotext missing";
  const auto pdf = qbl::testing_support::libreoffice_convert(deck_, "pdf", home_ / "lo");
  ASSERT_FALSE(pdf.out.empty()) << pdf.log;
  const auto text_of = qbl::process::run({.argv = {"pdftotext", pdf.out.string(), "-"}});
  ASSERT_EQ(text_of.returncode, 0) << text_of.err;
  const std::string &text = text_of.out;
  EXPECT_NE(text.find("Quorbel"), std::string::npos) << text;
  EXPECT_NE(text.find("Deck"), std::string::npos) << text;
}

TEST_F(Slides, RefusedViewPastesFallBackToTheGuardedKeystroke) {
  app_->faults().refuse_paste = true; // the object model refuses; the keyboard still works
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("x"));
  qbl::win::desktop::set_foreground(0);
  EXPECT_EQ(sp::paste_into_active_ppt(), "foreground PPT window");
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 2u);
  EXPECT_EQ(qbl::win::input::recorded().size(), 4u);
}

TEST_F(Slides, ThumbnailFocusRefusesPasteUntilTheSlidePaneIsActivated) {
  app_->faults().focus_in_thumbnails = true;
  const std::string second = app_->open(deck_.string()); // a window with the focus in thumbnails
  (void)second;
  auto win = sp::bound_presentation().win;
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("x"));
  auto view = win.get("View").as_object();
  EXPECT_THROW(view.call("Paste"), qbl::errors::ComError);
  EXPECT_EQ(win.get("ActivePane").as_object().get("ViewType").as_int(), 11);
  win.get("Panes").as_object().item(2).call("Activate");
  view.call("Paste");
}

TEST_F(Slides, LatePasteArrivesAfterTheCallAndRefusedPasteFails) {
  app_->faults().late_paste = true;
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("x"));
  EXPECT_EQ(sp::paste_into_active_ppt(), "remembered PPT window");
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 1u);
  app_->deliver_late_pastes();
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 2u);

  app_->faults().late_paste = false;
  app_->faults().refuse_paste = true;
  qbl::win::input::refuse_foreground(true);
  EXPECT_THROW(sp::paste_into_active_ppt(), qbl::userfaults::NotReady);
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 2u);
}

TEST_F(Slides, ObjectModelShapesExportAndGotoSlide) {
  auto b = sp::bound_presentation();
  EXPECT_EQ(b.hwnd, app_->frame());
  EXPECT_EQ(b.pres.get("Name").as_text(), "deck.pptx");
  auto slide = b.win.get("View").as_object().get("Slide").as_object();
  EXPECT_EQ(slide.get("SlideIndex").as_int(), 1);
  auto shape = slide.get("Shapes").as_object().item(1);
  EXPECT_TRUE(shape.get("HasTextFrame").as_bool());
  EXPECT_EQ(shape.get("TextFrame").as_object().get("TextRange").as_object().get("Text").as_text(),
            "Deck");
  EXPECT_NEAR(shape.get("Left").as_double(), 120.0, 0.01);
  shape.put("Left", 200.0);
  EXPECT_NEAR(shape.get("Left").as_double(), 200.0, 0.01);

  const auto a = (home_ / "a.png").string(), c = (home_ / "c.png").string();
  slide.call("Export", {a, "PNG", 640, 360});
  slide.call("Export", {c, "PNG", 640, 360});
  EXPECT_EQ(slurp(a), slurp(c)); // an unchanged slide exports byte for byte the same
  EXPECT_EQ(slurp(a).substr(1, 3), "PNG");

  EXPECT_THROW(b.win.get("View").as_object().call("GotoSlide", {2}), qbl::errors::ComError);
  app_->faults().goto_slide_fails = true;
  EXPECT_THROW(b.win.get("View").as_object().call("GotoSlide", {1}), qbl::errors::ComError);
  EXPECT_EQ(b.app.get("SlideShowWindows").as_object().get("Count").as_int(), 0);
  app_->start_slide_show();
  auto shows = b.app.get("SlideShowWindows").as_object();
  ASSERT_EQ(shows.get("Count").as_int(), 1);
  auto show_view = shows.item(1).get("View").as_object();
  show_view.call("Next"); // one slide: stays on it
  EXPECT_EQ(show_view.get("Slide").as_object().get("SlideIndex").as_int(), 1);
  EXPECT_EQ(show_view.get("Slide")
                .as_object()
                .get("TimeLine")
                .as_object()
                .get("MainSequence")
                .as_object()
                .get("Count")
                .as_int(),
            0);
  app_->end_slide_show();
  EXPECT_EQ(shows.get("Count").as_int(), 0);
  shape.call("Delete");
  EXPECT_EQ(slide.get("Shapes").as_object().get("Count").as_int(), 0);
}

TEST_F(Slides, CaretInATextRangeTakesThePastedTextAndCharactersHaveBounds) {
  auto b = sp::bound_presentation();
  auto view = b.win.get("View").as_object();
  auto shape = view.get("Slide").as_object().get("Shapes").as_object().item(1);
  auto range = shape.get("TextFrame").as_object().get("TextRange").as_object();
  EXPECT_EQ(range.get("Length").as_int(), 4);
  auto first = range.call("Characters", {1, 1}).as_object();
  auto second = range.call("Characters", {2, 1}).as_object();
  EXPECT_EQ(second.get("Text").as_text(), "e");
  // as the slide picture draws them (here the text of an equation): inside the box, one after
  // the other
  EXPECT_GT(first.get("BoundLeft").as_double(), shape.get("Left").as_double());
  EXPECT_GT(first.get("BoundWidth").as_double(), 0);
  EXPECT_NEAR(second.get("BoundLeft").as_double(),
              first.get("BoundLeft").as_double() + first.get("BoundWidth").as_double(), 1e-9);
  EXPECT_EQ(range.call("Lines", {1, 1}).as_object().get("Text").as_text(), "Deck");

  range.call("Characters", {5, 0}).as_object().call("Select");
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("y"));
  view.call("Paste");
  EXPECT_EQ(shape.get("TextFrame").as_object().get("TextRange").as_object().get("Text").as_text(),
            "Decky");
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 1u); // into the text, not a new shape
}

TEST_F(Slides, AddPictureEmbedsThePngAndTheSavedDeckStillOpens) {
  auto b = sp::bound_presentation();
  auto slide = b.win.get("View").as_object().get("Slide").as_object();
  const auto png = (home_ / "p.png").string();
  slide.call("Export", {png, "PNG", 64, 36});
  auto pic = slide.get("Shapes")
                 .as_object()
                 .call("AddPicture", {png, 0, -1, 10.0, 20.0, -1, -1})
                 .as_object();
  EXPECT_EQ(pic.get("Type").as_int(), 13);
  EXPECT_NEAR(pic.get("Width").as_double(), 48.0, 1e-9); // 64 px at 96 dpi
  EXPECT_NEAR(pic.get("Top").as_double(), 20.0, 1e-9);
  EXPECT_EQ(app_->shape_names(name_, 1).size(), 2u);
  EXPECT_THROW(slide.get("Shapes").as_object().call("AddPicture", {deck_.string() + ".none"}),
               qbl::errors::ComError);
  // the saved file opens again with both shapes
  auto again = SimPresentationApp::start(PresentationKind::PowerPoint, false);
  EXPECT_EQ(again->shape_names(again->open(deck_.string(), false), 1).size(), 2u);
  again->quit();
}

// A deck pandoc wrote: its slides' shapes stand where their layout puts them, and an
// equation draws as one: a fraction over its bar, a radical under its sign.
TEST_F(Slides, ExportStacksFractionsAndDrawsRadicals) {
  const fs::path src =
      fs::path(QBL_SOURCE_DIR) / "platform/officesim/tests/fixtures/pandoc_deck.pptx";
  const std::string name = app_->open(src.string(), false);
  qbl::com::Object deck;
  auto all = app_->application().get("Presentations").as_object();
  for (long i = 1; i <= all.get("Count").as_int(); ++i)
    if (all.item(i).get("Name").as_text() == name)
      deck = all.item(i);
  // the slide "公式": \frac{a+b}{2} \ge \sqrt{ab} on a line of its own, 24 points
  const std::string png = std::string(QBL_BINARY_DIR) + "/slide_export_fraction_radical.png";
  deck.get("Slides").as_object().item(4).call("Export", {png, "PNG", 1280, 720});
  const auto ink = qbl::inktest::Ink::read_png(png);
  const int em = 1280 * 24 / 720;
  const qbl::inktest::Box body{0, 720 / 4, 1280, 720, 0};
  // Long level strokes: the fraction's bar and the radical's top, left to right.
  std::vector<qbl::inktest::Box> bars;
  for (int y = body.y0; y < body.y1; ++y)
    for (int x = 0, run = 0; x <= ink.w; ++x) {
      if (ink.at(x, y)) {
        ++run;
        continue;
      }
      if (run >= em && (bars.empty() || std::abs(bars.back().y0 - y) > 3 ||
                        std::abs(bars.back().x0 - (x - run)) > 3))
        bars.push_back({x - run, y, x, y + 1, run});
      run = 0;
    }
  std::sort(bars.begin(), bars.end(), [](auto &a, auto &b) { return a.x0 < b.x0; });
  ASSERT_GE(bars.size(), 2u) << "no fraction bar and radical top in " << png;
  const auto &bar = bars.front(), &top = bars.back();
  EXPECT_FALSE(ink.bounds({bar.x0, bar.y0 - em, bar.x1, bar.y0 - 2, 0}).empty()) << "numerator";
  EXPECT_FALSE(ink.bounds({bar.x0, bar.y1 + 2, bar.x1, bar.y1 + em, 0}).empty()) << "denominator";
  EXPECT_GT(top.x0, bar.x1);
  EXPECT_FALSE(ink.bounds({top.x0 + 4, top.y1 + 2, top.x1, top.y1 + em, 0}).empty()) << "radicand";
  // the sign runs down to the left of the radicand's top
  EXPECT_FALSE(ink.bounds({top.x0 - em / 2, top.y1 + em / 2, top.x0, top.y1 + em, 0}).empty())
      << "radical sign";
}

// A placeholder that the slide leaves to its layout stands where the layout (or its master) puts
// it, as the slide picture shows it; moved, it gets a place of its own and nothing else of the
// slide changes.
TEST_F(Slides, APlaceholderStandsWhereItsLayoutPutsItAndMovesOnItsOwn) {
  const fs::path src =
      fs::path(QBL_SOURCE_DIR) / "platform/officesim/tests/fixtures/pandoc_deck.pptx";
  const fs::path copy = deck_.parent_path() / "pandoc_deck.pptx";
  fs::copy_file(src, copy);
  const std::string name = app_->open(copy.string());
  auto title = qbl::slidepaste::bound_presentation()
                   .pres.get("Slides")
                   .as_object()
                   .item(2)
                   .get("Shapes")
                   .as_object()
                   .item(1);
  // the master's title box: 457200, 205979 EMU, 8229600 x 857250 EMU
  EXPECT_NEAR(title.get("Left").as_double(), 36.0, 1e-6);
  EXPECT_NEAR(title.get("Top").as_double(), 205979 / 12700.0, 1e-6);
  EXPECT_NEAR(title.get("Width").as_double(), 648.0, 1e-6);
  EXPECT_NEAR(title.get("Height").as_double(), 67.5, 1e-6);
  const std::string before = app_->slide_xml(name, 2);
  title.put("Left", 100.0);
  EXPECT_NEAR(title.get("Left").as_double(), 100.0, 1e-6);
  EXPECT_NEAR(title.get("Top").as_double(), 205979 / 12700.0, 1e-6);
  const auto c = qbl::partdiff::between(before, app_->slide_xml(name, 2));
  EXPECT_EQ(c.before, "<p:spPr />");
  EXPECT_EQ(c.after, "<p:spPr><a:xfrm><a:off x=\"1270000\" y=\"205979\"/><a:ext cx=\"8229600\" "
                     "cy=\"857250\"/></a:xfrm></p:spPr>");
}

// Each character of a text box that holds an equation between its words and a second paragraph
// has the box the slide picture draws it in: one after the other on the first line, the
// paragraph mark taking no room, the second paragraph on a line of its own below.
TEST_F(Slides, EveryCharacterOfATextWithAnEquationHasTheBoxItIsDrawnIn) {
  const fs::path path = deck_.parent_path() / "text.pptx";
  qbl::deckfixture::write_deck(
      std::string(QBL_SOURCE_DIR) + "/web/template.pptx", path.string(),
      {{qbl::deckfixture::text_box(2, "正文", 100, 100, 400, 200, {"ab cd", "第二段"})}});
  app_->open(path.string());
  auto b = sp::bound_presentation();
  auto range = b.pres.get("Slides")
                   .as_object()
                   .item(1)
                   .get("Shapes")
                   .as_object()
                   .item(1)
                   .get("TextFrame")
                   .as_object()
                   .get("TextRange")
                   .as_object();
  range.call("Characters", {4, 0}).as_object().call("Select");
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("x+y"));
  b.win.get("View").as_object().call("Paste");
  ASSERT_EQ(range.get("Text").as_text(), "ab x+ycd\r第二段");
  struct Box {
    double left, top, width;
  };
  auto box = [&](long i) {
    auto c = range.call("Characters", {i, 1}).as_object();
    return Box{c.get("BoundLeft").as_double(), c.get("BoundTop").as_double(),
               c.get("BoundWidth").as_double()};
  };
  for (long i = 1; i <= 8; ++i) {
    EXPECT_GT(box(i).width, 0) << i;
    EXPECT_EQ(box(i).top, box(1).top) << i;
    EXPECT_NEAR(box(i + 1).left, box(i).left + box(i).width, 1e-9) << i;
  }
  EXPECT_EQ(box(9).width, 0); // the paragraph mark
  EXPECT_GT(box(10).top, box(1).top);
  EXPECT_NEAR(box(10).left, box(1).left, 1e-9);
  EXPECT_EQ(range.get("Lines").as_object().get("Count").as_int(), 2);
  EXPECT_EQ(range.call("Lines", {2, 1}).as_object().get("Text").as_text(), "第二段");
}

// A deck whose slides' trees do not fit the program's budget side by side: a slide turned to is
// read as a tree and those used before are dropped, yet every change stays, and the objects a
// caller holds across the turns (a shape, a deleted shape, the caret) go on working on the slide
// as it is.
TEST_F(Slides, SlidesPastTheTreesBudgetKeepEveryChangeAndTheObjectsHeld) {
  constexpr long PAGES = 4;
  const fs::path path = deck_.parent_path() / "big.pptx";
  qbl::testdecks::text_boxes_deck(path, PAGES, 1'000'000); // three of them past the budget
  const std::string name = app_->open(path.string());
  auto b = sp::bound_presentation();
  auto slides = b.pres.get("Slides").as_object();
  auto first_shape = [&](long i) { return slides.item(i).get("Shapes").as_object().item(1); };
  auto turn_every_page = [&] {
    for (long i = 1; i <= PAGES; ++i)
      slides.item(i).get("Shapes").as_object().get("Count");
  };

  auto held = first_shape(1);
  held.put("Left", 200.0);
  auto deleted = first_shape(2);
  deleted.call("Delete");
  auto caret = first_shape(3).get("TextFrame").as_object().get("TextRange").as_object();
  caret.call("Characters", {1, 0}).as_object().call("Select");
  first_shape(4).put("Left", 104.0);
  turn_every_page();
  // the three held slides and the one turned to last
  EXPECT_EQ(app_->slide_trees(), 4);
  EXPECT_NEAR(held.get("Left").as_double(), 200.0, 1e-9);
  held.put("Left", 250.0);
  EXPECT_THROW(deleted.get("Left"), qbl::errors::ComError);
  sp::omml_to_clipboard(qbl::converter::latex_to_omml("y"));
  b.win.get("View").as_object().call("Paste");
  EXPECT_EQ(app_->shape_text(name, 3, 1), "y第 3 页");

  held = caret = deleted = qbl::com::Object();
  turn_every_page();
  turn_every_page();
  EXPECT_EQ(app_->slide_trees(), 1);
  EXPECT_NEAR(first_shape(1).get("Left").as_double(), 250.0, 1e-9);
  EXPECT_EQ(app_->shape_names(name, 2).front(), "文字");
  EXPECT_NEAR(first_shape(4).get("Left").as_double(), 104.0, 1e-9);
  // and the file holds them all
  auto again = SimPresentationApp::start(PresentationKind::PowerPoint, false);
  const std::string saved = again->open(path.string(), false);
  EXPECT_EQ(again->shape_text(saved, 3, 1), "y第 3 页");
  EXPECT_EQ(again->shape_names(saved, 2).front(), "文字");
  EXPECT_NE(again->slide_xml(saved, 1).find("<a:off x=\"3175000\""), std::string::npos);
  again->quit();
}

// The looks of a deck whose every page has a layout of its own on one large master: the layouts
// share the master's and the presentation part's trees, and a layout left takes its tree with it,
// so the memory held stays as it was after the first page however many are shown.
TEST_F(Slides, LayoutsShareTheirMasterAndTheLooksOfALayoutLeftAreLetGo) {
  constexpr long PAGES = 6;
  const fs::path path = deck_.parent_path() / "looks.pptx";
  qbl::testdecks::styled_deck(path, PAGES, PAGES, 0, 2'000'000, 2'000'000);
  app_->open(path.string());
  auto slides = sp::bound_presentation().pres.get("Slides").as_object();
  const std::string png = (deck_.parent_path() / "page.png").string();
  slides.item(1).call("Export", {png, "PNG", 320, 180});
  const std::size_t first = qbl::memaccount::in_use();
  for (long i = 2; i <= PAGES; ++i)
    slides.item(i).call("Export", {png, "PNG", 320, 180});
  EXPECT_GT(first, std::size_t{8} << 20) << "the master's and the presentation part's trees";
  EXPECT_LT(qbl::memaccount::in_use(), first + first / 4);
}

// A deck is one job of the memory account while it is open: its parts are reserved before they
// are read and go back with it; one that alone needs more than a job's share is refused as too
// large before it is read, and the program opens the next.
TEST_F(Slides, ADeckIsHeldInTheMemoryAccountWhileItIsOpen) {
  const fs::path path = deck_.parent_path() / "media.pptx";
  {
    qbl::zipfile::Reader from(qbl::testdecks::TEMPLATE);
    std::vector<qbl::zipfile::Member> members;
    for (std::size_t i = 0; i < from.size(); ++i)
      members.push_back(from.read_member(i, UINT64_MAX));
    members.push_back({"ppt/media/large.bin", std::string(24u << 20, '\0')});
    qbl::zipfile::write(path.string(), members);
  }
  const std::size_t before = qbl::memaccount::in_use();
  app_->open(path.string());
  EXPECT_GE(qbl::memaccount::in_use(), before + (24u << 20));
  sp::bound_presentation().pres.call("Close");
  EXPECT_LT(qbl::memaccount::in_use(), before + (1u << 20));
  // and with the program that has it open
  auto other = SimPresentationApp::start(PresentationKind::PowerPoint, false);
  other->open(path.string(), false);
  EXPECT_GE(qbl::memaccount::in_use(), before + (24u << 20));
  other->quit();
  EXPECT_LT(qbl::memaccount::in_use(), before + (1u << 20));

  const auto limits = qbl::memaccount::limits();
  qbl::memaccount::set_limits({limits.total, 16u << 20, limits.wait});
  other = SimPresentationApp::start(PresentationKind::PowerPoint, false);
  try {
    other->open(path.string(), false);
    ADD_FAILURE() << "opened";
  } catch (const qbl::errors::ComError &e) {
    EXPECT_NE(std::string(e.what()).find("文件太大，无法打开"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(other->open(deck_.string(), false).empty());
  other->quit();
  qbl::memaccount::set_limits(limits);
}

// What the slides' text inherits from the deck's main part is read without the part's tree,
// which a main part of much extension data makes many times the deck: the text takes the main
// part's default size, and the deck's looks hold a small part of the main part's bytes.
TEST_F(Slides, TextTakesTheMainPartsDefaultsWithoutItsTree) {
  namespace df = qbl::deckfixture;
  const fs::path path = deck_.parent_path() / "defaults.pptx";
  const std::string plain_box =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"文字\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"508000\" y=\"508000\"/><a:ext cx=\"5080000\" "
      "cy=\"1270000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang=\"zh-CN\"/>"
      "<a:t>默认字号</a:t></a:r></a:p></p:txBody></p:sp>";
  df::write_deck(qbl::testdecks::TEMPLATE, path.string(), {{plain_box}});
  {
    qbl::zipfile::Reader from(path.string());
    std::vector<qbl::zipfile::Member> members;
    for (std::size_t i = 0; i < from.size(); ++i)
      members.push_back(from.read_member(i, UINT64_MAX));
    for (auto &m : members)
      if (m.name == "ppt/presentation.xml") {
        std::string padding;
        while (padding.size() < 4'000'000)
          padding += "<a:x a=\"1\"/>";
        const std::size_t at = m.data.find("</p:presentation>");
        ASSERT_NE(at, std::string::npos);
        m.data.insert(at, "<p:defaultTextStyle><a:lvl1pPr><a:defRPr sz=\"4000\"/></a:lvl1pPr>"
                          "</p:defaultTextStyle><p:extLst><p:ext uri=\"{padding}\">" +
                              padding + "</p:ext></p:extLst>");
      }
    qbl::zipfile::write(path.string(), members);
  }
  app_->open(path.string());
  const std::size_t opened = qbl::memaccount::in_use();
  auto slide = sp::bound_presentation().pres.get("Slides").as_object().item(1);
  auto range = slide.get("Shapes")
                   .as_object()
                   .item(1)
                   .get("TextFrame")
                   .as_object()
                   .get("TextRange")
                   .as_object();
  EXPECT_DOUBLE_EQ(range.get("Font").as_object().get("Size").as_double(), 40.0);
  const std::string png = (deck_.parent_path() / "page.png").string();
  slide.call("Export", {png, "PNG", 320, 180});
  // the main part's tree would be some hundred megabytes
  EXPECT_LT(qbl::memaccount::in_use(), opened + (8u << 20));
}

// What a page's looks grow into is the deck's own share: a deck whose parts fit its share, and
// whose looks alone would, is refused as too large when both together do not, and stays open.
TEST_F(Slides, APageWhoseLooksPassTheDecksShareIsRefusedAndTheDeckStaysOpen) {
  const fs::path path = deck_.parent_path() / "media-looks.pptx";
  qbl::testdecks::styled_deck(path, 2, 2, 0, 2'000'000, 0);
  const std::size_t media = 32u << 20;
  {
    qbl::zipfile::Reader from(path.string());
    std::vector<qbl::zipfile::Member> members;
    for (std::size_t i = 0; i < from.size(); ++i)
      members.push_back(from.read_member(i, UINT64_MAX));
    members.push_back({"ppt/media/large.bin", std::string(media, '\0')});
    qbl::zipfile::write(path.string(), members);
  }
  const std::string png = (deck_.parent_path() / "page.png").string();
  // what the looks of a page take, with the account as it is
  app_->open(path.string());
  auto pres = sp::bound_presentation().pres;
  const std::size_t opened = qbl::memaccount::in_use();
  pres.get("Slides").as_object().item(1).call("Export", {png, "PNG", 320, 180});
  const std::size_t looks = qbl::memaccount::in_use() - opened;
  pres.call("Close");
  ASSERT_GT(looks, std::size_t{4} << 20) << "the master's tree";

  // a share each of them fits alone, both together not
  const auto limits = qbl::memaccount::limits();
  qbl::memaccount::set_limits(
      {limits.total, std::max(media, looks) + std::min(media, looks) / 2, limits.wait});
  app_->open(path.string());
  pres = sp::bound_presentation().pres;
  auto slide = pres.get("Slides").as_object().item(1);
  EXPECT_THROW(slide.call("Export", {png, "PNG", 320, 180}), qbl::memaccount::OverShareError);
  EXPECT_EQ(pres.get("Slides").as_object().get("Count").as_int(), 2);
  qbl::memaccount::set_limits(limits);
  pres.call("Close");
}

// A deck whose file leaves the folder is closed at the first call that finds it gone, a change
// to it included (which saves nothing: the file does not come back), and every object a caller
// kept of it is disconnected from then on, as a program's proxies are, never read.
TEST_F(Slides, ADeckWhoseFileLeftIsClosedAndTheObjectsKeptOfItAreDisconnected) {
  for (const bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "found by a change" : "found by a read");
    const fs::path deck =
        fs::path(qbl::officesim::documents_dir()) / (changed ? "changed.pptx" : "read.pptx");
    fs::copy_file(deck_, deck, fs::copy_options::overwrite_existing);
    const std::string name = app_->open(deck.string());
    ASSERT_TRUE(app_->activate(name));
    auto b = sp::bound_presentation();
    ASSERT_EQ(b.pres.get("Name").as_text(), name);
    auto view = b.win.get("View").as_object();
    auto slide = view.get("Slide").as_object();
    auto shape = slide.get("Shapes").as_object().item(1);
    auto text = shape.get("TextFrame").as_object().get("TextRange").as_object();

    fs::remove(deck);
    if (changed)
      EXPECT_THROW(shape.put("Left", 10.0), qbl::officesim::FileLeftError);
    else
      EXPECT_THROW(b.win.get("Presentation"), qbl::officesim::FileLeftError);
    EXPECT_FALSE(fs::exists(deck)) << "the deck was written back";
    const std::vector<std::function<void()>> kept = {
        [&] { b.win.get("Caption"); },    [&] { b.pres.get("Slides"); }, [&] { view.get("Slide"); },
        [&] { slide.get("SlideIndex"); }, [&] { shape.get("Name"); },    [&] { text.get("Text"); },
        [&] { view.call("Paste"); },
    };
    for (const auto &call : kept) {
      try {
        call();
        ADD_FAILURE() << "an object of the closed deck answered";
      } catch (const qbl::errors::ComError &e) {
        EXPECT_EQ(e.hresult, qbl::com::RPC_E_DISCONNECTED) << e.what();
      }
    }
    const auto open = app_->windowed_names();
    EXPECT_EQ(std::find(open.begin(), open.end(), name), open.end());
  }
}
