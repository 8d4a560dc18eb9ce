// Every kind of part the program reads from a .docx and a .pptx, made hostile one at a time in a
// file the test builds: a DTD declaring an entity that grows ten times a level nine levels deep,
// a part of 50 MB, and a metafile and a raster picture in a box of 16,000 pixels a side where the
// part holds pictures. For each file the built program opens it (the mirror answers) or refuses
// it in its own words, the desktop's GET /api/info answers within half a second throughout, and
// the program's peak memory stays within 400 MB. The figures of every row are printed.
#include "app/tests/attack.h"
#include "app/tests/bigdecks.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "docmirror/tests/metafile_build.h"
#include "support/tests/bilevel_png.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using qbl::testpng::bilevel_png;

namespace {

const std::string TOKEN(64, 'e');
constexpr long BUDGET_KB = 400 << 10;
constexpr double INFO_MS = 500;
constexpr std::size_t BIG = 50'000'000;

using Parts = std::map<std::string, std::string>;

const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string W = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
const std::string A = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
const std::string P = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
const std::string R =
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string rels(const std::string &inner) {
  return DECL +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         inner + "</Relationships>";
}
std::string rel(const std::string &id, const std::string &type, const std::string &target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + REL + type + "\" Target=\"" + target + "\"/>";
}

// A small EMF: a filled rectangle in a frame of 5 x 5 cm.
std::string emf() {
  return metafile_build::Emf(5000, 5000)
      .brush(1, 0x204080)
      .select(1)
      .rect(10, 10, 400, 300)
      .bytes();
}

// ---- the parts and how each is made hostile ----

// The text `unit` repeated before the last `before` of the part, until it holds `bytes`.
std::string grown(const std::string &part, const std::string &before, const std::string &unit,
                  std::size_t bytes = BIG) {
  const auto at = part.rfind(before);
  std::string out = part.substr(0, at);
  out.reserve(bytes + part.size());
  while (out.size() < bytes)
    out += unit;
  return out + part.substr(at);
}

// The part declaring an entity that holds a billion "lol"s once expanded, used in an attribute
// of its root and in its text.
std::string bombed(const std::string &part) {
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

const std::string RELS_UNIT = rel("rIdX", "image", "media/none.png");

// ---- a document ----

std::string docx_picture(const std::string &rid, long emu) {
  const std::string e = std::to_string(emu);
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"" + e + "\" cy=\"" + e +
         "\"/><wp:docPr id=\"1\" name=\"p\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"" +
         rid +
         "\"/></pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r>";
}

std::string docx_document(long picture_emu) {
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

Parts docx_parts() {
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

const std::vector<Kind> DOCX_KINDS = {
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

std::string shapes_part(const std::string &root, const std::string &shapes,
                        const std::string &after = "") {
  return DECL + "<p:" + root + " " + A + " " + R + " " + P +
         "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
         "</p:nvGrpSpPr><p:grpSpPr/>" +
         shapes + "</p:spTree></p:cSld>" + after + "</p:" + root + ">";
}

std::string text_shape(int id, const std::string &text) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"t\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off "
         "x=\"914400\" y=\"914400\"/><a:ext cx=\"4572000\" cy=\"914400\"/></a:xfrm><a:prstGeom "
         "prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p>"
         "<a:r><a:rPr lang=\"zh-CN\" sz=\"2400\"/><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

std::string picture_shape(int id, const std::string &rid, long emu) {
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

std::string pictures(long emu) {
  return picture_shape(20, "rIdPng", emu) + picture_shape(21, "rIdEmf", emu);
}

std::string slide_part(long picture_emu) {
  return shapes_part("sld", text_shape(2, "一页") + pictures(picture_emu));
}
std::string layout_part(long picture_emu) {
  return shapes_part("sldLayout", picture_emu ? pictures(picture_emu) : "");
}
std::string master_part(long picture_emu) {
  return shapes_part("sldMaster", picture_emu ? pictures(picture_emu) : "",
                     "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
                     "</p:sldLayoutIdLst>");
}

const std::string MEDIA_RELS =
    rel("rIdPng", "image", "../media/image1.png") + rel("rIdEmf", "image", "../media/image2.emf");

Parts pptx_parts() {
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

const std::string SHAPE_UNIT = text_shape(3, "很多形状");

const std::vector<Kind> PPTX_KINDS = {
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

std::vector<Row> rows() {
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

// The desktop page's /api/info, asked every 100 ms from this PC while the row runs (once at the
// least): the slowest answer, and how many did not come at all.
class InfoWatch {
public:
  explicit InfoWatch(int port)
      : thread_([this, port] {
          const std::string request =
              "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n";
          do {
            const auto e = qbl::attack::ask(port, request, "127.0.0.1", 3000);
            if (e.status == 200)
              slowest_ = std::max(slowest_.load(), e.ms);
            else
              ++failed_;
            ++asked_;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          } while (!stop_);
        }) {}
  ~InfoWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  double slowest() const { return slowest_; }
  int failed() const { return failed_; }
  int asked() const { return asked_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<double> slowest_{0};
  std::atomic<int> failed_{0}, asked_{0};
  std::thread thread_;
};

Reply tablet_get(int port, const std::string &path) {
  return raw(port, qbl::testhttp::tablet_request(port, "GET", path, TOKEN), "127.0.0.2");
}

// The route's answer once the program is no longer busy opening or building.
Reply settled(int port, const std::string &path) {
  Reply r = tablet_get(port, path);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       r.status == 503 && std::chrono::steady_clock::now() < until; r = tablet_get(port, path))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return r;
}

} // namespace

TEST(HostileParts, EveryPartOfADocumentOrADeckIsBoundedWhenTheProgramOpensIt) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.what);
    const fs::path home = qbl::testing_support::fresh_dir("qbl-hostile-parts");
    fs::create_directories(home / "officesim");
    const std::string file = row.deck ? "收到的演示.pptx" : "收到的文档.docx";
    {
      std::vector<qbl::zipfile::Member> members;
      for (auto &[name, data] : row.parts())
        members.push_back({name, std::move(data)});
      qbl::zipfile::write((home / "officesim" / file).string(), members);
    }
    std::ofstream(home / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    const auto start = std::chrono::steady_clock::now();
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    if (port == 0) {
      ADD_FAILURE() << "not ready in a minute\n"
                    << qbl::testprogram::read_log(home).substr(0, 3000);
      continue;
    }
    const double ready_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    InfoWatch info(port);

    // The program opened the file, or refused it, before it was ready: the mirror shows it, or
    // says there is nothing to show.
    const std::string log = qbl::testprogram::read_log(home);
    std::vector<Reply> replies;
    if (row.outcome == Outcome::opened) {
      for (const char *path : {row.deck ? "/api/ppt/state?wait=0" : "/api/doc/model",
                               row.deck ? "/api/ppt/image" : "/api/mirror/frame?w=1400"})
        replies.push_back(settled(port, path));
      // Each picture of the document as the tablet asks for it: shown, or not found.
      const std::regex key("\"key\": ?\"(m[0-9a-f]{16})\"");
      const std::string &model = replies.front().body;
      for (std::sregex_iterator it(model.begin(), model.end(), key), end; !row.deck && it != end;
           ++it) {
        const Reply picture = tablet_get(port, "/api/doc/image/" + (*it)[1].str());
        EXPECT_TRUE(picture.status == 200 || picture.code() == "not_found")
            << picture.status << " " << picture.body.substr(0, 300);
      }
    } else {
      replies.push_back(tablet_get(port, row.deck ? "/api/ppt/state?wait=0" : "/api/doc/model"));
    }
    info.stop();
    const long peak = qbl::testprogram::proc_status(program.pid(), "VmHWM");
    const char *outcome = "opened";
    if (row.outcome == Outcome::opened) {
      for (const Reply &r : replies)
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    } else {
      const std::string words =
          row.outcome == Outcome::damaged ? "文件已损坏：" : "文件太大，无法打开：";
      outcome = row.outcome == Outcome::damaged ? "refused, damaged" : "refused, too large";
      EXPECT_NE(log.find(words), std::string::npos) << log.substr(0, 3000);
      EXPECT_NE(log.find(file), std::string::npos);
      // Nothing of it is mirrored: the tablet is told why.
      EXPECT_EQ(replies.front().status, 409) << replies.front().body.substr(0, 300);
      EXPECT_EQ(replies.front().code(), "bad_xml") << replies.front().body.substr(0, 300);
      EXPECT_EQ(replies.front().j().value("hint", ""),
                row.outcome == Outcome::damaged ? "保存后重新打开文档再试"
                                                : "文档太大了，拆成几个小一点的文档再试");
    }
    std::printf("%-48s %-20s ready %5.1f s, /api/info slowest %5.0f ms (%d asked), peak %4ld MB\n",
                row.what.c_str(), outcome, ready_s, info.slowest(), info.asked(), peak >> 10);
    EXPECT_EQ(info.failed(), 0);
    EXPECT_LT(info.slowest(), INFO_MS) << "/api/info, ms";
    EXPECT_LT(peak, BUDGET_KB) << "peak memory, kB";
    EXPECT_EQ(tablet_get(port, "/api/info").status, 200) << "the program ended";
    EXPECT_EQ(program.stop(), 0);
    fs::remove_all(home);
  }
}

namespace {

// The program started on a home holding one file of these parts, ready; the file's name.
struct Started {
  fs::path home;
  std::unique_ptr<qbl::testprogram::Program> program;
  int port = 0;
};

Started start_with(const std::string &prefix, const std::string &file, const Parts &parts) {
  Started s;
  s.home = qbl::testing_support::fresh_dir(prefix);
  fs::create_directories(s.home / "officesim");
  std::vector<qbl::zipfile::Member> members;
  for (const auto &[name, data] : parts)
    members.push_back({name, data});
  qbl::zipfile::write((s.home / "officesim" / file).string(), members);
  std::ofstream(s.home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  s.program = std::make_unique<qbl::testprogram::Program>(s.home);
  s.port = s.program->wait_ready();
  return s;
}

Parts deck_of_size(const std::string &cx, const std::string &cy) {
  Parts p = pptx_parts();
  const std::string size = "<p:sldSz cx=\"12192000\" cy=\"6858000\"/>";
  std::string &pres = p["ppt/presentation.xml"];
  pres.replace(pres.find(size), size.size(), "<p:sldSz cx=\"" + cx + "\" cy=\"" + cy + "\"/>");
  return p;
}

// The pixel size of a PNG, from its header.
std::pair<long, long> png_size(const std::string &png) {
  auto be32 = [&](std::size_t at) {
    return long(std::uint8_t(png[at])) << 24 | long(std::uint8_t(png[at + 1])) << 16 |
           long(std::uint8_t(png[at + 2])) << 8 | long(std::uint8_t(png[at + 3]));
  };
  return png.size() > 24 && png.compare(1, 3, "PNG") == 0 ? std::pair{be32(16), be32(20)}
                                                          : std::pair{0L, 0L};
}

} // namespace

// The file format allows a slide of 1 to 56 inches a side: every such slide is mirrored, its
// picture scaled into the program's bounds. A side of no slide is a damaged file, refused as the
// program opens it, never an export that fails on every poll, and the tablet is told so.
TEST(HostileParts, ASlideOfAnyLegalSizeIsMirroredAndAnImpossibleOneRefusedAtOnce) {
  const struct {
    const char *what, *cx, *cy;
    long width, height; // of the slide's picture; 0 when the file is refused
  } cases[] = {
      {"1 in x 56 in", "914400", "51206400", 91, 5120},
      {"56 in x 1 in", "51206400", "914400", 1280, 22},
      {"zero", "0", "6858000", 0, 0},
      {"negative", "12192000", "-6858000", 0, 0},
      {"not a number", "NaN", "6858000", 0, 0},
      {"past 56 in", "12192000", "51206401", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Started s = start_with("qbl-slide-size", "尺寸.pptx", deck_of_size(c.cx, c.cy));
    ASSERT_GT(s.port, 0) << qbl::testprogram::read_log(s.home);
    const auto asked = std::chrono::steady_clock::now();
    Reply state = settled(s.port, "/api/ppt/state?wait=0");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(took, 10.0) << "the state answered after " << took << " s";
    if (c.width == 0) {
      EXPECT_EQ(state.status, 409) << state.body.substr(0, 300);
      EXPECT_EQ(state.code(), "bad_xml");
      const std::string log = qbl::testprogram::read_log(s.home);
      EXPECT_NE(log.find("文件已损坏："), std::string::npos) << log.substr(0, 3000);
    } else {
      ASSERT_EQ(state.status, 200) << state.body.substr(0, 300);
      EXPECT_DOUBLE_EQ(state.j()["w"].get<double>(), std::stod(c.cx) / 12700);
      EXPECT_DOUBLE_EQ(state.j()["h"].get<double>(), std::stod(c.cy) / 12700);
      Reply image = settled(s.port, "/api/ppt/image");
      ASSERT_EQ(image.status, 200);
      EXPECT_EQ(png_size(image.body), (std::pair{c.width, c.height}));
    }
    EXPECT_EQ(s.program->stop(), 0);
    fs::remove_all(s.home);
  }
}

// A deck of 10,000 slides (more than 20,000 parts) opens and is mirrored in bounded memory.
TEST(HostileParts, ADeckOfTenThousandSlidesIsMirrored) {
  constexpr int SLIDES = 10000;
  Parts p = pptx_parts();
  std::string ids, pres_rels, types;
  for (int i = 1; i <= SLIDES; ++i) {
    const std::string n = std::to_string(i);
    ids += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rIdS" + n + "\"/>";
    pres_rels += rel("rIdS" + n, "slide", "slides/slide" + n + ".xml");
    types += "<Override PartName=\"/ppt/slides/slide" + n +
             ".xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    p["ppt/slides/slide" + n + ".xml"] = shapes_part("sld", text_shape(2, "第 " + n + " 页"));
    p["ppt/slides/_rels/slide" + n + ".xml.rels"] =
        rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"));
  }
  auto put = [](std::string &part, const std::string &before, const std::string &what) {
    part.insert(part.rfind(before), what);
  };
  std::string &pres = p["ppt/presentation.xml"];
  pres.replace(pres.find("<p:sldId id=\"256\" r:id=\"rId2\"/>"), 31, "");
  put(pres, "</p:sldIdLst>", ids);
  std::string &prels = p["ppt/_rels/presentation.xml.rels"];
  prels.replace(prels.find(rel("rId2", "slide", "slides/slide1.xml")),
                rel("rId2", "slide", "slides/slide1.xml").size(), "");
  put(prels, "</Relationships>", pres_rels);
  put(p["[Content_Types].xml"], "</Types>", types);

  Started s = start_with("qbl-many-slides", "很多页.pptx", p);
  ASSERT_GT(s.port, 0) << qbl::testprogram::read_log(s.home);
  Reply state = settled(s.port, "/api/ppt/state?wait=0");
  ASSERT_EQ(state.status, 200) << state.body.substr(0, 300)
                               << qbl::testprogram::read_log(s.home).substr(0, 3000);
  EXPECT_EQ(state.j()["count"], SLIDES);
  EXPECT_EQ(settled(s.port, "/api/ppt/image").status, 200);
  const long peak = qbl::testprogram::proc_status(s.program->pid(), "VmHWM");
  std::printf("%d slides: peak %ld MB\n", SLIDES, peak >> 10);
  EXPECT_LT(peak, BUDGET_KB) << "peak memory, kB";
  EXPECT_EQ(s.program->stop(), 0);
  fs::remove_all(s.home);
}

namespace {

// The deck's parts with its one slide gone: a deck of no slides.
Parts deck_without_slides() {
  Parts p = pptx_parts();
  p.erase("ppt/slides/slide1.xml");
  p.erase("ppt/slides/_rels/slide1.xml.rels");
  auto cut = [](std::string &part, const std::string &what) {
    part.erase(part.find(what), what.size());
  };
  cut(p["ppt/presentation.xml"], "<p:sldId id=\"256\" r:id=\"rId2\"/>");
  cut(p["ppt/_rels/presentation.xml.rels"], rel("rId2", "slide", "slides/slide1.xml"));
  return p;
}

// The deck's one slide under another part name.
Parts deck_with_slide_named(const std::string &name) {
  Parts p = pptx_parts();
  p["ppt/slides/" + name] = p["ppt/slides/slide1.xml"];
  p["ppt/slides/_rels/" + name + ".rels"] = p["ppt/slides/_rels/slide1.xml.rels"];
  p.erase("ppt/slides/slide1.xml");
  p.erase("ppt/slides/_rels/slide1.xml.rels");
  for (auto *part : {&p["ppt/_rels/presentation.xml.rels"], &p["[Content_Types].xml"]}) {
    const auto at = part->find("slides/slide1.xml");
    part->replace(at, std::string("slides/slide1.xml").size(), "slides/" + name);
  }
  return p;
}

} // namespace

// A deck with nothing to show tells the tablet what it is, at once and every time it is asked:
// one without slides says so; a file the presentation program refused (a document renamed
// .pptx, a slide part numbered past any deck) is a damaged file, told as a refused document is.
TEST(HostileParts, ADeckWithNoSlideToShowSaysWhatItIsAtOnce) {
  const struct {
    const char *what;
    Parts parts;
    std::string code, message, hint;
  } cases[] = {
      {"no slides", deck_without_slides(), "slide_gone", "这个演示文稿里没有幻灯片",
       "先在 WPS 演示里新建一页幻灯片"},
      {"a .docx renamed .pptx", docx_parts(), "bad_xml", "这份文档暂时无法映射到平板",
       "保存后重新打开文档再试"},
      {"a slide part named slide99999999999.xml", deck_with_slide_named("slide99999999999.xml"),
       "bad_xml", "这份文档暂时无法映射到平板", "保存后重新打开文档再试"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Started s = start_with("qbl-no-slide", "讲义.pptx", c.parts);
    ASSERT_GT(s.port, 0) << qbl::testprogram::read_log(s.home);
    for (int asked = 0; asked < 3; ++asked) {
      // a poll that may wait: the answer comes as soon as the program knows it
      const Reply state = tablet_get(s.port, "/api/ppt/state?wait=2000");
      EXPECT_EQ(state.status, 409) << state.body.substr(0, 300);
      EXPECT_EQ(state.code(), c.code);
      EXPECT_EQ(state.j().value("error", ""), c.message);
      EXPECT_EQ(state.j().value("hint", ""), c.hint);
    }
    const std::string log = qbl::testprogram::read_log(s.home);
    if (c.code == "bad_xml") {
      EXPECT_NE(log.find("文件已损坏："), std::string::npos) << log.substr(0, 3000);
      EXPECT_EQ(log.find("（stoi）"), std::string::npos) << log.substr(0, 3000);
    }
    EXPECT_EQ(tablet_get(s.port, "/api/info").status, 200) << "the program ended";
    EXPECT_EQ(s.program->stop(), 0);
    fs::remove_all(s.home);
  }
}

// A small file of twelve pages that inflate to 8 MB of text boxes each: every page, turned to
// with /api/ppt/goto, answers its state and its picture, and the program holds only the pages
// it shows: its peak memory stays within 400 MB to the last page, and it still answers.
TEST(HostileParts, EveryPageOfADeckOfLargeSlidesIsMirroredInBoundedMemory) {
  constexpr int PAGES = 12;
  const fs::path home = qbl::testing_support::fresh_dir("qbl-large-slides");
  fs::create_directories(home / "officesim");
  qbl::testdecks::text_boxes_deck(home / "officesim" / "讲义.pptx", PAGES, 8'000'000);
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  long peak = 0;
  for (int page = 1; page <= PAGES; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const Reply state = settled(port, "/api/ppt/state?wait=2000");
    ASSERT_EQ(state.status, 200) << state.body.substr(0, 300);
    EXPECT_EQ(state.j()["slide"], page);
    EXPECT_EQ(settled(port, "/api/ppt/image").status, 200);
    peak = qbl::testprogram::proc_status(program.pid(), "VmHWM");
    std::printf("page %2d: peak %4ld MB\n", page, peak >> 10);
    // past the bound the pages still to come are not asked for
    ASSERT_LT(peak, BUDGET_KB) << "peak memory, kB";
    if (page < PAGES) {
      const Reply turned =
          raw(port, qbl::testhttp::tablet_request(port, "POST", "/api/ppt/goto", TOKEN, "{}"),
              "127.0.0.2");
      ASSERT_EQ(turned.status, 200) << turned.body.substr(0, 300);
    }
  }
  EXPECT_EQ(tablet_get(port, "/api/info").status, 200) << "the program ended";
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}
