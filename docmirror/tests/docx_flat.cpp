#include "docmirror/tests/docx_flat.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

#include "support/base64.h"

namespace qbl::flowreader::testing {

namespace {
struct ZipClose {
  void operator()(zip_t *z) const { zip_discard(z); }
};
struct FileClose {
  void operator()(zip_file_t *f) const { zip_fclose(f); }
};

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

std::string docx_to_flat_opc(const std::string &path) {
  int err = 0;
  std::unique_ptr<zip_t, ZipClose> z(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!z)
    throw std::runtime_error("cannot open " + path);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(z.get(), i, 0);
    if (name == "[Content_Types].xml" || ends_with(name, "/"))
      continue;
    zip_stat_t st;
    zip_stat_index(z.get(), i, 0, &st);
    std::unique_ptr<zip_file_t, FileClose> f(zip_fopen_index(z.get(), i, 0));
    if (!f)
      throw std::runtime_error("cannot read " + name);
    std::string data(st.size, '\0');
    if (zip_fread(f.get(), data.data(), st.size) != static_cast<zip_int64_t>(st.size))
      throw std::runtime_error("short read of " + name);
    out += "<pkg:part pkg:name=\"/" + name + "\">";
    if (ends_with(name, ".xml") || ends_with(name, ".rels")) {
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
