// The document model of a 200-page document with 500 equations and 100 pictures, every
// automation call costing 0.5 ms: a full build and a poll that finds nothing changed, with
// their automation round trips and the peak memory of the process.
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qbl;
namespace fs = std::filesystem;

namespace {

constexpr auto LATENCY = std::chrono::microseconds(500);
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

// 8,800 one-line paragraphs (200 pages of 44 lines), an equation in every 17th, a picture in
// every 88th; ten distinct picture parts.
void write_docx(const fs::path &path) {
  std::ostringstream body;
  int eqs = 0, pics = 0;
  for (int i = 0; i < 8800; ++i) {
    body << "<w:p><w:r><w:t>第" << i << "段 二次函数的图像与性质练习题</w:t></w:r>";
    if (i % 17 == 0 && eqs < 500) {
      body << "<m:oMath><m:r><m:t>x" << eqs % 7 << "</m:t></m:r><m:r><m:t>=</m:t></m:r><m:f><m:num>"
           << "<m:r><m:t>" << eqs << "</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r></m:den>"
           << "</m:f></m:oMath>";
      ++eqs;
    }
    if (i % 88 == 0 && pics < 100)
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
  Scene() {
    writer = benchsim::start_writer("qbl-textmap-bench", [] {
      write_docx(fs::path(officesim::documents_dir()) / "exam.docx");
    });
    writer->application().put("Visible", true);
    textmap::detail::reset();
    writer->server()->set_delay(1);
    benchsim::slow_calls(round_trips, LATENCY);
  }
  ~Scene() { benchsim::stop_writer(); }
};

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void BM_ModelBuild(benchmark::State &state) {
  Scene scene;
  long trips = 0;
  size_t blocks = 0;
  for (auto _ : state) {
    long before = round_trips;
    auto m = textmap::build_fast(true);
    trips += round_trips - before;
    blocks = m["blocks"].size();
  }
  state.counters["round_trips"] = double(trips) / state.iterations();
  state.counters["blocks"] = double(blocks);
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_ModelBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NoChangePoll(benchmark::State &state) {
  Scene scene;
  textmap::build_fast(true);
  textmap::build_fast(); // the rebuild with fresh coordinates, then only cache hits
  long trips = 0;
  for (auto _ : state) {
    long before = round_trips;
    auto m = textmap::build_fast();
    trips += round_trips - before;
    if (!m["cached"].get<bool>())
      state.SkipWithError("the poll rebuilt");
  }
  state.counters["round_trips"] = double(trips) / state.iterations();
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_NoChangePoll)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace
BENCHMARK_MAIN();
