// Capture of the simulated writer's frame: what PrintWindow paints, the frame outcomes, the
// hash handshake, the fall-back to the screen, injected GDI failures, hung windows.
#include <gtest/gtest.h>

#include "docmirror/windowgrab_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "platform/com/sim.h"
#include "platform/gdi/control.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace qbl;
namespace fs = std::filesystem;
namespace desk = win::desktop;
using windowgrab::Image;

namespace {

// Gathers the messages of the qbl.mirror logger for as long as it is in scope. The level goes down
// to DEBUG so that low-level records reach the handler too, and the destructor sets it to NOTSET
// again. The mutex is there because a record may be logged from a capture thread while the test
// reads the list.
struct MirrorLines {
  std::mutex mu;
  std::vector<std::string> lines;
  int handler;
  MirrorLines() {
    logsetup::get("qbl.mirror").set_level(logsetup::Level::DEBUG);
    handler = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lock(mu);
      if (r.logger == "qbl.mirror")
        lines.push_back(r.message);
    });
  }
  ~MirrorLines() {
    // The handler holds a pointer to this object, so it has to go before the members are
    // destroyed.
    logsetup::remove_handler(handler);
    logsetup::get("qbl.mirror").set_level(logsetup::Level::NOTSET);
  }
  bool has(const std::string &m) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), m) != lines.end();
  }
};

// Waits for a state a background thread reaches (the machine may be loaded).
// True as soon as `ok` holds once: asking again could meet a capture that is busy by then.
bool eventually(const std::function<bool()> &ok) {
  // Gives up after 3000 rounds of 10 ms, about 30 seconds plus whatever the checks themselves
  // take.
  for (int i = 0; i < 3000; ++i) {
    if (ok())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Dark pixels of the image inside the box.
int ink(const Image &img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // Pixels are three bytes each, row after row without padding: in a 1280 px wide image, x 60
      // in row 1 begins at byte 3 * (1280 + 60) = 4020. Nothing checks the box against the image,
      // so callers must keep it inside.
      const auto *p = &img.rgb[3 * (static_cast<size_t>(y) * img.width + x)];
      // A pixel counts only if all three channels are below 110, so a strong single colour such as
      // (200, 0, 0) is no ink.
      n += p[0] < 110 && p[1] < 110 && p[2] < 110;
    }
  return n;
}

// Turns a sent JPEG back into the Image form, so that ink can measure it like a direct capture.
Image decode(const std::string &jpeg) {
  // The Mat only wraps the string's bytes without copying them; its constructor wants a non-const
  // pointer, hence the cast. OpenCV decodes to blue, green, red, which is why the channels are put
  // back in reverse order below.
  cv::Mat m = cv::imdecode(
      cv::Mat(1, static_cast<int>(jpeg.size()), CV_8U, const_cast<char *>(jpeg.data())),
      cv::IMREAD_COLOR);
  Image img{m.cols, m.rows, {}};
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      auto p = m.at<cv::Vec3b>(y, x);
      img.rgb.insert(img.rgb.end(), {p[2], p[1], p[0]});
    }
  return img;
}

class Capture : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; a
    // folder left by an earlier process with the same id is removed first.
    home_ = fs::temp_directory_path() / ("qbl-capture-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("QBL_HOME", home_.c_str(), 1);
    // The simulated desktop, COM and GDI keep their state between tests of one process, so they
    // are cleared before the writer starts and creates its windows.
    desk::reset();
    com::sim::reset();
    gdi::control::reset();
    windowgrab::abandon_cache();
    com::CoInitialize();
    writer_ = officesim::SimWriter::start(officesim::WriterKind::Wps);
    doc_ = writer_->add();
    doc_->set_text("第一行 hello\nsecond line\nthird");
    frame_ = doc_->frame_hwnd();
  }
  void TearDown() override {
    windowgrab::_set_capture_wait(-1);
    // A window still marked as hung would hold up the captures that the next line waits for.
    desk::set_thread_hung(writer_->pid(), false);
    // A capture the test gave up on may still be running in the background; it must have freed its
    // GDI objects before the simulated suite is taken down.
    EXPECT_TRUE(eventually([] { return gdi::control::live_objects() == 0; }));
    officesim::reset();
    com::CoUninitialize();
    fs::remove_all(home_);
  }
  // Captures directly through _print_window, without the hash handshake, the scaling or the
  // fall-back to the screen that frame_jpeg adds. A failed capture fails the test here and yields
  // an empty image.
  Image shot() {
    auto st = windowgrab::window_state(frame_);
    auto img = windowgrab::_print_window(frame_, st.width, st.height);
    EXPECT_TRUE(img);
    return img ? *img : Image{};
  }
  // Rows of text line i in frame pixels (the view starts 120 px down).
  int line_top(int i) const { return 120 + writer_->layout().margin_top + i * 20; }

  fs::path home_;
  std::shared_ptr<officesim::SimWriter> writer_;
  std::optional<officesim::SimDocument> doc_;
  win::HWND frame_ = 0;
};

TEST_F(Capture, PrintWindowPaintsThePageAndFollowsTypingAndScrolling) {
  Image a = shot();
  EXPECT_EQ(a.width, 1280);
  EXPECT_EQ(a.height, 960);
  // The box is 144 px wide, from x = 60 to 204; the tests on decoded frames use the same 204.
  const int left = 60, right = 60 + 12 * 12;
  EXPECT_GT(ink(a, left, line_top(0), right, line_top(1)), 40); // 第一行 hello
  EXPECT_GT(ink(a, left, line_top(2), right, line_top(3)), 20); // third
  EXPECT_EQ(ink(a, left, line_top(4), right, line_top(8)), 0);  // nothing below

  // Typing into the fourth line puts ink there and a new hash on the frame.
  doc_->set_text("第一行 hello\nsecond line\nthird\n再写一行 more");
  Image b = shot();
  EXPECT_GT(ink(b, left, line_top(3), right, line_top(4)), 40);
  EXPECT_NE(windowgrab::_frame_hash(a), windowgrab::_frame_hash(b));

  // An equation shows its linear text; scrolling one line moves everything up.
  doc_->insert_omml(0, "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/"
                       "2006/math\"><m:r><m:t>x+1</m:t></m:r></m:oMath>");
  Image c = shot();
  EXPECT_NE(windowgrab::_frame_hash(b), windowgrab::_frame_hash(c));
  // The line that stood in band 3 moves to band 2, so band 3 must now be empty and band 2 must
  // hold its ink.
  doc_->window().call("SmallScroll", {1L});
  Image d = shot();
  EXPECT_EQ(ink(d, left, line_top(3), right, line_top(4)), 0);
  EXPECT_GT(ink(d, left, line_top(2), right, line_top(3)), 40);
  EXPECT_EQ(gdi::control::live_objects(), 0u);
}

// Follows the hash handshake: the caller passes the hash it last received and gets picture data
// only if the frame now has another one. The state comes with the answer even when the picture
// does not.
TEST_F(Capture, FramesAreSentOnlyWhenThePictureChanged) {
  auto first = windowgrab::frame_jpeg();
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(*first.changed);
  ASSERT_TRUE(first.data);
  EXPECT_EQ(first.hash->size(), 32u);
  EXPECT_EQ(first.state->title, doc_->name() + " - WPS Office");
  EXPECT_EQ(*first.shot_width, 1280);
  EXPECT_EQ(*first.shot_height, 960);
  Image pic = decode(*first.data);
  EXPECT_GT(ink(pic, 60, line_top(0), 204, line_top(1)), 40);

  auto same = windowgrab::frame_jpeg(1400, 72, first.hash);
  EXPECT_TRUE(same.ok);
  EXPECT_FALSE(*same.changed);
  EXPECT_FALSE(same.data);
  EXPECT_EQ(same.hash, first.hash);
  EXPECT_TRUE(same.state);
  // An empty hash matches no frame, so the picture counts as changed, as it does when no hash is
  // given.
  EXPECT_TRUE(*windowgrab::frame_jpeg(1400, 72, std::string()).changed);

  // The hash is taken before scaling: a narrower frame has the same one.
  auto narrow = windowgrab::frame_jpeg(640, 50);
  EXPECT_EQ(narrow.hash, first.hash);
  EXPECT_EQ(*narrow.shot_width, 640);
  // The height follows the width: 960 * 640 / 1280 = 480.
  EXPECT_EQ(*narrow.shot_height, 480);
  EXPECT_EQ(*windowgrab::frame_jpeg(1280).shot_width, 1280); // exactly max_width: kept
  EXPECT_EQ(*windowgrab::frame_jpeg(1279).shot_width, 1279);

  doc_->set_text("换了内容");
  auto changed = windowgrab::frame_jpeg(1400, 72, first.hash);
  EXPECT_TRUE(*changed.changed);
  EXPECT_NE(changed.hash, first.hash);
  EXPECT_EQ(gdi::control::live_objects(), 0u);
}

TEST_F(Capture, OutcomesWithoutAPicture) {
  desk::update_window(frame_, [](auto &s) { s.minimized = true; });
  auto minimized = windowgrab::frame_jpeg();
  EXPECT_FALSE(minimized.ok);
  EXPECT_EQ(*minimized.error,
            "WPS 文字窗口被最小化了，请把它还原（可以放到副屏或后面，不用挡着你）。");
  EXPECT_TRUE(minimized.state->minimized);
  auto p = windowgrab::probe();
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.hwnd, frame_);
  EXPECT_TRUE(p.state->minimized);
  EXPECT_TRUE(p.grab_ms);
  EXPECT_EQ(p.reason, "抓图失败（可能被最小化或显卡渲染不兼容）");
  auto calls = gdi::control::calls();
  // A minimized window is turned away before any attempt to paint it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PrintWindow"), 0);

  desk::update_window(frame_, [](auto &s) { s.minimized = false, s.rect = {0, 0, 0, 500}; });
  EXPECT_EQ(*windowgrab::frame_jpeg().error, "抓取窗口画面失败。");
  // A rectangle no window has is refused before anything is allocated.
  desk::update_window(frame_, [](auto &s) { s.rect = {0, 0, 100000, 100000}; });
  // Clears the recorded calls, so that the empty list below speaks for this one frame only.
  gdi::control::reset();
  EXPECT_EQ(*windowgrab::frame_jpeg().error, "抓取窗口画面失败。");
  EXPECT_TRUE(gdi::control::calls().empty());

  // With the writer gone there is no window to describe, so the state, the handle and the time are
  // absent, unlike in the minimized case above, where the window was found.
  writer_->quit();
  auto none = windowgrab::frame_jpeg();
  EXPECT_FALSE(none.ok);
  EXPECT_FALSE(none.state);
  EXPECT_EQ(*none.error, "没有找到 WPS 文字窗口。请先打开 WPS 文字并打开一个文档。");
  auto q = windowgrab::probe();
  EXPECT_FALSE(q.ok);
  EXPECT_FALSE(q.hwnd);
  EXPECT_FALSE(q.state);
  EXPECT_FALSE(q.grab_ms);
  EXPECT_EQ(q.reason, "未找到 WPS 文字窗口");
}

TEST_F(Capture, ProbeOfAWorkingCapture) {
  auto p = windowgrab::probe();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.hwnd, frame_);
  EXPECT_EQ(p.state->width, 1280);
  EXPECT_GE(*p.grab_ms, 0);
  EXPECT_EQ(p.reason, "");
}

TEST_F(Capture, EveryInjectedGdiFailureLeavesNoObjectBehind) {
  // One GDI call to fail, after skip calls of the same name have been let through. The image
  // survives only if the failing call comes after the pixels were read, that is, during the
  // cleanup.
  struct Case {
    const char *call;
    int skip;
    bool image; // the answer when it fails
  };
  const Case cases[] = {
      {"GetWindowDC", 0, false},
      {"CreateCompatibleDC", 0, false},
      {"CreateCompatibleBitmap", 0, false},
      {"SelectObject", 0, false},
      {"PrintWindow", 0, false},
      {"GetObject", 0, false},
      {"GetBitmapBits", 0, false},
      {"SelectObject", 1, true}, // putting the old bitmap back
      {"DeleteObject", 0, true},
      {"DeleteDC", 0, true},
      {"ReleaseDC", 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.skip));
    gdi::control::reset();
    gdi::control::inject({c.call, c.skip, c.skip ? 2 : 1, nullptr});
    // Made anew for each case, so a message from the case before cannot satisfy or spoil the
    // checks.
    MirrorLines lines;
    auto img = windowgrab::_print_window(frame_, 1280, 960);
    EXPECT_EQ(img.has_value(), c.image);
    EXPECT_EQ(gdi::control::live_objects(), 0u);
    const std::string call = c.call;
    EXPECT_EQ(lines.has("PrintWindow 抓图失败"), !c.image && call != "PrintWindow");
    EXPECT_EQ(lines.has("ReleaseDC 失败"), call == "ReleaseDC");
    // Failures to put the old bitmap back, to delete the bitmap and to delete the DC share one
    // message; ReleaseDC has its own.
    EXPECT_EQ(lines.has("释放 GDI 对象失败"),
              call == "DeleteObject" || call == "DeleteDC" || c.skip == 1);
  }
  // Pixels in another form than 32 bits cannot be read.
  gdi::control::reset();
  gdi::control::set_display_bits(16);
  EXPECT_FALSE(windowgrab::_print_window(frame_, 1280, 960));
  EXPECT_EQ(gdi::control::live_objects(), 0u);
}

TEST_F(Capture, ABlackOrFailedPrintFallsBackToTheScreen) {
  // The desktop is larger than the frame and of one colour. The expected hash is that of a red
  // image of 1280 by 960, so the fall-back must deliver the window's area at its own size, not the
  // whole screen.
  Image screen{1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 3, 0)};
  for (size_t i = 0; i < screen.rgb.size(); i += 3)
    screen.rgb[i] = 200; // a red desktop
  win::screen::set(0, 0, screen);
  Image red{1280, 960, std::vector<std::uint8_t>(1280 * 960 * 3, 0)};
  for (size_t i = 0; i < red.rgb.size(); i += 3)
    red.rgb[i] = 200;
  const std::string red_hash = windowgrab::_frame_hash(red);

  gdi::control::blank_prints(1); // drawn by the graphics card: black
  EXPECT_EQ(windowgrab::frame_jpeg().hash, red_hash);
  // Each injection is good for one print only, so it is set again before every frame that should
  // fail.
  gdi::control::inject({"PrintWindow", 0, 1, nullptr});
  EXPECT_EQ(windowgrab::frame_jpeg().hash, red_hash);

  MirrorLines lines;
  gdi::control::inject({"PrintWindow", 0, 1, nullptr});
  win::screen::fail_next_grab();
  EXPECT_EQ(*windowgrab::frame_jpeg().error, "抓取窗口画面失败。");
  EXPECT_TRUE(lines.has("屏幕截图回退也失败"));
  EXPECT_FALSE(lines.has("PrintWindow 抓图失败")); // a zero from PrintWindow logs nothing
}

TEST_F(Capture, AHungWindowAnswersBusyAndHoldsNoLock) {
  desk::set_thread_hung(writer_->pid(), true);
  for (int i = 0; i < 2; ++i) // the second is not held up by the first
    try {
      windowgrab::frame_jpeg();
      ADD_FAILURE() << "no Busy";
    } catch (const userfaults::Busy &e) {
      EXPECT_EQ(e.code(), "busy");
      EXPECT_STREQ(e.what(), "WPS 文字没有响应，暂时抓不到画面");
    }
  // The probe raises Busy as well, instead of answering with ok set to false.
  EXPECT_THROW(windowgrab::probe(), userfaults::Busy);
  desk::set_thread_hung(writer_->pid(), false);
  EXPECT_TRUE(windowgrab::frame_jpeg().ok);
}

// The reply delay makes the simulated window call the sleep hook, and the hook blocks until answer
// is set. The capture is therefore stuck inside the window's reply for exactly as long as the test
// wants.
TEST_F(Capture, AWindowThatStopsAnsweringMidCaptureIsGivenUpOnInTime) {
  // The window's thread answers the paint request only when the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  desk::set_reply_delay(writer_->pid(), 1);
  desk::set_sleep([&](unsigned) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer; });
  });
  windowgrab::_set_capture_wait(0.2);
  EXPECT_THROW(windowgrab::frame_jpeg(), userfaults::Busy);
  // While that capture still waits, others answer Busy at once instead of piling up.
  EXPECT_THROW(windowgrab::frame_jpeg(), userfaults::Busy);
  // Live objects after the caller has already got Busy show that the abandoned capture still runs
  // and still owns them.
  EXPECT_TRUE(eventually([] { return gdi::control::live_objects() > 0; }));
  {
    // The flag is set under the mutex the hook waits with, so the wake-up cannot slip in between
    // its check and its wait.
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([] { return gdi::control::live_objects() == 0; }));
  // Busy only means not yet here: new frames are possible once the stuck capture has ended. They
  // pass the hook without blocking, as answer stays true.
  EXPECT_TRUE(eventually([] {
    try {
      return windowgrab::frame_jpeg().ok;
    } catch (const userfaults::Busy &) {
      return false;
    }
  }));
  desk::set_reply_delay(writer_->pid(), 0);
  // The hook refers to the local mutex, condition variable and flag, so it must be gone before
  // they are.
  desk::set_sleep(nullptr);
}

TEST(CaptureRules, BlacknessThresholdAndScaledHeights) {
  // Images of one even grey: level 11 still counts as black, level 12 no longer does.
  for (auto [level, black] : {std::pair{11, true}, {12, false}, {0, true}, {255, false}}) {
    Image img{40, 30, std::vector<std::uint8_t>(40 * 30 * 3, static_cast<std::uint8_t>(level))};
    EXPECT_EQ(windowgrab::_looks_black(img), black) << level;
  }
  struct Row {
    int w, h, max, want;
  };
  // Halves round to the even number: 1001 * 1400 / 2800 = 500.5 gives 500, while 1003 gives 501.5
  // and so 502. A height of 3 * 600 / 10000 = 0.18 is raised to 1, so no image loses all its rows.
  for (auto r : {Row{2800, 1001, 1400, 500}, Row{2800, 1003, 1400, 502}, Row{10000, 3, 600, 1},
                 Row{1401, 1000, 1400, 999}})
    EXPECT_EQ(windowgrab::_scaled_height(r.w, r.h, r.max), r.want) << r.w << "x" << r.h;
}

} // namespace
