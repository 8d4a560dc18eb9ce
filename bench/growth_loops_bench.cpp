// Work that would grow with the square of its input, each at N and 4N (CPU seconds four times
// over for linear work): an equation whose normal-text run is N em spaces and a picture whose
// VML style repeats "pt" N times, mirrored to the tablet; batches of N photo formulas into the
// writer and onto a slide; sixteen large batches at once and equations at their bound read back
// together, for the peak memory; a request head that comes a byte at a time; formulas of big
// operators; a batch with no presentation to take it; a log of many tokens into the archive; a
// hand-made history of a million entries listed by sixteen tablets at once. Pass builds of the
// program to measure (the baseline among them); with none, the built program.
#include "app/tests/http_exchange.h"
#include "app/tests/long_runs.h"
#include "bench/growth.h"
#include "support/zipfile.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qbl::longruns;

namespace {

const std::string TOKEN(64, 'c');
constexpr int WAIT_S = 900;

std::string answer(const qbl::testhttp::Reply &r) {
  if (!r.connected)
    return "no connection";
  if (r.status == 0)
    return "no answer in " + std::to_string(WAIT_S) + " s";
  std::string out = std::to_string(r.status) + (r.code().empty() ? "" : " " + r.code());
  const auto j = r.j();
  if (j.is_object() && j.contains("count"))
    out += ", count " + j["count"].dump();
  return out;
}

qbl::testhttp::Reply tablet(int port, const std::string &method, const std::string &path,
                            const std::string &body = "") {
  return qbl::formulainputs::call(port, method, path, body, "127.0.0.2", TOKEN, WAIT_S);
}

void settings(const fs::path &home, bool mirror) {
  std::ofstream(home / "config.json") << nlohmann::json{
      {"pair_token", TOKEN},
      {"mirror_enabled", mirror},
      {"engine", "local"}}.dump();
}

std::string model_answer(int port) {
  auto r = tablet(port, "GET", "/api/doc/model");
  for (int i = 0; r.status == 503 && i < 4 * WAIT_S; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    r = tablet(port, "GET", "/api/doc/model");
  }
  return "model " + answer(r);
}

qbl::growth::Input em_spaces(std::size_t n) {
  const std::string xml = em_space_document(n);
  return {"mirror", std::to_string(n) + " em spaces in an equation", xml.size(),
          [xml](const fs::path &home) {
            fs::create_directories(home / "officesim");
            qbl::zipfile::write((home / "officesim" / "间隔.docx").string(),
                                {{"word/document.xml", xml}});
            settings(home, true);
          },
          model_answer};
}

qbl::growth::Input pt_style(std::size_t n) {
  return {"mirror", std::to_string(n) + " x \"pt\" in each VML style value", 8 * n,
          [n](const fs::path &home) {
            fs::create_directories(home / "officesim");
            pt_style_docx(home / "officesim" / "图.docx", n);
            settings(home, true);
          },
          model_answer};
}

// Equations each just within the bound of one, read back together.
qbl::growth::Input read_back(std::size_t equations) {
  const std::string xml = many_runs_document(equations, 399000);
  return {"mirror", std::to_string(equations) + " equations of 399,000 runs", xml.size(),
          [xml](const fs::path &home) {
            fs::create_directories(home / "officesim");
            qbl::zipfile::write((home / "officesim" / "四个公式.docx").string(),
                                {{"word/document.xml", xml}});
            settings(home, true);
          },
          model_answer};
}

const std::string NOTES = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                          "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>练习</w:t>"
                          "</w:r></w:p></w:body></w:document>";

void office_files(const fs::path &home, const std::string &target) {
  fs::create_directories(home / "officesim");
  if (target == "word")
    qbl::zipfile::write((home / "officesim" / "练习.docx").string(),
                        {{"word/document.xml", NOTES}});
  else
    fs::copy_file(std::string(QBL_SOURCE_DIR) + "/web/template.pptx",
                  home / "officesim" / "讲义.pptx");
  settings(home, target == "word");
}

qbl::growth::Input batch(const std::string &target, std::size_t n) {
  const std::string body = photo_batch(target, n);
  return {"batch",
          std::to_string(n) + " photo formulas into the " +
              (target == "word" ? std::string("writer") : std::string("slide")),
          body.size(), [target](const fs::path &home) { office_files(home, target); },
          [body, target](int port) {
            // the office program has its file open before the batch comes
            if (target == "word")
              model_answer(port);
            else
              tablet(port, "GET", "/api/ppt/state");
            return answer(tablet(port, "POST", "/api/photo/insert", body));
          }};
}

// Sixteen batches of 700 long formulas at once, with no presentation to take them.
qbl::growth::Input sixteen_batches() {
  const std::string latex = qbl::formulainputs::repeat("x^{2}", 3997);
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 700; ++i)
    items.push_back({{"latex", latex}});
  const std::string body = nlohmann::json{{"target", "ppt"}, {"items", items}}.dump();
  return {"batch", "16 x 700 formulas of 19,985 characters at once", 16 * body.size(),
          [](const fs::path &home) {
            fs::create_directories(home / "officesim");
            settings(home, false);
          },
          [body](int port) {
            std::vector<std::future<std::string>> calls;
            for (int i = 0; i < 16; ++i)
              calls.push_back(std::async(std::launch::async, [&] {
                return answer(tablet(port, "POST", "/api/photo/insert", body));
              }));
            std::string first;
            for (auto &c : calls)
              first = c.get();
            return first + " x16";
          }};
}

// A request head of n bytes in short lines from a tablet, one byte a segment: the reception
// looks for the head's end as each arrives.
qbl::growth::Input head_by_bytes(std::size_t n) {
  std::string head = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; head.size() + 16 < n; ++i)
    head += "X-" + std::to_string(i) + ": b\r\n";
  head += "\r\n";
  return {"reception",
          "a head of " + std::to_string(head.size()) + " bytes of short lines, bytewise",
          head.size(), nullptr, [head](int port) {
            const int fd = qbl::testhttp::connect_from(port, "127.0.0.2");
            if (fd < 0)
              return std::string("no connection");
            for (char c : head) {
              ::send(fd, &c, 1, MSG_NOSIGNAL);
              std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            char reply[16] = {};
            const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
            ::close(fd);
            return got > 12 ? std::string(reply + 9, 3) : std::string("no answer");
          }};
}

// A formula of n characters, `unit` repeated (a big operator and its operand each), converted.
qbl::growth::Input operators(const std::string &unit, std::size_t n) {
  const std::string latex = qbl::formulainputs::repeat(unit, n / unit.size());
  const std::string body = nlohmann::json{{"latex", latex}}.dump();
  return {"formula", std::to_string(latex.size()) + " characters of \"" + unit + "\"", latex.size(),
          [](const fs::path &home) { settings(home, false); },
          [body](int port) { return answer(tablet(port, "POST", "/clipboard", body)); }};
}

// A batch of n long formulas for a presentation that is not open.
qbl::growth::Input batch_nowhere(std::size_t n) {
  const std::string latex = qbl::formulainputs::repeat("\\sum a+", 2800);
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i)
    items.push_back({{"latex", latex}});
  const std::string body = nlohmann::json{{"target", "ppt"}, {"items", items}}.dump();
  return {"batch", std::to_string(n) + " formulas of 19,600 characters, no presentation",
          body.size(), [](const fs::path &home) { settings(home, false); },
          [body](int port) { return answer(tablet(port, "POST", "/api/photo/insert", body)); }};
}

// A log holding the pairing token n times, into the diagnostics archive.
qbl::growth::Input archive_keys(std::size_t n) {
  return {"archive", std::to_string(n) + " pairing tokens in a log", (TOKEN.size() + 1) * n,
          [n](const fs::path &home) {
            settings(home, false);
            fs::create_directories(home / "logs");
            std::ofstream out(home / "logs" / "quorbel.log.1", std::ios::binary);
            for (std::size_t i = 0; i < n; ++i)
              out << TOKEN << ' ';
          },
          [](int port) {
            return answer(qbl::formulainputs::call(port, "POST", "/api/diag/export", "{}",
                                                   "127.0.0.1", TOKEN, WAIT_S));
          }};
}

// A hand-made history of n entries, listed by sixteen tablets at once, then once more.
qbl::growth::Input history_listing(std::size_t n) {
  const std::string entry = R"({"id":"","latex":"x^{2}+y^{2}=z^{2}","action":"word",)"
                            R"("engine":"本地","t":1700000000.5},)";
  std::size_t bytes = 0;
  for (std::size_t i = 1; i <= n; ++i)
    bytes += entry.size() + std::to_string(i).size();
  return {"history", std::to_string(n) + " history entries, 16 listings at once", bytes,
          [n](const fs::path &home) {
            settings(home, false);
            std::ofstream out(home / "history.json", std::ios::binary);
            out << "{\"next_id\": " << n + 1 << ", \"items\": [";
            for (std::size_t i = 1; i <= n; ++i)
              out << (i > 1 ? "," : "") << "{\"id\":\"" << i
                  << "\",\"latex\":\"x^{2}+y^{2}=z^{2}\",\"action\":\"word\",\"engine\":"
                     "\"本地\",\"t\":1700000000.5}";
            out << "]}";
          },
          [](int port) {
            std::vector<std::future<std::string>> calls;
            for (int i = 0; i < 16; ++i)
              calls.push_back(std::async(std::launch::async, [&] {
                return answer(tablet(port, "GET", "/history?limit=30"));
              }));
            std::string first;
            for (auto &c : calls)
              first = c.get();
            return first + " x16, then " + answer(tablet(port, "GET", "/history?limit=30"));
          }};
}

} // namespace

int main(int argc, char **argv) {
  return qbl::growth::run(argc, argv,
                          {em_spaces(40000),
                           em_spaces(160000),
                           pt_style(100000),
                           pt_style(400000),
                           batch("word", 100),
                           batch("word", 400),
                           batch("ppt", 100),
                           batch("ppt", 400),
                           sixteen_batches(),
                           read_back(1),
                           read_back(4),
                           head_by_bytes(15000),
                           head_by_bytes(60000),
                           operators("\\sum a+", 4900),
                           operators("\\sum a+", 19600),
                           operators("\\int a+", 4900),
                           operators("\\int a+", 19600),
                           batch_nowhere(40),
                           archive_keys(50000),
                           archive_keys(200000),
                           history_listing(1000000)});
}
