/*
 * Reads parts of a package into the one form the rest of the program works with: UTF-8 text using
 * the transitional namespace names. read inflates a member, converts its encoding, recasts strict
 * names, refuses document types and then has check_part stream the result through libxml2; each
 * step relies on the one before. Both directions of renaming run through recast and its FORMS
 * table, so a part can be turned back when it is saved. What the package gets wrong is reported as
 * zipfile::BadPackage or zipfile::TooLarge with its path.
 */
#include "platform/officesim/packageread.h"

#include "support/text.h"
#include "support/xml.h"

#include <libxml/xmlreader.h>

#include <new>
#include <unordered_set>

namespace qbl::officesim::packageread {

// The match is case-sensitive, and a part that fails it skips the conversion, document type and
// well-formedness checks.
bool is_xml(std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

void check_names(const zipfile::Reader &package) {
  // The set holds views, so the names must stay in place in the reader while this runs. Names are
  // compared byte for byte.
  std::unordered_set<std::string_view> names;
  names.reserve(package.size());
  for (std::size_t i = 0; i < package.size(); ++i)
    if (!names.insert(package.name(i)).second)
      throw zipfile::BadPackage(package.path(), "two entries named " + package.name(i));
}

namespace {

// The strict form's names and the transitional form's, longest first where one begins another.
constexpr std::pair<std::string_view, std::string_view> FORMS[] = {
    {"http://purl.oclc.org/ooxml/officeDocument/relationships/extendedProperties",
     "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships/customProperties",
     "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships",
     "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
    {"http://purl.oclc.org/ooxml/officeDocument/extendedProperties",
     "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"},
    {"http://purl.oclc.org/ooxml/officeDocument/customProperties",
     "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties"},
    {"http://purl.oclc.org/ooxml/officeDocument/docPropsVTypes",
     "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"},
    {"http://purl.oclc.org/ooxml/officeDocument/customXml",
     "http://schemas.openxmlformats.org/officeDocument/2006/customXml"},
    {"http://purl.oclc.org/ooxml/officeDocument/bibliography",
     "http://schemas.openxmlformats.org/officeDocument/2006/bibliography"},
    {"http://purl.oclc.org/ooxml/officeDocument/sharedTypes",
     "http://schemas.openxmlformats.org/officeDocument/2006/sharedTypes"},
    {"http://purl.oclc.org/ooxml/officeDocument/math",
     "http://schemas.openxmlformats.org/officeDocument/2006/math"},
    {"http://purl.oclc.org/ooxml/wordprocessingml/main",
     "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
    {"http://purl.oclc.org/ooxml/presentationml/main",
     "http://schemas.openxmlformats.org/presentationml/2006/main"},
    {"http://purl.oclc.org/ooxml/spreadsheetml/main",
     "http://schemas.openxmlformats.org/spreadsheetml/2006/main"},
    {"http://purl.oclc.org/ooxml/schemaLibrary/main",
     "http://schemas.openxmlformats.org/schemaLibrary/2006/main"},
    {"http://purl.oclc.org/ooxml/drawingml/main",
     "http://schemas.openxmlformats.org/drawingml/2006/main"},
    {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing",
     "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"},
    {"http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing",
     "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"},
    {"http://purl.oclc.org/ooxml/drawingml/picture",
     "http://schemas.openxmlformats.org/drawingml/2006/picture"},
    {"http://purl.oclc.org/ooxml/drawingml/chartDrawing",
     "http://schemas.openxmlformats.org/drawingml/2006/chartDrawing"},
    {"http://purl.oclc.org/ooxml/drawingml/chart",
     "http://schemas.openxmlformats.org/drawingml/2006/chart"},
    {"http://purl.oclc.org/ooxml/drawingml/diagram",
     "http://schemas.openxmlformats.org/drawingml/2006/diagram"},
    {"http://purl.oclc.org/ooxml/drawingml/lockedCanvas",
     "http://schemas.openxmlformats.org/drawingml/2006/lockedCanvas"},
    {"http://purl.oclc.org/ooxml/drawingml/compatibility",
     "http://schemas.openxmlformats.org/drawingml/2006/compatibility"},
};

// The names of one form in the tags of the text (a quoted value that is the name, or begins
// with it and a "/" as a relationship type does) given in the other form; text outside tags is
// the user's and stays as it is.
std::string recast(std::string_view xml, bool to_transitional) {
  std::string out;
  // Transitional names are longer than strict ones, hence the spare sixteenth.
  out.reserve(xml.size() + xml.size() / 16);
  bool in_tag = false;
  char quote = 0;
  for (std::size_t i = 0; i < xml.size();) {
    const char c = xml[i];
    // Inside a quoted value only the same quote mark ends it, so a > or the other kind of quote
    // there does not change the state.
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (xml[i - 1] == quote) { // the value's first character
        bool done = false;
        // The first match wins, so the table's order matters: were the plain relationships entry
        // tried first, a type ending in relationships/extendedProperties would match it by the
        // slash and never become extended-properties.
        for (const auto &[strict, transitional] : FORMS) {
          const std::string_view from = to_transitional ? strict : transitional;
          if (xml.substr(i, from.size()) != from || i + from.size() >= xml.size())
            continue;
          const char next = xml[i + from.size()];
          // The name must end here or go on with a slash, so a longer name that merely begins
          // alike is left alone. For a type ending in relationships/image only the part before
          // /image is replaced, and the rest is copied by the next rounds.
          if (next != quote && next != '/')
            continue;
          out += to_transitional ? transitional : strict;
          i += from.size();
          done = true;
          break;
        }
        if (done)
          continue;
      }
    } else if (in_tag && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    }
    out += c;
    ++i;
  }
  return out;
}

} // namespace

bool is_strict(std::string_view xml) {
  // The common beginning finds the candidates, and the table decides: an address under it that
  // begins with none of the listed names does not count.
  for (std::size_t at = xml.find("http://purl.oclc.org/ooxml/"); at != std::string_view::npos;
       at = xml.find("http://purl.oclc.org/ooxml/", at + 1))
    for (const auto &[strict, transitional] : FORMS)
      if (xml.substr(at, strict.size()) == strict)
        return true;
  return false;
}

std::string as_transitional(std::string_view xml) { return recast(xml, true); }

std::string as_strict(std::string_view xml) { return recast(xml, false); }

std::string as_held(const std::string &own) {
  // Without a conversion the bytes are taken as they are. This mirrors the steps of read but
  // checks nothing, and what as_utf8 throws goes on to the caller.
  std::string utf8 = xml::as_utf8(own).value_or(own);
  return is_strict(utf8) ? as_transitional(utf8) : utf8;
}

zipfile::Member read(zipfile::Reader &package, std::size_t index, std::uint64_t budget,
                     std::string *original, bool *strict) {
  zipfile::Member m = package.read_member(index, budget);
  if (is_xml(m.name)) {
    std::optional<std::string> utf8;
    try {
      // The budget is applied again because text can grow when it becomes UTF-8.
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
    if (is_strict(m.data)) {
      // If the encoding was converted, original already has the file's own bytes and must not be
      // overwritten with the UTF-8 text. The caller therefore has to hand over an empty string.
      if (original && original->empty())
        *original = m.data;
      if (strict)
        *strict = true;
      m.data = as_transitional(m.data);
    }
  }
  // Done after the conversion, so that a declaration in another encoding is looked for in UTF-8
  // text.
  if (is_xml(m.name) && xml::declares_dtd(m.data))
    throw zipfile::BadPackage(package.path(), m.name + " declares a document type");
  // The budget asked for decides, not the part's size: a caller reading with a larger one, as for
  // the main part, gets it without this check.
  if (budget <= XML_PART_BYTES)
    check_part(package, m);
  return m;
}

std::string rels_of(std::string_view part) {
  // Without a slash the folder is empty: a.xml gives _rels/a.xml.rels, and an empty name gives
  // _rels/.rels, the package's own relationships.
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
  // Set before the first read, so that no error goes by unseen. Warnings are below this level and
  // do not count.
  xmlTextReaderSetStructuredErrorHandler(
      r.get(),
      [](void *flag, xmlErrorPtr e) {
        if (e && e->level >= XML_ERR_ERROR)
          *static_cast<bool *>(flag) = true;
      },
      &failed);
  int rc;
  // Read returns 1 for each node, 0 at the end and a negative value on failure. Only a 0 with no
  // error reported on the way passes.
  while ((rc = xmlTextReaderRead(r.get())) == 1 && !failed)
    ;
  if (rc != 0 || failed)
    throw zipfile::BadPackage(package.path(), part.name + " is not well-formed");
}

} // namespace qbl::officesim::packageread
