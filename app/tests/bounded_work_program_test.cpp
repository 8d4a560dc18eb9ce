// The built program on inputs that used to cost it work or memory past what they hold: the
// diagnostics archive of large logs, of secrets written in every form and of an outsized
// event-log query, a hand-edited and an outsized history, a photo batch with nowhere to go, and
// the local model server's outsized replies. Each is answered in the program's words, masked,
// listed and deletable as it should be; the archive's peak stays near the program's own. How long
// each took is a bench figure (bench_growth_loops, bench_outside_growth).
#include "app/tests/biglogs.h"
#include "app/tests/formula_inputs.h"
#include "app/tests/program.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;

namespace {

const std::string TOKEN(64, 'b');
const std::string ROOM = "RoomAbcd1234";
const std::string PC_KEY = "PcKey0123456789abcdefXYZ";

class Home {
public:
  explicit Home(const std::string &name, const J &settings = J::object()) {
    home_ = qbl::testing_support::fresh_dir(name);
    J cfg = settings;
    cfg["pair_token"] = TOKEN;
    std::ofstream(home_ / "config.json") << cfg.dump();
    fs::create_directories(home_ / "logs");
  }
  ~Home() {
    program_.reset();
    fs::remove_all(home_);
  }
  const fs::path &path() const { return home_; }
  int start(const std::vector<std::string> &env = {}) {
    program_ = std::make_unique<qbl::testprogram::Program>(home_, env);
    port_ = program_->wait_ready(120);
    return port_;
  }
  qbl::testprogram::Program &program() { return *program_; }
  int port() const { return port_; }
  Reply ask(const std::string &method, const std::string &path, const std::string &body = "",
            const char *from = "127.0.0.2") {
    return qbl::formulainputs::call(port_, method, path, body, from, TOKEN, 300);
  }

private:
  fs::path home_;
  std::unique_ptr<qbl::testprogram::Program> program_;
  int port_ = 0;
};

// Every byte of a text percent-encoded, in upper or lower case hex.
std::string encoded(const std::string &text, bool upper) {
  static const char *HEX[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (unsigned char c : text)
    out += std::string("%") + HEX[upper][c >> 4] + HEX[upper][c & 15];
  return out;
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The archive's members by name, read from the path its reply names.
std::vector<std::pair<std::string, std::string>> archive_of(const Reply &r) {
  std::vector<std::pair<std::string, std::string>> out;
  qbl::zipfile::Reader zip(r.j()["path"].get<std::string>());
  for (std::size_t i = 0; i < zip.size(); ++i)
    out.emplace_back(zip.name(i), zip.read(i));
  return out;
}

// A relay address with a doubled slash, and old log lines (rotated and in the crash log) that
// wrote the room and the key percent-encoded, or split across the archive's reading pieces, or
// fifty thousand times over: no member of the archive shows either in any form.
TEST(BoundedWork, EveryArchiveMemberMasksTheRoomAndTheKeyInEveryForm) {
  Home home("qbl-bounded-masks",
            J{{"relay_url", "https://127.0.0.1:9/r//" + ROOM + "#pc=" + PC_KEY}});
  const fs::path logs = home.path() / "logs";
  std::ofstream(logs / "quorbel.log.1")
      << "2026-01-01 10:00:00,000 INFO [main] qbl.app: 中继 https://127.0.0.1:9/r/"
      << encoded(ROOM, true) << "?pc_key=" << encoded(PC_KEY, false) << "\r\n"
      << "2026-01-01 10:00:01,000 INFO [main] qbl.app: key " << encoded(PC_KEY, true) << "\r\n";
  std::ofstream(logs / "crash.log")
      << "old stack with pc_key=" << encoded(PC_KEY, true) << " and room /r/" << ROOM << "\r\n";
  {
    // the key straddles the first piece's end, and then comes fifty thousand times
    std::ofstream big(logs / "quorbel.log.2", std::ios::binary);
    big << std::string((1 << 20) - 7, 'a') << PC_KEY << "\r\n";
    for (int i = 0; i < 50000; ++i)
      big << PC_KEY << ' ';
    big << "\r\n";
  }
  ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
  const Reply r = home.ask("POST", "/api/diag/export", "{}", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string config;
  std::size_t masks = 0;
  for (const auto &[name, data] : archive_of(r)) {
    for (const std::string &form : {ROOM, PC_KEY, encoded(ROOM, true), encoded(ROOM, false),
                                    encoded(PC_KEY, true), encoded(PC_KEY, false)})
      EXPECT_EQ(count_of(data, form), 0u) << name << " shows " << form;
    if (name == "config.redacted.json")
      config = data;
    if (name == "logs/quorbel.log.2") {
      masks = count_of(data, "***");
      EXPECT_EQ(data.substr(0, (1 << 20) - 7), std::string((1 << 20) - 7, 'a'));
    }
  }
  EXPECT_NE(config.find("r//***"), std::string::npos) << config;
  EXPECT_EQ(masks, 50001u);
}

// Forty megabytes of log six times over: the archive takes each a piece at a time, whole, and
// the program's peak stays near what it was before.
TEST(BoundedWork, AnArchiveOfLargeLogsIsWrittenAPieceAtATime) {
  Home home("qbl-bounded-biglogs");
  constexpr std::size_t FILES = 6, BYTES = 40u << 20;
  qbl::biglogs::write_logs(home.path(), FILES, BYTES);
  ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
  const long before_kb = qbl::testprogram::proc_status(home.program().pid(), "VmHWM");
  const Reply r = home.ask("POST", "/api/diag/export", "{}", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.body;
  const long peak_kb = qbl::testprogram::proc_status(home.program().pid(), "VmHWM");
  EXPECT_LT(peak_kb - before_kb, 100L << 10) << "peak " << peak_kb / 1024 << " MiB";
  qbl::zipfile::Reader zip(r.j()["path"].get<std::string>());
  for (std::size_t f = 1; f <= FILES; ++f) {
    const fs::path log = home.path() / "logs" / ("quorbel.log." + std::to_string(f));
    const auto at = zip.find("logs/" + log.filename().string());
    ASSERT_TRUE(at) << log;
    EXPECT_EQ(zip.inflated_size(*at), fs::file_size(log)) << log;
  }
}

// An event-log query that prints 48 MB: the archive keeps the first megabyte of it and says the
// rest was left unread, rather than holding every byte (and its copies) outside the account.
TEST(BoundedWork, AnOutsizedEventLogQueryIsReadToItsBound) {
  Home home("qbl-bounded-events");
  const fs::path events = home.path() / "events.txt";
  {
    const std::string line =
        "2026-12-01 10:00:00 [1000] Quorbel.exe 停止工作 " + std::string(180, 'e') + "\r\n";
    std::ofstream out(events, std::ios::binary);
    for (std::size_t n = 0; n < (48u << 20); n += line.size())
      out << line;
  }
  const char *path = std::getenv("PATH");
  ASSERT_NE(home.start({"PATH=" + std::string(QBL_BINARY_DIR) +
                            "/tools/powershell-stub:" + (path ? path : "/usr/bin:/bin"),
                        "QBL_SIM_EVENT_LOG=1", "QBL_POWERSHELL_OUT=" + events.string()}),
            0)
      << qbl::testprogram::read_log(home.path());
  const Reply r = home.ask("POST", "/api/diag/export", "{}", "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.body;
  qbl::zipfile::Reader zip(r.j()["path"].get<std::string>());
  const auto at = zip.find("windows_crashes.txt");
  ASSERT_TRUE(at);
  EXPECT_LT(zip.inflated_size(*at), 2u << 20);
  const std::string text = zip.read(*at);
  EXPECT_EQ(text.rfind("2026-12-01 10:00:00 [1000] Quorbel.exe", 0), 0u) << text.substr(0, 200);
  const std::string note = "……事件日志的结果超过 1 MB，后面的没有读";
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
}

// Entries a hand edit left without a usable id (a fraction, a list, null, blank, none, or an
// entry that is a bare string) are listed, and each one listed is deleted by the id it lists.
TEST(BoundedWork, EveryListedHistoryEntryCanBeDeleted) {
  Home home("qbl-bounded-history");
  const J items =
      J::array({J{{"id", 10.5}, {"latex", "a"}}, J{{"id", J::array({1})}, {"latex", "b"}},
                J{{"id", nullptr}, {"latex", "c"}}, "d", J{{"latex", "e"}},
                J{{"id", "  "}, {"latex", "f"}}, J{{"id", 7}, {"latex", "g"}},
                J{{"id", "x1"}, {"latex", "h"}}, J{{"id", " 9 "}, {"latex", "i"}}});
  std::ofstream(home.path() / "history.json") << J{{"next_id", 3}, {"items", items}}.dump();
  ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
  const Reply listed = home.ask("GET", "/history?limit=100");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const J entries = listed.j()["items"];
  ASSERT_EQ(entries.size(), items.size()) << entries;
  std::set<std::string> latexes;
  for (const J &entry : entries) {
    ASSERT_TRUE(entry.is_object()) << entry;
    latexes.insert(entry.value("latex", ""));
    const Reply gone = home.ask("POST", "/history/delete", J{{"id", entry["id"]}}.dump());
    EXPECT_EQ(gone.status, 200) << entry << ": " << gone.body;
  }
  EXPECT_EQ(latexes.size(), items.size());
  EXPECT_EQ(home.ask("GET", "/history?limit=100").j()["items"], J::array());
}

// A history file made by hand with far more entries than the history keeps is cut to the kept
// ones the first time it is read, so no later listing reads the rest again.
TEST(BoundedWork, AnOutsizedHistoryIsCutToTheKeptEntriesWhenFirstRead) {
  Home home("qbl-bounded-history-cut");
  {
    std::ofstream out(home.path() / "history.json");
    out << R"({"next_id": 20001, "items": [)";
    for (int i = 1; i <= 20000; ++i)
      out << (i > 1 ? "," : "")
          << J{{"id", std::to_string(i)}, {"latex", "x^" + std::to_string(i)}}.dump();
    out << "]}";
  }
  ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
  const Reply listed = home.ask("GET", "/history?limit=2");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.j()["items"][0]["latex"], "x^20000");
  std::ifstream in(home.path() / "history.json");
  const J stored = J::parse(in);
  ASSERT_EQ(stored["items"].size(), 500u);
  EXPECT_EQ(stored["items"][0]["latex"], "x^19501");
  EXPECT_EQ(stored["next_id"], 20001);
}

// History files within their size bound whose entries hold many small values, which take many
// times their bytes once read: kept entries past one job's share make the file unreadable (set
// aside whole, the history starts empty), while large entries the cut leaves out give their room
// back as they go, so that file is still cut to the kept ones.
TEST(BoundedWork, AHistoryIsReadWithinTheMemoryAccount) {
  const auto pad = [](std::size_t bytes) {
    std::string lists = "[";
    while (lists.size() + 3 < bytes)
      lists += "[],";
    return lists + "[]]";
  };
  struct Case {
    const char *name;
    int entries;
    std::size_t pad_bytes; // of the entry before the last
    std::size_t pad_each;  // of every entry
    std::size_t listed;
  };
  for (const Case &c : {Case{"kept entries past the share", 2, 20u << 20, 0, 0},
                        Case{"large entries left out", 20000, 0, 4000, 500}}) {
    SCOPED_TRACE(c.name);
    Home home("qbl-bounded-history-room");
    const fs::path file = home.path() / "history.json";
    {
      std::ofstream out(file);
      out << R"({"next_id": )" << c.entries + 1 << R"(, "items": [)";
      for (int i = 1; i <= c.entries; ++i) {
        const std::size_t bytes = i == c.entries - 1 ? c.pad_bytes : c.pad_each;
        out << (i > 1 ? "," : "") << R"({"id": ")" << i << R"(", "latex": "x^)" << i << '"'
            << (bytes ? R"(, "pad": )" + pad(bytes) : "") << "}";
      }
      out << "]}";
    }
    const auto bytes = fs::file_size(file);
    ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
    const Reply listed = home.ask("GET", "/history?limit=500");
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    ASSERT_EQ(listed.j()["items"].size(), c.listed);
    if (c.listed) {
      EXPECT_EQ(listed.j()["items"][0]["latex"], "x^" + std::to_string(c.entries));
    }
    bool aside = false;
    for (const auto &e : fs::directory_iterator(home.path()))
      aside |= e.path().filename().string().rfind("history.json.unreadable-", 0) == 0 &&
               e.file_size() == bytes;
    EXPECT_EQ(aside, c.listed == 0);
  }
}

// With no presentation open a batch is refused for that at once, before its formulas are
// converted: a formula that would not convert is not what the user hears of first.
TEST(BoundedWork, APhotoBatchWithNowhereToGoIsRefusedBeforeItsFormulasAreConverted) {
  Home home("qbl-bounded-batch", J{{"mirror_enabled", false}});
  ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
  const J body{{"target", "ppt"},
               {"items", J::array({J{{"latex", "\\frac{1}{"}}, J{{"latex", "x^{2}"}}})}};
  const Reply r = home.ask("POST", "/api/photo/insert", body.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "no_ppt") << r.body;
}

std::string formula_png() {
  cv::Mat img(64, 160, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(img, {20, 16}, {120, 40}, cv::Scalar(0, 0, 0), cv::FILLED);
  std::vector<unsigned char> png;
  cv::imencode(".png", img, png);
  return std::string(png.begin(), png.end());
}

// The local model server answering with a content of 14 MB (past the reply's bound) or of
// 30,000 characters (past a formula's): no formula comes back, and the failure is the local
// engine's, not the tablet's.
TEST(BoundedWork, TheLocalServersOutsizedRepliesAreRefusedInTheEnginesWords) {
  for (const char *mode : {"huge", "long"}) {
    Home home(std::string("qbl-bounded-local-") + mode, J{{"engine", "local"}});
    fs::create_directories(home.path() / "models" / "glm-ocr");
    for (const char *name : {"GLM-OCR-Q8_0.gguf", "mmproj-GLM-OCR-Q8_0.gguf"})
      std::ofstream(home.path() / "models" / "glm-ocr" / name) << "m";
    ASSERT_NE(home.start({"QBL_LLAMA_SERVER=" + std::string(QBL_BINARY_DIR) + "/bin/llama_stub",
                          std::string("QBL_LLAMA_STUB_MODE=") + mode}),
              0)
        << qbl::testprogram::read_log(home.path());
    const std::string png = formula_png();
    const std::string boundary = "qblboundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; "
                             "filename=\"f.png\"\r\nContent-Type: image/png\r\n\r\n" +
                             png + "\r\n--" + boundary + "--\r\n";
    std::string req = "POST /recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "X-QBL-Token: " +
                      TOKEN + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const Reply r = qbl::testhttp::exchange(home.port(), req, "127.0.0.2", 300);
    EXPECT_NE(r.status, 200) << mode << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.code(), "no_engine") << mode << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find("平板"), std::string::npos) << mode << ": " << r.body.substr(0, 300);
  }
}

} // namespace
