#pragma once
// Every kind of part the program reads from a .docx and a .pptx, made hostile one at a time: a
// DTD declaring an entity that grows ten times a level nine levels deep, a part of 50 MB, and a
// metafile and a raster picture in a box of 16,000 pixels a side where the part holds pictures.
// Each row is a file's parts and what the program does with it. Shared by the program's test and
// its benchmark.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "docmirror/tests/metafile_build.h"
#include "support/tests/bilevel_png.h"
#include "support/zipfile.h"

namespace qbl::hostileparts {

using qbl::testpng::bilevel_png;

constexpr std::size_t BIG = 50'000'000;

using Parts = std::map<std::string, std::string>;

inline const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline const std::string W =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
inline const std::string A = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
inline const std::string P =
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
inline const std::string R =
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
inline const std::string REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

inline std::string rels(const std::string &inner) {
  return DECL +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         inner + "</Relationships>";
}
inline std::string rel(const std::string &id, const std::string &type, const std::string &target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + REL + type + "\" Target=\"" + target + "\"/>";
}

// A small EMF: a filled rectangle in a frame of 5 x 5 cm.
inline std::string emf() {
  return metafile_build::Emf(5000, 5000)
      .brush(1, 0x204080)
      .select(1)
      .rect(10, 10, 400, 300)
      .bytes();
}

// ---- the parts and how each is made hostile ----

// The text `unit` repeated before the last `before` of the part, until it holds `bytes`.
inline std::string grown(const std::string &part, const std::string &before,
                         const std::string &unit, std::size_t bytes = BIG) {
  const auto at = part.rfind(before);
  std::string out = part.substr(0, at);
  out.reserve(bytes + part.size());
  while (out.size() < bytes)
    out += unit;
  return out + part.substr(at);
}

// The part declaring an entity that holds a billion "lol"s once expanded, used in an attribute
// of its root and in its text.
inline std::string bombed(const std::string &part) {
  std::string dtd = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k)
      dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  std::string out = part;
  out.insert(out.rfind("</"), "&l9;");
  const auto decl_end = out.rfind("<?xml", 0) == 0 ? out.find("?>") + 2 : 0;
  const auto root_name_end = out.find_first_of(" />", out.find('<', decl_end));
  out.insert(root_name_end, " bomb=\"&l9;\"");
  return out.insert(decl_end, dtd);
}

// What a kind of part is: its name in the package and the unit a 50 MB one repeats where.
struct Kind {
  std::string what, name, before, unit;
};

inline const std::string RELS_UNIT = rel("rIdX", "image", "media/none.png");

// ---- a document ----

inline std::string docx_picture(const std::string &rid, long emu) {
  const std::string e = std::to_string(emu);
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"" + e + "\" cy=\"" + e +
         "\"/><wp:docPr id=\"1\" name=\"p\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"" +
         rid +
         "\"/></pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r>";
}

inline std::string docx_document(long picture_emu) {
  return DECL + "<w:document " + W + " " + A + " " + R +
         " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>"
         "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>收到的文档</w:t></w:r></w:p>"
         "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"
         "<w:r><w:t>第一条</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r>"
         "<w:commentRangeStart w:id=\"0\"/><w:r><w:t>批注处</w:t></w:r><w:commentRangeEnd "
         "w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r></w:p><w:p>" +
         docx_picture("rIdPng", picture_emu) + docx_picture("rIdEmf", picture_emu) +
         "</w:p></w:body></w:document>";
}

inline Parts docx_parts() {
  return {
      {"[Content_Types].xml",
       DECL + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
              "Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
              "ContentType=\"image/png\"/><Default Extension=\"emf\" "
              "ContentType=\"image/x-emf\"/><Override PartName=\"/word/document.xml\" "
              "ContentType=\"application/"
              "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "word/document.xml"))},
      {"word/document.xml", docx_document(914400)},
      {"word/_rels/document.xml.rels",
       rels(rel("rId1", "styles", "styles.xml") + rel("rId2", "numbering", "numbering.xml") +
            rel("rId3", "footnotes", "footnotes.xml") + rel("rId4", "comments", "comments.xml") +
            rel("rId5", "settings", "settings.xml") + rel("rId6", "theme", "theme/theme1.xml") +
            rel("rIdPng", "image", "media/image1.png") +
            rel("rIdEmf", "image", "media/image2.emf"))},
      {"word/styles.xml",
       DECL + "<w:styles " + W +
           "><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"21\"/></w:rPr></w:rPrDefault>"
           "</w:docDefaults><w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name "
           "w:val=\"heading 1\"/><w:rPr><w:sz w:val=\"32\"/></w:rPr></w:style></w:styles>"},
      {"word/numbering.xml",
       DECL + "<w:numbering " + W +
           "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
           "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum>"
           "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>"},
      {"word/footnotes.xml", DECL + "<w:footnotes " + W +
                                 "><w:footnote w:id=\"1\"><w:p><w:r><w:t>脚注</w:t></w:r></w:p>"
                                 "</w:footnote></w:footnotes>"},
      {"word/comments.xml",
       DECL + "<w:comments " + W +
           "><w:comment w:id=\"0\" w:author=\"审阅\"><w:p><w:r><w:t>批注</w:t></w:r></w:p>"
           "</w:comment></w:comments>"},
      {"word/settings.xml",
       DECL + "<w:settings " + W + "><w:defaultTabStop w:val=\"420\"/></w:settings>"},
      {"word/theme/theme1.xml",
       DECL + "<a:theme " + A +
           " name=\"主题\"><a:themeElements><a:clrScheme name=\"c\"/></a:themeElements>"
           "</a:theme>"},
      {"word/media/image1.png", bilevel_png(16, 16, '\x0f')},
      {"word/media/image2.emf", emf()},
  };
}

inline const std::vector<Kind> DOCX_KINDS = {
    {"content types", "[Content_Types].xml", "</Types>",
     "<Override PartName=\"/word/none.xml\" ContentType=\"application/xml\"/>"},
    {"package relationships", "_rels/.rels", "</Relationships>", RELS_UNIT},
    {"part relationships", "word/_rels/document.xml.rels", "</Relationships>", RELS_UNIT},
    {"styles", "word/styles.xml", "</w:styles>",
     "<w:style w:type=\"paragraph\" w:styleId=\"S9\"><w:name w:val=\"s9\"/><w:basedOn "
     "w:val=\"Heading1\"/><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>"},
    {"numbering", "word/numbering.xml", "<w:num ",
     "<w:abstractNum w:abstractNumId=\"9\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt "
     "w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl></w:abstractNum>"},
    {"footnotes", "word/footnotes.xml", "</w:footnotes>",
     "<w:footnote w:id=\"9\"><w:p><w:r><w:t>脚注的文字</w:t></w:r></w:p></w:footnote>"},
    {"comments", "word/comments.xml", "</w:comments>",
     "<w:comment w:id=\"9\" w:author=\"审阅\"><w:p><w:r><w:t>批注的文字</w:t></w:r></w:p>"
     "</w:comment>"},
    {"settings", "word/settings.xml", "</w:settings>", "<w:defaultTabStop w:val=\"420\"/>"},
    {"theme", "word/theme/theme1.xml", "</a:themeElements>", "<a:fontScheme name=\"f\"/>"},
};

// ---- a deck: the shipped template's theme with a master, a layout and a slide of our own ----

inline std::string shapes_part(const std::string &root, const std::string &shapes,
                               const std::string &after = "") {
  return DECL + "<p:" + root + " " + A + " " + R + " " + P +
         "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
         "</p:nvGrpSpPr><p:grpSpPr/>" +
         shapes + "</p:spTree></p:cSld>" + after + "</p:" + root + ">";
}

inline std::string text_shape(int id, const std::string &text) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"t\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off "
         "x=\"914400\" y=\"914400\"/><a:ext cx=\"4572000\" cy=\"914400\"/></a:xfrm><a:prstGeom "
         "prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p>"
         "<a:r><a:rPr lang=\"zh-CN\" sz=\"2400\"/><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

inline std::string picture_shape(int id, const std::string &rid, long emu) {
  const std::string e = std::to_string(emu);
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"图片\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"" +
         rid +
         "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm><a:off "
         "x=\"0\" y=\"0\"/><a:ext cx=\"" +
         e + "\" cy=\"" + e +
         "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
         "</p:spPr></p:pic>";
}

inline std::string pictures(long emu) {
  return picture_shape(20, "rIdPng", emu) + picture_shape(21, "rIdEmf", emu);
}

inline std::string slide_part(long picture_emu) {
  return shapes_part("sld", text_shape(2, "一页") + pictures(picture_emu));
}
inline std::string layout_part(long picture_emu) {
  return shapes_part("sldLayout", picture_emu ? pictures(picture_emu) : "");
}
inline std::string master_part(long picture_emu) {
  return shapes_part("sldMaster", picture_emu ? pictures(picture_emu) : "",
                     "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
                     "</p:sldLayoutIdLst>");
}

inline const std::string MEDIA_RELS =
    rel("rIdPng", "image", "../media/image1.png") + rel("rIdEmf", "image", "../media/image2.emf");

inline Parts pptx_parts() {
  std::string theme;
  {
    qbl::zipfile::Reader t(std::string(QBL_SOURCE_DIR) + "/web/template.pptx");
    theme = *t.read("ppt/theme/theme1.xml");
  }
  const std::string ct = "application/vnd.openxmlformats-officedocument.presentationml.";
  auto override_of = [&](const std::string &part, const std::string &type) {
    return "<Override PartName=\"/ppt/" + part + "\" ContentType=\"" + ct + type + "\"/>";
  };
  return {
      {"[Content_Types].xml",
       DECL +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
           "Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
           "ContentType=\"image/png\"/><Default Extension=\"emf\" "
           "ContentType=\"image/x-emf\"/>" +
           override_of("presentation.xml", "presentation.main+xml") +
           override_of("slides/slide1.xml", "slide+xml") +
           override_of("slideLayouts/slideLayout1.xml", "slideLayout+xml") +
           override_of("slideMasters/slideMaster1.xml", "slideMaster+xml") +
           "<Override PartName=\"/ppt/theme/theme1.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/></Types>"},
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml"))},
      {"ppt/presentation.xml",
       DECL + "<p:presentation " + A + " " + R + " " + P +
           "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
           "</p:sldMasterIdLst><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst>"
           "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
           "</p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       rels(rel("rId1", "slideMaster", "slideMasters/slideMaster1.xml") +
            rel("rId2", "slide", "slides/slide1.xml") + rel("rId3", "theme", "theme/theme1.xml"))},
      {"ppt/slides/slide1.xml", slide_part(914400)},
      {"ppt/slides/_rels/slide1.xml.rels",
       rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") + MEDIA_RELS)},
      {"ppt/slideLayouts/slideLayout1.xml", layout_part(0)},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       rels(rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml") + MEDIA_RELS)},
      {"ppt/slideMasters/slideMaster1.xml", master_part(0)},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
            rel("rId2", "theme", "../theme/theme1.xml") + MEDIA_RELS)},
      {"ppt/theme/theme1.xml", theme},
      {"ppt/media/image1.png", bilevel_png(16, 16, '\x0f')},
      {"ppt/media/image2.emf", emf()},
  };
}

inline const std::string SHAPE_UNIT = text_shape(3, "很多形状");

inline const std::vector<Kind> PPTX_KINDS = {
    {"content types", "[Content_Types].xml", "</Types>",
     "<Override PartName=\"/ppt/none.xml\" ContentType=\"application/xml\"/>"},
    {"package relationships", "_rels/.rels", "</Relationships>", RELS_UNIT},
    {"presentation", "ppt/presentation.xml", "</p:sldIdLst>",
     "<p:sldId id=\"256\" r:id=\"rId2\"/>"},
    {"presentation relationships", "ppt/_rels/presentation.xml.rels", "</Relationships>",
     RELS_UNIT},
    {"slide", "ppt/slides/slide1.xml", "</p:spTree>", SHAPE_UNIT},
    {"slide relationships", "ppt/slides/_rels/slide1.xml.rels", "</Relationships>", RELS_UNIT},
    {"layout", "ppt/slideLayouts/slideLayout1.xml", "</p:spTree>", SHAPE_UNIT},
    {"layout relationships", "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "</Relationships>",
     RELS_UNIT},
    {"master", "ppt/slideMasters/slideMaster1.xml", "</p:spTree>", SHAPE_UNIT},
    {"master relationships", "ppt/slideMasters/_rels/slideMaster1.xml.rels", "</Relationships>",
     RELS_UNIT},
    {"theme", "ppt/theme/theme1.xml", "</a:themeElements>", "<a:fontScheme name=\"f\"/>"},
};

// ---- the rows ----

enum class Outcome { opened, damaged, too_large };

struct Row {
  std::string what;
  bool deck;
  std::function<Parts()> parts;
  Outcome outcome;
};

inline std::vector<Row> rows() {
  std::vector<Row> out;
  for (bool deck : {false, true}) {
    const auto &kinds = deck ? PPTX_KINDS : DOCX_KINDS;
    const auto base = deck ? pptx_parts : docx_parts;
    const std::string file = deck ? ".pptx " : ".docx ";
    std::vector<Kind> bombs = kinds;
    if (!deck)
      bombs.push_back({"document", "word/document.xml", "", ""});
    for (const Kind &k : bombs)
      out.push_back({file + k.what + ": entity bomb", deck,
                     [base, k] {
                       Parts p = base();
                       p[k.name] = bombed(p[k.name]);
                       return p;
                     },
                     Outcome::damaged});
    for (const Kind &k : kinds)
      out.push_back({file + k.what + ": 50 MB", deck,
                     [base, k] {
                       Parts p = base();
                       p[k.name] = grown(p[k.name], k.before, k.unit);
                       return p;
                     },
                     Outcome::too_large});
    const std::string media = deck ? "ppt/media/image1.png" : "word/media/image1.png";
    out.push_back({file + "media: 50 MB", deck,
                   [base, media] {
                     Parts p = base();
                     p[media] = bilevel_png(16, 16, '\x0f') + std::string(BIG, '\0');
                     return p;
                   },
                   Outcome::opened});
  }
  // Pictures in a box of 16,000 pixels a side (at 96 dpi), a large raster among them.
  constexpr long HUGE_BOX = 16000L * 9525;
  auto huge = [](Parts p, const std::string &name, const std::string &text) {
    p[name] = text;
    p[name.find("ppt/") == 0 ? "ppt/media/image1.png" : "word/media/image1.png"] =
        bilevel_png(12000, 12000, '\x0f');
    return p;
  };
  out.push_back({".docx document: pictures in a huge box", false,
                 [=] { return huge(docx_parts(), "word/document.xml", docx_document(HUGE_BOX)); },
                 Outcome::opened});
  out.push_back({".pptx slide: pictures in a huge box", true,
                 [=] { return huge(pptx_parts(), "ppt/slides/slide1.xml", slide_part(HUGE_BOX)); },
                 Outcome::opened});
  out.push_back({".pptx layout: pictures in a huge box", true,
                 [=] {
                   return huge(pptx_parts(), "ppt/slideLayouts/slideLayout1.xml",
                               layout_part(HUGE_BOX));
                 },
                 Outcome::opened});
  out.push_back({".pptx master: pictures in a huge box", true,
                 [=] {
                   return huge(pptx_parts(), "ppt/slideMasters/slideMaster1.xml",
                               master_part(HUGE_BOX));
                 },
                 Outcome::opened});
  return out;
}

inline Parts deck_of_size(const std::string &cx, const std::string &cy) {
  Parts p = pptx_parts();
  const std::string size = "<p:sldSz cx=\"12192000\" cy=\"6858000\"/>";
  std::string &pres = p["ppt/presentation.xml"];
  pres.replace(pres.find(size), size.size(), "<p:sldSz cx=\"" + cx + "\" cy=\"" + cy + "\"/>");
  return p;
}

} // namespace qbl::hostileparts
