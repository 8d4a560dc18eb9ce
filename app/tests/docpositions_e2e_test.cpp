// Where the tablet's taps land in the user's own documents, through the built program as a
// paired tablet uses it: a formula tapped in after a field's shown result goes there and
// backspace there takes the field, a tap in a table cell previews the cell's text, and a
// picture behind the text lies in the text, not in a band beside it.
#include "app/tests/doc_program.h"
#include "docmirror/tests/small_docx.h"
#include "recognition/tests/stub_service.h"
#include "support/tests/bilevel_png.h"
#include "support/tests/libreoffice.h"
#include "support/tests/test_home.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
namespace sd = qbl::smalldocx;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;

namespace {

class DocPositions : public qbl::testprogram::DocProgramTest {
protected:
  // The program started with one document of the body in its office folder.
  void start(const std::string &body) {
    DocProgramTest::start("qbl-docpositions", [&](const fs::path &) { sd::write(file(), body); });
  }
  fs::path file() const { return office() / "fields.docx"; }
  static J para_at(const J &m, long pi) {
    for (const auto &b : m["blocks"])
      if (b.value("t", "") == "para" && b.value("pi", 0L) == pi)
        return b;
    ADD_FAILURE() << "no paragraph " << pi << " in " << m.dump();
    return J();
  }
  static J para(const J &m, const std::string &first_text) {
    for (const auto &b : m["blocks"])
      if (b.value("t", "") == "para" && !b["items"].empty() &&
          b["items"][0].value("s", "").rfind(first_text, 0) == 0)
        return b;
    ADD_FAILURE() << "no paragraph " << first_text << " in " << m.dump();
    return J();
  }
  // The paragraph's items as the tablet draws them: text as it reads, a formula as "[math]".
  static std::string drawn(const J &p) {
    std::string out;
    for (const auto &item : p["items"])
      out += item["t"] == "text" ? item["s"].get<std::string>()
                                 : "[" + item["t"].get<std::string>() + "]";
    return out;
  }
  std::string saved_document() {
    return qbl::zipfile::Reader(file().string()).read("word/document.xml").value_or("");
  }
  // A formula put in at the tablet's place, as the mirror page does after a tap.
  J insert(const J &m, long pi, long index) {
    Reply r = call("POST", "/api/mirror/insert",
                   {{"latex", "x^2"}, {"para", pi}, {"index", index}, {"revision", m["revision"]}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.j() : J();
  }
  J backspace(long pi, long index, long skip) {
    Reply r = call("POST", "/api/doc/backspace", {{"para", pi}, {"index", index}, {"skip", skip}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.j() : J();
  }
  // A paragraph of the style, holding text.
  static std::string styled(const std::string &style, const std::string &text) {
    return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>" + sd::t(text) + "</w:p>";
  }
  // The formulas of a document.xml that stand in no table of contents: in no content control
  // and in no TOC field.
  static size_t formulas_outside_contents(const std::string &xml) {
    static const std::regex token(
        R"re(w:fldCharType="(begin|separate|end)"|<w:instrText[^>]*>([^<]*)|<(/?)w:sdtContent>|<m:oMath[ >])re");
    static const std::regex toc(R"(^\s*TOC\b)");
    std::vector<std::string> codes; // of the fields open
    int controls = 0;
    size_t n = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), token);
         it != std::sregex_iterator(); ++it) {
      const std::smatch &m = *it;
      if (m[1].matched) {
        if (m[1] == "begin")
          codes.emplace_back();
        else if (m[1] == "end" && !codes.empty())
          codes.pop_back();
      } else if (m[2].matched) {
        if (!codes.empty())
          codes.back() += m[2].str();
      } else if (m[3].matched) {
        controls += m[3].length() > 0 ? -1 : 1;
      } else {
        const bool in_toc = std::any_of(codes.begin(), codes.end(), [&](const std::string &c) {
          return std::regex_search(c, toc);
        });
        n += controls == 0 && !in_toc;
      }
    }
    return n;
  }
  // The formulas of a document.xml whose paragraph has a style of its own.
  static size_t styled_formulas(const std::string &xml) {
    static const std::regex para(R"(<w:p[ >][\s\S]*?</w:p>)");
    size_t n = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), para); it != std::sregex_iterator();
         ++it)
      n += it->str().find("<m:oMath") != std::string::npos &&
           it->str().find("<w:pStyle") != std::string::npos;
    return n;
  }
  // Whether some formula of the saved document stands inside a field's result, where the
  // writer's next update of the field takes it out.
  bool formula_in_a_field_result() {
    const std::string xml = saved_document();
    size_t open = 0;
    for (size_t at = 0; (at = xml.find("w:fldCharType=\"", at)) != std::string::npos; ++at) {
      const std::string kind = xml.substr(at + 15, 3);
      const size_t next = xml.find("w:fldCharType=\"", at + 1);
      if (kind == "sep")
        ++open;
      if (kind == "end" && open > 0)
        --open;
      if (open > 0 && xml.substr(at, next - at).find("<m:oMath") != std::string::npos)
        return true;
    }
    return false;
  }
};

// "前文7后文结束。" with 7 a PAGE field: a tap after 7 puts the formula between the field and 后,
// outside the field, and backspace there takes the formula and then the field, never 后.
TEST_F(DocPositions, AFormulaTappedAfterAPageFieldGoesBehindItAndBackspaceTakesTheField) {
  ASSERT_NO_FATAL_FAILURE(
      start(sd::p(sd::t("前文") + sd::field(" PAGE ", "7") + sd::t("后文结束。"))));
  J m = model();
  J p = para(m, "前文");
  ASSERT_EQ(drawn(p), "前文7后文结束。");
  long pi = p["pi"];
  J ins = insert(m, pi, 3);
  EXPECT_EQ(ins["caret"], (J{{"para", pi}, {"index", 3}, {"skip", 1}}));
  EXPECT_EQ(drawn(para(model(), "前文")), "前文7[math]后文结束。");
  const std::string xml = saved_document();
  const auto end_mark = xml.find("w:fldCharType=\"end\""), math = xml.find("oMath"),
             after = xml.find("后文结束");
  EXPECT_TRUE(after != std::string::npos && end_mark < math && math < after) << xml;

  EXPECT_EQ(backspace(pi, 3, 1)["deleted"], "object");
  J bs = backspace(pi, 3, 0);
  EXPECT_EQ(bs["deleted"], "object");
  EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 2}, {"skip", 0}}));
  EXPECT_EQ(drawn(para(model(), "前文")), "前文后文结束。");
  EXPECT_EQ(saved_document().find("fldChar"), std::string::npos);
}

// "Ga" + IF { PAGE } = 1 "一" "多" + "丙丁": the tablet shows what the writer shows, the IF's
// result alone, not the PAGE in its code; a formula put after 多 goes between the field and 丙,
// and backspace after 多 takes the field, never 丙. Beside it a table of contents' entry, whose
// page number is a field in the link's result, shows both; a tap inside it goes to its edge.
TEST_F(DocPositions, FieldsNestedInACodeShowNothingAndInAResultShowAndTapsLandAsShown) {
  ASSERT_NO_FATAL_FAILURE(start(sd::p(sd::t("Ga") + sd::if_page_field() + sd::t("丙丁")) +
                                sd::p(sd::t("见") + sd::toc_entry("第一章", "3") + sd::t("止"))));
  J m = model();
  J p = para(m, "Ga");
  ASSERT_EQ(drawn(p), "Ga多丙丁");
  ASSERT_EQ(drawn(para(m, "见")), "见第一章3止");
  long pi = p["pi"];
  J ins = insert(m, pi, 3);
  EXPECT_EQ(ins["caret"], (J{{"para", pi}, {"index", 3}, {"skip", 1}}));
  EXPECT_EQ(drawn(para(model(), "Ga")), "Ga多[math]丙丁");
  const std::string xml = saved_document();
  const auto end_mark = xml.find("w:fldCharType=\"end\"", xml.find(">多<")),
             math = xml.find("oMath"), after = xml.find("丙丁");
  EXPECT_TRUE(after != std::string::npos && end_mark < math && math < after) << xml;
  EXPECT_FALSE(formula_in_a_field_result()) << xml;

  J bs = backspace(pi, 3, 0);
  EXPECT_EQ(bs["deleted"], "object");
  EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 2}, {"skip", 0}}));
  EXPECT_EQ(drawn(para(model(), "Ga")), "Ga[math]丙丁");

  // 见第|一章3: nearer the link's beginning
  long toc = para(model(), "见")["pi"];
  insert(model(), toc, 2);
  EXPECT_EQ(drawn(para(model(), "见")), "见[math]第一章3止");
  EXPECT_FALSE(formula_in_a_field_result()) << saved_document();
}

// Taps inside a PAGE and a NUMPAGES result put the formula at the field's nearer edge (behind
// it when both are as near), never into the result the writer's next update rewrites; backspace
// inside a result takes the field whole.
TEST_F(DocPositions, ATapInsideAFieldsResultGoesToItsNearerEdge) {
  ASSERT_NO_FATAL_FAILURE(start(sd::p(sd::t("第") + sd::field(" PAGE ", "12") + sd::t("页共") +
                                      sd::field(" NUMPAGES ", "120") + sd::t("页"))));
  J m = model();
  J p = para(m, "第");
  ASSERT_EQ(drawn(p), "第12页共120页");
  long pi = p["pi"];
  // 第1|2
  EXPECT_EQ(insert(m, pi, 2)["caret"], (J{{"para", pi}, {"index", 3}, {"skip", 1}}));
  // 共1|20
  EXPECT_EQ(insert(model(), pi, 6)["caret"], (J{{"para", pi}, {"index", 5}, {"skip", 1}}));
  EXPECT_EQ(drawn(para(model(), "第")), "第12[math]页共[math]120页");
  EXPECT_FALSE(formula_in_a_field_result()) << saved_document();

  // 共[math]12|0
  J bs = backspace(pi, 7, 0);
  EXPECT_EQ(bs["deleted"], "object");
  EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 5}, {"skip", 1}}));
  EXPECT_EQ(drawn(para(model(), "第")), "第12[math]页共[math]页");
}

// A table of contents is one field over several paragraphs, in a content control (made by
// LibreOffice or by Word, its entries in links or not) or bare (Word without its gallery), and
// its next update rewrites all it holds: a formula tapped into any entry, the first and the
// last too, goes into a paragraph of its own just after the contents, in the body's ordinary
// style and made by the insertion, and the tap's reply says so; neither the title before the
// contents nor the heading after them gains it. Backspace at a tapped entry deletes nothing
// and leaves the caret where the tap put it. The formulas stay where they are once LibreOffice
// has updated the contents.
TEST_F(DocPositions, AFormulaTappedIntoTheContentsGoesIntoAParagraphOfItsOwnAfterThem) {
  const std::vector<std::string> headings = {"第一章", "第二章", "第三章"};
  struct Case {
    const char *made_by;
    std::string toc;
  } cases[] = {
      {"LibreOffice, links", sd::libreoffice_toc(headings, true)},
      {"LibreOffice", sd::libreoffice_toc(headings, false)},
      {"Word, links", sd::word_toc(headings, true)},
      {"Word", sd::word_toc(headings, false)},
      {"Word, bare field, links", sd::bare_toc(headings, true)},
      {"Word, bare field", sd::bare_toc(headings, false)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.made_by);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(styled("Title", "分式方程讲义") + c.toc +
                                  styled("Heading1", "第一章 分式") + sd::p(sd::t("正文。"))));
    J m = model();
    const long title = para(m, "分式方程讲义")["pi"], first = para(m, "第一章\t")["pi"],
               second = para(m, "第二章")["pi"], third = para(m, "第三章")["pi"],
               heading = para(m, "第一章 分式")["pi"];
    ASSERT_EQ(drawn(para_at(m, second)), "第二章\t1");

    // |第一章, 第二|章, 第三章\t|1: the formula goes after the contents, the caret before the
    // heading; backspace there deletes nothing
    const J at_heading{{"para", heading}, {"index", 0}, {"skip", 0}};
    for (const auto &[entry, index] : {std::pair{first, 0L}, {second, 2L}, {third, 4L}}) {
      Reply put = call("POST", "/api/doc/locate",
                       {{"para", entry}, {"index", index}, {"revision", model()["revision"]}});
      ASSERT_EQ(put.status, 200) << put.body;
      EXPECT_EQ(put.j().value("place", ""), "after_contents") << put.body;
      EXPECT_EQ(put.j()["caret"], at_heading) << put.body;
      J bs = backspace(entry, index, 0);
      EXPECT_EQ(bs["deleted"], "none");
      EXPECT_EQ(bs.value("kept", ""), "contents"); // the page says the contents is kept
      EXPECT_EQ(bs["caret"], at_heading);
    }
    J still = model();
    EXPECT_EQ(drawn(para_at(still, title)), "分式方程讲义");
    EXPECT_EQ(drawn(para_at(still, second)), "第二章\t1");
    EXPECT_EQ(drawn(para_at(still, heading)), "第一章 分式");

    // the first entry and the last: each formula a paragraph of its own after the contents
    EXPECT_EQ(insert(model(), first, 1)["caret"],
              (J{{"para", heading}, {"index", 0}, {"skip", 1}}));
    insert(model(), third, 2);
    J now = model();
    EXPECT_EQ(drawn(para_at(now, title)), "分式方程讲义");
    EXPECT_EQ(drawn(para_at(now, first)), "第一章\t1");
    EXPECT_EQ(drawn(para_at(now, third)), "第三章\t1");
    EXPECT_EQ(drawn(para_at(now, heading)), "[math]");
    EXPECT_EQ(drawn(para_at(now, heading + 1)), "[math]");
    EXPECT_EQ(drawn(para_at(now, heading + 2)), "第一章 分式");
    const std::string xml = saved_document();
    EXPECT_EQ(formulas_outside_contents(xml), 2u) << xml;
    EXPECT_EQ(styled_formulas(xml), 0u) << xml;

    // LibreOffice updates the contents: both formulas stay where they are
    if (!qbl::testing_support::has_libreoffice())
      continue;
    program_.reset();
    const auto updated = qbl::testing_support::libreoffice_update_indexes(file(), home_ / "lo");
    ASSERT_FALSE(updated.out.empty()) << updated.log;
    const std::string out =
        qbl::zipfile::Reader(updated.out.string()).read("word/document.xml").value_or("");
    EXPECT_EQ(formulas_outside_contents(out), 2u) << out;
  }
}

// A body that is only the contents, bare or in the content control: the formula tapped into
// them goes into a paragraph of its own after them, at the document's end, and stays there
// once LibreOffice has updated the contents.
TEST_F(DocPositions, WhenTheContentsAreTheWholeBodyATappedFormulaGoesAfterThem) {
  const std::vector<std::string> headings = {"第一章", "第二章"};
  struct Case {
    const char *made_by;
    std::string toc;
  } cases[] = {
      {"LibreOffice", sd::libreoffice_toc(headings, true)},
      {"Word", sd::word_toc(headings, true)},
      {"Word, bare field", sd::bare_toc(headings, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.made_by);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(c.toc));
    J m = model();
    const long first = para(m, "第一章")["pi"], second = para(m, "第二章")["pi"];
    Reply tap = call("POST", "/api/doc/locate",
                     {{"para", first}, {"index", 1}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    EXPECT_EQ(tap.j().value("place", ""), "after_contents") << tap.body;
    insert(model(), first, 1);
    J now = model();
    EXPECT_EQ(drawn(para_at(now, first)), "第一章\t1");
    EXPECT_EQ(drawn(para_at(now, second)), "第二章\t1");
    const J &blocks = now["blocks"];
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(drawn(blocks.back()), "[math]") << now.dump();
    const std::string xml = saved_document();
    EXPECT_EQ(formulas_outside_contents(xml), 1u) << xml;
    EXPECT_EQ(styled_formulas(xml), 0u) << xml;

    if (!qbl::testing_support::has_libreoffice())
      continue;
    program_.reset();
    const auto updated = qbl::testing_support::libreoffice_update_indexes(file(), home_ / "lo");
    ASSERT_FALSE(updated.out.empty()) << updated.log;
    const std::string out =
        qbl::zipfile::Reader(updated.out.string()).read("word/document.xml").value_or("");
    EXPECT_EQ(formulas_outside_contents(out), 1u) << out;
  }
}

// A photo's batch sent after a tap into the contents goes where the tap's one formula would:
// into paragraphs of their own just after the contents, in the body's ordinary style, each
// formula on its own line, before the heading that follows or at the document's end; the
// title, the entries and the heading stay as they were, and the formulas stay where they are
// once LibreOffice has updated the contents.
TEST_F(DocPositions, APhotoBatchAfterATapIntoTheContentsGoesIntoParagraphsOfItsOwnAfterThem) {
  const std::vector<std::string> headings = {"第一章", "第二章"};
  const std::string title = styled("Title", "分式方程讲义"),
                    after = styled("Heading1", "第一章 分式") + sd::p(sd::t("正文。"));
  struct Case {
    const char *layout;
    std::string body;
  } cases[] = {
      {"LibreOffice, a heading after", title + sd::libreoffice_toc(headings, true) + after},
      {"Word, bare field, a heading after", title + sd::bare_toc(headings, false) + after},
      {"Word, the whole body", sd::word_toc(headings, true)},
  };
  const J items =
      J::array({J{{"latex", "x_1+x_2=-\\frac{b}{a}"}},
                J{{"latex", "\\frac{1}{x-1}=\\frac{2}{x+1}"}}, J{{"latex", "S=\\pi r^2"}}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(c.body));
    J m = model();
    const long first = para(m, "第一章\t")["pi"], second = para(m, "第二章")["pi"];
    const size_t paragraphs = m["blocks"].size();
    // the tap on the last entry, after its heading's text
    Reply tap = call("POST", "/api/doc/locate",
                     {{"para", second}, {"index", 2}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    ASSERT_EQ(tap.j().value("place", ""), "after_contents") << tap.body;
    Reply batch = call("POST", "/api/photo/insert", {{"target", "word"}, {"items", items}});
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(batch.j()["count"], 3) << batch.body;

    J now = model();
    EXPECT_EQ(drawn(para_at(now, first)), "第一章\t1");
    EXPECT_EQ(drawn(para_at(now, second)), "第二章\t1");
    std::vector<std::string> lines;
    for (const J &b : now["blocks"])
      lines.push_back(drawn(b));
    ASSERT_EQ(lines.size(), paragraphs + 3) << now.dump();
    const auto made = std::find(lines.begin(), lines.end(), "[math]");
    ASSERT_NE(made, lines.end()) << now.dump();
    EXPECT_EQ(std::vector<std::string>(made, made + 3),
              (std::vector<std::string>{"[math]", "[math]", "[math]"}));
    const bool heading = c.body.rfind(title, 0) == 0;
    if (heading) {
      EXPECT_EQ(lines.front(), "分式方程讲义");
      ASSERT_NE(made + 3, lines.end()) << now.dump();
      EXPECT_EQ(*(made + 3), "第一章 分式");
    } else {
      EXPECT_EQ(made + 3, lines.end()) << now.dump();
    }
    const std::string xml = saved_document();
    EXPECT_EQ(formulas_outside_contents(xml), 3u) << xml;
    EXPECT_EQ(styled_formulas(xml), 0u) << xml;

    if (!qbl::testing_support::has_libreoffice())
      continue;
    program_.reset();
    const auto updated = qbl::testing_support::libreoffice_update_indexes(file(), home_ / "lo");
    ASSERT_FALSE(updated.out.empty()) << updated.log;
    const std::string out =
        qbl::zipfile::Reader(updated.out.string()).read("word/document.xml").value_or("");
    EXPECT_EQ(formulas_outside_contents(out), 3u) << out;
  }
}

// Undo of a formula tapped into the contents takes back the paragraph its insertion made, before
// the heading after the contents and at the document's end alike: the file is again what it was
// and the caret stands in its text.
TEST_F(DocPositions, UndoOfAFormulaTappedIntoTheContentsTakesBackItsParagraph) {
  const std::vector<std::string> headings = {"第一章", "第二章"};
  struct Case {
    const char *layout;
    std::string body;
  } cases[] = {
      {"a heading after", sd::libreoffice_toc(headings, true) + styled("Heading1", "第一章 分式")},
      {"the whole body, in the control", sd::word_toc(headings, true)},
      {"the whole body, bare", sd::bare_toc(headings, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(c.body));
    J m = model();
    const size_t paragraphs = m["blocks"].size();
    const std::string before = saved_document();
    insert(m, para(m, "第一章")["pi"], 1);
    ASSERT_EQ(model()["blocks"].size(), paragraphs + 1);
    Reply undo = call("POST", "/api/mirror/undo");
    ASSERT_EQ(undo.status, 200) << undo.body;
    J now = model();
    EXPECT_EQ(now["blocks"].size(), paragraphs);
    EXPECT_TRUE(now["caret"].is_object()) << now.dump(); // in the text, not past its end
    EXPECT_EQ(saved_document(), before);
  }
}

// A TOC field whose end mark is missing is read as ending in the paragraph it begins in: taps
// on its first entry are located (with the model's revision and without), the formula goes
// into a paragraph of its own after that paragraph, and the paragraphs after it are the body
// they are: taps, insertions and backspace work there as anywhere else.
TEST_F(DocPositions, ATocFieldThatNeverEndsHoldsOnlyTheParagraphItBeginsIn) {
  const std::vector<std::string> headings = {"第一章", "第二章"};
  std::string toc = sd::bare_toc(headings, true);
  toc.erase(toc.rfind("<w:p>")); // the paragraph of the end mark
  ASSERT_NO_FATAL_FAILURE(start(styled("Title", "分式方程讲义") + toc +
                                styled("Heading1", "第一章 分式") + sd::p(sd::t("正文内容。"))));
  J m = model();
  const long title = para(m, "分式方程讲义")["pi"], first = para(m, "第一章\t")["pi"],
             second = para(m, "第二章")["pi"], body = para(m, "正文内容")["pi"];
  ASSERT_EQ(drawn(para_at(m, first)), "第一章\t1");
  for (const J &revision : {m["revision"], J()})
    for (long index : {1, 2}) {
      Reply tap = call("POST", "/api/doc/locate",
                       {{"para", first}, {"index", index}, {"revision", revision}});
      ASSERT_EQ(tap.status, 200) << tap.body;
      EXPECT_EQ(tap.j().value("place", ""), "after_contents") << tap.body;
    }
  insert(model(), first, 1);
  J now = model();
  EXPECT_EQ(drawn(para_at(now, first)), "第一章\t1");
  EXPECT_EQ(drawn(para_at(now, second)), "[math]");
  EXPECT_EQ(drawn(para_at(now, second + 1)), "第二章\t1");

  // the body after it: a backspace deletes, an insertion goes where it was tapped
  J bs = backspace(body + 1, 2, 0);
  EXPECT_EQ(bs["deleted"], "char");
  insert(model(), body + 1, 0);
  insert(model(), second + 1, 1);
  now = model();
  EXPECT_EQ(drawn(para_at(now, body + 1)), "[math]正内容。");
  EXPECT_EQ(drawn(para_at(now, second + 1)), "第[math]二章\t1");
  EXPECT_EQ(drawn(para_at(now, title)), "分式方程讲义");
}

// "甲乙¹丙丁戊" with a footnote's or an endnote's reference mark after 乙: the tablet shows the
// mark as the note's number, its first character counted, and taps and backspace count it so: a
// formula at 2 goes before the mark, one at 3 behind it, backspace at 4 takes 丙. Backspace
// right behind the mark deletes nothing and says it is a note's mark: the reference and the
// note's text stay.
TEST_F(DocPositions, ANoteMarkCountsAsTheCharacterTheTabletShowsItAsAndBackspaceKeepsIt) {
  auto note = [](const char *kind, const char *id) {
    return std::string("<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:") + kind +
           "Reference w:id=\"" + id + "\"/></w:r>";
  };
  auto notes_part = [](const std::string &kind, const char *id) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:" + kind +
           "s xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:" + kind +
           " w:id=\"" + id + "\"><w:p><w:r><w:t>分母不能为零</w:t></w:r></w:p></w:" + kind +
           "></w:" + kind + "s>";
  };
  struct Case {
    const char *kind, *id, *shown;
  } cases[] = {{"footnote", "1", "1"}, {"endnote", "12", "12"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    TearDown();
    const std::string part = std::string("word/") + c.kind + "s.xml";
    ASSERT_NO_FATAL_FAILURE(DocProgramTest::start("qbl-docpositions", [&](const fs::path &) {
      sd::write(file(),
                sd::p(sd::t("甲乙") + note(c.kind, c.id) + sd::t("丙丁戊")) + sd::p(sd::t("后段")),
                {{part, notes_part(c.kind, c.id)}});
    }));
    J m = model();
    const std::string mark = c.shown;
    const long pi = para(m, "甲乙")["pi"];
    ASSERT_EQ(drawn(para_at(m, pi)), "甲乙" + mark + "丙丁戊");
    // the tap's preview shows the mark as the tablet draws it
    Reply tap =
        call("POST", "/api/doc/locate", {{"para", pi}, {"index", 3}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    EXPECT_EQ(tap.j()["preview"], "甲乙" + mark + "丙丁戊") << tap.body;
    insert(m, pi, 2);
    EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙[math]" + mark + "丙丁戊");
    insert(model(), pi, 3);
    EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙[math]" + mark + "[math]丙丁戊");
    J bs = backspace(pi, 4, 0);
    EXPECT_EQ(bs["deleted"], "char");
    EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 3}, {"skip", 1}})) << bs;
    EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙[math]" + mark + "[math]丁戊");
    EXPECT_EQ(backspace(pi, 3, 1)["deleted"], "object");
    for (int again = 0; again < 2; ++again) {
      bs = backspace(pi, 3, 0);
      EXPECT_EQ(bs["deleted"], "none");
      EXPECT_EQ(bs.value("kept", ""), c.kind);
      EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 3}, {"skip", 0}})) << bs;
    }
    EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙[math]" + mark + "丁戊");
    const std::string reference = std::string("w:") + c.kind + "Reference w:id=\"" + c.id + "\"";
    EXPECT_NE(saved_document().find(reference), std::string::npos) << saved_document();
    const std::string notes = qbl::zipfile::Reader(file().string()).read(part).value_or("");
    EXPECT_NE(notes.find("分母不能为零"), std::string::npos) << notes;
  }
}

// "甲乙丙丁戊己庚" with a comment on 丙丁, its reference mark after 丁, and a second comment's
// mark between 己 and a formula: the writer's text holds each mark as a character of its own and
// the tablet draws none, so taps and backspace count as the tablet draws. Backspace behind the
// formula takes it, a formula tapped in after 戊 goes there, and backspace behind 丁 takes 丁;
// both marks and the comments' text stay.
TEST_F(DocPositions, ACommentsMarkCountsAsNothingAsTheTabletDrawsIt) {
  auto reference = [](const char *id) {
    return std::string("<w:r><w:rPr><w:rStyle w:val=\"CommentReference\"/></w:rPr>"
                       "<w:commentReference w:id=\"") +
           id + "\"/></w:r>";
  };
  const std::string comments =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:comments "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:comment w:id=\"0\" w:author=\"教师\"><w:p><w:r><w:t>这里要讲清楚</w:t></w:r></w:p>"
      "</w:comment><w:comment w:id=\"1\" w:author=\"教师\"><w:p><w:r><w:t>补一个例子</w:t>"
      "</w:r></w:p></w:comment></w:comments>";
  const std::string formula =
      "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><m:r>"
      "<m:t>x</m:t></m:r></m:oMath>";
  ASSERT_NO_FATAL_FAILURE(DocProgramTest::start("qbl-docpositions", [&](const fs::path &) {
    sd::write(file(),
              sd::p(sd::t("甲乙") + "<w:commentRangeStart w:id=\"0\"/>" + sd::t("丙丁") +
                    "<w:commentRangeEnd w:id=\"0\"/>" + reference("0") + sd::t("戊己") +
                    reference("1") + formula + sd::t("庚")) +
                  sd::p(sd::t("后段")),
              {{"word/comments.xml", comments}});
  }));
  J m = model();
  const long pi = para(m, "甲乙")["pi"];
  ASSERT_EQ(drawn(para_at(m, pi)), "甲乙丙丁戊己[math]庚");
  J bs = backspace(pi, 6, 1);
  EXPECT_EQ(bs["deleted"], "object");
  EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 6}, {"skip", 0}})) << bs;
  EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙丙丁戊己庚");
  EXPECT_EQ(insert(model(), pi, 5)["caret"], (J{{"para", pi}, {"index", 5}, {"skip", 1}}));
  EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙丙丁戊[math]己庚");
  bs = backspace(pi, 4, 0);
  EXPECT_EQ(bs["deleted"], "char");
  EXPECT_EQ(bs["caret"], (J{{"para", pi}, {"index", 3}, {"skip", 0}})) << bs;
  EXPECT_EQ(drawn(para_at(model(), pi)), "甲乙丙戊[math]己庚");
  const std::string xml = saved_document();
  for (const char *id : {"0", "1"})
    EXPECT_NE(xml.find(std::string("<w:commentReference w:id=\"") + id + "\"/>"), std::string::npos)
        << xml;
  EXPECT_EQ(qbl::zipfile::Reader(file().string()).read("word/comments.xml").value_or(""), comments);
}

// A tap made on the model of a file another program then saved over is refused as stale, the
// other program's text left as it saved it; once the tablet has the new model it goes in.
TEST_F(DocPositions, ATapOnTheModelOfAReplacedFileIsRefusedAsStale) {
  ASSERT_NO_FATAL_FAILURE(start(sd::p(sd::t("原来的第一段")) + sd::p(sd::t("原来的第二段"))));
  J before = model();
  const long pi = para(before, "原来的第一段")["pi"];
  const fs::path other = home_ / "other.docx";
  sd::write(other, sd::p(sd::t("别的程序写的段落")) + sd::p(sd::t("第二段")));
  fs::rename(other, file());
  Reply r = call("POST", "/api/mirror/insert",
                 {{"latex", "x^2"}, {"para", pi}, {"index", 2}, {"revision", before["revision"]}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.code(), "stale") << r.body;
  EXPECT_EQ(saved_document().find("oMath"), std::string::npos) << saved_document();
  r = call("POST", "/api/doc/backspace",
           {{"para", pi}, {"index", 2}, {"skip", 0}, {"revision", before["revision"]}});
  EXPECT_EQ(r.code(), "stale") << r.body;
  EXPECT_NE(saved_document().find("别的程序写的段落"), std::string::npos);
  J now = model();
  EXPECT_NE(now["revision"], before["revision"]);
  insert(now, para(now, "别的程序")["pi"], 2);
  EXPECT_EQ(drawn(para(model(), "别的")), "别的[math]程序写的段落");
}

// A formula put into one paragraph, later one into another, the second taken out again with the
// tablet's backspace: undo then has no formula of its own left to take and says that it was
// deleted already, and the first formula stays.
TEST_F(DocPositions, UndoAfterBackspaceTookTheFormulaLeavesTheEarlierOne) {
  ASSERT_NO_FATAL_FAILURE(start(sd::p(sd::t("甲段")) + sd::p(sd::t("乙段"))));
  J m = model();
  long first = para(m, "甲段")["pi"], second = para(m, "乙段")["pi"];
  insert(m, first, 2);
  insert(model(), second, 2);
  EXPECT_EQ(backspace(second, 2, 1)["deleted"], "object");
  Reply undo = call("POST", "/api/mirror/undo");
  EXPECT_EQ(undo.status, 409) << undo.body;
  EXPECT_EQ(undo.code(), "no_last") << undo.body;
  EXPECT_EQ(undo.j().value("error", ""), "刚插入的公式已经删掉了") << undo.body;
  J now = model();
  EXPECT_EQ(drawn(para(now, "甲段")), "甲段[math]");
  EXPECT_EQ(drawn(para(now, "乙段")), "乙段");
}

// A hyperlink field shows its text on the tablet: a tap after the link's text goes there, not
// to the paragraph's end.
TEST_F(DocPositions, AFormulaTappedAfterAHyperlinkGoesThere) {
  ASSERT_NO_FATAL_FAILURE(start(sd::p(
      sd::t("见") + sd::field(" HYPERLINK \"http://127.0.0.1/\" ", "这个链接") + sd::t("后文。"))));
  J m = model();
  J p = para(m, "见");
  ASSERT_EQ(drawn(p), "见这个链接后文。");
  insert(m, p["pi"], 5);
  EXPECT_EQ(drawn(para(model(), "见")), "见这个链接[math]后文。");
}

// Taps down the writer's window across a table: each preview is the text of the paragraph
// tapped, without the end-of-cell mark or the paragraph mark.
TEST_F(DocPositions, ATapInATableCellPreviewsItsTextWithoutMarks) {
  ASSERT_NO_FATAL_FAILURE(
      start(sd::p(sd::t("表前")) + sd::table("甲一", "") + sd::p(sd::t("表后"))));
  model();
  std::vector<std::string> previews;
  for (int y = 125; y < 320; y += 10) {
    Reply r = call("POST", "/api/mirror/locate", {{"nx", 0.06}, {"ny", y / 960.0}});
    if (r.status == 200)
      previews.push_back(r.j()["preview"]);
  }
  EXPECT_NE(std::find(previews.begin(), previews.end(), "甲一"), previews.end());
  for (const std::string &s : previews)
    for (char32_t c : qbl::text::decode(s))
      EXPECT_GE(c, U' ') << J(s).dump();
}

// A picture behind the text (Word writes behindDoc on the anchor, wp:wrapNone holds nothing)
// stays in its paragraph's text; a picture the text wraps round floats in a band.
TEST_F(DocPositions, APictureBehindTheTextGivesNoBand) {
  ASSERT_NO_FATAL_FAILURE(start(
      sd::p(sd::t("图在文字下") + sd::anchored_picture("behindDoc=\"1\"", "<wp:wrapNone/>")) +
      sd::p(sd::t("图在文字旁") +
            sd::anchored_picture("behindDoc=\"0\"", "<wp:wrapSquare wrapText=\"bothSides\"/>"))));
  J m = model();
  J behind = para(m, "图在文字下"), beside = para(m, "图在文字旁");
  EXPECT_TRUE(behind.value("bands", J::array()).empty()) << behind.dump();
  EXPECT_EQ(drawn(behind), "图在文字下[img]");
  EXPECT_EQ(beside.value("bands", J::array()).size(), 1u) << beside.dump();
  EXPECT_EQ(drawn(beside), "图在文字旁");
}

// A tap splits the run it lands in, as the writer's bookmark of the place needs; the save after
// an insertion elsewhere writes the split run as the one it came from (no declaration the
// paragraph already has, and none twice on a tag, which XML readers other than libxml2 refuse).
TEST_F(DocPositions, ARunSplitByATapIsSavedAsWellFormedAsItWas) {
  ASSERT_NO_FATAL_FAILURE(
      start(sd::p("<w:r><w:t>第一段文字</w:t></w:r>") + sd::p("<w:r><w:t>第二段</w:t></w:r>")));
  J m = model();
  const long first = para(m, "第一段")["pi"], second = para(m, "第二段")["pi"];
  for (long index : {2, 4}) { // the second splits the split run again
    Reply tap = call("POST", "/api/doc/locate",
                     {{"para", first}, {"index", index}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
  }
  insert(model(), second, 1);
  const std::string xml = saved_document();
  const auto from = xml.find("<w:p>"), to = xml.find("</w:p>", from);
  ASSERT_NE(to, std::string::npos) << xml;
  const std::string split = xml.substr(from, to - from);
  EXPECT_EQ(split.find("xmlns"), std::string::npos) << split;
  for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    const std::string tag = xml.substr(at, xml.find('>', at) - at);
    std::vector<std::string> names;
    for (std::size_t eq = tag.find('='); eq != std::string::npos; eq = tag.find('=', eq + 1)) {
      const std::size_t name_at = tag.rfind(' ', eq) + 1;
      names.push_back(tag.substr(name_at, eq - name_at));
      eq = tag.find(tag[eq + 1], eq + 2); // past the value
      if (eq == std::string::npos)
        break;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << tag;
  }
  EXPECT_EQ(drawn(para_at(model(), first)), "第一段文字");
}

} // namespace

// The writer's text holds a tab, a line break, a next-line control and an object's
// placeholder as characters of their own; the tap's preview shows them as the tablet would
// (spaces, or nothing), never as control characters.
TEST_F(DocPositions, ATapsPreviewCarriesNoControlCharacter) {
  struct Case {
    std::string inner, preview;
  } cases[] = {
      {sd::t("一") + "<w:r><w:tab/></w:r>" + sd::t("二"), "一 二"},
      {sd::t("三") + "<w:r><w:br/></w:r>" + sd::t("四"), "三 四"},
      {sd::t("五\u0085六\u0091七"), "五 六七"},
      {sd::t("八\uFFFC九"), "八九"},
  };
  std::string body;
  for (const Case &c : cases)
    body += sd::p(c.inner);
  ASSERT_NO_FATAL_FAILURE(start(body));
  J m = model();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.preview);
    const long pi = para(m, c.preview.substr(0, 3))["pi"];
    Reply tap =
        call("POST", "/api/doc/locate", {{"para", pi}, {"index", 1}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    EXPECT_EQ(tap.j()["preview"], c.preview) << tap.body;
  }
}

// A tap marks the place in the open document and leaves the file as it is, bytes and time;
// the anchor reaches the file with the insertion's save, and the paragraphs it was in before
// are saved as they were read. A read-only document can be tapped; the insertion is refused.
TEST_F(DocPositions, ATapLeavesTheFileAndTheParagraphsItLeftAsTheyWere) {
  // a run with a look of its own, as writers save them, and one without
  const std::string a = sd::p("<w:r w:rsidRPr=\"00A1\"><w:rPr><w:rFonts w:hint=\"eastAsia\"/><w:b/>"
                              "</w:rPr><w:t>春眠不觉晓处处闻啼鸟</w:t></w:r>"),
                    b = sd::p(sd::t("夜来风雨声花落知多少"));
  ASSERT_NO_FATAL_FAILURE(start(a + b + sd::p(sd::t("床前明月光"))));
  J m = model();
  const std::string bytes = qbl::testing_support::slurp(file());
  const auto mtime = fs::last_write_time(file());
  auto paragraph_of = [](const std::string &xml, const std::string &text) {
    const size_t at = xml.find(text), open = xml.rfind("<w:p>", at), close = xml.find("</w:p>", at);
    return at == std::string::npos ? std::string() : xml.substr(open, close + 6 - open);
  };
  const std::string read = saved_document();
  for (const auto &[text, index] : {std::pair{"春眠", 4}, {"夜来", 3}, {"春眠", 2}}) {
    Reply tap =
        call("POST", "/api/doc/locate",
             {{"para", para(m, text)["pi"]}, {"index", index}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    EXPECT_EQ(qbl::testing_support::slurp(file()), bytes);
    EXPECT_EQ(fs::last_write_time(file()), mtime);
  }
  insert(m, para(m, "床前")["pi"], 2);
  const std::string saved = saved_document();
  EXPECT_EQ(paragraph_of(saved, "春眠"), paragraph_of(read, "春眠")) << saved;
  EXPECT_EQ(paragraph_of(saved, "夜来"), paragraph_of(read, "夜来")) << saved;
  EXPECT_EQ(drawn(para(model(), "床前")), "床前[math]明月光");

  fs::permissions(file(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const std::string held = qbl::testing_support::slurp(file());
  m = model();
  Reply tap = call("POST", "/api/doc/locate",
                   {{"para", para(m, "夜来")["pi"]}, {"index", 2}, {"revision", m["revision"]}});
  EXPECT_EQ(tap.status, 200) << tap.body;
  Reply refused = call("POST", "/api/mirror/insert",
                       {{"latex", "y^2"},
                        {"para", para(m, "夜来")["pi"]},
                        {"index", 2},
                        {"revision", m["revision"]}});
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.j().value("error", "").find("这个文档是只读的"), std::string::npos)
      << refused.body;
  EXPECT_EQ(qbl::testing_support::slurp(file()), held);
  fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add);
}

namespace {

// The document the formulas of the writer routes below go into, with the maker's recognition
// service played by its stub for the tablet's handwriting.
class CaretRoutes : public DocPositions {
protected:
  void start(const std::string &body) {
    DocProgramTest::start("qbl-caretroutes", [&](const fs::path &) { sd::write(file(), body); },
                          J{{"engine", "official"}, {"online_consent", true}},
                          {"QBL_OFFICIAL_BASE=" + maker_.url("/quorbel")});
  }
  // A formula sent to the writer through one of the routes that insert at the caret: the
  // desktop page's, the tablet's typed formula, the tablet's handwriting (recognised "x^2").
  Reply send(const std::string &route, const std::string &latex) {
    if (route == "/insert_word") {
      const std::string body = J{{"latex", latex}}.dump();
      return qbl::testhttp::raw(
          port_, "POST /insert_word HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    if (route == "/api/text_action")
      return call("POST", route, {{"latex", latex}, {"action", "word"}});
    const std::string b = "qblcaretboundary";
    const std::string form =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nword\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"ink.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        qbl::testpng::bilevel_png(240, 80, '\x0f') + "\r\n--" + b + "--\r\n";
    return qbl::testhttp::raw(port_,
                              qbl::testhttp::tablet_request(port_, "POST", route, TOKEN, form,
                                                            "multipart/form-data; boundary=" + b),
                              TABLET);
  }
  // The tablet's next formula with no tap in between.
  J untapped(const std::string &latex) {
    Reply r = call("POST", "/api/mirror/insert", {{"latex", latex}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.j() : J();
  }
  // Each paragraph of the model as drawn.
  std::vector<std::string> lines() {
    const J m = model();
    std::vector<std::string> out;
    for (const J &b : m["blocks"])
      out.push_back(drawn(b));
    return out;
  }
  // The letters of the saved document's formulas, in document order.
  std::string formula_letters() {
    static const std::regex letter(R"(<m:t>([a-z])</m:t>)");
    const std::string xml = saved_document();
    std::string out;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), letter);
         it != std::sregex_iterator(); ++it)
      out += (*it)[1].str();
    return out;
  }

  qbl::testing_support::StubService maker_{"maker_service"};
};

// After a tap into the contents the caret stands before the heading that follows them. A
// formula sent then from the desktop page, typed on the tablet or handwritten there goes where
// the tablet's own would: into a paragraph of its own after the contents, in the body's
// ordinary style, neither the heading nor the title gaining it; and the tablet's next formula
// goes behind it, not back to the tap.
TEST_F(CaretRoutes, AFormulaAtTheCaretAContentsTapLeftGoesIntoAParagraphOfItsOwnAfterThem) {
  const std::vector<std::string> headings = {"第一章", "第二章"};
  const std::string title = styled("Title", "分式方程讲义"),
                    after = styled("Heading1", "第一章 分式") + sd::p(sd::t("正文。"));
  struct Case {
    const char *route;
    std::string body;
  } cases[] = {
      {"/insert_word", title + sd::libreoffice_toc(headings, true) + after},
      {"/api/text_action", title + sd::bare_toc(headings, false) + after},
      {"/api/mobile_action", title + sd::word_toc(headings, true) + after},
      {"/insert_word", sd::word_toc(headings, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.route);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(c.body));
    J m = model();
    const long first = para(m, "第一章\t")["pi"], second = para(m, "第二章")["pi"];
    const std::vector<std::string> was = lines();
    ASSERT_GT(was.size(), 2u);
    Reply tap = call("POST", "/api/doc/locate",
                     {{"para", second}, {"index", 2}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    ASSERT_EQ(tap.j().value("place", ""), "after_contents") << tap.body;

    Reply sent = send(c.route, "x^2");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.j()["target"]["kind"], "word") << sent.body;
    const bool heading = c.body.rfind(title, 0) == 0;
    std::vector<std::string> want = was;
    want.insert(heading ? want.end() - 2 : want.end(), "[math]");
    EXPECT_EQ(lines(), want);
    const std::string xml = saved_document();
    EXPECT_EQ(formulas_outside_contents(xml), 1u) << xml;
    EXPECT_EQ(styled_formulas(xml), 0u) << xml;

    EXPECT_EQ(untapped("y")["used_anchor"], false);
    want[heading ? want.size() - 3 : want.size() - 1] = "[math] [math]";
    EXPECT_EQ(lines(), want);
    EXPECT_EQ(formula_letters(), "xy");
    J now = model();
    EXPECT_EQ(drawn(para_at(now, first)), "第一章\t1");
    EXPECT_EQ(drawn(para_at(now, second)), "第二章\t1");
  }
}

// A formula or a photo's batch put in at the caret where an ordinary tap left it uses the tap
// up, as the tablet's own formula does: the tablet's next formula without a tap goes behind
// what went in, never back before it.
TEST_F(CaretRoutes, TheNextFormulaAfterOneAtATappedPlaceGoesBehindIt) {
  struct Case {
    const char *what;
    std::function<Reply()> put;
    std::string letters;
    std::vector<std::string> lines;
  } cases[] = {
      {"a photo batch",
       [this] {
         return call(
             "POST", "/api/photo/insert",
             {{"target", "word"}, {"items", J::array({J{{"latex", "a"}}, J{{"latex", "b"}}})}});
       },
       "abc",
       {"甲乙", "[math]", "[math] [math]", "丙丁。", "下一段"}},
      {"the desktop page",
       [this] { return send("/insert_word", "a"); },
       "ac",
       {"甲乙[math] [math]丙丁。", "下一段"}},
      {"the tablet's typed formula",
       [this] { return send("/api/text_action", "a"); },
       "ac",
       {"甲乙[math] [math]丙丁。", "下一段"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(sd::p(sd::t("甲乙丙丁。")) + sd::p(sd::t("下一段"))));
    J m = model();
    Reply tap = call("POST", "/api/doc/locate",
                     {{"para", para(m, "甲乙")["pi"]}, {"index", 2}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    Reply put = c.put();
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(untapped("c")["used_anchor"], false);
    EXPECT_EQ(formula_letters(), c.letters);
    EXPECT_EQ(lines(), c.lines);
  }
}

// A read-only document refuses what is sent to the caret a contents tap left and keeps its
// file; the writer takes the change back, the tap's anchor with it, and the tap's place still
// stands for the paragraph after the contents: the tablet's next formula goes there.
TEST_F(CaretRoutes, AnInsertionARefusedSaveTookBackLeavesTheContentsTapAsItWas) {
  const std::vector<std::string> headings = {"第一章", "第二章"};
  struct Case {
    const char *what;
    std::function<Reply()> put;
  } cases[] = {
      {"the desktop page", [this] { return send("/insert_word", "a"); }},
      {"a photo batch",
       [this] {
         return call(
             "POST", "/api/photo/insert",
             {{"target", "word"}, {"items", J::array({J{{"latex", "a"}}, J{{"latex", "b"}}})}});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(start(styled("Title", "分式方程讲义") +
                                  sd::libreoffice_toc(headings, true) +
                                  styled("Heading1", "第一章 分式")));
    J m = model();
    const std::vector<std::string> was = lines();
    ASSERT_GT(was.size(), 1u);
    Reply tap =
        call("POST", "/api/doc/locate",
             {{"para", para(m, "第二章")["pi"]}, {"index", 2}, {"revision", m["revision"]}});
    ASSERT_EQ(tap.status, 200) << tap.body;
    fs::permissions(file(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string held = qbl::testing_support::slurp(file());
    Reply refused = c.put();
    EXPECT_NE(refused.status, 200) << refused.body;
    EXPECT_NE(refused.j().value("error", "").find("这个文档是只读的"), std::string::npos)
        << refused.body;
    EXPECT_EQ(qbl::testing_support::slurp(file()), held);
    EXPECT_EQ(lines(), was);
    fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add);

    EXPECT_EQ(untapped("c")["used_anchor"], true);
    std::vector<std::string> want = was;
    want.insert(want.end() - 1, "[math]");
    EXPECT_EQ(lines(), want);
    EXPECT_EQ(formulas_outside_contents(saved_document()), 1u);
  }
}

} // namespace
