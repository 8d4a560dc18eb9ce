// Real documents written by LibreOffice and pandoc, read through the flat-OPC form.
#include <gtest/gtest.h>

#include "docmirror/flowreader.h"
#include "docmirror/tests/docx_flat.h"
#include "docmirror/tests/flowreader_fixture.h"
#include "mathconv/eqtotex.h"

namespace qbl::flowreader {
namespace {

ParseResult read(const std::string &name) {
  std::string xml =
      testing::docx_to_flat_opc(std::string(QBL_SOURCE_DIR) + "/docmirror/tests/fixtures/" + name);
  return parse(xml, [](const std::string &omml) { return eqtotex::eqtotex(omml); });
}

struct Census {
  size_t paras = 0, tables = 0, math = 0, pictures = 0, vectors = 0, labels = 0;
};

Census count(const std::vector<Block> &blocks) {
  Census c;
  auto para = [&](const ParagraphBlock &p) {
    for (const auto &i : p.items) {
      c.math += i.t == "math" && !i.latex.empty() && !i.error;
      c.pictures += i.t == "img" && i.key[0] == 'm';
      c.vectors += i.t == "img" && i.key[0] == 'v';
      c.labels += i.t == "text" && i.auto_ && p.list;
    }
  };
  for (const auto &b : blocks) {
    if (auto *p = std::get_if<ParagraphBlock>(&b)) {
      ++c.paras;
      para(*p);
      continue;
    }
    ++c.tables;
    for (const auto &row : std::get<TableBlock>(b).rows)
      for (const auto &cell : row.cells)
        for (const auto &p : cell.paras)
          para(p);
  }
  return c;
}

TEST(FlowreaderDocx, LibreOfficeDocument) {
  auto r = read("lo_mixed.docx");
  Census c = count(r.blocks);
  EXPECT_EQ(c.paras, 8u);
  EXPECT_EQ(c.tables, 1u);
  EXPECT_EQ(c.pictures, 2u); // the anchored picture and the inline one
  EXPECT_EQ(c.vectors, 1u);  // the rectangle, drawn from its shape
  EXPECT_EQ(c.labels, 2u);
  EXPECT_EQ(std::get<ParagraphBlock>(r.blocks[0]).heading, 1);
  // 14 paragraphs and 3 rows (one of them in the nested table).
  EXPECT_EQ(r.content->com_paragraphs, 17);
  const auto &cell = std::get<TableBlock>(r.blocks[7]).rows[0].cells[0];
  ASSERT_EQ(cell.paras.size(), 3u);
  EXPECT_EQ(cell.paras[1].nest, 2);
  EXPECT_EQ(r.content->images.size(), 3u);
  EXPECT_NEAR(r.text_width, 468.0, 0.1);
  EXPECT_NEAR(r.text_height, 619.7, 0.1); // the writer moves the header room into the margin
  auto hf = r.content->header_footer();
  ASSERT_TRUE(hf.header && hf.footer);
  EXPECT_EQ(hf.header->front().items[0].s, "Header text");
  EXPECT_EQ(hf.footer->front().items[0].s, "Footer text");
}

TEST(FlowreaderDocx, PandocDocument) {
  auto r = read("pandoc_mixed.docx");
  Census c = count(r.blocks);
  EXPECT_EQ(c.paras, 11u);
  EXPECT_EQ(c.tables, 1u);
  EXPECT_EQ(c.math, 2u);
  EXPECT_EQ(c.pictures, 1u);
  EXPECT_EQ(c.labels, 2u);
  const auto &text = std::get<ParagraphBlock>(r.blocks[1]).items;
  // The footnote mark shows its id, one character counted in the writer's stream.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text[1].props.va, "sup");
  EXPECT_TRUE(text[2].auto_);
  EXPECT_EQ(std::get<ParagraphBlock>(r.blocks[7]).items[0].latex, "\\frac{a}{b}=\\sqrt{c}");
  EXPECT_EQ(r.content->com_paragraphs, 20);
  EXPECT_TRUE(to_json(r.content->header_footer()).empty());
}

TEST(FlowreaderDocx, ReadBlockByBlockAsFromTheWholeTree) {
  EqToTex eq([](const std::string &omml) { return eqtotex::eqtotex(omml); },
             [](const xmlNode *om) { return eqtotex::eqtotex(om); });
  for (const char *name : {"lo_mixed.docx", "pandoc_mixed.docx", "mirror.docx"}) {
    std::string xml = testing::docx_to_flat_opc(std::string(QBL_SOURCE_DIR) +
                                                "/docmirror/tests/fixtures/" + name);
    auto [streamed, whole] = testing::both_ways(xml, eq);
    EXPECT_EQ(streamed, whole) << name;
    // and the elements give the equations' text's LaTeX
    EXPECT_EQ(streamed, testing::both_ways(xml, EqToTex(eq.text)).first) << name;
  }
}

} // namespace
} // namespace qbl::flowreader
