// Peak memory of the built program mirroring pandoc-made documents of 8,000, 32,000 and 128,000
// ordinary paragraphs (an equation in every 20th), as a paired tablet on 127.0.0.2 asks for the
// model: the peak once the writer holds the document and once the model stands, and per
// paragraph above the program with a one-paragraph document. Then, while the model of 60,000
// footnotes, of a 60 MB main part and of 199,999 one-letter paragraphs is built, how soon the
// desktop's /api/info from this PC is answered (asked every 100 ms, the slowest of them). Other
// builds of the program given on the command line are measured beside it, in the same run on
// the same documents.
// Usage: bench_docmemory [another build's Quorbel ...]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/attack.h"
#include "app/tests/bigdocs.h"
#include "app/tests/http_exchange.h"
#include "app/tests/program.h"
#include "support/zipfile.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using J = nlohmann::json;

namespace {

const char *TABLET = "127.0.0.2";
const std::string TOKEN(64, 'e');

struct Peak {
  double open_mb = 0, model_mb = 0, seconds = 0;
  bool ok = false;
};

fs::path home_with(const fs::path &docx) {
  auto home = fs::temp_directory_path() / ("qbl-bench-docmemory-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}, {"mirror_enabled", true}}.dump();
  fs::copy_file(docx, home / "officesim" / docx.filename());
  return home;
}

// The tablet's model, asked until it has the writer's coordinates or settles on a failure; the
// status it settled on (0: none within ten minutes).
int settle(int port) {
  for (int i = 0; i < 3000; ++i) {
    auto r = qbl::testhttp::exchange(
        port, "GET /api/doc/model?vseq=0 HTTP/1.0\r\nX-QBL-Token: " + TOKEN + "\r\n\r\n", TABLET);
    J m = J::parse(r.body, nullptr, false);
    const bool busy = r.status == 503 || (m.is_object() && m.value("code", "") == "busy");
    if (r.status == 200 && m.value("cached", false) && !m.value("stale", false))
      return 200;
    if (r.status != 200 && !busy)
      return r.status;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

// One start of a build on one document: the peak once the program is ready (the writer has
// opened its folder by then) and once the model with the writer's coordinates stands.
Peak measure(const std::string &exe, const fs::path &docx) {
  const fs::path home = home_with(docx);
  Peak p;
  {
    const auto t0 = std::chrono::steady_clock::now();
    qbl::testprogram::Program program(home, {}, exe);
    const int port = program.wait_ready();
    auto hwm = [&] { return qbl::testprogram::proc_status(program.pid(), "VmHWM") / 1024.0; };
    if (port) {
      p.open_mb = hwm();
      p.ok = settle(port) == 200;
      p.model_mb = hwm();
    }
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  fs::remove_all(home);
  return p;
}

// The desktop's /api/info from this PC every 100 ms while the tablet's model is built.
void desktop_while_built(const std::string &exe, const std::string &what, const fs::path &docx) {
  const fs::path home = home_with(docx);
  {
    qbl::testprogram::Program program(home, {}, exe);
    const int port = program.wait_ready(600);
    if (!port) {
      std::printf("    %-22s did not start (%s)\n", what.c_str(), exe.c_str());
    } else {
      qbl::attack::InfoWatch desk(port);
      const int status = settle(port);
      desk.stop();
      std::printf("    %-22s model %d; /api/info asked %d times, %d unanswered, slowest %.0f ms "
                  "(%s)\n",
                  what.c_str(), status, desk.asked(), desk.failed(), desk.slowest(), exe.c_str());
    }
  }
  fs::remove_all(home);
}

} // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> builds{qbl::testprogram::EXE};
  for (int i = 1; i < argc; ++i)
    builds.push_back(argv[i]);
  auto dir = fs::temp_directory_path() / ("qbl-bench-docmemory-docs-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("document mirror memory, pandoc-made documents (%u cores)\n",
              std::thread::hardware_concurrency());
  qbl::testdocs::pandoc_docx(dir / "one.docx", 1);
  std::vector<double> base;
  for (const auto &exe : builds) {
    base.push_back(measure(exe, dir / "one.docx").model_mb);
    std::printf("  %s: %.0f MiB with one paragraph\n", exe.c_str(), base.back());
  }
  for (int paragraphs : {8000, 32000, 128000}) {
    const auto docx = dir / ("p" + std::to_string(paragraphs) + ".docx");
    qbl::testdocs::pandoc_docx(docx, paragraphs);
    qbl::zipfile::Reader z(docx.string());
    const double xml_mb =
        static_cast<double>(z.inflated_size(*z.find("word/document.xml"))) / 1048576.0;
    std::printf("  %d paragraphs, %.1f MiB of document XML\n", paragraphs, xml_mb);
    for (size_t b = 0; b < builds.size(); ++b) {
      Peak p = measure(builds[b], docx);
      const double over = p.model_mb - base[b];
      std::printf("    %-40s open %6.0f MiB, mirrored %6.0f MiB%s: %5.2f KiB a paragraph, %4.1f "
                  "times the XML, %5.1f s\n",
                  builds[b].c_str(), p.open_mb, p.model_mb, p.ok ? "" : " (no model)",
                  over * 1024.0 / paragraphs, over / xml_mb, p.seconds);
      std::fflush(stdout);
    }
  }
  std::printf("  the desktop while the tablet's model is built\n");
  const auto footnotes = dir / "footnotes.docx", main_part = dir / "main60.docx",
             tiny = dir / "tiny.docx";
  qbl::testdocs::footnoted_docx(footnotes, 60000);
  std::string runs;
  for (int i = 0; i < 8; ++i)
    runs += "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t>abcdefghij</w:t></w:r>";
  qbl::testdocs::repeated_docx(main_part, "<w:p>" + runs + "</w:p>", 105000);
  qbl::testdocs::repeated_docx(tiny, "<w:p><w:r><w:t>a</w:t></w:r></w:p>", 199999);
  for (const auto &[what, docx] :
       {std::pair{"60,000 footnotes", footnotes}, std::pair{"a 60 MB main part", main_part},
        std::pair{"199,999 paragraphs", tiny}})
    for (const auto &exe : builds) {
      desktop_while_built(exe, what, docx);
      std::fflush(stdout);
    }
  fs::remove_all(dir);
  return 0;
}
