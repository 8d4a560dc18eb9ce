#pragma once
// libxml2 with the safe defaults every reader of outside XML uses: no document type declaration
// (a DTD is where entities come from, and no part of an office package holds one), no entity
// expansion, no network. Owner types, element search by namespace and local name, and
// serialisation of a subtree exactly as libxml2 writes it.
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"
#include "support/memaccount.h"

namespace qbl::xml {

// XML that does not parse; the text is libxml2's first message. Every parse below also refuses
// text that declares a DTD, with this error.
class XmlError : public errors::BadValueError {
public:
  using errors::BadValueError::BadValueError;
};

// XML text that would be longer than its reader allows once written as UTF-8.
class TooLong : public XmlError {
public:
  using XmlError::XmlError;
};

// The XML text of a file in UTF-8 when it is in another encoding: read in the one its
// byte-order mark or declaration names (any the C library converts), with a declaration that
// names UTF-8 and no mark; nothing when the text is in UTF-8 already (by its mark, its
// declaration, or neither). XmlError when that encoding cannot be read or the bytes are not in
// it; TooLong past max_bytes. The parses below read their text as UTF-8.
std::optional<std::string> as_utf8(std::string_view text, std::size_t max_bytes = SIZE_MAX);
// True when the UTF-8 text holds only characters an XML 1.0 document can carry (no control
// characters but tab and line ends, no surrogates, no U+FFFE or U+FFFF).
bool carries(std::string_view utf8);

// True when the text holds a document type declaration where a parser reads one: before its
// first element, past any declaration, processing instructions, comments and stray text.
bool declares_dtd(std::string_view text);

// Frees the tree and gives back the bytes its parse reserved from the memory account.
void free_doc(xmlDoc *d);
struct DocFree {
  void operator()(xmlDoc *d) const { free_doc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Every parse below reserves the tree it makes from the memory account, charged to the
// thread's memaccount::Scope (a job of its own without one), checked as the tree grows: past
// the job's share the parse stops with memaccount::OverShareError, and AccountFullError when
// no room came in time. The tree's bytes stay held until it is freed.

// While one lives, what libxml2 allocates on this thread (a pull reader's nodes, a tree built
// by hand) is charged to the scope's job at each settle(), which throws as a parse would.
class Charged {
public:
  explicit Charged(memaccount::Job &job);
  Charged(const Charged &) = delete;
  Charged &operator=(const Charged &) = delete;
  ~Charged();
  void settle();
  // Settles the innermost one living on this thread; nothing without one. For a walk that
  // grows libxml2's trees away from the code that began the charge.
  static void settle_current();
  // Bytes allocated less freed since it began, and bytes reserved for them so far.
  long long counted() const { return counted_; }
  std::size_t reserved() const { return reserved_; }

private:
  memaccount::Job &job_;
  long long counted_ = 0;
  std::size_t reserved_ = 0;
  Charged *previous_;
  friend struct Hooks;
};

// Well-formed XML or XmlError.
DocPtr parse_strict(std::string_view text);
// The same without libxml2's limits on very long text, lookahead and deep trees, which refuse
// some well-formed documents past 10 MB: for a caller that bounds its text itself.
DocPtr parse_strict_unbounded(std::string_view text);
// What parse_strict would throw for the text, found without making its tree.
void check_strict(std::string_view text);
// libxml2's recovering parse, with its limits (and its check on entity amplification); null
// only when nothing is left. A DTD is refused (XmlError), not recovered from.
DocPtr parse_recover(std::string_view text);
// The same with the limits on very long text and deep trees lifted, for a caller that bounds
// its text itself.
DocPtr parse_recover_unbounded(std::string_view text);
// A new empty document.
DocPtr new_doc();

struct ReaderFree {
  void operator()(xmlTextReader *r) const { xmlFreeTextReader(r); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderFree>;
// A pull reader over the text with parse_strict's options, for documents too big to hold as
// one tree; it stops (-1) at the first error and prints nothing; null when libxml2 cannot start
// one. Text that declares a DTD is refused (XmlError). The text must outlive it.
ReaderPtr read_strict(std::string_view text);

// Namespace URI of a node ("" when none) and its local name.
std::string_view ns_of(const xmlNode *n);
std::string_view local_name(const xmlNode *n);
// True for an element with this namespace URI and local name.
bool is(const xmlNode *n, std::string_view ns, std::string_view local);

// Element children, in order; all, or those with the namespace and local name.
std::vector<xmlNode *> children(const xmlNode *n);
std::vector<xmlNode *> children(const xmlNode *n, std::string_view ns, std::string_view local);
xmlNode *first_child(const xmlNode *n, std::string_view ns, std::string_view local);
// Descendant elements in document order (iterative, any depth).
std::vector<xmlNode *> descendants(const xmlNode *n, std::string_view ns, std::string_view local);

// Attribute by local name in a namespace (ns "" = no namespace); nullopt when absent.
std::optional<std::string> attr(const xmlNode *n, std::string_view local, std::string_view ns = {});
// Concatenated text of the node and its descendants.
std::string text(const xmlNode *n);

// The subtree as libxml2 writes it: no declaration, no indentation, raw UTF-8.
std::string serialize(const xmlNode *n);
// The whole document, with or without the XML declaration.
std::string serialize_doc(const xmlDoc *d, bool declaration = true);

} // namespace qbl::xml
