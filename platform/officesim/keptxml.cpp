#include "platform/officesim/keptxml.h"

#include "support/memaccount.h"
#include "support/text.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qbl::officesim::keptxml {

// Where one node of the tree stood in the text, and what it held then. An element's start tag
// runs from begin to open_end, its end tag from close_begin to end; an empty-element tag has
// open_end == end. Every node of a document has one, so offsets are 32 bits: a text this
// reader keeps is shorter than 4 GiB.
struct Span {
  std::uint32_t begin = 0, open_end = 0, close_begin = 0, end = 0;
  std::uint64_t hash = 0; // the subtree, as the tree held it when read
  std::uint64_t own = 0;  // the element's name, namespaces and attributes
};

struct Part::Source {
  std::string text;
  std::vector<Span> spans;
  std::size_t root_begin = 0, root_end = 0;

  // The node's span in this source; null for a node made or copied in since.
  const Span *span_of(const xmlNode *n) const {
    const auto *s = static_cast<const Span *>(n->_private);
    const std::less<const Span *> before;
    if (!s || before(s, spans.data()) || !before(s, spans.data() + spans.size()))
      return nullptr;
    return s;
  }
};

namespace {

// ---- hashing what a node holds (FNV-1a, each field closed by its length) ----

struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void text(const xmlChar *s) {
    const std::size_t n = s ? std::strlen(reinterpret_cast<const char *>(s)) : 0;
    bytes(s, n);
    bytes(&n, sizeof n);
  }
  void word(std::uint64_t v) { bytes(&v, sizeof v); }
};

std::string attr_value(const xmlAttr *a) {
  std::string v;
  for (const xmlNode *c = a->children; c; c = c->next)
    if (c->content)
      v += reinterpret_cast<const char *>(c->content);
  return v;
}

std::uint64_t own_hash(const xmlNode *n) {
  Hash h;
  h.word(n->type);
  h.text(n->name);
  h.text(n->ns ? n->ns->href : nullptr);
  h.text(n->ns ? n->ns->prefix : nullptr);
  for (const xmlNs *ns = n->nsDef; ns; ns = ns->next) {
    h.word(1);
    h.text(ns->prefix);
    h.text(ns->href);
  }
  for (const xmlAttr *a = n->properties; a; a = a->next) {
    h.word(2);
    h.text(a->name);
    h.text(a->ns ? a->ns->href : nullptr);
    h.text(a->ns ? a->ns->prefix : nullptr);
    const std::string v = attr_value(a);
    h.text(reinterpret_cast<const xmlChar *>(v.c_str()));
  }
  return h.h;
}

bool tracked(const xmlNode *n) {
  switch (n->type) {
  case XML_ELEMENT_NODE:
  case XML_TEXT_NODE:
  case XML_CDATA_SECTION_NODE:
  case XML_COMMENT_NODE:
  case XML_PI_NODE:
    return true;
  default:
    return false;
  }
}

// The subtree's hash; with memo, remembered for every node that has a span of src, at its
// span's index.
std::uint64_t subtree_hash(const xmlNode *n, const Part::Source *src,
                           std::vector<std::uint64_t> *memo) {
  Hash h;
  h.word(n->type);
  if (n->type == XML_ELEMENT_NODE) {
    h.word(own_hash(n));
    for (const xmlNode *c = n->children; c; c = c->next)
      h.word(subtree_hash(c, src, memo));
  } else {
    h.text(n->type == XML_PI_NODE ? n->name : nullptr);
    h.text(n->content);
  }
  if (memo)
    if (const Span *sp = src->span_of(n))
      (*memo)[static_cast<std::size_t>(sp - src->spans.data())] = h.h;
  return h.h;
}

// ---- the text's nodes in document order ----

struct Token {
  xmlElementType type;
  std::size_t begin, open_end, close_begin, end;
  std::string_view qname; // elements
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The root element and everything in it, in document order; false when the text holds
// something this reader does not follow (it is then written as libxml2 sees it).
bool tokenize(std::string_view s, std::vector<Token> &out, std::size_t &root_begin,
              std::size_t &root_end) {
  std::size_t i = 0;
  // The prolog: declaration, comments, processing instructions, a document type.
  for (;;) {
    i = s.find('<', i);
    if (i == std::string_view::npos || i + 1 >= s.size())
      return false;
    if (s.compare(i, 4, "<!--") == 0) {
      i = s.find("-->", i + 4);
      if (i == std::string_view::npos)
        return false;
      i += 3;
    } else if (s[i + 1] == '?') {
      i = s.find("?>", i + 2);
      if (i == std::string_view::npos)
        return false;
      i += 2;
    } else if (s[i + 1] == '!') {
      int depth = 0;
      for (++i; i < s.size(); ++i) {
        if (s[i] == '[')
          ++depth;
        else if (s[i] == ']')
          --depth;
        else if (s[i] == '>' && depth == 0)
          break;
      }
      if (i >= s.size())
        return false;
      ++i;
    } else {
      break;
    }
  }
  root_begin = i;
  std::vector<std::size_t> open;
  while (i < s.size()) {
    if (s[i] != '<') {
      std::size_t j = s.find('<', i);
      if (j == std::string_view::npos)
        return false;
      out.push_back({XML_TEXT_NODE, i, j, j, j, {}});
      i = j;
      continue;
    }
    auto until = [&](std::string_view close, std::size_t from) {
      std::size_t j = s.find(close, from);
      return j == std::string_view::npos ? j : j + close.size();
    };
    std::size_t j;
    if (s.compare(i, 4, "<!--") == 0) {
      if ((j = until("-->", i + 4)) == std::string_view::npos)
        return false;
      out.push_back({XML_COMMENT_NODE, i, j, j, j, {}});
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      if ((j = until("]]>", i + 9)) == std::string_view::npos)
        return false;
      out.push_back({XML_CDATA_SECTION_NODE, i, j, j, j, {}});
    } else if (s.compare(i, 2, "<?") == 0) {
      if ((j = until("?>", i + 2)) == std::string_view::npos)
        return false;
      out.push_back({XML_PI_NODE, i, j, j, j, {}});
    } else if (s.compare(i, 2, "</") == 0) {
      if ((j = until(">", i + 2)) == std::string_view::npos || open.empty())
        return false;
      Token &t = out[open.back()];
      open.pop_back();
      t.close_begin = i;
      t.end = j;
      if (open.empty()) {
        root_end = j;
        return true;
      }
    } else if (s.compare(i, 2, "<!") == 0) {
      return false;
    } else {
      std::size_t k = i + 1;
      while (k < s.size() && !is_space(s[k]) && s[k] != '/' && s[k] != '>')
        ++k;
      std::string_view qname = s.substr(i + 1, k - i - 1);
      bool empty = false;
      for (;;) {
        while (k < s.size() && is_space(s[k]))
          ++k;
        if (k >= s.size())
          return false;
        if (s[k] == '>') {
          ++k;
          break;
        }
        if (s[k] == '/') {
          if (k + 1 >= s.size() || s[k + 1] != '>')
            return false;
          k += 2;
          empty = true;
          break;
        }
        std::size_t q = s.find_first_of("\"'", k);
        if (q == std::string_view::npos)
          return false;
        std::size_t q2 = s.find(s[q], q + 1);
        if (q2 == std::string_view::npos)
          return false;
        k = q2 + 1;
      }
      out.push_back({XML_ELEMENT_NODE, i, k, k, k, qname});
      if (empty) {
        if (open.empty()) {
          root_end = k;
          return true;
        }
      } else {
        open.push_back(out.size() - 1);
      }
      j = k;
    }
    i = j;
  }
  return false;
}

std::string qname(const xmlNode *n) {
  std::string q;
  if (n->ns && n->ns->prefix)
    q.append(reinterpret_cast<const char *>(n->ns->prefix)).append(":");
  return q.append(reinterpret_cast<const char *>(n->name));
}

// Pairs the tree's nodes with the tokens in document order; false at the first that differs.
bool match(xmlNode *n, const std::vector<Token> &tokens, std::size_t &k,
           std::vector<std::pair<xmlNode *, std::size_t>> &pairs) {
  if (!tracked(n))
    return n->type == XML_ENTITY_REF_NODE ? false : true;
  if (k >= tokens.size())
    return false;
  const Token &t = tokens[k];
  if (t.type != n->type || (t.type == XML_ELEMENT_NODE && t.qname != qname(n)))
    return false;
  pairs.emplace_back(n, k++);
  if (n->type == XML_ELEMENT_NODE)
    for (xmlNode *c = n->children; c; c = c->next)
      if (!match(c, tokens, k, pairs))
        return false;
  return true;
}

void clear_private(xmlNode *n) {
  for (; n; n = n->next) {
    n->_private = nullptr;
    if (n->type == XML_ELEMENT_NODE)
      clear_private(n->children);
  }
}

// ---- writing ----

// Text as libxml2 writes it: a carriage return as a reference, since a parser would drop it.
void escape(std::string &out, const xmlChar *s, bool attribute) {
  if (!s)
    return;
  if (attribute) {
    text::escape_markup(out, reinterpret_cast<const char *>(s), text::Markup::attribute);
    return;
  }
  std::string_view rest(reinterpret_cast<const char *>(s));
  for (std::size_t cr; (cr = rest.find('\r')) != std::string_view::npos;) {
    text::escape_markup(out, rest.substr(0, cr), text::Markup::text);
    out += "&#13;";
    rest.remove_prefix(cr + 1);
  }
  text::escape_markup(out, rest, text::Markup::text);
}

struct Writer {
  const Part::Source *src;
  std::vector<std::uint64_t> memo; // by span index, as the tree holds it now
  std::string out;

  const Span *span_of(const xmlNode *n) const { return src->span_of(n); }
  void source(std::size_t from, std::size_t to) { out.append(src->text, from, to - from); }

  void start_tag(const xmlNode *n) {
    out += '<';
    out += qname(n);
    const bool nested = n->parent && n->parent->type == XML_ELEMENT_NODE;
    for (const xmlNs *ns = n->nsDef; ns; ns = ns->next) {
      // The xml prefix is bound without a declaration; libxml2 can give a node made here one
      // twice, and no XML reader need take a tag that declares a prefix twice. A declaration
      // the element's place already holds (a run split off a kept one) is left out as well.
      if (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml"))
        continue;
      bool again = false;
      for (const xmlNs *before = n->nsDef; before != ns && !again; before = before->next)
        again = xmlStrEqual(before->prefix, ns->prefix);
      if (again)
        continue;
      if (nested) {
        const xmlNs *above = xmlSearchNs(n->doc, n->parent, ns->prefix);
        if (above && xmlStrEqual(above->href, ns->href))
          continue;
      }
      out += " xmlns";
      if (ns->prefix)
        out.append(":").append(reinterpret_cast<const char *>(ns->prefix));
      out += "=\"";
      escape(out, ns->href, true);
      out += '"';
    }
    for (const xmlAttr *a = n->properties; a; a = a->next) {
      out += ' ';
      if (a->ns && a->ns->prefix)
        out.append(reinterpret_cast<const char *>(a->ns->prefix)).append(":");
      out.append(reinterpret_cast<const char *>(a->name)).append("=\"");
      const std::string v = attr_value(a);
      escape(out, reinterpret_cast<const xmlChar *>(v.c_str()), true);
      out += '"';
    }
  }

  void emit(const xmlNode *n) {
    const Span *sp = span_of(n);
    if (sp) {
      if (memo[static_cast<std::size_t>(sp - src->spans.data())] == sp->hash) {
        source(sp->begin, sp->end);
        return;
      }
    }
    switch (n->type) {
    case XML_ELEMENT_NODE: {
      const bool had_children = sp && sp->open_end != sp->end;
      const bool own_kept = had_children && own_hash(n) == sp->own;
      if (!n->children) {
        if (own_kept) { // <a ...></a>, as it was opened and closed
          source(sp->begin, sp->open_end);
          source(sp->close_begin, sp->end);
        } else {
          start_tag(n);
          out += "/>";
        }
        return;
      }
      if (own_kept) {
        source(sp->begin, sp->open_end);
      } else {
        start_tag(n);
        out += '>';
      }
      for (const xmlNode *c = n->children; c; c = c->next)
        emit(c);
      if (own_kept)
        source(sp->close_begin, sp->end);
      else
        out.append("</").append(qname(n)).append(">");
      return;
    }
    case XML_TEXT_NODE:
      escape(out, n->content, false);
      return;
    case XML_CDATA_SECTION_NODE:
      out.append("<![CDATA[");
      if (n->content)
        out.append(reinterpret_cast<const char *>(n->content));
      out.append("]]>");
      return;
    case XML_COMMENT_NODE:
      out.append("<!--");
      if (n->content)
        out.append(reinterpret_cast<const char *>(n->content));
      out.append("-->");
      return;
    case XML_PI_NODE:
      out.append("<?").append(reinterpret_cast<const char *>(n->name));
      if (n->content && *n->content)
        out.append(" ").append(reinterpret_cast<const char *>(n->content));
      out.append("?>");
      return;
    case XML_ENTITY_REF_NODE:
      out.append("&").append(reinterpret_cast<const char *>(n->name)).append(";");
      return;
    default:
      return;
    }
  }
};

// Visits each node of a and its twin in b, which is a copy of a.
void walk_pairs(xmlNode *a, xmlNode *b, const std::function<void(xmlNode *, xmlNode *)> &fn) {
  for (; a && b; a = a->next, b = b->next) {
    fn(a, b);
    if (a->type == XML_ELEMENT_NODE)
      walk_pairs(a->children, b->children, fn);
  }
}

// The nodes of the subtree, root included.
std::size_t count_nodes(const xmlNode *root) {
  std::size_t n = 0;
  for (const xmlNode *at = root; at;) {
    ++n;
    if (at->type == XML_ELEMENT_NODE && at->children) {
      at = at->children;
      continue;
    }
    while (at != root && !at->next)
      at = at->parent;
    at = at == root ? nullptr : at->next;
  }
  return n;
}

} // namespace

Part Part::parse(std::string text, bool unbounded) {
  Part p;
  p.doc_ = unbounded ? xml::parse_strict_unbounded(text) : xml::parse_strict(text);
  // Matching the tree to its text takes some bytes a node for a while, and keeps its span: both
  // are charged to the job the thread works for, before they grow. The lists are made as long
  // as the tree has nodes, so what is charged is what they take.
  memaccount::Job *job = memaccount::Scope::current();
  const std::size_t nodes = p.root() ? count_nodes(p.root()) : 0;
  std::size_t charged = 0;
  if (job && nodes > 0) {
    charged = nodes * (sizeof(Token) + sizeof(std::pair<xmlNode *, std::size_t>) + sizeof(Span) +
                       sizeof(std::uint64_t));
    job->reserve(charged);
  }
  struct Settle {
    memaccount::Job *job;
    std::size_t &charged;
    const Part &p;
    ~Settle() {
      if (job)
        job->release(charged - std::min(charged, p.src_ ? p.src_->spans.capacity() * sizeof(Span)
                                                        : std::size_t{0}));
    }
  } settle{job, charged, p};
  auto src = std::make_shared<Source>();
  src->text = std::move(text);
  std::vector<Token> tokens;
  std::vector<std::pair<xmlNode *, std::size_t>> pairs;
  tokens.reserve(nodes);
  pairs.reserve(nodes);
  std::size_t k = 0;
  xmlNode *root = p.root();
  if (root && src->text.size() < UINT32_MAX &&
      tokenize(src->text, tokens, src->root_begin, src->root_end) &&
      match(root, tokens, k, pairs) && k == tokens.size()) {
    src->spans.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Token &t = tokens[pairs[i].second];
      src->spans[i] = {static_cast<std::uint32_t>(t.begin),
                       static_cast<std::uint32_t>(t.open_end),
                       static_cast<std::uint32_t>(t.close_begin),
                       static_cast<std::uint32_t>(t.end),
                       0,
                       pairs[i].first->type == XML_ELEMENT_NODE ? own_hash(pairs[i].first) : 0};
      pairs[i].first->_private = &src->spans[i];
    }
    std::vector<Token>().swap(tokens);
    std::vector<std::uint64_t> memo(src->spans.size());
    subtree_hash(root, src.get(), &memo);
    for (std::size_t i = 0; i < memo.size(); ++i)
      src->spans[i].hash = memo[i];
    p.src_ = std::move(src);
  } else if (root) {
    clear_private(root);
  }
  return p;
}

Part Part::adopt(xml::DocPtr doc) {
  Part p;
  p.doc_ = std::move(doc);
  return p;
}

bool Part::kept() const { return src_ != nullptr; }

std::string Part::text() const {
  const xmlNode *root = this->root();
  if (!root)
    return {};
  Writer w{src_.get(), {}, {}};
  if (!src_) {
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    w.emit(root);
    return std::move(w.out);
  }
  w.memo.assign(src_->spans.size(), 0);
  subtree_hash(root, src_.get(), &w.memo);
  w.out.reserve(src_->text.size() + 256);
  w.source(0, src_->root_begin);
  w.emit(root);
  w.source(src_->root_end, src_->text.size());
  return std::move(w.out);
}

Part Part::copy(const std::function<void(const xmlNode *, xmlNode *)> &pair) const {
  Part p;
  if (!doc_)
    return p;
  p.doc_.reset(xmlCopyDoc(doc_.get(), 1));
  if (!p.doc_)
    throw std::bad_alloc();
  p.src_ = src_;
  walk_pairs(doc_->children, p.doc_->children, [&](xmlNode *a, xmlNode *b) {
    b->_private = a->_private;
    if (pair)
      pair(a, b);
  });
  return p;
}

void drop_repeated_namespaces(xmlNode *node) {
  if (!node || node->type != XML_ELEMENT_NODE || !node->parent ||
      node->parent->type != XML_ELEMENT_NODE)
    return;
  xmlNs **link = &node->nsDef;
  while (xmlNs *ns = *link) {
    xmlNs *above = xmlSearchNs(node->doc, node->parent, ns->prefix);
    if (!above || !xmlStrEqual(above->href, ns->href)) {
      link = &ns->next;
      continue;
    }
    std::vector<xmlNode *> stack{node};
    while (!stack.empty()) {
      xmlNode *e = stack.back();
      stack.pop_back();
      if (e->ns == ns)
        e->ns = above;
      for (xmlAttr *a = e->properties; a; a = a->next)
        if (a->ns == ns)
          a->ns = above;
      for (xmlNode *c = e->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
          stack.push_back(c);
    }
    *link = ns->next;
    ns->next = nullptr;
    xmlFreeNs(ns);
  }
  for (xmlNode *c = node->children; c; c = c->next)
    drop_repeated_namespaces(c);
}

} // namespace qbl::officesim::keptxml
