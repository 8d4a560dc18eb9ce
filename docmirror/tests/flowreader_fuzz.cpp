// Any bytes through the whole reader: the result or NotReady, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docmirror/flowreader.h"
#include "foundation/userfaults.h"

namespace {

qbl::flowreader::Services quiet() {
  auto s = qbl::flowreader::default_services();
  s.log = nullptr;
  return s;
}

// Raw bytes as they come, and the same bytes as the body of a package, so the reader's own
// walk sees deep and odd trees and not only parser errors.
void run(const std::string &xml) {
  try {
    auto r = qbl::flowreader::parse(
        xml, [](const std::string &s) { return s.substr(0, 8); }, quiet());
    (void)qbl::flowreader::to_json(r.blocks).dump();
    (void)qbl::flowreader::to_json(r.content->header_footer()).dump();
  } catch (const qbl::userfaults::NotReady &) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  run(in);
  run("<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">"
      "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:v=\"urn:schemas-microsoft-com:vml\"><w:body>" +
      in + "</w:body></w:document></pkg:xmlData></pkg:part></pkg:package>");
  return 0;
}
