// Choosing the writer frame the tablet mirrors from the simulated desktop's windows.
#include <gtest/gtest.h>

#include "docmirror/windowgrab_internal.h"
#include "platform/win/desktop.h"
#include "support/errors.h"

using namespace qbl;
namespace desk = win::desktop;

namespace {

// Works on hand-made processes and windows, without a simulated writer. The fake clock lets the
// tests cross the time limit of marked windows without waiting.
class WindowGrab : public ::testing::Test {
protected:
  void SetUp() override {
    desk::reset();
    windowgrab::abandon_cache();
    windowgrab::_set_clock(&clock_);
    desk::add_process(10, "C:\\WPS\\office6\\wps.exe");
    desk::add_process(11, "C:\\Office\\WINWORD.EXE");
    desk::add_process(12, "C:\\WPS\\office6\\wpp.exe");
  }
  // The clock is a member of the fixture, so the pointer to it must not outlive the test.
  void TearDown() override { windowgrab::_set_clock(nullptr); }

  // A top-level frame; a visible writer view inside unless view_class is empty.
  win::HWND frame(const std::string &title, win::DWORD pid = 10, win::RECT r = {0, 0, 800, 600},
                  const std::string &view_class = "_WwG", const std::string &cls = "OpusApp") {
    // A new window stands in front of those made before it, so the order of calls sets the
    // front-to-back order. The view inside shares the frame's process and rectangle.
    win::HWND h =
        desk::create_window({.parent = 0, .cls = cls, .title = title, .pid = pid, .rect = r});
    if (!view_class.empty())
      desk::create_window({.parent = h, .cls = view_class, .title = "", .pid = pid, .rect = r});
    return h;
  }
  clock::FakeClock clock_;
};

TEST_F(WindowGrab, DocumentWindowsComeFirstFrontToBack) {
  EXPECT_FALSE(windowgrab::find_writer_window());
  EXPECT_TRUE(windowgrab::list_writer_windows().empty());
  // The start window names no document and is listed last, although it is the largest.
  win::HWND start = frame("WPS Office", 10, {0, 0, 1900, 1000});
  win::HWND a = frame("a.docx - WPS Office");
  win::HWND b = frame("B.DOCX - WPS Office"); // capitals count; b is now in front
  EXPECT_EQ(windowgrab::list_writer_windows(), (std::vector<win::HWND>{b, a, start}));
  desk::bring_to_front(a);
  EXPECT_EQ(windowgrab::find_writer_window(), a);
  // A window asked for by handle wins over the one in front; 0 asks for none.
  EXPECT_EQ(windowgrab::find_writer_window(b), b);
  EXPECT_EQ(windowgrab::find_writer_window(0), a);
}

// Each window here fails for a reason of its own, most being otherwise like a frame that would be
// listed.
TEST_F(WindowGrab, WindowsThatAreNoWriterFramesAreLeftOut) {
  frame("x.docx - Word", 11);                                       // Word has no writer process
  frame("qblsuite_SCRATCH.docx - WPS Office");                      // the scratch document
  frame("t.xlsx - WPS Office", 10, {0, 0, 800, 600}, "", "XLMAIN"); // a spreadsheet tab
  frame("p.pptx - WPS Office", 10, {0, 0, 800, 600}, "mdiClass");   // a presentation tab
  frame("small", 10, {0, 0, 150, 150});                             // small, no brand
  win::HWND tool = frame("tool.docx", 10);
  desk::update_window(tool, [](auto &s) { s.exstyle = win::WS_EX_TOOLWINDOW; });
  EXPECT_TRUE(windowgrab::list_writer_windows().empty());
  // The same 150 by 150 size as the window left out above: the brand in the title makes up for it.
  win::HWND branded = frame("WPS", 10, {0, 0, 150, 150});
  EXPECT_EQ(windowgrab::list_writer_windows(), std::vector<win::HWND>{branded});
}

TEST_F(WindowGrab, MarkedWindowsStayOutForThirtySeconds) {
  win::HWND a = frame("a.docx - WPS Office");
  win::HWND b = frame("b.docx - WPS Office");
  windowgrab::mark_dead(b);
  EXPECT_EQ(windowgrab::find_writer_window(b), a);
  clock_.advance(30.0);
  // At exactly 30 seconds the mark still holds, so asking for b gives a; half a second later b is
  // back.
  EXPECT_EQ(windowgrab::find_writer_window(b), a);
  clock_.advance(0.5);
  EXPECT_EQ(windowgrab::find_writer_window(b), b);
  windowgrab::mark_dead(b);
  // Dropping the cache lifts the marks too, without any time passing.
  windowgrab::abandon_cache();
  EXPECT_EQ(windowgrab::find_writer_window(b), b);
}

TEST_F(WindowGrab, WindowStateReadsPlacementRectAndTitle) {
  win::HWND a = frame("a.docx - WPS Office", 10, {100, 50, 900, 650});
  desk::update_window(a, [](auto &s) { s.minimized = true; });
  auto st = windowgrab::window_state(a);
  EXPECT_EQ(st.left, 100);
  // The rectangle holds edges, not sizes: 900 - 100 = 800 wide and 650 - 50 = 600 high.
  EXPECT_EQ(st.top, 50);
  EXPECT_EQ(st.width, 800);
  EXPECT_EQ(st.height, 600);
  EXPECT_TRUE(st.minimized);
  EXPECT_EQ(st.title, "a.docx - WPS Office");
  desk::destroy_window(a);
  // A window that is gone raises an error instead of giving an empty state.
  EXPECT_THROW(windowgrab::window_state(a), errors::Win32Error);
}

} // namespace
