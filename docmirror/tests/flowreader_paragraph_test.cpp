/*
 * Checks how WordprocessingML paragraphs become ParagraphBlock values: paragraph formatting first,
 * then run text, fields, equations, run properties and symbol characters. Most tests pass an XML
 * snippet through read_para, which puts it in a generated package, runs the whole parse and hands
 * back the first block. Tests that need several paragraphs or a section call parse themselves, and
 * the tables for toggles and symbols call the detail functions directly. Many expectations compare
 * dumped JSON text, so they also pin which members are left out and the order of those written.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"

namespace qbl::flowreader {
namespace {

using testing::Pkg;
using testing::Recorder;

// Reads one body paragraph given as its XML.
ParagraphBlock read_para(const std::string &p, Pkg pkg = Pkg(), EqToTex eq = {},
                         Services svc = Recorder().services()) {
  // Replaces whatever body the caller's package had, so a passed Pkg only contributes its other
  // parts, such as styles.
  pkg.body = p;
  auto r = parse(pkg.str(), std::move(eq), std::move(svc));
  // Returns a copy, because the parse result is local. A body whose first block is not a paragraph
  // throws here and fails the test instead of returning something empty.
  return std::get<ParagraphBlock>(r.blocks.at(0));
}

// The properties go in front of the runs, as w:pPr has to be the first child of w:p.
std::string ppr(const std::string &inner, const std::string &runs = "") {
  return "<w:p><w:pPr>" + inner + "</w:pPr>" + runs + "</w:p>";
}

// Heading 10 stands for "no heading", and a line_pt of 0 means that no height was worked out when
// w:pPr is absent. An empty w:pPr differs: the line height test expects a computed height for it.
TEST(FlowreaderParagraph, NoParagraphPropertiesGivesDefaults) {
  auto p = read_para("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
  EXPECT_FALSE(p.sz);
  EXPECT_FALSE(p.line_exact);
  EXPECT_EQ(p.line_pt, 0.0);
  EXPECT_EQ(p.align, 0);
  EXPECT_EQ(p.heading, 10);
  EXPECT_EQ(p.style, "");
  EXPECT_FALSE(p.list);
  EXPECT_FALSE(p.indent);
}

// Twips are twentieths of a point, so 420 gives 21. Character counts are hundredths of a character
// and win over twips: firstLineChars 200 is 2 × 10.5 = 21, not 100 / 20 = 5, and a count of 0 also
// wins. An unreadable count such as "x" falls back to the twips. The indent field ignores the
// character counts, which is why it stays 5 in both firstLineChars rows.
TEST(FlowreaderParagraph, IndentsInTwipsAndCharacters) {
  struct Case {
    std::string ind;
    double left, first, indent;
  } cases[] = {
      {"w:left=\"420\" w:firstLine=\"420\"", 21.0, 21.0, 21.0},
      {"w:left=\"720\" w:hanging=\"360\"", 36.0, -18.0, 36.0},
      {"w:firstLine=\"100\" w:firstLineChars=\"200\"", 0.0, 21.0, 5.0},
      {"w:firstLine=\"100\" w:firstLineChars=\"0\"", 0.0, 0.0, 5.0},
      {"w:left=\"200\" w:leftChars=\"x\"", 10.0, 0.0, 10.0},
      {"w:start=\"240\"", 12.0, 0.0, 0.0},
  };
  for (const auto &c : cases) {
    auto p = read_para(ppr("<w:ind " + c.ind + "/>"));
    EXPECT_DOUBLE_EQ(p.ind_left, c.left) << c.ind;
    EXPECT_DOUBLE_EQ(p.ind_first, c.first) << c.ind;
    // value_or(0) makes an unset indent and an indent of zero look the same here, so the w:start
    // row does not tell them apart.
    EXPECT_DOUBLE_EQ(p.indent.value_or(0), c.indent) << c.ind;
  }
  EXPECT_DOUBLE_EQ(read_para(ppr("<w:ind w:end=\"40\"/>")).ind_right, 2.0);
}

// Automatic line spacing counts in 240ths of a line: 360 is 1.5 lines of 1.298 × font size, with
// 10.5 pt when no size is given. On a line grid the pitch replaces the font's height, so 312 / 20
// = 15.6 and 1.5 × 15.6 = 23.4, unless snapToGrid is 0. For exact and atLeast the value is in
// twips, 300 / 20 = 15. The rule name is case-sensitive: "atleast" is read as automatic, 300 / 240
// = 1.25 lines.
TEST(FlowreaderParagraph, LineHeightsAndSpacing) {
  Pkg grid;
  grid.body = "";
  struct Case {
    std::string spacing;
    bool with_grid;
    double line;
    bool exact;
  } cases[] = {
      {"", false, 1.298 * 10.5, false},
      {"<w:spacing w:line=\"360\" w:lineRule=\"auto\"/><w:rPr><w:sz w:val=\"24\"/></w:rPr>", false,
       1.5 * 1.298 * 12, false},
      {"<w:spacing w:line=\"360\" w:lineRule=\"auto\"/>", true, 23.4, false},
      {"<w:spacing w:line=\"360\"/><w:snapToGrid w:val=\"0\"/>", true, 1.5 * 1.298 * 10.5, false},
      {"<w:spacing w:line=\"300\" w:lineRule=\"exact\"/>", false, 15.0, true},
      {"<w:spacing w:line=\"300\" w:lineRule=\"atLeast\"/>", false, 15.0, false},
      {"<w:spacing w:line=\"300\" w:lineRule=\"atleast\"/>", false, 1.25 * 1.298 * 10.5, false},
      {"<w:spacing w:line=\"abc\"/>", false, 1.298 * 10.5, false},
  };
  for (const auto &c : cases) {
    // The grid belongs to the section, so it follows the paragraph in the body instead of going
    // into its properties.
    std::string sect =
        c.with_grid ? "<w:sectPr><w:docGrid w:type=\"lines\" w:linePitch=\"312\"/></w:sectPr>" : "";
    Pkg pkg;
    pkg.body = ppr(c.spacing) + sect;
    auto r = parse(pkg.str(), {}, Recorder().services());
    const auto &p = std::get<ParagraphBlock>(r.blocks.at(0));
    // The expected heights are products of decimal fractions, which may round differently
    // depending on the order of multiplication, hence a tolerance instead of equality.
    EXPECT_NEAR(p.line_pt, c.line, 1e-9) << c.spacing;
    EXPECT_EQ(p.line_exact, c.exact) << c.spacing;
  }
  auto p = read_para(ppr("<w:spacing w:before=\"156\" w:after=\"0\"/>"));
  EXPECT_DOUBLE_EQ(p.sp_before, 7.8);
  EXPECT_DOUBLE_EQ(p.sp_after, 0.0);
}

// The heading level comes from digits in the style id, and a readable outline level overrides it,
// counted from zero: outlineLvl 0 turns heading10 into 1. Level 9 maps to 10, the value for body
// text, and an unreadable level leaves the style's answer, so Heading4 stays 4.
TEST(FlowreaderParagraph, StyleHeadingOutlineAlignAndAutoSpace) {
  Pkg pkg;
  pkg.parts = {{"/word/styles.xml",
                testing::part("w:styles", "<w:style w:type=\"paragraph\" w:styleId=\"Strong\">"
                                          "<w:rPr><w:b w:val=\"0\"/></w:rPr></w:style>")}};
  struct Case {
    std::string inner;
    int heading;
  } cases[] = {{"<w:pStyle w:val=\"Heading2\"/>", 2},
               {"<w:pStyle w:val=\"2\"/>", 2},
               {"<w:pStyle w:val=\"My Heading 3\"/>", 3},
               {"<w:pStyle w:val=\"heading10\"/>", 10},
               {"<w:pStyle w:val=\"heading10\"/><w:outlineLvl w:val=\"0\"/>", 1},
               {"<w:outlineLvl w:val=\"9\"/>", 10},
               {"<w:pStyle w:val=\"Heading4\"/><w:outlineLvl w:val=\"x\"/>", 4}};
  for (const auto &c : cases)
    EXPECT_EQ(read_para(ppr(c.inner), pkg).heading, c.heading) << c.inner;
  // The style sets w:b to 0, yet a paragraph using it is expected to be bold. The next line shows
  // that the style must be referenced for that, as its mere presence in the package changes
  // nothing.
  EXPECT_TRUE(read_para(ppr("<w:pStyle w:val=\"Strong\"/>"), pkg).bold);
  EXPECT_FALSE(read_para(ppr(""), pkg).bold);
  EXPECT_EQ(read_para(ppr("<w:jc w:val=\"both\"/>")).align, 3);
  // The value "end" gives 0, the same as a paragraph without w:jc.
  EXPECT_EQ(read_para(ppr("<w:jc w:val=\"end\"/>")).align, 0);
  EXPECT_EQ(read_para(ppr("<w:jc w:val=\"distribute\"/>")).align, 4);
  EXPECT_FALSE(read_para(ppr("<w:autoSpaceDE w:val=\"0\"/>")).auto_space);
  // A switch element without w:val counts as on.
  EXPECT_TRUE(read_para(ppr("<w:autoSpaceDN/>")).auto_space);
}

TEST(FlowreaderParagraph, NumberingReferenceAndBadLevel) {
  // A level that is not a whole number keeps the paragraph (and its text).
  auto p = read_para(ppr("<w:numPr><w:ilvl w:val=\"1.5\"/><w:numId w:val=\"3\"/></w:numPr>",
                         "<w:r><w:t>kept</w:t></w:r>"));
  EXPECT_TRUE(p.list);
  // The level 1.5 leaves no numbering reference, but the paragraph still counts as a list item, so
  // bad numbering costs the number and not the text.
  EXPECT_FALSE(p._num);
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].s, "kept");
  EXPECT_TRUE(read_para(ppr("<w:numPr/>")).list);
}

// ---- Run content ----

TEST(FlowreaderRuns, TextTabsBreaksAndHyphensInOneItem) {
  // Page break and carriage return both become a newline, and w:ptab becomes a tab like w:tab. The
  // last run holds only properties, and bold switched off equals no bold, so it must not start a
  // second item.
  auto p = read_para("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br w:type=\"page\"/>"
                     "<w:noBreakHyphen/><w:softHyphen/><w:cr/><w:ptab/></w:r>"
                     "<w:r><w:rPr><w:b w:val=\"0\"/></w:rPr></w:r></w:p>");
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].s, "a\tb\n\u2011\u00AD\n\t");
}

// Runs are merged by comparing their properties, not their text. The empty italic run therefore
// keeps an item of its own with an empty string, and it also stands between "ab" and the bold "c".
TEST(FlowreaderRuns, NeighbouringRunsJoinWhenPropertiesMatch) {
  auto p = read_para("<w:p><w:r><w:t>a</w:t></w:r><w:r><w:t>b</w:t></w:r>"
                     "<w:r><w:rPr><w:i/></w:rPr><w:t></w:t></w:r>"
                     "<w:r><w:rPr><w:b/></w:rPr><w:t>c</w:t></w:r></w:p>");
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0].s, "ab");
  EXPECT_EQ(p.items[1].s, "");
  EXPECT_TRUE(p.items[1].props.i);
  EXPECT_EQ(p.items[2].s, "c");
}

// Marks are numbered by one running count shared by footnotes and endnotes, so ids 12 and 3 give
// "1" and "2". A reference without an id still takes a number and gets a star, "3*". The second
// run has no highlight of its own but is expected to carry the first mark's yellow along with an
// auto flag, while the third carries neither.
TEST(FlowreaderRuns, FootnoteMarks) {
  auto p = read_para(
      "<w:p><w:r><w:rPr><w:highlight w:val=\"yellow\"/></w:rPr>"
      "<w:footnoteReference w:id=\"12\"/></w:r>"
      "<w:r><w:endnoteReference w:id=\"3\"/></w:r><w:r><w:footnoteReference/></w:r></w:p>");
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(to_json(p.items[0]).dump(), R"({"t":"text","s":"1","hl":"yellow","va":"sup"})");
  EXPECT_EQ(to_json(p.items[1]).dump(),
            R"({"t":"text","s":"2","auto":true,"hl":"yellow","va":"sup"})");
  EXPECT_EQ(to_json(p.items[2]).dump(), R"({"t":"text","s":"3*","va":"sup"})");
}

// The deletion also holds a plain w:t, so skipping w:delText alone would not be enough; the whole
// w:del and w:moveFrom subtrees must be left out. The three texts that remain have equal
// properties and join into one item.
TEST(FlowreaderRuns, InsertionsHyperlinksAndControlsAreReadDeletionsAreNot) {
  auto p =
      read_para("<w:p><w:ins><w:r><w:t>i</w:t></w:r></w:ins><w:hyperlink><w:r><w:t>h</w:t>"
                "</w:r></w:hyperlink><w:sdt><w:sdtContent><w:r><w:t>s</w:t></w:r></w:sdtContent>"
                "</w:sdt><w:del><w:r><w:delText>d</w:delText><w:t>d</w:t></w:r></w:del>"
                "<w:moveFrom><w:r><w:t>m</w:t></w:r></w:moveFrom></w:p>");
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].s, "ihs");
}

// Stands in for the field converter with three answers: no kind for a code that is not an
// equation, which makes the reader show the field's stored result; "text" for an equation that
// can't be turned into math; and "math" with a fixed formula. The prefix is tested before "bad",
// so only equation codes can fail.
EqFieldResult fake_fields(std::string_view code) {
  std::string c(code);
  while (!c.empty() && c.front() == ' ')
    c.erase(0, 1);
  if (c.rfind("EQ", 0) != 0 && c.rfind("eq", 0) != 0)
    return {std::nullopt, ""};
  if (c.find("bad") != std::string::npos)
    return {"text", "body of bad"};
  return {"math", "\\frac{a}{b}"};
}

Services field_services() {
  Services s = Recorder().services();
  s.convert_field = fake_fields;
  // Drops log lines. The lambda captures nothing, so logging does not depend on the temporary
  // Recorder, which is gone once this function returns.
  s.log = [](LogLevel, const std::string &, const std::exception_ptr &) {};
  return s;
}

// Every marker, code piece and result gets a run of its own, so the reader has to carry the
// field's state from run to run.
std::string fld(const std::string &kind) {
  return "<w:r><w:fldChar w:fldCharType=\"" + kind + "\"/></w:r>";
}
std::string instr(const std::string &t) {
  return "<w:r><w:instrText>" + t + "</w:instrText></w:r>";
}
std::string run(const std::string &t) { return "<w:r><w:t>" + t + "</w:t></w:r>"; }

// A converted equation replaces the stored result, so "shown" vanishes, while PAGE keeps its "7".
// The third case splits the code over three runs and has no separator, so the pieces must be
// joined and converted at the end marker. After a failed equation the result's text "x" is dropped
// but its tab is kept, which gives the extra "\t" item.
TEST(FlowreaderRuns, ComplexFields) {
  struct Case {
    std::string content;
    std::string json;
  } cases[] = {
      {run("a") + fld("begin") + instr(" EQ \\f(a,b)") + fld("separate") + run("shown") +
           fld("end") + run("z"),
       R"([{"t":"text","s":"a"},{"t":"math","latex":"\\frac{a}{b}"},{"t":"text","s":"z"}])"},
      {fld("begin") + instr(" PAGE ") + fld("separate") + run("7") + fld("end"),
       R"([{"t":"text","s":"7"}])"},
      {fld("begin") + instr(" E") + instr("Q \\f") + instr("(a,b)") + fld("end"),
       R"([{"t":"math","latex":"\\frac{a}{b}"}])"},
      {fld("begin") + instr("EQ bad") + fld("separate") + "<w:r><w:t>x</w:t><w:tab/></w:r>" +
           fld("end"),
       R"([{"t":"math","latex":"","error":"公式无法解析","text":"body of bad"},{"t":"text","s":"\t"}])"},
      {"<w:fldSimple w:instr=\" EQ \\f(a,b) \">" + run("hidden") + "</w:fldSimple>",
       R"([{"t":"math","latex":"\\frac{a}{b}"}])"},
      {"<w:fldSimple w:instr=\"DATE\">" + run("today") + "</w:fldSimple>",
       R"([{"t":"text","s":"today"}])"},
  };
  for (const auto &c : cases) {
    auto p = read_para("<w:p>" + c.content + "</w:p>", Pkg(), {}, field_services());
    Json items = Json::array();
    for (auto &i : p.items)
      items.push_back(to_json(i));
    EXPECT_EQ(items.dump(), c.json) << c.content;
  }
}

// Paragraph 0 never closes its field, so "hidden" counts as code and is lost, and the field ends
// with the paragraph. Paragraph 1 therefore starts outside any field: its code and markers have no
// begin, and "result" reads as plain text.
TEST(FlowreaderRuns, FieldsNestAsTheWriterShowsThemAndEndWithTheirParagraph) {
  auto field = [](const std::string &code, const std::string &result) {
    return fld("begin") + instr(code) + fld("separate") + result + fld("end");
  };
  Pkg pkg(std::string("<w:p>") + run("a") + fld("begin") + instr("EQ x") + run("hidden") +
          "</w:p>" + "<w:p>" + instr("EQ y") + fld("separate") + run("result") + fld("end") +
          "</w:p>" +
          // a field in another's code shows nothing; its result is part of that code
          "<w:p>" + run("Ga") + fld("begin") + instr(" IF ") + field(" PAGE ", run("7")) +
          instr(" = 1 \"一\" \"多\" ") + fld("separate") + run("多") + fld("end") + run("丙丁") +
          "</w:p>" + "<w:p>" + fld("begin") + instr("EQ outer") + field(" PAGE ", run("3")) +
          instr("more") + fld("separate") + run("shown") + fld("end") + "</w:p>" +
          // fields in another's result show theirs, as a table of contents' entries do
          "<w:p>" + fld("begin") + instr(" TOC \\o ") + fld("separate") +
          field(" HYPERLINK \\l _Toc1 ", run("第一章") + field(" PAGEREF _Toc1 ", run("3"))) +
          fld("end") + "</w:p>" +
          // a simple field nested in a code shows nothing either
          "<w:p>" + fld("begin") + instr(" IF ") + "<w:fldSimple w:instr=\" PAGE \">" + run("9") +
          "</w:fldSimple>" + fld("separate") + run("shown") + fld("end") + "</w:p>");
  std::vector<std::string> codes;
  Services services = field_services();
  // Records each code in the order of the calls. It holds codes by reference, so the vector has to
  // outlive the parse.
  services.convert_field = [&codes](std::string_view code) {
    codes.emplace_back(code);
    return fake_fields(code);
  };
  auto r = parse(pkg.str(), {}, services);
  // Flattens one paragraph into a string and writes other items as their type in brackets, so a
  // converted equation reads "[math]".
  auto texts = [&](size_t i) {
    std::string out;
    for (auto &it : std::get<ParagraphBlock>(r.blocks.at(i)).items)
      out += it.t == "text" ? it.s : "[" + std::string(it.t) + "]";
    return out;
  };
  EXPECT_EQ(texts(0), "a");
  EXPECT_EQ(texts(1), "result");
  EXPECT_EQ(texts(2), "Ga多丙丁");
  EXPECT_EQ(texts(3), "[math]");
  EXPECT_EQ(texts(4), "第一章3");
  EXPECT_EQ(texts(5), "shown");
  // only fields that show are converted, each with its whole code
  EXPECT_NE(std::find(codes.begin(), codes.end(), "EQ outer3more"), codes.end());
  // The code " PAGE " occurs three times, each time inside another field's code, so finding it
  // here would mean that a hidden field was converted. PAGEREF is a different string and does not
  // disturb the check.
  EXPECT_EQ(std::find(codes.begin(), codes.end(), " PAGE "), codes.end());
}

TEST(FlowreaderRuns, EquationsThroughTheConverter) {
  std::vector<std::string> seen;
  EqToTex eq = [&](const std::string &omml) {
    // Recorded before the throw, so the failing equation is counted among the four as well.
    seen.push_back(omml);
    if (omml.find(">boom<") != std::string::npos)
      throw std::runtime_error("no");
    return std::string("x^2");
  };
  Recorder rec;
  auto p = read_para(
      "<w:p><m:oMathPara><m:oMath><m:r><m:t>a</m:t></m:r></m:oMath>"
      "<m:oMath><m:r><m:t>b</m:t></m:r></m:oMath></m:oMathPara>"
      "<m:oMath><m:r><m:t> boom </m:t></m:r></m:oMath><m:oMath><m:r><m:t>boom</m:t></m:r></m:oMath>"
      "<m:oMathPara/></w:p>",
      Pkg(), eq, rec.services());
  // The converter throws only on ">boom<", so " boom " with its spaces converts normally. The
  // empty m:oMathPara at the end adds neither an item nor a call.
  ASSERT_EQ(p.items.size(), 4u);
  EXPECT_EQ(p.items[0].latex, "x^2");
  EXPECT_EQ(p.items[1].latex, "x^2"); // later equations of a display block are kept
  EXPECT_EQ(to_json(p.items[3]).dump(),
            R"({"t":"math","latex":"","error":"公式无法解析","text":"boom"})");
  ASSERT_EQ(seen.size(), 4u);
  // Each equation is handed over as XML that stands alone.
  auto doc = xml::parse_strict(seen[0]);
  // The m prefix is declared on an outer element of the document, so the fragment must bring the
  // declaration along or its root would not resolve to the math namespace.
  EXPECT_TRUE(xml::is(xmlDocGetRootElement(doc.get()), detail::M, "oMath"));
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].first, LogLevel::Debug);
  // Comparing rfind at position 0 tests only the start of the message, so the details behind it
  // may change.
  EXPECT_EQ(rec.lines[0].second.rfind("原生公式转换失败，用占位符", 0), 0u);

  // Without a converter an equation still gives an item with empty latex, but no error, which sets
  // it apart from a failed conversion.
  auto none = read_para("<w:p><m:oMath><m:r><m:t>a</m:t></m:r></m:oMath><m:oMathPara/></w:p>");
  ASSERT_EQ(none.items.size(), 1u);
  EXPECT_EQ(to_json(none.items[0]).dump(), R"({"t":"math","latex":""})");
}

// ---- Run properties and symbols ----

TEST(FlowreaderRunProps, Toggles) {
  // Only "0" and "false" switch bold or italic off in these rows; "off" counts as on. Sizes are
  // half-points, so 21 is 10.5, and a size of 0 is kept while "abc" is dropped. Colours are
  // lowercased, and automatic and black are left out as defaults. The ea flag comes from the
  // eastAsia hint or from ascii and eastAsia names that match once trimmed.
  struct Case {
    std::string rpr;
    std::string json;
  } cases[] = {
      {"", "{}"},
      {"<w:b/>", R"({"b":true})"},
      {"<w:b w:val=\"0\"/><w:i w:val=\"false\"/>", "{}"},
      {"<w:b w:val=\"off\"/>", R"({"b":true})"},
      {"<w:u w:val=\"none\"/>", "{}"},
      {"<w:u w:val=\"double\"/><w:strike/>", R"({"u":true,"st":true})"},
      {"<w:sz w:val=\"21\"/>", R"({"sz":10.5})"},
      {"<w:sz w:val=\"0\"/>", R"({"sz":0.0})"},
      {"<w:sz w:val=\"abc\"/>", "{}"},
      {"<w:color w:val=\"FF0000\"/>", R"({"c":"ff0000"})"},
      {"<w:color w:val=\"AUTO\"/>", "{}"},
      {"<w:color w:val=\"000000\"/>", "{}"},
      {"<w:vertAlign w:val=\"superscript\"/>", R"({"va":"sup"})"},
      {"<w:vertAlign w:val=\"baseline\"/>", "{}"},
      {"<w:highlight w:val=\"yellow\"/>", R"({"hl":"yellow"})"},
      {"<w:highlight w:val=\"none\"/>", "{}"},
      {"<w:highlight/>", "{}"},
      {"<w:rFonts w:hint=\"eastAsia\"/>", R"({"ea":true})"},
      {"<w:rFonts w:ascii=\" SimSun\" w:eastAsia=\"SimSun \"/>", R"({"ea":true})"},
      {"<w:rFonts w:ascii=\"Arial\" w:eastAsia=\"SimSun\"/>", "{}"},
  };
  for (const auto &c : cases) {
    auto doc = xml::parse_strict("<w:rPr " + std::string(testing::NS) + ">" + c.rpr + "</w:rPr>");
    EXPECT_EQ(to_json(detail::_run_props(xmlDocGetRootElement(doc.get()))).dump(), c.json) << c.rpr;
  }
  EXPECT_EQ(to_json(detail::_run_props(nullptr)).dump(), "{}");
}

// In the Symbol font a code may be given plainly or shifted up by F000, so 61 and F061 both give
// α. F03D has no replacement and stays as it is, although plain 3D is "=". Other fonts keep their
// code point. Empty, non-hex, control, surrogate (D800) and beyond-Unicode (110000) codes all give
// U+FFFD.
TEST(FlowreaderRunProps, SymbolCharacters) {
  struct Case {
    std::optional<std::string> font, code;
    std::string out;
  } cases[] = {
      {"Symbol", "F061", "α"},
      {"Symbol", "61", "α"},
      {" SYMBOL ", "0xF061", "α"},
      {"Symbol", "F03D", "\uF03D"},
      {"Symbol", "3D", "="},
      {"Wingdings", "F0FC", "\uF0FC"},
      {"Times New Roman", "03B1", "α"},
      {"Symbol", "", "\uFFFD"},
      {"Symbol", "zz", "\uFFFD"},
      {"Symbol", "0009", "\uFFFD"},
      {"x", "110000", "\uFFFD"},
      {std::nullopt, std::nullopt, "\uFFFD"},
      {"Symbol", "D8", "¬"},
      {"Symbol", "F0A4", "⁄"},
      {"x", "D800", "\uFFFD"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(detail::_sym_char(c.font, c.code), c.out) << c.code.value_or("none");
  auto p =
      read_para("<w:p><w:r><w:t>a</w:t><w:sym w:font=\"Symbol\" w:char=\"F0B3\"/></w:r></w:p>");
  // A symbol joins the text of its run and does not open an item of its own.
  EXPECT_EQ(p.items.at(0).s, "a≥");
}

} // namespace
} // namespace qbl::flowreader
