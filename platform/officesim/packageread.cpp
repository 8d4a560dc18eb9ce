#include "platform/officesim/packageread.h"

#include "support/xml.h"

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

zipfile::Member read(zipfile::Reader &package, std::size_t index, std::uint64_t budget) {
  zipfile::Member m = package.read_member(index, budget);
  if (is_xml(m.name) && xml::declares_dtd(m.data))
    throw zipfile::BadPackage(package.path(), m.name + " declares a document type");
  return m;
}

} // namespace qbl::officesim::packageread
