// The built program told to quit (SIGTERM) at many moments of its first seconds and of a model
// download, several programs at once as the whole suite runs them: every stop is a clean end.
// The moments are spread over the first 3 s; no time is asserted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/http_exchange.h"
#include "app/tests/program.h"
#include "app/tests/tls_front.h"
#include "recognition/tests/stub_service.h"
#include "support/http.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qbl::testprogram::Program;

namespace {

const std::string BIN = QBL_BINARY_DIR;
const fs::path FIXTURES = fs::path(QBL_SOURCE_DIR) / "app" / "tests" / "fixtures";
constexpr int LANES = 6;
constexpr double SPAN = 3.0;

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the program's own code holds SIGTERM back by now: until it does, no program can take
// the signal, which ends it wherever the loader stands.
bool takes_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

constexpr const char *NOT_WAITED_FOR = "退出时这些线程没有按时停下，不再等它们：";

// What was wrong with the end of the program that ran in home and exited with code; "" for a
// clean end: exit 0, no crash dump, no failure that escaped a thread, every thread waited for
// but the ones named in `left` (as the log names them), and nothing done by any thread but the
// main one once the shutdown said it was over.
std::string faults(const fs::path &home, int code, const std::string &left = "") {
  std::string wrong;
  if (code != 0)
    wrong += " exit " + std::to_string(code) + ";";
  const std::string crash = slurp(home / "logs" / "crash.log");
  if (const auto at = crash.find("致命错误"); at != std::string::npos)
    wrong += " crash dump: " + crash.substr(at, 400) + ";";
  const std::string log = qbl::testprogram::read_log(home);
  if (const auto at = log.find("未捕获的异常"); at != std::string::npos)
    wrong += " " + log.substr(log.rfind('\n', at) + 1, 300) + ";";
  const auto named = log.find(NOT_WAITED_FOR);
  if (left.empty() && named != std::string::npos)
    wrong += " " + log.substr(named, log.find('\n', named) - named) + ";";
  if (!left.empty() && log.find(NOT_WAITED_FOR + left + "\r\n") == std::string::npos)
    wrong += " not said to be left running: " + left + ";";
  const auto end = log.find("qbl.app: 已退出");
  if (end == std::string::npos)
    return wrong + " no end of the shutdown in the log";
  std::istringstream after(log.substr(log.find('\n', end) + 1));
  for (std::string line; std::getline(after, line);) {
    const auto open = line.find(" ["), close = line.find("] ");
    if (line.empty() || line[0] == ' ' || open == std::string::npos || close < open)
      continue; // a trace's lines
    if (line.substr(open + 2, close - open - 2) != "MainThread")
      wrong += " after the end: " + line + ";";
  }
  return wrong;
}

// Runs the stops 0..count-1 on LANES programs at a time; stop(i, home) returns what it found
// wrong. The failures, one line each.
std::vector<std::string> stops(const std::string &kind, int count,
                               const std::function<std::string(int, const fs::path &)> &stop) {
  std::mutex mu;
  std::vector<std::string> failed;
  {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < LANES; ++lane)
      lanes.emplace_back([&, lane] {
        const fs::path home =
            fs::temp_directory_path() /
            ("qbl-quit-" + kind + "-" + std::to_string(getpid()) + "-" + std::to_string(lane));
        for (int i = lane; i < count; i += LANES) {
          fs::remove_all(home);
          fs::create_directories(home / "officesim");
          std::string wrong;
          try {
            wrong = stop(i, home);
          } catch (const std::exception &e) {
            wrong = std::string(" ") + e.what();
          }
          if (!wrong.empty()) {
            std::lock_guard lock(mu);
            failed.push_back(kind + " stop " + std::to_string(i) + ":" + wrong);
          }
        }
        fs::remove_all(home);
      });
  }
  return failed;
}

std::string listed(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines)
    out += l + "\n";
  return out;
}

void pause_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A folder as a user has it: a few documents and a deck.
void put_documents(const fs::path &home) {
  for (const char *name : {"strict_lesson.docx", "swapped_names.docx", "strict_deck.pptx"})
    fs::copy_file(FIXTURES / name, home / "officesim" / name);
  fs::copy_file(fs::path(QBL_SOURCE_DIR) / "web" / "template.pptx",
                home / "officesim" / "lesson.pptx");
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Stops spread evenly over the first 3 s after the program took its signals, with the local
// engine chosen and its files in place, so that the warm-ups probe the adapters (for half a
// second, as a real server program looks at its drivers) and start the model server (a stub)
// within them, while the documents open.
TEST(Quitting, AtAnyMomentOfTheFirstSecondsEndsClean) {
  constexpr int COUNT = 150;
  const auto failed = stops("start", COUNT, [](int i, const fs::path &home) {
    put_documents(home);
    std::ofstream(home / "config.json") << json{{"version", 2}, {"engine", "local"}}.dump();
    fs::create_directories(home / "models" / "glm-ocr");
    for (const char *name : {"GLM-OCR-Q8_0.gguf", "mmproj-GLM-OCR-Q8_0.gguf"})
      std::ofstream(home / "models" / "glm-ocr" / name) << "weights";
    fs::create_directories(home / "stub");
    Program program(home, {"QBL_LLAMA_SERVER=" + BIN + "/bin/llama_stub",
                           "QBL_LLAMA_STUB_DIR=" + (home / "stub").string(),
                           "QBL_LLAMA_STUB_LIST_SECONDS=0.5"});
    for (int k = 0; k < 60000 && !takes_signals(program.pid()); ++k)
      pause_for(0.001);
    pause_for(SPAN * i / COUNT);
    std::string wrong = faults(home, program.stop());
    // The thread that waits for the probe was waited for in turn.
    const std::string probes = slurp(home / "stub" / "list.txt");
    if (count(probes, "begin") != count(probes, "end"))
      wrong += " the adapter probe outlived the program;";
    return wrong;
  });
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << COUNT << " stops:\n" << listed(failed);
}

// Stops over the first 3 s of a download of the model files, more of them early on, where the
// transfers begin: a closed source first, then a loopback one that takes a few seconds to
// send them.
TEST(Quitting, AtAnyMomentOfADownloadEndsClean) {
  constexpr int COUNT = 110;
  const fs::path served =
      fs::temp_directory_path() / ("qbl-quit-served-" + std::to_string(getpid()));
  fs::remove_all(served);
  fs::create_directories(served);
  const json files = json::array({{{"name", "mmproj-GLM-OCR-Q8_0.gguf"}, {"size", 4 << 20}},
                                  {{"name", "GLM-OCR-Q8_0.gguf"}, {"size", 8 << 20}}});
  for (const auto &f : files)
    std::ofstream(served / f["name"].get<std::string>())
        << std::string(f["size"].get<std::size_t>(), 'w');
  qbl::testing_support::StubService server("file_server", {served.string()});
  const json sources =
      json::array({{{"label", "closed"}, {"pattern", "https://127.0.0.1:1/{name}"}},
                   {{"label", "loopback"}, {"pattern", server.url("/slow/{name}")}}});

  const auto failed = stops("download", COUNT, [&](int i, const fs::path &home) {
    fs::copy_file(fs::path(QBL_SOURCE_DIR) / "web" / "template.pptx",
                  home / "officesim" / "lesson.pptx");
    Program program(home,
                    {"QBL_LLAMA_SERVER=" + BIN + "/bin/llama_stub",
                     "QBL_MODEL_FILES=" + files.dump(), "QBL_MODEL_SOURCES=" + sources.dump()});
    const int port = program.wait_ready();
    if (port == 0)
      return " no ready line: " + qbl::testprogram::read_log(home);
    const auto started = qbl::testhttp::exchange(
        port,
        "POST /api/local_model/download HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
        "127.0.0.1");
    if (started.status != 200)
      return " the download did not start: " + started.head + started.body;
    pause_for(SPAN * std::pow(double(i) / COUNT, 2));
    std::string wrong = faults(home, program.stop());
    if (qbl::testprogram::read_log(home).find("老师取消了") != std::string::npos)
      wrong += " the exit was taken for the user's cancel;";
    return wrong;
  });
  fs::remove_all(served);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << COUNT << " stops:\n" << listed(failed);
}

// The relay's long poll is held by its server, as a relay holds one until a task comes, and a
// poll cannot be cut short: the exit does not wait for it past the relay's stop, and ends the
// program without taking away what the poll still uses.
TEST(Quitting, WhileTheRelayHoldsItsPollEndsWithoutWaitingForIt) {
  const fs::path home = fs::temp_directory_path() / ("qbl-quit-relay-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  {
    qbl::testing_support::StubService relay("relay_stub");
    qbl::testtls::TlsFront front(std::stoi(relay.url().substr(17)), home);
    std::ofstream(home / "config.json")
        << json{{"version", 2},
                {"relay_url", front.origin() + "/quorbel/r/classroom42#pc=PcKey_0123456789abcdef"}}
               .dump();
    Program program(home, {"CURL_CA_BUNDLE=" + front.ca_file()});
    ASSERT_GT(program.wait_ready(), 0) << qbl::testprogram::read_log(home);
    bool polling = false;
    for (int i = 0; i < 6000 && !polling; ++i) {
      polling = !qbl::http::get(relay.url("/_control/requests")).json().empty();
      if (!polling)
        pause_for(0.01);
    }
    ASSERT_TRUE(polling) << qbl::testprogram::read_log(home);
    const std::string wrong = faults(home, program.stop(), "QuorbelRelay");
    EXPECT_TRUE(wrong.empty()) << wrong;
  }
  fs::remove_all(home);
}

} // namespace
