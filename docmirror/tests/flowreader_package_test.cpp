/*
 * Checks how package text becomes parts, relationships, pictures and blocks. parse first takes in
 * the package without its body and then reads the body a block at a time; where the XML is damaged
 * it falls back to one whole tree in recovering mode. The whole-tree Package constructor is
 * therefore the measure for the stream tests: both readings must give the same blocks, binaries
 * and log lines. Tests that expect a refusal check the words the user gets as well as the error
 * code.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"
#include "foundation/userfaults.h"

namespace qbl::flowreader {
namespace {

using testing::para;
using testing::Pkg;
using testing::Recorder;

const std::string P = "<w:p><w:r><w:t>x</w:t></w:r></w:p>";

// A sound package must log nothing, since the tests below take the log lines as proof of which
// path the reader took.
TEST(FlowreaderPackage, WellFormedPackageParsesWithoutLogLines) {
  Recorder rec;
  Pkg pkg{P + P};
  auto r = parse(pkg.str(), {}, rec.services());
  EXPECT_EQ(r.blocks.size(), 2u);
  EXPECT_TRUE(rec.lines.empty());
}

// The w:sdt is still open when its paragraph closes, so the strict parse fails and the text is
// parsed again in recovering mode. That costs one warning, and the text before the damage is kept.
TEST(FlowreaderPackage, UnclosedElementIsReadInRecoveringMode) {
  Recorder rec;
  std::string xml = Pkg("<w:p><w:r><w:t>kept</w:t></w:r><w:sdt></w:p>" + P).str();
  auto r = parse(xml, {}, rec.services());
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].first, LogLevel::Warning);
  EXPECT_EQ(rec.lines[0].second.rfind("文档 XML 不是良构的（", 0), 0u);
  EXPECT_NE(rec.lines[0].second.find("改用容错模式重新解析"), std::string::npos);
  ASSERT_FALSE(r.blocks.empty());
  EXPECT_EQ(para(r.blocks, 0).items.at(0).s, "kept");
}

// Badly nested XML can be recovered from, a missing root cannot: none of the three inputs holds an
// element, so even the second parse has no tree to give.
TEST(FlowreaderPackage, NoRootRaisesNotReadyBadXml) {
  for (std::string bad : {"", "just text", "<!-- only a comment -->"}) {
    Recorder rec;
    try {
      parse(bad, {}, rec.services());
      FAIL() << "no error for: " << bad;
    } catch (const userfaults::NotReady &e) {
      EXPECT_EQ(e.code(), "bad_xml");
      EXPECT_EQ(e.message(), "这份文档暂时无法映射到平板");
      EXPECT_EQ(e.hint(), "保存后重新打开文档再试");
      EXPECT_EQ(e.status(), 409);
    }
    ASSERT_FALSE(rec.lines.empty());
    EXPECT_EQ(rec.lines.back().second.rfind("容错解析也失败：", 0), 0u);
  }
}

// Entities come only from a DTD, which no package holds: one that declares it cannot be mirrored,
// in the words of a document that does not parse, and none of it is read.
TEST(FlowreaderPackage, APackageDeclaringADtdIsRefused) {
  // The package text opens with an XML declaration of 38 characters. substr drops it because a
  // declaration may stand only at the very start, and the DOCTYPE has to come between it and the
  // root.
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE pkg:package [<!ENTITY e \"BOOM\">]>" +
                    Pkg("<w:p><w:r><w:t>a&e;b</w:t></w:r></w:p>").str().substr(38);
  Recorder rec;
  try {
    parse(xml, {}, rec.services());
    FAIL() << "parsed";
  } catch (const userfaults::NotReady &e) {
    EXPECT_EQ(e.code(), "bad_xml");
    EXPECT_EQ(e.message(), "这份文档暂时无法映射到平板");
    EXPECT_EQ(e.hint(), "保存后重新打开文档再试");
  }
  // The log names the declaration as the cause, so this refusal can be told apart from a parse
  // that failed for some other reason.
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_NE(rec.lines.back().second.find("容错解析也失败：document type declaration"),
            std::string::npos);
}

// Well-formed XML whose root is not a package is no error: it simply holds no parts. With no
// document there is no body, so not even the one empty paragraph is made, and the page figures are
// 0.
TEST(FlowreaderPackage, BareDocumentRootGivesEmptyPackage) {
  std::string xml =
      "<w:document " + std::string(testing::NS) + "><w:body>" + P + "</w:body></w:document>";
  auto r = parse(xml, {}, Recorder().services());
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_EQ(r.content->pkg->parts.size(), 0u);
  EXPECT_EQ(r.content->pkg->document, nullptr);
  EXPECT_EQ(r.content->com_paragraphs, 0);
  EXPECT_EQ(r.text_width, 0.0);
  EXPECT_EQ(r.text_height, 0.0);
}

// One part counts as binary or as XML, not both. Empty binary data does not claim the part, so
// /xmlonly gets its tree, while broken base64 costs only that one part and a debug line.
TEST(FlowreaderPackage, BinaryDataWinsAndBrokenBase64IsSkipped) {
  Recorder rec;
  Pkg pkg;
  pkg.with_document = false;
  // The line break inside the first text is ignored and it decodes to hello. The second has five
  // characters, one more than a group of four, and cannot be decoded.
  pkg.media = {{"/word/media/a.png", "aGVs\nbG8="}, {"/word/media/bad.png", "aGVsb"}};
  std::string xml = pkg.str();
  // A part with both binary data and XML data counts as binary only.
  xml.insert(xml.find("</pkg:package>"),
             "<pkg:part pkg:name=\"/both\"><pkg:binaryData>eA==</pkg:binaryData>"
             "<pkg:xmlData><x/></pkg:xmlData></pkg:part>"
             "<pkg:part pkg:name=\"/xmlonly\"><pkg:binaryData></pkg:binaryData>"
             "<pkg:xmlData><y/></pkg:xmlData></pkg:part>");
  Package p(xml, rec.services());
  ASSERT_EQ(p.binaries.size(), 2u);
  EXPECT_EQ(p.binaries[0].first, "/word/media/a.png");
  EXPECT_EQ(*p.binaries[0].second, "hello");
  EXPECT_EQ(p.binaries[1].first, "/both");
  EXPECT_EQ(p.part("/both"), nullptr);
  EXPECT_NE(p.part("/xmlonly"), nullptr);
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].first, LogLevel::Debug);
  EXPECT_EQ(rec.lines[0].second, "媒体部件 /word/media/bad.png 的 base64 解不开，跳过");
}

// Blanks are skipped and text after the padding is ignored. Empty input is a success with no
// bytes, which is not the same as the unset result of a failure.
TEST(FlowreaderPackage, LenientBase64) {
  using detail::b64decode_lenient;
  EXPECT_EQ(b64decode_lenient("aGVs bG8=").value(), "hello");
  EXPECT_EQ(b64decode_lenient("aGVsbG8=trailing").value(), "hello");
  EXPECT_EQ(b64decode_lenient("").value(), "");
  EXPECT_FALSE(b64decode_lenient("aGVsbG8")); // missing padding
  EXPECT_FALSE(b64decode_lenient("aGVsb"));   // one more than a multiple of four
  EXPECT_FALSE(b64decode_lenient("aGV\xc3\xa9sbG8="));
}

// A target is read relative to /word/ unless it starts with a slash, so r1 and r2 name different
// parts though the file name is the same. r6 points to /word/media/dup.png, which does not exist;
// the lookup then goes by file name and takes the first match in the package, /a/dup.png.
TEST(FlowreaderPackage, RelationshipsAndMediaResolution) {
  Pkg pkg;
  pkg.rels = {{"r1", "media/image1.png"},
              {"r2", "/media/image1.png"},
              {"r3", "../media/only.png"},
              {"", "media/x.png"},
              {"r5", ""},
              {"r6", "media/dup.png"}};
  pkg.media = {{"/word/media/image1.png", "YQ=="},
               {"/media/image1.png", "Yg=="},
               {"/media/only.png", "Yw=="},
               {"/a/dup.png", "ZA=="},
               {"/b/dup.png", "ZQ=="}};
  Package p(pkg.str());
  // Of the six relationships only the one with an empty id is dropped. An empty target is stored
  // and then finds no media.
  EXPECT_EQ(p.rels.size(), 5u);
  EXPECT_EQ(p.rels.at("r5"), "");
  EXPECT_EQ(p.media_by_rid("r1")->first, "/word/media/image1.png");
  EXPECT_EQ(p.media_by_rid("r2")->first, "/media/image1.png");
  EXPECT_EQ(p.media_by_rid("r3")->first, "/media/only.png");
  EXPECT_EQ(p.media_by_rid("r6")->first, "/a/dup.png");
  EXPECT_FALSE(p.media_by_rid("r5"));
  EXPECT_FALSE(p.media_by_rid("nope"));
}

// _txt gives the text ahead of the child elements, so tail is left out. The children of a begin
// with the text, the comment and b, which is why next is followed twice to reach b.
TEST(FlowreaderPackage, NodeHelpers) {
  auto doc = xml::parse_strict("<a>lead<!--c--><b/>tail</a>");
  xmlNode *a = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(detail::_txt(a), "lead");
  EXPECT_EQ(detail::_txt(a->children->next->next), "");
  EXPECT_EQ(detail::_local(a->children->next), ""); // the comment
  EXPECT_EQ(detail::_local(a), "a");
}

// ---- Reading the body a block at a time ----

// A flat-OPC package with its parts in the order given (name, inner XML of the part).
std::string package(const std::vector<std::pair<std::string, std::string>> &parts) {
  std::string s = "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  for (const auto &[name, inner] : parts)
    s += "<pkg:part pkg:name=\"" + name + "\">" + inner + "</pkg:part>";
  return s + "</pkg:package>";
}

std::string xml_data(const std::string &root) { return "<pkg:xmlData>" + root + "</pkg:xmlData>"; }

std::string document(const std::string &body) {
  return xml_data(testing::part("w:document", "<w:body>" + body + "</w:body>"));
}

TEST(FlowreaderStream, BodyReadBlockByBlockMatchesTheWholeTree) {
  const std::string sized = "<w:pPr><w:spacing w:line=\"360\"/></w:pPr>";
  const std::string text = "<w:p>" + sized + "<w:r><w:t>x</w:t></w:r></w:p>";
  // The line break after the equation leaves a blank text node in the paragraph, which both
  // readings have to treat alike.
  const std::string eq = "<w:p><m:oMath><m:r><m:t>a</m:t></m:r></m:oMath>\n</w:p>";
  // An extent of 12700 is one point, so the picture is 1 by 2 points; rP leads to it through the
  // document's relationships.
  const std::string picture = "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"12700\" "
                              "cy=\"25400\"/><a:blip r:embed=\"rP\"/></wp:inline></w:drawing>"
                              "</w:r></w:p>";
  const std::string list = "<w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr>"
                           "<w:r><w:t>item</w:t></w:r></w:p>";
  // Body sections keep their place: the width comes from the body's own, the height, the
  // margins and the header from the last one, the grid from the first that has one.
  const std::string sections =
      "<w:p><w:pPr><w:sectPr><w:pgSz w:w=\"8000\" w:h=\"9000\"/><w:docGrid w:type=\"lines\" "
      "w:linePitch=\"400\"/></w:sectPr></w:pPr></w:p>" +
      text +
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:left=\"1000\" w:top=\"700\" w:right=\"1000\" w:bottom=\"700\"/></w:sectPr>"
      "<w:tbl><w:tr><w:tc><w:p><w:pPr><w:sectPr><w:headerReference r:id=\"rH\"/><w:pgSz "
      "w:w=\"5000\" w:h=\"6000\"/></w:sectPr>"
      "</w:pPr></w:p></w:tc></w:tr></w:tbl>";
  // A content control holds custom XML that in turn holds a table, so the readings must look
  // through several layers. An empty control, a comment and a bookmark then stand between the
  // blocks, where a reader of single blocks could lose its place.
  const std::string wrapped = "<w:sdt><w:sdtPr><w:p/></w:sdtPr><w:sdtContent>" + text +
                              "<w:customXml>" + list + "<w:tbl><w:tr><w:tc>" + eq +
                              "</w:tc></w:tr></w:tbl></w:customXml></w:sdtContent></w:sdt>" +
                              "<w:sdt/><!-- c --><w:bookmarkStart/>" + picture;
  const std::string rels = xml_data(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rH\" Target=\"header1.xml\"/><Relationship Id=\"rP\" "
      "Target=\"media/p.png\"/></Relationships>");
  // The size of 28 makes the default 14 rather than 10.5, so a reading that missed the styles part
  // would give other paragraph sizes.
  const std::pair<std::string, std::string> small[] = {
      {"/word/_rels/document.xml.rels", rels},
      {"/word/styles.xml",
       xml_data(testing::part("w:styles", "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"28\"/>"
                                          "</w:rPr></w:rPrDefault></w:docDefaults>"))},
      {"/word/numbering.xml",
       xml_data(testing::part("w:numbering",
                              "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:lvlText "
                              "w:val=\"%1.\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\">"
                              "<w:abstractNumId w:val=\"0\"/></w:num>"))},
      {"/word/header1.xml", xml_data(testing::part("w:hdr", eq + text))},
      {"/word/media/p.png", "<pkg:binaryData>cGljdHVyZQ==</pkg:binaryData>"}};
  // The reader meets parts in package order, so styles, numbering and relationships can come after
  // the body that depends on them. Both orders are built from the same small parts, and the
  // document parts in first keep their own order.
  auto with = [&](std::vector<std::pair<std::string, std::string>> first, bool parts_after = true) {
    std::vector<std::pair<std::string, std::string>> all;
    if (!parts_after)
      all.assign(std::begin(small), std::end(small));
    all.insert(all.end(), first.begin(), first.end());
    if (parts_after)
      all.insert(all.end(), std::begin(small), std::end(small));
    return package(all);
  };
  const std::string body = sections + wrapped + list + eq;
  // Where a name is repeated or a part holds several children, what says which of them counts. The
  // test asks only that the two readings agree, so the stream has to reach the whole tree's choice
  // without seeing ahead.
  const struct {
    const char *what;
    std::string xml;
  } cases[] = {
      {"parts after the document", with({{"/word/document.xml", document(body)}})},
      {"parts before the document", with({{"/word/document.xml", document(body)}}, false)},
      {"a later document part wins",
       with({{"/word/document.xml", document(text)}, {"/word/document.xml", document(body)}})},
      {"a later empty or binary document part does not",
       with({{"/word/document.xml", document(body)},
             {"/word/document.xml", "<pkg:xmlData> </pkg:xmlData>"},
             {"/word/document.xml", "<pkg:binaryData>eA==</pkg:binaryData>"}})},
      {"binary data after the XML data makes the part binary",
       with({{"/word/document.xml", document(text)},
             {"/word/document.xml", document(body) + "<pkg:binaryData>eA==</pkg:binaryData>"}})},
      {"only the first XML data and its first node count",
       with({{"/word/document.xml",
              "<pkg:xmlData>\n" +
                  testing::part("w:document",
                                "<w:body>" + text + "</w:body><w:body>" + eq + "</w:body>") +
                  "</pkg:xmlData>" + document(body)}})},
      {"a comment first in the XML data is no document",
       with({{"/word/document.xml",
              "<pkg:xmlData><!-- x -->" +
                  testing::part("w:document", "<w:body>" + body + "</w:body>") +
                  "</pkg:xmlData>"}})},
      {"a document without a body",
       with({{"/word/document.xml", xml_data(testing::part("w:document", ""))}})},
      {"an empty body", with({{"/word/document.xml", document("")}})},
  };
  // No converter, one for text, and one for elements as well. The text converter returns the
  // length of the XML it is given, so if the two readings hand over equations of different length,
  // the outcomes differ too.
  const EqToTex converters[] = {
      EqToTex{},
      EqToTex([](const std::string &omml) { return std::to_string(omml.size()); }),
      EqToTex([](const std::string &omml) { return std::to_string(omml.size()); },
              [](const xmlNode *om) { return std::string(detail::_local(om)); }),
  };
  for (const auto &c : cases)
    for (size_t k = 0; k < std::size(converters); ++k) {
      auto [streamed, whole] = testing::both_ways(c.xml, converters[k]);
      EXPECT_EQ(streamed, whole) << c.what << ", converter " << k;
    }
  // The cases are not all empty: the full one reads every kind of block.
  auto [full, _] = testing::both_ways(cases[0].xml);
  for (const char *want :
       {"\"para\"", "\"table\"", "\"math\"", "\"img\"", "1.\\t", "header", "/word/media/p.png"})
    EXPECT_NE(full.find(want), std::string::npos) << want;
}

// The first pass decodes a picture's base64 as the reader hands it over, piece by piece: the
// bytes are those of the whole-tree read, whatever the text is made of.
TEST(FlowreaderStream, MediaTextInPiecesDecodesAsTheWholeTreeReadsIt) {
  // The text is broken in places that do not suit the decoder: the CDATA case cuts it after five
  // characters, inside a group of four. The cases with XML data also test which of the two kinds
  // the part ends up as.
  const struct {
    const char *what, *data;
  } cases[] = {
      {"one text", "<pkg:binaryData>aGVsbG8gd29ybGQ=</pkg:binaryData>"},
      {"lines", "<pkg:binaryData>\naGVsbG8g\r\nd29y\nbGQ=\n</pkg:binaryData>"},
      {"text and CDATA", "<pkg:binaryData>aGVsb<![CDATA[G8gd29ybGQ=]]></pkg:binaryData>"},
      {"a comment between", "<pkg:binaryData>aGVsbG8g<!-- x -->d29ybGQ=</pkg:binaryData>"},
      {"an element ends it", "<pkg:binaryData>aGVs<x>bG8=</x>bG8=</pkg:binaryData>"},
      {"a character reference", "<pkg:binaryData>aGVsbG8&#x3d;</pkg:binaryData>"},
      {"blank only", "<pkg:binaryData>  \n </pkg:binaryData><pkg:xmlData><b/></pkg:xmlData>"},
      {"empty, then XML", "<pkg:binaryData/><pkg:xmlData><b/></pkg:xmlData>"},
      {"XML first, then binary",
       "<pkg:xmlData><b/></pkg:xmlData><pkg:binaryData>eA==</pkg:binaryData>"},
      {"undecodable", "<pkg:binaryData>aGVsb</pkg:binaryData><pkg:xmlData><b/></pkg:xmlData>"},
      {"only the first binary data",
       "<pkg:binaryData>eA==</pkg:binaryData><pkg:binaryData>eQ==</pkg:binaryData>"},
  };
  for (const auto &c : cases) {
    // Named as a part the model reads, so that its XML data, where it counts, makes a tree.
    const std::string xml =
        package({{"/word/document.xml", document(P)}, {"/word/styles.xml", c.data}});
    Recorder streamed, whole;
    auto first = Package::without_body(xml, streamed.services());
    ASSERT_TRUE(first) << c.what;
    Package tree(xml, whole.services());
    // The binaries are held by pointer, so the bytes are copied out; comparing the pointers would
    // only compare addresses.
    auto list = [](const Package &p) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto &[name, bytes] : p.binaries)
        out.emplace_back(name, *bytes);
      return out;
    };
    EXPECT_EQ(list(*first), list(tree)) << c.what;
    EXPECT_EQ(first->part("/word/styles.xml") != nullptr, tree.part("/word/styles.xml") != nullptr)
        << c.what;
    // The log must agree as well: a part that cannot be decoded is reported in the same words and
    // as often either way.
    EXPECT_EQ(streamed.lines, whole.lines) << c.what;
  }
}

// Only the parts the model reads become trees: the styles, the numbering, the document's
// relationships, and the header and footer its last section names with their relationships,
// wherever they stand in the package. Every other part is passed over, and the model is the one
// the whole tree gives.
TEST(FlowreaderStream, PartsTheModelDoesNotReadMakeNoTree) {
  const std::string rels = xml_data(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rH\" Target=\"header1.xml\"/><Relationship Id=\"rE\" "
      "Target=\"header2.xml\"/><Relationship Id=\"rF\" Target=\"/word/footer1.xml\"/>"
      "<Relationship Id=\"rI\" Target=\"../customXml/item1.xml\"/></Relationships>");
  const std::string hf_rels = xml_data(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rP\" Target=\"media/p.png\"/></Relationships>");
  // rP is defined in the relationships of the header and footer and not in the document's, so the
  // picture is found only if those are read.
  const std::string picture = "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"12700\" "
                              "cy=\"25400\"/><a:blip r:embed=\"rP\"/></wp:inline></w:drawing>"
                              "</w:r></w:p>";
  // The reference of type even comes first but is not the one used: the header with no type and
  // the footer of type default are.
  const std::string body =
      P + "<w:sectPr><w:headerReference w:type=\"even\" r:id=\"rE\"/><w:headerReference "
          "r:id=\"rH\"/><w:footerReference w:type=\"default\" r:id=\"rF\"/></w:sectPr>";
  const std::string item = xml_data("<items xmlns=\"urn:i\"><item/></items>");
  // The header and its relationships stand before the document that names them, and the footer
  // after it, so the choice of trees cannot depend on having met the document first.
  const std::string xml = package({
      {"/customXml/item1.xml", item},
      {"/word/header1.xml", xml_data(testing::part("w:hdr", picture))},
      {"/word/_rels/header1.xml.rels", hf_rels},
      {"/word/header2.xml", xml_data(testing::part("w:hdr", P))},
      {"/word/settings.xml", xml_data(testing::part("w:settings", ""))},
      {"/word/_rels/document.xml.rels", rels},
      {"/word/document.xml", document(body)},
      {"/word/footer1.xml", xml_data(testing::part("w:ftr", P))},
      {"/word/_rels/footer1.xml.rels", hf_rels},
      {"/word/media/p.png", "<pkg:binaryData>cGljdHVyZQ==</pkg:binaryData>"},
      {"/word/styles.xml", xml_data(testing::part("w:styles", ""))},
  });
  Recorder rec;
  auto pkg = Package::without_body(xml, rec.services());
  ASSERT_TRUE(pkg);
  std::vector<std::string> trees;
  for (const auto &[name, root] : pkg->parts)
    trees.push_back(name);
  std::sort(trees.begin(), trees.end());
  EXPECT_EQ(trees, (std::vector<std::string>{
                       "/word/_rels/document.xml.rels", "/word/_rels/footer1.xml.rels",
                       "/word/_rels/header1.xml.rels", "/word/document.xml", "/word/footer1.xml",
                       "/word/header1.xml", "/word/styles.xml"}));
  auto [streamed, whole] = testing::both_ways(xml);
  EXPECT_EQ(streamed, whole);
  for (const char *want : {"header", "footer", "/word/media/p.png"})
    EXPECT_NE(streamed.find(want), std::string::npos) << want;
}

// The XML of the parts read as trees counts against one budget, all parts together, as each tree
// grows: past it the document is too large to mirror. Parts passed over cost it nothing.
TEST(FlowreaderStream, TheTreesOfThePartsReadHaveOneBudget) {
  auto styles_of = [](size_t bytes) {
    std::string inner;
    while (inner.size() < bytes)
      inner += "<w:style w:type=\"paragraph\" w:styleId=\"S\"><w:name w:val=\"s\"/></w:style>";
    return xml_data(testing::part("w:styles", inner));
  };
  // Two halves come to about 2000 bytes more than the budget, so one of them fits and two do not,
  // whichever parts they are.
  const std::string half = styles_of(detail::MAX_PART_TREE_BYTES / 2 + 1000);
  const std::string over = styles_of(detail::MAX_PART_TREE_BYTES + 1000);
  const struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> parts;
    bool refused;
  } cases[] = {
      {"one part within", {{"/word/styles.xml", half}}, false},
      {"parts passed over",
       {{"/a.xml", over}, {"/b.xml", over}, {"/word/styles.xml", half}},
       false},
      {"one part past it", {{"/word/styles.xml", over}}, true},
      {"two parts past it together",
       {{"/word/styles.xml", half}, {"/word/numbering.xml", half}},
       true},
      {"a later part of the name counts as well",
       {{"/word/styles.xml", half}, {"/word/styles.xml", half}},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto parts = c.parts;
    parts.insert(parts.begin(), {"/word/document.xml", document(P)});
    try {
      auto r = parse(package(parts), {}, Recorder().services());
      // Reaching this line means that parse did not refuse. The catch below checks the other
      // outcome, so each case is settled on one side or the other.
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(r.blocks.size(), 1u);
    } catch (const userfaults::NotReady &e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.code(), "too_large");
      EXPECT_EQ(e.message(), "这份文档太大，平板上显示不了");
      EXPECT_EQ(e.hint(), "文档太大了，拆成几个小一点的文档再试");
    }
  }
}

TEST(FlowreaderStream, DamagedXmlIsReadAsOneTreeAndLogsOnce) {
  Recorder rec;
  // The media part comes before the damage, so the first pass has met it when it gives up.
  std::string xml = package(
      {{"/bad.png", "<pkg:binaryData>aGVsb</pkg:binaryData>"},
       {"/word/document.xml", document("<w:p><w:r><w:t>kept</w:t></w:r><w:sdt></w:p>" + P)}});
  auto r = parse(xml, {}, rec.services());
  EXPECT_TRUE(r.content->pkg->recovered);
  // -1 says that no part had its body read block by block: the whole text was read as one tree.
  EXPECT_EQ(r.content->pkg->body_part, -1);
  // Two lines, not three: the first pass had already met the bad picture, but it must not report
  // it, as the second reading meets it again.
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].first, LogLevel::Warning);
  EXPECT_EQ(rec.lines[1].second, "媒体部件 /bad.png 的 base64 解不开，跳过");
  EXPECT_EQ(para(r.blocks, 0).items.at(0).s, "kept");
}

// ---- Block assembly ----

// A body with no paragraph is the one empty paragraph the writer keeps; no body is nothing.
TEST(FlowreaderBlocks, SectPrOnlyBodyAndMissingDocument) {
  auto r = parse(Pkg("<w:sectPr/>").str(), {}, Recorder().services());
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_TRUE(para(r.blocks, 0).items.empty());
  EXPECT_EQ(para(r.blocks, 0).pi, 1);
  EXPECT_EQ(r.content->com_paragraphs, 1);
  Pkg none;
  none.with_document = false;
  auto r2 = parse(none.str(), {}, Recorder().services());
  EXPECT_TRUE(r2.blocks.empty());
}

std::string table(int rows) {
  std::string t = "<w:tbl>";
  for (int i = 0; i < rows; ++i)
    t += "<w:tr><w:tc><w:p/></w:tc></w:tr>";
  return t + "</w:tbl>";
}

// pi counts paragraphs, and ci also counts the mark that ends each table row. The paragraph before
// the table is 1 in both. The first cell has ci 2 and its row mark takes 3, the second cell 4 and
// its mark 5, so the last paragraph has pi 4 and ci 6.
TEST(FlowreaderBlocks, ParagraphNumbersCountEndOfRowMarks) {
  auto r = parse(Pkg(P + table(2) + P).str(), {}, Recorder().services());
  ASSERT_EQ(r.blocks.size(), 3u);
  const auto &t = std::get<TableBlock>(r.blocks[1]);
  std::vector<std::pair<int, int>> got{
      {para(r.blocks, 0).pi, *para(r.blocks, 0).ci},
      {t.rows[0].cells[0].paras[0].pi, *t.rows[0].cells[0].paras[0].ci},
      {t.rows[1].cells[0].paras[0].pi, *t.rows[1].cells[0].paras[0].ci},
      {para(r.blocks, 2).pi, *para(r.blocks, 2).ci}};
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 4}, {4, 6}}));
  EXPECT_EQ(r.content->com_paragraphs, 6);
}

TEST(FlowreaderBlocks, ContentControlsAndCustomXmlAreLookedThrough) {
  std::string body = "<w:sdt><w:sdtPr><w:p/></w:sdtPr><w:sdtContent>" + P +
                     "</w:sdtContent></w:sdt><w:customXml>" + P + "</w:customXml>" + P;
  auto r = parse(Pkg(body).str(), {}, Recorder().services());
  // The paragraph inside w:sdtPr is not block content.
  ASSERT_EQ(r.blocks.size(), 3u);
  // The containers take no number themselves, nor does the paragraph in w:sdtPr, so the third
  // block is paragraph 3.
  EXPECT_EQ(para(r.blocks, 2).pi, 3);
}

// A TOC field over paragraphs in no content control makes them contents, as one in a content
// control of the gallery does (numbered apart); a field of another code over paragraphs does
// not, nor does a paragraph after the field's end; a field never ended holds only the paragraph
// it begins in, read from the text or from the whole tree.
TEST(FlowreaderBlocks, ABareTocFieldOverParagraphsIsContents) {
  const auto mark = [](const char *kind) {
    return std::string("<w:r><w:fldChar w:fldCharType=\"") + kind + "\"/></w:r>";
  };
  const auto code = [](const char *c) {
    return std::string("<w:r><w:instrText xml:space=\"preserve\">") + c + "</w:instrText></w:r>";
  };
  const auto p = [](const std::string &inner) {
    return "<w:p>" + inner + "<w:r><w:t>x</w:t></w:r></w:p>";
  };
  // Four paragraphs: the field begins in the first, covers the second and ends in the third, which
  // still belongs to it; the fourth is outside.
  const auto field = [&](const char *c) {
    return p(mark("begin") + code(c) + mark("separate")) + p("") + p(mark("end")) + p("");
  };
  // Fields that make contents are numbered -1, then -2, and 0 means none. The code is matched as a
  // whole word in capitals or small letters, so toc counts and TOCX does not. A field that never
  // ends still uses up a number, as the next one gets -2, and it does not take that one's end mark
  // for its own.
  struct Case {
    std::string body;
    std::vector<int> contents;
  } cases[] = {
      {field(" TOC \\o \"1-3\" \\h "), {-1, -1, -1, 0}},
      {field(" toc "), {-1, -1, -1, 0}},
      {field(" IF 1 = 1 "), {0, 0, 0, 0}},
      {field(" TOCX "), {0, 0, 0, 0}},
      {field(" TOC ") + field(" TOC "), {-1, -1, -1, 0, -2, -2, -2, 0}},
      {p(mark("begin") + code(" TOC ") + mark("separate")) + p("") + p(""), {-1, 0, 0}},
      {p(mark("begin") + code(" TOC ")) + p("") + field(" TOC "), {-1, 0, -2, -2, -2, 0}},
      {field(" TOC ") + p(mark("begin") + code(" TOC ") + mark("separate")) + p(""),
       {-1, -1, -1, 0, -2, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const std::string xml = Pkg(c.body).str();
    Recorder rec;
    auto r = parse(xml, {}, rec.services());
    // The whole tree is read by hand because the test needs the blocks themselves, which both_ways
    // turns into JSON.
    DocxContent tree(std::make_unique<Package>(xml, rec.services()), {}, rec.services());
    const auto whole = tree.blocks();
    ASSERT_EQ(r.blocks.size(), c.contents.size());
    ASSERT_EQ(whole.size(), c.contents.size());
    for (size_t i = 0; i < c.contents.size(); ++i) {
      EXPECT_EQ(para(r.blocks, i).contents, c.contents[i]) << i;
      EXPECT_EQ(para(whole, i).contents, c.contents[i]) << i;
    }
  }
}

// Paragraphs of inner tables go into the outer cell's list in reading order, with nest giving the
// depth; at the first level it is unset, not 1.
TEST(FlowreaderBlocks, NestedTablesFlattenWithNest) {
  std::string inner3 =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>D</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  std::string inner2 =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p>" + inner3 + "</w:tc></w:tr></w:tbl>";
  std::string body = "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p>" + inner2 +
                     "<w:p><w:r><w:t>C</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  auto r = parse(Pkg(body).str(), {}, Recorder().services());
  const auto &paras = std::get<TableBlock>(r.blocks.at(0)).rows.at(0).cells.at(0).paras;
  ASSERT_EQ(paras.size(), 4u);
  EXPECT_FALSE(paras[0].nest);
  EXPECT_EQ(paras[1].nest, 2);
  EXPECT_EQ(paras[2].nest, 3);
  EXPECT_EQ(paras[3].items[0].s, "C");
  EXPECT_EQ(paras[3].pi, 4);
  EXPECT_EQ(paras[3].ci, 6); // two nested rows finished before C
  EXPECT_EQ(r.content->com_paragraphs, 7);
}

// The controls nest 9000 elements deep and the tables 3000, too deep to rely on one call per
// level. The unfinished tag at the end is what forces recovering mode. The test asks only that
// something is returned, not which of the deep paragraphs is kept.
TEST(FlowreaderBlocks, DeepNestingDoesNotExhaustTheStack) {
  std::string body;
  for (int i = 0; i < 3000; ++i)
    body += "<w:sdt><w:sdtContent><w:hyperlink>";
  body += P;
  for (int i = 0; i < 3000; ++i)
    body += "</w:hyperlink></w:sdtContent></w:sdt>";
  std::string cells;
  for (int i = 0; i < 1000; ++i)
    cells += "<w:tbl><w:tr><w:tc>";
  for (int i = 0; i < 1000; ++i)
    cells += "</w:tc></w:tr></w:tbl>";
  // Recovering mode lifts the parser's depth limit; the reader must still stay bounded.
  auto r = parse(Pkg(body + cells + "<w:p><w:r><w:t>end</w:t></w:r></w:p><bad").str(), {},
                 Recorder().services());
  ASSERT_FALSE(r.blocks.empty());
}

// Here 800 nested elements stand in well-formed XML: no limit on depth may cost the paragraph
// inside, which has to come before the plain one.
TEST(FlowreaderBlocks, ParagraphsDeepInContentControlsAreKept) {
  std::string body;
  for (int i = 0; i < 400; ++i)
    body += "<w:sdt><w:sdtContent>";
  body += P;
  for (int i = 0; i < 400; ++i)
    body += "</w:sdtContent></w:sdt>";
  auto r = parse(Pkg(body + P).str(), {}, Recorder().services());
  ASSERT_EQ(r.blocks.size(), 2u);
  EXPECT_EQ(para(r.blocks, 0).items.at(0).s, "x");
}

// Json keeps keys in the order they were added, and the test fixes that order for a paragraph.
// indent is written even when it is 0, while a text item leaves out what its run does not set,
// such as the size.
TEST(FlowreaderBlocks, ModelJsonKeyOrder) {
  auto r = parse(Pkg{"<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                     "<w:t>x</w:t></w:r></w:p>"}
                     .str(),
                 {}, Recorder().services());
  Json j = to_json(r.blocks[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"align", "heading", "style", "indent", "ind_left",
                                      "ind_right", "ind_first", "sp_before", "sp_after", "line_pt",
                                      "list", "items", "sz", "line_exact", "t", "pi", "ci"}));
  EXPECT_EQ(j["items"][0].dump(), R"({"t":"text","s":"x","b":true})");
  EXPECT_EQ(j["indent"].dump(), "0");
}

} // namespace
} // namespace qbl::flowreader
