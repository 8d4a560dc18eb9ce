#pragma once
// A part of a user's package held as a libxml2 tree that remembers the text it was read from:
// written back, every node that is still as it was read comes out byte for byte as it stood, so
// an edit changes the elements it touched and nothing else.
#include "support/xml.h"

#include <functional>
#include <memory>
#include <string>

namespace qbl::officesim::keptxml {

class Part {
public:
  Part() = default;
  Part(Part &&) = default;
  Part &operator=(Part &&) = default;
  // The text's tree; throws xml::XmlError for text that is not well-formed. unbounded: without
  // libxml2's limits for very large documents, for a caller that bounds the text itself.
  static Part parse(std::string text, bool unbounded = false);
  // A tree made in memory, with no text behind it.
  static Part adopt(xml::DocPtr doc);

  xmlDoc *doc() const { return doc_.get(); }
  xmlNode *root() const { return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }
  // The part as text: the source's bytes wherever the tree still holds what they say.
  std::string text() const;
  // A deep copy that still writes the source's bytes; pair sees each node with its copy.
  Part copy(const std::function<void(const xmlNode *, xmlNode *)> &pair = {}) const;
  // True when the tree was matched to its text (false for adopted trees and for text whose
  // nodes could not be told apart, which is then written as libxml2 sees it).
  bool kept() const;

  struct Source;

private:
  std::shared_ptr<const Source> src_;
  xml::DocPtr doc_;
};

// Removes the namespace declarations in node's subtree that repeat one already in scope above
// them, so a node copied in from elsewhere uses the declarations of the part it joined.
void drop_repeated_namespaces(xmlNode *node);

} // namespace qbl::officesim::keptxml
