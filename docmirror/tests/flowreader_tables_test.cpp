// Tables, and the default header and footer.
#include <gtest/gtest.h>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"

namespace qbl::flowreader {
namespace {

using testing::part;
using testing::Pkg;
using testing::Recorder;

// Keeps the recorder next to the result, so that what was logged during parsing can still be
// checked afterwards. rec is declared first because the constructor needs it for the parse.
struct Read {
  Recorder rec;
  ParseResult r;
  explicit Read(const std::string &body) { r = parse(Pkg(body).str(), {}, rec.services()); }
  // Throws if the index is out of range or the block is not a table, so a wrong structure fails
  // the test at once.
  const TableBlock &table(size_t i = 0) const { return std::get<TableBlock>(r.blocks.at(i)); }
};

std::string tbl(const std::string &pr,
                const std::string &rest = "<w:tr><w:tc><w:p/></w:tc></w:tr>") {
  return "<w:tbl><w:tblPr>" + pr + "</w:tblPr>" + rest + "</w:tbl>";
}

// A named position wins by its lower-cased name, and anything but right, such as center, falls to
// left. A numeric offset is in twentieths of a point and turns right above 3200, or 160 pt; text
// that is no number also ends up right. Without tblpPr the side stays unset.
TEST(FlowreaderTables, FloatSide) {
  struct Case {
    std::string tblp;
    std::optional<std::string> side;
  } cases[] = {{"<w:tblpPr w:tblpXSpec=\"Right\"/>", "right"},
               {"<w:tblpPr w:tblpXSpec=\"center\"/>", "left"},
               {"<w:tblpPr w:tblpX=\"3201\"/>", "right"},
               {"<w:tblpPr w:tblpX=\"3200\"/>", "left"},
               {"<w:tblpPr w:tblpX=\"abc\"/>", "right"},
               {"", std::nullopt}};
  for (const auto &c : cases)
    EXPECT_EQ(Read(tbl(c.tblp)).table().float_, c.side) << c.tblp;
}

TEST(FlowreaderTables, ColumnsMarginAndLoggedFallbacks) {
  Read plain(tbl(""));
  EXPECT_TRUE(plain.table().cols.empty());
  EXPECT_EQ(plain.table().cell_mar, 5.4);
  EXPECT_FALSE(plain.table().border);
  // A table without borders still writes the key, with null, instead of leaving it out.
  EXPECT_EQ(to_json(plain.table())["border"].dump(), "null");
  Read grid("<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"\"/><w:gridCol w:w=\"x\"/>"
            "</w:tblGrid></w:tbl>");
  // 2000 twentieths are 100 pt. Unreadable widths keep a place as 0, since dropping them would
  // shift the columns after them.
  EXPECT_EQ(grid.table().cols, (std::vector<double>{100.0, 0.0, 0.0}));
  EXPECT_EQ(Read(tbl("<w:tblCellMar><w:left/></w:tblCellMar>")).table().cell_mar, 5.4);
  // An explicit 0 is a real margin and must not be mistaken for a missing one, which gives 5.4.
  EXPECT_EQ(Read(tbl("<w:tblCellMar><w:left w:w=\"0\"/></w:tblCellMar>")).table().cell_mar, 0.0);
  // Three values that are not plain integers in one table: each falls back by itself and logs one
  // line, and the rest of the table is still read. Even "2.0" is refused as a span.
  Read mm(tbl("<w:tblCellMar><w:left w:w=\"5mm\"/></w:tblCellMar>",
              "<w:tr><w:trPr><w:trHeight w:val=\"20pt\"/></w:trPr><w:tc><w:tcPr>"
              "<w:gridSpan w:val=\"2.0\"/></w:tcPr></w:tc></w:tr>"));
  EXPECT_EQ(mm.table().cell_mar, 5.4);
  EXPECT_EQ(mm.table().rows[0].cells[0].span, 1);
  EXPECT_FALSE(mm.table().rows[0].h);
  std::vector<std::string> msgs;
  for (auto &[level, m] : mm.rec.lines)
    msgs.push_back(m);
  // The order matters to this check: the gridSpan message comes before the trHeight one although
  // the row height stands first in the XML.
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"tblCellMar 不是数字，用默认值", "gridSpan 不是数字，按 1 列",
                                      "trHeight 不是数字，忽略"}));
  // start is not taken as left, and a border element that yields no known side gives no border at
  // all rather than an empty one.
  EXPECT_TRUE(Read(tbl("<w:tblBorders><w:start/></w:tblBorders>")).table().border == std::nullopt);
}

TEST(FlowreaderTables, RowsCellsAndBorders) {
  std::string rows =
      "<w:tr><w:trPr><w:trHeight w:val=\"400\"/></w:trPr>"
      "<w:tc><w:tcPr><w:gridSpan w:val=\" 3 \"/><w:shd w:fill=\"D9D9D9\"/><w:vAlign "
      "w:val=\"Center\"/>"
      "<w:tcBorders><w:top w:val=\"nil\"/><w:start/><w:bottom w:sz=\"12\" w:color=\"FF0000\"/>"
      "</w:tcBorders><w:vMerge w:val=\"restart\"/></w:tcPr><w:p/></w:tc>"
      "<w:tc><w:tcPr><w:shd "
      "w:fill=\"FFFFFF\"/><w:vMerge/><w:tcBorders><w:start/><w:end/></w:tcBorders>"
      "</w:tcPr></w:tc></w:tr>"
      "<w:tr><w:trPr><w:trHeight w:val=\"\" w:hRule=\"exact\"/></w:trPr></w:tr>"
      "<w:tr><w:trPr><w:trHeight w:val=\"300\" w:hRule=\"exact\"/></w:trPr></w:tr>";
  Read r(tbl("<w:tblBorders><w:left w:sz=\"x\"/><w:insideH w:color=\"auto\" w:sz=\"8\"/>"
             "<w:top w:val=\"none\"/></w:tblBorders>",
             rows));
  // Sizes are eighths of a point, so 8 gives 1.0; the unreadable "x" gives 0.5, and a missing or
  // auto colour becomes black. none is kept as width 0 without a colour. The sides come out in a
  // fixed order, not in the order of the XML.
  EXPECT_EQ(to_json(*r.table().border).dump(),
            R"({"top":{"w":0.0},"left":{"w":0.5,"c":"000000"},"insideH":{"w":1.0,"c":"000000"}})");
  const auto &t = r.table();
  ASSERT_EQ(t.rows.size(), 3u);
  Json row0 = to_json(t)["rows"][0];
  // 400 twentieths are 20 pt, and a height without a rule counts as a minimum.
  EXPECT_EQ(row0["h"], 20.0);
  EXPECT_EQ(row0["hrule"], "atLeast");
  EXPECT_EQ(row0["cells"][0]["span"], 3);
  // The fill is lower-cased while the vertical alignment below keeps its spelling.
  EXPECT_EQ(row0["cells"][0]["bg"], "d9d9d9");
  EXPECT_EQ(row0["cells"][0]["va"], "Center");
  EXPECT_EQ(row0["cells"][0]["bd"].dump(), R"({"top":{"w":0.0},"bottom":{"w":1.5,"c":"ff0000"}})");
  EXPECT_EQ(row0["cells"][0]["vm"], "restart");
  // White fill and unknown border sides leave no keys behind, and a vMerge without a value means
  // the cell continues the one above.
  EXPECT_EQ(row0["cells"][1].dump(), R"({"span":1,"vm":"continue","paras":[]})");
  // An empty height is treated as absent even though the row says exact.
  EXPECT_FALSE(t.rows[1].h);
  EXPECT_TRUE(t.rows[1].cells.empty());
  EXPECT_EQ(t.rows[2].hrule, "exact");
  // Empty rows still count their end-of-row paragraph.
  EXPECT_EQ(r.r.content->com_paragraphs, 4);
  EXPECT_TRUE(r.rec.lines.empty()); // an empty trHeight is passed over silently
}

TEST(FlowreaderTables, NumbersAcrossTwoByTwo) {
  std::string p = "<w:p/>";
  std::string row = "<w:tr><w:tc>" + p + "</w:tc><w:tc>" + p + "</w:tc></w:tr>";
  Read r(p + "<w:tbl>" + row + row + "</w:tbl>" + p);
  const auto &t = r.table(1);
  std::vector<std::pair<int, int>> got;
  for (auto &rw : t.rows)
    for (auto &c : rw.cells)
      got.emplace_back(c.paras[0].pi, *c.paras[0].ci);
  // pi counts paragraphs only, while ci also counts the end of each row. The first row ends at 4,
  // so the third cell has pi 4 but ci 5; the second row ends at 7, which puts the paragraph after
  // the table at 8.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{2, 2}, {3, 3}, {4, 5}, {5, 6}}));
  EXPECT_EQ(std::get<ParagraphBlock>(r.r.blocks[2]).ci, 8);
  EXPECT_EQ(r.r.content->com_paragraphs, 8);
}

TEST(FlowreaderTables, NestedTableInCell) {
  Read r("<w:tbl><w:tr><w:tc><w:p/><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl><w:p/></w:tc>"
         "</w:tr></w:tbl>");
  // The nested table's paragraph is flattened into the outer cell between its neighbours and
  // marked with depth 2. The inner row end takes number 3, so the last paragraph has ci 4, and the
  // outer row end makes the total 5.
  const auto &paras = r.table().rows[0].cells[0].paras;
  ASSERT_EQ(paras.size(), 3u);
  EXPECT_EQ(std::make_tuple(paras[0].pi, *paras[0].ci, paras[0].nest),
            std::make_tuple(1, 1, std::optional<int>()));
  EXPECT_EQ(std::make_tuple(paras[1].pi, *paras[1].ci, paras[1].nest),
            std::make_tuple(2, 2, std::optional<int>(2)));
  EXPECT_EQ(std::make_tuple(paras[2].pi, *paras[2].ci), std::make_tuple(3, 4));
  EXPECT_EQ(r.r.content->com_paragraphs, 5);
}

// ---- Header and footer ----

Pkg hf_pkg(const std::string &sect,
           const std::string &header_xml = "<w:p><w:r><w:t>页眉</w:t></w:r></w:p>") {
  Pkg pkg("<w:p/>" + sect);
  // The targets cover a relative path, an absolute one, one with a leading "./", and one that
  // names no part in the package.
  pkg.rels = {{"rH", "header1.xml"},
              {"rH2", "/word/header2.xml"},
              {"rF", "./footer1.xml"},
              {"rMissing", "header9.xml"}};
  pkg.parts = {{"/word/header1.xml", part("w:hdr", header_xml)},
               {"/word/header2.xml", part("w:hdr", "<w:p><w:r><w:t>second</w:t></w:r></w:p>")},
               {"/word/footer1.xml", part("w:ftr", "<w:p><w:r><w:t>页脚</w:t></w:r></w:p>")}};
  return pkg;
}

// Header and footer are read after parsing, through the content that r still owns, and returned by
// value.
HeaderFooter hf(const Pkg &pkg, EqToTex eq = {}) {
  auto r = parse(pkg.str(), std::move(eq), Recorder().services());
  return r.content->header_footer();
}

// Unset, empty and item-less lists all give the same marker, so a failed comparison prints it
// instead of crashing.
std::string first_text(const std::optional<std::vector<ParagraphBlock>> &ps) {
  return ps && !ps->empty() && !ps->front().items.empty() ? ps->front().items[0].s : "<none>";
}

TEST(FlowreaderHeaderFooter, DefaultReferencesOfTheLastSection) {
  // A reference without a type counts as default, and the first default one wins: the untyped rH
  // is taken before the explicit default rH2, and the one for first pages is passed over.
  auto both = hf(
      hf_pkg("<w:sectPr><w:headerReference w:type=\"first\" r:id=\"rH2\"/>"
             "<w:headerReference r:id=\"rH\"/><w:headerReference w:type=\"default\" r:id=\"rH2\"/>"
             "<w:footerReference w:type=\"default\" r:id=\"rF\"/></w:sectPr>"));
  EXPECT_EQ(first_text(both.header), "页眉");
  EXPECT_EQ(first_text(both.footer), "页脚");
  // These paragraphs lie outside the numbering of the body, hence -1 and no ci.
  EXPECT_EQ(both.header->front().pi, -1);
  EXPECT_FALSE(both.header->front().ci);
  EXPECT_EQ(to_json(both).begin().key(), "header");
  auto abs = hf(hf_pkg("<w:sectPr><w:headerReference r:id=\"rH2\"/></w:sectPr>"));
  EXPECT_EQ(first_text(abs.header), "second");
  EXPECT_FALSE(abs.footer);
  // Only the last section counts. It has just a first-page header, and the default header of the
  // earlier section is not inherited.
  auto first_only =
      hf(hf_pkg("<w:p><w:pPr><w:sectPr><w:headerReference r:id=\"rH\"/></w:sectPr></w:pPr></w:p>"
                "<w:sectPr><w:headerReference w:type=\"first\" r:id=\"rH\"/></w:sectPr>"));
  EXPECT_FALSE(first_only.header);
  EXPECT_FALSE(hf(hf_pkg("")).header);
  // A relationship without a part, and below it an id without a relationship, both mean no header
  // rather than an error.
  EXPECT_FALSE(hf(hf_pkg("<w:sectPr><w:headerReference r:id=\"rMissing\"/></w:sectPr>")).header);
  EXPECT_FALSE(hf(hf_pkg("<w:sectPr><w:headerReference r:id=\"nope\"/></w:sectPr>")).header);
  auto footer_only = hf(hf_pkg("<w:sectPr><w:footerReference r:id=\"rF\"/></w:sectPr>"));
  EXPECT_FALSE(footer_only.header);
  EXPECT_EQ(to_json(footer_only).dump().find("header"), std::string::npos);
}

TEST(FlowreaderHeaderFooter, ParagraphsKeptOnlyWithContent) {
  const std::string sect = "<w:sectPr><w:headerReference r:id=\"rH\"/></w:sectPr>";
  // Paragraphs with nothing but spaces, the ideographic one included, are dropped, and if none
  // remain the header is unset instead of an empty list.
  EXPECT_FALSE(hf(hf_pkg(sect, "<w:p/><w:p><w:r><w:t> \u3000</w:t></w:r></w:p>")).header);
  EXPECT_FALSE(
      hf(hf_pkg(sect,
                "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>t</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"))
          .header);
  // An equation is content even without text: the empty element is converted to "y" and keeps its
  // paragraph. The numbered paragraph checks that list numbering is not applied here.
  auto eq =
      hf(hf_pkg(sect, "<w:p><m:oMath/></w:p><w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr>"
                      "</w:pPr><w:r><w:t>item</w:t></w:r></w:p>"),
         [](const std::string &) { return std::string("y"); });
  ASSERT_TRUE(eq.header);
  ASSERT_EQ(eq.header->size(), 2u);
  EXPECT_EQ(eq.header->at(0).items[0].t, "math");
  EXPECT_EQ(eq.header->at(1).items.size(), 1u); // no list label
  EXPECT_FALSE(eq.header->at(1)._num);
}

TEST(FlowreaderHeaderFooter, PicturesResolveThroughThePartsOwnRelationships) {
  Pkg pkg = hf_pkg("<w:sectPr><w:headerReference r:id=\"rH\"/></w:sectPr>",
                   "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"12700\" cy=\"12700\"/>"
                   "<a:blip r:embed=\"rId1\"/></wp:inline></w:drawing></w:r></w:p>");
  // rId1 exists only in the header's own relationships, so looking it up in those of the document
  // would find no picture.
  pkg.parts.emplace_back("/word/_rels/header1.xml.rels",
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                         "relationships\"><Relationship Id=\"rId1\" Target=\"media/logo.png\"/>"
                         "</Relationships>");
  pkg.media = {{"/word/media/logo.png", "bG9nbw=="}};
  auto r = parse(pkg.str(), {}, Recorder().services());
  // Header pictures are registered only once header_footer() has run, so anything that lists the
  // images has to call it first.
  EXPECT_EQ(r.content->images.size(), 0u);
  auto h = r.content->header_footer();
  ASSERT_TRUE(h.header);
  EXPECT_EQ(h.header->front().items[0].t, "img");
  ASSERT_EQ(r.content->images.size(), 1u);
  EXPECT_EQ(r.content->images.entries()[0].second.part, "/word/media/logo.png");
}

} // namespace
} // namespace qbl::flowreader
