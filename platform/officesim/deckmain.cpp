#include "platform/officesim/deckmain.h"

#include <libxml/xmlreader.h>

#include <utility>

namespace qbl::officesim::deckmain {
namespace {

constexpr std::string_view P = "http://schemas.openxmlformats.org/presentationml/2006/main";

std::string last_error() {
  const xmlError *e = xmlGetLastError();
  std::string msg = e && e->message ? e->message : "malformed XML";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
    msg.pop_back();
  return msg;
}

std::string_view text_of(const xmlChar *s) {
  return s ? std::string_view(reinterpret_cast<const char *>(s)) : std::string_view();
}

// Whether the reader stands on an element child of the root of that name, of the presentation
// namespace when ns (the slides' styles find their defaults by name alone).
bool at_child(xmlTextReader *r, std::string_view local, bool ns) {
  return xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(r) == 1 &&
         text_of(xmlTextReaderConstLocalName(r)) == local &&
         (!ns || text_of(xmlTextReaderConstNamespaceUri(r)) == P);
}

std::optional<std::string> attribute(xmlTextReader *r, const char *name) {
  xmlChar *v = xmlTextReaderGetAttribute(r, BAD_CAST name);
  if (!v)
    return std::nullopt;
  std::string out(reinterpret_cast<const char *>(v));
  xmlFree(v);
  return out;
}

} // namespace

SlideSize slide_size(std::string_view part) {
  xml::ReaderPtr r = xml::read_strict(part);
  if (!r)
    throw xml::XmlError("malformed XML");
  SlideSize size;
  bool seen = false;
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1)
    if (!seen && at_child(r.get(), "sldSz", true)) {
      seen = true;
      size = {attribute(r.get(), "cx"), attribute(r.get(), "cy")};
    }
  if (rc != 0)
    throw xml::XmlError(last_error());
  return size;
}

xml::DocPtr text_defaults(std::string_view part) {
  xml::ReaderPtr r = xml::read_strict(part);
  if (!r)
    return nullptr;
  xml::DocPtr out = xml::new_doc();
  xmlNode *root = nullptr;
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1) {
    if (!root && xmlTextReaderNodeType(r.get()) == XML_READER_TYPE_ELEMENT &&
        xmlTextReaderDepth(r.get()) == 0) {
      // the root alone: its namespaces and attributes, none of its children
      root = xmlDocCopyNode(xmlTextReaderCurrentNode(r.get()), out.get(), 2);
      if (!root)
        return nullptr;
      xmlDocSetRootElement(out.get(), root);
    } else if (root && !root->children && at_child(r.get(), "defaultTextStyle", false)) {
      xmlNode *style = xmlTextReaderExpand(r.get());
      xmlNode *copy = style ? xmlDocCopyNode(style, out.get(), 1) : nullptr;
      if (!copy)
        return nullptr;
      xmlAddChild(root, copy);
      xmlReconciliateNs(out.get(), root);
      // the rest is read through too, so a part that breaks later gives no defaults, as its
      // tree would give none
      rc = xmlTextReaderNext(r.get());
      while (rc == 1)
        rc = xmlTextReaderRead(r.get());
      break;
    }
  }
  if (rc != 0 || !root)
    return nullptr;
  return out;
}

} // namespace qbl::officesim::deckmain
