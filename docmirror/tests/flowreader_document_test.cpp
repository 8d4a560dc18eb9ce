// Per-document tables: sizes and styles, grid, page geometry, numbering and list labels.
#include <gtest/gtest.h>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"

namespace qbl::flowreader {
namespace {

using testing::part;
using testing::Pkg;
using testing::Recorder;

// Builds a whole-tree Package without going through parse, so a test can look at default_sz,
// styles or grid_pitch before any block is read.
std::unique_ptr<DocxContent> content(Pkg pkg) {
  return std::make_unique<DocxContent>(std::make_unique<Package>(pkg.str()), EqToTex{},
                                       Recorder().services());
}

Pkg with_styles(const std::string &inner) {
  Pkg pkg;
  pkg.parts = {{"/word/styles.xml", part("w:styles", inner)}};
  return pkg;
}

// Sizes stand in half-points, so 24 gives 12. The document defaults are asked first, then the
// default paragraph style, and 10.5 is left when neither gives a size.
TEST(FlowreaderStyles, DefaultFontSize) {
  const std::string para_default = "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"N\">"
                                   "<w:rPr><w:sz w:val=\"28\"/></w:rPr></w:style>";
  // An unreadable size in the defaults counts as none, so the second case goes on to para_default:
  // 28 / 2 = 14. "on" does not mark a default style, but "true" does, and in the last case that
  // first default ends the search though it has no size.
  struct Case {
    std::string styles;
    double sz;
  } cases[] = {
      {"<w:docDefaults><w:rPrDefault><w:rPr><w:sz "
       "w:val=\"24\"/></w:rPr></w:rPrDefault></w:docDefaults>",
       12},
      {"<w:docDefaults><w:rPrDefault><w:rPr><w:sz "
       "w:val=\"x\"/></w:rPr></w:rPrDefault></w:docDefaults>" +
           para_default,
       14},
      {"<w:style w:type=\"paragraph\" w:default=\"on\"><w:rPr><w:sz "
       "w:val=\"28\"/></w:rPr></w:style>",
       10.5},
      {"<w:style w:type=\"character\" w:default=\"1\"><w:rPr><w:sz "
       "w:val=\"28\"/></w:rPr></w:style>",
       10.5},
      {"<w:style w:type=\"paragraph\" w:default=\"true\"/>" + para_default, 10.5},
  };
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ(content(with_styles(c.styles))->default_sz, c.sz) << c.styles;
  EXPECT_DOUBLE_EQ(content(Pkg())->default_sz, 10.5);
  EXPECT_TRUE(content(Pkg())->styles.empty());
}

// Four styles go in and two come out. B is dropped because its only property cannot be read, and
// the third has no id to be stored under. A stays with sz unset, and C gives 30 / 2 = 15.
TEST(FlowreaderStyles, StyleTable) {
  auto c = content(
      with_styles("<w:style w:styleId=\"A\"><w:rPr><w:b w:val=\"0\"/></w:rPr></w:style>"
                  "<w:style w:styleId=\"B\"><w:rPr><w:sz w:val=\"x\"/></w:rPr></w:style>"
                  "<w:style><w:rPr><w:sz w:val=\"30\"/></w:rPr></w:style>"
                  "<w:style w:styleId=\"C\"><w:rPr><w:sz w:val=\"30\"/></w:rPr></w:style>"));
  ASSERT_EQ(c->styles.size(), 2u);
  EXPECT_TRUE(c->styles.at("A").b);
  EXPECT_FALSE(c->styles.at("A").sz);
  EXPECT_DOUBLE_EQ(*c->styles.at("C").sz, 15.0);
}

// A paragraph takes the size that covers the most characters, with the style's size standing for
// runs that state none. On a tie the size met first wins, so the order of the runs matters.
TEST(FlowreaderStyles, ParagraphSize) {
  Pkg pkg = with_styles("<w:style w:styleId=\"S12\"><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>");
  auto r = [](std::string sz, std::string text) {
    std::string rpr = sz.empty() ? "" : "<w:rPr><w:sz w:val=\"" + sz + "\"/></w:rPr>";
    return "<w:r>" + rpr + "<w:t>" + text + "</w:t></w:r>";
  };
  // In the first case 28 covers abc and hij, six characters, against four at the style's 24, so
  // the result is 14. A run size of 0 and an unknown style are passed over, and a size in the
  // paragraph's own w:pPr outranks the text at 40.
  struct Case {
    std::string p;
    double sz;
  } cases[] = {
      {"<w:pPr><w:pStyle w:val=\"S12\"/></w:pPr>" + r("28", "abc") + r("", "defg") + r("28", "hij"),
       14},
      {"<w:pPr><w:pStyle w:val=\"S12\"/></w:pPr>" + r("28", "ab") + r("24", "cd"), 14},
      {"<w:pPr><w:pStyle w:val=\"S12\"/></w:pPr>" + r("24", "ab") + r("28", "cd"), 12},
      {"<w:pPr><w:pStyle w:val=\"S12\"/></w:pPr><w:r><w:tab/></w:r>", 12},
      {"<w:pPr><w:pStyle w:val=\"Missing\"/></w:pPr>" + r("0", "abc"), 10.5},
      {"<w:pPr><w:rPr><w:sz w:val=\"28\"/></w:rPr></w:pPr>" + r("40", "abcdef"), 14},
      {"<w:pPr/>" + r("", "中文字"), 10.5},
  };
  for (const auto &c : cases) {
    pkg.body = "<w:p>" + c.p + "</w:p>";
    auto res = parse(pkg.str(), {}, Recorder().services());
    EXPECT_DOUBLE_EQ(*std::get<ParagraphBlock>(res.blocks[0]).sz, c.sz) << c.p;
  }
}

// The pitch is in twentieths of a point: 312 / 20 = 15.6. A grid without a type, of type default,
// or with a missing or unreadable pitch does not count, so the first case passes over 400 for the
// later 312.
TEST(FlowreaderStyles, GridPitch) {
  struct Case {
    std::string body;
    double pitch;
  } cases[] = {
      {"<w:p><w:pPr><w:sectPr><w:docGrid w:linePitch=\"400\"/></w:sectPr></w:pPr></w:p>"
       "<w:sectPr><w:docGrid w:type=\"lines\" w:linePitch=\"312\"/></w:sectPr>",
       15.6},
      {"<w:sectPr><w:docGrid w:type=\"linesAndChars\"/></w:sectPr>", 0},
      {"<w:sectPr><w:docGrid w:type=\"snapToChars\" w:linePitch=\"x\"/></w:sectPr>", 0},
      {"<w:sectPr><w:docGrid w:type=\"default\" w:linePitch=\"312\"/></w:sectPr>", 0},
      {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ(content(Pkg(c.body))->grid_pitch, c.pitch) << c.body;
}

TEST(FlowreaderPage, Geometry) {
  auto sect = [](std::string mar) {
    return "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>" + mar + "</w:sectPr>";
  };
  // Margins of 1800 give a width of (11906 - 3600) / 20 = 415.3. With no w:pgMar, 1440 is taken
  // off each side, yet the margin functions give 0. A missing or unreadable side makes the width 0
  // and leaves the height alone. Margins wider than the page give the floor of 72. With two
  // sections the width comes from the body's own and the rest from the last one.
  struct Case {
    std::string body;
    double width, height, left, top;
  } cases[] = {
      {sect("<w:pgMar w:left=\"1800\" w:right=\"1800\" w:top=\"1440\" w:bottom=\"1440\"/>"), 415.3,
       697.9, 90, 72},
      {sect(""), 451.3, 697.9, 0, 0},
      {sect("<w:pgMar w:left=\"1800\" w:top=\"1440\" w:bottom=\"1440\"/>"), 0, 697.9, 90, 72},
      {sect("<w:pgMar w:left=\"8000\" w:right=\"8000\" w:top=\"-720\" w:bottom=\"1440\"/>"), 72,
       (16838 + 720 - 1440) / 20.0, 400, -36},
      {sect("<w:pgMar w:left=\"2.5cm\" w:right=\"1800\" w:top=\"1440\" w:bottom=\"1440\"/>"), 0,
       697.9, 0, 72},
      {"<w:p><w:pPr>" +
           sect("<w:pgMar w:left=\"1000\" w:right=\"1000\" w:top=\"100\" w:bottom=\"100\"/>") +
           "</w:pPr></w:p>",
       (11906 - 2000) / 20.0, (16838 - 200) / 20.0, 50, 5},
      {sect("<w:pgMar w:left=\"1800\" w:right=\"1800\" w:top=\"1440\" w:bottom=\"1440\"/>") +
           "<w:sdt><w:sdtContent><w:p><w:pPr>" +
           sect("<w:pgMar w:left=\"0\" w:right=\"0\" w:top=\"0\" w:bottom=\"0\"/>") +
           "</w:pPr></w:p></w:sdtContent></w:sdt>",
       415.3, 841.9, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    Package pkg(Pkg(c.body).str());
    EXPECT_NEAR(page_text_width_pt(pkg), c.width, 1e-9) << c.body;
    EXPECT_NEAR(page_text_height_pt(pkg), c.height, 1e-9) << c.body;
    EXPECT_NEAR(page_left_margin_pt(pkg), c.left, 1e-9) << c.body;
    EXPECT_NEAR(page_top_margin_pt(pkg), c.top, 1e-9) << c.body;
  }
  Pkg none;
  none.with_document = false;
  EXPECT_EQ(page_text_width_pt(Package(none.str())), 0.0);
}

// ---- Numbering ----

std::string lvl(int ilvl, std::string fmt, std::string text, std::string extra = "") {
  return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:numFmt w:val=\"" + fmt +
         "\"/><w:lvlText w:val=\"" + text + "\"/>" + extra + "</w:lvl>";
}

// All levels go into abstract list 0, which instance 1 points to; nums adds further instances,
// sound or dangling.
Pkg numbered(const std::string &levels, const std::string &nums = "") {
  Pkg pkg;
  pkg.parts = {{"/word/numbering.xml",
                part("w:numbering", "<w:abstractNum w:abstractNumId=\"0\">" + levels +
                                        "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId "
                                        "w:val=\"0\"/></w:num>" +
                                        nums)}};
  return pkg;
}

std::string item(int level, std::string num = "1") {
  return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" +
         num + "\"/></w:numPr></w:pPr><w:r><w:t>x</w:t></w:r></w:p>";
}

// Gives one string for each paragraph: the label the reader put in front, or an empty string. pkg
// is a copy, so the caller's body is untouched.
std::vector<std::string> labels(Pkg pkg, const std::vector<std::string> &paras) {
  pkg.body.clear();
  for (auto &p : paras)
    pkg.body += p;
  auto r = parse(pkg.str(), {}, Recorder().services());
  std::vector<std::string> out;
  for (auto &b : r.blocks) {
    const auto &p = std::get<ParagraphBlock>(b);
    EXPECT_FALSE(p._num);
    out.push_back(!p.items.empty() && p.items[0].auto_ ? p.items[0].s : "");
  }
  return out;
}

// A level's counter runs on when a higher level advances: after 1.2. and 2. the next level 1 label
// is 2.3. The tab is the suffix when w:suff is absent.
TEST(FlowreaderNumbering, RunningCountersAcrossLevels) {
  Pkg pkg = numbered(lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%1.%2."));
  EXPECT_EQ(labels(pkg, {item(0), item(1), item(1), item(0), item(1)}),
            (std::vector<std::string>{"1.\t", "1.1.\t", "1.2.\t", "2.\t", "2.3.\t"}));
}

// A start of 0 is kept and shows as z. A placeholder stays as written while its level has no
// count, as %3 before a level 2 item and %2 for the bullet level. Instance 2 counts afresh though
// it shares abstract list 0. Instance 0 gives no label even when defined, nor does 9, whose
// abstract list is missing.
TEST(FlowreaderNumbering, FallbacksBulletsAndMissingInstances) {
  Pkg pkg = numbered(
      lvl(0, "lowerLetter", "(%1)(%3)", "<w:start w:val=\"0\"/><w:suff w:val=\"space\"/>") +
          lvl(1, "bullet", "•") + lvl(4, "decimal", "%2-%5", "<w:suff w:val=\"nothing\"/>"),
      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"0\"/></w:num>"
      "<w:num w:numId=\"0\"><w:abstractNumId w:val=\"0\"/></w:num>"
      "<w:num w:numId=\"9\"><w:abstractNumId w:val=\"7\"/></w:num>");
  // Level 2 has no definition: it takes level 0's pattern and counts on its own counter.
  EXPECT_EQ(labels(pkg, {item(0), item(2), item(1), item(4), item(0, "2"), item(0, "0"),
                         item(0, "9"), item(0, "5")}),
            (std::vector<std::string>{"(z)(%3) ", "(z)(z) ", "", "%2-1", "(z)(%3) ", "", "", ""}));
}

// A level with an unreadable number is dropped, a start of 2.5 falls back to 1 and an unknown
// suffix to the tab. An empty pattern gives the bare number.
TEST(FlowreaderNumbering, BadValuesAndEmptyPattern) {
  Pkg pkg = numbered("<w:lvl w:ilvl=\"x\"><w:numFmt w:val=\"upperRoman\"/></w:lvl>" +
                     lvl(0, "upperRoman", "", "<w:start w:val=\"2.5\"/><w:suff w:val=\"odd\"/>"));
  EXPECT_EQ(labels(pkg, {item(0), item(0)}), (std::vector<std::string>{"I\t", "II\t"}));
  EXPECT_EQ(labels(Pkg(), {item(0)}), (std::vector<std::string>{""}));
}

// Bold and size pass from the run to the label, the underline does not. The paragraph names no
// w:ilvl, which means level 0.
TEST(FlowreaderNumbering, LabelTakesTheFirstRunsFormatting) {
  Pkg pkg = numbered(lvl(0, "chineseCounting", "%1、"));
  pkg.body = "<w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:rPr><w:b/>"
             "<w:u/><w:sz w:val=\"24\"/></w:rPr><w:t>题</w:t></w:r></w:p>";
  auto r = parse(pkg.str(), {}, Recorder().services());
  EXPECT_EQ(to_json(std::get<ParagraphBlock>(r.blocks[0]).items[0]).dump(),
            R"({"t":"text","s":"一、\t","auto":true,"b":true,"sz":12.0})");
}

// The bold run holds only a picture, so the label has no text run to copy from and stays plain.
// The relationship and the media part make the picture a second item.
TEST(FlowreaderNumbering, PictureOnlyListParagraphGetsAPlainLabel) {
  Pkg pkg = numbered(lvl(0, "decimal", "%1."));
  pkg.rels = {{"rId1", "media/a.png"}};
  pkg.media = {{"/word/media/a.png", "YQ=="}};
  pkg.body =
      "<w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
      "<w:drawing><wp:inline><a:blip r:embed=\"rId1\"/></wp:inline></w:drawing></w:r></w:p>";
  auto r = parse(pkg.str(), {}, Recorder().services());
  const auto &items = std::get<ParagraphBlock>(r.blocks[0]).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(to_json(items[0]).dump(), R"({"t":"text","s":"1.\t","auto":true})");
}

// Chinese counting covers 1 to 99 and gives digits outside it. Letters go round every 26 without
// doubling, so 27 is a again, 0 is z and -3 is w. Roman numbers are empty below 1 and repeat M
// past 3999.
TEST(FlowreaderNumbering, NumberFormats) {
  struct Case {
    int64_t n;
    std::string cn, lower_letter, upper_roman, other;
  } cases[] = {
      {-3, "-3", "w", "", "-3"},
      {0, "0", "z", "", "0"},
      {1, "一", "a", "I", "1"},
      {10, "十", "j", "X", "10"},
      {11, "十一", "k", "XI", "11"},
      {20, "二十", "t", "XX", "20"},
      {21, "二十一", "u", "XXI", "21"},
      {27, "二十七", "a", "XXVII", "27"},
      {99, "九十九", "u", "XCIX", "99"},
      {100, "100", "v", "C", "100"},
      {3999, "3999", "u", "MMMCMXCIX", "3999"},
      {4000, "4000", "v", "MMMM", "4000"},
  };
  for (const auto &c : cases) {
    for (auto fmt : {"chineseCounting", "chineseCountingThousand", "ideographDigital"})
      EXPECT_EQ(detail::_fmt_number(c.n, fmt), c.cn) << c.n;
    EXPECT_EQ(detail::_fmt_number(c.n, "lowerLetter"), c.lower_letter) << c.n;
    EXPECT_EQ(detail::_fmt_number(c.n, "upperRoman"), c.upper_roman) << c.n;
    EXPECT_EQ(detail::_fmt_number(c.n, "decimalZero"), c.other) << c.n;
  }
  EXPECT_EQ(detail::_fmt_number(14, "lowerRoman"), "xiv");
  EXPECT_EQ(detail::_fmt_number(28, "upperLetter"), "B");
}

} // namespace
} // namespace qbl::flowreader
