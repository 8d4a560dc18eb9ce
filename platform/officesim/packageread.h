#pragma once
// A user's package as the simulated programs read it, the writer and the presentation program
// alike: each part they read whole within the budget of its kind, by the size the package
// records, before any of it is inflated (the package reader stops a part that inflates past
// that), and no XML part that declares a DTD, the one place a part's entities could come from.
#include "support/zipfile.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qbl::officesim::packageread {

// The document's body, which the writer holds in a compact model of its own.
inline constexpr std::uint64_t MAIN_PART_BYTES = 64u << 20;
// Any other XML part: the programs hold it as text and read it as a tree where they draw it,
// and so does the document mirror, at some twenty to thirty-five times its size. Past any
// styles, numbering, notes or slide a real document holds.
inline constexpr std::uint64_t XML_PART_BYTES = 8u << 20;
// All the XML parts the writer holds as text besides the main one, together: it hands them to
// the document mirror in one text, which holds them again while it reads. Counted by the sizes
// the package records, before any is inflated; past what the parts of any real document add up to.
inline constexpr std::uint64_t HELD_XML_BYTES = 64u << 20;
// A media part the writer reads whole; of a larger one only its head, which says it is no
// picture a document shows.
inline constexpr std::uint64_t MEDIA_PART_BYTES = 32u << 20;

// A part the programs read as XML, by its name.
bool is_xml(std::string_view name);

// zipfile::BadPackage when two entries of the package have one name: which one a program takes
// is anyone's guess, and no save could write both back.
void check_names(const zipfile::Reader &package);

// The member read whole: zipfile::TooLarge past the budget, zipfile::BadPackage when it does not
// inflate as recorded, when it is XML that declares a DTD, or when an XML part held as text
// (within XML_PART_BYTES) is not well-formed on its own. An XML part in another encoding than
// UTF-8 is given as UTF-8 (xml::as_utf8, within the budget), and its own bytes go to
// `original` when one is handed over; BadPackage when they do not read in it. A part in the
// strict form is given in the transitional form, its own bytes in `original` too, and `strict`
// set when one is handed over.
zipfile::Member read(zipfile::Reader &package, std::size_t index, std::uint64_t budget,
                     std::string *original = nullptr, bool *strict = nullptr);

// The strict form of the format (ISO/IEC 29500 Strict) names its namespaces and relationship
// types otherwise, one for one: the programs read a part of it in the transitional form they
// know, and a save writes it back in the file's own form.
// Whether the XML declares or names one of the strict form's namespaces.
bool is_strict(std::string_view xml);
// The part with each strict name in its tags as the transitional form names it, and back.
std::string as_transitional(std::string_view xml);
std::string as_strict(std::string_view xml);
// A part's own bytes as the programs hold it: UTF-8, in the transitional form.
std::string as_held(const std::string &own);

// The relationships part of a part: word/_rels/document.xml.rels of word/document.xml.
std::string rels_of(std::string_view part);

// A part held as text is written into the package document the writer hands out (its flat
// XML) as it stands, so an XML part must be one well-formed piece of XML in UTF-8 with its
// prefixes declared: else the file is damaged (zipfile::BadPackage). Read without a tree. The
// main part is parsed strictly when it is read, so it is not checked here.
void check_part(const zipfile::Reader &package, const zipfile::Member &part);

} // namespace qbl::officesim::packageread
