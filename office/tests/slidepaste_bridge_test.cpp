/*
 * Drives the slide-paste code against a scripted presentation program, a simulated desktop and a
 * simulated keyboard, and checks which window gets bound, which one takes a paste and what is
 * kept, closed or quarantined. Program supplies the COM objects, and Bridge ties them to desktop
 * frames as native objects or a test puts the Application in the running object table. A test then
 * calls the paste functions and reads the outcome from Program's record vectors, the state
 * snapshot, the recorded keys and the captured log lines. The simulators are global while a
 * Program is local to its test and its callbacks hold a plain this, so nothing may call those
 * callbacks once the test body has ended.
 */
#include "office/slidepaste.h"
#include "office/suiteprobe.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "platform/com/sim.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace sp = qbl::slidepaste;
namespace desktop = qbl::win::desktop;
namespace input = qbl::win::input;
namespace sim = qbl::com::sim;
using qbl::com::Args;
using qbl::com::Object;
using qbl::com::Variant;
using qbl::userfaults::NotReady;
using qbl::win::HWND;

namespace {

constexpr const char *OMML =
    "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
    "<m:r><m:t>x</m:t></m:r></m:oMath>";

// Thrown from inside a scripted member, so the code under test meets it as the failure of the
// automation call it was making.
[[noreturn]] void com_fail() { throw qbl::errors::ComError(qbl::com::E_FAIL, "失败"); }

// A presentation program scripted from simulated objects: frames on the desktop, document
// windows with views that record pastes, and hidden presentations opened from packages.
struct Program {
  // One document window. The flags are read when a member is called, so a test can make a window
  // fail after it has been bound or cached.
  struct Window {
    std::shared_ptr<sim::SimObject> obj;
    std::string full_name;
    bool paste_fails = false;
    bool view_fails = false;
  };
  std::shared_ptr<sim::SimObject> app = sim::make_object();
  // Windows in the order they were added; automation index 1 is element 0.
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::string> pasted; // caption of each window that took a paste
  std::vector<std::string> opened; // paths Open was given
  std::vector<std::string> closed; // hidden presentations closed
  // Named options of the latest Open; a later Open overwrites the values of an earlier one.
  std::map<std::string, Variant> open_named;
  bool copy_fails = false;
  bool active_fails = false;
  // 1-based Windows index whose Item call fails; 0 fails none, as the indexes start at 1.
  int window_item_fails_at = 0;
  std::shared_ptr<Window> active;
  std::vector<Object> windows_listed; // what Windows(i) answers (defaults to windows)
  bool list_override = false;

  Program() {
    app->value("Name", "WPS 演示");
    // The collection answers as empty even after Open, so a hidden presentation can be reached
    // only through the object that Open returned.
    app->property("Presentations", [this] {
      auto pres = sim::make_collection([] { return std::vector<Object>{}; });
      pres->method("Open", [this](const Args &a) {
        const std::string path = a.positional.at(0).as_text();
        opened.push_back(path);
        // Only options that were really passed are recorded, so one left out of the call leaves no
        // entry here.
        for (auto *n : {"ReadOnly", "Untitled", "WithWindow"})
          if (auto *v = a.find(99, n))
            open_named[n] = *v;
        return Variant(hidden_presentation(path));
      });
      return Variant(pres->object());
    });
    // Two different answers for having no active window: a failing call when active_fails is set,
    // and an empty object when active was not set.
    app->property("ActiveWindow", [this] {
      if (active_fails)
        com_fail();
      return active ? Variant(active->obj->object()) : Variant(Object());
    });
    app->property("Windows", [this] {
      // A new collection object is made on each read, but Count and Item look at the Program when
      // they are called, so windows added later show up in a collection already handed out.
      auto coll = sim::make_object();
      coll->property("Count", [this] {
        return Variant(
            static_cast<long long>(list_override ? windows_listed.size() : windows.size()));
      });
      coll->method("Item", [this](const Args &a) {
        // Automation indexes start at 1, so Item(2) gives windows[1]. An index past the end throws
        // std::out_of_range, not a ComError.
        auto i = a.positional.at(0).as_int();
        if (i == window_item_fails_at)
          com_fail();
        if (list_override)
          return Variant(windows_listed.at(i - 1));
        return Variant(windows.at(i - 1)->obj->object());
      });
      coll->default_member("Item");
      return Variant(coll->object());
    });
  }

  // Builds the smallest tree a copy needs: a presentation with one slide that holds one shape.
  // Each collection's callback captures its element by shared pointer, which keeps slide and shape
  // alive after this function returns.
  Object hidden_presentation(const std::string &path) {
    auto shape = sim::make_object();
    // copy_fails is looked up at the Copy call, after Open has succeeded, which gives the case of
    // a package that is open but could not be copied.
    shape->method("Copy", [this](const Args &) {
      if (copy_fails)
        com_fail();
      return Variant();
    });
    auto shapes = sim::make_collection([shape] { return std::vector<Object>{shape->object()}; });
    auto slide = sim::make_object();
    slide->value("Shapes", shapes->object());
    auto slides = sim::make_collection([slide] { return std::vector<Object>{slide->object()}; });
    auto pres = sim::make_object();
    pres->value("Slides", slides->object()).value("FullName", path);
    // The path is captured by value, so the record names the package that was closed even when
    // several have been opened.
    pres->method("Close", [this, path](const Args &) {
      closed.push_back(path);
      return Variant();
    });
    return pres->object();
  }

  std::shared_ptr<Window> add_window(const std::string &caption, const std::string &full_name) {
    auto w = std::make_shared<Window>();
    w->full_name = full_name;
    w->obj = sim::make_object();
    // The Paste and View callbacks are owned by objects that the window itself owns. Capturing the
    // shared pointer would make a cycle that is not freed; the plain pointer is good for as long
    // as windows holds the entry.
    auto *raw = w.get();
    auto pres = sim::make_object();
    pres->value("Name", caption).value("FullName", full_name);
    auto view = sim::make_object();
    // The caption is recorded only after the failure check, so pasted lists successful pastes and
    // a refused attempt leaves no trace in it.
    view->method("Paste", [this, raw, caption](const Args &) {
      if (raw->paste_fails)
        com_fail();
      pasted.push_back(caption);
      return Variant();
    });
    w->obj->value("Caption", caption).value("Presentation", pres->object());
    // Leads from a bound window to its Application. Tests that put nothing in the running object
    // table depend on it.
    w->obj->value("Application", app->object());
    w->obj->property("View", [raw, view] {
      if (raw->view_fails)
        com_fail();
      return Variant(view->object());
    });
    windows.push_back(w);
    return w;
  }
};

// A parent of 0 makes a top-level window; any other handle makes a child of that window.
desktop::WindowSpec spec(std::string cls, std::string title, qbl::win::DWORD pid, HWND parent) {
  desktop::WindowSpec s;
  s.cls = std::move(cls);
  s.title = std::move(title);
  s.pid = pid;
  s.parent = parent;
  return s;
}

struct Frame {
  HWND frame;
  HWND view;
};

class Bridge : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folder,
    // and the removal below clears what an aborted run with the same id left.
    home_ = fs::temp_directory_path() /
            ("qbl-slidepaste-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
    sim::reset();
    desktop::reset();
    input::reset();
    sp::detail::reset();
    // Waits are added up instead of slept, so tests run at once and can still check how long the
    // code meant to wait.
    sp::detail::set_sleep([this](double s) { slept_ += s; });
    qbl::com::CoInitialize(); // the COM worker's apartment
    // The desktop's own waits are dropped and do not count towards slept_.
    desktop::set_sleep([](unsigned) {});
    // The process ids the window specs refer to: 100 is the presentation program, 200 the suite
    // program that can show a writer tab, 300 an unrelated browser.
    desktop::add_process(100, "C:\\WPS\\wpp.exe");
    desktop::add_process(200, "C:\\WPS\\wps.exe");
    desktop::add_process(300, "C:\\Browser\\browser.exe");
    qbl::logsetup::get("qbl.slidepaste").set_level(qbl::logsetup::Level::DEBUG);
    // The handler sees the records of other loggers too, so it filters by name; lines_ then holds
    // this logger's messages in order, which lets a test look at the last one.
    hook_ = qbl::logsetup::add_handler([this](const qbl::logsetup::Record &r) {
      if (r.logger == "qbl.slidepaste")
        lines_.push_back(r.message);
    });
  }
  void TearDown() override {
    // The handler captures the fixture, so it has to go before the fixture does. Taking it off
    // first also keeps the messages of the teardown out of lines_.
    qbl::logsetup::remove_handler(hook_);
    qbl::com::CoUninitialize();
    sp::cleanup_files();
    sp::detail::reset();
    sim::reset();
    desktop::reset();
    input::reset();
    fs::remove_all(home_);
  }

  // A presentation frame with its view child whose native object is the window.
  Frame frame(const Program::Window &w, qbl::win::DWORD pid = 100, const char *title = "a.pptx") {
    // A new window goes to the front of the Z order, so of two frames made in a row the second one
    // is in front.
    HWND f = desktop::create_window(spec("PP12FrameClass", title, pid, 0));
    HWND v = desktop::create_window(spec("mdiClass", "", pid, f));
    // The object hangs on the child view, not on the frame, so binding has to find the child
    // before it can reach the document window.
    sim::set_native_object(v, w.obj->object());
    return {f, v};
  }
  // Searches every line since SetUp, so a match may come from an earlier call in the same test.
  bool logged(const std::string &text) const {
    for (auto &l : lines_)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }

  fs::path home_;
  double slept_ = 0;
  int hook_ = 0;
  std::vector<std::string> lines_;
};

} // namespace

TEST_F(Bridge, NoPresentationProgramIsNotReadyStartsNothingWritesNothing) {
  bool started = false;
  // The factory would run if the code tried to start the program itself; the flag and the
  // CoCreateInstanceEx count below both have to show that it did not.
  sim::register_class("kwpp.Application", [&] {
    started = true;
    return Object();
  });
  try {
    sp::omml_to_clipboard(OMML);
    FAIL();
  } catch (const NotReady &e) {
    EXPECT_EQ(e.code(), "no_ppt");
    EXPECT_EQ(e.message(), "没有打开 WPS 演示 / PowerPoint");
    EXPECT_EQ(e.hint(), "先打开 WPS 演示并打开一个 PPT，进入普通编辑视图");
  }
  try {
    sp::paste_into_active_ppt();
    FAIL();
  } catch (const NotReady &e) {
    EXPECT_EQ(e.code(), "no_ppt");
  }
  EXPECT_FALSE(started);
  EXPECT_EQ(sim::calls("CoCreateInstanceEx"), 0u);
  // The program is looked for before a package is built, so a refusal leaves no file registered.
  EXPECT_TRUE(sp::_temp_files().paths().empty());
  EXPECT_TRUE(logged("没有可绑定的演示窗口，退回 ROT"));
  EXPECT_TRUE(logged("连不上 WPS 演示 / PowerPoint："));
  try {
    // Asking for the binding alone gives no_pres, where the copy and the paste above give no_ppt.
    sp::bound_presentation();
    FAIL();
  } catch (const NotReady &e) {
    EXPECT_EQ(e.code(), "no_pres");
    EXPECT_EQ(e.message(), "没有打开的演示文稿");
  }
}

TEST_F(Bridge, RunningObjectTableIsTriedInProgIdOrder) {
  Program p;
  sim::set_active("PowerPoint.Application", p.app->object());
  Object got = sp::_get_wpp();
  EXPECT_TRUE(got.same(p.app->object()));
  // The lookup succeeds on its third call: two ProgIDs are tried and missed before this one.
  EXPECT_EQ(sim::calls("GetActiveObject"), 3u);
  // the cached Application is used next time while it answers
  EXPECT_TRUE(sp::_get_wpp().same(p.app->object()));
  EXPECT_EQ(sim::calls("GetActiveObject"), 3u);
  EXPECT_EQ(sp::detail::snapshot().target_hwnd, 0u); // the table fall-back leaves targets
}

TEST_F(Bridge, RanksPresentationFramesBeforeOtherTabsAndForegroundFirst) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  auto w2 = p.add_window("two", "C:\\d\\two.pptx");
  Frame a = frame(*w1);
  Frame b = frame(*w2);
  // a suite window on a writer tab: a presentation frame class without a presentation view
  HWND writer = desktop::create_window(spec("PP12FrameClass", "doc", 200, 0));
  desktop::create_window(spec("_WwG", "", 200, writer));
  desktop::create_window(spec("Chrome", "web", 300, 0));
  // Five top-level windows now exist. The browser and this untitled frame are left out of the
  // ranking, which leaves the three checked below.
  desktop::create_window(spec("PP12FrameClass", "", 100, 0)); // no title
  desktop::set_foreground(writer);
  auto ranked = sp::detail::_ranked_frames();
  // Z order: front first (b, then a), rank-1 writer last even though it is in front
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0], (std::pair{0, b.frame}));
  EXPECT_EQ(ranked[1], (std::pair{0, a.frame}));
  EXPECT_EQ(ranked[2], (std::pair{1, writer}));
  // Within rank 0 the order follows the Z order, so raising a puts it ahead of b.
  desktop::set_foreground(a.frame);
  EXPECT_EQ(sp::detail::_ranked_frames()[0].second, a.frame);
  EXPECT_FALSE(sp::detail::_is_ppt_foreground(writer)); // suite process on a writer tab
  EXPECT_TRUE(sp::detail::_is_ppt_foreground(a.frame));
  EXPECT_FALSE(sp::detail::_is_ppt_foreground(0));
}

TEST_F(Bridge, BindingFollowsTheVisiblePresentationAndDropsHungFrames) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  Frame a = frame(*w1);
  auto b1 = sp::bound_presentation();
  EXPECT_EQ(b1.hwnd, a.frame);
  EXPECT_TRUE(b1.win.same(w1->obj->object()));
  EXPECT_TRUE(logged("演示窗口已绑定：框架 " + std::to_string(a.frame)));

  // moving to a browser keeps the binding
  HWND web = desktop::create_window(spec("Chrome", "web", 300, 0));
  desktop::set_foreground(web);
  EXPECT_EQ(sp::bound_presentation().hwnd, a.frame);

  // a second presentation in front: switch, the old object let go without quarantine
  desktop::add_process(101, "C:\\Office\\POWERPNT.EXE");
  auto w2 = p.add_window("two", "C:\\d\\two.pptx");
  Frame b = frame(*w2, 101);
  desktop::set_foreground(b.frame);
  EXPECT_EQ(sp::bound_presentation().hwnd, b.frame);
  EXPECT_TRUE(logged("用户切到了另一份演示（框架 " + std::to_string(b.frame) + "），重新绑定"));
  EXPECT_EQ(sp::detail::snapshot().quarantined, 0u);

  // the bound frame hangs: one warning, quarantine, rescan skips it
  desktop::set_thread_hung(101, true);
  EXPECT_EQ(sp::bound_presentation().hwnd, a.frame);
  EXPECT_TRUE(logged("绑定的演示框架 " + std::to_string(b.frame) + " 失去响应，丢弃缓存"));
  EXPECT_EQ(sp::detail::snapshot().quarantined, 1u);

  // _get_wpp after a binding refreshes both targets
  sp::_get_wpp();
  EXPECT_EQ(sp::detail::snapshot().target_hwnd, a.frame);
  EXPECT_TRUE(sp::detail::snapshot().target_window.same(w1->obj->object()));
}

TEST_F(Bridge, AFrameWhoseViewRefusesItsObjectIsSkipped) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  auto w2 = p.add_window("two", "C:\\d\\two.pptx");
  Frame a = frame(*w1);
  Frame b = frame(*w2); // in front
  // The front frame has the right class and a view, but asking the view for its object fails. The
  // search has to go on to the next frame instead of giving up.
  sim::set_native_object(b.view, Object(), qbl::com::E_FAIL);
  EXPECT_EQ(sp::bound_presentation().hwnd, a.frame);
}

TEST_F(Bridge, CopyOpensThePackageHiddenAndKeepsOnlyTheLatest) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  Frame a = frame(*w1);
  sp::omml_to_clipboard(OMML);
  ASSERT_EQ(p.opened.size(), 1u);
  EXPECT_EQ(p.open_named["ReadOnly"].as_int(), 0);
  EXPECT_EQ(p.open_named["Untitled"].as_int(), 0);
  EXPECT_EQ(p.open_named["WithWindow"].as_int(), 0);
  auto s = sp::detail::snapshot();
  EXPECT_EQ(s.temp_path, p.opened[0]);
  EXPECT_EQ(s.target_hwnd, a.frame);
  EXPECT_TRUE(fs::exists(p.opened[0]));

  sp::omml_to_clipboard(OMML);
  ASSERT_EQ(p.opened.size(), 2u);
  // The second copy closes the first package and deletes its file, so one hidden presentation is
  // open at a time after successful copies.
  EXPECT_EQ(p.closed, std::vector<std::string>{p.opened[0]});
  EXPECT_FALSE(fs::exists(p.opened[0]));
  EXPECT_EQ(sp::_temp_files().paths(), std::vector<std::string>{p.opened[1]});

  // a failed copy closes only what it opened; the kept one stays
  p.copy_fails = true;
  EXPECT_THROW(sp::omml_to_clipboard(OMML), qbl::errors::ComError);
  // The third package was opened before Copy failed, so it is the one closed again, while the
  // second remains the kept one.
  EXPECT_EQ(p.closed.back(), p.opened[2]);
  EXPECT_EQ(sp::detail::snapshot().temp_path, p.opened[1]);
  // The failed copy's file stays registered beside the kept one, which leaves it for the later
  // cleanup.
  EXPECT_EQ(sp::_temp_files().paths().size(), 2u);

  // bad input: nothing opened, the kept one unchanged
  EXPECT_THROW(sp::omml_to_clipboard("<nope/>"), qbl::userfaults::BadInput);
  EXPECT_EQ(p.opened.size(), 3u);
  EXPECT_EQ(sp::detail::snapshot().temp_path, p.opened[1]);
}

TEST_F(Bridge, PasteRoutesAndTheirLabels) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  auto w2 = p.add_window("two", "C:\\d\\two.pptx");
  // Only w1 has a frame on the desktop, so it becomes the remembered window, while w2 can be
  // reached only through ActiveWindow or Windows.
  frame(*w1);
  sim::set_active("kwpp.Application", p.app->object());
  p.active = w2;

  // the remembered (bound) window takes it, nobody else gets a paste
  EXPECT_EQ(sp::paste_into_active_ppt(), "remembered PPT window");
  EXPECT_EQ(p.pasted, std::vector<std::string>{"one"});

  w1->paste_fails = true;
  EXPECT_EQ(sp::paste_into_active_ppt(), "active PPT window");
  EXPECT_EQ(p.pasted.back(), "two");

  // the active window is the same object as the remembered one: tried once, then Windows(2)
  p.active = w1;
  w2->paste_fails = false;
  // The number in the label is the 1-based index in Windows: w1 is at 1 and has already refused,
  // w2 is at 2.
  EXPECT_EQ(sp::paste_into_active_ppt(), "PPT window 2");
  EXPECT_EQ(p.pasted.back(), "two");
}

TEST_F(Bridge, PasteSkipsThePackageWindowAndFallsBackToKeys) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  Frame a = frame(*w1);
  sp::omml_to_clipboard(OMML);
  const std::string pkg = *sp::detail::snapshot().temp_path;
  auto hidden = p.add_window("pkg", pkg); // the package's own window must never be a candidate
  // Closes every automation route: the remembered window refuses, ActiveWindow fails, Windows(1)
  // is the same refusing window and Windows(2) is the package. Only the keystroke is left.
  w1->paste_fails = true;
  p.active_fails = true;
  int listener_calls = 0;
  input::add_listener([&](const input::KeyEvent &) { ++listener_calls; });

  EXPECT_EQ(sp::paste_into_active_ppt(), "foreground PPT window");
  EXPECT_TRUE(std::find(p.pasted.begin(), p.pasted.end(), "pkg") == p.pasted.end());
  // The sum covers the whole test, the copy included, so this is the only waiting done on the way
  // to the keystroke.
  EXPECT_DOUBLE_EQ(slept_, 0.15);
  using qbl::win::KEYEVENTF_KEYUP;
  // Ctrl goes down first and comes up last, so V is pressed and released while it is held. Each
  // event carries the frame that had to be in front, and the exact comparison rules out additional
  // keys.
  std::vector<input::KeyEvent> keys = {{0x11, 0, 0, 0, a.frame},
                                       {0x56, 0, 0, 0, a.frame},
                                       {0x56, 0, KEYEVENTF_KEYUP, 0, a.frame},
                                       {0x11, 0, KEYEVENTF_KEYUP, 0, a.frame}};
  EXPECT_EQ(input::recorded(), keys);
  EXPECT_EQ(listener_calls, 4);
}

TEST_F(Bridge, RefusedForegroundSendsNoKeyAndEndsInNoPptView) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  frame(*w1);
  w1->paste_fails = true;
  p.active_fails = true;
  p.window_item_fails_at = 1;
  HWND web = desktop::create_window(spec("Chrome", "web", 300, 0));
  // The browser stays in front because the switch is refused below; a key sent now would land in
  // it.
  desktop::set_foreground(web);
  input::refuse_foreground(true);
  try {
    sp::paste_into_active_ppt();
    FAIL();
  } catch (const NotReady &e) {
    EXPECT_EQ(e.code(), "no_ppt_view");
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "没有找到可插入的 PPT 编辑窗口");
  }
  EXPECT_TRUE(input::recorded().empty());
  ASSERT_FALSE(lines_.empty());
  const std::string &line = lines_.back();
  // One line gathers the reason of each route that was tried, so a single log entry explains the
  // whole failure.
  EXPECT_EQ(line.rfind("PPT 粘贴失败：", 0), 0u) << line;
  EXPECT_NE(line.find("ActiveWindow: "), std::string::npos);
  EXPECT_NE(line.find("Windows: "), std::string::npos);
  EXPECT_NE(line.find("remembered PPT window: "), std::string::npos);
  const std::string tail =
      "Ctrl+V fallback: WPS 演示窗口没能切到前台，为避免把公式贴到别的程序里，这次没有粘贴";
  // Compared from the end of the line, because the keystroke is the last route and its reason has
  // to come last.
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST_F(Bridge, NoKeystrokeWithoutAPresentationTarget) {
  Program p;
  // The Application is known only from the table and there is no frame on the desktop, so no
  // window handle exists that could be brought to the front for a keystroke.
  sim::set_active("kwpp.Application", p.app->object());
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  w1->paste_fails = true;
  p.active = w1;
  EXPECT_THROW(sp::paste_into_active_ppt(), NotReady);
  EXPECT_TRUE(input::recorded().empty());
  EXPECT_EQ(qbl::win::desktop::calls("SetForegroundWindow"), 0u);
}

TEST_F(Bridge, CaptureTargetWithoutBindingUsesActiveWindowAndStopsAtAFailingWindow) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  auto w2 = p.add_window("two", "C:\\d\\two.pptx");
  HWND writer = desktop::create_window(spec("OpusApp", "doc", 200, 0));
  desktop::create_window(spec("_WwG", "", 200, writer));
  desktop::set_foreground(writer);
  p.active = w2;
  sp::detail::_capture_target(p.app->object());
  // The window in front belongs to the suite but shows a writer document, so it gives no target
  // handle; the window object still comes from ActiveWindow.
  EXPECT_EQ(sp::detail::snapshot().target_hwnd, 0u);
  EXPECT_TRUE(sp::detail::snapshot().target_window.same(w2->obj->object()));

  p.active_fails = true;
  // The failure at index 1 ends the scan. w2 at index 2 would answer but is not taken, and the
  // target captured before is cleared.
  p.window_item_fails_at = 1;
  sp::detail::_capture_target(p.app->object());
  EXPECT_FALSE(sp::detail::snapshot().target_window);
  EXPECT_TRUE(logged("没有 ActiveWindow，试所有窗口"));
  EXPECT_TRUE(logged("没有可用的演示窗口"));
  EXPECT_EQ(sp::detail::_window_pres_path(Object()), "");
}

TEST_F(Bridge, AbandonQuarantinesWithoutCallsAndShutdownCleansUp) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  frame(*w1);
  sp::abandon_cache(); // nothing cached: nothing quarantined, still the warning
  EXPECT_EQ(sp::detail::snapshot().quarantined, 0u);
  EXPECT_TRUE(logged("已丢弃演示端的 COM 缓存（COM 线程换代）"));

  sp::omml_to_clipboard(OMML);
  const std::string pkg = *sp::detail::snapshot().temp_path;
  // Quarantine keeps the references instead of releasing them, so the count of releases on the
  // Application must not change across the call.
  const unsigned before = p.app->releases();
  sp::abandon_cache();
  auto s = sp::detail::snapshot();
  EXPECT_EQ(s.quarantined, 4u); // app, hidden presentation, target, bound window
  EXPECT_FALSE(s.has_app || s.has_temp_pres || s.temp_path || s.target_window || s.bound_win);
  EXPECT_EQ(s.bound_hwnd, 0u);
  EXPECT_EQ(p.app->releases(), before);
  // The cache is already empty, so a second call adds nothing to the four held objects.
  sp::abandon_cache();
  EXPECT_EQ(sp::detail::snapshot().quarantined, 4u);
  // Abandoning drops COM state only; the package file stays registered until shutdown deletes it.
  EXPECT_EQ(sp::_temp_files().paths(), std::vector<std::string>{pkg});

  sp::shutdown(); // no hidden presentation left to close: only the file goes
  EXPECT_TRUE(p.closed.empty());
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_TRUE(sp::_temp_files().paths().empty());
}

TEST_F(Bridge, ShutdownClosesTheHiddenPresentationAndLeavesTheUsersAlone) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  frame(*w1);
  sp::omml_to_clipboard(OMML);
  sp::shutdown();
  // Exactly one Close, that of the hidden package; the user's presentation is left open.
  EXPECT_EQ(p.closed.size(), 1u);
  EXPECT_TRUE(sp::_temp_files().paths().empty());
  EXPECT_FALSE(sp::detail::snapshot().has_temp_pres);
  EXPECT_TRUE(sp::detail::snapshot().bound_win); // the binding stays
  sp::detail::_close_temp();                     // nothing kept: nothing happens
  EXPECT_EQ(p.closed.size(), 1u);
}

TEST_F(Bridge, CachedApplicationOfAHungFrameIsNeverCalled) {
  Program p;
  auto w1 = p.add_window("one", "C:\\d\\one.pptx");
  frame(*w1);
  sp::_get_wpp(); // cached through the binding
  int reads = 0;
  // Replaced after the Application was cached, so a read of Presentations during the next lookup
  // is counted.
  p.app->property("Presentations", [&] {
    ++reads;
    return Variant(sim::make_collection([] { return std::vector<Object>{}; })->object());
  });
  // Hanging the process has to be noticed from the desktop side first, since a call into a program
  // that does not answer could block the caller.
  desktop::set_thread_hung(100, true);
  try {
    sp::_get_wpp();
    FAIL();
  } catch (const NotReady &e) {
    EXPECT_EQ(e.code(), "no_ppt");
  }
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(sp::detail::snapshot().has_app);
  EXPECT_EQ(sp::detail::snapshot().quarantined, 2u); // the bound window, then the Application
  EXPECT_TRUE(logged("缓存的演示程序失去响应，丢弃缓存"));
}

// Before an insertion is queued it waits while the decks are opening, for as long as it is
// given; still opening after that it is refused in a deck's words, and without a watch or with
// nothing opening it goes on at once.
TEST_F(Bridge, AnInsertionWaitsForTheDecksOpeningAndThenSaysTheyStillAre) {
  sp::await_decks(0); // no watch handed in
  bool opening = true;
  std::vector<double> waited;
  sp::set_decks_watch({[&] { return opening; },
                       [&](double seconds) {
                         // The first wait records 7 and leaves opening false, as the size is 1, so
                         // the insertion goes on. The second records 3, the size becomes 2,
                         // opening stays true and the call ends in Busy.
                         waited.push_back(seconds);
                         opening = waited.size() > 1; // open by the end of the first wait
                       }});
  sp::await_decks(7);
  EXPECT_EQ(waited, std::vector<double>{7});
  try {
    opening = true;
    sp::await_decks(3);
    FAIL() << "went on while the decks were opening";
  } catch (const qbl::userfaults::Busy &e) {
    EXPECT_EQ(e.code(), "opening");
    EXPECT_NE(std::string(e.what()).find("演示文稿"), std::string::npos) << e.what();
  }
  // The whole time is handed over in one wait per call; it is not split up or repeated.
  EXPECT_EQ(waited, (std::vector<double>{7, 3}));
  opening = false;
  sp::await_decks(5);
  EXPECT_EQ(waited.size(), 2u) << "waited with nothing opening";
}
