// Paragraphs in every container Word writes, through the built program as a paired tablet uses
// it: content controls round cells, rows, runs and blocks, custom XML, smart tags, nested
// tables, a text box and a field over several paragraphs. The writer and the tablet's model
// count the same paragraphs, so a tap on each previews its own text and a formula put there
// lands in it; a place that names no paragraph is refused in words, and the program goes on. A
// body with no paragraph at all is the one empty paragraph the writer keeps, on both sides.
#include "app/tests/doc_program.h"
#include "docmirror/tests/small_docx.h"
#include "support/tests/libreoffice.h"
#include "support/tests/test_home.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace sd = qbl::smalldocx;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;

namespace {

std::string sdt(const std::string &inner) {
  return "<w:sdt><w:sdtPr><w:id w:val=\"18957835\"/><w:text/></w:sdtPr><w:sdtContent>" + inner +
         "</w:sdtContent></w:sdt>";
}
std::string custom_xml(const std::string &inner) {
  return "<w:customXml w:uri=\"urn:lesson\" w:element=\"part\">" + inner + "</w:customXml>";
}
std::string tc(const std::string &inner) {
  return "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr>" + inner + "</w:tc>";
}
std::string cell(const std::string &text) { return tc(sd::p(sd::t(text))); }
std::string tr(const std::string &cells) { return "<w:tr>" + cells + "</w:tr>"; }
std::string tbl(const std::string &rows) {
  return "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid>"
         "<w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/>"
         "</w:tblGrid>" +
         rows + "</w:tbl>";
}
// A text box as Word writes it: the drawing with its own paragraph, and the VML fall-back.
std::string text_box(const std::string &text) {
  const std::string inside = "<w:txbxContent>" + sd::p(sd::t(text)) + "</w:txbxContent>";
  return "<w:r><mc:AlternateContent "
         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
         "xmlns:v=\"urn:schemas-microsoft-com:vml\"><mc:Choice Requires=\"wps\"><w:drawing>"
         "<wp:inline><wp:extent cx=\"914400\" cy=\"457200\"/><wp:docPr id=\"7\" name=\"框\"/>"
         "<a:graphic><a:graphicData "
         "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp>"
         "<wps:cNvSpPr txBox=\"1\"/><wps:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext "
         "cx=\"914400\" cy=\"457200\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
         "</a:prstGeom></wps:spPr><wps:txbx>" +
         inside +
         "</wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape style=\"width:72pt;"
         "height:36pt\"><v:textbox>" +
         inside + "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

// Every container at once, each paragraph's text told apart by its first two letters.
std::string every_container() {
  const std::string cells_in_controls =
      tbl(tr(sdt(cell("Beta")) + sdt(cell("Gamma")) + cell("Delta")) +
          tr(cell("Epsilon") + custom_xml(cell("Zeta")) + sdt(sdt(cell("Eta")))));
  const std::string rows_in_controls =
      tbl(sdt(tr(cell("Theta") + cell("Iota"))) + custom_xml(tr(cell("Kappa"))) +
          tr(tc(sdt(sd::p(sd::t("Lambda")))) +
             tc(sd::p(sd::t("Mu")) + tbl(tr(sdt(cell("Nu")) + cell("Xi"))) + sd::p(sd::t("Yod")))));
  return sd::p(sd::t("Alpha")) + cells_in_controls + rows_in_controls +
         sd::p(sd::t("Omicron") + sdt(sd::t("Pi")) + sd::t("Rho")) + sdt(sd::p(sd::t("Sigma"))) +
         custom_xml(sd::p(sd::t("Tau"))) +
         sd::p("<w:smartTag w:uri=\"urn:schemas-microsoft-com:office:smarttags\" "
               "w:element=\"place\">" +
               sd::t("Upsilon") + "</w:smartTag>") +
         sd::p(sd::t("Phi") + text_box("Boxed") + sd::t("Chi")) +
         sd::p(sd::t("Psi") + sd::mark("begin") + sd::code(" QUOTE \"x\" ") + sd::mark("separate") +
               sd::t("Omega")) +
         sd::p(sd::t("Ares")) + sd::p(sd::t("Boreas") + sd::mark("end") + sd::t("Chaos")) +
         sd::p(sd::t("After"));
}

class Containers : public qbl::testprogram::DocProgramTest {
protected:
  void start(const std::string &body) {
    DocProgramTest::start("qbl-containers", [&](const fs::path &) { sd::write(file(), body); });
  }
  fs::path file() const { return office() / "containers.docx"; }
  static void collect(const J &blocks, std::vector<J> &out) {
    for (const auto &b : blocks) {
      if (b.value("t", "") == "para")
        out.push_back(b);
      for (const auto &row : b.value("rows", J::array()))
        for (const auto &c : row.value("cells", J::array()))
          collect(c.value("paras", J::array()), out);
    }
  }
  static std::vector<J> paragraphs(const J &m) {
    std::vector<J> out;
    collect(m["blocks"], out);
    return out;
  }
  static std::string drawn(const J &p) {
    std::string out;
    for (const auto &item : p["items"])
      out += item["t"] == "text" ? item["s"].get<std::string>()
                                 : "[" + item["t"].get<std::string>() + "]";
    return out;
  }
  static J starting(const J &m, const std::string &first) {
    for (const J &p : paragraphs(m))
      if (drawn(p).rfind(first, 0) == 0)
        return p;
    ADD_FAILURE() << "no paragraph " << first << " in " << m.dump();
    return J();
  }
  long formulas_in_file() {
    const std::string xml =
        qbl::zipfile::Reader(file().string()).read("word/document.xml").value_or("");
    long n = 0;
    for (size_t at = 0; (at = xml.find("<m:oMath", at)) != std::string::npos; ++at)
      n += xml[at + 8] == '>' || xml[at + 8] == ' ';
    return n;
  }
};

// A tap after the second letter of each paragraph previews that paragraph's text, and a
// formula put there lands between its second and third letters, in the model and the file.
TEST_F(Containers, EveryParagraphOfEveryContainerIsTappedAndInsertedIntoAsShown) {
  ASSERT_NO_FATAL_FAILURE(start(every_container()));
  const J first = model();
  std::vector<std::string> texts;
  for (const J &p : paragraphs(first))
    texts.push_back(drawn(p));
  ASSERT_EQ(texts, (std::vector<std::string>{"Alpha",    "Beta",  "Gamma",       "Delta",
                                             "Epsilon",  "Zeta",  "Eta",         "Theta",
                                             "Iota",     "Kappa", "Lambda",      "Mu",
                                             "Nu",       "Xi",    "Yod",         "OmicronPiRho",
                                             "Sigma",    "Tau",   "Upsilon",     "Phi[img]Chi",
                                             "PsiOmega", "Ares",  "BoreasChaos", "After"}))
      << first.dump();
  long inserted = 0;
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    const J m = model();
    const J p = starting(m, text.substr(0, 2));
    const J tap{{"para", p["pi"]}, {"index", 2}, {"revision", m["revision"]}};
    Reply located = call("POST", "/api/doc/locate", tap);
    ASSERT_EQ(located.status, 200) << located.body;
    const std::string preview = located.j()["preview"];
    // the tablet draws the text box as a picture; the writer's Text holds none of it
    std::string shown = text;
    if (auto img = shown.find("[img]"); img != std::string::npos)
      shown.erase(img, 5);
    EXPECT_EQ(preview, shown);
    Reply put =
        call("POST", "/api/mirror/insert",
             {{"latex", "x^2"}, {"para", p["pi"]}, {"index", 2}, {"revision", m["revision"]}});
    ASSERT_EQ(put.status, 200) << put.body;
    ++inserted;
    const std::string now = drawn(starting(model(), text.substr(0, 2)));
    // inside the field's result it goes out of the field, to an edge of it
    if (text != "PsiOmega" && text != "Ares" && text != "BoreasChaos") {
      EXPECT_EQ(now, text.substr(0, 2) + "[math]" + text.substr(2));
    }
    EXPECT_EQ(formulas_in_file(), inserted);
  }
}

// The cells of a row in content controls, as two real files have them, the row first in the
// document (a tap there named the end of the row, and the lookup of the anchor bookmark put
// there read before the document's first position), and a row without cells after it: a tap
// and an insertion on each cell and on the paragraph after the table, then taps on places that
// name no paragraph, by the paragraph's number and by the window's point.
TEST_F(Containers, APlaceThatNamesNoParagraphIsRefusedInWordsAndTheProgramGoesOn) {
  ASSERT_NO_FATAL_FAILURE(
      start(tbl(tr(sdt(cell("Alpha")) + sdt(cell("Beta"))) + tr("")) + sd::p(sd::t("After"))));
  for (const char *text : {"Alpha", "Beta", "After"}) {
    const J m = model();
    const J p = starting(m, text);
    Reply r = call("POST", "/api/doc/locate",
                   {{"para", p["pi"]}, {"index", 0}, {"revision", m["revision"]}});
    ASSERT_EQ(r.status, 200) << text << " " << r.body;
    EXPECT_EQ(r.j()["preview"], text);
    Reply put =
        call("POST", "/api/mirror/insert",
             {{"latex", "x^2"}, {"para", p["pi"]}, {"index", 0}, {"revision", m["revision"]}});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(drawn(starting(model(), "[math]" + std::string(text))), "[math]" + std::string(text));
  }
  EXPECT_EQ(formulas_in_file(), 3);
  const J m = model();
  for (long para : {0L, 4L, 99L, -3L, 1L << 40}) {
    Reply r = call("POST", "/api/doc/locate",
                   {{"para", para}, {"index", 0}, {"revision", m["revision"]}});
    EXPECT_GE(r.status, 400) << para << " " << r.body;
    const std::u32string error = qbl::text::decode(r.j().value("error", ""));
    EXPECT_TRUE(!error.empty() && error[0] >= U'\u4e00') << para << " " << r.body;
  }
  for (double ny : {0.0, 0.13, 0.15, 0.2, 0.5, 0.99}) {
    Reply r = call("POST", "/api/mirror/locate", {{"nx", 0.5}, {"ny", ny}});
    EXPECT_TRUE(r.status == 200 || (r.status >= 400 && r.status < 500)) << ny << " " << r.body;
  }
  EXPECT_EQ(call("GET", "/api/doc/model?vseq=0").status, 200);
}

// A body that holds no paragraph (only its section properties, what no reader knows, an empty
// content control) is one empty paragraph, as the writer and other programs have it: the tablet
// shows it, a tap there previews it, and a formula put there is saved in a paragraph of its own
// before the section properties, in a file LibreOffice reads.
TEST_F(Containers, ABodyWithNoParagraphIsOneEmptyParagraphToTapAndInsertInto) {
  ASSERT_TRUE(qbl::testing_support::has_libreoffice());
  const std::vector<std::pair<const char *, std::string>> bodies = {
      {"section only", ""},
      {"unknown element", "<w:p2><w:r><w:t>hidden</w:t></w:r></w:p2>"},
      {"empty control", "<w:sdt><w:sdtPr/><w:sdtContent></w:sdtContent></w:sdt>"},
  };
  for (const auto &[name, body] : bodies) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(start(body));
    const J m = model();
    ASSERT_EQ(m["blocks"].size(), 1u) << m.dump();
    const std::vector<J> paras = paragraphs(m);
    ASSERT_EQ(paras.size(), 1u) << m.dump();
    EXPECT_EQ(drawn(paras[0]), "");
    const J tap{{"para", paras[0]["pi"]}, {"index", 0}, {"revision", m["revision"]}};
    Reply located = call("POST", "/api/doc/locate", tap);
    ASSERT_EQ(located.status, 200) << located.body;
    EXPECT_EQ(located.j()["preview"], "");
    Reply put = call(
        "POST", "/api/mirror/insert",
        {{"latex", "x^2"}, {"para", paras[0]["pi"]}, {"index", 0}, {"revision", m["revision"]}});
    ASSERT_EQ(put.status, 200) << put.body;
    const std::vector<J> after = paragraphs(model());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(drawn(after[0]), "[math]");
    EXPECT_EQ(formulas_in_file(), 1);

    const std::string xml =
        qbl::zipfile::Reader(file().string()).read("word/document.xml").value_or("");
    const size_t math = xml.find("<m:oMath");
    ASSERT_NE(math, std::string::npos) << xml;
    size_t para = math;
    while (para != std::string::npos && para > 0) {
      para = xml.rfind("<w:p", para - 1);
      if (para != std::string::npos && (xml[para + 4] == '>' || xml[para + 4] == ' '))
        break;
    }
    ASSERT_NE(para, std::string::npos) << xml;
    EXPECT_GT(xml.find("</w:p>", para), math) << xml;
    EXPECT_LT(math, xml.find("<w:sectPr")) << xml;

    program_->stop();
    const auto lo = qbl::testing_support::libreoffice_convert(file(), "fodt", home_ / "lo");
    ASSERT_FALSE(lo.out.empty()) << lo.log;
    std::ifstream in(lo.out);
    const std::string fodt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(fodt.find("msup"), std::string::npos) << fodt.substr(0, 4000);
    program_.reset();
    if (!HasFailure())
      fs::remove_all(home_);
  }
}

} // namespace
