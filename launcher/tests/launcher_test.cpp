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

} // namespace
