// What a formula grows into inside the program, each input beside a plain one of its kind: a
// ragged matrix sent by a paired tablet to /clipboard, sixteen macro bombs at once, a body of
// 40,000 keys, a 99 x 99 matrix inserted into the writer (and the insertion after it), and a
// document whose equation holds a million invisible-times signs, mirrored. Pass builds of the
// program to measure (the baseline among them); with none, the built program.
#include "app/tests/formula_inputs.h"
#include "bench/growth.h"
#include "support/zipfile.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qbl::formulainputs;

namespace {

const std::string TOKEN(64, 'c');
constexpr int WAIT_S = 300;

std::string answer(const qbl::testhttp::Reply &r) { return qbl::growth::answer(r, WAIT_S); }

qbl::testhttp::Reply tablet(int port, const std::string &method, const std::string &path,
                            const std::string &body = "") {
  return call(port, method, path, body, "127.0.0.2", TOKEN, WAIT_S);
}

std::string body_of(const std::string &latex) { return nlohmann::json{{"latex", latex}}.dump(); }

void settings(const fs::path &home, bool mirror) {
  // /clipboard copies the equation through the presentation program
  fs::create_directories(home / "officesim");
  fs::copy_file(std::string(QBL_SOURCE_DIR) + "/web/template.pptx",
                home / "officesim" / "讲义.pptx");
  std::ofstream(home / "config.json") << nlohmann::json{
      {"pair_token", TOKEN},
      {"mirror_enabled", mirror},
      {"engine", "local"}}.dump();
}

// The documents made for this run, removed at its end.
std::vector<fs::path> made;

// A .docx of this word/document.xml that the writer has open at start, and its size.
std::pair<std::function<void(const fs::path &)>, std::size_t> with_document(const std::string &xml,
                                                                            bool mirror) {
  const fs::path file =
      fs::temp_directory_path() / ("qbl-growth-formulas-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(made.size()) + ".docx");
  made.push_back(file);
  qbl::zipfile::write(file.string(), {{"word/document.xml", xml}});
  return {[file, mirror](const fs::path &home) {
            fs::create_directories(home / "officesim");
            fs::copy_file(file, home / "officesim" / "练习.docx");
            settings(home, mirror);
          },
          fs::file_size(file)};
}

const std::string NOTES = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                          "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>练习</w:t>"
                          "</w:r></w:p></w:body></w:document>";

qbl::growth::Input clipboard(const std::string &name, const std::string &latex, int at_once = 1) {
  const std::string body = body_of(latex);
  return {"formula", name, latex.size() * at_once,
          [](const fs::path &home) { settings(home, false); },
          [body, at_once](int port) {
            std::vector<std::future<std::string>> calls;
            for (int i = 0; i < at_once; ++i)
              calls.push_back(std::async(std::launch::async, [&] {
                return answer(tablet(port, "POST", "/clipboard", body));
              }));
            std::string first;
            for (auto &c : calls)
              first = c.get();
            return first + (at_once > 1 ? " x" + std::to_string(at_once) : "");
          }};
}

qbl::growth::Input keys(const std::string &name, std::size_t count) {
  const std::string body = many_keys_body(count, "x+1");
  return {"body", name, body.size(), [](const fs::path &home) { settings(home, false); },
          [body](int port) { return answer(tablet(port, "POST", "/clipboard", body)); }};
}

qbl::growth::Input writer(const std::string &name, std::size_t n) {
  const std::string latex = digit_matrix(n, n);
  return {"writer", name, latex.size(), with_document(NOTES, false).first, [latex](int port) {
            const auto big =
                call(port, "POST", "/insert_word", body_of(latex), "127.0.0.1", "", WAIT_S);
            const auto next =
                call(port, "POST", "/insert_word", body_of("x^2"), "127.0.0.1", "", WAIT_S);
            return answer(big) + ", next " + answer(next);
          }};
}

qbl::growth::Input mirror(const std::string &name, std::size_t signs) {
  auto [prepare, bytes] = with_document(invisible_times_document(signs), true);
  return {"mirror", name, bytes, prepare, [](int port) {
            auto r = tablet(port, "GET", "/api/doc/model");
            for (int i = 0; r.status == 503 && i < 2 * WAIT_S; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
              r = tablet(port, "GET", "/api/doc/model");
            }
            const bool placeholder = r.body.find("公式无法解析") != std::string::npos;
            return "model " + answer(r) + (placeholder ? ", equation shown as unreadable" : "");
          }};
}

} // namespace

int main(int argc, char **argv) {
  const int code = qbl::growth::run(
      argc, argv,
      {clipboard("plain formula", "a^2+b^2=c^2"),
       clipboard("ragged matrix, 4 KB (2,000 columns, 1,000 rows)", ragged_matrix(2000, 1000)),
       clipboard("ragged matrix, 20 KB (10,000 x 4,980)", ragged_matrix(10000, 4980)),
       clipboard("plain formula, 16 at once", "a^2+b^2=c^2", 16),
       clipboard("macro copying its argument 5,000 times, 16 at once", macro_bomb(5000, 9000), 16),
       keys("body of 10 keys", 10), keys("body of 10,000 keys", 10000),
       keys("body of 40,000 keys", 40000), writer("30 x 30 digits into the writer", 30),
       writer("99 x 99 digits into the writer", 99),
       mirror("equation of 100 invisible-times signs", 100),
       mirror("equation of 1,000,000 invisible-times signs", 1000000)});
  for (const fs::path &file : made)
    fs::remove(file);
  return code;
}
