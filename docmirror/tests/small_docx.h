#pragma once
// Small .docx files for the position tests, written as a writer saves them: paragraphs with
// fields shown as their result, a table, pictures that float or lie behind the text.
#include "support/zipfile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qbl::smalldocx {

inline std::string p(const std::string &inner) { return "<w:p>" + inner + "</w:p>"; }
inline std::string t(const std::string &s) {
  return "<w:r><w:t xml:space=\"preserve\">" + s + "</w:t></w:r>";
}
// A field's begin, separate or end mark, and a piece of its code, each in a run of its own.
inline std::string mark(const std::string &kind) {
  return "<w:r><w:fldChar w:fldCharType=\"" + kind + "\"/></w:r>";
}
inline std::string code(const std::string &text) {
  return "<w:r><w:instrText xml:space=\"preserve\">" + text + "</w:instrText></w:r>";
}
// A field of begin, code, separate, result and end marks; the result's own runs, or a run of
// its text.
inline std::string field_of(const std::string &code_runs, const std::string &result_runs) {
  return mark("begin") + code_runs + mark("separate") + result_runs + mark("end");
}
inline std::string field(const std::string &code_text, const std::string &result) {
  return field_of(code(code_text), t(result));
}
// IF { PAGE } = 1 "一" "多": a field in another's code; the writer shows the IF's result alone.
inline std::string if_page_field() {
  return field_of(code(" IF ") + field(" PAGE ", "7") + code(" = 1 \"一\" \"多\" "), t("多"));
}
// A table of contents' entry: a link whose result holds the heading's text and a PAGEREF field
// showing its page.
inline std::string toc_entry(const std::string &heading, const std::string &page) {
  return field_of(code(" HYPERLINK \\l \"_Toc1\" "),
                  t(heading) + field(" PAGEREF _Toc1 \\h ", page));
}
// A table of contents over the headings' texts, one field over several paragraphs in the content
// control both programs put it in. As LibreOffice writes it: the field's code and separator
// before the first entry, its end mark after the last, the page numbers as text, each entry in
// a link when links.
inline std::string libreoffice_toc(const std::vector<std::string> &headings, bool links) {
  const std::string style =
      links ? "<w:rPr><w:rStyle w:val=\"InternetLink\"/></w:rPr>" : "<w:rPr></w:rPr>";
  std::string out = "<w:sdt><w:sdtPr><w:docPartObj><w:docPartGallery w:val=\"Table of "
                    "Contents\"/><w:docPartUnique w:val=\"true\"/></w:docPartObj></w:sdtPr>"
                    "<w:sdtContent><w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t>目录"
                    "</w:t></w:r></w:p>";
  for (size_t i = 0; i < headings.size(); ++i) {
    out += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:bidi w:val=\"0\"/><w:jc "
           "w:val=\"left\"/><w:rPr></w:rPr></w:pPr>";
    if (i == 0)
      out += "<w:r><w:fldChar w:fldCharType=\"begin\"></w:fldChar></w:r><w:r>" + style +
             "<w:instrText xml:space=\"preserve\"> TOC \\f \\o &quot;1-3&quot; "
             "\\h</w:instrText></w:r><w:r>" +
             style + "<w:fldChar w:fldCharType=\"separate\"/></w:r>";
    const std::string entry = "<w:r>" + style + "<w:t>" + headings[i] + "</w:t></w:r><w:r>" +
                              style + "<w:tab/><w:t>1</w:t></w:r>";
    out += links ? "<w:hyperlink w:anchor=\"__RefHeading___Toc" + std::to_string(i + 1) + "_1\">" +
                       entry + "</w:hyperlink>"
                 : entry;
    if (i + 1 == headings.size())
      out += "<w:r>" + style + "<w:fldChar w:fldCharType=\"end\"/></w:r>";
    out += "</w:p>";
  }
  return out + "</w:sdtContent></w:sdt>";
}
// As Word writes it: each page number a PAGEREF field to the heading's bookmark, the entry in a
// link when links, the end mark in a paragraph of its own after the last entry.
inline std::string word_toc(const std::vector<std::string> &headings, bool links) {
  const std::string hidden = "<w:rPr><w:noProof/><w:webHidden/></w:rPr>";
  std::string out = "<w:sdt><w:sdtPr><w:id w:val=\"-1403292127\"/><w:docPartObj>"
                    "<w:docPartGallery w:val=\"Table of Contents\"/><w:docPartUnique/>"
                    "</w:docPartObj></w:sdtPr><w:sdtEndPr><w:rPr><w:b/><w:bCs/></w:rPr>"
                    "</w:sdtEndPr><w:sdtContent><w:p><w:pPr><w:pStyle w:val=\"TOC\"/></w:pPr>"
                    "<w:r><w:rPr><w:lang w:val=\"zh-CN\"/></w:rPr><w:t>目录</w:t></w:r></w:p>";
  for (size_t i = 0; i < headings.size(); ++i) {
    const std::string bookmark = "_Toc15" + std::to_string(i + 1);
    out += "<w:p><w:pPr><w:pStyle w:val=\"TOC1\"/><w:tabs><w:tab w:val=\"right\" "
           "w:leader=\"dot\" w:pos=\"8296\"/></w:tabs><w:rPr><w:noProof/></w:rPr></w:pPr>";
    if (i == 0)
      out += std::string("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText "
                         "xml:space=\"preserve\"> TOC \\o \"1-3\" ") +
             (links ? "\\h " : "") +
             "\\z \\u </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>";
    const std::string entry =
        "<w:r><w:rPr>" + std::string(links ? "<w:rStyle w:val=\"a3\"/>" : "") +
        "<w:noProof/></w:rPr><w:t>" + headings[i] + "</w:t></w:r><w:r>" + hidden +
        "<w:tab/></w:r><w:r>" + hidden + "<w:fldChar w:fldCharType=\"begin\"/></w:r><w:r>" +
        hidden + "<w:instrText xml:space=\"preserve\"> PAGEREF " + bookmark +
        " \\h </w:instrText></w:r><w:r>" + hidden + "</w:r><w:r>" + hidden +
        "<w:fldChar w:fldCharType=\"separate\"/></w:r><w:r>" + hidden + "<w:t>1</w:t></w:r><w:r>" +
        hidden + "<w:fldChar w:fldCharType=\"end\"/></w:r>";
    out += links ? "<w:hyperlink w:anchor=\"" + bookmark + "\" w:history=\"1\">" + entry +
                       "</w:hyperlink>"
                 : entry;
    out += "</w:p>";
  }
  return out + "<w:p><w:r><w:rPr><w:b/><w:bCs/><w:noProof/><w:lang w:val=\"zh-CN\"/></w:rPr>"
               "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p></w:sdtContent></w:sdt>";
}
// As Word writes it when its gallery is not used: the same TOC field over the entries' and the
// end mark's paragraphs, in no content control.
inline std::string bare_toc(const std::vector<std::string> &headings, bool links) {
  const std::string sdt = word_toc(headings, links);
  const std::string open = "<w:sdtContent>", close = "</w:sdtContent>";
  const size_t from = sdt.find("</w:p>", sdt.find(open)) + 6; // after the 目录 paragraph
  return sdt.substr(from, sdt.rfind(close) - from);
}
inline std::string simple_field(const std::string &code, const std::string &result) {
  return "<w:fldSimple w:instr=\"" + code + "\">" + t(result) + "</w:fldSimple>";
}
inline std::string table(const std::string &a, const std::string &b) {
  auto cell = [](const std::string &text) {
    return "<w:tc><w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr>" +
           p(text.empty() ? "" : t(text)) + "</w:tc>";
  };
  return "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol "
         "w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid><w:tr>" +
         cell(a) + cell(b) + "</w:tr></w:tbl>";
}
// The picture rIdPic, square, 30 pt unless said, in a run of its own: the inline or anchor
// element opened, what goes before its size and after it (the wrap), and the element closed.
inline std::string picture_run(const std::string &open, const std::string &position,
                               const std::string &wrap, const std::string &close,
                               double size_pt = 30) {
  const std::string emu = std::to_string(static_cast<long>(size_pt * 12700));
  return "<w:r><w:drawing>" + open + position + "<wp:extent cx=\"" + emu + "\" cy=\"" + emu +
         "\"/>" + wrap +
         "<wp:docPr id=\"1\" name=\"p1\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:nvPicPr>"
         "<pic:cNvPr id=\"1\" name=\"p1\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip "
         "r:embed=\"rIdPic\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr>"
         "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" +
         emu + "\" cy=\"" + emu +
         "\"/></a:xfrm>"
         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>"
         "</a:graphic>" +
         close + "</w:drawing></w:r>";
}
inline std::string inline_picture() { return picture_run("<wp:inline>", "", "", "</wp:inline>"); }
// Anchored, with the wrap and the anchor's own attributes given; at x points right of the
// column's left edge, at the paragraph's top.
inline std::string anchored_picture(const std::string &anchor_attrs, const std::string &wrap,
                                    double size_pt = 30, double x_pt = 0) {
  return picture_run(
      "<wp:anchor " + anchor_attrs +
          " distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\" simplePos=\"0\" "
          "relativeHeight=\"1\" locked=\"0\" layoutInCell=\"1\" allowOverlap=\"1\">",
      "<wp:simplePos x=\"0\" y=\"0\"/><wp:positionH relativeFrom=\"column\"><wp:posOffset>" +
          std::to_string(static_cast<long>(x_pt * 12700)) +
          "</wp:posOffset></wp:positionH><wp:positionV relativeFrom=\"paragraph\"><wp:posOffset>0"
          "</wp:posOffset></wp:positionV>",
      wrap, "</wp:anchor>", size_pt);
}

// Writes the package: the body, a picture part for rIdPic (the fixtures' red.png), and any
// further parts (a footnotes part) as given.
inline void write(const std::filesystem::path &path, const std::string &body,
                  const std::vector<std::pair<std::string, std::string>> &parts = {}) {
  std::ifstream png(std::filesystem::path(QBL_SOURCE_DIR) / "docmirror/tests/fixtures/red.png",
                    std::ios::binary);
  std::stringstream pic;
  pic << png.rdbuf();
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>" +
      body +
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" "
      "w:bottom=\"1440\" w:left=\"1800\"/></w:sectPr></w:body></w:document>";
  std::vector<zipfile::Member> members{
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
       "Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
       "ContentType=\"image/png\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml", doc},
      {"word/_rels/document.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rIdPic\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/image\" Target=\"media/pic.png\"/></Relationships>"},
      {"word/media/pic.png", pic.str()}};
  for (const auto &[name, data] : parts)
    members.emplace_back(name, data);
  zipfile::write(path.string(), members);
}

} // namespace qbl::smalldocx
