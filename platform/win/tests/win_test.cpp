/*
 * Checks the simulated desktop from the caller's side: each test builds windows, threads or
 * processes through the desk control functions, then compares what the Windows-style calls report.
 * The desktop is one shared state for the whole process, so the fixture resets it around every
 * test. Sleeps are recorded instead of slept, which lets the timeout test run at once and check
 * the exact waits asked for. Later tests inject faults to see that a chosen call fails, or that
 * the scene changes just before it runs.
 */
#include "foundation/logsetup.h"
#include "platform/win/desktop.h"
#include "platform/win/msgbox.h"
#include "platform/win/win.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qbl::win;
namespace desk = qbl::win::desktop;

namespace {

class Desktop : public ::testing::Test {
protected:
  void SetUp() override {
    desk::reset();
    // The recorder goes in after the reset, because the sleep function is part of the desktop
    // state being reset.
    desk::set_sleep([this](unsigned ms) { slept.push_back(ms); });
  }
  // The recorder captures this fixture while the desktop state lives on, so the state must not
  // keep it once the test is over.
  void TearDown() override { desk::reset(); }
  std::vector<unsigned> slept;
};

std::vector<HWND> top_levels() {
  std::vector<HWND> out;
  EnumWindows([&](HWND h) {
    out.push_back(h);
    return true;
  });
  return out;
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(parent, [&](HWND h) {
    out.push_back(h);
    return true;
  });
  return out;
}

} // namespace

TEST_F(Desktop, EnumWindowsReportsFrontToBackAndFollowsZOrder) {
  HWND a = desk::create_window({.cls = "A", .pid = 1});
  HWND b = desk::create_window({.cls = "B", .pid = 1});
  // b was created last and so stands in front of a.
  EXPECT_EQ(top_levels(), (std::vector<HWND>{b, a}));
  desk::bring_to_front(a);
  EXPECT_EQ(top_levels(), (std::vector<HWND>{a, b}));
}

TEST_F(Desktop, EnumChildWindowsReportsAllDescendantsDepthFirst) {
  HWND frame = desk::create_window({.cls = "Frame", .pid = 1});
  HWND c1 = desk::create_window({.parent = frame, .cls = "c1"});
  HWND g1 = desk::create_window({.parent = c1, .cls = "g1"});
  HWND c2 = desk::create_window({.parent = frame, .cls = "c2"});
  // Depth first puts g1 straight after its parent c1; going level by level would give c1, c2, g1.
  EXPECT_EQ(children(frame), (std::vector<HWND>{c1, g1, c2}));
  EXPECT_EQ(GetAncestor(g1, GA_PARENT), c1);
  EXPECT_EQ(GetAncestor(g1, GA_ROOT), frame);
  EXPECT_EQ(GetAncestor(frame, GA_ROOT), frame);
}

TEST_F(Desktop, VisibilityNeedsEveryAncestorShown) {
  HWND frame = desk::create_window({.cls = "F", .visible = false});
  HWND child = desk::create_window({.parent = frame, .cls = "c"});
  // The child is shown itself; its hidden frame alone makes the answer false.
  EXPECT_FALSE(IsWindowVisible(child));
  desk::update_window(frame, [](desk::WindowSpec &s) { s.visible = true; });
  EXPECT_TRUE(IsWindowVisible(child));
}

TEST_F(Desktop, WindowPropertiesReadBack) {
  HWND h = desk::create_window({.cls = "OpusApp",
                                .title = "报告.docx - WPS 文字",
                                .pid = 42,
                                .tid = 7,
                                .rect = {10, 20, 810, 620},
                                .minimized = true,
                                .exstyle = WS_EX_TOOLWINDOW});
  EXPECT_EQ(GetClassName(h), "OpusApp");
  EXPECT_EQ(GetWindowText(h), "报告.docx - WPS 文字");
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), 7u);
  EXPECT_EQ(pid, 42u);
  EXPECT_EQ(GetWindowRect(h), (RECT{10, 20, 810, 620}));
  EXPECT_EQ(GetWindowPlacement(h).showCmd, SW_SHOWMINIMIZED);
  EXPECT_TRUE(IsIconic(h));
  EXPECT_EQ(GetWindowLong(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
}

TEST_F(Desktop, DestroyedWindowFailsWithWin32Error) {
  HWND frame = desk::create_window({.cls = "F", .pid = 1});
  HWND child = desk::create_window({.parent = frame, .cls = "c"});
  desk::set_foreground(frame);
  desk::destroy_window(frame);
  EXPECT_FALSE(IsWindow(frame));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(GetForegroundWindow(), 0u);
  // A try block instead of EXPECT_THROW, so that the error number and the call name inside the
  // exception can be read.
  try {
    GetClassName(child);
    FAIL() << "no error";
  } catch (const qbl::errors::Win32Error &e) {
    EXPECT_EQ(e.winerror, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(e.funcname, "GetClassName");
  }
  EXPECT_THROW(GetWindowText(frame), qbl::errors::Win32Error);
  // A null pid pointer is allowed, and the window is checked before the pointer is looked at.
  EXPECT_THROW(GetWindowThreadProcessId(frame, nullptr), qbl::errors::Win32Error);
  EXPECT_THROW(EnumChildWindows(frame, [](HWND) { return true; }), qbl::errors::Win32Error);
  EXPECT_TRUE(top_levels().empty());
}

TEST_F(Desktop, WindowDestroyedDuringEnumerationIsSkipped) {
  HWND frame = desk::create_window({.cls = "F"});
  HWND c1 = desk::create_window({.parent = frame, .cls = "c1"});
  HWND c2 = desk::create_window({.parent = frame, .cls = "c2"});
  std::vector<HWND> seen;
  // The callback may change the desktop, since no lock is held while it runs. The handles were
  // listed beforehand, c2 among them, and each is tested again just before its turn, so c2 drops
  // out.
  EnumChildWindows(frame, [&](HWND h) {
    seen.push_back(h);
    if (h == c1)
      desk::destroy_window(c2);
    return true;
  });
  EXPECT_EQ(seen, std::vector<HWND>{c1});
}

TEST_F(Desktop, HungAndBusyThreadsAnswerSendMessageTimeoutAsWindowsDoes) {
  HWND ok = desk::create_window({.cls = "ok", .pid = 1});
  HWND hung = desk::create_window({.cls = "hung", .pid = 2});
  HWND slow = desk::create_window({.cls = "slow", .pid = 3});
  HWND busy = desk::create_window({.cls = "busy", .pid = 4});
  // The windows were given only a pid, so the test relies on thread 2 being the thread of the
  // window with pid 2, and likewise for 3 and 4.
  desk::set_thread_hung(2, true);
  desk::set_reply_delay(3, 100);
  desk::set_reply_delay(4, 5000);
  std::uintptr_t r = 0;
  EXPECT_FALSE(IsHungAppWindow(ok));
  EXPECT_NE(SendMessageTimeoutW(ok, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 300, &r), 0u);
  EXPECT_TRUE(IsHungAppWindow(hung));
  EXPECT_EQ(SendMessageTimeoutW(hung, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 300, &r), 0u);
  EXPECT_TRUE(slept.empty()) << "a hung thread is refused at once";
  EXPECT_NE(SendMessageTimeoutW(slow, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 300, &r), 0u);
  EXPECT_FALSE(IsHungAppWindow(busy));
  EXPECT_EQ(SendMessageTimeoutW(busy, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 300, &r), 0u);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // slow answers after 100 ms, within the 300 allowed; busy would need 5000, so its caller waits
  // 300 and gives up.
  EXPECT_EQ(slept, (std::vector<unsigned>{100, 300}));
}

TEST_F(Desktop, ProcessImageNameNeedsOpenableProcessAndRoomInTheBuffer) {
  desk::add_process(10, R"(C:\Program Files\WPS\wps.exe)");
  desk::add_process(11, "C:\\x\\wpp.exe", false);
  // 3 + 600 + 4 = 607 characters, which with the terminating null cannot fit in 512.
  desk::add_process(12, "C:\\" + std::string(600, 'a') + ".exe");
  {
    Handle h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(desk::open_handles(), 1u);
    std::string path;
    DWORD size = 512;
    ASSERT_NE(QueryFullProcessImageNameW(h, 0, path, size), 0);
    EXPECT_EQ(path, R"(C:\Program Files\WPS\wps.exe)");
    // size went in as the capacity and comes back as the length without the null, 28 here.
    EXPECT_EQ(size, path.size());
  }
  EXPECT_EQ(desk::open_handles(), 0u) << "the handle closes with its owner";
  EXPECT_FALSE(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 11));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 99));
  Handle big = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 12);
  std::string path;
  DWORD size = 512;
  EXPECT_EQ(QueryFullProcessImageNameW(big, 0, path, size), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Desktop, InjectedFaultsFailTheNamedCallForTheTargetOnly) {
  HWND a = desk::create_window({.cls = "A", .pid = 1});
  HWND b = desk::create_window({.cls = "B", .pid = 1});
  desk::inject({.call = "GetClassName", .target = a, .winerror = 5, .times = 1});
  EXPECT_THROW(GetClassName(a), qbl::errors::Win32Error);
  EXPECT_EQ(GetClassName(a), "A") << "the fault was for one call";
  EXPECT_EQ(GetClassName(b), "B");
  desk::inject(
      {.call = "GetWindowText", .raise = std::make_exception_ptr(qbl::errors::BadValueError("x"))});
  EXPECT_THROW(GetWindowText(b), qbl::errors::BadValueError);
  desk::inject({.call = "EnumWindows"});
  EXPECT_THROW(top_levels(), qbl::errors::Win32Error);
  // With fail = false only the hook runs and the call then goes on normally, finding b already
  // destroyed.
  desk::inject({.call = "IsWindow", .before = [b] { desk::destroy_window(b); }, .fail = false});
  EXPECT_FALSE(IsWindow(b)) << "the scene changed just before the call";
  // The faulted call counts too: one failure and two good answers.
  EXPECT_EQ(desk::calls("GetClassName"), 3u);
}

namespace {

TEST_F(Desktop, MessageBoxIsRecordedLoggedAndAnsweredWithOk) {
  std::vector<qbl::logsetup::Record> records;
  // The second box logs at INFO, so the level must let that through.
  qbl::logsetup::get("qbl.win").set_level(qbl::logsetup::Level::INFO);
  int handler = qbl::logsetup::add_handler([&](const qbl::logsetup::Record &r) {
    if (r.logger == "qbl.win")
      records.push_back(r);
  });
  EXPECT_EQ(MessageBoxW(0, "启动失败：端口被占用", "Quorbel 启动失败", MB_ICONERROR | MB_TOPMOST),
            IDOK);
  EXPECT_EQ(MessageBoxW(0x10010, "好了", "提示", MB_OK), IDOK);
  // An injected failure returns 0 before the box is recorded or logged, which is why two boxes and
  // two records are expected below.
  desk::inject({.call = "MessageBoxW"});
  EXPECT_EQ(MessageBoxW(0, "never shown", "x", MB_OK), 0);
  // The handler holds a reference to records, so it goes before that vector does.
  qbl::logsetup::remove_handler(handler);
  qbl::logsetup::get("qbl.win").set_level(qbl::logsetup::Level::NOTSET);
  EXPECT_EQ(desk::message_boxes(), (std::vector<desk::MessageBox>{
                                       {0, "启动失败：端口被占用", "Quorbel 启动失败", 0x00040010},
                                       {0x10010, "好了", "提示", 0},
                                   }));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, qbl::logsetup::Level::ERROR);
  EXPECT_EQ(records[0].message, "消息框「Quorbel 启动失败」：启动失败：端口被占用");
  EXPECT_EQ(records[1].level, qbl::logsetup::Level::INFO);
  desk::reset();
  EXPECT_TRUE(desk::message_boxes().empty());
}

} // namespace
