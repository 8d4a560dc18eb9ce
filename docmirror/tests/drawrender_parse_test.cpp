/*
 * Checks how drawrender::parse turns DrawingML and VML shapes into a JSON list of items, and which
 * drawings give nothing at all. Small helpers build the XML as strings, doc() wraps them in a root
 * that declares the namespaces, and the tests compare positions, colours and text with values
 * worked out by hand. Sizes in DrawingML are in EMU, 12700 to the point, and the results are in
 * points. The number, style, text and visibility helpers are also tested directly, and the last
 * test reads a real LibreOffice document and renders it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "docmirror/drawrender.h"
#include "docmirror/drawrender_detail.h"
#include "support/xml.h"

namespace dr = qbl::drawrender;
namespace dd = qbl::drawrender::detail;
using qbl::json::Json;

namespace {

// Starts with a space because doc() puts it straight after the root's name.
constexpr const char *NS =
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")"
    R"( xmlns:wpg="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup")"
    R"( xmlns:v="urn:schemas-microsoft-com:vml")";

// Owns the tree that root() points into, so the node is valid only while the Doc lives. A
// temporary Doc inside a call to parse lasts until the end of that full expression, which is long
// enough for the call.
struct Doc {
  qbl::xml::DocPtr doc;
  xmlNode *root() const { return xmlDocGetRootElement(doc.get()); }
};

// A w:drawing (or w:pict) root around the body, with every namespace declared.
Doc doc(const std::string &root, const std::string &body) {
  return {qbl::xml::parse_strict("<" + root + NS + ">" + body + "</" + root + ">")};
}

// extra lands after spPr and inside the shape, which is where textbox() output belongs.
std::string wsp(const std::string &sppr, const std::string &extra = "") {
  return "<wps:wsp><wps:spPr>" + sppr + "</wps:spPr>" + extra + "</wps:wsp>";
}
// attrs must bring its own leading space, as in " flipH=\"1\"".
std::string xfrm(long long x, long long y, long long cx, long long cy,
                 const std::string &attrs = "") {
  return "<a:xfrm" + attrs + "><a:off x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
         "\"/><a:ext cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
         "\"/></a:xfrm>";
}
// An anchored group of 200 x 100 pt with the worked example's child frame.
std::string group(const std::string &shapes) {
  // 2540000 / 12700 is 200 pt and 1270000 / 12700 is 100 pt. The group's own a:ext is only 1 x 1,
  // so the expected numbers hold only if the size comes from wp:extent and the scale from the
  // child frame.
  return "<wp:anchor><wp:extent cx=\"2540000\" cy=\"1270000\"/><a:graphic><a:graphicData>"
         "<wpg:wgp><wpg:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/>"
         "<a:chOff x=\"100000\" y=\"50000\"/><a:chExt cx=\"1000000\" cy=\"500000\"/></a:xfrm>"
         "</wpg:grpSpPr>" +
         shapes + "</wpg:wgp></a:graphicData></a:graphic></wp:anchor>";
}
std::string single(const std::string &shape, const std::string &holder = "wp:anchor") {
  // The extent is 100 x 50 pt, which a single shape is expected to fill.
  return "<" + holder + "><wp:extent cx=\"1270000\" cy=\"635000\"/>" + shape + "</" + holder + ">";
}
std::string textbox(const std::string &paras) {
  return "<wps:txbx><w:txbxContent>" + paras + "</w:txbxContent></wps:txbx>";
}

// Returns a reference into spec, so spec must outlive it. Tests assert that spec has a value
// before they call this.
const Json &item(const std::optional<Json> &spec, size_t i) { return spec->at("items").at(i); }

TEST(DrawingML, WorkedExamplePlacesShapeThroughChildFrame) {
  // Child offsets are taken relative to chOff and scaled by extent over chExt. x is (600000 -
  // 100000) / 1000000 * 200 = 100 and y is (300000 - 50000) / 500000 * 100 = 50. The sides are 0.2
  // * 200 = 40 and 0.2 * 100 = 20.
  auto d = doc("w:drawing", group(wsp(xfrm(600000, 300000, 200000, 100000))));
  auto spec = dr::parse(d.root());
  ASSERT_TRUE(spec);
  EXPECT_DOUBLE_EQ(spec->at("w").get<double>(), 200.0);
  EXPECT_DOUBLE_EQ(spec->at("h").get<double>(), 100.0);
  const Json &r = item(spec, 0);
  EXPECT_EQ(r["t"], "rect");
  EXPECT_DOUBLE_EQ(r["x"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(r["y"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(r["w"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(r["h"].get<double>(), 20.0);
  EXPECT_EQ(r["c"], "#000000");
  EXPECT_DOUBLE_EQ(r["lw"].get<double>(), 0.75);
  EXPECT_TRUE(r["fill"].is_null());
  EXPECT_TRUE(r["dash"].is_null());
  // Every key of the kind is written, in the documented order.
  std::vector<std::string> keys;
  // This depends on Json keeping insertion order. A sorted object would list "c" first and fail
  // the comparison.
  for (auto &[k, v] : r.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "x", "y", "w", "h", "c", "lw", "fill", "dash"}));
}

TEST(DrawingML, SingleShapeFillsTheDrawingInlineOrAnchored) {
  for (const char *holder : {"wp:anchor", "wp:inline"}) {
    // The shape's own offset of 999 and size of 5 are deliberately unlike the drawing, to show
    // that they are ignored outside a group.
    auto d = doc("w:drawing", single(wsp(xfrm(999, 999, 5, 5)), holder));
    auto spec = dr::parse(d.root());
    ASSERT_TRUE(spec) << holder;
    const Json &r = item(spec, 0);
    EXPECT_DOUBLE_EQ(r["x"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(r["y"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(r["w"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(r["h"].get<double>(), 50.0);
  }
}

TEST(DrawingML, GroupWithoutUsableChildExtentFillsTheDrawing) {
  const std::string shapes = wsp(xfrm(600000, 300000, 200000, 100000));
  // Both a missing chExt and one with a zero side count as unusable. With a usable frame this
  // shape would be 40 pt wide, as in the worked example, while here it gets the full 200.
  for (const std::string &chext : {std::string(""), std::string("<a:chExt cx=\"0\" cy=\"5\"/>")}) {
    auto d = doc("w:drawing",
                 "<wp:anchor><wp:extent cx=\"2540000\" cy=\"1270000\"/><wpg:wgp><wpg:grpSpPr>"
                 "<a:xfrm><a:chOff x=\"1\" y=\"1\"/>" +
                     chext + "</a:xfrm></wpg:grpSpPr>" + shapes + "</wpg:wgp></wp:anchor>");
    auto spec = dr::parse(d.root());
    ASSERT_TRUE(spec);
    EXPECT_DOUBLE_EQ(item(spec, 0)["w"].get<double>(), 200.0);
  }
}

TEST(DrawingML, MissingAnchorExtentOrShapesGiveNothing) {
  const std::string shape = wsp(xfrm(0, 0, 1, 1));
  // Every body lacks one thing that parse needs. In the second, a good wp:inline follows an anchor
  // without extent, so the first holder found decides and the search does not go on. "12pt" is
  // refused because the extent must be a plain number. The last shape has text but no transform,
  // so neither the shape nor its text is kept.
  const std::vector<std::string> bodies = {
      shape, // no anchor
      "<wp:anchor>" + shape + "</wp:anchor><wp:inline><wp:extent cx=\"12700\" cy=\"12700\"/>" +
          shape + "</wp:inline>", // first anchor has no extent
      "<wp:anchor><wp:extent cx=\"0\" cy=\"12700\"/>" + shape + "</wp:anchor>",
      "<wp:anchor><wp:extent cy=\"12700\"/>" + shape + "</wp:anchor>",
      "<wp:anchor><wp:extent cx=\"12pt\" cy=\"12700\"/>" + shape + "</wp:anchor>",
      "<wp:anchor><wp:extent cx=\"12700\" cy=\"12700\"/></wp:anchor>", // no shapes
      single(wsp("<a:prstGeom prst=\"rect\"/>", textbox("<w:p><w:r><w:t>x</w:t></w:r></w:p>"))),
  };
  for (const auto &body : bodies)
    EXPECT_FALSE(dr::parse(doc("w:drawing", body).root())) << body;
}

TEST(DrawingML, PresetGeometryChoosesTheKind) {
  // flowChartConnector is an ellipse although its name contains "Connector", so a bare search for
  // that word would wrongly make it a line. Presets without a kind of their own, custom geometry
  // and a missing prst all become rectangles.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a:prstGeom prst=\"ellipse\"/>", "ellipse"},
      {"<a:prstGeom prst=\"flowChartConnector\"/>", "ellipse"},
      {"<a:prstGeom prst=\"roundRect\"/>", "rect"},
      {"<a:prstGeom prst=\"triangle\"/>", "rect"},
      {"<a:custGeom/>", "rect"},
      {"<a:prstGeom/>", "rect"},
      {"<a:prstGeom prst=\"straightConnector1\"/>", "line"},
      {"<a:prstGeom prst=\"bentConnector3\"/>", "line"},
  };
  for (const auto &[geom, kind] : cases) {
    auto spec = dr::parse(doc("w:drawing", single(wsp(xfrm(0, 0, 1, 1) + geom))).root());
    ASSERT_TRUE(spec) << geom;
    EXPECT_EQ(item(spec, 0)["t"], kind) << geom;
  }
}

TEST(DrawingML, LinesFollowFlipsAndIgnoreRotation) {
  struct Case {
    std::string attrs;
    double x1, y1, x2, y2;
  };
  // The line runs from the top left to the bottom right of its box. flipH swaps the two x values
  // and flipV the two y values. "1" and "true" both switch a flip on and "0" leaves it off. The
  // rotation of 5400000, a quarter turn, changes nothing.
  const std::vector<Case> cases = {
      {"", 0, 0, 100, 50},
      {" flipH=\"1\"", 100, 0, 0, 50},
      {" flipH=\"0\" rot=\"5400000\"", 0, 0, 100, 50},
      {" flipV=\"true\"", 0, 50, 100, 0},
  };
  for (const auto &c : cases) {
    auto spec = dr::parse(
        doc("w:drawing", single(wsp(xfrm(0, 0, 1, 1, c.attrs) + "<a:prstGeom prst=\"line\"/>"
                                                                "<a:ln><a:noFill/></a:ln>")))
            .root());
    ASSERT_TRUE(spec) << c.attrs;
    const Json &l = item(spec, 0);
    EXPECT_EQ(l["t"], "line");
    EXPECT_DOUBLE_EQ(l["x1"].get<double>(), c.x1) << c.attrs;
    EXPECT_DOUBLE_EQ(l["y1"].get<double>(), c.y1) << c.attrs;
    EXPECT_DOUBLE_EQ(l["x2"].get<double>(), c.x2) << c.attrs;
    EXPECT_DOUBLE_EQ(l["y2"].get<double>(), c.y2) << c.attrs;
    EXPECT_EQ(l["c"], "#000000"); // a line without outline colour is still drawn black
  }
}

TEST(DrawingML, OutlineFillAndDash) {
  struct Case {
    std::string sppr;
    Json c, lw, fill, dash;
  };
  // 12700 EMU give a line width of 1 pt, and an absent or unreadable width gives 0.75. A scheme
  // colour is not resolved: the outline falls back to black and the fill to none. A system colour
  // uses its lastClr. Solid dashes become null whatever their case, and hex colours keep the case
  // they were written in. noFill clears the outline colour but leaves the width.
  const std::vector<Case> cases = {
      {"<a:ln w=\"12700\"/>", "#000000", 1.0, nullptr, nullptr},
      {"<a:ln w=\"x\"><a:solidFill><a:srgbClr val=\"ff0000\"/></a:solidFill></a:ln>", "#ff0000",
       0.75, nullptr, nullptr},
      {"<a:ln><a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill></a:ln>"
       "<a:solidFill><a:schemeClr val=\"bg1\"/></a:solidFill>",
       "#000000", 0.75, nullptr, nullptr},
      {"<a:ln><a:solidFill><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:solidFill>"
       "<a:prstDash val=\"SOLID\"/></a:ln><a:solidFill><a:srgbClr val=\"00FF00\"/></a:solidFill>",
       "#000000", 0.75, "#00FF00", nullptr},
      {"<a:ln><a:prstDash val=\"lgDashDot\"/></a:ln>", "#000000", 0.75, nullptr, "lgDashDot"},
      {"<a:ln><a:noFill/></a:ln><a:solidFill><a:srgbClr val=\"abcdef\"/></a:solidFill>", nullptr,
       0.75, "#abcdef", nullptr},
  };
  for (const auto &c : cases) {
    auto spec = dr::parse(doc("w:drawing", single(wsp(xfrm(0, 0, 1, 1) + c.sppr))).root());
    ASSERT_TRUE(spec) << c.sppr;
    const Json &r = item(spec, 0);
    EXPECT_EQ(r["c"], c.c) << c.sppr;
    EXPECT_DOUBLE_EQ(r["lw"].get<double>(), c.lw.get<double>()) << c.sppr;
    EXPECT_EQ(r["fill"], c.fill) << c.sppr;
    EXPECT_EQ(r["dash"], c.dash) << c.sppr;
  }
}

TEST(DrawingML, InvisibleRectanglesGiveNothing) {
  // Neither shape has an outline or a fill, so the list holds nothing that would show and parse
  // returns no value instead of an empty picture.
  const std::string none = "<a:ln><a:noFill/></a:ln>";
  auto d = doc("w:drawing", group(wsp(xfrm(100000, 50000, 10, 10) + none) +
                                  wsp(xfrm(100000, 50000, 20, 20) + none)));
  EXPECT_FALSE(dr::parse(d.root()));
}

TEST(DrawingML, TextBoxGivesTextItemAfterItsShape) {
  // Sizes are in half-points, so 24 gives the expected 12 and wins over 21. A w:b element counts
  // as bold even with the value 0. The runs of a paragraph are joined and trimmed, the blank
  // paragraph is dropped, and the run inside the hyperlink is left out because it is not a direct
  // child of the paragraph.
  const std::string paras =
      "<w:p><w:r><w:rPr><w:sz w:val=\"21\"/></w:rPr><w:t> Hello </w:t></w:r>"
      "<w:r><w:rPr><w:b w:val=\"0\"/><w:sz w:val=\"24\"/></w:rPr><w:t>世界</w:t><w:t/></w:r></w:p>"
      "<w:p><w:r><w:t>  </w:t></w:r></w:p>"
      "<w:p><w:hyperlink><w:r><w:t>hidden</w:t></w:r></w:hyperlink><w:r><w:t>two</w:t></w:r></w:p>";
  auto spec = dr::parse(
      doc("w:drawing", group(wsp(xfrm(600000, 300000, 200000, 100000), textbox(paras)))).root());
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->at("items").size(), 2u);
  const Json &t = item(spec, 1);
  EXPECT_EQ(t["t"], "text");
  EXPECT_EQ(t["s"], "Hello 世界\ntwo");
  EXPECT_DOUBLE_EQ(t["sz"].get<double>(), 12.0);
  EXPECT_EQ(t["b"], true);
  // The text item takes the box of its shape, the same 100 and 40 as in the worked example.
  EXPECT_DOUBLE_EQ(t["x"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(t["w"].get<double>(), 40.0);

  // With no paragraph found, the text is empty and the defaults show: size 9 and not bold.
  auto [s, sz, b] = dd::_text_of(doc("w:p", "<w:r><w:t>x</w:t></w:r>").root());
  EXPECT_EQ(s, ""); // the paragraph itself is not below itself
  EXPECT_DOUBLE_EQ(sz, 9.0);
  EXPECT_FALSE(b);
}

TEST(DrawingML, ShapeWithoutTransformIsSkippedWithItsText) {
  // The second shape is a line and so always visible, which keeps the drawing alive and lets the
  // test see that both the first shape and its text are gone.
  auto d = doc(
      "w:drawing",
      group(wsp("<a:prstGeom prst=\"rect\"/>", textbox("<w:p><w:r><w:t>lost</w:t></w:r></w:p>")) +
            wsp(xfrm(100000, 50000, 100, 100) + "<a:prstGeom prst=\"line\"/>")));
  auto spec = dr::parse(d.root());
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->at("items").size(), 1u);
  EXPECT_EQ(item(spec, 0)["t"], "line");
}

TEST(DrawingML, OverflowingSizesSkipTheShape) {
  // The tiny child extent makes the scale enormous. 1e10 / 1e-300 is above the largest double, so
  // the first shape has no finite width and is skipped. The second has the same tiny size as the
  // frame, so the ratio is 1 and the width 200. Nothing infinite may stay in the list, because
  // JSON has no way to write it.
  auto d = doc("w:drawing",
               "<wp:anchor><wp:extent cx=\"2540000\" cy=\"1270000\"/><wpg:wgp><wpg:grpSpPr>"
               "<a:xfrm><a:chExt cx=\"1e-300\" cy=\"1e-300\"/></a:xfrm></wpg:grpSpPr>" +
                   wsp(xfrm(0, 0, 10000000000, 1)) + // 1e10 / 1e-300 * 200 overflows
                   wsp("<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1e-300\" cy=\"1e-300\"/>"
                       "</a:xfrm>") +
                   "</wpg:wgp></wp:anchor>");
  auto spec = dr::parse(d.root());
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->at("items").size(), 1u);
  EXPECT_DOUBLE_EQ(item(spec, 0)["w"].get<double>(), 200.0);
  EXPECT_NO_THROW(qbl::json::canonical(*spec));
}

// --- VML ---

std::string vgroup(const std::string &attrs, const std::string &shapes) {
  // The stray spaces around "height" are deliberate, so each test that uses this group also needs
  // the style reader to trim names and values.
  return "<v:group style=\"position:absolute;width:300pt; height : 150pt\"" + attrs + ">" + shapes +
         "</v:group>";
}

TEST(Vml, CoordinateSpaceMapsOntoTheGroupSize) {
  const std::string rect = "<v:rect style=\"left:100;top:50;width:200;height:100\"/>";
  struct Case {
    std::string attrs;
    double x, y;
  };
  // 600 x 300 units cover 300 x 150 pt, which is half a point per unit, so left 100 and top 50
  // give 50 and 25. With the origin at -300,-150 they become (100 + 300) / 2 = 200 and (50 + 150)
  // / 2 = 100. The size is 100 x 50 both times, as the origin only moves shapes.
  for (const Case &c : {Case{" coordsize=\"600,300\"", 50.0, 25.0},
                        Case{" coordsize=\"600 300\" coordorigin=\"-300,-150\"", 200.0, 100.0}}) {
    auto spec = dr::parse(doc("w:pict", vgroup(c.attrs, rect)).root());
    ASSERT_TRUE(spec) << c.attrs;
    EXPECT_DOUBLE_EQ(spec->at("w").get<double>(), 300.0);
    const Json &r = item(spec, 0);
    EXPECT_EQ(r["t"], "rect");
    EXPECT_DOUBLE_EQ(r["x"].get<double>(), c.x);
    EXPECT_DOUBLE_EQ(r["y"].get<double>(), c.y);
    EXPECT_DOUBLE_EQ(r["w"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(r["h"].get<double>(), 50.0);
    EXPECT_EQ(r["c"], "#000000");
    EXPECT_TRUE(r["fill"].is_null());
  }
}

TEST(Vml, LinesAndNestedGroupsUseTheOuterSpace) {
  // The inner group has its own coordsize and size, but the oval is still placed by the outer half
  // point per unit: 300 gives 150 and 60 gives 30. Using the inner space would give other numbers.
  auto spec = dr::parse(
      doc("w:pict", vgroup(" coordsize=\"600,300\"",
                           "<v:line from=\"0,0\" to=\"600,300\" strokeweight=\"2pt\"/>"
                           "<v:line to=\"300\" strokecolor=\"Red\"/>"
                           "<v:group coordsize=\"10,10\" style=\"width:1pt;height:1pt\">"
                           "<v:oval style=\"left:300;top:150;width:60;height:30\"/></v:group>"))
          .root());
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->at("items").size(), 3u);
  const Json &l = item(spec, 0);
  EXPECT_DOUBLE_EQ(l["x2"].get<double>(), 300.0);
  EXPECT_DOUBLE_EQ(l["y2"].get<double>(), 150.0);
  // For a line "w" is the stroke width, while rectangles keep theirs in "lw" and use "w" for the
  // side.
  EXPECT_DOUBLE_EQ(l["w"].get<double>(), 2.0);
  const Json &l2 = item(spec, 1);
  EXPECT_DOUBLE_EQ(l2["x1"].get<double>(), 0.0); // absent from reads as 0,0
  EXPECT_DOUBLE_EQ(l2["x2"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(l2["y2"].get<double>(), 150.0); // one number gives both coordinates
  EXPECT_EQ(l2["c"], "#FF0000");
  const Json &o = item(spec, 2);
  EXPECT_EQ(o["t"], "ellipse");
  EXPECT_DOUBLE_EQ(o["x"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(o["w"].get<double>(), 30.0);
}

TEST(Vml, GroupsThatCannotBePlacedGiveNothing) {
  const std::string rect = "<v:rect style=\"width:10;height:10\"/>";
  // A group needs a size in points and two coordsize numbers, so inches are not accepted. The last
  // group is sound, but its only shape has no width, which leaves the list empty.
  const std::vector<std::string> bodies = {
      rect,                               // no group
      vgroup("", rect),                   // no coordsize
      vgroup(" coordsize=\"600\"", rect), // one number
      "<v:group style=\"width:3in;height:1in\" coordsize=\"6,3\">" + rect + "</v:group>",
      vgroup(" coordsize=\"600,300\"", "<v:rect style=\"width:0;height:10\"/>"),
  };
  for (const auto &body : bodies)
    EXPECT_FALSE(dr::parse(doc("w:pict", body).root())) << body;
}

TEST(Vml, StrokeFillAndColours) {
  struct Case {
    std::string attrs;
    Json c, fill;
    double lw;
  };
  // Only "f" switches the stroke off here, and "false" leaves it drawn. A weight in mm or an empty
  // one gives 0.75. Names match in any case, and spaces around them are ignored. A malformed
  // colour such as "#12345" or "red [10]" counts as absent, which means black for the stroke and
  // none for the fill. filled="f" wins over a fillcolor.
  const std::vector<Case> cases = {
      {" stroked=\"f\" fillcolor=\"#abc\"", nullptr, "#abc", 0.75},
      {" stroked=\"false\" strokecolor=\"#ff0000\" strokeweight=\"2mm\"", "#ff0000", nullptr, 0.75},
      {" strokecolor=\"#12345\" fillcolor=\"red [10]\"", "#000000", nullptr, 0.75},
      {" filled=\"f\" fillcolor=\"blue\" strokecolor=\" silver \"", "#C0C0C0", nullptr, 0.75},
      {" fillcolor=\"Navy\" strokeweight=\"\"", "#000000", "#000080", 0.75},
  };
  for (const auto &c : cases) {
    auto spec = dr::parse(
        doc("w:pict", vgroup(" coordsize=\"600,300\"",
                             "<v:roundrect style=\"width:10;height:10\"" + c.attrs + "/>"))
            .root());
    ASSERT_TRUE(spec) << c.attrs;
    const Json &r = item(spec, 0);
    EXPECT_EQ(r["c"], c.c) << c.attrs;
    EXPECT_EQ(r["fill"], c.fill) << c.attrs;
    EXPECT_DOUBLE_EQ(r["lw"].get<double>(), c.lw) << c.attrs;
  }
}

TEST(Vml, TextBoxAndIgnoredElements) {
  // The polyline and the stray paragraph give no items, and the text box inside the line is
  // ignored, which leaves three. The v:shape has no stroke and no fill, yet its rectangle stays in
  // the list: visibility is judged for the drawing as a whole, not item by item.
  auto spec = dr::parse(
      doc("w:pict", vgroup(" coordsize=\"600,300\"",
                           "<v:polyline points=\"0,0 10,10\"/><w:p/>"
                           "<v:shape style=\"left:0;top:0;width:600;height:300\" stroked=\"f\">"
                           "<v:textbox><w:txbxContent><w:p><w:r><w:t>标签</w:t></w:r></w:p>"
                           "</w:txbxContent></v:textbox></v:shape>"
                           "<v:line from=\"0,0\" to=\"1,1\"><v:textbox><w:txbxContent><w:p><w:r>"
                           "<w:t>no</w:t></w:r></w:p></w:txbxContent></v:textbox></v:line>"))
          .root());
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->at("items").size(), 3u);
  EXPECT_EQ(item(spec, 0)["t"], "rect");
  EXPECT_EQ(item(spec, 1)["t"], "text");
  EXPECT_EQ(item(spec, 1)["s"], "标签");
  EXPECT_DOUBLE_EQ(item(spec, 1)["w"].get<double>(), 300.0);
  EXPECT_EQ(item(spec, 2)["t"], "line");
}

TEST(Parse, DrawingMLWinsAndInvisibleDrawingMLStopsTheSearch) {
  // Any VML line is visible, so this group would give a picture whenever the search reached it.
  const std::string vml = vgroup(" coordsize=\"600,300\"", "<v:line to=\"1,1\"/>");
  auto both = dr::parse(
      doc("w:object", single(wsp(xfrm(0, 0, 1, 1) + "<a:prstGeom prst=\"ellipse\"/>")) + vml)
          .root());
  ASSERT_TRUE(both);
  EXPECT_EQ(item(both, 0)["t"], "ellipse");
  // The DrawingML shape is found but invisible, and that ends the search. Falling back to the VML
  // here would return the line.
  auto hidden = dr::parse(
      doc("w:object", single(wsp(xfrm(0, 0, 1, 1) + "<a:ln><a:noFill/></a:ln>")) + vml).root());
  EXPECT_FALSE(hidden);
  // Shows that the VML is readable by itself, so the empty result above comes from the order of
  // the search.
  auto vml_only = dr::parse(doc("w:object", vml).root());
  ASSERT_TRUE(vml_only);
  EXPECT_EQ(item(vml_only, 0)["t"], "line");
}

TEST(Parse, VisibilityRule) {
  struct Case {
    Json items;
    bool visible;
  };
  // A line counts even without a colour, and text counts once it has something other than white
  // space. Rectangles and ellipses need an outline colour or a fill, and an empty fill string is
  // the same as none.
  const std::vector<Case> cases = {
      {Json::array({{{"t", "line"}, {"c", nullptr}}}), true},
      {Json::array({{{"t", "text"}, {"s", " \n "}}}), false},
      {Json::array({{{"t", "text"}, {"s", "a"}}}), true},
      {Json::array({{{"t", "rect"}, {"c", nullptr}, {"fill", ""}}}), false},
      {Json::array({{{"t", "ellipse"}, {"c", nullptr}, {"fill", "#fff"}}}), true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dd::_visible(Json{{"items", c.items}}), c.visible) << c.items.dump();
  // An object without an "items" key is invisible too and must not throw.
  EXPECT_FALSE(dd::_visible(Json::object()));
}

TEST(Numbers, PtReadsPlainDecimalsOnly) {
  // The whole string has to be a number, apart from spaces around it, so "12pt" gives the fallback
  // 7 and not 12. Infinity, NaN, hex and a decimal comma are refused, and so is 1e999, which is
  // too large for a double.
  const std::vector<std::tuple<std::optional<std::string>, double>> cases = {
      {"12", 12.0}, {" -1.5e2 ", -150.0}, {"+.5", 0.5}, {"12pt", 7.0},  {std::nullopt, 7.0},
      {"", 7.0},    {"inf", 7.0},         {"nan", 7.0}, {"1e999", 7.0}, {"0x10", 7.0},
      {"1,5", 7.0}, {"+-1", 7.0},
  };
  for (const auto &[v, want] : cases)
    EXPECT_DOUBLE_EQ(dd::_pt(v, 7.0), want) << v.value_or("<none>");
  // Without a second argument the fallback is 0.
  EXPECT_DOUBLE_EQ(dd::_pt(std::nullopt), 0.0);
}

TEST(Numbers, StyleDictSplitsEntries) {
  // Entries split at semicolons and then at the first colon, so "a:b:c" keeps "b:c" as its value.
  // A trailing pt is removed, a repeated name takes the last value, and an entry without a colon
  // is dropped.
  auto d = dd::_style_dict(
      std::string("position:absolute;width:300pt; height : 150pt;junk;width:1pt;a:b:c"));
  EXPECT_EQ(d["position"], "absolute");
  EXPECT_EQ(d["height"], "150");
  EXPECT_EQ(d["width"], "1");
  EXPECT_EQ(d["a"], "b:c");
  EXPECT_EQ(d.count("junk"), 0u);
  EXPECT_TRUE(dd::_style_dict(std::nullopt).empty());
}

TEST(Parse, LibreOfficeDocxShapes) {
  // document.xml of shapes.fodt saved as .docx by LibreOffice: a filled text frame and a
  // dashed horizontal line.
  std::ifstream in(std::string(QBL_SOURCE_DIR) + "/docmirror/tests/fixtures/shapes_document.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto d = qbl::xml::parse_strict(ss.str());
  auto drawings = qbl::xml::descendants(
      xmlDocGetRootElement(d.get()), "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
      "drawing");
  ASSERT_EQ(drawings.size(), 2u);
  // The nodes belong to d, which has to stay alive for every parse below.
  auto frame = dr::parse(drawings[0]);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->at("w").get<double>(), 113.35, 0.01); // 4 cm
  ASSERT_EQ(frame->at("items").size(), 2u);
  const Json &r = item(frame, 0);
  EXPECT_EQ(r["t"], "rect");
  EXPECT_EQ(r["c"], "#ff0000");
  EXPECT_EQ(r["fill"], "#ffff00");
  // The outline is 17640 EMU wide, about 1.39 pt.
  EXPECT_NEAR(r["lw"].get<double>(), 17640 / 12700.0, 1e-9);
  EXPECT_EQ(item(frame, 1)["s"], "框内文字");
  EXPECT_DOUBLE_EQ(item(frame, 1)["sz"].get<double>(), 9.0);
  // A horizontal line has an extent of no height, so it gives no picture.
  EXPECT_FALSE(dr::parse(drawings[1]));
  // The VML fallbacks hold single shapes without a group, which the VML reader passes over.
  for (auto *pict : qbl::xml::descendants(
           xmlDocGetRootElement(d.get()),
           "http://schemas.openxmlformats.org/wordprocessingml/2006/main", "pict"))
    EXPECT_FALSE(dr::parse(pict));
  // The stored form renders.
  const std::string png = dr::render_png(qbl::json::canonical(*frame));
  // A PNG file starts with the byte 0x89, so its letters are at positions 1 to 3.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

} // namespace
