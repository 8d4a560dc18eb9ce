// The document mirror model on the simulated WPS Writer with a real .docx (heading, list,
// nested table, inline and floating pictures, a native equation, an EQ field, header and
// footer): build and cache, coordinates, taps, caret, backspace, view and scrolling.
#include <gtest/gtest.h>

#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include "support/text.h"

#include <algorithm>
#include <filesystem>
#include <functional>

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

// A formula put in from the tablet at the end of a paragraph, the caret behind it: the first
// model built after it names that paragraph (a model built before it ends the paragraph where
// the formula begins), and backspace there takes the formula, with or without a model built
// between.
TEST_F(Textmap, TheCaretAndBackspaceBehindAFormulaAtAParagraphsEnd) {
  for (bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "a model built between" : "no model built between");
    Json m = textmap::build_fast();
    Json p = para_starting(m, "第一章");
    long pi = p["pi"].get<long>();
    long len = static_cast<long>(text::length(p["items"][0]["s"].get<std::string>()));
    long at = p["end"].get<long>() - 1;
    int before = doc_->omaths();
    doc_->insert_omml(at, writerfixture::OMATH);
    textmap::note_own_edit();
    long behind = -1;
    auto omaths = doc_->object().get("OMaths").as_object();
    for (long i = 1; i <= omaths.get("Count").as_int(); ++i) {
      auto r = omaths.item(i).get("Range").as_object();
      if (r.get("Start").as_int() == at)
        behind = r.get("End").as_int();
    }
    ASSERT_GT(behind, at);
    doc_->select(behind, behind);
    Json revision = m["revision"];
    if (rebuilt) {
      Json next = textmap::build_fast();
      EXPECT_EQ(next["caret"], (Json{{"para", pi}, {"index", len}, {"skip", 1}}));
      revision = next["revision"];
    }
    Json bs = textmap::backspace_at(pi, len, 1, revision);
    EXPECT_EQ(bs["deleted"], "object");
    EXPECT_EQ(doc_->omaths(), before);
    EXPECT_EQ(bs["caret"], (Json{{"para", pi}, {"index", len}, {"skip", 0}}));
  }
}

// Edits re-read the writer's coordinates only from the edited paragraph on, and the model that
// stands once the counters rest is the one a full re-read gives.
TEST_F(Textmap, AnEditReReadsOnlyWhatItCanHaveMovedAndEqualsAFullReRead) {
  std::string lines;
  for (int i = 0; i < 150; ++i)
    lines += "\r第" + std::to_string(i) + "行 二次函数的图像与性质";
  long end = doc_->object().get("Content").as_object().get("End").as_int();
  doc_->object().call("Range", {end - 1, end - 1}).as_object().call("InsertAfter", {lines});
  long calls = 0;
  writer_->server()->set_delay(1);
  com::sim::set_sleep([&calls](unsigned) { ++calls; });
  auto settle = [&] {
    Json m;
    for (int i = 0; i < 5; ++i) {
      m = textmap::build_fast();
      if (m["cached"].get<bool>())
        break;
    }
    return m;
  };
  calls = 0;
  textmap::build_fast(true);
  const long full = calls;
  // The writer range of the paragraph whose text begins so.
  auto range_of = [&](const std::string &text) {
    Json p = para_starting(settle(), text);
    return std::pair{p["start"].get<long>(), p["end"].get<long>()};
  };
  auto range = [&](long s, long e) { return doc_->object().call("Range", {s, e}).as_object(); };
  struct Edit {
    const char *name;
    const char *para;
    std::function<void(long, long)> apply;
    bool late; // on the last page: far fewer calls than a full read
  };
  const std::vector<Edit> edits = {
      {"typing", "第140行",
       [&](long s, long) { range(s + 2, s + 2).call("InsertAfter", {"甲乙"}); }, true},
      {"an equation", "第145行",
       [&](long, long e) { doc_->insert_omml(e - 1, writerfixture::OMATH); }, true},
      {"a picture", "第120行",
       [&](long s, long) {
         // the fixture's inline picture, copied and pasted as the user would
         doc_->object()
             .get("InlineShapes")
             .as_object()
             .item(1)
             .get("Range")
             .as_object()
             .call("Copy");
         range(s + 1, s + 1).call("Paste");
       },
       true},
      {"a page moved", "第5行",
       [&](long s, long) { range(s, s).call("InsertAfter", {std::string(90, 'x')}); }, false},
      {"a deleted paragraph", "第130行", [&](long s, long e) { range(s, e).call("Delete"); }, true},
      {"typing before the table", "设",
       [&](long s, long) { range(s, s).call("InsertAfter", {"又"}); }, false},
  };
  for (const auto &edit : edits) {
    SCOPED_TRACE(edit.name);
    auto [s, e] = range_of(edit.para);
    calls = 0;
    edit.apply(s, e);
    Json settled = settle();
    long spent = calls;
    Json fresh = textmap::build_fast(true);
    EXPECT_EQ(settled["blocks"], fresh["blocks"]);
    EXPECT_EQ(settled["revision"], fresh["revision"]);
    if (edit.late) {
      EXPECT_LT(spent * 3, full) << spent << " calls after the edit, " << full
                                 << " for a full read";
    }
  }
  com::sim::set_sleep(nullptr);
}

// A scroll that fails for a reason other than the writer not answering is no refusal: the
// failure is logged and raised as what it is.
TEST_F(Textmap, AScrollFailureOtherThanTheWritersIsLoggedAndRaised) {
  Json m = textmap::build_fast();
  std::vector<std::string> lines;
  int id = logsetup::add_handler([&](const logsetup::Record &r) { lines.push_back(r.message); });
  writer_->server()->set_delay(1);
  com::sim::set_sleep([](unsigned) { throw std::logic_error("坏了"); });
  EXPECT_THROW(textmap::apply_scroll(1, 0, 0, 0.0, 1, m["revision"]), std::logic_error);
  com::sim::set_sleep(nullptr);
  logsetup::remove_handler(id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "滚动同步：执行失败"), lines.end());
}

} // namespace
