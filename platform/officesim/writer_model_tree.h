#pragma once
// The tree helpers the writer's document model shares between its reading and its edits: names
// of the parts' namespaces, tests of elements, text of an element, run properties in their
// order. Internal to writer_model*.cpp.
#include "platform/officesim/treeedits.h"
#include "platform/officesim/writer_model.h"
#include "support/text.h"
#include "support/xml.h"

#include <libxml/tree.h>

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>

namespace qbl::officesim::detail::modeltree {

// Tests: every edit's reading of a region is checked against a reading of the whole.
extern std::atomic<bool> checking_rereads;
constexpr const char *WP_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char *V_NS = "urn:schemas-microsoft-com:vml";
constexpr const char *PKG_NS = "http://schemas.microsoft.com/office/2006/xmlPackage";
constexpr const char *MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char *A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";

inline bool is_w(const xmlNode *n, std::string_view local) { return xml::is(n, W_NS, local); }
inline bool is_m(const xmlNode *n, std::string_view local) { return xml::is(n, M_NS, local); }
inline bool is_element(const xmlNode *n) { return n && n->type == XML_ELEMENT_NODE; }

inline std::u32string text_of(const xmlNode *n) { return text::decode(xml::text(n)); }

// A fresh element of a fragment (no change of the document records it).
inline void set_text_of(xmlNode *n, const std::u32string &s) {
  xmlNodeSetContent(n, nullptr);
  xmlNodeAddContent(n, BAD_CAST text::encode(s).c_str()); // escapes as it adds
  xmlNodeSetSpacePreserve(n, 1);
}

// The same for an element of the document, recorded as edits of its children.
inline void set_text_of(treeedits::History &h, xmlNode *n, const std::u32string &s) {
  while (n->children)
    h.unlink(n->children);
  xmlNode *t = xmlNewDocText(n->doc, BAD_CAST text::encode(s).c_str()); // escaped when written
  if (!t)
    throw std::bad_alloc();
  h.link(t, n, nullptr);
  h.set_attr(n, xmlSearchNsByHref(n->doc, n, XML_XML_NAMESPACE), "space", "preserve");
}

inline xmlNs *w_ns(xmlNode *at) {
  if (xmlNs *ns = xmlSearchNsByHref(at->doc, at, BAD_CAST W_NS))
    return ns;
  return xmlNewNs(xmlDocGetRootElement(at->doc), BAD_CAST W_NS, BAD_CAST "w");
}

// Of a fragment; the document's nodes go out through the history of its changes.
inline void free_node(xmlNode *n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// A copy of a node of another document, placed and using the namespaces it finds there.
inline xmlNode *graft(treeedits::History &h, xmlNode *parent, xmlNode *before, const xmlNode *src) {
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(src), parent->doc, 1);
  if (!copy)
    throw std::bad_alloc();
  h.link(copy, parent, before);
  xmlReconciliateNs(parent->doc, copy);
  keptxml::drop_repeated_namespaces(copy);
  return copy;
}

// The first child that is neither w:pPr (of a paragraph) nor w:rPr / m:rPr (of a run).
inline xmlNode *first_content(xmlNode *n) {
  for (xmlNode *c = n->children; c; c = c->next)
    if (is_element(c) && !is_w(c, "pPr") && !is_w(c, "rPr") && !is_m(c, "rPr"))
      return c;
  return nullptr;
}

inline xmlNode *ancestor(xmlNode *n, std::string_view local) {
  for (; n; n = n->parent)
    if (is_w(n, local))
      return n;
  return nullptr;
}

// The run properties of a run (w:r or m:r), made when it has none.
inline xmlNode *run_properties(treeedits::History &h, xmlNode *run) {
  if (xmlNode *rpr = xml::first_child(run, W_NS, "rPr"))
    return rpr;
  xmlNode *rpr = xmlNewNode(w_ns(run), BAD_CAST "rPr");
  xmlNode *after = xml::first_child(run, M_NS, "rPr");
  h.link(rpr, run, after ? after->next : run->children);
  return rpr;
}

// The order of w:rPr's children the schema fixes; a property is put where it belongs.
constexpr const char *RPR_ORDER[] = {"rStyle",
                                     "rFonts",
                                     "b",
                                     "bCs",
                                     "i",
                                     "iCs",
                                     "caps",
                                     "smallCaps",
                                     "strike",
                                     "dstrike",
                                     "outline",
                                     "shadow",
                                     "emboss",
                                     "imprint",
                                     "noProof",
                                     "snapToGrid",
                                     "vanish",
                                     "webHidden",
                                     "color",
                                     "spacing",
                                     "w",
                                     "kern",
                                     "position",
                                     "sz",
                                     "szCs",
                                     "highlight",
                                     "u",
                                     "effect",
                                     "bdr",
                                     "shd",
                                     "fitText",
                                     "vertAlign",
                                     "rtl",
                                     "cs",
                                     "em",
                                     "lang",
                                     "eastAsianLayout",
                                     "specVanish",
                                     "oMath"};

inline int rpr_rank(std::string_view local) {
  for (std::size_t i = 0; i < std::size(RPR_ORDER); ++i)
    if (local == RPR_ORDER[i])
      return static_cast<int>(i);
  return static_cast<int>(std::size(RPR_ORDER));
}

// The property element of rpr, made in its place when absent.
inline xmlNode *rpr_child(treeedits::History &h, xmlNode *rpr, const char *local) {
  if (xmlNode *c = xml::first_child(rpr, W_NS, local))
    return c;
  xmlNode *c = xmlNewNode(w_ns(rpr), BAD_CAST local);
  const int rank = rpr_rank(local);
  xmlNode *k = rpr->children;
  while (k && !(is_element(k) && rpr_rank(xml::local_name(k)) > rank))
    k = k->next;
  h.link(c, rpr, k);
  return c;
}

inline void set_w_attr(treeedits::History &h, xmlNode *n, const char *name,
                       const std::string &value) {
  h.set_attr(n, w_ns(n), name, value.c_str());
}

inline double size_of(const xmlNode *rpr, double fallback) {
  if (!rpr)
    return fallback;
  if (auto *sz = xml::first_child(rpr, W_NS, "sz"))
    if (auto v = xml::attr(sz, "val", W_NS)) {
      char *end = nullptr;
      double half = std::strtod(v->c_str(), &end);
      if (end != v->c_str() && std::isfinite(half) && half > 0)
        return half / 2.0;
    }
  return fallback;
}

inline std::string font_of(const xmlNode *rpr, std::string fallback) {
  if (rpr)
    if (auto *f = xml::first_child(rpr, W_NS, "rFonts"))
      if (auto v = xml::attr(f, "ascii", W_NS))
        return *v;
  return fallback;
}

// The body's section properties: its last element in any document a writer made, found from
// the end so a long body is not walked for it.
inline xmlNode *section_of(xmlNode *body) {
  for (xmlNode *c = body->last; c; c = c->prev)
    if (is_element(c))
      return is_w(c, "sectPr") ? c : xml::first_child(body, W_NS, "sectPr");
  return nullptr;
}

inline const xmlNode *document_root(const xmlDoc *doc) {
  const xmlNode *root = xmlDocGetRootElement(doc);
  if (!root || !is_w(root, "document"))
    throw errors::BadValueError("not a WordprocessingML document");
  return root;
}

// Display equations become inline ones: each m:oMathPara gives way to its m:oMath children.
inline void unwrap_display(xmlNode *n) {
  std::vector<xmlNode *> paras = xml::descendants(n, M_NS, "oMathPara");
  for (xmlNode *para : paras) {
    for (xmlNode *om : xml::children(para, M_NS, "oMath")) {
      xmlUnlinkNode(om);
      xmlAddPrevSibling(para, om);
    }
    free_node(para);
  }
}

inline std::string serialize_standalone(const xmlNode *n) {
  auto doc = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(n), doc.get(), 1);
  xmlDocSetRootElement(doc.get(), copy);
  xmlReconciliateNs(doc.get(), copy);
  return xml::serialize(copy);
}

constexpr const char *BLANK =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body><w:p/>"
    "</w:body></w:document>";

} // namespace qbl::officesim::detail::modeltree
