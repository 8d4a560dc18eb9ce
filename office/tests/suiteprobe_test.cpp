/*
 * Checks the office suite probe against a simulated desktop and COM runtime, so no real window or
 * process is needed. The fixture clears both simulators around each test, records sleeps and host
 * warnings, and registers three processes. A test then builds frames and child windows for those
 * processes, makes a thread hang, a reply lag or a call fail, and compares the answer, the
 * warnings and sometimes the call counts. The SuiteIdentity tests need none of this and read only
 * the identity data of the two hosts.
 */
#include "office/suiteprobe.h"

#include "foundation/logsetup.h"

#include "platform/com/sim.h"
#include "platform/win/desktop.h"
#include "support/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qbl::suiteprobe;
using ::testing::ElementsAre;
namespace desk = qbl::win::desktop;
namespace sim = qbl::com::sim;
namespace errors = qbl::errors;

namespace {

// Hung state and reply delay are set by process id, so windows that must differ in these need
// different processes.
constexpr qbl::win::DWORD WPS_PID = 100, WPP_PID = 200, WORD_PID = 300;

class Suiteprobe : public ::testing::Test {
protected:
  void SetUp() override {
    desk::reset();
    sim::reset();
    // Waits are recorded, not served, so a test can check that the 300 ms wait was asked for or
    // that none was.
    desk::set_sleep([this](unsigned ms) { slept.push_back(ms); });
    handler = qbl::logsetup::add_handler([this](const qbl::logsetup::Record &r) {
      if (r.logger == "qbl.host" && r.level == qbl::logsetup::Level::WARNING)
        warnings.push_back(r.message);
    });
    desk::add_process(WPS_PID, R"(C:\Program Files\Kingsoft\WPS Office\office6\WPS.EXE)");
    desk::add_process(WPP_PID, R"(C:\Program Files\Kingsoft\WPS Office\office6\wpp.exe)");
    desk::add_process(WORD_PID, R"(C:\Program Files\Microsoft Office\root\WINWORD.EXE)");
  }
  void TearDown() override {
    // The handler captures this fixture, so it must go before the fixture is destroyed.
    qbl::logsetup::remove_handler(handler);
    desk::reset();
    sim::reset();
  }
  HWND frame(qbl::win::DWORD pid, std::string cls = "OpusApp", std::string title = "报告.docx") {
    return desk::create_window({.cls = std::move(cls), .title = std::move(title), .pid = pid});
  }
  // No pid is passed: the child counts as part of its parent's process, which is why hanging
  // WPS_PID also stops binding to a view in the last test.
  HWND child(HWND parent, std::string cls, bool visible = true) {
    return desk::create_window({.parent = parent, .cls = std::move(cls), .visible = visible});
  }
  int handler = 0;
  std::vector<unsigned> slept;
  std::vector<std::string> warnings;
};

} // namespace

TEST(SuiteIdentity, MergedColumnsListWpsFirst) {
  // Entries of WPS precede those of Microsoft Office, as in HOSTS. The writer process list is
  // wps.exe alone, since the Microsoft row has no writer processes.
  struct Case {
    std::vector<std::string> got;
    std::vector<std::string> want;
  } cases[] = {
      {writer_processes(), {"wps.exe"}},
      {presentation_processes(), {"wpp.exe", "powerpnt.exe"}},
      {integrated_processes(), {"wps.exe"}},
      {writer_prog_ids(), {"kwps.Application", "wps.Application", "Word.Application"}},
      {writer_launch_prog_ids(), {"kwps.Application", "Word.Application"}},
      {presentation_prog_ids(), {"kwpp.Application", "wpp.Application", "PowerPoint.Application"}},
      {writer_title_words(), {"wps 文字", "wps文字", "wps writer"}},
      {presentation_title_words(), {"wps 演示", "wps演示", "wps presentation"}},
      {_merged(&OfficeHost::non_writer_frame_classes), {"PP12FrameClass", "XLMAIN", "EXCEL7"}},
      {_merged(&OfficeHost::presentation_frame_classes), {"PP12FrameClass"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(writer_prog_ids(), writer_prog_ids()) << "built afresh, equal each time";
}

TEST(SuiteIdentity, RowsAndBrand) {
  EXPECT_EQ(HOSTS[0], &WPS);
  EXPECT_EQ(HOSTS[1], &MICROSOFT);
  EXPECT_EQ(WPS.key, "wps");
  EXPECT_EQ(MICROSOFT.name, "Microsoft Office");
  EXPECT_TRUE(MICROSOFT.writer_processes.empty()) << "a Word window is never a writer by name";
  ASSERT_EQ(WPS.registry_common_keys.size(), 3u);
  EXPECT_EQ(WPS.registry_common_keys[0].hive, "HKEY_CURRENT_USER");
  EXPECT_EQ(WPS.registry_common_keys[0].subkey, "Software\\Kingsoft\\Office\\6.0\\Common");
  EXPECT_EQ(WPS.registry_common_keys[2].subkey,
            "SOFTWARE\\WOW6432Node\\Kingsoft\\Office\\6.0\\Common");
  EXPECT_TRUE(title_has_brand("报告.docx - WPS Office"));
  EXPECT_FALSE(title_has_brand("报告.docx - wps office"));
  EXPECT_FALSE(title_has_brand(""));
  EXPECT_FALSE(title_has_brand(std::nullopt));
}

TEST_F(Suiteprobe, ProcessNamesAreLowerCaseFileNamesOrEmpty) {
  EXPECT_EQ(exe_of_pid(WPS_PID), "wps.exe");
  EXPECT_EQ(process_name(frame(WORD_PID)), "winword.exe");
  desk::add_process(1, "bare.EXE");
  EXPECT_EQ(exe_of_pid(1), "bare.exe");
  desk::add_process(2, "C:\\x.exe", false);
  EXPECT_EQ(exe_of_pid(2), "") << "cannot be opened";
  EXPECT_EQ(exe_of_pid(999), "");
  // The drive prefix takes 3 units and the extension 4, so 504 letters make 511 in all; one more
  // letter makes 512 and the name comes back empty.
  desk::add_process(3, "C:\\" + std::string(511 - 7, 'a') + ".exe"); // 511 units: fits
  EXPECT_NE(exe_of_pid(3), "");
  desk::add_process(4, "C:\\" + std::string(512 - 7, 'a') + ".exe"); // 512 units: too long
  EXPECT_EQ(exe_of_pid(4), "");
  HWND gone = frame(WPS_PID);
  desk::destroy_window(gone);
  EXPECT_EQ(process_name(gone), "");
  EXPECT_EQ(desk::open_handles(), 0u);
}

TEST_F(Suiteprobe, PlatformErrorInImageQueryPassesAfterTheHandleIsClosed) {
  desk::inject({.call = "QueryFullProcessImageNameW",
                .raise = std::make_exception_ptr(errors::OsError(5, "denied"))});
  EXPECT_THROW(exe_of_pid(WPS_PID), errors::OsError);
  EXPECT_EQ(desk::open_handles(), 0u);
  // The injected failure is still in force, for otherwise this would be wps.exe. Code that goes
  // through process_name sees an unknown process, while exe_of_pid lets the platform error out.
  EXPECT_EQ(process_name(frame(WPS_PID)), "") << "process_name absorbs it";
}

TEST_F(Suiteprobe, VisibleChildClassesIsASetSkippingFailingChildren) {
  HWND f = frame(WPS_PID);
  child(f, "_WwG");
  child(f, "_WwG");
  child(f, "hidden", false);
  // A child whose class cannot be read is dropped and the rest are kept; writer_views, by
  // contrast, gives up on the whole list.
  HWND bad = child(f, "bad");
  desk::inject({.call = "GetClassName", .target = bad});
  EXPECT_EQ(visible_child_classes(f), (std::set<std::string>{"_WwG"}));
  desk::inject({.call = "EnumChildWindows", .target = f});
  EXPECT_TRUE(visible_child_classes(f).empty());
}

TEST_F(Suiteprobe, WindowRespondingCases) {
  HWND ok = frame(WPS_PID);
  HWND hung = frame(WPP_PID);
  HWND busy = frame(WORD_PID);
  HWND gone = frame(WPS_PID);
  desk::destroy_window(gone);
  desk::set_thread_hung(WPP_PID, true);
  desk::set_reply_delay(WORD_PID, 2000);
  EXPECT_FALSE(window_responding(0));
  // A destroyed window passes, so a true result does not prove that the window exists.
  EXPECT_TRUE(window_responding(gone));
  EXPECT_TRUE(window_responding(ok));
  EXPECT_FALSE(window_responding(hung));
  EXPECT_TRUE(slept.empty()) << "a hung thread is refused without waiting";
  // The 2000 ms reply delay outlasts the single 300 ms wait, so the window is refused after that
  // wait; with 120 ms the reply comes in time.
  EXPECT_FALSE(window_responding(busy));
  EXPECT_THAT(slept, ElementsAre(300u));
  desk::set_reply_delay(WORD_PID, 120);
  EXPECT_TRUE(window_responding(busy)) << "busy but answering within 300 ms";
  desk::inject({.call = "IsHungAppWindow",
                .target = hung,
                .raise = std::make_exception_ptr(errors::Win32Error(5, "IsHungAppWindow", "x"))});
  EXPECT_TRUE(window_responding(hung)) << "a failing check counts as responding";
}

TEST_F(Suiteprobe, WriterViewsAndDocChildren) {
  HWND f = frame(WPS_PID);
  HWND v1 = child(f, "_WwG");
  HWND doc = child(f, "_WwB");
  // Hidden, so it must be missing from the views, while v2 two levels down is found: the search
  // goes below direct children.
  child(v1, "_WwG", false);
  HWND v2 = child(doc, "_WwG");
  HWND doc2 = child(f, "_WwB");
  EXPECT_EQ(writer_views(f), (std::vector<HWND>{v1, v2}));
  EXPECT_EQ(writer_doc_children(f), (std::vector<HWND>{doc, doc2}));

  // nullopt stands for a failed enumeration and differs from the empty list that a hung frame
  // gives below.
  desk::inject({.call = "GetClassName", .target = v2});
  EXPECT_EQ(writer_views(f), std::nullopt) << "a failing child fails the enumeration";
  desk::inject({.call = "GetClassName", .target = doc2});
  EXPECT_EQ(writer_doc_children(f), (std::vector<HWND>{doc})) << "those found before";

  desk::set_thread_hung(WPS_PID, true);
  EXPECT_EQ(writer_views(f), std::vector<HWND>{});
  EXPECT_THAT(warnings, ElementsAre("跳过无响应的文字框架窗口 " + std::to_string(f)));
}

TEST_F(Suiteprobe, PresentationViewPrefersVisibleThenEnumerationOrder) {
  HWND f = frame(WPP_PID, "PP12FrameClass");
  HWND hidden1 = child(f, "mdiClass", false);
  child(f, "mdiClass", false);
  EXPECT_EQ(presentation_view(f), hidden1);
  HWND shown = child(f, "mdiClass");
  EXPECT_EQ(presentation_view(f), shown);
  EXPECT_EQ(presentation_view(frame(WPP_PID)), std::nullopt);
  desk::set_thread_hung(WPP_PID, true);
  EXPECT_EQ(presentation_view(f), std::nullopt);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Suiteprobe, WhatAFrameShows) {
  HWND both = frame(WPS_PID);
  child(both, "_WwG");
  child(both, "mdiClass");
  EXPECT_FALSE(shows_non_writer(both)) << "a visible writer view means a writer tab";
  HWND sheet = frame(WPS_PID, "XLMAIN");
  EXPECT_TRUE(shows_non_writer(sheet));
  EXPECT_FALSE(shows_non_writer(frame(WPS_PID, "OpusApp")));
  HWND gone = frame(WPS_PID);
  desk::destroy_window(gone);
  EXPECT_THROW(shows_non_writer(gone), errors::Win32Error);

  // A wpp.exe window qualifies by its process alone, and a Word window does not even with an
  // mdiClass child. For wps.exe the visible view decides first, and the frame class counts only
  // without one: PP12FrameClass with _WwG is no presentation.
  struct Case {
    const char *what;
    qbl::win::DWORD pid;
    const char *cls;
    const char *view; // visible child class, or null
    bool presentation;
  } cases[] = {
      {"wpp.exe, no children", WPP_PID, "Other", nullptr, true},
      {"wps.exe showing slides", WPS_PID, "OpusApp", "mdiClass", true},
      {"wps.exe showing a document", WPS_PID, "PP12FrameClass", "_WwG", false},
      {"wps.exe, presentation frame class", WPS_PID, "PP12FrameClass", nullptr, true},
      {"wps.exe, other class", WPS_PID, "OpusApp", nullptr, false},
      {"word", WORD_PID, "OpusApp", "mdiClass", false},
  };
  for (const auto &c : cases) {
    HWND h = frame(c.pid, c.cls);
    if (c.view)
      child(h, c.view);
    EXPECT_EQ(is_presentation_window(h), c.presentation) << c.what;
  }
}

TEST_F(Suiteprobe, FrameRanks) {
  HWND pp_frame = frame(WPS_PID, "PP12FrameClass");
  EXPECT_EQ(_frame_rank(pp_frame), 1);
  EXPECT_EQ(_frame_rank(frame(WPS_PID, "OpusApp")), std::nullopt);
  // The view alone gives rank 0, though AnyClass is no presentation class; a PP12FrameClass frame
  // without a view gets 1.
  HWND tabbed = frame(WPS_PID, "AnyClass");
  child(tabbed, "mdiClass");
  EXPECT_EQ(_frame_rank(tabbed), 0);
  EXPECT_EQ(presentation_frame_rank(tabbed), 0);

  // Belongs to wpp.exe, yet has no rank: ranking goes by view and frame class, not by process. The
  // counter taken below shows that the rank is settled before the hung check.
  HWND plain = frame(WPP_PID, "OpusApp");
  desk::set_thread_hung(WPS_PID, true);
  desk::set_thread_hung(WPP_PID, true);
  unsigned probes = desk::calls("IsHungAppWindow");
  EXPECT_EQ(presentation_frame_rank(plain), std::nullopt);
  EXPECT_EQ(desk::calls("IsHungAppWindow"), probes) << "an unranked window is not probed";
  EXPECT_EQ(presentation_frame_rank(pp_frame), std::nullopt);
  EXPECT_THAT(warnings, ElementsAre("跳过无响应的演示框架窗口 " + std::to_string(pp_frame)));
}

TEST_F(Suiteprobe, NativeObjectIsNeverTakenFromAHungWindow) {
  ASSERT_FALSE(qbl::com::FAILED(qbl::com::CoInitialize()));
  HWND f = frame(WPS_PID);
  HWND view = child(f, "_WwG");
  auto window = sim::make_object();
  sim::set_native_object(view, window->object());
  EXPECT_TRUE(com_object_from_hwnd(view).same(window->object()));

  HWND empty = child(f, "_WwG");
  // The call yields no object here, which must raise as well; the refused case below carries the
  // failing code in errnum.
  sim::set_native_object(empty, {});
  try {
    com_object_from_hwnd(empty);
    FAIL();
  } catch (const errors::OsError &e) {
    EXPECT_STREQ(e.what(), "AccessibleObjectFromWindow 返回空对象");
  }
  HWND refused = child(f, "_WwG");
  sim::set_native_object(refused, {}, qbl::com::E_FAIL);
  try {
    com_object_from_hwnd(refused);
    FAIL();
  } catch (const errors::OsError &e) {
    EXPECT_EQ(e.errnum, qbl::com::E_FAIL);
  }

  // AccessibleObjectFromWindow sends the window a message, so a hung one could block the caller.
  // An unchanged counter proves that the hung check comes before the call, not after it.
  unsigned calls = sim::calls("AccessibleObjectFromWindow");
  desk::set_thread_hung(WPS_PID, true);
  try {
    com_object_from_hwnd(view);
    FAIL();
  } catch (const errors::OsError &e) {
    EXPECT_EQ(std::string(e.what()), "窗口 " + std::to_string(view) + " 没有响应，不绑定");
  }
  EXPECT_EQ(sim::calls("AccessibleObjectFromWindow"), calls);
  qbl::com::CoUninitialize();
}
