// The headless desktop window: geometry, events, held scripts and the GUI loop's end.
#include "platform/webview/webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using qbl::webview::Options;
using qbl::webview::Window;

TEST(Webview, KeepsGeometryAboveTheMinimumAndRecordsScripts) {
  Window w({.title = "Quorbel", .width = 300, .height = 900, .min_width = 480, .min_height = 520});
  EXPECT_EQ(w.snapshot().width, 480);
  w.resize(1190, 100);
  w.move(365, 181);
  auto s = w.snapshot();
  EXPECT_EQ(std::make_tuple(s.width, s.height, s.x, s.y), std::make_tuple(1190, 520, 365, 181));
  w.evaluate_js("a()");
  EXPECT_EQ(w.scripts(), std::vector<std::string>{"a()"});
}

TEST(Webview, HeldScriptsBlockUntilReleasedOrDestroyed) {
  Window w({});
  w.hold_scripts(true);
  std::atomic<bool> done{false};
  std::thread t([&] {
    w.evaluate_js("x()");
    done = true;
  });
  w.wait_for_scripts(1);
  EXPECT_FALSE(done);
  w.hold_scripts(false);
  t.join();
  EXPECT_TRUE(done);
  w.hold_scripts(true);
  std::thread t2([&] { EXPECT_THROW(w.evaluate_js("y()"), std::runtime_error); });
  w.wait_for_scripts(2);
  w.destroy();
  t2.join();
}

TEST(Webview, ClosingCanBeRefusedAndTheLoopEndsWhenDestroyed) {
  Window w({});
  bool keep = true;
  int minimised = 0;
  w.on_closing([&] { return !keep; });
  w.on_minimised([&] { ++minimised; });
  std::atomic<bool> started{false};
  std::thread gui([&] { w.run([&] { started = true; }); });
  w.close();
  EXPECT_FALSE(w.snapshot().destroyed);
  w.minimise();
  EXPECT_EQ(minimised, 1);
  w.restore();
  EXPECT_FALSE(w.snapshot().minimised);
  keep = false;
  w.close();
  gui.join();
  EXPECT_TRUE(w.snapshot().destroyed);
  EXPECT_THROW(w.show(), std::runtime_error);
}

// The loop's end is the program's exit: what it ran after its start is over by then, also when
// the window was gone at once.
TEST(Webview, TheLoopReturnsOnceWhatItRanAfterItsStartHasReturned) {
  Window w({});
  w.destroy();
  std::atomic<bool> done{false};
  w.run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
  });
  EXPECT_TRUE(done);
}
