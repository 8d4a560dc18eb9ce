// Rows of floating pictures: banding, row layout, text height, and the passes between
// neighbouring paragraphs.
#include <gtest/gtest.h>

#include "docmirror/flowreader_internal.h"
#include "docmirror/tests/flowreader_fixture.h"

namespace qbl::flowreader {
namespace {

using testing::Pkg;
using testing::Recorder;

// Parses nothing of interest: the package has an empty body and exists only so that a DocxContent
// can be built. page_pt is then overwritten, since the width limits and side choices tested below
// are measured against it.
std::unique_ptr<DocxContent> content(double page_pt) {
  auto c = std::make_unique<DocxContent>(std::make_unique<Package>(Pkg().str()), EqToTex{},
                                         Recorder().services());
  c->page_pt = page_pt;
  return c;
}

// fx left as nullopt stands for a picture without a horizontal offset, which banding treats
// differently from an offset of 0. db is the one distance the tests vary; the two zeros before it
// stay fixed.
InlineItem pic(std::optional<double> fx, double fy, double w, double h, std::string side = "left",
               double db = 0) {
  InlineItem i;
  i.t = "img";
  i.key = "k";
  i.w = w;
  i.h = h;
  i.flt = FloatKeys{side, fx, fy, 0, 0, db};
  return i;
}

TEST(FlowreaderBands, GroupingByHeightWithTolerance) {
  auto c = content(450);
  using detail::_band_floats;
  EXPECT_TRUE(_band_floats(*c, {InlineItem{}}).empty());
  // For pictures 10 high the reach is 12, inclusive: tops at 100 and 112 share a band, while 112.5
  // opens a second one.
  EXPECT_EQ(_band_floats(*c, {pic(0, 100, 10, 10), pic(20, 112, 10, 10)}).size(), 1u);
  EXPECT_EQ(_band_floats(*c, {pic(0, 100, 10, 10), pic(20, 112.5, 10, 10)}).size(), 2u);
  auto tall = _band_floats(*c, {pic(0, 0, 10, 60), pic(20, 19, 10, 40)});
  // These tops are 19 apart, more than the 12 allowed above, yet one band is expected because the
  // pictures are taller. The band keeps the upper top, 0, and the larger height, 60.
  ASSERT_EQ(tall.size(), 1u);
  EXPECT_EQ(tall[0].y, 0);
  EXPECT_EQ(tall[0].h, 60);
  // 10.4 and 10.0 both round to 10, so the x order decides who joins first.
  auto rounded = _band_floats(*c, {pic(50, 10.0, 10, 10), pic(5, 10.4, 10, 10)});
  ASSERT_EQ(rounded.size(), 1u);
  EXPECT_EQ(rounded[0].y, 10.0);
  // Items are indices into the input list, not copies. Index 1 leads because its x of 5 is below
  // 50, but the band's y is still the smaller exact top, 10.0, and not the 10.4 of the picture
  // that joined first.
  EXPECT_EQ(rounded[0].items, (std::vector<size_t>{1, 0}));
  // A picture within reach of two groups joins the one made first.
  auto two = _band_floats(*c, {pic(0, 0, 10, 10), pic(0, 20, 10, 10), pic(0, 10, 10, 10)});
  // The picture at 10 is within 12 of both others, but it does not link them into one band: the
  // tops at 0 and 20 stay in separate groups.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].items.size(), 2u);
}

TEST(FlowreaderBands, BandGeometryAndSide) {
  auto c = content(400);
  using detail::_band_floats;
  // Without offsets the pictures are all taken to start at 0, so the band is as wide as the widest
  // one, 50, not the sum of 80. Equal keys leave the input order as it was.
  auto nox = _band_floats(*c, {pic(std::nullopt, 0, 30, 10), pic(std::nullopt, 0, 50, 10)});
  EXPECT_EQ(nox[0].x, 0.0);
  EXPECT_EQ(nox[0].w, 50.0);
  EXPECT_EQ(nox[0].items, (std::vector<size_t>{0, 1}));
  // A negative offset widens the band to the left: it runs from -20 to 40 + 30 = 70, hence 90. The
  // second picture's db of 3 must win over the first one's 0.
  auto neg = _band_floats(*c, {pic(-20, 0, 30, 10), pic(40, 0, 30, 10, "left", 3)});
  EXPECT_EQ(neg[0].x, -20.0);
  EXPECT_EQ(neg[0].w, 90.0);
  EXPECT_EQ(neg[0].db, 3.0);
  EXPECT_EQ(_band_floats(*c, {pic(0, 0, 10, 10, "center")})[0].side, "block");
  // The width limit is 72% of the page and inclusive: 288 of 400 can still have text beside it,
  // 288.5 becomes a block.
  EXPECT_EQ(_band_floats(*c, {pic(0, 0, 288, 10)})[0].side, "left");
  EXPECT_EQ(_band_floats(*c, {pic(0, 0, 288.5, 10)})[0].side, "block");
  // The left edge decides the side, with 40% of the page as the inclusive limit for left: 160 of
  // 400 stays left and 160.5 goes right, although both pictures declare left.
  EXPECT_EQ(_band_floats(*c, {pic(160, 0, 10, 10)})[0].side, "left");
  EXPECT_EQ(_band_floats(*c, {pic(160.5, 0, 10, 10)})[0].side, "right");
}

// Both runs embed the same relationship at the same size, 127000 EMU or 10 pt, so the two items
// differ only in position. Banding has to tell them apart by index; matching by value would lose
// one.
TEST(FlowreaderBands, IdenticalPicturesAreTwoItems) {
  Pkg pkg;
  pkg.rels = {{"rId1", "media/a.png"}};
  pkg.media = {{"/word/media/a.png", "YQ=="}};
  std::string f =
      "<w:r><w:drawing><wp:anchor><wp:extent cx=\"127000\" cy=\"127000\"/><wp:wrapSquare/>"
      "<a:blip r:embed=\"rId1\"/></wp:anchor></w:drawing></w:r>";
  pkg.body = "<w:p><w:r><w:t>a</w:t></w:r>" + f + "<w:r><w:t>b</w:t></w:r>" + f + "</w:p>";
  auto r = parse(pkg.str(), {}, Recorder().services());
  const auto &p = std::get<ParagraphBlock>(r.blocks[0]);
  // Text items were joined before the pictures left, so "a" and "b" stay apart.
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[1].s, "b");
  ASSERT_EQ(p.bands->size(), 1u);
  EXPECT_EQ(p.bands->front().items.size(), 2u);
}

InlineItem item(std::string t, std::string s = "") {
  InlineItem i;
  i.t = std::move(t);
  i.s = std::move(s);
  return i;
}

BandPicture bp(std::optional<double> x, double w, double h = 10) {
  return BandPicture{"k", w, h, x};
}

TEST(FlowreaderRowLayout, Cases) {
  auto c = content(450);
  using detail::_lay_row;
  EXPECT_FALSE(_lay_row(*c, {}));
  // The input is out of order on purpose. Sorted by x, the row starts at 10 and ends at 200 + 50 =
  // 250, so it is 240 wide, gap included, and as high as the taller picture.
  auto r1 = _lay_row(*c, {bp(200, 50, 40), bp(10, 50, 60)});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->items[0].x, 10.0);
  EXPECT_EQ(r1->x, 10.0);
  EXPECT_EQ(r1->w, 240.0);
  EXPECT_EQ(r1->h, 60.0);
  EXPECT_EQ(r1->side, "left");
  EXPECT_EQ(r1->y, 0.0);
  EXPECT_EQ(_lay_row(*c, {bp(0, 100), bp(99.6, 100)})->w, 200.0);
  // The pictures overlap by 0.6, so their extent is only 199.4; the row still reserves the full
  // 200 that both need side by side.
  EXPECT_EQ(_lay_row(*c, {bp(0, 100), bp(99.4, 100)})->w, 200.0);
  // With the last argument false, the same overlap makes the layout fail instead of being spread
  // out, so a caller can insist on pictures that already stand apart.
  EXPECT_FALSE(_lay_row(*c, {bp(0, 100), bp(99.4, 100)}, 0.0, false));
  auto three = _lay_row(*c, {bp(0, 100), bp(100, 100), bp(97, 50)});
  // The extent is only 200, but the widths add up to 250 and the larger figure counts. On this 450
  // page 250 already makes a block while 240 above stayed left, a tighter limit than the 72% used
  // for bands.
  EXPECT_EQ(three->w, 250.0);
  EXPECT_EQ(three->side, "block");
  EXPECT_EQ(three->items[2].x, 97.0); // the given order stays
  // Unlike in a band, pictures without offsets are set next to each other here, so the widths add
  // up to 180 instead of giving the widest.
  auto nox = _lay_row(*c, {bp(std::nullopt, 100), bp(std::nullopt, 80)});
  EXPECT_EQ(nox->x, 0.0);
  EXPECT_EQ(nox->w, 180.0);
  // One known offset is enough to place the row: it starts at 300, the picture without an offset
  // adds its 40 to the 60, and a start beyond 40% of 450, which is 180, puts it on the right.
  auto mixed = _lay_row(*c, {bp(300, 60), bp(std::nullopt, 40)});
  EXPECT_EQ(mixed->x, 300.0);
  EXPECT_EQ(mixed->w, 100.0);
  EXPECT_EQ(mixed->side, "right");
  // The page width itself still fits: 200 + 250 = 450 is accepted, and a tenth of a point more
  // returns no row.
  EXPECT_TRUE(_lay_row(*c, {bp(0, 200), bp(200, 250)}));
  EXPECT_FALSE(_lay_row(*c, {bp(0, 200), bp(200, 250.1)}));
  EXPECT_EQ(_lay_row(*c, {bp(180, 10)})->side, "left");
  EXPECT_EQ(_lay_row(*c, {bp(180.5, 10)})->side, "right");
  // Comparing the dumped text pins the key order and the ".0" on whole numbers as well as the
  // values. The third argument of 4 comes out as y.
  EXPECT_EQ(
      to_json(*_lay_row(*c, {bp(1, 2, 3)}, 4)).dump(),
      R"({"items":[{"key":"k","w":2.0,"h":3.0,"x":1.0}],"x":1.0,"w":2.0,"y":4.0,"h":3.0,"side":"left","db":0.0})");
}

// Zero chars leaves items empty rather than adding an empty text item. The filler is ASCII, so its
// byte count equals its character count.
ParagraphBlock text_para(size_t chars, std::optional<double> sz, double line_pt = 0) {
  ParagraphBlock p;
  p.sz = sz;
  p.line_pt = line_pt;
  if (chars) {
    InlineItem t;
    t.t = "text";
    t.s = std::string(chars, 'x');
    p.items.push_back(t);
  }
  return p;
}

// Lines are estimated as if each character were as wide as the font size: 450 / 15 = 30 per line,
// so 31 characters need two. Without a line height, one line is 15 * 1.298 = 19.47, and an empty
// paragraph still counts as one line.
TEST(FlowreaderRowLayout, TextHeight) {
  auto c = content(450);
  using detail::_para_text_height;
  EXPECT_NEAR(_para_text_height(*c, text_para(0, 15)), 19.47, 1e-9);
  EXPECT_NEAR(_para_text_height(*c, text_para(30, 15)), 19.47, 1e-9);
  EXPECT_NEAR(_para_text_height(*c, text_para(31, 15)), 38.94, 1e-9);
  EXPECT_NEAR(_para_text_height(*c, text_para(60, 15)), 38.94, 1e-9);
  EXPECT_NEAR(_para_text_height(*c, text_para(0, std::nullopt)), 10.5 * 1.298, 1e-9);
  // A size below 1 is raised to 1: 450 characters fit on a line, so 451 take two lines of 2 pt. At
  // a true 0.5 they would fit on one line and give 2.0.
  EXPECT_NEAR(_para_text_height(*c, text_para(451, 0.5, 2)), 4.0, 1e-9);
  auto c0 = content(0);
  // A page width of 0 must not lead to a division by nothing useful: a substitute width is used,
  // on which 41 characters of 10 pt fill one line and the 42nd starts another.
  EXPECT_NEAR(_para_text_height(*c0, text_para(42, 10, 1)), 2.0, 1e-9);
  EXPECT_NEAR(_para_text_height(*c0, text_para(41, 10, 1)), 1.0, 1e-9);
}

// Size 10 and a line of 16 mean that on a 450 page up to 45 characters are exactly 16 pt high; the
// side-by-side and blank-paragraph tests build on that figure.
ParagraphBlock banded(std::vector<FloatBand> bands, size_t chars = 0) {
  ParagraphBlock p = text_para(chars, 10, 16);
  p.bands = std::move(bands);
  return p;
}

// The height is raised to the tallest picture, so h only matters when it is larger. The band's x
// and w are not set here, so tests must not rely on them before a merge has laid out the row
// again.
FloatBand band(std::vector<BandPicture> items, double y = 0, std::string side = "left",
               double h = 0) {
  FloatBand b;
  b.items = std::move(items);
  b.y = y;
  b.side = std::move(side);
  b.h = h;
  for (auto &p : b.items)
    b.h = std::max(b.h, p.h);
  return b;
}

TEST(FlowreaderMerge, AbsorbBands) {
  auto c = content(450);
  ParagraphBlock none;
  EXPECT_FALSE(detail::_absorb_bands(*c, none, banded({band({bp(0, 10)})})));
  auto base = banded({band({bp(0, 300)}, 5), band({bp(0, 10)}, 80)});
  // 300 + 200 exceeds 450, so the merge is refused, and a refusal must leave the base untouched:
  // the same base is used again for the merge that fits.
  EXPECT_FALSE(detail::_absorb_bands(*c, base, banded({band({bp(300, 200)})})));
  EXPECT_EQ(base.bands->front().items.size(), 1u);
  ASSERT_TRUE(detail::_absorb_bands(*c, base, banded({band({bp(300, 100)})})));
  EXPECT_EQ(base.bands->front().items.size(), 2u);
  // The base's own y of 5 survives; the incoming band's 0 is dropped with its paragraph.
  EXPECT_EQ(base.bands->front().y, 5.0);
  // The base's later row keeps its pictures.
  ASSERT_EQ(base.bands->size(), 2u);
  EXPECT_EQ(base.bands->back().y, 80.0);
}

std::vector<Block> blocks(std::vector<ParagraphBlock> ps) {
  std::vector<Block> out;
  for (auto &p : ps)
    out.emplace_back(std::move(p));
  return out;
}
// std::get throws if the block is a table, so tests that insert one have to skip its index.
const ParagraphBlock &at(const std::vector<Block> &b, size_t i) {
  return std::get<ParagraphBlock>(b[i]);
}

TEST(FlowreaderMerge, FloatOnlyRuns) {
  auto c = content(450);
  auto bl = blocks({banded({band({bp(0, 100)})}), banded({band({bp(100, 100)})}, 0),
                    banded({band({bp(200, 100)})}), text_para(3, 10)});
  // Blank text (ideographic spaces) still counts as float-only.
  std::get<ParagraphBlock>(bl[1]).items.push_back(item("text", "\u3000 \u00a0"));
  detail::_merge_float_only_paras(*c, bl);
  // The first paragraph collects the whole run, 300 of 450 wide. Merged paragraphs are not erased
  // but flagged and stripped of their bands, so block indices stay valid.
  EXPECT_EQ(at(bl, 0).bands->front().items.size(), 3u);
  EXPECT_TRUE(at(bl, 1).absorbed);
  EXPECT_TRUE(at(bl, 1).bands->empty());
  EXPECT_TRUE(at(bl, 2).absorbed);
  EXPECT_FALSE(at(bl, 3).absorbed);

  // A formula is no visible text: such a paragraph is float-only too.
  auto with_math = banded({band({bp(100, 100)})});
  with_math.items.push_back(item("math"));
  auto bl2 = blocks({banded({band({bp(0, 100)})}), with_math});
  detail::_merge_float_only_paras(*c, bl2);
  EXPECT_TRUE(at(bl2, 1).absorbed);

  auto full = blocks({banded({band({bp(0, 400)})}), banded({band({bp(0, 300)})}),
                      banded({band({bp(300, 100)})}), banded({band({bp(0, 10)})}, 5)});
  // The table separates the last paragraph from the run before it. Width is not the obstacle
  // there, as 300 + 100 + 10 = 410 would fit.
  full.insert(full.begin() + 3, TableBlock{});
  detail::_merge_float_only_paras(*c, full);
  EXPECT_FALSE(at(full, 1).absorbed); // did not fit: starts a run of its own
  EXPECT_TRUE(at(full, 2).absorbed);
  EXPECT_EQ(at(full, 1).bands->front().items.size(), 2u);
  EXPECT_FALSE(at(full, 4).absorbed);
}

TEST(FlowreaderMerge, SideBySide) {
  auto c = content(450);
  auto run = [&](ParagraphBlock a, ParagraphBlock b) {
    auto bl = blocks({std::move(a), std::move(b)});
    detail::_merge_side_by_side(*c, bl);
    return bl;
  };
  // The first band starts at 20, below its own single 16 pt line, so it may move down to the next
  // paragraph. The heights 16 and 10 are exactly at the allowed ratio of 1.6, and the merged row
  // takes the second paragraph's y.
  auto ok = run(banded({band({bp(0, 100, 16)}, 20)}, 5), banded({band({bp(200, 100, 10)}, 3)}));
  EXPECT_TRUE(at(ok, 0).bands->empty());
  EXPECT_FALSE(at(ok, 0).absorbed); // keeps its visible text
  ASSERT_EQ(at(ok, 1).bands->size(), 1u);
  EXPECT_EQ(at(ok, 1).bands->front().items.size(), 2u);
  EXPECT_EQ(at(ok, 1).bands->front().y, 3.0);
  auto blank = run(banded({band({bp(0, 100, 16)}, 20)}), banded({band({bp(200, 100, 10)})}));
  EXPECT_TRUE(at(blank, 0).absorbed);
  // Ratio above 1.6, zero heights, a band beside its own text, overlap: all stay.
  auto tall = run(banded({band({bp(0, 100, 16.1)}, 20)}), banded({band({bp(200, 100, 10)})}));
  EXPECT_EQ(at(tall, 0).bands->size(), 1u);
  auto flat = run(banded({band({bp(0, 100, 0)}, 20)}), banded({band({bp(200, 100, 0)})}));
  EXPECT_EQ(at(flat, 0).bands->size(), 1u);
  // At y 5 the band still lies beside its paragraph's 16 pt of text, so moving it would part it
  // from that text.
  auto beside = run(banded({band({bp(0, 100, 16)}, 5)}), banded({band({bp(200, 100, 10)})}));
  EXPECT_EQ(at(beside, 0).bands->size(), 1u);
  // The widths total only 200 and would fit; the overlap between 50 and 100 is what rules the
  // merge out.
  auto overlap = run(banded({band({bp(0, 100, 16)}, 20)}), banded({band({bp(50, 100, 10)})}));
  EXPECT_EQ(at(overlap, 0).bands->size(), 1u);
  auto two_rows = run(banded({band({bp(0, 100, 16)}, 20), band({bp(0, 10)}, 90)}),
                      banded({band({bp(200, 100, 10)})}));
  EXPECT_EQ(at(two_rows, 0).bands->size(), 2u);
}

TEST(FlowreaderMerge, BlankParagraphsUnderFullWidthRows) {
  auto c = content(450);
  auto empty = [](std::string s = "") {
    ParagraphBlock p;
    p.line_pt = 16;
    if (!s.empty())
      p.items.push_back(item("text", s));
    return p;
  };
  auto anchor = [&](size_t chars) { return banded({band({bp(0, 400, 60)}, 0, "block")}, chars); };
  // Index 0, the anchor, is left out of the result, and a block that is no paragraph reads as
  // false.
  auto marks = [&](std::vector<Block> bl) {
    detail::_absorb_blank_under_floats(*c, bl);
    std::vector<bool> out;
    for (size_t i = 1; i < bl.size(); ++i)
      out.push_back(std::holds_alternative<ParagraphBlock>(bl[i]) && at(bl, i).absorbed);
    return out;
  };
  using V = std::vector<bool>;
  // Each blank line uses 16 of the picture's 60 pt. After three, 48 are used and some height is
  // left, so a fourth is absorbed; at 64 the fifth stays.
  EXPECT_EQ(marks(blocks({anchor(0), empty(), empty(), empty(), empty(), empty()})),
            (V{true, true, true, true, false}));
  // The anchor's own line of text has already used 16 pt, which leaves room for one blank
  // paragraph fewer.
  EXPECT_EQ(marks(blocks({anchor(4), empty(), empty(), empty(), empty()})),
            (V{true, true, true, false}));
  // A paragraph absorbed earlier neither ends the run nor uses up height, so four more are still
  // taken around it.
  auto pre = empty();
  pre.absorbed = true;
  EXPECT_EQ(marks(blocks({anchor(0), empty(), pre, empty(), empty(), empty(), empty()})),
            (V{true, true, true, true, true, false}));
  // Visible text ends the run for good: the empty paragraph after "x" stays although height is
  // left.
  EXPECT_EQ(marks(blocks({anchor(0), empty("\u3000\t "), empty("x"), empty()})),
            (V{true, false, false}));
  // One band that lets text stand beside it is enough to keep the blank paragraph, even with a
  // full-width row above it.
  auto mixed = banded({band({bp(0, 400, 60)}, 0, "block"), band({bp(0, 10)}, 70, "left")});
  EXPECT_EQ(marks(blocks({mixed, empty()})), (V{false}));
  // A formula does not count as blank here, in contrast to the float-only merge, because absorbing
  // the paragraph would drop the formula.
  auto math = empty();
  math.items.push_back(item("math"));
  EXPECT_EQ(marks(blocks({anchor(0), math, empty()})), (V{false, false}));
  auto no_line = empty();
  no_line.line_pt = 0;
  EXPECT_EQ(marks(blocks({anchor(0), no_line, no_line})), (V{true, true}));
  auto bl = blocks({anchor(0), empty()});
  bl.insert(bl.begin() + 1, TableBlock{});
  detail::_absorb_blank_under_floats(*c, bl);
  EXPECT_FALSE(at(bl, 2).absorbed);
}

} // namespace
} // namespace qbl::flowreader
