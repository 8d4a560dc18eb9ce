#include "platform/officesim/packageread.h"

#include "support/text.h"
#include "support/xml.h"

#include <libxml/xmlreader.h>

#include <new>
#include <unordered_set>

namespace qbl::officesim::packageread {

bool is_xml(std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

void check_names(const zipfile::Reader &package) {
  std::unordered_set<std::string_view> names;
  names.reserve(package.size());
  for (std::size_t i = 0; i < package.size(); ++i)
    if (!names.insert(package.name(i)).second)
      throw zipfile::BadPackage(package.path(), "two entries named " + package.name(i));
}

zipfile::Member read(zipfile::Reader &package, std::size_t index, std::uint64_t budget,
                     std::string *original) {
  zipfile::Member m = package.read_member(index, budget);
  if (is_xml(m.name)) {
    std::optional<std::string> utf8;
    try {
      utf8 = xml::as_utf8(m.data, budget);
    } catch (const xml::TooLong &) {
      throw zipfile::TooLarge(package.path(), m.name + " is more than " + std::to_string(budget) +
                                                  " bytes as UTF-8");
    } catch (const xml::XmlError &e) {
      throw zipfile::BadPackage(package.path(), m.name + ": " + e.what());
    }
    if (utf8) {
      if (original)
        *original = std::move(m.data);
      m.data = std::move(*utf8);
    }
  }
  if (is_xml(m.name) && xml::declares_dtd(m.data))
    throw zipfile::BadPackage(package.path(), m.name + " declares a document type");
  if (budget <= XML_PART_BYTES)
    check_part(package, m);
  return m;
}

std::string rels_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : part.substr(0, slash + 1);
  return std::string(folder) + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

void check_part(const zipfile::Reader &package, const zipfile::Member &part) {
  if (!is_xml(part.name))
    return;
  if (!text::valid(part.data)) // read as UTF-8, by its declaration or once converted
    throw zipfile::BadPackage(package.path(), part.name + " is not UTF-8");
  xml::ReaderPtr r = xml::read_strict(part.data);
  if (!r)
    throw std::bad_alloc();
  // An error the reader goes on past counts too: a prefix the part does not declare would
  // take the package document's.
  bool failed = false;
  xmlTextReaderSetStructuredErrorHandler(
      r.get(),
      [](void *flag, xmlErrorPtr e) {
        if (e && e->level >= XML_ERR_ERROR)
          *static_cast<bool *>(flag) = true;
      },
      &failed);
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1 && !failed)
    ;
  if (rc != 0 || failed)
    throw zipfile::BadPackage(package.path(), part.name + " is not well-formed");
}

} // namespace qbl::officesim::packageread
