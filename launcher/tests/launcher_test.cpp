// The program as a child process: the self-test verdicts and a normal run to its ready line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "launcher/tests/running_program.h"
#include "platform/win/clipboard.h"
#include "platform/win/screen.h"
#include "shell/snipper.h"
#include "shell/tests/xdisplay.h"
#include "support/process.h"

#include <X11/keysym.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using qbl::testprogram::EXE;

class Selftest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qbl-selftest-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Runs the self-test on a manifest text; the result file's JSON, or null when none.
  Json run(const std::string &manifest, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::ofstream(dir / "m.json") << manifest;
    fs::remove(dir / "r.json");
    auto r = qbl::process::run(
        {.argv = {EXE, "--qbl-selftest", (dir / "m.json").string(), (dir / "r.json").string()},
         .env = std::move(env),
         .timeout = 60});
    EXPECT_EQ(r.returncode, 0);
    std::ifstream in(dir / "r.json");
    if (!in)
      return nullptr;
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str());
  }
  fs::path dir;
};

TEST_F(Selftest, VerdictsForGoodAndBadManifests) {
  EXPECT_EQ(run("{}").dump(), R"({"ok":true,"failed":{},"tk":null})");
  EXPECT_EQ(run(R"({"modules": ["config", "httpapp", "userfaults"]})").dump(),
            R"({"ok":true,"failed":{},"tk":null})");
  // Linked into the program, or (the region detector) opened as a library of its own.
  EXPECT_EQ(run(R"({"modules": ["appcore", "shotdetect", "shotdetect_cv"]})").dump(),
            R"({"ok":true,"failed":{},"tk":null})");
  auto bad = run(R"({"modules": ["nosuchpart", "config"]})");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["failed"].size(), 1u);
  EXPECT_EQ(bad["failed"]["nosuchpart"].get<std::string>().rfind("ImportError: ", 0), 0u);
  auto list = run("[1, 2]");
  EXPECT_EQ(list["ok"], false);
  EXPECT_EQ(list["failed"], Json::object());
  EXPECT_TRUE(list["tk"].is_null());
  EXPECT_TRUE(list.contains("error"));
  EXPECT_TRUE(run("not json").contains("error"));
}

TEST_F(Selftest, ToolkitWithoutADisplayFailsTheVerdict) {
  auto r = run(R"({"modules": ["config"], "tk": 1})", {{"DISPLAY", ""}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["failed"], Json::object());
  EXPECT_EQ(r["tk"]["ok"], false);
  EXPECT_TRUE(r["tk"]["error"].is_string());
}

TEST_F(Selftest, MissingArgumentsOrResultFolderWriteNothingAndExitZero) {
  EXPECT_EQ(qbl::process::run({.argv = {EXE, "--qbl-selftest"}, .timeout = 60}).returncode, 0);
  std::ofstream(dir / "m.json") << "{}";
  auto r = qbl::process::run(
      {.argv = {EXE, "--qbl-selftest", (dir / "m.json").string(), (dir / "no" / "r.json").string()},
       .timeout = 60});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

using qbl::testprogram::Running;

std::string read_log(const fs::path &home) {
  std::ifstream log(home / "logs" / "quorbel.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

TEST(Program, PrintsItsReadyLineServesThePageAndEndsOnSigterm) {
  auto home = fs::temp_directory_path() / ("qbl-run-" + std::to_string(getpid()));
  fs::create_directories(home);
  Running first(home);
  auto line = first.line();
  ASSERT_EQ(line.rfind("Quorbel: http://127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(26));
  // Then what a person at the PC needs: where the data is, what a tablet opens, how to stop.
  EXPECT_EQ(first.line(), "Data folder: " + home.string());
  auto tablet = first.line();
  EXPECT_TRUE(tablet == "Tablet address: none (this PC has no LAN address)" ||
              (tablet.rfind("Tablet address: http://", 0) == 0 &&
               tablet.ends_with(":" + std::to_string(port) + "/tablet")))
      << tablet;
  EXPECT_EQ(first.line(), "Ctrl+C to quit");
  auto page = qbl::process::run(
      {.argv = {"curl", "-s", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(port) + "/"},
       .timeout = 30});
  EXPECT_NE(page.out.find("Quorbel"), std::string::npos);

  // A second launch hands over to the running instance and exits 0 without serving; the
  // instance's tray shows the window once it holds the show signal.
  auto held = [&] {
    const int fd = ::open((home / "run" / "Local_Quorbel.Show").c_str(), O_WRONLY | O_NONBLOCK);
    return fd >= 0 && ::close(fd) == 0;
  };
  for (int i = 0; i < 6000 && !held(); ++i)
    ::usleep(10'000);
  ASSERT_TRUE(held());
  auto second =
      qbl::process::run({.argv = {EXE}, .env = {{"QBL_HOME", home.string()}}, .timeout = 30});
  EXPECT_EQ(second.returncode, 0);
  EXPECT_EQ(second.out, "Quorbel is already running: its window was brought to the front.\n");

  auto [code, rest] = first.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, ""); // one line only
  auto log = read_log(home);
  EXPECT_NE(log.find("Quorbel: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("已经有一个 Quorbel 在运行，把它的窗口置前后退出"), std::string::npos);
  EXPECT_NE(log.find("收到显示信号，唤出窗口"), std::string::npos);
  EXPECT_NE(log.find("正在退出"), std::string::npos);
  EXPECT_NE(log.find("已退出"), std::string::npos);
  fs::remove_all(home);
}

// Most of a start is the loader's: OpenCV's codecs and libcurl, with the hundred-odd libraries
// they pull in, are opened at their first use, never with the program.
TEST(Program, StartsWithoutTheLibrariesItOpensOnFirstUse) {
  auto home = fs::temp_directory_path() / ("qbl-libs-" + std::to_string(getpid()));
  fs::create_directories(home);
  Running program(home);
  ASSERT_GT(program.wait_ready(), 0);
  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find("libopencv_core"), std::string::npos) << "the maps were read";
  for (const char *lazy : {"libopencv_imgcodecs", "libcurl", "libgdal", "libqbl_imagecodec_cv"})
    EXPECT_EQ(text.find(lazy), std::string::npos) << lazy;
  EXPECT_EQ(program.stop().first, 0);
  fs::remove_all(home);
}

TEST(Program, HelpPrintsTheOptionsAndStartsNothing) {
  auto home = fs::temp_directory_path() / ("qbl-help-" + std::to_string(getpid()));
  for (const char *flag : {"--help", "-h"}) {
    auto r = qbl::process::run(
        {.argv = {EXE, flag}, .env = {{"QBL_HOME", home.string()}}, .timeout = 30});
    EXPECT_EQ(r.returncode, 0) << flag;
    EXPECT_EQ(r.out.rfind("Usage: Quorbel", 0), 0u) << r.out;
    for (const char *option : {"--snip", "--qbl-selftest", "--help", "QBL_HOME"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  // No settings, log or instance lock: nothing was started.
  EXPECT_FALSE(fs::exists(home));
}

// A data folder whose log cannot be opened ends the start as every failed start ends: the
// start-up failure's words on standard error (there is no log to hold them), naming the log
// folder, exit code 1, and the settings as they were.
TEST(Program, ALogThatCannotBeOpenedEndsTheStartInItsOwnWords) {
  const fs::path home = fs::temp_directory_path() / ("qbl-nolog-" + std::to_string(getpid()));
  const struct Case {
    const char *what;
    std::function<void(const fs::path &logs)> make;
    bool read_only;
  } cases[] = {
      {"logs is a plain file", [](const fs::path &logs) { std::ofstream(logs) << "not a folder"; },
       false},
      {"the log file is a folder",
       [](const fs::path &logs) { fs::create_directories(logs / "quorbel.log"); }, false},
      {"the logs folder is read-only",
       [](const fs::path &logs) {
         fs::create_directories(logs);
         fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       },
       true},
  };
  const std::string settings = R"({"version": 2, "pair_token": ")" + std::string(64, 'a') + "\"}";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "config.json") << settings;
    c.make(home / "logs");
    // Root writes into a read-only folder all the same: the program then runs as nobody.
    std::vector<std::string> argv = {EXE};
    if (c.read_only && ::geteuid() == 0)
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto r = qbl::process::run({.argv = argv, .env = {{"QBL_HOME", home.string()}}, .timeout = 60});
    EXPECT_EQ(r.returncode, 1) << r.err;
    EXPECT_NE(r.err.find("Quorbel 启动失败\nQuorbel 启动失败："), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n\n详细信息在：" + (home / "logs").string() + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    std::ifstream in(home / "config.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), settings);
    EXPECT_FALSE(fs::exists(home / "logs" / "quorbel.log") &&
                 fs::is_regular_file(home / "logs" / "quorbel.log"));
    fs::permissions(home / "logs", fs::perms::owner_all, fs::perm_options::add);
  }
  fs::remove_all(home);
}

// Without a display the snip tool cannot show its overlay: it says so and ends as cancelled.
TEST(SnipWithoutDisplay, SaysItCannotOpenTheScreenAndEndsCancelled) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-snip-nodisplay-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY QBL_HOME='" + home.string() + "' '" +
                          std::string(EXE) + "' --snip >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The process's error stream goes to its log, under the thread that wrote the line.
  const std::string log = read_log(home);
  EXPECT_NE(log.find("WARNING [MainThread] qbl.stdio: 截图工具打不开屏幕"), std::string::npos)
      << log;
  fs::remove_all(home);
}

// Started with its standard output and error closed, as a launcher or a service manager may
// start it: what a library writes to either still reaches the log, and none lands in a file of
// the program's own.
TEST(Program, StartedWithItsStandardStreamsClosedLogsWhatIsWrittenToThem) {
  const fs::path home = fs::temp_directory_path() / ("qbl-closed-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 1);
  posix_spawn_file_actions_addclose(&fa, 2);
  std::vector<std::string> env =
      qbl::testprogram::program_environment({"QBL_HOME=" + home.string()});
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char *argv[] = {const_cast<char *>(EXE.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, EXE.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto logged = [&](const std::string &text) {
    for (int i = 0; i < 600; ++i) {
      if (read_log(home).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(logged("qbl.app: Quorbel: http://127.0.0.1:")) << read_log(home);
  // What a library of the program would write to its streams.
  for (int fd : {1, 2})
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd))
        << "a stray line on " << fd << "\n";
  EXPECT_TRUE(logged("INFO [stdout] qbl.stdio: a stray line on 1")) << read_log(home);
  EXPECT_TRUE(logged("WARNING [stderr] qbl.stdio: a stray line on 2")) << read_log(home);
  const auto status = qbl::testing_support::end_child(pid);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  for (const auto &e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file() || e.path().filename() == "quorbel.log")
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("a stray line"), std::string::npos) << e.path();
  }
  fs::remove_all(home);
}

// The snip process on an X display of its own (Xvfb), driven and watched as by another X client.
class SnipProcess : public ::testing::Test {
protected:
  // As large as the simulated screen the snip process sees, so the overlay covers the display.
  static void SetUpTestSuite() { server = std::make_unique<qbl::xdisplay::Server>(1920, 1080); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (server->display().empty())
      GTEST_SKIP() << "Xvfb did not start";
    home = fs::temp_directory_path() /
           ("qbl-snip-run-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    // This process reads and seeds the same clipboard store as the snip process.
    setenv("QBL_HOME", home.c_str(), 1);
    qbl::win::SetClipboardContent({{qbl::win::CF_UNICODETEXT, "before"}});
    client.emplace(server->display());
    ASSERT_TRUE(client->x());
  }
  void TearDown() override {
    client.reset();
    unsetenv("QBL_HOME");
    fs::remove_all(home);
  }
  qbl::process::Child start_snip(std::vector<std::string> args = {"--snip"}) {
    args.insert(args.begin(), EXE);
    return qbl::process::Child(
        {.argv = std::move(args),
         .env = {{"QBL_HOME", home.string()}, {"DISPLAY", server->display()}},
         .output = qbl::process::Output::Discard});
  }
  // The user presses Escape on that window.
  void press_escape(Window w) {
    Display *x = client->x();
    XKeyEvent key{};
    key.type = KeyPress;
    key.display = x;
    key.window = w;
    key.root = DefaultRootWindow(x);
    key.keycode = XKeysymToKeycode(x, XK_Escape);
    key.same_screen = True;
    XSendEvent(x, w, True, KeyPressMask, reinterpret_cast<XEvent *>(&key));
    key.type = KeyRelease;
    XSendEvent(x, w, True, KeyReleaseMask, reinterpret_cast<XEvent *>(&key));
    XFlush(x);
  }
  // Neither the settings nor the server ran: no settings file, no ready line in the log.
  void expect_only_the_snip_tool_ran() {
    EXPECT_FALSE(fs::exists(home / "config.json"));
    auto log = read_log(home);
    EXPECT_EQ(log.find("已就绪"), std::string::npos) << log;
    EXPECT_EQ(log.find("环境："), std::string::npos) << log;
  }

  static inline std::unique_ptr<qbl::xdisplay::Server> server;
  fs::path home;
  std::optional<qbl::xdisplay::Client> client;
};

TEST_F(SnipProcess, SnipSwitchAnywhereRunsOnlyTheSnipToolAndEndsWithItsCode) {
  auto snip = start_snip({"--page", "small", "--snip"});
  Window overlay = client->next_mapped();
  ASSERT_NE(overlay, 0u) << "the overlay never showed";
  press_escape(overlay);
  auto code = snip.wait(30);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2); // cancelled
  expect_only_the_snip_tool_ran();
  EXPECT_EQ(qbl::win::GetClipboardData(qbl::win::CF_UNICODETEXT), "before");
}

TEST_F(SnipProcess, DraggedBoxLandsOnTheClipboardAsADibOfItsSize) {
  ASSERT_TRUE(client->can_fake_input()) << "Xvfb without XTEST";
  auto snip = start_snip();
  ASSERT_NE(client->next_mapped(), 0u) << "the overlay never showed";
  // Up and left, an odd width so the rows carry padding. The tool is DPI aware: screen pixels
  // are X pixels, one to one.
  ASSERT_TRUE(qbl::xdisplay::snip_drag(*client, 421, 260, 300, 200)) << "the overlay took no input";
  auto code = snip.wait(30);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto dib = qbl::win::GetClipboardData(qbl::win::CF_DIB);
  ASSERT_TRUE(dib);
  // The simulated screen of a fresh process is an even grey.
  qbl::win::screen::Image grey{121, 60, std::vector<std::uint8_t>(121 * 60 * 3, 0x80)};
  EXPECT_EQ(*dib, qbl::snipper::dib_of(grey));
  EXPECT_FALSE(qbl::win::IsClipboardFormatAvailable(qbl::win::CF_UNICODETEXT));
  expect_only_the_snip_tool_ran();
}

TEST_F(SnipProcess, DragBelowThreePixelsEndsWithTwoAndLeavesTheClipboard) {
  ASSERT_TRUE(client->can_fake_input()) << "Xvfb without XTEST";
  auto snip = start_snip();
  ASSERT_NE(client->next_mapped(), 0u) << "the overlay never showed";
  ASSERT_TRUE(qbl::xdisplay::snip_drag(*client, 500, 300, 502, 400)) << "the overlay took no input";
  auto code = snip.wait(30);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
  EXPECT_EQ(qbl::win::GetClipboardData(qbl::win::CF_UNICODETEXT), "before");
  EXPECT_FALSE(qbl::win::IsClipboardFormatAvailable(qbl::win::CF_DIB));
  expect_only_the_snip_tool_ran();
}

} // namespace
