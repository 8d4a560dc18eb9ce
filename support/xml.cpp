#include "support/xml.h"

#include "support/text.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace qbl::xml {

namespace {
thread_local Charged *charging = nullptr;
} // namespace

// libxml2's allocator, counting what each thread allocates while a Charged lives on it. Frees
// of bytes allocated before it count too, so a count may go below zero for a while.
struct Hooks {
  static void count(long long n) {
    if (charging)
      charging->counted_ += n;
  }
  static void *alloc(size_t n) {
    void *p = std::malloc(n);
    if (p && charging)
      count(static_cast<long long>(malloc_usable_size(p)));
    return p;
  }
  static void release(void *p) {
    if (p && charging)
      count(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
  }
  static void *grow(void *p, size_t n) {
    const long long before = p && charging ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void *q = std::realloc(p, n);
    if (q && charging)
      count(static_cast<long long>(malloc_usable_size(q)) - before);
    return q;
  }
  static char *dup(const char *s) {
    const size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(alloc(n));
    if (p)
      std::memcpy(p, s, n);
    return p;
  }
};

namespace {

// Installed as the library loads, before any thread can be inside libxml2; the hooks use the
// C allocator, so blocks allocated before them are freed alike.
[[maybe_unused]] const bool hooks_installed =
    xmlMemSetup(Hooks::release, Hooks::alloc, Hooks::grow, Hooks::dup) == 0;

// Reserved from a job in steps of this, so a growing tree asks the account now and then.
constexpr std::size_t SETTLE_STEP = 256 * 1024;
// Parser events between two settlements of the tree's bytes.
constexpr unsigned SETTLE_EVERY = 256;

thread_local unsigned events = 0;
thread_local std::exception_ptr parse_failure;

void tick(void *ctxt) {
  if (++events % SETTLE_EVERY != 0 || !charging || parse_failure)
    return;
  try {
    charging->settle();
  } catch (...) {
    parse_failure = std::current_exception();
    xmlStopParser(static_cast<xmlParserCtxt *>(ctxt));
  }
}

void counting_start(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri,
                    int nb_namespaces, const xmlChar **namespaces, int nb_attributes,
                    int nb_defaulted, const xmlChar **attributes) {
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                        nb_defaulted, attributes);
  tick(ctx);
}

void counting_characters(void *ctx, const xmlChar *ch, int len) {
  xmlSAX2Characters(ctx, ch, len);
  tick(ctx);
}

std::mutex holds_mu;
// The account's bytes of each tree a parse made, until the tree is freed.
std::unordered_map<const xmlDoc *, memaccount::Hold> &tree_holds() {
  static auto *m = new std::unordered_map<const xmlDoc *, memaccount::Hold>;
  return *m;
}

constexpr int SAFE = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// Without the parser's dictionary a document owns its names, so parsing and freeing take no
// lock shared by every thread (the dictionary's reference count is guarded by one).
constexpr int STRICT = SAFE | XML_PARSE_NODICT;
constexpr int UNBOUNDED = STRICT | XML_PARSE_HUGE;
constexpr int RECOVER = STRICT | XML_PARSE_RECOVER;
constexpr int RECOVER_UNBOUNDED = RECOVER | XML_PARSE_HUGE;

void ignore_errors(void *, const char *, ...) {}

// Silences libxml2's default stderr printing for this thread; errors are reported by us.
struct Quiet {
  Quiet() { xmlSetGenericErrorFunc(nullptr, ignore_errors); }
};

struct CtxtFree {
  void operator()(xmlParserCtxt *c) const { xmlFreeParserCtxt(c); }
};
using CtxtPtr = std::unique_ptr<xmlParserCtxt, CtxtFree>;

// One parser context per thread and set of options, reused: a fresh context costs a new
// dictionary and a draw from libxml2's locked random source. Options that a context keeps once
// set (the size limits, the silenced handlers) are why strict and recovering reads never share.
xmlParserCtxt *context(int options) {
  static thread_local Quiet quiet;
  static thread_local CtxtPtr strict(xmlNewParserCtxt());
  static thread_local CtxtPtr unbounded(xmlNewParserCtxt());
  static thread_local CtxtPtr recover(xmlNewParserCtxt());
  static thread_local CtxtPtr recover_unbounded(xmlNewParserCtxt());
  xmlParserCtxt *c = (options == STRICT      ? strict
                      : options == UNBOUNDED ? unbounded
                      : options == RECOVER   ? recover
                                             : recover_unbounded)
                         .get();
  if (!c)
    throw std::bad_alloc();
  return c;
}

// Every parse passes here first: the text's size fits libxml2, and it declares no DTD, so no
// entity of its own can be expanded whatever the parse's options.
void admit(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX))
    throw XmlError("XML text too large");
  if (declares_dtd(text))
    throw XmlError("document type declaration not allowed");
}

// A recovering parse may read a DTD past a prolog it had to mend, which no scan of the text
// foresees: the parser itself stops at the start of any it meets, before its declarations.
thread_local bool met_dtd = false;
void stop_at_dtd(void *ctxt, const xmlChar *, const xmlChar *, const xmlChar *) {
  met_dtd = true;
  xmlStopParser(static_cast<xmlParserCtxt *>(ctxt));
}

DocPtr read(std::string_view text, int options) {
  admit(text);
  xmlParserCtxt *c = context(options);
  c->sax->internalSubset = stop_at_dtd;
  c->sax->startElementNs = counting_start;
  c->sax->characters = counting_characters;
  met_dtd = false;
  memaccount::Job own;
  memaccount::Job &job = memaccount::Scope::current() ? *memaccount::Scope::current() : own;
  DocPtr doc;
  std::size_t tree = 0, reserved = 0;
  {
    Charged charge(job);
    events = 0;
    parse_failure = nullptr;
    doc.reset(xmlCtxtReadMemory(c, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                options));
    try {
      if (parse_failure)
        std::rethrow_exception(std::exchange(parse_failure, nullptr));
      if (doc)
        charge.settle();
    } catch (...) {
      doc.reset();
      job.release(charge.reserved());
      throw;
    }
    tree = static_cast<std::size_t>(std::max(0LL, charge.counted()));
    reserved = charge.reserved();
  }
  // What the parse took beyond its tree goes back; the tree's bytes go with the tree.
  tree = std::min(tree, reserved);
  if (reserved > tree)
    job.release(reserved - tree);
  if (doc && tree > 0) {
    memaccount::Hold hold = job.keep(tree);
    std::lock_guard lock(holds_mu);
    tree_holds()[doc.get()] = std::move(hold);
  }
  if (met_dtd)
    throw XmlError("document type declaration not allowed");
  return doc;
}

struct BufferFree {
  void operator()(xmlBuffer *b) const { xmlBufferFree(b); }
};

} // namespace

Charged::Charged(memaccount::Job &job) : job_(job), previous_(std::exchange(charging, this)) {}

Charged::~Charged() { charging = previous_; }

void Charged::settle() {
  if (counted_ <= static_cast<long long>(reserved_))
    return;
  const std::size_t short_by = static_cast<std::size_t>(counted_) - reserved_;
  const std::size_t step = (short_by + SETTLE_STEP - 1) / SETTLE_STEP * SETTLE_STEP;
  job_.reserve(step);
  reserved_ += step;
}

void Charged::settle_current() {
  if (charging)
    charging->settle();
}

void free_doc(xmlDoc *d) {
  if (!d)
    return;
  memaccount::Hold gone;
  bool parsed = false;
  {
    std::lock_guard lock(holds_mu);
    auto &holds = tree_holds();
    if (auto it = holds.find(d); it != holds.end()) {
      gone = std::move(it->second);
      holds.erase(it);
      parsed = true;
    }
  }
  // A parsed tree's bytes were its own hold's, given back with it: what its freeing frees is
  // not taken off what a charge on this thread counts of the trees it grows.
  Charged *counting = parsed ? std::exchange(charging, nullptr) : charging;
  xmlFreeDoc(d);
  charging = counting;
}

bool declares_dtd(std::string_view text) {
  // libxml2 reads a DTD only in the prolog: this finds every one in a prolog that holds
  // together, stepping over stray text as the recovering parse does. Where only a mended prolog
  // leads to one, a strict read stops at the first error, before any declaration counts, and a
  // recovering one at the DTD itself (stop_at_dtd).
  std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  auto starts = [&](std::size_t i, std::string_view s) {
    return text.size() - i >= s.size() && text.compare(i, s.size(), s) == 0;
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    if (starts(at, "<?")) {
      at = text.find("?>", at + 2);
    } else if (starts(at, "<!--")) {
      at = text.find("-->", at + 4);
    } else {
      constexpr std::string_view DOCTYPE = "<!DOCTYPE";
      if (text.size() - at < DOCTYPE.size())
        return false;
      for (std::size_t i = 1; i < DOCTYPE.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != DOCTYPE[i])
          return false; // the first element (or markup no parser takes as a DTD)
      return true;
    }
    if (at == std::string_view::npos)
      return false; // an unclosed instruction or comment holds the rest
  }
  return false;
}

namespace {
DocPtr parse_or_throw(std::string_view text, int options) {
  DocPtr doc = read(text, options);
  if (!doc) {
    const xmlError *e = xmlCtxtGetLastError(context(options));
    if (!e || !e->message)
      e = xmlGetLastError();
    std::string msg = e && e->message ? e->message : "malformed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
      msg.pop_back();
    throw XmlError(msg);
  }
  return doc;
}
} // namespace

DocPtr parse_strict(std::string_view text) { return parse_or_throw(text, STRICT); }

DocPtr parse_strict_unbounded(std::string_view text) { return parse_or_throw(text, UNBOUNDED); }

namespace {
DocPtr recover(std::string_view text, int options) {
  // The text is read as UTF-8; recovery would keep malformed bytes in names and values,
  // which then break every later JSON reply and UTF-8 pattern.
  if (!text::valid(text))
    return read(text::mend(text), options);
  return read(text, options);
}
} // namespace

DocPtr parse_recover(std::string_view text) { return recover(text, RECOVER); }

DocPtr parse_recover_unbounded(std::string_view text) { return recover(text, RECOVER_UNBOUNDED); }

void check_strict(std::string_view text) {
  ReaderPtr r = read_strict(text);
  if (!r)
    throw std::bad_alloc();
  int rc;
  while ((rc = xmlTextReaderRead(r.get())) == 1)
    ;
  if (rc != 0) {
    const xmlError *e = xmlGetLastError();
    std::string msg = e && e->message ? e->message : "malformed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
      msg.pop_back();
    throw XmlError(msg);
  }
}

DocPtr new_doc() { return DocPtr(xmlNewDoc(BAD_CAST "1.0")); }

ReaderPtr read_strict(std::string_view text) {
  admit(text);
  static thread_local Quiet quiet;
  (void)quiet;
  static const char EMPTY = 0;
  ReaderPtr r(xmlReaderForMemory(text.empty() ? &EMPTY : text.data(), static_cast<int>(text.size()),
                                 nullptr, "UTF-8", STRICT));
  if (r)
    xmlTextReaderSetStructuredErrorHandler(
        r.get(), [](void *, xmlErrorPtr) {}, nullptr);
  return r;
}

std::string_view ns_of(const xmlNode *n) {
  if (!n || !n->ns || !n->ns->href)
    return {};
  return reinterpret_cast<const char *>(n->ns->href);
}

std::string_view local_name(const xmlNode *n) {
  if (!n || !n->name)
    return {};
  return reinterpret_cast<const char *>(n->name);
}

bool is(const xmlNode *n, std::string_view ns, std::string_view local) {
  return n && n->type == XML_ELEMENT_NODE && local_name(n) == local && ns_of(n) == ns;
}

std::vector<xmlNode *> children(const xmlNode *n) {
  std::vector<xmlNode *> out;
  if (!n)
    return out;
  for (xmlNode *c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE)
      out.push_back(c);
  return out;
}

std::vector<xmlNode *> children(const xmlNode *n, std::string_view ns, std::string_view local) {
  std::vector<xmlNode *> out;
  if (!n)
    return out;
  for (xmlNode *c = n->children; c; c = c->next)
    if (is(c, ns, local))
      out.push_back(c);
  return out;
}

xmlNode *first_child(const xmlNode *n, std::string_view ns, std::string_view local) {
  if (!n)
    return nullptr;
  for (xmlNode *c = n->children; c; c = c->next)
    if (is(c, ns, local))
      return c;
  return nullptr;
}

std::vector<xmlNode *> descendants(const xmlNode *n, std::string_view ns, std::string_view local) {
  std::vector<xmlNode *> out;
  if (!n)
    return out;
  // Pre-order walk with parent links, so depth costs no stack.
  const xmlNode *cur = n->children;
  while (cur && cur != n) {
    if (is(cur, ns, local))
      out.push_back(const_cast<xmlNode *>(cur));
    if (cur->type == XML_ELEMENT_NODE && cur->children) {
      cur = cur->children;
      continue;
    }
    while (cur && cur != n && !cur->next)
      cur = cur->parent;
    if (cur && cur != n)
      cur = cur->next;
  }
  return out;
}

std::optional<std::string> attr(const xmlNode *n, std::string_view local, std::string_view ns) {
  if (!n || n->type != XML_ELEMENT_NODE)
    return std::nullopt;
  for (const xmlAttr *a = n->properties; a; a = a->next) {
    std::string_view aname = reinterpret_cast<const char *>(a->name);
    std::string_view ans = a->ns && a->ns->href ? reinterpret_cast<const char *>(a->ns->href) : "";
    if (aname != local || ans != ns)
      continue;
    xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
    std::string out = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
  }
  return std::nullopt;
}

std::string text(const xmlNode *n) {
  if (!n)
    return {};
  xmlChar *v = xmlNodeGetContent(n);
  std::string out = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return out;
}

std::string serialize(const xmlNode *n) {
  if (!n)
    return {};
  std::unique_ptr<xmlBuffer, BufferFree> buf(xmlBufferCreate());
  xmlSaveCtxtPtr ctx = xmlSaveToBuffer(buf.get(), "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  xmlSaveTree(ctx, const_cast<xmlNode *>(n));
  xmlSaveClose(ctx);
  return std::string(reinterpret_cast<const char *>(xmlBufferContent(buf.get())),
                     static_cast<size_t>(xmlBufferLength(buf.get())));
}

std::string serialize_doc(const xmlDoc *d, bool declaration) {
  if (!d)
    return {};
  std::unique_ptr<xmlBuffer, BufferFree> buf(xmlBufferCreate());
  int opts = XML_SAVE_AS_XML | (declaration ? 0 : XML_SAVE_NO_DECL);
  xmlSaveCtxtPtr ctx = xmlSaveToBuffer(buf.get(), "UTF-8", opts);
  xmlSaveDoc(ctx, const_cast<xmlDoc *>(d));
  xmlSaveClose(ctx);
  return std::string(reinterpret_cast<const char *>(xmlBufferContent(buf.get())),
                     static_cast<size_t>(xmlBufferLength(buf.get())));
}

} // namespace qbl::xml
