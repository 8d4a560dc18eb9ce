/*
 * Copies the entries of a .docx, in archive order, into one flat-OPC string, choosing XML or
 * base64 by the entry's extension. Directories and the content-type list are left out.
 */
#include "docmirror/tests/docx_flat.h"

#include "support/zipfile.h"

#include <memory>
#include <stdexcept>

#include "support/base64.h"

namespace qbl::flowreader::testing {

namespace {
bool ends_with(const std::string &s, const std::string &tail) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

std::string docx_to_flat_opc(const std::string &path) {
  qbl::zipfile::Reader z(path);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  for (std::size_t i = 0; i < z.size(); ++i) {
    const std::string &name = z.name(i);
    if (name == "[Content_Types].xml" || ends_with(name, "/"))
      continue;
    std::string data = z.read(i);
    out += "<pkg:part pkg:name=\"/" + name + "\">";
    if (ends_with(name, ".xml") || ends_with(name, ".rels")) {
      // An XML declaration may stand only at the very start of a document, so it is cut before the
      // part is nested.
      if (data.rfind("<?xml", 0) == 0)
        data.erase(0, data.find("?>") + 2);
      out += "<pkg:xmlData>" + data + "</pkg:xmlData>";
    } else {
      out += "<pkg:binaryData>" + base64::encode(data) + "</pkg:binaryData>";
    }
    out += "</pkg:part>";
  }
  return out + "</pkg:package>";
}

} // namespace qbl::flowreader::testing
