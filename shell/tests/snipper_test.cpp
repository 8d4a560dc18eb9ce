/*
 * Checks the snip tool at two levels. Geometry and bitmap functions are called directly and
 * compared with worked coordinates and bytes. Whole runs go through SnipTool::run, which forks a
 * child, feeds snipper::main a script of events and returns the exit status; the parent then looks
 * at the clipboard. The fixture sets display, home folder, screen image and clipboard text before
 * the fork, since the child starts from them.
 */
#include "shell/snipper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/clipopen.h"
#include "platform/win/screen.h"
#include "shell/tests/xdisplay.h"

using namespace qbl;
using snipper::Item;
namespace fs = std::filesystem;

namespace {

// Codes a pixel's position in its colour: red is the column modulo 251, green the row modulo 241.
// With offsets a small image equals a cut-out of a large one: pattern(3, 3, 100, 101) starts with
// red 100 and green 101, as the full pattern does there.
win::screen::Image pattern(int w, int h, int x0 = 0, int y0 = 0) {
  win::screen::Image img{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      img.rgb.push_back(static_cast<std::uint8_t>((x0 + x) % 251));
      img.rgb.push_back(static_cast<std::uint8_t>((y0 + y) % 241));
      img.rgb.push_back(7);
    }
  return img;
}

// Reads a little-endian number of at most four bytes, highest byte first: 40 0 0 0 gives 40.
std::uint32_t le(const std::string &s, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

} // namespace

TEST(SnipGeometry, CrossHairLeavesTheCentreOpen) {
  auto items = snipper::cross_items(100, 50);
  ASSERT_EQ(items.size(), 4u);
  // Left, right, upper and lower arm. An arm spans 3 to 13 pixels from the centre: the left one
  // runs from 100 - 13 = 87 to 100 - 3 = 97.
  const double want[4][4] = {
      {87, 50, 97, 50}, {103, 50, 113, 50}, {100, 37, 100, 47}, {100, 53, 100, 63}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].kind, Item::Line);
    EXPECT_EQ((std::array<double, 4>{items[i].x1, items[i].y1, items[i].x2, items[i].y2}),
              (std::array<double, 4>{want[i][0], want[i][1], want[i][2], want[i][3]}));
    EXPECT_EQ(items[i].fill, snipper::CROSS);
    EXPECT_EQ(items[i].width, 2);
    EXPECT_EQ(items[i].tag, "cross");
  }
}

TEST(SnipGeometry, SelectionHandlesAndLabel) {
  auto items = snipper::selection_items(110, 60, 10, 40, 0, 0); // dragged up and left
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0], (Item{Item::Rect, 10, 40, 110, 60, "#ff00ff", "", 0, "", "", 0, "sel"}));
  EXPECT_EQ(items[1], (Item{Item::Rect, 10, 40, 110, 60, "", "#1f8fff", 2, "", "", 0, "sel"}));
  // Handle centres row by row, leaving out the middle of the box; the midpoint of the top edge is
  // (10 + 110) / 2 = 60.
  const double handles[8][2] = {{10, 40},  {60, 40}, {110, 40}, {10, 50},
                                {110, 50}, {10, 60}, {60, 60},  {110, 60}};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(items[2 + i],
              (Item{Item::Rect, handles[i][0] - 4, handles[i][1] - 4, handles[i][0] + 4,
                    handles[i][1] + 4, "#ffffff", "#1f8fff", 1, "", "", 0, "sel"}));
  // y1 - 24 = 16 > 0: the label sits above the box.
  EXPECT_EQ(items[10], (Item{Item::Rect, 12, 7, 104, 25, "#11151c", "", 0, "", "", 0, "sel"}));
  EXPECT_EQ(items[11],
            (Item{Item::Text, 58, 16, 0, 0, "#eaf2ff", "", 0, "100 × 20", "Consolas", 10, "sel"}));
  EXPECT_EQ(items, snipper::selection_items(10, 40, 110, 60, 0, 0));
}

TEST(SnipGeometry, LabelPlacementAndHalfPixelsAndNegativeScreens) {
  struct Case {
    double y1;
    // The label goes 24 above the top edge if that stays greater than 0, otherwise 6 below it: 25
    // gives 1, but 24 would give 0 and so becomes 30.
    double label_y;
  } cases[] = {{24, 30}, {0, 6}, {25, 1}, {100, 76}};
  for (const auto &c : cases)
    EXPECT_EQ(snipper::selection_items(0, c.y1, 50, c.y1 + 50, 0, 0)[11].y1, c.label_y) << c.y1;
  // Midpoints are not rounded: 5 / 2 stays 2.5. Adding 4 turns a handle's left or top edge back
  // into its centre.
  auto odd = snipper::selection_items(0, 0, 5, 7, 0, 0);
  EXPECT_EQ(odd[3].x1 + 4, 2.5); // top middle handle
  EXPECT_EQ(odd[5].y1 + 4, 3.5); // left middle handle
  // A monitor left of and above the primary one: canvas coordinates stay non-negative.
  auto neg = snipper::selection_items(-1900, -50, -1800, 30, -1920, -100);
  // The screen origin is subtracted: -1900 + 1920 = 20 and -50 + 100 = 50.
  EXPECT_EQ((std::array<double, 4>{neg[0].x1, neg[0].y1, neg[0].x2, neg[0].y2}),
            (std::array<double, 4>{20, 50, 120, 130}));
  EXPECT_EQ(neg[11].text, "100 × 80");
}

TEST(SnipGeometry, DibIsTheBitmapWithoutItsFileHeader) {
  auto dib = snipper::dib_of(pattern(3, 2));
  ASSERT_EQ(dib.size(), 40u + 12 * 2); // rows padded to 4 bytes
  EXPECT_EQ(le(dib, 0, 4), 40u);
  EXPECT_EQ(le(dib, 4, 4), 3u);
  EXPECT_EQ(le(dib, 8, 4), 2u);
  EXPECT_EQ(le(dib, 14, 2), 24u);
  EXPECT_EQ(le(dib, 16, 4), 0u); // BI_RGB
  // Bottom-up rows, blue-green-red: the first pixel stored is (0, 1).
  EXPECT_EQ(static_cast<unsigned char>(dib[40]), 7);
  EXPECT_EQ(static_cast<unsigned char>(dib[41]), 1);
  EXPECT_EQ(static_cast<unsigned char>(dib[42]), 0);
  // A row holds 3 × 3 = 9 colour bytes, so the padding of the first one begins at 40 + 9 = 49.
  EXPECT_EQ(dib.substr(49, 3), std::string(3, '\0'));
  EXPECT_THROW(snipper::dib_of(win::screen::Image{2, 2, {1, 2, 3}}), std::exception);
}

namespace {

// Runs the snip tool in a child process on an Xvfb display and reports its exit status.
class SnipTool : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = std::make_unique<xdisplay::Server>(1280, 800); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (server->display().empty())
      GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server->display().c_str(), 1);
    home = fs::temp_directory_path() /
           ("qbl-snip-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home);
    ::setenv("QBL_HOME", home.c_str(), 1);
    win::screen::set(0, 0, pattern(1280, 800));
    win::SetClipboardContent({{win::CF_UNICODETEXT, "before"}});
  }
  void TearDown() override { fs::remove_all(home); }

  // Pointer events at screen positions, as the X server would deliver them.
  static std::string ev(const char *pattern, int x, int y) {
    // p already contains the -y option: for 5 and 6 the command ends in -x 5 -y 6 -rootx 5 -rooty
    // 6.
    auto p = std::to_string(x) + " -y " + std::to_string(y);
    return "event generate .c " + std::string(pattern) + " -x " + p + " -rootx " +
           std::to_string(x) + " -rooty " + std::to_string(y) + "\n";
  }
  static std::string drag(int x1, int y1, int x2, int y2) {
    return ev("<Motion>", x1 - 5, y1 - 5) + ev("<ButtonPress-1>", x1, y1) +
           ev("<B1-Motion>", (x1 + x2) / 2, (y1 + y2) / 2) + ev("<B1-Motion>", x2, y2) +
           ev("<ButtonRelease-1>", x2, y2);
  }

  // Status of one snip; hold_s > 0: another program holds the clipboard that long.
  int run(const std::string &script, int timeout_ms = 60000, double hold_s = 0,
          bool fail_grab = false) {
    // The tool ends by exiting, so it needs a process of its own; _exit keeps the child from
    // running the test program's exit handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
      std::optional<win::clipboard::Holder> holder;
      if (hold_s > 0)
        holder.emplace();
      if (fail_grab)
        win::screen::fail_next_grab();
      double waited = 0;
      snipper::Seams seams;
      seams.exit = [](int code) { ::_exit(code); };
      // Time is simulated: nothing really sleeps, and only the clipboard retry delays are added
      // up. Once they reach hold_s the holder lets go, so a later try can succeed. The 1e-9
      // absorbs rounding in the sum.
      seams.sleep = [&](double s) {
        if (s == snipper::_CLIP_RETRY_DELAY)
          waited += s;
        if (holder && waited >= hold_s - 1e-9)
          holder->release();
      };
      seams.timeout_ms = timeout_ms;
      seams.script = script;
      // 99 means an exception left main and 98 that main returned without calling the exit seam,
      // so neither passes for a status the tests expect.
      try {
        snipper::main(seams);
      } catch (...) {
        ::_exit(99);
      }
      ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool clipboard_untouched() {
    return win::GetClipboardData(win::CF_UNICODETEXT) == std::optional<std::string>("before");
  }

  static inline std::unique_ptr<xdisplay::Server> server;
  fs::path home;
};

} // namespace

TEST_F(SnipTool, ThreeByThreeBoxLandsOnTheClipboard) {
  // 103 - 100 = 3 pixels on a side is enough for a snip, while the two-pixel drag in the next test
  // is not.
  ASSERT_EQ(run(drag(103, 104, 100, 101), 3000), 0); // dragged up and left
  auto dib = win::GetClipboardData(win::CF_DIB);
  ASSERT_TRUE(dib);
  EXPECT_EQ(*dib, snipper::dib_of(pattern(3, 3, 100, 101)));
  EXPECT_FALSE(win::IsClipboardFormatAvailable(win::CF_UNICODETEXT));
}

TEST_F(SnipTool, NothingTakenEndsWithTwo) {
  struct Case {
    const char *what;
    std::string script;
  } cases[] = {
      {"click without moving", ev("<ButtonPress-1>", 50, 50) + ev("<ButtonRelease-1>", 50, 50)},
      {"two pixels wide", drag(10, 10, 12, 300)},
      {"release without a press", ev("<ButtonRelease-1>", 80, 80)},
      {"escape during a drag", ev("<ButtonPress-1>", 10, 10) + ev("<B1-Motion>", 90, 90) +
                                   "event generate . <KeyPress-Escape>\n"},
      {"right button", "event generate .c <ButtonPress-3> -x 5 -y 5\n"},
      {"window closed from outside", "destroy .\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.script), 2) << c.what;
    EXPECT_TRUE(clipboard_untouched()) << c.what;
  }
}

TEST_F(SnipTool, TimeOutEndsWithTwo) {
  // The script never releases the button, so it is the 1 ms time-out that must end this run.
  EXPECT_EQ(run(ev("<ButtonPress-1>", 10, 10) + ev("<B1-Motion>", 90, 90), 1), 2);
  EXPECT_TRUE(clipboard_untouched());
}

TEST_F(SnipTool, GrabFailureEndsAtOnce) {
  // The time-out is far away: only an immediate exit ends the run.
  EXPECT_EQ(run(drag(10, 10, 60, 60), 60000, 0, /*fail_grab=*/true), 2);
  EXPECT_TRUE(clipboard_untouched());
}

TEST_F(SnipTool, BusyClipboardIsRetriedForAbout350ms) {
  EXPECT_EQ(run(drag(10, 10, 60, 60), 60000, 0.3), 0);
  EXPECT_TRUE(win::IsClipboardFormatAvailable(win::CF_DIB));
  // The first run replaced the text, so the marker is put back before the run that gives up: a
  // hold of 0.5 s outlasts the retries, 0.3 s does not.
  win::SetClipboardContent({{win::CF_UNICODETEXT, "before"}});
  EXPECT_EQ(run(drag(10, 10, 60, 60), 60000, 0.5), 3);
  EXPECT_TRUE(clipboard_untouched());
}
