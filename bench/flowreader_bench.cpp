// Flow reader: parse time and peak memory of a generated document (2000 paragraphs, 500
// equations, 100 pictures, about 30 MB), of an equation-heavy one (2,500 paragraphs, 483
// equations, about 0.9 MB), and of each twice that size; the picture document also at four and
// eight times, where the time should grow no faster than the document.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "docmirror/flowreader.h"
#include "mathconv/eqtotex.h"
#include "support/base64.h"

namespace {

std::string make_document(int scale) {
  const int paras = 2000 * scale, equations = 500 * scale, pictures = 100 * scale;
  std::mt19937 rng(7);
  std::string body, rels, media;
  for (int i = 0; i < paras; ++i) {
    body += "<w:p><w:pPr><w:spacing w:line=\"360\" w:lineRule=\"auto\"/></w:pPr><w:r><w:rPr><w:b/>"
            "</w:rPr><w:t>第" +
            std::to_string(i) + "段 some body text of a paragraph</w:t></w:r>";
    if (i % (paras / equations) == 0)
      body += "<m:oMath><m:f><m:num><m:r><m:t>a+" + std::to_string(i) +
              "</m:t></m:r></m:num><m:den><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r>"
              "<m:t>2</m:t></m:r></m:sup></m:sSup></m:den></m:f></m:oMath>";
    if (i % (paras / pictures) == 0) {
      int k = i / (paras / pictures);
      std::string id = "rId" + std::to_string(k);
      body += "<w:r><w:drawing><wp:inline><wp:extent cx=\"1270000\" cy=\"635000\"/><a:graphic>"
              "<a:graphicData><a:blip r:embed=\"" +
              id +
              "\"/></a:graphicData></a:graphic>"
              "</wp:inline></w:drawing></w:r>";
      rels +=
          "<Relationship Id=\"" + id + "\" Target=\"media/image" + std::to_string(k) + ".png\"/>";
      std::string bytes(225 * 1024, '\0');
      for (auto &b : bytes)
        b = static_cast<char>(rng());
      media += "<pkg:part pkg:name=\"/word/media/image" + std::to_string(k) +
               ".png\"><pkg:binaryData>" + qbl::base64::encode(bytes) +
               "</pkg:binaryData></pkg:part>";
    }
    body += "</w:p>";
  }
  return "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">"
         "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
         "<w:body>" +
         body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body>"
         "</w:document></pkg:xmlData></pkg:part>"
         "<pkg:part pkg:name=\"/word/_rels/document.xml.rels\"><pkg:xmlData><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         rels + "</Relationships></pkg:xmlData></pkg:part>" + media + "</pkg:package>";
}

// An equation-heavy document without pictures: one equation in about five paragraphs; 2,500
// paragraphs make 483 equations in about 0.9 MB of XML.
std::string make_equation_document(int paras) {
  std::string body;
  int equations = 0;
  for (int i = 0; i < paras; ++i) {
    body += "<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr><w:r><w:t xml:space=\"preserve\">第" +
            std::to_string(i) +
            "段 body text of a paragraph around the formulas, long enough to wrap on the "
            "tablet once or twice, as the paragraphs of a worked example in a textbook "
            "do so</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>and more</w:t></w:r>";
    if (i * 483 / 2500 != (i + 1) * 483 / 2500) {
      ++equations;
      body += "<m:oMath><m:f><m:num><m:r><m:t>a+" + std::to_string(i) +
              "</m:t></m:r></m:num><m:den><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup>"
              "<m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:den></m:f><m:r><m:t>=</m:t></m:r>"
              "<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e><m:r><m:t>y</m:t>"
              "</m:r></m:e></m:rad></m:oMath>";
    }
    body += "</w:p>";
  }
  return "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">"
         "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
         "<w:body>" +
         body +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body>"
         "</w:document></pkg:xmlData></pkg:part></pkg:package>";
}

long status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0)
      return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Peak resident memory of one parse above what was resident before it, measured in a child
// process so that memory kept by earlier runs does not hide it.
template <class F> double peak_mib_of(F &&work) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0); // heap pages the parent freed but kept resident would hide new allocations
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kib("VmRSS:");
    work();
    double mib = (status_kib("VmHWM:") - before) / 1024.0;
    (void)!write(fds[1], &mib, sizeof mib);
    _exit(0);
  }
  close(fds[1]);
  double mib = -1;
  (void)!read(fds[0], &mib, sizeof mib);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return mib;
}

// The converter as the reader is meant to have it: equations handed over as elements.
qbl::flowreader::EqToTex converter() {
  return {[](const std::string &omml) { return qbl::eqtotex::eqtotex(omml); },
          [](const xmlNode *om) { return qbl::eqtotex::eqtotex(om); }};
}

qbl::flowreader::Services quiet_services() {
  auto services = qbl::flowreader::default_services();
  services.log = nullptr;
  return services;
}

void BM_Parse(benchmark::State &state) {
  const std::string xml = make_document(static_cast<int>(state.range(0)));
  const auto eq = converter();
  const auto services = quiet_services();
  double peak_mib = peak_mib_of([&] { qbl::flowreader::parse(xml, eq, services); });
  for (auto _ : state) {
    auto r = qbl::flowreader::parse(xml, eq, services);
    benchmark::DoNotOptimize(r.blocks.data());
    if (r.blocks.size() != static_cast<size_t>(2000 * state.range(0)) ||
        r.content->images.size() != static_cast<size_t>(100 * state.range(0)))
      state.SkipWithError("unexpected block or picture count");
  }
  const double input_mib = xml.size() / 1048576.0;
  state.counters["input_MiB"] = input_mib;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["peak_per_input"] = peak_mib / input_mib;
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak memory of the equation-heavy document over its XML size, and above a tiny document's
// (one equation, so that both include what the first conversion sets up once).
void BM_ParseEquations(benchmark::State &state) {
  const std::string xml = make_equation_document(2500 * static_cast<int>(state.range(0)));
  const std::string tiny = make_equation_document(10);
  const auto eq = converter();
  const auto services = quiet_services();
  const double peak = peak_mib_of([&] { qbl::flowreader::parse(xml, eq, services); });
  const double base = peak_mib_of([&] { qbl::flowreader::parse(tiny, eq, services); });
  for (auto _ : state)
    benchmark::DoNotOptimize(qbl::flowreader::parse(xml, eq, services).blocks.data());
  const double input_mib = xml.size() / 1048576.0;
  state.counters["input_MiB"] = input_mib;
  state.counters["peak_MiB"] = peak;
  state.counters["over_tiny_MiB"] = peak - base;
  state.counters["peak_per_input"] = peak / input_mib;
  state.counters["over_tiny_per_input"] = (peak - base) / input_mib;
}
BENCHMARK(BM_ParseEquations)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
