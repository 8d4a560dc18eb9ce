/*
 * Checks how the foreground window is sorted into SELF, WORD, PPT or OTHER, on a simulated
 * desktop. The classification by process name and title is tested alone with a table; the other
 * tests put a window in front and ask current, or sticky, which remembers the last office
 * component. That memory, the cache of process names and the desktop are shared by the whole
 * process, so the fixture resets them around each of its tests.
 */
#include "office/frontmost.h"

#include "foundation/logsetup.h"

#include "platform/win/desktop.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qbl::frontmost;
namespace desk = qbl::win::desktop;
using qbl::win::HWND;

namespace {

constexpr qbl::win::DWORD SELF_PID = 10, WPS_PID = 20, WPP_PID = 30, EDGE_PID = 40;

// Offers one window for each possible answer, with none in front at first. The slides window bears
// a .docx title on purpose, so only its process can make it PPT.
class Frontmost : public ::testing::Test {
protected:
  void SetUp() override {
    desk::reset();
    reset();
    desk::set_current_pid(SELF_PID);
    desk::add_process(SELF_PID, R"(C:\Quorbel\Quorbel.exe)");
    desk::add_process(WPS_PID, R"(C:\WPS\office6\wps.exe)");
    desk::add_process(WPP_PID, R"(C:\WPS\office6\wpp.exe)");
    desk::add_process(EDGE_PID, R"(C:\Edge\msedge.exe)");
    self = desk::create_window({.cls = "Chrome_WidgetWin_1", .title = "Quorbel", .pid = SELF_PID});
    writer =
        desk::create_window({.cls = "OpusApp", .title = "报告.docx - WPS Office", .pid = WPS_PID});
    slides = desk::create_window({.cls = "PP12FrameClass", .title = "a.docx", .pid = WPP_PID});
    browser = desk::create_window({.cls = "Chrome", .title = "新标签页", .pid = EDGE_PID});
    // The failure line is logged at debug level and would be filtered out otherwise.
    qbl::logsetup::get("qbl.frontmost").set_level(qbl::logsetup::Level::DEBUG);
    handler = qbl::logsetup::add_handler([this](const qbl::logsetup::Record &r) {
      if (r.logger == "qbl.frontmost")
        logged.push_back(r.message);
    });
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture; left registered, it would write into a
    // destroyed object on the next log line.
    qbl::logsetup::remove_handler(handler);
    desk::reset();
    reset();
  }
  std::string_view in_front(HWND hwnd) {
    desk::set_foreground(hwnd);
    return sticky();
  }
  int handler = 0;
  HWND self = 0, writer = 0, slides = 0, browser = 0;
  std::vector<std::string> logged;
};

} // namespace

TEST(FrontmostClassify, ProcessDecidesThenTheIntegratedTitle) {
  // WORD is the fallback for wps.exe: a spreadsheet title or no title at all still gives it.
  struct Case {
    std::optional<std::string_view> exe, title;
    std::string_view want;
  } cases[] = {
      {"wpp.exe", "报告.docx", PPT},       // a presentation process whatever the title
      {"POWERPNT.EXE", std::nullopt, PPT}, // case folded
      {"wps.exe", "Lesson.PPTX - WPS Office", PPT},
      {"wps.exe", "Report.docx - WPS Office", WORD},
      {"wps.exe", "Budget.xlsx - WPS Office", WORD},
      {"wps.exe", "notes.pptx.docx", PPT}, // anywhere in the title
      {"wps.exe", "新建 WPS 演示", PPT},
      {"wps.exe", "a.dps", PPT},
      {"wps.exe", std::nullopt, WORD},
      {"winword.exe", "Lesson.pptx", OTHER}, // no writer process by name
      {"", "Lesson.pptx", OTHER},
      {std::nullopt, std::nullopt, OTHER},
  };
  for (const auto &c : cases)
    EXPECT_EQ(classify_window(c.exe, c.title), c.want)
        << c.exe.value_or("(none)") << " / " << c.title.value_or("(none)");
}

TEST_F(Frontmost, CurrentNamesSelfOtherAndTheOfficeComponents) {
  EXPECT_EQ(current(), OTHER) << "no foreground window";
  desk::set_foreground(self);
  EXPECT_EQ(current(), SELF);
  desk::set_foreground(writer);
  EXPECT_EQ(current(), WORD);
  desk::set_foreground(slides);
  EXPECT_EQ(current(), PPT);
  desk::set_foreground(browser);
  EXPECT_EQ(current(), OTHER);
}

TEST_F(Frontmost, StickyKeepsTheLastOfficeComponent) {
  desk::set_foreground(self);
  EXPECT_EQ(sticky(), OTHER) << "nothing seen yet";
  std::vector<std::string_view> seen;
  // Self and browser after the writer keep WORD, slides switches to PPT, and the last self keeps
  // that.
  for (HWND h : {writer, self, browser, slides, self})
    seen.push_back(in_front(h));
  EXPECT_EQ(seen, (std::vector<std::string_view>{WORD, WORD, WORD, PPT, PPT}));
  reset();
  EXPECT_EQ(in_front(browser), OTHER);
}

TEST_F(Frontmost, WindowsFailureAnswersOtherWithADebugLine) {
  desk::set_foreground(writer);
  // The fault hits one call only, so the second current below succeeds without clearing anything.
  desk::inject({.call = "GetWindowThreadProcessId", .times = 1});
  EXPECT_EQ(current(), OTHER);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("读取前台窗口失败", 0), 0u);
  EXPECT_EQ(current(), WORD);
  desk::inject({.call = "GetWindowText",
                .raise = std::make_exception_ptr(qbl::errors::BadValueError("bad"))});
  EXPECT_EQ(current(), OTHER);
  desk::clear_faults();
  desk::inject({.call = "GetWindowText",
                .raise = std::make_exception_ptr(std::logic_error("not ours to hide"))});
  EXPECT_THROW(current(), std::logic_error) << "other kinds reach the caller";
}

TEST_F(Frontmost, ProcessNamesAreCachedUpToSixtyFour) {
  std::vector<HWND> windows;
  for (qbl::win::DWORD i = 0; i < 66; ++i) {
    // Makes p0 to p65, of which the last can't be read.
    desk::add_process(1000 + i, "C:\\apps\\p" + std::to_string(i) + ".exe", i != 65);
    windows.push_back(desk::create_window({.cls = "X", .title = "t", .pid = 1000 + i}));
  }
  // Each OpenProcess call stands for a name not found in the cache.
  auto opens = [] { return desk::calls("OpenProcess"); };
  auto show = [&](size_t i) {
    desk::set_foreground(windows[i]);
    current();
  };
  for (size_t i = 0; i < 64; ++i)
    show(i);
  EXPECT_EQ(opens(), 64u);
  show(0);
  EXPECT_EQ(opens(), 64u) << "cached";
  show(64);
  EXPECT_EQ(opens(), 65u) << "the full cache was emptied, then p64 stored";
  show(64);
  show(1);
  EXPECT_EQ(opens(), 66u) << "p64 cached, p1 forgotten";

  // Empties the cache but not the desktop's call count, so the totals go on from 66.
  reset();
  for (size_t i = 0; i < 64; ++i)
    show(i);
  show(65); // unreadable: the full cache is emptied and nothing stored
  show(65);
  EXPECT_EQ(opens(), 66u + 64u + 2u) << "an unreadable name is asked for again";
  // p0 was cached before the unreadable process came up; asking for it again shows that the cache
  // was emptied even though no name was stored.
  show(0);
  EXPECT_EQ(opens(), 66u + 64u + 3u);
}
