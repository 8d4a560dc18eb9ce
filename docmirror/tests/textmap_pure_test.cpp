// The parts of textmap that need no writer: digests, the text tidy, the page flow, page
// breaks, spans, crops, the view fractions and the bounded caches.
#include <gtest/gtest.h>

#include "docmirror/textmap_internal.h"
#include "support/json.h"

using namespace qbl;
using textmap::Json;
namespace tmd = qbl::textmap::detail;

namespace {

// A block with one text item and a start position; nothing else is filled in, as the digests
// compare only what the blocks hold.
Json text_para(const std::string &s, long start) {
  return Json{
      {"t", "para"}, {"items", Json::array({Json{{"t", "text"}, {"s", s}}})}, {"start", start}};
}

TEST(TextmapPure, DigestsTagsAndTheTidyOfParagraphText) {
  // The digest is MD5 in lowercase hex, and a document's tag keeps its first four digits, so the
  // text "abc" (9001…) gives 9001.
  EXPECT_EQ(tmd::_hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(tmd::_doc_tag(""), "<doc#d41d>");
  EXPECT_EQ(tmd::_doc_tag("abc"), "<doc#9001>");
  // Paragraph marks at the very end are cut once, and a mark left inside becomes a space: of the
  // two in "ab\r\r" one goes and one turns into the trailing space. The bell character is dropped.
  EXPECT_EQ(tmd::_clean("ab\r\r"), "ab ");
  EXPECT_EQ(tmd::_clean("a\rb\a\r"), "a b");
  // The order of keys within a block must not change the digest, while the order of the blocks
  // must.
  Json a = Json::array({Json{{"t", "para"}, {"x", 1}, {"y", 2}}});
  Json b = Json::array({Json{{"y", 2}, {"t", "para"}, {"x", 1}}});
  EXPECT_EQ(tmd::_model_digest(a), tmd::_model_digest(b));
  Json two = Json::array({text_para("a", 0), text_para("b", 1)});
  Json swapped = Json::array({text_para("b", 1), text_para("a", 0)});
  EXPECT_NE(tmd::_model_digest(two), tmd::_model_digest(swapped));
  // fed block by block, the digest is the one of the list's whole JSON text
  Json nested = Json::array({text_para("甲乙", 0), Json{{"t", "table"}, {"rows", Json::array()}}});
  EXPECT_EQ(tmd::_model_digest(nested), tmd::_hash(json::dumps(nested, true)));
  // bytes without a UTF-8 form are mended before hashing, never thrown on
  EXPECT_EQ(tmd::_hash("a\xff"), tmd::_hash("a\xef\xbf\xbd"));
}

TEST(TextmapPure, FlowJoinsPagesWithoutTheirMargins) {
  // With a top margin of 72 and 700 points of text to a page, y 100 on page 1 flows to 100 - 72 =
  // 28, and y 72 on page 2 to 0 + 700. A start with no known y or page gets no value.
  std::vector<tmd::Start> starts = {
      {0, 5, 100.0, 1, true}, {5, 9, 72.0, 2, true}, {9, 12, -1.0, 0, true}, {12, 14}};
  auto flow = tmd::_flow_y(starts, 72, 700);
  EXPECT_EQ(flow[0], 28.0);
  EXPECT_EQ(flow[1], 700.0);
  EXPECT_FALSE(flow[2]);
  EXPECT_FALSE(flow[3]);
}

tmd::Placed placed(long start, bool blank = false, bool bands = false) {
  tmd::Placed p;
  p.start = start;
  p.blank = blank;
  p.bands = bands;
  return p;
}

// The pointers lead into the vector passed in, so it must outlive them and not grow while they are
// used.
std::vector<tmd::Placed *> tops(std::vector<tmd::Placed> &ps) {
  std::vector<tmd::Placed *> out;
  for (auto &p : ps)
    out.push_back(&p);
  return out;
}

TEST(TextmapPure, PageBreaksMarkTheFirstParagraphOfAPageAndFoldTheBlankFiller) {
  std::vector<tmd::Placed> four = {placed(0), placed(60), placed(120), placed(300)};
  // A break marks the first paragraph starting at or after it: 100 falls to the one at 120, 250 to
  // the one at 300. The first break opens page 2.
  tmd::_mark_page_breaks(tops(four), {100, 250});
  EXPECT_EQ(four[2].page_break, 2);
  EXPECT_EQ(four[3].page_break, 3);
  EXPECT_EQ(four[1].page_break, 0);

  // Going back from the break at 100, the blanks at 20 and 10 fold and the text at 0 ends the run.
  std::vector<tmd::Placed> filler = {placed(-1, true), placed(0), placed(10, true),
                                     placed(20, true), placed(100)};
  tmd::_mark_page_breaks(tops(filler), {100});
  EXPECT_EQ(filler[0].page_break, 0); // no writer paragraph: never marked
  EXPECT_FALSE(filler[1].collapsed);
  EXPECT_TRUE(filler[2].collapsed);
  EXPECT_TRUE(filler[3].collapsed);
  EXPECT_EQ(filler[4].page_break, 2);

  // a table (no paragraph entry) or a row of pictures ends the fold
  std::vector<tmd::Placed> stops = {placed(0, true), placed(10, true, true), placed(20, true),
                                    placed(30, true), placed(100)};
  auto blocks = tops(stops);
  // The null entry stands between the paragraphs at 20 and 30, so only the blank at 30, next to
  // the break, folds.
  blocks.insert(blocks.begin() + 3, nullptr);
  tmd::_mark_page_breaks(blocks, {100});
  EXPECT_TRUE(stops[3].collapsed);
  EXPECT_FALSE(stops[2].collapsed);
  EXPECT_FALSE(stops[1].collapsed);

  // pages of nothing but blank paragraphs: each folds the filler since the last page once,
  // and the first of each page keeps its mark
  std::vector<tmd::Placed> empty;
  std::vector<long> pages;
  for (long i = 0; i < 200; ++i)
    empty.push_back(placed(i, true));
  for (long p = 10; p < 200; p += 10)
    pages.push_back(p);
  // The breaks at 10 to 190 make 19, so paragraph 190 opens page 20. Paragraph 10 is both the mark
  // of page 2 and filler before page 3, while 199 has no later page to fold against.
  tmd::_mark_page_breaks(tops(empty), pages);
  EXPECT_EQ(empty[10].page_break, 2);
  EXPECT_EQ(empty[190].page_break, static_cast<long>(pages.size()) + 1);
  EXPECT_TRUE(empty[5].collapsed);
  EXPECT_TRUE(empty[10].collapsed);
  EXPECT_FALSE(empty[199].collapsed);
}

TEST(TextmapPure, SpansMergeOverlapsAndKeepTouchingObjectsApart) {
  using S = std::vector<tmd::Span>;
  // Spans may come unsorted and leave in order. Sharing characters joins two spans, but an end
  // equal to the next start does not.
  EXPECT_EQ(tmd::_merge({{20, 25}, {3, 8}, {5, 12}}), (S{{3, 12}, {20, 25}}));
  EXPECT_EQ(tmd::_merge({{10, 14}, {14, 19}}), (S{{10, 14}, {14, 19}}));
  EXPECT_EQ(tmd::_merge({{4, 10}, {5, 6}}), (S{{4, 10}}));
}

TEST(TextmapPure, CropsAreReadFromTheKeyOnlyWhenWhole) {
  EXPECT_EQ(tmd::_crop_from_key("m0123456789abcdef_c25000_0_25000_0"),
            (std::array<long, 4>{25000, 0, 25000, 0}));
  EXPECT_FALSE(tmd::_crop_from_key("m0123456789abcdef_c1_2_3"));
  EXPECT_FALSE(tmd::_crop_from_key("m0123456789abcdef_c1_x_3_4"));
  EXPECT_FALSE(tmd::_crop_from_key("v0123456789abcdef"));
}

TEST(TextmapPure, ImageCacheStaysWithinItsBound) {
  tmd::reset();
  // A PNG by its leading bytes, served as stored.
  std::string png = "\x89PNG\r\n\x1a\n";
  // Each image takes a third of the bound, so a fourth cannot fit beside three others and the
  // oldest has to go.
  png.resize(tmd::IMAGE_CACHE_BYTES / 3, 'x');
  auto big = std::make_shared<const std::string>(png);
  for (int i = 0; i < 5; ++i)
    tmd::put_image("m" + std::to_string(i), "word/media/a.png", big);
  EXPECT_LE(tmd::image_cache_bytes(), tmd::IMAGE_CACHE_BYTES);
  EXPECT_FALSE(textmap::image_bytes("m0")); // the oldest went first
  EXPECT_TRUE(textmap::image_bytes("m4"));
  tmd::reset();
}

TEST(TextmapPure, ViewOffKeepsTheSequenceAndAnEmptyModelHasNoPositions) {
  // The model and view state outlive a test, so the zero sequence and the missing model below
  // depend on this reset.
  tmd::reset();
  EXPECT_EQ(textmap::view_off(), (Json{{"seq", 0},
                                       {"para", -1},
                                       {"index", 0},
                                       {"skip", 0},
                                       {"frac", 0.0},
                                       {"src", "pc"},
                                       {"state", "off"}}));
  EXPECT_FALSE(textmap::cached_model());
  // With no model published, a fraction falls back to 0, a position finds no paragraph, and a
  // paragraph's index stands for itself.
  EXPECT_EQ(tmd::_frac_of_pos(3, 10), 0.0);
  EXPECT_FALSE(tmd::_para_of_pos(0));
  EXPECT_EQ(tmd::_com_para_index(7), 7);
  EXPECT_NO_THROW(tmd::_check_revision(nullptr));
  EXPECT_NO_THROW(tmd::_check_revision(""));
  // The sequence stands at 0, and a scroll that brings no newer number is refused.
  EXPECT_EQ(textmap::apply_scroll(1, -1, 0, 0.0, 0)["reason"], "old_seq");
}

TEST(TextmapPure, FractionsOfAParagraph) {
  tmd::reset();
  auto m = std::make_shared<tmd::Model>();
  m->revision = "r1";
  // The last two numbers are a paragraph's start and end; -1 means the writer has no place for it.
  m->refs = {{1, 1, 100, 201}, {2, 2, 201, 202}, {3, 3, -1, -1}};
  tmd::publish(m);
  // Position 133 is 33 into a paragraph about a hundred long. Positions before the start or past
  // the end are held to 0 and 1.
  EXPECT_EQ(tmd::_frac_of_pos(1, 133), 0.33);
  EXPECT_EQ(tmd::_frac_of_pos(1, 90), 0.0);
  EXPECT_EQ(tmd::_frac_of_pos(1, 250), 1.0);
  EXPECT_EQ(tmd::_frac_of_pos(2, 201), 0.0);
  EXPECT_EQ(tmd::_frac_of_pos(3, 5), 0.0);
  // Ends are exclusive: 201 closes the first paragraph and belongs to the second.
  EXPECT_EQ(tmd::_para_of_pos(201)->pi, 2);
  EXPECT_THROW(tmd::_check_revision("r0"), std::exception);
  tmd::reset();
}

} // namespace
