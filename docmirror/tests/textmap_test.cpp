// The document mirror model on the simulated WPS Writer with a real .docx (heading, list,
// nested table, inline and floating pictures, a native equation, an EQ field, header and
// footer): build and cache, coordinates, taps, caret, backspace, view and scrolling.
#include <gtest/gtest.h>

#include "docmirror/textmap_internal.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace qbl;
using textmap::Json;
namespace tmd = qbl::textmap::detail;

namespace {

const fs::path FIXTURES = fs::path(QBL_SOURCE_DIR) / "docmirror" / "tests" / "fixtures";

class Textmap : public writerfixture::WriterHome {
protected:
  void SetUp() override {
    WriterHome::SetUp();
    anchorfind::abandon_cache();
    anchorfind::abandon_view_cache();
    tmd::reset();
    tmd::set_clock(&clock_);
    fs::copy_file(FIXTURES / "mirror.docx", fs::path(officesim::documents_dir()) / "mirror.docx");
    writer_ = start_visible_wps();
    doc_ = std::make_unique<officesim::SimDocument>(writer_->document("mirror.docx"));
  }
  void TearDown() override {
    tmd::set_clock(nullptr);
    docpaste::shutdown();
    docpaste::abandon_cache();
    WriterHome::TearDown();
  }
  // The model paragraph whose text items begin with the text.
  Json para_starting(const Json &model, const std::string &text) {
    Json found;
    for (auto blk : model["blocks"])
      tmd::_walk_paras(blk, [&](Json &p, bool) {
        if (!found.is_null() || !p.contains("items") || p["items"].empty())
          return;
        if (p["items"][0].value("s", "").rfind(text, 0) == 0)
          found = p;
      });
    return found;
  }
  clock::FakeClock clock_;
  std::shared_ptr<officesim::SimWriter> writer_;
  std::unique_ptr<officesim::SimDocument> doc_;
};

TEST_F(Textmap, ModelOfTheRealDocumentAlignsWithTheWritersParagraphs) {
  Json m = textmap::build_fast();
  EXPECT_FALSE(m["cached"].get<bool>());
  EXPECT_EQ(m["revision"].get<std::string>().size(), 32u);
  EXPECT_TRUE(m["aligned"].get<bool>());
  long writer_paras = doc_->object().get("Paragraphs").as_object().get("Count").as_int();
  EXPECT_EQ(m["com_paragraphs"].get<long>(), writer_paras);
  EXPECT_EQ(m["header"][0]["items"][0]["s"], "页眉文字") << m["header"].dump();
  EXPECT_EQ(m["footer"][0]["items"][0]["s"], "页脚文字");
  // Every paragraph, table cells included, carries the writer's range; the text in it is
  // the paragraph's text.
  for (auto blk : m["blocks"])
    tmd::_walk_paras(blk, [&](Json &p, bool top) {
      long s = p["start"].get<long>(), e = p["end"].get<long>();
      ASSERT_GE(s, 0) << p.dump();
      ASSERT_GT(e, s);
      EXPECT_EQ(top, p.contains("wy")) << p.dump();
    });
  Json eq = para_starting(m, "设");
  ASSERT_FALSE(eq.is_null());
  EXPECT_EQ(eq["items"][1]["t"], "math");
  EXPECT_EQ(eq["items"][1]["latex"], "x=\\frac{1}{2}");
  Json field = para_starting(m, "分式");
  ASSERT_FALSE(field.is_null());
  EXPECT_NE(field.dump().find("frac"), std::string::npos) << field.dump();
  Json pic = para_starting(m, "图");
  auto img = textmap::image_bytes(pic["items"][1]["key"].get<std::string>());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->first, "image/png");
  EXPECT_FALSE(textmap::image_bytes("m0000000000000000"));
}

TEST_F(Textmap, UnchangedDocumentAnswersFromTheCacheAndASameLengthEditIsSeenLater) {
  Json first = textmap::build_fast();
  Json again = textmap::build_fast();
  EXPECT_TRUE(again["cached"].get<bool>());
  EXPECT_EQ(again["revision"], first["revision"]);
  auto content = doc_->object().get("Content").as_object();
  long at = doc_->text().find("求值");
  ASSERT_NE(at, static_cast<long>(std::string::npos));
  // Replace one character by another: the counters stay, only the text probe notices.
  Json p = para_starting(first, "第一章");
  doc_->object()
      .call("Range", {p["start"].get<long>(), p["start"].get<long>() + 1})
      .as_object()
      .put("Text", "甲");
  EXPECT_TRUE(textmap::build_fast()["cached"].get<bool>());
  clock_.advance(0.7);
  Json changed = textmap::build_fast();
  EXPECT_FALSE(changed["cached"].get<bool>());
  EXPECT_NE(changed["revision"], first["revision"]);
  auto cached = textmap::cached_model();
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["revision"], changed["revision"]);
  EXPECT_FALSE(cached->contains("caret"));
  EXPECT_EQ((*cached)["view"]["state"], "off");
}

TEST_F(Textmap, TapAfterTheEquationLandsBehindItAndBackspaceDeletesItWhole) {
  Json m = textmap::build_fast();
  Json p = para_starting(m, "设");
  long pi = p["pi"].get<long>(), start = p["start"].get<long>();
  // "设 " then the equation: index 2 with skip 1 is behind it.
  Json r = textmap::locate_by_text(pi, 2, 1, m["revision"]);
  long eq_end =
      doc_->object().get("OMaths").as_object().item(1).get("Range").as_object().get("End").as_int();
  EXPECT_EQ(r["start"].get<long>(), eq_end);
  EXPECT_EQ(doc_->bookmark_start("_QBL_Anchor"), eq_end);
  EXPECT_EQ(r["preview"], "设 x=12 求值");
  EXPECT_EQ(textmap::caret_of_pos(doc_->object(), eq_end),
            (Json{{"para", pi}, {"index", 2}, {"skip", 1}}));
  Json bs = textmap::backspace_at(pi, 2, 1, m["revision"]);
  EXPECT_EQ(bs["deleted"], "object");
  EXPECT_EQ(doc_->omaths(), 0);
  EXPECT_EQ(bs["caret"], (Json{{"para", pi}, {"index", 2}, {"skip", 0}}));
  (void)start;
}

TEST_F(Textmap, BackspaceKeepsParagraphMarksAndRefusesAStaleModel) {
  Json m = textmap::build_fast();
  Json p = para_starting(m, "A1");
  long pi = p["pi"].get<long>();
  std::string before = doc_->text();
  EXPECT_EQ(textmap::backspace_at(pi, 0, 0)["deleted"], "none");
  EXPECT_EQ(doc_->text(), before);
  Json bs = textmap::backspace_at(pi, 2, 0);
  EXPECT_EQ(bs["deleted"], "char");
  EXPECT_EQ(doc_->text().size(), before.size() - 1);
  EXPECT_THROW(textmap::locate_by_text(pi, 0, 0, "0123456789abcdef0123456789abcdef"),
               userfaults::Busy);
  EXPECT_THROW(textmap::locate_by_text(700, 0, 0), userfaults::Busy);
}

TEST_F(Textmap, ScrollMovesOnlyTheViewAndDoesNotEchoBack) {
  std::string text;
  for (int i = 0; i < 120; ++i)
    text += "第" + std::to_string(i) + "行的文字\n";
  doc_->set_text(text);
  Json m = textmap::build_fast(false, true);
  long caret = doc_->selection_start();
  Json last = m["blocks"][100];
  Json r = textmap::apply_scroll(last["pi"].get<long>(), -1, 0, 0.0, 1, m["revision"]);
  EXPECT_TRUE(r["applied"].get<bool>()) << r.dump();
  EXPECT_EQ(doc_->selection_start(), caret);
  EXPECT_EQ(textmap::apply_scroll(last["pi"].get<long>(), -1, 0, 0.0, 1)["reason"], "old_seq");
  EXPECT_EQ(textmap::apply_scroll(1, -1, 0, 0.0, 2, "stale-revision")["reason"], "stale");
  clock_.advance(0.2);
  Json v = textmap::build_fast(false, true)["view"];
  EXPECT_EQ(v["seq"], m["view"]["seq"]);
  EXPECT_EQ(v["src"], "tablet");
  EXPECT_EQ(v["para"], last["pi"]);
}

} // namespace
