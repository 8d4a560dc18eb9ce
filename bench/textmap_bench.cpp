// The document model of documents of 50 to 400 pages (44 one-line paragraphs a page, an
// equation in every 20th paragraph, a picture in every 88th), every automation call costing
// 0.5 ms as a call into another process does: a full build, a poll that finds nothing changed
// (its calls and CPU), and one equation typed on the first and on the last page (the calls and
// the time until the model stands again), with the peak memory of the process; and the CPU of
// building an equation-heavy document.
#include <benchmark/benchmark.h>

#include "bench/simwriter.h"
#include "docmirror/textmap_internal.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <sys/resource.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qbl;
namespace fs = std::filesystem;

namespace {

constexpr auto LATENCY = std::chrono::microseconds(500);
constexpr int PARAS_PER_PAGE = 44;
std::atomic<long> round_trips{0};

const char *NS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

std::string picture(int n) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"381000\" cy=\"381000\"/><wp:docPr id=\"" +
         std::to_string(n) +
         "\" name=\"p\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"rIdImg" +
         std::to_string(n % 10) +
         "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

std::string equation(int n) {
  return "<m:oMath><m:r><m:t>x" + std::to_string(n % 7) +
         "</m:t></m:r><m:r><m:t>=</m:t></m:r><m:f><m:num><m:r><m:t>" + std::to_string(n) +
         "</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f></m:oMath>";
}

// One-line paragraphs, `per_para` equations in every 20th (every one when `every`), a picture
// in every 88th; ten distinct picture parts.
void write_docx(const fs::path &path, int paragraphs, int per_para = 1, bool every = false) {
  std::ostringstream body;
  int eqs = 0, pics = 0;
  for (int i = 0; i < paragraphs; ++i) {
    body << "<w:p><w:r><w:t>第" << i << "段 二次函数的图像与性质</w:t></w:r>";
    if (every || i % 20 == 0)
      for (int k = 0; k < per_para; ++k)
        body << equation(eqs++);
    if (i % 88 == 0)
      body << picture(pics++);
    body << "</w:p>";
  }
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document " + std::string(NS) +
                    "><w:body>" + body.str() +
                    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" "
                    "w:bottom=\"1440\" w:left=\"1800\" w:right=\"1800\"/></w:sectPr></w:body>"
                    "</w:document>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::ifstream png(fs::path(QBL_SOURCE_DIR) / "docmirror/tests/fixtures/red.png",
                    std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), {});
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 0; i < 10; ++i) {
    rels += "<Relationship Id=\"rIdImg" + std::to_string(i) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
            "Target=\"media/image" +
            std::to_string(i) + ".png\"/>";
    parts.push_back({"word/media/image" + std::to_string(i) + ".png", bytes + std::string(i, ' ')});
  }
  rels += "</Relationships>";
  parts.push_back({"word/document.xml", doc});
  parts.push_back({"word/_rels/document.xml.rels", rels});
  int err = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto &[name, data] : parts)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0),
                 ZIP_FL_OVERWRITE);
  zip_close(z);
}

struct Scene {
  std::shared_ptr<officesim::SimWriter> writer;
  explicit Scene(int pages, int per_para = 1, bool every = false, bool slow = true) {
    writer = benchsim::start_writer("qbl-textmap-bench", [=] {
      write_docx(fs::path(officesim::documents_dir()) / "exam.docx", pages * PARAS_PER_PAGE,
                 per_para, every);
    });
    writer->application().put("Visible", true);
    textmap::detail::reset();
    if (!slow)
      return;
    writer->server()->set_delay(1);
    benchsim::slow_calls(round_trips, LATENCY);
  }
  ~Scene() { benchsim::stop_writer(); }
  officesim::SimDocument doc() const { return writer->document("exam.docx"); }
};

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Builds until a build answers from the cache, as the tablet's polls do after a change: the
// calls and seconds of the builds before that cache hit.
std::pair<long, double> settle() {
  long calls = 0;
  double seconds = 0;
  for (int i = 0; i < 10; ++i) {
    long before = round_trips;
    double t0 = wall_seconds();
    bool cached = textmap::build_fast()["cached"].get<bool>();
    if (cached)
      return {calls, seconds};
    calls += round_trips - before;
    seconds += wall_seconds() - t0;
  }
  return {calls, seconds};
}

// The writer position at the end of the text of the 1-based paragraph.
long text_end_of(const officesim::SimDocument &doc, long paragraph) {
  return doc.object()
             .get("Paragraphs")
             .as_object()
             .item(paragraph)
             .get("Range")
             .as_object()
             .get("End")
             .as_int() -
         1;
}

// One scene per size, its figures as counters: a full build, polls that find nothing
// changed, and an equation typed at the end of a paragraph on the first page and on the last.
void BM_Mirror(benchmark::State &state) {
  const int pages = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Scene scene(pages);
    long before = round_trips;
    double t0 = wall_seconds(), c0 = cpu_seconds();
    auto m = textmap::build_fast(true);
    state.counters["build_calls"] = double(round_trips - before);
    state.counters["build_s"] = wall_seconds() - t0;
    state.counters["build_cpu_s"] = cpu_seconds() - c0;
    state.counters["blocks"] = double(m["blocks"].size());
    settle();

    const int POLLS =
        std::getenv("QBL_BENCH_POLLS") ? std::atoi(std::getenv("QBL_BENCH_POLLS")) : 50;
    before = round_trips;
    double cpu0 = cpu_seconds();
    // As the model route polls: the answer shares the build; no reply is made for a poll that
    // finds nothing changed.
    for (int i = 0; i < POLLS; ++i)
      if (!textmap::poll_model()->cached)
        state.SkipWithError("the poll rebuilt");
    state.counters["poll_calls"] = double(round_trips - before) / POLLS;
    state.counters["poll_cpu_ms"] = (cpu_seconds() - cpu0) * 1000.0 / POLLS;

    auto doc = scene.doc();
    const long last = pages * PARAS_PER_PAGE;
    for (auto [name, paragraph] : {std::pair{"first", 3L}, std::pair{"last", last - 2}}) {
      doc.insert_omml(text_end_of(doc, paragraph), equation(1));
      auto [calls, seconds] = settle();
      state.counters[std::string(name) + "_edit_calls"] = double(calls);
      state.counters[std::string(name) + "_edit_s"] = seconds;
    }
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_Mirror)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The CPU of a full build of 20 pages with four equations in every paragraph (3,520), calls
// free: the first build converts every equation, the next finds them all in the LaTeX cache.
void BM_EquationHeavyBuild(benchmark::State &state) {
  for (auto _ : state) {
    Scene scene(20, 4, true, false);
    double c0 = cpu_seconds();
    textmap::build_fast(true);
    double c1 = cpu_seconds();
    textmap::build_fast(true);
    state.counters["first_cpu_s"] = c1 - c0;
    state.counters["again_cpu_s"] = cpu_seconds() - c1;
  }
}
BENCHMARK(BM_EquationHeavyBuild)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
BENCHMARK_MAIN();
