// Pictures, image keys and the placement of floating pictures.
#include <gtest/gtest.h>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"
#include "support/digest.h"

namespace qbl::flowreader {
namespace {

using testing::Pkg;
using testing::Recorder;

// "PNG-ish" bytes; only their digest matters to the reader.
const std::string IMG_B64 = "iVBORw0KGgo=";
// Must stay below IMG_B64: namespace-scope variables of one source file are initialised from top
// to bottom, so the other order would decode a string that is not constructed yet.
const std::string IMG_BYTES = detail::b64decode_lenient(IMG_B64).value();

// rId1 and rId2 name two parts with the same bytes, for the sharing of keys. rGone has a
// relationship but no media part behind it, so looking it up finds no picture.
Pkg picture_pkg() {
  Pkg pkg;
  pkg.rels = {
      {"rId1", "media/image1.png"}, {"rId2", "media/copy.png"}, {"rGone", "media/none.png"}};
  pkg.media = {{"/word/media/image1.png", IMG_B64}, {"/word/media/copy.png", IMG_B64}};
  return pkg;
}

std::string blip(const std::string &rid, const std::string &crop = "") {
  return "<pic:pic><pic:blipFill><a:blip r:embed=\"" + rid + "\"/>" + crop +
         "</pic:blipFill></pic:pic>";
}

// Drawing sizes are in EMU, 12700 to the point, so the default extent is 100 × 50 pt.
std::string inline_pic(const std::string &rid, const std::string &crop = "", long cx = 1270000,
                       long cy = 635000) {
  return "<w:drawing><wp:inline><wp:extent cx=\"" + std::to_string(cx) + "\" cy=\"" +
         std::to_string(cy) + "\"/><a:graphic><a:graphicData>" + blip(rid, crop) +
         "</a:graphicData></a:graphic></wp:inline></w:drawing>";
}

// Builds the reader's state without calling parse, so that a test can call single detail functions
// on hand-made nodes.
std::unique_ptr<DocxContent> content(Pkg pkg, Services svc = Recorder().services()) {
  return std::make_unique<DocxContent>(std::make_unique<Package>(pkg.str()), EqToTex{}, svc);
}

// The wrapping w:r carries the namespace declarations, without which the prefixes inside would not
// resolve.
xml::DocPtr frag(const std::string &x) {
  return xml::parse_strict("<w:r " + std::string(testing::NS) + ">" + x + "</w:r>");
}
// The node belongs to the document, so callers keep the DocPtr in a variable for as long as they
// use the pointer. The fragment must not start with a space or line break, or the first child
// would be a text node.
xmlNode *first(const xml::DocPtr &d) { return xmlDocGetRootElement(d.get())->children; }

TEST(FlowreaderPictures, BitmapKeysCropsAndTheImageMap) {
  auto c = content(picture_pkg());
  // Bitmap keys are built from the digest of the bytes and not from the part name, which is what
  // lets two parts share one entry.
  std::string key = "m" + qbl::digest::md5_hex16(IMG_BYTES);
  auto d1 = frag(inline_pic("rId1"));
  auto ref = detail::_image_from_run(*c, first(d1));
  EXPECT_EQ(ref.key, key);
  EXPECT_DOUBLE_EQ(ref.w, 100.0);
  EXPECT_DOUBLE_EQ(ref.h, 50.0);
  // Same bytes under another part name share the key; the first part name stays.
  auto d2 = frag(inline_pic("rId2"));
  EXPECT_EQ(detail::_image_from_run(*c, first(d2)).key, key);
  auto d3 = frag(inline_pic("rId1", "<a:srcRect r=\"50000\" l=\"-5\" t=\"12.5\"/>"));
  // The crop suffix lists left, top, right and bottom, whatever the attribute order. The negative
  // -5, the fractional 12.5 and the missing bottom each become 0, which leaves 0_0_50000_0. A crop
  // of four zeros adds no suffix, as the next case shows.
  EXPECT_EQ(detail::_image_from_run(*c, first(d3)).key, key + "_c0_0_50000_0");
  auto d4 = frag(inline_pic("rId1", "<a:srcRect l=\"0\" t=\"0\" r=\"0\" b=\"0\"/>"));
  EXPECT_EQ(detail::_image_from_run(*c, first(d4)).key, key);
  // Four lookups leave two entries, the whole picture and the cropped one; the copy and the zero
  // crop reuse the first.
  ASSERT_EQ(c->images.size(), 2u);
  EXPECT_EQ(c->images.entries()[0].second.part, "/word/media/image1.png");
  EXPECT_EQ(*c->images.entries()[1].second.bytes, IMG_BYTES); // crops keep whole bytes
}

TEST(FlowreaderPictures, SourcesAreTriedInOrderAndUnresolvedIdsAreFinal) {
  int vector_calls = 0;
  Services svc = Recorder().services();
  // Counts its calls, so the test can tell when the shape parser was not consulted at all. Its
  // width is a fraction and its height a whole number, to show how both are written in the JSON.
  svc.vector_parse = [&](const xmlNode *) -> std::optional<Json> {
    ++vector_calls;
    return Json{{"w", 30.5}, {"h", 20}, {"items", Json::array({{{"k", "线"}}})}};
  };
  auto c = content(picture_pkg(), svc);
  std::string vml = "<w:pict><v:shape style=\"width:72pt;height:36pt\"><v:imagedata r:id=\"rId1\"/>"
                    "</v:shape></w:pict>";
  auto gone = frag("<w:drawing><wp:inline><wp:extent cx=\"12700\" cy=\"25400\"/>" + blip("rGone") +
                   "<v:imagedata r:id=\"rId1\"/></wp:inline></w:drawing>");
  auto ref = detail::_image_from_run(*c, first(gone));
  // The blip has an id that leads nowhere, and that settles it: the v:imagedata beside it would
  // resolve but is not tried. The size is still read, 25400 / 12700 = 2.
  EXPECT_FALSE(ref.key);
  EXPECT_DOUBLE_EQ(ref.h, 2.0);
  // Here the blip has no id at all, so the search goes on to the VML picture. The substr call cuts
  // off "<w:pict>" (8 characters) and "</w:pict>" (9), 17 in total, to put the shape straight into
  // w:object.
  auto no_id = frag("<w:object><a:blip/>" + vml.substr(8, vml.size() - 17) + "</w:object>");
  auto r2 = detail::_image_from_run(*c, first(no_id));
  EXPECT_EQ(r2.key, "m" + qbl::digest::md5_hex16(IMG_BYTES));
  EXPECT_DOUBLE_EQ(r2.w, 72.0);
  EXPECT_EQ(vector_calls, 0);
  auto shapes = frag("<w:pict><v:group/></w:pict>");
  auto r3 = detail::_image_from_run(*c, first(shapes));
  // The digest is taken over this exact text: keys sorted, a space after each comma and colon, and
  // non-ASCII characters written raw. Changing the serialisation would change each vector key.
  const std::string canonical = "{\"h\": 20, \"items\": [{\"k\": \"线\"}], \"w\": 30.5}";
  EXPECT_EQ(r3.key, "v" + qbl::digest::md5_hex16(canonical));
  EXPECT_DOUBLE_EQ(r3.w, 30.5);
  const ImageEntry *e = c->images.find(*r3.key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->part, _VECTOR_PART);
  EXPECT_EQ(*e->bytes, canonical);
}

// A drawing whose wp:extent has a zero side falls back to a:ext, here 254000 / 12700 = 20. One
// unreadable side gives 0 for both, even though cy is valid.
TEST(FlowreaderPictures, DisplaySizes) {
  struct Case {
    std::string xml;
    double w, h;
  } cases[] = {
      {"<w:drawing><wp:extent cx=\"0\" cy=\"100\"/><a:ext cx=\"254000\" "
       "cy=\"127000\"/></w:drawing>",
       20, 10},
      {"<w:drawing><wp:extent cx=\"x\" cy=\"100\"/></w:drawing>", 0, 0},
      {"<w:drawing/>", 0, 0},
  };
  for (const auto &c : cases) {
    auto d = frag(c.xml);
    auto [w, h] = detail::_drawing_size(first(d));
    EXPECT_DOUBLE_EQ(w, c.w) << c.xml;
    EXPECT_DOUBLE_EQ(h, c.h) << c.xml;
  }
  // Only lengths in pt count, with case and outer spaces ignored. "1in" gives 0, and the bare
  // "width:100" does not keep the later "width:50pt" from being used.
  struct Vml {
    std::string style;
    double w, h;
  } vml[] = {{"width:72pt;height:36pt", 72, 36},
             {" WIDTH : 72PT ", 72, 0},
             {"width:1in", 0, 0},
             {"width:100;width:50pt", 50, 0},
             {"nonsense", 0, 0}};
  for (const auto &c : vml) {
    auto d = frag("<w:pict><v:shape style=\"" + c.style + "\"/></w:pict>");
    auto [w, h] = detail::_vml_size(first(d));
    EXPECT_DOUBLE_EQ(w, c.w) << c.style;
    EXPECT_DOUBLE_EQ(h, c.h) << c.style;
  }
}

// ---- Floating pictures ----

std::string anchor(const std::string &wrap, const std::string &pos, long cx = 1270000,
                   const std::string &dist = "distL=\"114300\" distR=\"0\" distB=\"12700\"") {
  return "<w:drawing><wp:anchor " + dist + ">" + pos + "<wp:extent cx=\"" + std::to_string(cx) +
         "\" cy=\"635000\"/>" + wrap + "</wp:anchor></w:drawing>";
}
std::string posh(const std::string &rel, const std::string &inner) {
  return "<wp:positionH relativeFrom=\"" + rel + "\">" + inner + "</wp:positionH>";
}
// Converts points to EMU, the reverse of what the reader does; the cast drops any fraction of a
// unit.
std::string off(double pt) {
  return "<wp:posOffset>" + std::to_string(long(pt * 12700)) + "</wp:posOffset>";
}

TEST(FlowreaderFloats, DrawingAnchors) {
  // The text column is (11800 - 1800 - 2000) / 20 = 400 pt wide and starts at 1800 / 20 = 90 pt.
  Pkg pkg(
      "<w:sectPr><w:pgSz w:w=\"11800\" w:h=\"16000\"/><w:pgMar w:left=\"1800\" w:right=\"2000\" "
      "w:top=\"0\" w:bottom=\"0\"/></w:sectPr>");
  auto c = content(pkg); // page_pt 400, page_left_pt 90
  ASSERT_DOUBLE_EQ(c->page_pt, 400);
  const std::string sq = "<wp:wrapSquare/>";
  const long cx = 1270000;
  auto behind = [](const char *v) {
    return std::string("behindDoc=\"") + v + "\" distL=\"0\" distR=\"0\" distB=\"0\"";
  };
  // An empty side means that the picture doesn't float. At 288 pt, 72% of the column, a picture
  // still goes to a side, and at 289 it becomes a block. Page offsets lose the 90 pt margin, so
  // 180 gives 90, and 50 gives -40, which is raised to 0. At 160 the side is left although the
  // picture's middle, 210, lies past half the column. Centring gives (400 - 100) / 2 = 150.
  // Vertical offsets count only relative to the paragraph and never go below 0.
  struct Case {
    std::string xml;
    std::optional<std::string> side;
    std::optional<double> x;
    double y = 0;
  } cases[] = {
      {"<w:drawing><wp:inline/></w:drawing>", std::nullopt, std::nullopt},
      {anchor("", ""), std::nullopt, std::nullopt},
      {anchor("<wp:wrapSquare/><wp:wrapTopAndBottom/>", ""), std::nullopt, std::nullopt},
      // Behind the text or in front of it: behindDoc stands on the anchor.
      {anchor("<wp:wrapNone/>", "", cx, behind("1")), std::nullopt, std::nullopt},
      {anchor("<wp:wrapNone/>", "", cx, behind("true")), std::nullopt, std::nullopt},
      {anchor("<wp:wrapNone/>", "", cx, behind("True")), "right", std::nullopt},
      {anchor("<wp:wrapNone/>", "", cx, behind("0")), "right", std::nullopt},
      {anchor("<wp:wrapNone/>", ""), "right", std::nullopt},
      {anchor(sq, "", cx, behind("1")), "right", std::nullopt},
      {anchor(sq, posh("column", "<wp:align>right</wp:align>"), 288 * 12700), "right",
       std::nullopt},
      {anchor(sq, posh("column", "<wp:align>left</wp:align>"), 289 * 12700), "block", std::nullopt},
      {anchor(sq, posh("page", off(180))), "left", 90.0},
      {anchor(sq, posh("column", off(260))), "right", 260.0},
      {anchor(sq, posh("column", off(160))), "left", 160.0},
      {anchor(sq, posh("page", off(50))), "left", 0.0},
      {anchor(sq, posh("column", "<wp:align>inside</wp:align>")), "right", std::nullopt},
      {anchor(sq, posh("column", "<wp:align> center </wp:align>")), "center", 150.0},
      {anchor("<wp:wrapTight/>",
              "<wp:positionV relativeFrom=\"page\">" + off(30) + "</wp:positionV>"),
       "right", std::nullopt, 0},
      {anchor("<wp:wrapThrough/>",
              "<wp:positionV relativeFrom=\"paragraph\">" + off(-5) + "</wp:positionV>"),
       "right", std::nullopt, 0},
      {anchor(sq, "<wp:positionV relativeFrom=\"paragraph\">" + off(20) + "</wp:positionV>"),
       "right", std::nullopt, 20},
  };
  for (const auto &k : cases) {
    auto d = frag(k.xml);
    auto fp = detail::_float_of_drawing(*c, first(d));
    // Has to be an ASSERT, since the checks below dereference both the result and the expected
    // side.
    ASSERT_EQ(fp.has_value(), k.side.has_value()) << k.xml;
    if (!fp)
      continue;
    EXPECT_EQ(fp->side, *k.side) << k.xml;
    EXPECT_EQ(fp->x.has_value(), k.x.has_value()) << k.xml;
    if (fp->x && k.x) {
      EXPECT_NEAR(*fp->x, *k.x, 1e-6) << k.xml;
    }
    EXPECT_NEAR(fp->y, k.y, 1e-6) << k.xml;
  }
  auto d = frag(anchor(sq, ""));
  auto fp = detail::_float_of_drawing(*c, first(d));
  EXPECT_DOUBLE_EQ(fp->dl, 9.0);
  EXPECT_DOUBLE_EQ(fp->dr, 0.0);
  EXPECT_DOUBLE_EQ(*fp->db, 1.0);
  // One unreadable distance sets all three to 0, even though the other two are valid.
  auto bad = frag(anchor(sq, "", 1270000, "distL=\"114300\" distR=\"x\" distB=\"12700\""));
  fp = detail::_float_of_drawing(*c, first(bad));
  EXPECT_EQ(fp->dl + fp->dr + *fp->db, 0.0);
}

TEST(FlowreaderFloats, VmlShapes) {
  auto c = content(Pkg(
      "<w:sectPr><w:pgSz w:w=\"11800\"/><w:pgMar w:left=\"1800\" w:right=\"2000\"/></w:sectPr>"));
  // The style is matched without regard to case, but "position: absolute" with a space does not
  // count. Unlike in drawings, a negative left margin is kept (-20), while a negative top becomes
  // 0. Taking "pt" out of "pptt12ptpt" once leaves "pt12", so the removal must repeat until 12
  // remains; "p3t" contains no "pt", stays unreadable and gives 0.
  struct Case {
    std::string style, inner;
    std::optional<std::string> side;
    double x = 0, y = 0;
  } cases[] = {
      {"position:absolute;margin-left:244.3pt;margin-top:10pt", "", "right", 244.3, 10},
      {"POSITION:ABSOLUTE;MARGIN-LEFT:10PT", "", "left", 10, 0},
      {"position: absolute;margin-left:10pt", "", std::nullopt},
      {"position:absolute", "<w10:wrap type=\"topAndBottom\"/>", std::nullopt},
      {"position:absolute", "<w10:wrap type=\"none\"/>", std::nullopt},
      {"position:absolute;margin-left:-20pt", "<w10:wrap type=\"Square\"/>", "left", -20, 0},
      {"position:absolute;margin-left:1in;margin-top:-4pt", "<w10:wrap/>", "left", 0, 0},
      // "pt" taken out wherever it stands, also where taking out one closes up another
      {"position:absolute;margin-left:pptt12ptpt;margin-top:p3t", "", "left", 12, 0},
      {"position:absolute;margin-left:ptptpt30", "", "left", 30, 0},
  };
  for (const auto &k : cases) {
    auto d = frag("<w:pict><v:shape style=\"" + k.style + "\">" + k.inner + "</v:shape></w:pict>");
    auto fp = detail::_float_of_vml(*c, first(d));
    ASSERT_EQ(fp.has_value(), k.side.has_value()) << k.style;
    if (!fp)
      continue;
    EXPECT_EQ(fp->side, *k.side) << k.style;
    EXPECT_NEAR(*fp->x, k.x, 1e-9) << k.style;
    EXPECT_NEAR(fp->y, k.y, 1e-9) << k.style;
    // VML shapes get a fixed 9 pt on the left and no bottom distance at all, which is not the same
    // as a distance of 0.
    EXPECT_EQ(fp->dl, 9.0);
    EXPECT_FALSE(fp->db);
  }
}

TEST(FlowreaderFloats, RunsMakeInlineAndFloatingItems) {
  Pkg pkg = picture_pkg();
  std::string floating = anchor("<wp:wrapSquare/>", posh("column", off(10)));
  // Puts the picture inside the anchor, just before its closing tag, because the helper builds an
  // anchor without one.
  floating.insert(floating.find("</wp:anchor>"), blip("rId1"));
  pkg.body = "<w:p><w:r><w:t>x</w:t>" + inline_pic("rId1") + "<w:t>y</w:t>" + inline_pic("rGone") +
             "</w:r><w:r>" + floating + "</w:r><mc:AlternateContent><mc:Choice>" + floating +
             "</mc:Choice><mc:Fallback><w:pict><v:imagedata r:id=\"rId2\"/></w:pict></mc:Fallback>"
             "</mc:AlternateContent></w:p><w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>";
  auto r = parse(pkg.str(), {}, Recorder().services());
  const auto &p = std::get<ParagraphBlock>(r.blocks[0]);
  Json items = Json::array();
  for (auto &i : p.items)
    items.push_back(to_json(i));
  std::string key = "m" + qbl::digest::md5_hex16(IMG_BYTES);
  // The anchored drawing occurs twice, once in a run and once in mc:Choice, and is expected once
  // as a band and once as an ordinary image item. Neither the unresolvable rGone nor the
  // mc:Fallback picture adds an item.
  EXPECT_EQ(items.dump(),
            "[{\"t\":\"text\",\"s\":\"x\"},{\"t\":\"img\",\"key\":\"" + key +
                "\",\"w\":100.0,\"h\":50.0},{\"t\":\"text\",\"s\":\"y\"},{\"t\":\"img\","
                "\"key\":\"" +
                key + "\",\"w\":100.0,\"h\":50.0}]");
  // Checked first because bands is dereferenced below, and front() on an empty list would be
  // undefined.
  ASSERT_TRUE(p.bands);
  ASSERT_EQ(p.bands->size(), 1u);
  EXPECT_EQ(to_json(p.bands->front()).dump(),
            "{\"y\":0.0,\"x\":10.0,\"w\":100.0,\"h\":50.0,\"side\":\"left\",\"db\":1.0,\"items\":"
            "[{\"key\":\"" +
                key + "\",\"w\":100.0,\"h\":50.0,\"x\":10.0}]}");
}

} // namespace
} // namespace qbl::flowreader
