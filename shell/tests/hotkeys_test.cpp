/*
 * Runs the hotkey manager against simulated system hotkeys and a simulated hook library, in which
 * the tests hold combinations, inject failures and press keys. Starting the manager tries system
 * registration first and turns to the hook library only when another program holds the
 * combination. System presses reach the callbacks on threads of their own, so tests wait for them,
 * while a hook press calls back directly. The fixture resets both layers around each test and
 * collects the log, because the warnings are part of the expected result.
 */
#include "shell/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/logsetup.h"
#include "platform/kbhook/kbhook.h"
#include "platform/win/hotkey.h"
#include "support/thread.h"

using namespace qbl;
using hotkeys::Binding;
using hotkeys::HotkeyManager;

namespace {

constexpr unsigned CA = hotkeys::MOD_CONTROL | hotkeys::MOD_ALT;

// Counts presses and remembers the thread each ran on.
struct Presses {
  // Guards the count and the names, since callbacks run on other threads than the test.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::vector<std::string> threads;
  // The returned function captures this object, so it must outlive any press that can still
  // arrive. Tests declare it before the manager for that reason.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lk(mu);
      ++count;
      threads.push_back(thread::current_name());
      cv.notify_all();
    };
  }
  // The count is a running total, so a press that came before the wait is not missed, and waiting
  // for 2 after waiting for 1 means one more press. False after ten seconds.
  bool wait_for(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

class Hotkeys : public ::testing::Test {
protected:
  void SetUp() override {
    win::hotkey::reset();
    kbhook::reset();
    logsetup::get("qbl.hotkeys").set_level(logsetup::Level::INFO);
    // Messages may be logged from callback threads, hence the lock; lines of other loggers are
    // dropped so that whole lists can be compared.
    handler = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lk(mu);
      if (r.logger == "qbl.hotkeys")
        lines.push_back(r.message);
    });
  }
  void TearDown() override {
    // The handler captures the fixture, so it has to go before the fixture does.
    logsetup::remove_handler(handler);
    win::hotkey::reset();
    kbhook::reset();
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  int handler = 0;
};

} // namespace

TEST_F(Hotkeys, RegistrationOutcomesAndTheirWarnings) {
  Presses p;
  win::hotkey::hold_elsewhere(CA, hotkeys::VK_SPACE); // taken, hook library takes it
  win::hotkey::hold_elsewhere(CA, 'K');               // taken, no fall-back text
  win::hotkey::hold_elsewhere(CA, 'M');               // taken, the hook library refuses it
  HotkeyManager m;
  std::vector<Binding> bindings = {
      {"截图", CA, hotkeys::VK_SPACE, "ctrl+alt+space", p.callback()},
      {"剪贴板", CA, 'L', "ctrl+alt+l", p.callback()},
      {"无旧方式", CA, 'K', "", p.callback()},
      {"旧方式坏", CA, 'M', "ctrl+alt+??", p.callback()},
  };
  auto got = m.start(bindings);
  // Statuses are keyed by display name. Of the three held combinations only the first ends as a
  // fallback: one has no text to hand to the hook library, and the library refuses the other's
  // text.
  EXPECT_EQ(got, (hotkeys::Statuses{{"截图", "fallback"},
                                    {"剪贴板", "registered"},
                                    {"无旧方式", "failed"},
                                    {"旧方式坏", "failed"}}));
  EXPECT_EQ(kbhook::combos(), std::vector<std::string>{"ctrl+alt+space"});
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "全局热键 剪贴板 已注册（RegisterHotKey）",
                             "热键 截图 已被其他程序占用，退回旧方式（长时间后台可能失效）",
                             "热键 无旧方式 已被其他程序占用，且旧方式也没注册上",
                             "旧方式注册热键 ctrl+alt+?? 也失败",
                             "热键 旧方式坏 已被其他程序占用，且旧方式也没注册上",
                         }));
  // The fall-back calls the callback itself, unwrapped.
  EXPECT_EQ(kbhook::press("ctrl+alt+space"), 1);
  // Read without waiting, because the hook press has already run the callback when it returns.
  EXPECT_EQ(p.count, 1);
  m.stop();
}

TEST_F(Hotkeys, OtherRegistrationErrorsFailWithoutFallback) {
  int fallback_calls = 0;
  HotkeyManager m([&](const std::string &, const std::function<void()> &) {
    ++fallback_calls;
    return true;
  });
  // Error 5 does not mean that the combination is taken, so the fall-back must stay unused
  // although the binding has a text for it and the function would accept it.
  win::hotkey::fail_next_register(5);
  auto got = m.start({{"A", CA, 'A', "ctrl+alt+a", [] {}}});
  EXPECT_EQ(got, (hotkeys::Statuses{{"A", "failed"}}));
  EXPECT_EQ(fallback_calls, 0);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"热键 A 注册失败（错误 5）"});
  m.stop();
}

TEST_F(Hotkeys, HookLibraryAbsentGivesTwoWarnings) {
  // Without the hook library a held combination fails twice, and both steps log: first the
  // fall-back attempt, then the binding as a whole.
  kbhook::set_available(false);
  win::hotkey::hold_elsewhere(CA, 'L');
  HotkeyManager m;
  EXPECT_EQ(m.start({{"L", CA, 'L', "ctrl+alt+l", [] {}}}), (hotkeys::Statuses{{"L", "failed"}}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"旧方式注册热键 ctrl+alt+l 也失败",
                                                   "热键 L 已被其他程序占用，且旧方式也没注册上"}));
  m.stop();
}

TEST_F(Hotkeys, EachPressRunsOnItsOwnCallbackThread) {
  Presses p;
  HotkeyManager m;
  // Atomic because the callback thread sets it while the test thread goes on.
  std::atomic<bool> thrown = false;
  m.start({{"S", CA, hotkeys::VK_SPACE, "ctrl+alt+space", p.callback()},
           {"Bad", CA, 'B', "", [&] {
              thrown = true;
              throw std::runtime_error("boom");
            }}});
  EXPECT_TRUE(win::hotkey::press(CA, hotkeys::VK_SPACE));
  EXPECT_FALSE(win::hotkey::press(CA, hotkeys::VK_SPACE, /*repeat=*/true)); // MOD_NOREPEAT
  ASSERT_TRUE(p.wait_for(1));
  EXPECT_TRUE(win::hotkey::press(CA, 'B'));
  // Unknown ids and other messages are ignored by the loop.
  auto results = m.results();
  EXPECT_TRUE(win::hotkey::press(CA, hotkeys::VK_SPACE));
  ASSERT_TRUE(p.wait_for(2));
  // Exactly two entries also show that the held-down repeat ran no callback.
  EXPECT_EQ(p.threads, (std::vector<std::string>{"hotkey-cb", "hotkey-cb"}));
  m.stop();
  // The failing press throws and logs on its own thread, which may still be finishing.
  auto logged = [&] {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), "热键 Bad 的处理出错") != lines.end();
  };
  // Polls for up to two seconds, 200 times 10 ms, as stopping the manager does not wait for a
  // callback thread.
  for (int i = 0; i < 200 && !logged(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logged());
  EXPECT_TRUE(thrown);
}

TEST_F(Hotkeys, StopUnregistersAndKeepsTheStatuses) {
  HotkeyManager m;
  m.start({{"A", CA, 'A', "", [] {}}, {"B", CA, 'B', "", [] {}}});
  EXPECT_EQ(win::hotkey::registered_count(), 2);
  // Stopping gives the combinations back to the system, yet the outcome of the start stays
  // readable.
  m.stop();
  EXPECT_EQ(win::hotkey::registered_count(), 0);
  EXPECT_EQ(m.results(), (hotkeys::Statuses{{"A", "registered"}, {"B", "registered"}}));
  EXPECT_FALSE(win::hotkey::press(CA, 'A'));
}

TEST_F(Hotkeys, MessageLoopErrorUnregistersEverything) {
  HotkeyManager m;
  m.start({{"A", CA, 'A', "", [] {}}});
  // Makes the loop end through its error path, which must leave no combination registered.
  win::hotkey::fail_next_get_message();
  m.stop(); // joins the ended thread; the quit message finds no loop
  EXPECT_EQ(win::hotkey::registered_count(), 0);
}

TEST_F(Hotkeys, EmptyBindingsAndSharedDisplayNames) {
  HotkeyManager empty;
  EXPECT_TRUE(empty.start({}).empty());
  empty.stop();
  win::hotkey::hold_elsewhere(CA, 'Y');
  // The fall-back refuses everything, so the held Y ends as failed and overwrites the "registered"
  // that X had put under the same name.
  HotkeyManager m([](const std::string &, const std::function<void()> &) { return false; });
  // Both combinations register under their own ids; the shared entry holds the last status.
  auto got = m.start({{"同名", CA, 'X', "", [] {}}, {"同名", CA, 'Y', "ctrl+alt+y", [] {}}});
  EXPECT_EQ(got, (hotkeys::Statuses{{"同名", "failed"}}));
  EXPECT_EQ(win::hotkey::registered_count(), 1);
  m.stop();
}

TEST_F(Hotkeys, SecondRegisterReturnsTheFirstStatuses) {
  Presses p;
  auto first = hotkeys::register_({{"S", CA, hotkeys::VK_SPACE, "ctrl+alt+space", p.callback()}});
  // The first call decides for the whole process: T is never registered, the count stays at 1, and
  // the caller gets the statuses of S.
  auto second = hotkeys::register_({{"T", CA, 'T', "", [] {}}});
  EXPECT_EQ(first, (hotkeys::Statuses{{"S", "registered"}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(win::hotkey::registered_count(), 1);
  EXPECT_TRUE(win::hotkey::press(CA, hotkeys::VK_SPACE));
  ASSERT_TRUE(p.wait_for(1));
}
