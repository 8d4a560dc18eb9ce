// The reader through the real converters: EQ fields, shape drawings and equations.
#include <gtest/gtest.h>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"
#include "mathconv/eqtotex.h"
#include "support/digest.h"

namespace qbl::flowreader {
namespace {

// No services are passed, so the defaults do the work. The field's stored result, ½, must not
// appear next to the converted formula, which is why exactly three items are expected.
TEST(FlowreaderServices, RealConvertersByDefault) {
  testing::Pkg pkg(
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> EQ \\f(1,2) "
      "</w:instrText></w:r><w:r><w:fldChar "
      "w:fldCharType=\"separate\"/></w:r><w:r><w:t>½</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
      "<m:oMath><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup>"
      "</m:sSup></m:oMath>"
      "<w:r><w:pict><v:group style=\"width:300pt;height:150pt\" coordsize=\"600,300\">"
      "<v:line from=\"0,0\" to=\"600,300\" strokeweight=\"2pt\"/></v:group></w:pict></w:r></w:p>");
  auto r = parse(pkg.str(), [](const std::string &omml) { return eqtotex::eqtotex(omml); });
  const auto &p = std::get<ParagraphBlock>(r.blocks.at(0));
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0].t, "math");
  EXPECT_NE(p.items[0].latex.find("frac"), std::string::npos) << p.items[0].latex;
  EXPECT_FALSE(p.items[0].error);
  EXPECT_EQ(p.items[1].latex, "x^{2}");
  ASSERT_EQ(p.items[2].t, "img");
  EXPECT_EQ(p.items[2].key[0], 'v');
  // The width comes from the group's style, 300pt, and not from its 600-unit coordinate space.
  EXPECT_DOUBLE_EQ(p.items[2].w, 300.0);
  const ImageEntry *e = r.content->images.find(p.items[2].key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->part, _VECTOR_PART);
  // The key is "v" plus a digest of the drawing's bytes, so it can be checked against the stored
  // entry.
  EXPECT_EQ("v" + qbl::digest::md5_hex16(*e->bytes), p.items[2].key);
}

TEST(FlowreaderServices, EquationsGoOverAsElementsWhereTheirTextReadsBackAlike) {
  const std::string sup = "<m:oMath><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r>"
                          "<m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath>";
  // by_node and by_text are the exact numbers of conversions expected through each callback; what
  // names the case when a check fails.
  const struct {
    const char *what;
    std::string body;
    int by_node, by_text;
  } cases[] = {
      {"plain and in a display block",
       "<w:p>" + sup + "\n</w:p><w:p><m:oMathPara>" + sup + sup + "</m:oMathPara></w:p>", 3, 0},
      // The text carries what follows the element, which then does not parse.
      {"stray text after it", "<w:p>" + sup + "stray</w:p>", 0, 1},
      // Read by the recovering parse, which keeps the reference as a node of its own.
      {"an undeclared entity inside", "<w:p><m:oMath><m:r><m:t>a&e;</m:t></m:r></m:oMath></w:p>", 0,
       1},
      {"a damaged document", "<w:p>" + sup + "</w:p><w:p><w:sdt></w:p>", 0, 1},
  };
  for (const auto &c : cases) {
    const std::string xml = testing::Pkg(c.body).str();
    int by_node = 0, by_text = 0;
    // The comma operator counts the call and then returns the conversion. The counters are
    // captured by reference, so even a copied converter adds to the same two locals, which are
    // fresh for each case.
    EqToTex counted([&](const std::string &omml) { return ++by_text, eqtotex::eqtotex(omml); },
                    [&](const xmlNode *om) { return ++by_node, eqtotex::eqtotex(om); });
    EqToTex text_only([](const std::string &omml) { return eqtotex::eqtotex(omml); });
    testing::Recorder rec;
    auto services = rec.services();
    Json with_nodes = to_json(parse(xml, counted, services).blocks);
    // This second reading has no element callback and leaves the counters alone, so the counts
    // checked below belong to the first reading only.
    Json as_text = to_json(parse(xml, text_only, services).blocks);
    // Whichever route an equation takes, the resulting blocks must be identical; the element route
    // may change the cost but not the output.
    EXPECT_EQ(with_nodes.dump(), as_text.dump()) << c.what;
    EXPECT_EQ(by_node, c.by_node) << c.what;
    EXPECT_EQ(by_text, c.by_text) << c.what;
  }
}

} // namespace
} // namespace qbl::flowreader
