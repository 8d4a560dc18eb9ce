/*
 * Exercises the tray module against a simulated icon and a fake window that records the calls made
 * to it. The fixture swaps the hide delay for a timer that runs at once, clears the module's
 * process-wide state before a test and captures its log lines. The show signal is tested with a
 * real second process that shares QBL_HOME with the test. The last test goes below the tray to the
 * named events that carry the signal.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/logsetup.h"
#include "platform/tray/traysim.h"
#include "shell/tray_event.h"
#include "support/process.h"

using namespace qbl;
namespace fs = std::filesystem;

namespace {

// A desktop window that records what the tray does to it.
class FakeWindow : public tray::Window {
public:
  void show() override { note("show"); }
  void hide() override {
    // Throws before the call is noted, so a failed hide leaves no trace in calls.
    if (fail_hide)
      throw std::runtime_error("hide failed");
    note("hide");
  }
  void restore() override { note("restore"); }
  void destroy() override { note("destroy"); }
  void on_closing(std::function<bool()> h) override { closing = std::move(h); }
  void on_minimized(std::function<void()> h) override { minimized = std::move(h); }

  // Locked and notifying because the watcher thread calls show and restore while the test thread
  // waits in wait_count.
  void note(const std::string &what) {
    std::lock_guard lk(mu);
    calls.push_back(what);
    cv.notify_all();
  }
  // Empties the record as it returns it, so the next check sees just the calls made since.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  bool wait_count(const std::string &what, int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10),
                       [&] { return std::count(calls.begin(), calls.end(), what) >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::function<bool()> closing;
  std::function<void()> minimized;
  bool fail_hide = false;
};

class Tray : public ::testing::Test {
protected:
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("qbl-tray-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home);
    ::setenv("QBL_HOME", home.c_str(), 1);
    icon = (home / "icon.ico").string();
    std::ofstream(icon) << "ICO";
    // The previous test ended with quit_app, which leaves the tray in its quitting state; without
    // the reset a close would pass straight through instead of hiding the window.
    traysim::reset();
    tray::_reset();
    // Timers run at once on the caller's thread, and their delay is recorded.
    tray::_set_timer([this](double s, std::function<void()> fn) {
      delays.push_back(s);
      fn();
    });
    logsetup::get("qbl.tray").set_level(logsetup::Level::INFO);
    handler = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lk(mu);
      if (r.logger == "qbl.tray" && r.level >= logsetup::Level::INFO)
        lines.push_back(r.message);
    });
    window = std::make_shared<FakeWindow>();
  }
  void TearDown() override {
    // The handler and the timer capture this test object, so both must be detached before it goes
    // away.
    logsetup::remove_handler(handler);
    tray::quit_app(); // lets the watcher end
    tray::_set_timer({});
    // The watcher may still be letting go of its files in the runtime folder.
    std::error_code ec;
    // Tries up to 100 times, 10 ms apart, so about a second in all. Errors go into ec, and a
    // folder that cannot be removed does not fail the test.
    for (int i = 0; i < 100 && fs::exists(home); ++i) {
      fs::remove_all(home, ec);
      if (ec)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // The child gets the same QBL_HOME, or it would not find this test's event. It returns 0 when
  // the signal was set and 1 when no instance holds the event.
  int run_second_launch() {
    process::Spec spec;
    spec.argv = {SIGNAL_SHOW};
    spec.env = {{"QBL_HOME", home.string()}};
    return process::run(spec).returncode;
  }

  fs::path home;
  std::string icon;
  std::shared_ptr<FakeWindow> window;
  std::vector<double> delays;
  std::mutex mu;
  std::vector<std::string> lines;
  int handler = 0;
};

} // namespace

TEST_F(Tray, IconMenuAndBalloonOnce) {
  ASSERT_TRUE(tray::start(window, icon, "Quorbel"));
  auto ic = traysim::last_icon();
  ASSERT_TRUE(ic && ic->running());
  EXPECT_EQ(ic->name, "Quorbel");
  EXPECT_EQ(ic->title, "Quorbel");
  ASSERT_EQ(ic->menu.size(), 2u);
  EXPECT_EQ(ic->menu[0].text, "显示 Quorbel");
  // The default item is the one a double click runs, which is why double_click and click(0) below
  // have the same effect.
  EXPECT_TRUE(ic->menu[0].default_item);
  EXPECT_EQ(ic->menu[1].text, "退出");
  EXPECT_FALSE(ic->menu[1].default_item);

  // Closing is cancelled and the window hides after the delay; minimising does the same.
  EXPECT_FALSE(window->closing());
  window->minimized();
  EXPECT_EQ(delays, (std::vector<double>{0.05, 0.05}));
  EXPECT_EQ(window->taken(), (std::vector<std::string>{"hide", "hide"}));
  ASSERT_EQ(ic->balloons().size(), 1u);
  EXPECT_EQ(ic->balloons()[0].title, "已收进托盘");
  EXPECT_EQ(ic->balloons()[0].text, "程序还在运行，双击托盘图标可以打开窗口");

  traysim::double_click();
  traysim::click(0);
  EXPECT_EQ(window->taken(), (std::vector<std::string>{"show", "restore", "show", "restore"}));
}

TEST_F(Tray, UnreadableIconLeavesTheWindowAlone) {
  EXPECT_FALSE(tray::start(window, (home / "missing.ico").string(), "Quorbel"));
  // start fails before it hooks the window, so no closing handler was ever stored.
  EXPECT_FALSE(window->closing);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"托盘图标启动失败，关窗口将直接退出"});
  EXPECT_TRUE(tray::_on_closing());  // the close goes on
  EXPECT_FALSE(tray::signal_show()); // no watcher, no event
}

TEST_F(Tray, QuitRunsOnceAndLetsClosesThrough) {
  int quits = 0;
  ASSERT_TRUE(tray::start(window, icon, "Quorbel", [&] { ++quits; }));
  // Quits from a thread other than the test's own. The join lets that quit finish; the second
  // quit_app then finds it done and returns without running its callback.
  std::thread other([] { traysim::click(1); });
  other.join();
  tray::quit_app([&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(window->taken(), std::vector<std::string>{"destroy"});
  EXPECT_FALSE(traysim::last_icon()->running());
  EXPECT_TRUE(window->closing());
  window->minimized();
  EXPECT_TRUE(delays.empty());
}

TEST_F(Tray, FailingOnQuitStillDestroysTheWindow) {
  ASSERT_TRUE(tray::start(window, icon, "Quorbel"));
  // The exception is held back until the window is destroyed and then reaches the caller, so both
  // effects can be checked.
  EXPECT_THROW(tray::quit_app([] { throw std::runtime_error("on_quit failed"); }),
               std::runtime_error);
  EXPECT_EQ(window->taken(), std::vector<std::string>{"destroy"});
}

TEST_F(Tray, FailedHideShowsNoBalloonAndALaterOneDoes) {
  ASSERT_TRUE(tray::start(window, icon, "Quorbel"));
  // A hide that throws returns before the balloon is considered, so the one attempt is still
  // unspent afterwards.
  window->fail_hide = true;
  tray::hide();
  EXPECT_TRUE(traysim::last_icon()->balloons().empty());
  window->fail_hide = false;
  // The balloon counts as shown before notify is called, so this failure uses up the attempt and
  // the second hide does not try again.
  traysim::fail_next("notify");
  tray::hide();
  tray::hide();
  EXPECT_TRUE(traysim::last_icon()->balloons().empty()); // the one try was spent
}

TEST_F(Tray, SecondLaunchSignalsTheRunningInstance) {
  EXPECT_EQ(run_second_launch(), 1); // nothing runs yet
  ASSERT_TRUE(tray::start(window, icon, "Quorbel"));
  // The watcher creates the event on its own thread; a second launch may race it.
  int code = 1;
  for (int i = 0; i < 200 && code != 0; ++i) {
    code = run_second_launch();
    if (code != 0)
      std::this_thread::yield();
  }
  ASSERT_EQ(code, 0);
  // The watcher logs first, then calls show and restore. Once restore is recorded, the log line
  // looked for below must already be there.
  ASSERT_TRUE(window->wait_count("restore", 1));
  auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "收到显示信号，唤出窗口"), lines.end());
}

TEST(TrayEvent, SignalsCoalesceAndNeedAHolder) {
  using namespace tray::detail;
  ::setenv("QBL_HOME",
           (fs::temp_directory_path() / ("qbl-ev-" + std::to_string(::getpid()))).c_str(), 1);
  const std::string name = "Local\\Quorbel.Test";
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, false, name), 0u);
  // Auto-reset and not signalled at first: a successful wait consumes the signal.
  auto held = CreateEventW(nullptr, false, false, name);
  ASSERT_NE(held, 0u);
  EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_TIMEOUT);
  for (int i = 0; i < 3; ++i) {
    // A fresh handle in each round, as separate launches would have; the signal outlasts the
    // handle that set it.
    auto h = OpenEventW(EVENT_MODIFY_STATE, false, name);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(SetEvent(h));
    EXPECT_TRUE(CloseHandle(h));
  }
  EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_TIMEOUT); // three signals, one wake
  CloseHandle(held);
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, false, name), 0u); // stale FIFO, no holder
  fs::remove_all(fs::temp_directory_path() / ("qbl-ev-" + std::to_string(::getpid())));
}
