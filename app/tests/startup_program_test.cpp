// The built program starting: over damaged office documents in its document folder, with a
// PATH to clean, its window's size mode, and the show signal of a second launch.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/tests/zipbomb.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using qbl::testprogram::Program;

namespace {

fs::path fresh_home(const std::string &name) {
  auto home = fs::temp_directory_path() / ("qbl-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  return home;
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

const char *DOCUMENT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p><w:r><w:t>good</w:t></w:r></w:p></w:body></w:document>";

TEST(StartUp, DamagedDocumentsAndAZipBombAreSkippedWithOneWarningEachAndTheProgramServes) {
  const auto home = fresh_home("damaged-docs");
  const auto dir = home / "officesim";
  qbl::zipfile::write((dir / "good.docx").string(), {{"word/document.xml", DOCUMENT}});
  const std::map<std::string, std::string> bad = {
      {"random.docx", "this is not a package at all"},
      {"bomb.docx", qbl::testzip::zip_bomb("word/document.xml", 2047)},
      {"cut.pptx", slurp(fs::path(QBL_SOURCE_DIR) / "web" / "template.pptx").substr(0, 900)},
      {"bomb.pptx", qbl::testzip::zip_bomb("ppt/slides/slide1.xml", 2047)},
  };
  for (const auto &[name, bytes] : bad)
    std::ofstream(dir / name, std::ios::binary) << bytes;

  Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  httplib::Client client("127.0.0.1", port);
  auto info = client.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  // Nothing near the 2 GiB the bombs inflate to was ever held.
  const long peak_kb = qbl::testprogram::proc_status(program.pid(), "VmHWM");
  EXPECT_LT(peak_kb, 600 * 1024) << peak_kb << " kB";
  EXPECT_EQ(program.stop(), 0);

  const auto log = qbl::testprogram::read_log(home);
  EXPECT_EQ(log.find("启动失败"), std::string::npos) << log;
  // The writer's and the presentation program's own warnings.
  EXPECT_EQ(count(log, "跳过打不开的文档") + count(log, "文档打不开，先跳过"), bad.size()) << log;
  for (const auto &[name, bytes] : bad) {
    const auto tag = qbl::digest::doc_tag(name);
    EXPECT_EQ(count(log, "跳过打不开的文档 " + tag + "：") +
                  count(log, "文档打不开，先跳过：" + tag + "（"),
              1u)
        << name << log;
    EXPECT_EQ(slurp(dir / name), bytes) << name << " was changed";
  }
  EXPECT_EQ(log.find("good.docx"), std::string::npos) << log;
  fs::remove_all(home);
}

// What saves of a program killed half-way left behind goes at the next start, among the office
// documents and beside the clipboard store alike; a user's own file, and the file of a save a
// running process may still be writing, stay.
TEST(StartUp, HalfWrittenSavesOfEndedProcessesAreRemoved) {
  const auto home = fresh_home("half-saves");
  const auto dir = home / "officesim", run = home / "run";
  fs::create_directories(run);
  qbl::zipfile::write((dir / "lesson.docx").string(), {{"word/document.xml", DOCUMENT}});
  const auto sleeper = [] {
    return qbl::process::Child({.argv = {"sleep", "60"}, .output = qbl::process::Output::Discard});
  };
  // One process still writing its file, one that took the number of a writer long gone.
  qbl::process::Child writing = sleeper(), renumbered = sleeper();
  const std::string gone = "999999999"; // past any process number the system gives
  const std::vector<fs::path> stale = {
      dir / ("lesson.docx.tmp-" + gone + "-12"),
      dir / ("lesson.docx.tmp-" + std::to_string(renumbered.pid()) + "-7"),
      run / ("clipboard.json.tmp-" + gone + "-3"),
  };
  const std::vector<fs::path> kept = {
      dir / ("notes.docx.tmp-" + std::to_string(writing.pid()) + "-5"),
      dir / "notes.tmp-12",
      dir / "thesis.docx.tmp-abc",
      dir / ("plan.docx.tmp-" + gone),
  };
  for (const auto &p : stale)
    std::ofstream(p) << "half";
  for (const auto &p : kept)
    std::ofstream(p) << "kept";
  fs::last_write_time(stale[1], fs::file_time_type::clock::now() - std::chrono::hours(1));

  Program program(home);
  ASSERT_GT(program.wait_ready(), 0) << qbl::testprogram::read_log(home);
  for (const auto &p : stale)
    EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto &p : kept)
    EXPECT_EQ(slurp(p), "kept") << p;
  EXPECT_TRUE(fs::exists(dir / "lesson.docx"));
  EXPECT_NE(qbl::testprogram::read_log(home).find("清扫了 3 个上次残留的临时文件"),
            std::string::npos);
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

using qbl::testprogram::plain_bind;

TEST(StartUp, ARestartTakesItsPortBackWhileTheLastConnectionsLingerAndKeptAliveRepliesCome) {
  const auto home = fresh_home("restart");
  int port = 0;
  {
    Program first(home);
    port = first.wait_ready();
    ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // Fifty replies on one kept-alive connection (how soon they come is bench_serverload's
    // figure).
    for (int i = 0; i < 50; ++i) {
      auto r = client.Get("/api/ui_state");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
    }
    EXPECT_EQ(first.stop(), 0);
  } // the client closes after the program did: the program's side lingers in TIME-WAIT
  for (int i = 0; i < 500 && plain_bind(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(plain_bind(port)) << "no connection of the last run lingers on the port";
  Program second(home);
  EXPECT_EQ(second.wait_ready(), port) << qbl::testprogram::read_log(home);
  EXPECT_EQ(second.stop(), 0);
  fs::remove_all(home);
}

// Waits up to a minute for the condition; whether it came true.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Settings that keep the update check on loopback.
const std::vector<std::string> QUIET = {"QBL_UPDATE_URL=http://127.0.0.1:1/update.json"};

// The program is told to quit (SIGTERM) while a tablet's insertion waits on a writer that
// answers each call late: the insertion is answered busy in the program's words, not left
// without a reply, and the program ends.
TEST(StartUp, QuittingWhileTheWriterIsSlowAnswersTheRequestInFlight) {
  const auto home = fresh_home("slow-quit");
  const std::string token(64, 'a');
  std::ofstream(home / "config.json")
      << nlohmann::json{{"version", 2}, {"pair_token", token}}.dump();
  std::ofstream(home / "officesim" / "scene.json")
      << nlohmann::json{{"writer_delay_ms", 30000}}.dump();
  Program program(home, QUIET);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  qbl::testhttp::Reply reply;
  std::thread tablet([&] {
    reply = qbl::testhttp::raw(
        port,
        qbl::testhttp::tablet_request(port, "POST", "/insert_word", token, R"({"latex": "x^2"})"),
        "127.0.0.2");
  });
  // Time for the insertion to reach the writer (it starts one for a blank document); one that
  // comes later still meets a closing program and gets the same answer.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(program.pid(), SIGTERM);
  tablet.join();
  EXPECT_EQ(reply.status, 503) << reply.head << "\n" << reply.body;
  EXPECT_EQ(reply.code(), "busy") << reply.body;
  EXPECT_NE(program.stop(), -2) << "SIGTERM ends it";
  fs::remove_all(home);
}

TEST(StartUp, APathJoinedWithColonsLosesOnlyItsCondaEntriesAndTheUsbLinkFindsAdbOnIt) {
  const auto home = fresh_home("path");
  const std::string stub_dir = QBL_BINARY_DIR "/tools/adb-stub";
  // conda's own adb first, then ours, then another one after it
  for (const char *dir : {"anaconda3/bin", "later"}) {
    fs::create_directories(home / dir);
    fs::copy_file(stub_dir + "/adb", home / dir / "adb");
  }
  const std::string path =
      (home / "anaconda3" / "bin").string() + ":" + stub_dir + ":" + (home / "later").string();
  std::vector<std::string> env = QUIET;
  env.insert(env.end(), {"PATH=" + path, "LOCALAPPDATA=", "ANDROID_HOME=",
                         "QBL_ADB_STUB_CALLS=" + (home / "adb-calls.txt").string()});
  Program program(home, env);
  ASSERT_GT(program.wait_ready(), 0) << qbl::testprogram::read_log(home);
  EXPECT_TRUE(eventually([&] {
    const auto log = qbl::testprogram::read_log(home);
    return log.find("adb: ") != std::string::npos || log.find("未找到 adb") != std::string::npos;
  }));
  EXPECT_EQ(program.stop(), 0);
  const auto log = qbl::testprogram::read_log(home);
  EXPECT_NE(log.find("qbl.usb: adb: " + stub_dir + "/adb\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("未找到 adb"), std::string::npos) << log;
  fs::remove_all(home);
}

TEST(StartUp, TheWindowModeTogglesOnAnEmptyModeAndOnABodyThatIsNotJson) {
  const auto home = fresh_home("window-mode");
  Program program(home, QUIET);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  httplib::Client client("127.0.0.1", port);
  auto post = [&](const std::string &body, const std::string &type) {
    auto r = client.Post("/api/window/mode", body, type);
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->status : 0, 200) << (r ? r->body : "");
    return r ? nlohmann::json::parse(r->body).value("mode", "") : "";
  };
  // from the saved large
  EXPECT_EQ(post(R"({"mode": ""})", "application/json"), "small");
  EXPECT_EQ(post(R"({"mode": "small"})", "application/json"), "small");
  EXPECT_EQ(post(R"({"mode": "small"})", "text/plain"), "large");
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

// The show signal the running instance listens on, once its tray holds it.
bool show_signal_held(const fs::path &home) {
  const int fd = ::open((home / "run" / "Local_Quorbel.Show").c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

TEST(StartUp, OnlyASecondLaunchSignalsTheWindowToShowAndQuittingSignalsNothing) {
  const auto home = fresh_home("show-signal");
  const std::string shown = "收到显示信号，唤出窗口";
  Program program(home, QUIET);
  ASSERT_GT(program.wait_ready(), 0) << qbl::testprogram::read_log(home);
  ASSERT_TRUE(eventually([&] { return show_signal_held(home); }))
      << qbl::testprogram::read_log(home);
  // the start brought its own window to the front without signalling itself
  EXPECT_EQ(count(qbl::testprogram::read_log(home), shown), 0u) << qbl::testprogram::read_log(home);
  auto second = qbl::process::run(
      {.argv = {qbl::testprogram::EXE}, .env = {{"QBL_HOME", home.string()}}, .timeout = 60});
  EXPECT_EQ(second.returncode, 0);
  EXPECT_TRUE(eventually([&] { return count(qbl::testprogram::read_log(home), shown) > 0; }));
  EXPECT_EQ(program.stop(), 0);
  const auto log = qbl::testprogram::read_log(home);
  EXPECT_EQ(count(log, shown), 1u) << log;
  EXPECT_NE(log.find("已退出"), std::string::npos) << log;
  fs::remove_all(home);
}

} // namespace
