// The hotkey actions against a real child process (tools/snip_stub) and the headless window.
#include "app/appcore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/logsetup.h"
#include "foundation/tests/log_lines.h"
#include "platform/win/clipboard.h"
#include "platform/win/hotkey.h"
#include "shell/snipper.h"
#include "shell/tests/xdisplay.h"
#include "support/qbl_paths.h"
#include "support/tests/test_home.h"
#include "support/thread.h"

using namespace qbl;
namespace fs = std::filesystem;

namespace {

// The child most tests start in place of the real snip tool. It takes its exit code, its start log
// and its hold pipe from the SNIP_STUB_ variables, so a test steers it through the environment.
const std::string STUB = std::string(QBL_BINARY_DIR) + "/bin/snip_stub";
const std::string PROGRAM = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";
// Built by the same function the actions use, so the tests compare the complete script given to
// the page and not just its text.
const std::string NOT_STARTED_STATUS =
    appcore::push_status_script("err", "截图遮罩没能启动，查看日志了解原因");
const std::string BUSY_STATUS =
    appcore::push_status_script("err", "剪贴板正被其它程序占用，截图没有放进去；等一秒再试");

// The lines of "qbl.app", DEBUG included.
struct AppLines : testing_support::LoggerLines {
  // Each test, or each pass of a loop, makes its own AppLines, so a count such as 1 speaks for
  // that press alone.
  AppLines() : LoggerLines("qbl.app") {}
};

// Records each pause: on which thread, how long, and how many scripts the page had by then.
class PauseClock : public clock::FakeClock {
public:
  struct Pause {
    std::string thread;
    double seconds;
    std::size_t scripts_before;
  };
  // scripts is called once per pause, on the thread that pauses, so it must be callable from the
  // snip thread.
  explicit PauseClock(std::function<std::size_t()> scripts) : scripts_(std::move(scripts)) {}
  void sleep(double seconds) override {
    {
      // The snip thread adds pauses while the test's thread reads them through pauses(). The lock
      // ends before the base clock's sleep, so a reader is not kept waiting by it.
      std::lock_guard lock(mu_);
      // scripts_() runs with mu_ held and must not call back into pauses() or sleep(), which take
      // the same lock.
      pauses_.push_back({thread::current_name(), seconds, scripts_()});
    }
    FakeClock::sleep(seconds);
  }
  // Returns a copy, so a test can trim or index its list without holding the lock.
  std::vector<Pause> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

private:
  std::function<std::size_t()> scripts_;
  std::mutex mu_;
  std::vector<Pause> pauses_;
};

// Gives each test a fresh home folder, a hidden window and the stub as its snip program. A press
// runs on a thread of its own, so tests wait for the snip lock before they read what it did, and
// the fixture's clock and window must outlive that thread.
class Hotkey : public ::testing::Test {
protected:
  // The variables are set before any press because a child process gets its environment when it
  // starts. The defaults are exit code 0 and no hold.
  void SetUp() override {
    dir = testing_support::fresh_home("qbl-hotkey");
    setenv("SNIP_STUB_LOG", (dir / "starts.txt").c_str(), 1);
    setenv("SNIP_STUB_CODE", "0", 1);
    unsetenv("SNIP_STUB_HOLD");
    new_window();
    appcore::set_snip_seams({.exe = STUB, .clock = &clock});
  }
  void TearDown() override {
    // Comes before everything else here: a snip thread still at work uses the clock, the window
    // and the folder that the next steps take away. A test that called hold() must therefore have
    // released its child or had it ended by now.
    EXPECT_TRUE(appcore::_wait_snip_free(30));
    // Drops the pointer to clock, which is a member of this fixture and dies with it.
    appcore::set_snip_seams({});
    appcore::_set_desktop_window(nullptr);
    if (hold_fd >= 0)
      ::close(hold_fd);
    unsetenv("SNIP_STUB_HOLD");
    fs::remove_all(dir);
  }
  // A fresh, hidden desktop window.
  void new_window() {
    // Replacing the window also empties the list of scripts, so a loop can check each case from
    // zero.
    window = std::make_shared<webview::Window>(webview::Options{});
    window->hide();
    appcore::_set_desktop_window(window);
  }
  // Replaces the whole file, so each call states the complete settings for the presses after it.
  void settings(const std::string &text) { std::ofstream(dir / "config.json") << text; }
  // Snip processes from now on wait for release() before they exit.
  void hold() {
    auto fifo = dir / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing here, so the stub's open never blocks and its read waits for a byte.
    hold_fd = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(hold_fd, 0);
    // Only a child started after this line sees the pipe, so hold() has to come before the press
    // it is meant to stall.
    setenv("SNIP_STUB_HOLD", fifo.c_str(), 1);
  }
  // One byte lets one waiting child go; the tests never hold more than one at a time.
  void release() { ASSERT_EQ(::write(hold_fd, "x", 1), 1); }
  // One line for each start of the stub. Before the first start there is no file, the loop reads
  // nothing and the result is empty.
  std::vector<std::string> starts() {
    std::ifstream in(dir / "starts.txt");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  bool raised() { return window->snapshot().visible; }

  fs::path dir;
  std::shared_ptr<webview::Window> window;
  // Reads window at the time of each pause, so the count follows new_window(). Replace the window
  // only while no snip runs, since the snip thread reads the same pointer.
  PauseClock clock{[this] { return window->scripts().size(); }};
  int hold_fd = -1;
};

TEST(SnipCommand, IsTheProgramWithTheSnipSwitchInTheAppFolder) {
  auto spec = appcore::snip_command("/opt/quorbel/bin/Quorbel", "/opt/quorbel");
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"/opt/quorbel/bin/Quorbel", "--snip"}));
  EXPECT_EQ(spec.cwd, "/opt/quorbel");
  EXPECT_TRUE(spec.env.empty());
}

// The held child keeps the first snip running for certain when the second press comes; without it
// a quick stub could exit in between and both presses would rightly start one.
TEST_F(Hotkey, TwoQuickPressesStartOneSnipProcess) {
  AppLines log;
  hold();
  appcore::_arm_and_snip();
  appcore::_arm_and_snip();
  // Checked with no wait, so the second press has to be turned away before _arm_and_snip returns.
  EXPECT_EQ(log.with("截图遮罩已在进行中，忽略重复热键").size(), 1u);
  release();
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  EXPECT_EQ(starts(), std::vector<std::string>{"--snip | " + qbl_paths::app_dir()});
}

// Code 0 asks the page to recognise, 3 shows the clipboard-busy status, and 2 and 1 leave the page
// alone. All four must free the lock for the next press.
TEST_F(Hotkey, ExitCodeDecidesWhatFollowsAndFreesTheLock) {
  struct Case {
    const char *code;
    std::vector<std::string> scripts;
  } cases[] = {
      {"0", {appcore::AUTO_RECOGNIZE_SCRIPT}},
      {"2", {}},
      {"3", {BUSY_STATUS}},
      {"1", {}},
  };
  settings(R"({"engine": "official"})"); // consent still needed: the window is raised
  std::size_t n = 0;
  for (const auto &c : cases) {
    AppLines log;
    new_window();
    setenv("SNIP_STUB_CODE", c.code, 1);
    // The clock lives through all four cases while the window is new in each. From the second case
    // on, one pause from code 0 is already recorded, and the erase below cuts it off.
    auto pauses_before = clock.pauses().size();
    appcore::_arm_and_snip();
    ASSERT_TRUE(appcore::_wait_snip_free(30)) << c.code;
    EXPECT_EQ(starts().size(), ++n) << c.code; // each press after the last one is accepted
    // Scripts reach the window from another thread, so a free lock does not yet mean they have
    // arrived.
    window->wait_for_scripts(c.scripts.size());
    EXPECT_EQ(window->scripts(), c.scripts) << c.code;
    auto pauses = clock.pauses();
    pauses.erase(pauses.begin(), pauses.begin() + long(pauses_before));
    auto consent = log.with("热键识别前要先问在线识别的同意：把窗口拿到前面");
    if (std::string(c.code) == "0") {
      // The pause comes first, then the page is asked, both from the snip thread.
      ASSERT_EQ(pauses.size(), 1u);
      EXPECT_EQ(pauses[0].thread, "snip");
      EXPECT_EQ(pauses[0].seconds, appcore::SNIP_SETTLE);
      // No script had reached the window when the pause began, which proves the order: settle
      // first, then ask.
      EXPECT_EQ(pauses[0].scripts_before, 0u);
      ASSERT_EQ(consent.size(), 1u);
      EXPECT_EQ(consent[0].thread, "snip");
      EXPECT_TRUE(raised());
    } else {
      EXPECT_TRUE(pauses.empty()) << c.code;
      EXPECT_TRUE(consent.empty()) << c.code;
      EXPECT_FALSE(raised()) << c.code;
    }
  }
}

TEST_F(Hotkey, SnipProgramThatCannotStartShowsTheStatusAndTheNextPressTriesAgain) {
  AppLines log;
  // The home folder is fresh, so this path surely names nothing and the start itself fails.
  appcore::set_snip_seams({.exe = (dir / "no-such-program").string(), .clock = &clock});
  appcore::_arm_and_snip();
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  window->wait_for_scripts(1);
  EXPECT_EQ(window->scripts(), std::vector<std::string>{NOT_STARTED_STATUS});
  auto warned = log.with("拉起截图遮罩失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logsetup::Level::WARNING);
  EXPECT_FALSE(warned[0].failure.empty()); // with its stack trace

  appcore::set_snip_seams({.exe = STUB, .clock = &clock});
  appcore::_arm_and_snip();
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  // One start, not two: the failed press never ran the stub, and the second did.
  EXPECT_EQ(starts().size(), 1u);
}

// Throws in place of starting the thread, with the error std::thread gives when the system has no
// thread to spare. No snip thread then exists to free the lock, so the press itself must do it.
TEST_F(Hotkey, SnipThreadThatCannotStartFreesTheLockAtOnce) {
  AppLines log;
  appcore::set_snip_seams({.exe = STUB, .clock = &clock, .start_thread = [](std::function<void()>) {
                             throw std::system_error(EAGAIN, std::generic_category());
                           }});
  appcore::_arm_and_snip();
  // A wait of 0 only looks at the lock: it must already be free when _arm_and_snip returns.
  EXPECT_TRUE(appcore::_wait_snip_free(0));
  EXPECT_EQ(log.with("拉起截图遮罩失败").size(), 1u);
  window->wait_for_scripts(1);
  EXPECT_EQ(window->scripts(), std::vector<std::string>{NOT_STARTED_STATUS});

  appcore::set_snip_seams({.exe = STUB, .clock = &clock});
  appcore::_arm_and_snip();
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Hotkey, SnipStillRunningPastTheWaitLimitIsEnded) {
  AppLines log;
  hold(); // never released: a hung snip tool
  // With a limit of 0 the child is overdue at once, so the test need not sit through a real limit.
  // The child blocks on the pipe and cannot exit by itself, so a free lock means it was ended.
  appcore::set_snip_seams({.exe = STUB, .clock = &clock, .wait_limit = 0});
  appcore::_arm_and_snip();
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  auto warned = log.with("截图遮罩 0 秒还没结束，强制结束它");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].thread, "snip");
  // An ended snip is only logged; unlike one that could not start, it puts no status on the page.
  EXPECT_TRUE(window->scripts().empty());
  EXPECT_TRUE(clock.pauses().empty());
}

// The clipboard action does not take the snip lock. The held child cannot have asked for the
// script seen here, so it comes from the clipboard hotkey.
TEST_F(Hotkey, ClipboardHotkeyDuringASnipGoesAheadAtOnce) {
  hold();
  appcore::_arm_and_snip();
  appcore::_hotkey_recognize();
  window->wait_for_scripts(1);
  EXPECT_EQ(window->scripts(), std::vector<std::string>{appcore::AUTO_RECOGNIZE_SCRIPT});
  EXPECT_FALSE(appcore::_wait_snip_free(0)); // the snip still runs
  release();
}

TEST_F(Hotkey, ClipboardRecognitionRaisesTheWindowOnlyWhenConsentIsNeeded) {
  struct Case {
    const char *settings;
    bool raised;
  } cases[] = {
      {R"({"engine": "official"})", true},
      {R"({"engine": "official", "online_consent": true})", false},
      {R"({"engine": "local"})", false},
      {R"({"engine": "deepseek"})", false}, // no key filled in: nothing would be uploaded
  };
  for (const auto &c : cases) {
    AppLines log;
    new_window();
    settings(c.settings);
    appcore::_hotkey_recognize();
    // Checked before waiting for the script, so the window has to be raised by the time
    // _hotkey_recognize returns.
    EXPECT_EQ(raised(), c.raised) << c.settings;
    EXPECT_EQ(log.with("热键识别前要先问在线识别的同意：把窗口拿到前面").size(), c.raised ? 1u : 0u)
        << c.settings;
    window->wait_for_scripts(1);
    EXPECT_EQ(window->scripts(), std::vector<std::string>{appcore::AUTO_RECOGNIZE_SCRIPT});
  }
}

TEST_F(Hotkey, UnreadableSettingsStillAskThePageWithoutRaising) {
  AppLines log;
  // A plain file where a folder is needed: nothing can be created below it, whatever the user's
  // rights.
  std::ofstream(dir / "blocker") << "x";
  setenv("QBL_HOME", (dir / "blocker" / "home").c_str(), 1); // the data folder cannot exist
  appcore::_hotkey_recognize();
  auto failed = log.with("检查同意状态失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logsetup::Level::DEBUG);
  EXPECT_FALSE(failed[0].failure.empty());
  // When consent cannot be read, the window stays where it is but recognition is still asked for;
  // the failure costs only a DEBUG line.
  EXPECT_FALSE(raised());
  window->wait_for_scripts(1);
  EXPECT_EQ(window->scripts(), std::vector<std::string>{appcore::AUTO_RECOGNIZE_SCRIPT});
  setenv("QBL_HOME", dir.c_str(), 1);
}

// The press with the program's own snip tool on an X display of its own, where the test's
// pointer is the user's.
class RealSnip : public Hotkey {
protected:
  // One X server serves the whole suite, while each test opens its own client on it.
  static void SetUpTestSuite() { server = std::make_unique<xdisplay::Server>(1920, 1080); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    // The base comes first: it installs the stub, which the seams set further down replace with
    // the real program.
    Hotkey::SetUp();
    if (server->display().empty())
      GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", server->display().c_str(), 1); // the snip process inherits it
    client.emplace(server->display());
    ASSERT_TRUE(client->x());
    ASSERT_TRUE(client->can_fake_input()) << "Xvfb without XTEST";
    appcore::set_snip_seams({.exe = PROGRAM, .clock = &clock});
    // Starts from text, so the picture a test later finds on the clipboard was put there by the
    // snip.
    win::SetClipboardContent({{win::CF_UNICODETEXT, "before"}});
  }
  void TearDown() override {
    // A test that stopped half-way leaves the overlay up: cancel it so the lock comes free.
    if (client && !appcore::_wait_snip_free(0) && xdisplay::snip_point(*client, 100, 100, 5))
      right_click();
    // Stays empty when SetUp skipped, which is why the check above tests client first. The
    // connection closes before the base waits for the lock; the server outlives both.
    client.reset();
    unsetenv("DISPLAY");
    Hotkey::TearDown();
  }
  void right_click() {
    client->button(3, true);
    client->button(3, false);
  }
  // Waits up to timeout s until the page was asked for at least n scripts.
  bool scripts_within(std::size_t n, double timeout) {
    auto deadline = xdisplay::after(timeout);
    while (window->scripts().size() < n) {
      if (xdisplay::ms_left(deadline) == 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the page-script thread
    }
    return true;
  }

  static inline std::unique_ptr<xdisplay::Server> server;
  // Optional because the display's name is known only once the server runs.
  std::optional<xdisplay::Client> client;
};

TEST_F(RealSnip, DraggedBoxIsRecognisedFromTheSnipThreadAndTheNextPressIsAccepted) {
  AppLines log;
  settings(R"({"engine": "official"})"); // consent still needed: the window is raised
  appcore::_arm_and_snip();
  ASSERT_NE(client->next_mapped(), 0u) << "the overlay never showed";
  ASSERT_TRUE(xdisplay::snip_drag(*client, 700, 400, 760, 445)) << "the overlay took no input";
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  ASSERT_TRUE(scripts_within(1, 30)) << "the page was never asked";
  EXPECT_EQ(window->scripts(), std::vector<std::string>{appcore::AUTO_RECOGNIZE_SCRIPT});
  // The box in screen pixels, from the simulated screen's even grey.
  auto dib = win::GetClipboardData(win::CF_DIB);
  ASSERT_TRUE(dib);
  // The drag from (700, 400) to (760, 445) gives 60 by 45 pixels, the end point not counted, at
  // three bytes each: 8,100 bytes of 0x80.
  EXPECT_EQ(*dib, snipper::dib_of({60, 45, std::vector<std::uint8_t>(60 * 45 * 3, 0x80)}));
  // The page is asked after the pause, both from the snip thread.
  auto pauses = clock.pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].thread, "snip");
  EXPECT_EQ(pauses[0].seconds, appcore::SNIP_SETTLE);
  EXPECT_EQ(pauses[0].scripts_before, 0u);
  auto consent = log.with("热键识别前要先问在线识别的同意：把窗口拿到前面");
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_EQ(consent[0].thread, "snip");
  EXPECT_TRUE(raised());

  // The next press starts the tool again; cancelled, it asks the page nothing.
  appcore::_arm_and_snip();
  ASSERT_TRUE(xdisplay::snip_point(*client, 300, 300)) << "the second overlay never showed";
  right_click();
  ASSERT_TRUE(appcore::_wait_snip_free(30));
  // The window and clock are still those of the first press, so totals of 1 mean that the
  // cancelled snip added no script and no pause. The clipboard keeps the first picture too.
  EXPECT_EQ(window->scripts().size(), 1u);
  EXPECT_EQ(clock.pauses().size(), 1u);
  EXPECT_EQ(win::GetClipboardData(win::CF_DIB), dib);
}

TEST(HotkeyRegistration, TwoBindingsInOrderCallingTheActions) {
  std::vector<hotkeys::Binding> got;
  appcore::set_hotkey_registrar([&](const std::vector<hotkeys::Binding> &b) { got = b; });
  int snips = 0, clips = 0;
  // Set before registering, so that the bindings handed to the registrar lead to these counters
  // and no real snip starts.
  appcore::set_hotkey_actions([&] { ++snips; }, [&] { ++clips; });
  appcore::_register_hotkey();
  ASSERT_EQ(got.size(), 2u);
  unsigned ctrl_alt = hotkeys::MOD_CONTROL | hotkeys::MOD_ALT;
  EXPECT_EQ(got[0].name, "Ctrl+Alt+空格（截图识别）");
  // 0x20 is the virtual key code of the space bar and 0x4C that of L.
  EXPECT_EQ(std::make_tuple(got[0].mods, got[0].vk, got[0].fallback),
            std::make_tuple(ctrl_alt, 0x20u, std::string("ctrl+alt+space")));
  EXPECT_EQ(got[1].name, "Ctrl+Alt+L（识别剪贴板）");
  EXPECT_EQ(std::make_tuple(got[1].mods, got[1].vk, got[1].fallback),
            std::make_tuple(ctrl_alt, 0x4Cu, std::string("ctrl+alt+l")));
  got[0].callback();
  got[1].callback();
  got[1].callback();
  // The second callback is called twice so the counts differ; swapped callbacks would give (2, 1)
  // and fail.
  EXPECT_EQ(std::make_pair(snips, clips), std::make_pair(1, 2));
  // Both resets are needed: the lambdas hold references to locals of this test, which are gone
  // once it returns.
  appcore::set_hotkey_actions({}, {});
  appcore::set_hotkey_registrar({});
}

TEST(HotkeyRegistration, FailureLeavesOneWarningAndGoesOn) {
  AppLines log;
  appcore::set_hotkey_registrar(
      [](const std::vector<hotkeys::Binding> &) { throw std::runtime_error("no hotkeys"); });
  EXPECT_NO_THROW(appcore::_register_hotkey());
  appcore::set_hotkey_registrar({});
  const auto lines = log.records();
  // Counts all records, not only matching ones, so any further line in this log fails the test.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logsetup::Level::WARNING);
  EXPECT_EQ(lines[0].message, "全局热键注册失败（不影响主功能）");
  EXPECT_FALSE(lines[0].failure.empty());
}

// No registrar is set here, so the binding goes through the default one and the simulated key
// press has to find its way to the action.
TEST_F(Hotkey, PressingCtrlAltLAsksThePageThroughTheRealRegistration) {
  appcore::set_hotkey_actions(appcore::_arm_and_snip, appcore::_hotkey_recognize);
  appcore::_register_hotkey();
  ASSERT_TRUE(win::hotkey::press(win::MOD_CONTROL | win::MOD_ALT, 0x4C));
  window->wait_for_scripts(1);
  EXPECT_EQ(window->scripts(), std::vector<std::string>{appcore::AUTO_RECOGNIZE_SCRIPT});
  EXPECT_TRUE(starts().empty()); // no snip for this one
  appcore::set_hotkey_actions({}, {});
}

} // namespace
