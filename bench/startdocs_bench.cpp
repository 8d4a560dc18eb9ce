// A start with documents in the folder: for each document the benchmarks make (pandoc's exercise
// sheet of 160,000 paragraphs, 60,000 footnotes, 199,999 one-letter paragraphs, the program's
// own presentation template) alone in the folder, and for all of them at once, the time from
// launch to the ready line and from launch to the document's model on the tablet's route; and a
// folder of 100 documents of a 5 MB main part, more than the memory account holds: the time
// until the start has set aside those without room, from dropping a lesson in after it (or two
// minutes after the launch) until the lesson opens, and the peak memory. Each build named as an
// argument is measured (the built program when none is), each row a program of its own.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/bigdocs.h"
#include "app/tests/program.h"
#include "support/digest.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Document {
  std::string name;  // its file name in the folder
  fs::path made;     // where the bench made it
  std::string route; // the tablet's route that answers its model
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The route's answer once the program is done opening: "" for its 200 with the document's
// name, else the code of a refusal that waiting does not change (or "none" after two minutes).
// A document not open yet, or a busy suite, is asked again.
std::string model_reply(int port, const std::string &route, const std::string &name) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120);
  const auto until = Clock::now() + std::chrono::minutes(2);
  while (Clock::now() < until) {
    auto r = c.Get(route);
    if (r && r->status == 200 && r->body.find(name) != std::string::npos)
      return "";
    const std::string code =
        r ? nlohmann::json::parse(r->body, nullptr, false).value("code", "") : "";
    if (r && r->status != 503 && code != "no_writer" && code != "no_ppt" && code != "busy")
      return code.empty() ? std::to_string(r->status) : code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "none";
}

// One start over the documents: launch to ready line, then launch to each one's model.
void row(const std::string &exe, const std::string &what, const std::vector<Document> &docs) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-startdocs-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json") << R"({"mirror_enabled": true})";
  for (const Document &d : docs)
    fs::copy_file(d.made, home / "officesim" / d.name);
  const auto t0 = Clock::now();
  qbl::testprogram::Program program(home, {}, exe);
  program.guard_memory(6144);
  const int port = program.wait_ready_line(300);
  const double ready = ms_since(t0);
  if (!port) {
    std::printf("%-40s %-24s no ready line\n", exe.c_str(), what.c_str());
    fs::remove_all(home);
    return;
  }
  if (docs.empty())
    std::printf("%-40s %-24s ready %8.0f ms\n", exe.c_str(), what.c_str(), ready);
  for (const Document &d : docs) {
    // with several, the tablet mirrors the front one: the presentation, opened last
    if (docs.size() > 1 && d.route != "/api/ppt/state")
      continue;
    const std::string refused = model_reply(port, d.route, d.name);
    const std::string model =
        refused.empty() ? std::to_string(static_cast<long>(ms_since(t0))) + " ms" : refused;
    std::printf("%-40s %-24s ready %8.0f ms   model %s\n", exe.c_str(), what.c_str(), ready,
                model.c_str());
  }
  program.stop();
  fs::remove_all(home);
}

// Milliseconds from t0 until the log holds the needle, or -1 after the bound.
long logged_ms(const fs::path &home, const std::string &needle, Clock::time_point t0,
               std::chrono::seconds bound) {
  while (Clock::now() - t0 < bound) {
    if (qbl::testprogram::read_log(home).find(needle) != std::string::npos)
      return static_cast<long>(ms_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::string ms_text(long ms) { return ms < 0 ? "none" : std::to_string(ms) + " ms"; }

// More documents than the account holds, and a lesson dropped in as the program is up.
void crowded_row(const std::string &exe, const fs::path &made, int copies) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-startdocs-crowd-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json") << R"({"mirror_enabled": true})";
  for (int i = 0; i < copies; ++i)
    fs::copy_file(made,
                  home / "officesim" / ("第" + std::to_string(1000 + i).substr(1) + "份.docx"));
  const auto t0 = Clock::now();
  qbl::testprogram::Program program(home, {}, exe);
  program.guard_memory(6144);
  const int port = program.wait_ready_line(300);
  if (!port) {
    std::printf("%-40s crowded: no ready line\n", exe.c_str());
    fs::remove_all(home);
    return;
  }
  const double ready = ms_since(t0);
  // as the issue's user did: the lesson comes once the start is over, or two minutes after it
  const long started =
      logged_ms(home, qbl::testprogram::Program::DOCUMENTS_OPEN, t0, std::chrono::seconds(120));
  // what the tablet and the desktop are answered once it has ended
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(150);
  auto answer = [](const httplib::Result &r, const char *key) {
    if (!r)
      return std::string("no answer");
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    std::string what = j.is_object() && j.contains("target") && j["target"].is_object()
                           ? j["target"].value(key, "")
                       : j.is_object() ? j.value(key, "")
                                       : "";
    return std::to_string(r->status) + (what.empty() ? "" : " " + what);
  };
  const std::string model = answer(c.Get("/api/doc/model"), "code");
  const std::string inserted =
      answer(c.Post("/insert_word", R"({"latex": "x^2"})", "application/json"), "document");
  const fs::path lesson = home / "landing.docx";
  qbl::testdocs::repeated_docx(lesson, "<w:p><w:r><w:t>NEW-LESSON</w:t></w:r></w:p>", 1);
  fs::rename(lesson, home / "officesim" / "新讲义.docx");
  const auto dropped = Clock::now();
  const long opened = logged_ms(home, "文档已打开：" + qbl::digest::doc_tag("新讲义.docx"), dropped,
                                std::chrono::seconds(60));
  const std::string log = qbl::testprogram::read_log(home);
  int refused = 0;
  for (auto at = log.find("内存不足"); at != std::string::npos; at = log.find("内存不足", at + 1))
    ++refused;
  std::printf("%-40s %d x %zu KB: ready %6.0f ms   start ends %s   then the model %s, an "
              "insertion %s   a lesson dropped then opens %s after   refused for room %d   peak "
              "VmHWM %ld MB\n",
              exe.c_str(), copies, static_cast<std::size_t>(fs::file_size(made) / 1024), ready,
              ms_text(started).c_str(), model.c_str(), inserted.c_str(), ms_text(opened).c_str(),
              refused, qbl::testprogram::proc_status(program.pid(), "VmHWM") / 1024);
  program.stop();
  fs::remove_all(home);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> exes(argv + 1, argv + argc);
  if (exes.empty())
    exes.push_back(qbl::testprogram::EXE);
  const fs::path dir =
      fs::temp_directory_path() / ("qbl-bench-startdocs-in-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<Document> docs = {
      {"练习.docx", dir / "sheet.docx", "/api/doc/model"},
      {"脚注.docx", dir / "footnotes.docx", "/api/doc/model"},
      {"短段落.docx", dir / "tiny.docx", "/api/doc/model"},
      {"课件.pptx", fs::path(QBL_SOURCE_DIR) / "web" / "template.pptx", "/api/ppt/state"},
  };
  qbl::testdocs::pandoc_docx(docs[0].made, 160000);
  qbl::testdocs::footnoted_docx(docs[1].made, 60000);
  qbl::testdocs::repeated_docx(docs[2].made, "<w:p><w:r><w:t>a</w:t></w:r></w:p>", 199999);
  const fs::path crowd = dir / "crowd.docx";
  qbl::testdocs::lines_docx(crowd, 40000); // a 5 MB main part
  for (const std::string &exe : exes)
    crowded_row(exe, crowd, 100);
  for (const std::string &exe : exes) {
    row(exe, "none", {});
    for (const Document &d : docs)
      row(exe, d.name + " " + std::to_string(fs::file_size(d.made) / 1024) + " KB", {d});
    row(exe, "all four", docs);
  }
  fs::remove_all(dir);
}
