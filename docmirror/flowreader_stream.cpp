// A well-formed package read without holding its body as one tree: a first pass copies out the
// parts the flow model reads (styles, numbering, the document's relationships), decodes the
// media and keeps the body's section properties, passing over every other part without making
// its tree; the header and footer the body names are copied by a pass of their own; the body is
// then read again one block at a time, each block's tree freed once its block is built.
#include <new>
#include <set>

#include "docmirror/flowreader_internal.h"
#include "foundation/userfaults.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/xml.h"

namespace qbl::flowreader {

using namespace detail;

namespace {

constexpr std::string_view DOCUMENT_PART = "/word/document.xml";

// The parts besides the document that the flow model always reads as trees.
bool read_always(std::string_view name) {
  return name == "/word/styles.xml" || name == "/word/numbering.xml" ||
         name == "/word/_rels/document.xml.rels";
}

// XML read between two checks of the trees' budget, in nodes.
constexpr int BUDGET_EVERY = 256;

// The reader's place; `rc` is the last move's result (1 moved, 0 at the end, -1 error).
struct Cursor {
  xmlTextReader *r;
  int rc = 1;

  int depth() const { return xmlTextReaderDepth(r); }
  bool at_element() const { return xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT; }
  bool empty() const { return xmlTextReaderIsEmptyElement(r) == 1; }
  xmlNode *node() const { return xmlTextReaderCurrentNode(r); }
  bool read() { return (rc = xmlTextReaderRead(r)) == 1; }
  // Past the node and everything inside it.
  bool skip() { return (rc = xmlTextReaderNext(r)) == 1; }
  // The node with everything inside it, read ahead; null on an error.
  xmlNode *expand() {
    xmlNode *n = xmlTextReaderExpand(r);
    if (!n)
      rc = -1;
    return n;
  }
  // On to the root element.
  bool to_root() {
    while (read())
      if (at_element())
        return true;
    return false;
  }
};

// Calls `each` with the reader on each child node of the element it is on; `each` leaves the
// reader past that child and returns false on an error. Ends past the element.
template <class F> bool each_child(Cursor &c, F &&each) {
  const int d = c.depth();
  if (c.empty())
    return c.read() || c.rc == 0;
  if (!c.read())
    return false;
  while (c.rc == 1 && c.depth() > d)
    if (!each())
      return false;
  if (c.rc != 1)
    return false;
  return c.read() || c.rc == 0;
}

// Moves into the element the reader is on, to its first child that `want` accepts.
template <class F> bool enter(Cursor &c, F &&want) {
  const int d = c.depth();
  if (c.empty() || !c.read())
    return false;
  while (c.rc == 1 && c.depth() > d) {
    if (want())
      return true;
    c.skip();
  }
  return false;
}

bool is_text(const xmlNode *n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

struct NodeFree {
  void operator()(xmlNode *n) const { xmlFreeNode(n); }
};
using NodePtr = std::unique_ptr<xmlNode, NodeFree>;

bool is_text_type(int type) {
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
         type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

// The first pass, filling a package from the reader.
struct FirstPass {
  Cursor &c;
  Package &pkg;
  xmlDoc *doc;
  // The parts to copy on a later pass (the header and footer); null on the first pass.
  const std::set<std::string> *wanted = nullptr;
  // The XML text of the parts copied so far, against MAX_PART_TREE_BYTES.
  long long tree_bytes = 0;
  PartIndex index{pkg};

  bool copies(std::string_view name) const {
    return wanted ? wanted->count(std::string(name)) > 0 : read_always(name);
  }

  // The tree being copied has read the text since `from`: counted as it grows.
  void count(long long from) {
    const long long at = xmlTextReaderByteConsumed(c.r);
    if (at > from && tree_bytes + (at - from) > static_cast<long long>(MAX_PART_TREE_BYTES))
      too_large();
  }

  // `extended` as xmlDocCopyNode takes it: 1 the whole subtree, 2 the element alone.
  xmlNode *copy(const xmlNode *n, int extended) {
    xmlNode *out = xmlDocCopyNode(const_cast<xmlNode *>(n), doc, extended);
    if (!out)
      throw std::bad_alloc();
    return out;
  }

  bool package() {
    int ordinal = 0;
    return each_child(c, [&] {
      if (!c.at_element() || !xml::is(c.node(), PKG, "part"))
        return c.skip() || c.rc == 0;
      return part(ordinal++);
    });
  }

  // Reads the text of the pkg:binaryData element the reader is on, from the reader's own text
  // nodes so a picture is never copied as text, and moves past it.
  bool binary_data(MediaText &text) {
    bool before_elements = true;
    return each_child(c, [&] {
      const int type = xmlTextReaderNodeType(c.r);
      if (type == XML_READER_TYPE_ELEMENT)
        before_elements = false;
      else if (before_elements && is_text_type(type))
        if (const xmlChar *v = xmlTextReaderConstValue(c.r))
          text.feed(reinterpret_cast<const char *>(v));
      return c.skip() || c.rc == 0;
    });
  }

  // A part is walked, not expanded: its first pkg:binaryData, when it holds text, makes it a
  // media part; else the root of its first pkg:xmlData is kept.
  bool part(int ordinal) {
    std::string name = attr(c.node(), "name", PKG).value_or("");
    if (wanted && !wanted->count(name))
      return c.skip() || c.rc == 0;
    if (name == DOCUMENT_PART)
      return document_part(name, ordinal);
    bool bin_seen = false, xml_seen = false;
    MediaText bin(name);
    NodePtr root;
    bool ok = each_child(c, [&] {
      if (c.at_element() && !bin_seen && xml::is(c.node(), PKG, "binaryData")) {
        bin_seen = true;
        return binary_data(bin);
      }
      if (c.at_element() && !xml_seen && xml::is(c.node(), PKG, "xmlData")) {
        xml_seen = true;
        // A part the model does not read is passed over: no tree is made of it.
        return copies(name) ? xml_root(root) : c.skip() || c.rc == 0;
      }
      return c.skip() || c.rc == 0;
    });
    if (!ok)
      return false;
    if (bin.any()) {
      if (!wanted) // a later pass finds the media indexed already
        index.decoded(name, bin.finish());
    } else if (root) {
      index.xml_part(name, xmlAddChild(pkg.root, root.release()));
    }
    return true;
  }

  // The root of the pkg:xmlData element the reader is on (its first child other than text),
  // copied as the reader reads it: the reader never holds the part's tree whole beside the copy.
  // Moves past the xmlData.
  bool xml_root(NodePtr &root) {
    return each_child(c, [&] {
      xmlNode *n = c.node();
      if (root || is_text(n))
        return c.skip() || c.rc == 0;
      if (n->type != XML_ELEMENT_NODE) {
        root.reset(copy(n, 1));
        return c.skip() || c.rc == 0;
      }
      return tree(root);
    });
  }

  // The element the reader is on with all it holds, copied node by node, and the reader past it.
  bool tree(NodePtr &out) {
    const int top = c.depth();
    const long long from = xmlTextReaderByteConsumed(c.r);
    out.reset(element(c.node(), nullptr));
    if (c.empty())
      return c.read() || c.rc == 0;
    xmlNode *at = out.get();
    int nodes = 0;
    while (c.read()) {
      if (++nodes == BUDGET_EVERY) {
        nodes = 0;
        count(from);
        xml::Charged::settle_current();
      }
      const int type = xmlTextReaderNodeType(c.r);
      if (type == XML_READER_TYPE_END_ELEMENT) {
        if (c.depth() == top) {
          const long long to = xmlTextReaderByteConsumed(c.r);
          count(from);
          tree_bytes += std::max(0LL, to - from);
          return c.read() || c.rc == 0;
        }
        at = at->parent;
      } else if (type == XML_READER_TYPE_ELEMENT) {
        xmlNode *el = element(c.node(), at);
        if (!c.empty())
          at = el;
      } else if (const xmlNode *n = c.node()) {
        xmlAddChild(at, copy(n, 1));
      }
    }
    return false;
  }

  // The element alone, with its namespace declarations and attributes, hung under parent (null:
  // the top of a copy); its names are resolved in the copy's own scope, so each declaration is
  // made once, where the source makes it, or at the top for one made above what is copied.
  xmlNode *element(const xmlNode *src, xmlNode *parent) {
    xmlNode *el = xmlNewDocNode(doc, nullptr, src->name, nullptr);
    if (!el)
      throw std::bad_alloc();
    for (const xmlNs *ns = src->nsDef; ns; ns = ns->next)
      xmlNewNs(el, ns->href, ns->prefix);
    if (parent)
      xmlAddChild(parent, el);
    auto scoped = [&](const xmlNs *ns) -> xmlNs * {
      if (!ns)
        return nullptr;
      xmlNs *found = xmlSearchNs(doc, el, ns->prefix);
      if (found && xmlStrEqual(found->href, ns->href))
        return found;
      xmlNs *made = found ? nullptr : xmlNewNs(out_top(el), ns->href, ns->prefix);
      return made ? made : xmlNewNs(el, ns->href, ns->prefix);
    };
    xmlSetNs(el, scoped(src->ns));
    for (const xmlAttr *a = src->properties; a; a = a->next) {
      xmlChar *v = xmlNodeListGetString(src->doc, a->children, 1);
      xmlNewNsProp(el, scoped(a->ns), a->name, v);
      xmlFree(v);
    }
    return el;
  }

  // The top of the copy a node hangs in.
  static xmlNode *out_top(xmlNode *n) {
    while (n->parent && n->parent->type == XML_ELEMENT_NODE)
      n = n->parent;
    return n;
  }

  // The document part is walked, not expanded: only its first xmlData's root element, its
  // body and the body's section properties are kept.
  bool document_part(const std::string &name, int ordinal) {
    bool bin_seen = false, xml_seen = false, binary = false;
    NodePtr kept;
    size_t blocks = 0;
    bool ok = each_child(c, [&] {
      if (c.at_element() && !bin_seen && xml::is(c.node(), PKG, "binaryData")) {
        bin_seen = true;
        MediaText bin(name);
        if (!binary_data(bin))
          return false;
        if (bin.any()) {
          binary = true;
          index.decoded(name, bin.finish());
        }
        return true;
      }
      if (c.at_element() && !xml_seen && xml::is(c.node(), PKG, "xmlData")) {
        xml_seen = true;
        return xml_data(kept, blocks);
      }
      return c.skip() || c.rc == 0;
    });
    if (!ok)
      return false;
    if (!binary && kept) {
      index.xml_part(name, xmlAddChild(pkg.root, kept.release()));
      pkg.body_part = ordinal;
      pkg.body_blocks = blocks;
    }
    return true;
  }

  bool xml_data(NodePtr &kept, size_t &blocks) {
    bool found = false;
    return each_child(c, [&] {
      xmlNode *n = c.node();
      if (found || is_text(n))
        return c.skip() || c.rc == 0;
      found = true;
      if (n->type != XML_ELEMENT_NODE) {
        xmlNode *whole = c.expand();
        if (!whole)
          return false;
        kept.reset(copy(whole, 1));
        return c.skip() || c.rc == 0;
      }
      kept.reset(copy(n, 2));
      return document_root(kept.get(), blocks);
    });
  }

  bool document_root(xmlNode *root, size_t &blocks) {
    bool body_seen = false;
    return each_child(c, [&] {
      if (!body_seen && c.at_element() && xml::is(c.node(), W, "body")) {
        body_seen = true;
        return body(xmlAddChild(root, copy(c.node(), 2)), blocks);
      }
      return c.skip() || c.rc == 0;
    });
  }

  // Section properties keep their place: those of the body itself as its children, those of
  // paragraphs one level further down, all in document order. Block-level elements are
  // counted as the second pass will meet them.
  bool body(xmlNode *kept_body, size_t &blocks) {
    const int b = c.depth();
    if (c.empty())
      return c.read() || c.rc == 0;
    int wrapped = b; // elements from the body down to this depth are all block wrappers
    c.read();
    while (c.rc == 1 && c.depth() > b) {
      if (!c.at_element()) {
        c.read();
        continue;
      }
      const int d = c.depth();
      wrapped = std::min(wrapped, d - 1);
      std::string_view name = _local(c.node());
      if (wrapped == d - 1) {
        if (_is_block_wrapper(name))
          wrapped = d;
        else if (name == "p" || name == "tbl")
          ++blocks;
      }
      if (!xml::is(c.node(), W, "sectPr")) {
        c.read();
        continue;
      }
      xmlNode *sect = c.expand();
      if (!sect)
        return false;
      xmlNode *holder = kept_body;
      if (d > b + 1)
        holder = xmlAddChild(kept_body, xmlNewDocNode(doc, nullptr, BAD_CAST "nested", nullptr));
      xmlAddChild(holder, copy(sect, 1));
      c.skip();
    }
    if (c.rc != 1)
      return false;
    return c.read() || c.rc == 0;
  }
};

} // namespace

namespace detail {

void too_large() {
  throw userfaults::NotReady("这份文档太大，平板上显示不了", "文档太大了，拆成几个小一点的文档再试",
                             "too_large");
}

void _stream_body(const Package &pkg, std::string_view xml,
                  const std::function<void(std::string_view, xmlNode *, int)> &each,
                  FieldContents &fields) {
  xml::ReaderPtr reader = xml::read_strict(xml);
  if (!reader)
    throw std::bad_alloc();
  Cursor c{reader.get()};
  int ordinal = 0;
  // The first pass found these; only a failure to allocate can lose them now.
  bool found =
      c.to_root() &&
      enter(c,
            [&] {
              return c.at_element() && xml::is(c.node(), PKG, "part") && ordinal++ == pkg.body_part;
            }) &&
      enter(c, [&] { return c.at_element() && xml::is(c.node(), PKG, "xmlData"); }) &&
      enter(c, [&] { return !is_text(c.node()); }) && c.at_element() &&
      enter(c, [&] { return c.at_element() && xml::is(c.node(), W, "body"); });
  if (!found) {
    if (c.rc == -1)
      throw xml::XmlError("文档正文第二遍读取失败");
    return;
  }
  const int b = c.depth();
  if (c.empty())
    return;
  c.read();
  // the depth of the content control of the table of contents being read, -1 outside one
  int contents_depth = -1, contents = 0;
  while (c.rc == 1 && c.depth() > b) {
    if (!c.at_element()) {
      c.read();
      continue;
    }
    if (contents_depth >= 0 && c.depth() <= contents_depth)
      contents_depth = -1;
    std::string_view name = _local(c.node());
    if (_is_block_wrapper(name)) {
      c.read();
      continue;
    }
    if (name == "sdtPr" && contents_depth < 0) {
      const int depth = c.depth();
      if (const xmlNode *pr = c.expand(); pr && _names_contents(pr)) {
        contents_depth = depth - 1;
        ++contents;
      }
    } else if (name == "p" || name == "tbl") {
      xmlNode *el = c.expand();
      if (!el)
        break;
      const int in_field = fields.of(el);
      each(name, el, contents_depth >= 0 ? contents : in_field);
      // The block's tree and what was made of it are charged before the next is read.
      xml::Charged::settle_current();
    }
    c.skip();
  }
  if (c.rc == -1)
    throw xml::XmlError("文档正文第二遍读取失败");
}

} // namespace detail

std::unique_ptr<Package> Package::without_body(std::string_view xml_text,
                                               const Services &services) {
  xml::ReaderPtr reader;
  try {
    reader = xml::read_strict(xml_text);
  } catch (const xml::XmlError &) {
    return nullptr; // the whole-tree read reports it
  }
  if (!reader)
    return nullptr;
  Cursor c{reader.get()};
  if (!c.to_root())
    return nullptr;
  std::unique_ptr<Package> pkg(new Package());
  pkg->doc_ = xml::new_doc();
  if (!pkg->doc_)
    throw std::bad_alloc();
  FirstPass pass{c, *pkg, pkg->doc_.get()};
  pkg->root = pass.copy(c.node(), 2);
  xmlDocSetRootElement(pkg->doc_.get(), pkg->root);
  if (!pass.package())
    return nullptr;
  // What follows the root must be well-formed too.
  while (c.rc == 1)
    c.read();
  if (c.rc != 0)
    return nullptr;
  pass.index.finish(services);
  // The header and footer the body shows, with their relationships, are named only now.
  std::set<std::string> shown;
  for (const char *ref : {"headerReference", "footerReference"})
    if (auto name = _header_footer_part(*pkg, ref); name && *name != DOCUMENT_PART) {
      const size_t slash = name->rfind('/');
      for (std::string part :
           {*name, name->substr(0, slash) + "/_rels/" + name->substr(slash + 1) + ".rels"})
        if (!pkg->part(part))
          shown.insert(std::move(part));
    }
  if (!shown.empty()) {
    xml::ReaderPtr again = xml::read_strict(xml_text);
    if (!again)
      throw std::bad_alloc();
    Cursor c2{again.get()};
    FirstPass more{c2, *pkg, pkg->doc_.get(), &shown, pass.tree_bytes};
    more.index.part_at = std::move(pass.index.part_at);
    more.index.bin_at = std::move(pass.index.bin_at);
    if (!c2.to_root() || !more.package())
      throw xml::XmlError("文档第二遍读取失败");
  }
  return pkg;
}

} // namespace qbl::flowreader
