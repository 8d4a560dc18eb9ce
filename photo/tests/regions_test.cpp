/*
 * Exercises the path from submitted boxes to recognised regions: validating and merging boxes,
 * cutting them from a photo, and running a recogniser over the cuts. The recognition tests pass
 * lambdas as the engine and tell regions apart by width alone, so result order can be checked
 * whichever thread did the work. Where concurrency matters, the lambdas block on a condition
 * variable until enough regions are running, with a 20 second limit so that a pool that is too
 * small fails instead of hanging. The closing table covers the rule that separates lines of CJK
 * text from formulas.
 */
#include "photo/shotdetect.h"

#include "foundation/userfaults.h"
#include "photo/tests/photo_fixtures.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace sd = qbl::shotdetect;
namespace ip = qbl::imageprep;
using Json = nlohmann::ordered_json;
using sd::NormBox;

TEST(Regions, SameFormulaJoinsSharedAreaOrCloseLinePieces) {
  // Boxes are x0, y0, x1, y1. The first four rows use fractions a double holds exactly, so
  // rounding cannot tip the limit: in the first, y overlaps from 0.25 to 0.5, exactly half the
  // height of 0.5.
  struct Case {
    NormBox a, b;
    bool same;
  } cases[] = {
      {{0, 0, 0.25, 0.5}, {0.25, 0.25, 0.5, 0.75}, true},      // touching, overlap exactly half
      {{0, 0, 0.25, 0.5}, {0.28125, 0, 0.5, 0.5}, true},       // gap 0.03125
      {{0, 0, 0.25, 0.5}, {0.3125, 0, 0.5, 0.5}, false},       // gap 0.0625
      {{0, 0, 0.25, 0.5}, {0.25, 0.3125, 0.5, 0.8125}, false}, // overlap 0.1875 < 0.25
      {{0, 0.2, 0.5, 0.2}, {0.1, 0.1, 0.3, 0.3}, true},        // zero height inside the other
      {{0, 0.2, 0.5, 0.2}, {0.5, 0.1, 0.6, 0.3}, false},       // zero height beside it
      {{0, 0, 0.5, 0.3}, {0.2, 0.2, 0.6, 0.9}, true},          // shared area
      {{0, 0, 0.5, 0.3}, {0.2, 0.3, 0.6, 0.9}, false},         // x overlap, too little y overlap
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sd::_same_formula(c.a, c.b), c.same) << c.a[0] << "," << c.b[0];
    // The answer must not depend on the order of the two boxes.
    EXPECT_EQ(sd::_same_formula(c.b, c.a), c.same);
  }
}

TEST(Regions, MergeRestartsAfterEveryJoin) {
  EXPECT_TRUE(sd::_merge_overlapping({}).empty());
  EXPECT_EQ(sd::_merge_overlapping({{0.1, 0.1, 0.2, 0.2}}),
            (std::vector<NormBox>{{0.1, 0.1, 0.2, 0.2}}));
  // Only A-B joins at first; the union AB then reaches C. D stays apart, after it.
  NormBox a{0.0, 0.40, 0.10, 0.50}, b{0.14, 0.38, 0.20, 0.46}, c{0.24, 0.43, 0.30, 0.51},
      d{0.0, 0.8, 0.1, 0.9};
  // B and C are only 0.04 apart in x but share 0.03 of their 0.08 height, less than half. The
  // union of A and B spans y 0.38 to 0.50 and shares 0.07 with C, so a single pass over the
  // original pairs would miss this join.
  ASSERT_FALSE(sd::_same_formula(a, c));
  ASSERT_FALSE(sd::_same_formula(b, c));
  auto merged = sd::_merge_overlapping({d, a, b, c});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], d);
  EXPECT_EQ(merged[1], (NormBox{0.0, 0.38, 0.30, 0.51}));
}

TEST(Regions, CropClampsOrdersAndBoundsTheCut) {
  cv::Mat img(100, 200, CV_8UC3);
  cv::randu(img, 0, 256);
  auto cut = [&](NormBox b) { return sd::crop_upright(img, b); };

  // A box without width is widened to two pixels, so a cut is never empty here.
  EXPECT_EQ(cut({0.5, 0.2, 0.5, 0.8}).size(), cv::Size(2, 60));
  cv::Mat reversed = cut({0.75, 0.8, 0.25, 0.2}), ordered = cut({0.25, 0.2, 0.75, 0.8});
  EXPECT_EQ(cv::norm(reversed, ordered, cv::NORM_INF), 0);
  EXPECT_EQ(cut({-0.5, -1, 1.5, 2}).size(), img.size());
  // A box on the last column moves inside the photo instead of reading past it.
  cv::Mat edge = cut({199.5 / 200, 0, 1, 1});
  ASSERT_EQ(edge.size(), cv::Size(2, 100));
  EXPECT_EQ(cv::norm(edge, img.colRange(198, 200), cv::NORM_INF), 0);

  // Cuts wider than 1600 pixels are shrunk in proportion, 3200 x 800 to 1600 x 400, while one of
  // exactly 1600 keeps its size.
  cv::Mat wide(800, 3200, CV_8UC3, cv::Scalar(9, 9, 9));
  EXPECT_EQ(sd::crop_upright(wide, {0, 0, 1, 1}).size(), cv::Size(1600, 400));
  cv::Mat exact(900, 1600, CV_8UC3, cv::Scalar(9, 9, 9));
  EXPECT_EQ(sd::crop_upright(exact, {0, 0, 1, 1}).size(), cv::Size(1600, 900));
}

TEST(Regions, CropOfAStoredPhotoCutsTheUprightOne) {
  cv::Mat stored(40, 60, CV_8U, cv::Scalar(0));
  stored(cv::Rect(0, 30, 10, 10)).setTo(255); // bottom-left, top-left once turned clockwise
  // Orientation 6 turns the 60 x 40 stored image clockwise into one 40 wide and 60 high. A quarter
  // of 40 and a sixth of 60 both give 10 pixels, so the cut is exactly the white square. The photo
  // is grey, yet the cut comes back as BGR.
  cv::Mat cut = sd::crop(ip::Photo{stored, 6}, {0, 0, 0.25, 1.0 / 6});
  ASSERT_EQ(cut.type(), CV_8UC3);
  EXPECT_EQ(cut.size(), cv::Size(10, 10));
  EXPECT_EQ(cut.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));
}

TEST(Regions, ValidBoxesKeepUsableEntriesInTheOrderSent) {
  EXPECT_TRUE(sd::valid_boxes(nullptr).empty());
  EXPECT_TRUE(sd::valid_boxes(Json::array()).empty());
  // False and 0 count as no boxes at all, whereas true and 3 are values of the wrong type and
  // throw.
  EXPECT_TRUE(sd::valid_boxes(false).empty());
  EXPECT_TRUE(sd::valid_boxes(0).empty());
  EXPECT_THROW(sd::valid_boxes(3), qbl::errors::WrongTypeError);
  EXPECT_THROW(sd::valid_boxes(true), qbl::errors::WrongTypeError);

  // A bad entry is dropped without spoiling the rest. "0011" goes too, although its four
  // characters could be read as a full-photo box. The two narrow boxes straddle the size limit: a
  // height of 0.004 is dropped and 0.006 kept.
  Json raw = Json::parse(R"([
    [0.1, 0.1, 0.5],
    [0.1, 0.1, 0.5, 0.5, 0.6],
    [0.1, null, 0.5, 0.5],
    [0.1, "x", 0.5, 0.5],
    [0.3, 0.1, 0.3, 0.5],
    "0011",
    {"x0": 0},
    [" 0.5 ", "0.6", 0.1, 0.2],
    [0, 0, 1, 1],
    [0, 0, 1.0001, 1],
    [0, 0, 0.02, 0.004],
    [0, 0, 0.02, 0.006],
    [true, false, 0, 0.5],
    ["nan", 0, 1, 1],
    [0, 0, "inf", 1]
  ])");
  auto got = sd::valid_boxes(raw);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (NormBox{0.1, 0.2, 0.5, 0.6})); // numeric text, corners ordered
  EXPECT_EQ(got[1], (NormBox{0, 0, 1, 1}));
  EXPECT_EQ(got[2], (NormBox{0, 0, 0.02, 0.006}));
  EXPECT_EQ(got[3], (NormBox{0, 0, 1, 0.5})); // booleans as 0 and 1, ordered

  // Only the first 40 of the 45 boxes are kept. Each has a different bottom edge, so the last
  // value, 0.1 + 0.39, shows that the cut falls at the end of the list.
  Json many = Json::array();
  for (int i = 0; i < 45; ++i)
    many.push_back({0, 0, 0.5, 0.1 + i * 0.01});
  auto first = sd::valid_boxes(many);
  ASSERT_EQ(first.size(), 40u);
  EXPECT_DOUBLE_EQ(first.back()[3], 0.1 + 39 * 0.01);
}

namespace {

// A photo whose regions can be told apart by width: box i is (i + 1) * 10 pixels wide.
ip::Photo striped_photo() {
  return ip::Photo{cv::Mat(50, 1000, CV_8UC3, cv::Scalar(200, 200, 200)), 1};
}
// n may be at most 100, where the last box reaches the photo's right edge at 1.0.
std::vector<NormBox> boxes_by_width(int n) {
  std::vector<NormBox> out;
  for (int i = 0; i < n; ++i)
    out.push_back({0, 0, (i + 1) * 0.01, 1});
  return out;
}
// Undoes the width rule: a cut 30 pixels wide is box 2. This works because the 1000-pixel photo
// stays below the width at which cuts are shrunk.
int index_of(const cv::Mat &region) { return region.cols / 10 - 1; }

Json result_for(int i) {
  return Json{{"latex", "x_" + std::to_string(i)}, {"engine", "official"}, {"note", ""}};
}

} // namespace

TEST(Recognition, EmptyAndSingleBoxesNeedNoPool) {
  int calls = 0;
  auto count = [&](const cv::Mat &) {
    ++calls;
    return result_for(0);
  };
  EXPECT_TRUE(sd::recognize_boxes(striped_photo(), {}, count, 4).empty());
  EXPECT_EQ(calls, 0);

  std::thread::id caller = std::this_thread::get_id(), seen;
  auto where = [&](const cv::Mat &) {
    seen = std::this_thread::get_id();
    return result_for(0);
  };
  auto one = sd::recognize_boxes(striped_photo(), boxes_by_width(1), where, 4);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(seen, caller);
}

TEST(Recognition, SequentialModeRunsInBoxOrderOnTheCallingThread) {
  // Zero and negative limits must behave like 1. The recogniser writes to order and threads
  // without a lock, which is sound only because each call runs on this thread.
  for (int parallel : {1, 0, -3}) {
    std::vector<int> order;
    std::set<std::thread::id> threads;
    auto rec = [&](const cv::Mat &r) {
      order.push_back(index_of(r));
      threads.insert(std::this_thread::get_id());
      return result_for(index_of(r));
    };
    auto res = sd::recognize_boxes(striped_photo(), boxes_by_width(5), rec, parallel);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    ASSERT_EQ(res.size(), 5u);
    EXPECT_EQ(res[4].latex, "x_4");
  }
}

TEST(Recognition, PoolKeepsBoxOrderWhenTheLastRegionFinishesFirst) {
  std::mutex m;
  std::condition_variable cv;
  bool third_done = false;
  std::set<std::thread::id> threads;
  // Regions 0 and 1 wait until region 2 has run, which forces the results to arrive out of order.
  // Waiting releases the mutex, so region 2 can enter. Run one at a time, region 0 would time out
  // and throw.
  auto rec = [&](const cv::Mat &r) {
    int i = index_of(r);
    std::unique_lock lock(m);
    threads.insert(std::this_thread::get_id());
    if (i == 2) {
      third_done = true;
      cv.notify_all();
    } else if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return third_done; })) {
      throw std::runtime_error("the third region never ran beside the others");
    }
    return result_for(i);
  };
  auto res = sd::recognize_boxes(striped_photo(), boxes_by_width(3), rec, 4);
  ASSERT_EQ(res.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(res[i].ok) << res[i].error;
    EXPECT_EQ(res[i].latex, "x_" + std::to_string(i));
  }
  // The limit is 4 but there are only three regions. Two threads are held waiting, so the third
  // region needs a thread of its own.
  EXPECT_EQ(threads.size(), 3u); // a pool of three workers, none of them the caller
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST(Recognition, OnlineEnginesRunUpToFourAtATime) {
  const int n = 40;
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, most = 0, started = 0;
  auto rec = [&](const cv::Mat &r) {
    std::unique_lock lock(m);
    ++started;
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Each call waits for a full batch, so the test sees how many the pool runs at once.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return in_flight >= 4 || started == n; });
    --in_flight;
    return result_for(index_of(r));
  };
  std::vector<NormBox> boxes;
  for (int i = 0; i < n; ++i)
    boxes.push_back({0, 0, (i + 1) * 0.01, 1});
  auto res = sd::recognize_boxes(striped_photo(), boxes, rec, sd::parallel_for_engine("official"));
  // Equality checks both sides: fewer would mean the pool never filled, more that it went over its
  // limit.
  EXPECT_EQ(most, 4);
  ASSERT_EQ(res.size(), 40u);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(res[i].latex, "x_" + std::to_string(i));

  EXPECT_EQ(sd::parallel_for_engine("deepseek"), 4);
  EXPECT_EQ(sd::parallel_for_engine("local"), 1);
  EXPECT_EQ(sd::parallel_for_engine("other"), 1);
}

TEST(Recognition, AFailedRegionSpoilsNoOther) {
  // Both the sequential path and the pool must turn a throwing or malformed region into an error
  // result at its own index.
  for (int parallel : {1, 4}) {
    auto rec = [](const cv::Mat &r) -> Json {
      int i = index_of(r);
      if (i == 1)
        throw qbl::userfaults::NotReady("本地识别引擎还没准备好", "稍后再试", "local_not_ready");
      if (i == 2)
        return Json{{"latex", "y"}}; // no engine, no note
      if (i == 3)
        return Json("not a map");
      if (i == 4)
        throw qbl::errors::TimeoutError("timed out");
      return result_for(i);
    };
    auto res = sd::recognize_boxes(striped_photo(), boxes_by_width(5), rec, parallel);
    ASSERT_EQ(res.size(), 5u);
    EXPECT_TRUE(res[0].ok);
    EXPECT_EQ(res[0].engine, "official");
    // A failure raised for the user keeps its own message, while the timeout of region 4 is
    // replaced by a general one.
    EXPECT_EQ(sd::to_json(res[1]), Json::parse(R"({"ok": false, "latex": "", "engine": null,
                                                   "note": "", "error": "本地识别引擎还没准备好"})"));
    EXPECT_EQ(
        sd::to_json(res[2]),
        Json::parse(R"({"ok": true, "latex": "y", "engine": null, "note": "", "error": ""})"));
    EXPECT_FALSE(res[3].ok);
    EXPECT_EQ(res[3].error, "请求里的参数格式不对"); // the friendly message of a malformed result
    EXPECT_FALSE(res[4].ok);
    EXPECT_EQ(res[4].error, "WPS 没有在规定时间内响应，这次操作已取消");
  }
}

TEST(Recognition, APhotoThatCannotBeCutFailsBeforeAnyRecognition) {
  int calls = 0;
  auto rec = [&](const cv::Mat &) {
    ++calls;
    return result_for(0);
  };
  // An empty photo throws to the caller, unlike a recogniser's failure, which is stored in that
  // region's result.
  EXPECT_THROW(sd::recognize_boxes(ip::Photo{}, boxes_by_width(2), rec, 4),
               qbl::errors::BadImageError);
  EXPECT_EQ(calls, 0);
}

TEST(Regions, LooksLikeTextTellsCjkLinesFromFormulas) {
  // Four CJK characters are enough and three are not, and they must make up at least half of the
  // line: 4 of 8 passes, 4 of 9 does not. An equals sign or a command such as \frac outside \text
  // makes the line a formula even beside eight CJK characters.
  struct Case {
    std::optional<std::string_view> latex;
    bool text;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"一二三", false},
      {"一二三四", true},
      {"一二三四abcde", false},
      {"一二三四abcd", true},
      {"一二三四五六七八=", false},
      {"\\text{一二三四五六七八=}", true},
      {"一二三四五六七八\\frac{1}{2}", false},
      {"一二三四五六七八\\sqrt{2}", false},
      {"一二三四五六七八\\integral", false}, // begins with a listed name
      {"\\text {一二三四} \\text{五六}", true},
      {"\\text{一二三四{五}}", true},   // braces inside: neither unwrapped nor removed
      {"\\text{一二三四{五}=}", false}, // so its sign counts
      {"㐀一龥鿿", true},           // the ends of the range
  };
  for (const Case &c : cases)
    EXPECT_EQ(sd::looks_like_text(c.latex), c.text) << c.latex.value_or("(none)");
}
