// A start with documents in the folder: for each document the benchmarks make (pandoc's exercise
// sheet of 160,000 paragraphs, 60,000 footnotes, 199,999 one-letter paragraphs, the program's
// own presentation template) alone in the folder, and for all of them at once, the time from
// launch to the ready line and from launch to the document's model on the tablet's route. Each
// build named as an argument is measured (the built program when none is), each row a program
// of its own.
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
  for (const std::string &exe : exes) {
    row(exe, "none", {});
    for (const Document &d : docs)
      row(exe, d.name + " " + std::to_string(fs::file_size(d.made) / 1024) + " KB", {d});
    row(exe, "all four", docs);
  }
  fs::remove_all(dir);
}
