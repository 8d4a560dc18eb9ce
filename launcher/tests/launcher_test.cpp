// The program as a child process: the self-test verdicts and a normal run to its ready line.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/process.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const std::string EXE = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";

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

// The program started with its standard output on a pipe; SIGTERM and reaped on request.
struct Running {
  pid_t pid = 0;
  int out = -1;
  explicit Running(const fs::path &home) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::string home_env = "QBL_HOME=" + home.string();
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
      envp.push_back(*e);
    envp.push_back(home_env.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(EXE.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, EXE.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    out = pipefd[0];
  }
  std::string line() {
    std::string l;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
      l += c;
    return l;
  }
  // SIGTERM; the exit code, and what else it wrote.
  std::pair<int, std::string> stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string rest;
    char c;
    while (read(out, &c, 1) == 1)
      rest += c;
    close(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }
};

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
  auto page = qbl::process::run(
      {.argv = {"curl", "-s", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(port) + "/"},
       .timeout = 30});
  EXPECT_NE(page.out.find("Quorbel"), std::string::npos);

  // A second launch hands over to the running instance and exits 0 without serving.
  auto second =
      qbl::process::run({.argv = {EXE}, .env = {{"QBL_HOME", home.string()}}, .timeout = 30});
  EXPECT_EQ(second.returncode, 0);
  EXPECT_EQ(second.out, "");

  auto [code, rest] = first.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, ""); // one line only
  auto log = read_log(home);
  EXPECT_NE(log.find("Quorbel: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("已经有一个 Quorbel 在运行，把它的窗口置前后退出"), std::string::npos);
  EXPECT_NE(log.find("收到显示窗口的请求"), std::string::npos);
  EXPECT_NE(log.find("正在退出"), std::string::npos);
  EXPECT_NE(log.find("已退出"), std::string::npos);
  fs::remove_all(home);
}

// The snip process on an X display of its own (Xvfb), watched as another X client would.
class SnipProcess : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    xvfb = fork();
    if (xvfb == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty())
      display = ":" + number;
  }
  static void TearDownTestSuite() {
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
  }
  void SetUp() override {
    if (display.empty())
      GTEST_SKIP() << "Xvfb did not start";
    home = fs::temp_directory_path() / ("qbl-snip-run-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    x = XOpenDisplay(display.c_str());
    ASSERT_TRUE(x);
    // Told of every top-level window that appears.
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
  }
  void TearDown() override {
    if (x)
      XCloseDisplay(x);
    fs::remove_all(home);
  }
  // The next top-level window mapped on the display, or 0 when none comes within 30 s.
  Window next_mapped() {
    for (;;) {
      while (XPending(x)) {
        XEvent ev;
        XNextEvent(x, &ev);
        if (ev.type == MapNotify)
          return ev.xmap.window;
      }
      pollfd p{ConnectionNumber(x), POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0)
        return 0;
    }
  }
  // The user presses Escape on that window.
  void press_escape(Window w) {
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

  static inline pid_t xvfb = -1;
  static inline std::string display;
  fs::path home;
  Display *x = nullptr;
};

TEST_F(SnipProcess, SnipSwitchAnywhereRunsOnlyTheSnipToolAndEndsWithItsCode) {
  qbl::process::Child snip({.argv = {EXE, "--page", "small", "--snip"},
                            .env = {{"QBL_HOME", home.string()}, {"DISPLAY", display}},
                            .output = qbl::process::Output::Discard});
  Window overlay = next_mapped();
  ASSERT_NE(overlay, 0u) << "the overlay never showed";
  press_escape(overlay);
  auto code = snip.wait(30);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2); // cancelled
  // Neither the settings nor the server: no settings file, no ready line in the log.
  EXPECT_FALSE(fs::exists(home / "config.json"));
  auto log = read_log(home);
  EXPECT_EQ(log.find("已就绪"), std::string::npos) << log;
  EXPECT_EQ(log.find("环境："), std::string::npos) << log;
}

} // namespace
