// Taps, the caret and backspace in paragraphs with fields that show their result as text (PAGE,
// HYPERLINK, SEQ, REF), beside an equation field and an equation-editor object, and fields nested
// in another's code or result, on the simulated WPS Writer: the tablet counts a shown result as
// characters, and so do the positions.
#include <gtest/gtest.h>

#include "docmirror/tests/small_docx.h"
#include "docmirror/textmap_internal.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "support/text.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace qbl;
using textmap::Json;
namespace tmd = qbl::textmap::detail;
namespace sd = qbl::smalldocx;

namespace {

const std::string LINK = " HYPERLINK \"http://127.0.0.1/\" ";

// The simulated WPS Writer with one document of the body open.
class FieldsDocument : public writerfixture::WriterHome {
protected:
  void open(const std::string &body) {
    anchorfind::abandon_cache();
    anchorfind::abandon_view_cache();
    tmd::reset();
    sd::write(fs::path(officesim::documents_dir()) / "fields.docx", body);
    writer_ = start_visible_wps();
    doc_ = std::make_unique<officesim::SimDocument>(writer_->document("fields.docx"));
  }
  void TearDown() override {
    docpaste::shutdown();
    docpaste::abandon_cache();
    WriterHome::TearDown();
  }
  std::shared_ptr<officesim::SimWriter> writer_;
  std::unique_ptr<officesim::SimDocument> doc_;
};

class TextmapFields : public FieldsDocument {
protected:
  void SetUp() override {
    FieldsDocument::SetUp();
    open(sd::p(sd::t("前文") + sd::field(" PAGE ", "7") + sd::t("后文结束。")) +
         sd::p(sd::t("见") + sd::field(LINK, "这个链接") + sd::t("后文。")) +
         sd::p(sd::t("图") + sd::simple_field(" SEQ 图 \\* ARABIC ", "1") + sd::t("所示")) +
         sd::p(sd::t("如") + sd::field(" REF _Ref1 \\h ", "第二节") + sd::t("所述")) +
         sd::p(sd::field(" PAGE ", "12") + sd::t("页") + sd::field(" NUMPAGES ", "30")) +
         sd::p(sd::t("空") + sd::field(" REF _Ref9 ", "") + sd::t("后")) +
         sd::p(sd::t("甲") + sd::field(" EQ \\f(1,2) ", "ab") + sd::field(" PAGE ", "5") +
               sd::t("乙")) +
         // an equation-editor object: its field shows only the object
         sd::p(sd::t("式") + sd::field_of(sd::code(" EMBED Equation.3 "), sd::inline_picture()) +
               sd::t("后")) +
         // a field in another's code shows nothing, one in another's result shows
         sd::p(sd::t("Ga") + sd::if_page_field() + sd::t("丙丁")) +
         sd::p(sd::t("见") + sd::toc_entry("第一章", "3") + sd::t("止")));
  }
  std::string text(long s, long e) {
    return doc_->object().call("Range", {s, e}).as_object().get("Text").as_text();
  }
  // Whether pos lies inside a field, after its begin mark up to its end mark: a formula put
  // there would go into the field's code or result, which the writer's next update rewrites.
  bool in_a_field(long pos) {
    auto fields = doc_->object().get("Fields").as_object();
    for (long i = 1; i <= fields.get("Count").as_int(); ++i) {
      auto f = fields.item(i);
      long b = f.get("Code").as_object().get("Start").as_int() - 1;
      long re = f.get("Result").as_object().get("End").as_int();
      if (b < pos && pos <= re)
        return true;
    }
    return false;
  }
  // The tablet's indices at the first and after the last character of each field's result
  // that begins in [start, end).
  std::vector<std::pair<long, long>> results_in(long start, long end) {
    std::vector<std::pair<long, long>> out;
    auto fields = doc_->object().get("Fields").as_object();
    for (long i = 1; i <= fields.get("Count").as_int(); ++i) {
      auto f = fields.item(i);
      long b = f.get("Code").as_object().get("Start").as_int() - 1;
      auto result = f.get("Result").as_object();
      long rs = result.get("Start").as_int(), re = result.get("End").as_int();
      if (b >= start && b < end && rs < re)
        out.push_back({textmap::caret_of_pos(doc_->object(), rs)["index"].get<long>(),
                       textmap::caret_of_pos(doc_->object(), re)["index"].get<long>()});
    }
    return out;
  }
};

// Every place the tablet can name in the model (each character index, and behind each run of
// objects) maps to a writer position outside every field, with the tablet's characters before
// it, and that position maps back to the same place; a place inside a field's shown result
// maps to the field's nearer edge (behind it when both are as near).
TEST_F(TextmapFields, EveryPlaceTheTabletNamesMapsUnderItAndBack) {
  Json m = textmap::build_fast();
  ASSERT_EQ(m["blocks"].size(), 10u) << m.dump();
  for (const Json &para : m["blocks"]) {
    long pi = para["pi"].get<long>(), start = para["start"].get<long>();
    SCOPED_TRACE(para["items"].dump());
    struct Place {
      long index, skip;
      std::u32string before; // the characters the tablet shows before it, objects left out
    };
    std::vector<Place> places{{0, 0, U""}};
    std::u32string shown;
    long skip = 0;
    for (const Json &item : para["items"]) {
      if (item["t"] == "text") {
        for (char32_t c : text::decode(item["s"].get<std::string>())) {
          shown += c;
          places.push_back({static_cast<long>(shown.size()), 0, shown});
        }
        skip = 0;
      } else {
        places.push_back({static_cast<long>(shown.size()), ++skip, shown});
      }
    }
    bool has_object = std::any_of(para["items"].begin(), para["items"].end(),
                                  [](const Json &item) { return item["t"] != "text"; });
    const auto results = results_in(start, para["end"].get<long>());
    for (const Place &at : places) {
      SCOPED_TRACE(std::to_string(at.index) + " skip " + std::to_string(at.skip));
      long pos = textmap::locate_by_text(pi, at.index, at.skip, m["revision"])["start"];
      EXPECT_FALSE(in_a_field(pos)) << pos;
      Json back = textmap::caret_of_pos(doc_->object(), pos);
      auto inside = std::find_if(results.begin(), results.end(), [&](auto r) {
        return at.skip == 0 && r.first < at.index && at.index < r.second;
      });
      if (inside != results.end()) {
        auto [lo, hi] = *inside;
        EXPECT_EQ(back["index"], hi - at.index <= at.index - lo ? hi : lo);
        continue;
      }
      if (!has_object) { // an object's own text is the writer's, not the tablet's
        EXPECT_EQ(text(start, pos), text::encode(at.before));
      }
      EXPECT_EQ(back, (Json{{"para", pi}, {"index", at.index}, {"skip", at.skip}}));
    }
  }
}

// Backspace right after a field's shown result, or inside it, takes the whole field with the
// fields nested in it; one character further it takes that character, the one the tablet shows
// before the caret.
TEST_F(TextmapFields, BackspaceAfterAFieldTakesTheFieldAndAfterTextTheCharacterShown) {
  struct Case {
    long pi, index, skip;
    const char *deleted, *left;
  } cases[] = {
      {1, 3, 0, "object", "前文后文结束。"},
      {1, 2, 0, "char", "前后文结束。"},
      {2, 6, 0, "char", "见这个链接文。"},
      {2, 5, 0, "object", "见文。"},
      {3, 2, 0, "object", "图所示"},
      {4, 5, 0, "char", "如第二节述"},
      {5, 5, 0, "object", "12页"},
      {5, 2, 0, "object", "页"},
      {6, 1, 0, "char", "后"},
      {7, 2, 0, "object", "甲乙"},
      {7, 1, 1, "object", "甲乙"},
      {8, 1, 1, "object", "式后"},
      {9, 4, 0, "char", "Ga多丁"},
      {9, 3, 0, "object", "Ga丁"},
      {10, 3, 0, "object", "见止"},
  };
  auto fields = [&] { return doc_->object().get("Fields").as_object().get("Count").as_int(); };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pi) + " at " + std::to_string(c.index));
    Json m = textmap::build_fast();
    long before = fields();
    Json bs = textmap::backspace_at(c.pi, c.index, c.skip, m["revision"]);
    EXPECT_EQ(bs["deleted"], c.deleted);
    EXPECT_EQ(fields() < before, bs["deleted"] == "object");
    Json para = textmap::build_fast()["blocks"][c.pi - 1];
    std::string shown;
    for (const Json &item : para["items"])
      shown += item.value("s", "");
    EXPECT_EQ(shown, c.left) << para.dump();
  }
  EXPECT_EQ(fields(), 2); // the REF before 所述 and the empty one
}

// A table of contents over three paragraphs, as LibreOffice writes it.
class TextmapContents : public FieldsDocument {
protected:
  void SetUp() override {
    FieldsDocument::SetUp();
    open(sd::libreoffice_toc({"第一章", "第二章", "第三章"}, true) + sd::p(sd::t("正文。")));
  }
};

// The writer's view follows the tablet into a later entry, where the tablet looks (the view
// puts nothing there), and the PC caret there counts the entry's characters; a tap at the same
// place goes out of the contents, to the start of the paragraph after it, where the formula's
// paragraph of its own is to be made.
TEST_F(TextmapContents, TheViewFollowsIntoAnEntryWhileATapThereGoesAfterTheContents) {
  Json m = textmap::build_fast();
  ASSERT_EQ(m["blocks"].size(), 5u) << m.dump();
  const Json &third = m["blocks"][3];
  const long pi = third["pi"], start = third["start"], end = third["end"];
  const auto view = tmd::_scroll_target_pos(doc_->object(), pi, 1, 0, 0.0);
  ASSERT_TRUE(view);
  EXPECT_EQ(doc_->object().call("Range", {start, *view}).as_object().get("Text").as_text(), "第");
  EXPECT_EQ(textmap::caret_of_pos(doc_->object(), *view),
            (Json{{"para", pi}, {"index", 1}, {"skip", 0}}));
  const Json tap = textmap::locate_by_text(pi, 1, 0, m["revision"]);
  EXPECT_EQ(tap["start"], end); // the next paragraph's start, outside the content control
  EXPECT_EQ(tap["caret"], (Json{{"para", pi + 1}, {"index", 0}, {"skip", 0}}));
  EXPECT_EQ(tap["place"], "after_contents");
  EXPECT_EQ(tap["preview"], "第三章 1"); // the entry tapped
}

} // namespace
