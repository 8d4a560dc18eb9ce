// Flat-OPC package, node and number helpers, page geometry.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "docmirror/drawrender.h"
#include "docmirror/flowreader_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/imagecodec.h"
#include "support/numbers.h"
#include "support/text.h"

namespace qbl::flowreader {

using namespace detail;

namespace detail {

// Opens a flat package of XML text, indexes its parts and media by name, and answers questions
// about nodes, relationships, media and page size. The Package constructor parses the text,
// strictly first and then with recovery, and hands each named part to a PartIndex, whose finish
// must come last because it looks up the document and its relationships among the parts gathered.
// Media text passes through MediaText, which decodes in slices and keeps large data that is no
// picture only as a head and a digest. The page functions read section properties in twentieths of
// a point and return points, with 0 where nothing usable is found.
std::string_view _local(const xmlNode *n) {
  if (!n || n->type != XML_ELEMENT_NODE || !n->name)
    return {};
  return reinterpret_cast<const char *>(n->name);
}

static void append_text_node(const xmlNode *c, std::string &out) {
  if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
    out += reinterpret_cast<const char *>(c->content);
}

// For content such as a<b/>c the result is "a": the text after the child element is left out.
std::string _txt(const xmlNode *n) {
  std::string out;
  if (!n)
    return out;
  for (const xmlNode *c = n->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE)
      break;
    append_text_node(c, out);
  }
  return out;
}

std::string all_text(const xmlNode *n) {
  std::string out;
  if (!n)
    return out;
  // Pre-order walk over parent links: no recursion whatever the depth.
  const xmlNode *cur = n->children;
  while (cur && cur != n) {
    append_text_node(cur, out);
    if (cur->type == XML_ELEMENT_NODE && cur->children) {
      cur = cur->children;
      continue;
    }
    // A node without a next sibling climbs until an ancestor has one. Reaching n ends the walk, so
    // the siblings of n itself are never entered.
    while (cur && cur != n && !cur->next)
      cur = cur->parent;
    if (cur && cur != n)
      cur = cur->next;
  }
  return out;
}

// An attribute without a namespace is compared as having "", so callers pass "" to read plain ones
// such as Id. An attribute that is present but empty gives "", not nullopt.
std::optional<std::string> attr(const xmlNode *n, std::string_view local, std::string_view ns) {
  if (!n || n->type != XML_ELEMENT_NODE)
    return std::nullopt;
  for (const xmlAttr *a = n->properties; a; a = a->next) {
    std::string_view aname = reinterpret_cast<const char *>(a->name);
    std::string_view ans = a->ns && a->ns->href ? reinterpret_cast<const char *>(a->ns->href) : "";
    if (aname != local || ans != ns)
      continue;
    // The value is joined from the attribute's child nodes, since libxml2 can split it around
    // entity references.
    std::string out;
    for (const xmlNode *c = a->children; c; c = c->next)
      append_text_node(c, out);
    return out;
  }
  return std::nullopt;
}

std::string attr_or(const xmlNode *n, std::string_view local, std::string_view ns) {
  return attr(n, local, ns).value_or("");
}

xmlNode *child(const xmlNode *n, std::string_view ns, std::string_view local) {
  return xml::first_child(n, ns, local);
}

// Same walk as all_text, so the earliest match in document order wins, and a parent comes before
// its descendants. The node n itself is not tested.
xmlNode *first_desc(const xmlNode *n, std::string_view ns, std::string_view local) {
  if (!n)
    return nullptr;
  const xmlNode *cur = n->children;
  while (cur && cur != n) {
    if (xml::is(cur, ns, local))
      return const_cast<xmlNode *>(cur);
    if (cur->type == XML_ELEMENT_NODE && cur->children) {
      cur = cur->children;
      continue;
    }
    while (cur && cur != n && !cur->next)
      cur = cur->parent;
    if (cur && cur != n)
      cur = cur->next;
  }
  return nullptr;
}

std::string strip(std::string_view s) { return text::strip(s); }
bool is_blank(std::string_view s) { return text::is_blank(s); }
std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::optional<double> to_float(std::string_view s) { return numbers::try_parse_float(s); }

std::optional<int64_t> to_int(std::string_view s) { return numbers::try_parse_int(s); }

std::optional<std::string> b64decode_lenient(std::string_view text) {
  try {
    return base64::decode_lenient(text);
  } catch (const errors::BadValueError &) {
    return std::nullopt;
  }
}

// Counts code points instead of bytes, so a multi-byte character is never split in a log line: 120
// Chinese characters stay whole although they take 360 bytes.
static std::string cut(std::string_view msg, size_t n) {
  std::u32string cps = text::decode(msg);
  if (cps.size() > n)
    cps.resize(n);
  return text::encode(cps);
}

static std::string last_error_message() {
  const xmlError *e = xmlGetLastError();
  std::string msg = e && e->message ? e->message : "no root element";
  // libxml2 ends its messages with a newline, which would break the log line they are put into.
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
    msg.pop_back();
  return msg;
}

// Fills in the first %s only, and does not scan the inserted value, so a %s inside an error
// message stays as it is.
static std::string replace_s(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  size_t at = out.find("%s");
  if (at != std::string::npos)
    out.replace(at, 2, value);
  return out;
}

} // namespace detail

Services default_services() {
  Services s;
  s.vector_parse = [](const xmlNode *node) { return drawrender::parse(node); };
  s.convert_field = [](std::string_view code) { return fieldcode::convert_field(code); };
  // Every level other than Warning is logged as debug.
  s.log = [](LogLevel level, const std::string &message, const std::exception_ptr &failure) {
    logsetup::get("qbl.docx")
        .text(level == LogLevel::Warning ? logsetup::Level::WARNING : logsetup::Level::DEBUG,
              message, failure);
  };
  return s;
}

static void log(const Services &s, LogLevel level, const std::string &message) {
  if (s.log)
    s.log(level, message, nullptr);
}

// Strict first; a document that is not well-formed is read again by the recovering parser.
static xml::DocPtr _parse_flat_opc(std::string_view xml_text, const Services &services) {
  try {
    auto doc = xml::parse_strict(xml_text);
    // A parse that succeeds but yields no root falls through to the recovering read without the
    // warning below.
    if (xmlDocGetRootElement(doc.get()))
      return doc;
  } catch (const xml::XmlError &e) {
    log(services, LogLevel::Warning,
        replace_s("文档 XML 不是良构的（%s），改用容错模式重新解析", cut(e.what(), 120)));
  }
  // Clears the error left by the strict parse, so that last_error_message describes the recovering
  // one.
  xmlResetLastError();
  xml::DocPtr doc;
  std::string refused;
  try {
    doc = xml::parse_recover_unbounded(xml_text);
  } catch (const xml::XmlError &e) {
    refused = e.what(); // a DTD, which no recovery reads past
  }
  if (!doc || !xmlDocGetRootElement(doc.get())) {
    // The reason comes from the exception if the parser threw one, otherwise from libxml2's last
    // error. The user gets the NotReady message; the technical detail goes to the log only.
    log(services, LogLevel::Warning,
        replace_s("容错解析也失败：%s",
                  cut(refused.empty() ? last_error_message() : refused, 120)));
    throw userfaults::NotReady("这份文档暂时无法映射到平板", "保存后重新打开文档再试", "bad_xml");
  }
  return doc;
}

namespace detail {

namespace {

// What a media part's head must hold to tell its format.
constexpr size_t MEDIA_HEAD = 64;
// Base64 text decoded at a time.
constexpr size_t MEDIA_SLICE = 1 << 20;

// Compares in lower case, so IMAGE1.WMF counts too. A match makes settle keep the part whole
// without looking at its bytes.
bool metafile_named(std::string_view name) {
  const std::string n = lower(name);
  return n.ends_with(".wmf") || n.ends_with(".emf");
}

} // namespace

MediaText::MediaText(std::string_view name) : metafile_name_(metafile_named(name)) {}
MediaText::~MediaText() = default;

// May be called repeatedly for one part. After a slice fails to decode, failed_ stays set: later
// calls decode nothing and finish returns nullopt.
void MediaText::feed(std::string_view text) {
  if (text.empty())
    return;
  any_ = true;
  bool reserved = false;
  for (size_t at = 0; at < text.size() && !failed_; at += MEDIA_SLICE) {
    try {
      decoder_.feed(text.substr(at, MEDIA_SLICE));
    } catch (const errors::BadValueError &) {
      failed_ = true;
      return;
    }
    // Settling after each slice keeps the undigested bytes of a non-picture small: 2.5 MiB of text
    // goes through as slices of 1, 1 and 0.5 MiB.
    settle();
    // Passes on the length of text still to come, once per call. With 3 MiB of text and a picture
    // recognised in the first slice, that is 2 MiB.
    if (picture_ && !reserved && at + MEDIA_SLICE < text.size()) {
      decoder_.reserve(text.size() - at - MEDIA_SLICE); // a picture's bytes grow once
      reserved = true;
    }
  }
}

// Once the head is there, a part that is no picture keeps only it and digests the rest.
void MediaText::settle() {
  // The part is already known to be no picture, so the newly decoded bytes go into the digest and
  // are not kept.
  if (rest_) {
    rest_->update(decoder_.take());
    return;
  }
  // With fewer than 64 decoded bytes the question stays open. A part that ends before that is
  // never digested, and finish returns it whole.
  if (picture_ || decoder_.decoded().size() < MEDIA_HEAD)
    return;
  if (metafile_name_ || imagecodec::sniff(decoder_.decoded()) != imagecodec::Format::Unknown) {
    picture_ = true; // kept whole
    return;
  }
  std::string got = decoder_.take();
  rest_ = std::make_unique<digest::Md5>();
  // The digest must cover the whole part, so the head goes in together with everything decoded so
  // far before the buffer is cut to 64 bytes.
  rest_->update(got);
  got.resize(MEDIA_HEAD);
  head_ = std::move(got);
}

std::optional<MediaBytes> MediaText::finish() {
  if (failed_)
    return std::nullopt;
  std::string tail;
  try {
    tail = decoder_.finish();
  } catch (const errors::BadValueError &) {
    return std::nullopt;
  }
  // Without a running digest nothing was taken out of the decoder before, so the tail is the
  // entire part: a picture, or one too short to judge.
  if (!rest_)
    return MediaBytes{std::move(tail), {}};
  rest_->update(tail);
  // Sixteen hex digits, the same form media_digest returns for parts kept whole.
  return MediaBytes{std::move(head_), rest_->hex().substr(0, 16)};
}

void PartIndex::binary(const std::string &name, std::string_view b64) {
  MediaText text(name);
  text.feed(b64);
  decoded(name, text.finish());
}

void PartIndex::decoded(const std::string &name, std::optional<MediaBytes> media) {
  // A part that does not decode leaves only a log line; an earlier part of the same name keeps its
  // place and bytes.
  if (!media) {
    lines.push_back("媒体部件 " + name + " 的 base64 解不开，跳过");
    return;
  }
  if (media->digest)
    pkg.head_digests[name] = *media->digest;
  else
    pkg.head_digests.erase(name);
  auto shared = std::make_shared<const std::string>(std::move(media->bytes));
  // A repeated name reuses the earlier slot, so the order stays that of first appearance and
  // bin_at remains valid.
  if (auto it = bin_at.find(name); it != bin_at.end()) {
    pkg.binaries[it->second].second = std::move(shared);
    return;
  }
  bin_at[name] = pkg.binaries.size();
  pkg.binaries.emplace_back(name, std::move(shared));
}

// Stores a bare pointer into the parsed tree, so the tree has to outlive the package's use of the
// part.
void PartIndex::xml_part(const std::string &name, xmlNode *root) {
  if (auto it = part_at.find(name); it != part_at.end()) {
    pkg.parts[it->second].second = root;
    return;
  }
  part_at[name] = pkg.parts.size();
  pkg.parts.emplace_back(name, root);
}

// Has to run after the last part is added, because the relationships may stand before or after the
// document in the package.
void PartIndex::finish(const Services &services) {
  for (const auto &line : lines)
    log(services, LogLevel::Debug, line);
  pkg.document = pkg.part("/word/document.xml");
  if (xmlNode *rel_root = pkg.part("/word/_rels/document.xml.rels")) {
    for (xmlNode *r = rel_root->children; r; r = r->next) {
      if (r->type != XML_ELEMENT_NODE)
        continue;
      // A relationship without an Id cannot be looked up and is skipped. One without a Target is
      // stored as "", which media_by_rid treats as not found. A repeated Id keeps the last target.
      std::string id = attr(r, "Id", "").value_or("");
      if (!id.empty())
        pkg.rels[id] = attr(r, "Target", "").value_or("");
    }
  }
}

xmlNode *_xml_root(const xmlNode *data) {
  // The part's root is its first child node other than text (indentation is not a root).
  xmlNode *first = data ? data->children : nullptr;
  while (first && (first->type == XML_TEXT_NODE || first->type == XML_CDATA_SECTION_NODE))
    first = first->next;
  return first;
}

} // namespace detail

Package::Package(std::string_view xml_text, const Services &services)
    : doc_(_parse_flat_opc(xml_text, services)) {
  // libxml2 keeps the parse options on the document, so this is true when the tree came from the
  // recovering parser.
  recovered = doc_->parseFlags & XML_PARSE_RECOVER;
  root = xmlDocGetRootElement(doc_.get());
  PartIndex index{*this};
  for (xmlNode *part : xml::children(root, PKG, "part")) {
    std::string name = attr(part, "name", PKG).value_or("");
    xmlNode *bin = child(part, PKG, "binaryData");
    // The text is copied out before the node is emptied below; swapping the two would lose the
    // media.
    std::string b64 = bin ? _txt(bin) : "";
    // Only the decoded bytes are read from here on; the text would hold each picture twice.
    if (bin)
      xmlNodeSetContent(bin, nullptr);
    // A part with binary text is not read as XML as well, while one with an empty binaryData still
    // has its xmlData tried.
    if (!b64.empty()) {
      index.binary(name, b64);
      continue;
    }
    if (xmlNode *first = _xml_root(child(part, PKG, "xmlData")))
      index.xml_part(name, first);
  }
  index.finish(services);
}

// For a part kept only as a head, hashing the given bytes would cover just those 64, so the digest
// taken while decoding is used instead.
std::string Package::media_digest(const std::string &name, const std::string &bytes) const {
  auto it = head_digests.find(name);
  return it != head_digests.end() ? it->second : digest::md5_hex16(bytes);
}

xmlNode *Package::part(std::string_view name) const {
  for (const auto &kv : parts)
    if (kv.first == name)
      return kv.second;
  return nullptr;
}

// "media/image1.png" becomes "/word/media/image1.png", and a target that starts with a slash is
// kept. Leading dots and slashes are dropped, not resolved as folder steps.
static std::string part_name_of(std::string_view target) {
  if (!target.empty() && target.front() == '/')
    return std::string(target);
  size_t i = 0;
  while (i < target.size() && (target[i] == '.' || target[i] == '/'))
    ++i;
  return "/word/" + std::string(target.substr(i));
}

std::optional<std::pair<std::string, std::shared_ptr<const std::string>>>
Package::media_by_rid(std::string_view rid,
                      const std::map<std::string, std::string> *relmap) const {
  // A caller reading another part, such as a header, can pass that part's own relationships, since
  // the same id may mean a different target there.
  const auto &rm = relmap ? *relmap : rels;
  auto it = rm.find(std::string(rid));
  if (it == rm.end() || it->second.empty())
    return std::nullopt;
  std::string name = part_name_of(it->second);
  for (const auto &kv : binaries)
    if (kv.first == name)
      return kv;
  // When no full name matches, the file name alone decides, so a picture stored in another folder
  // is still found. The first match in package order wins.
  size_t slash = name.rfind('/');
  std::string seg = slash == std::string::npos ? name : name.substr(slash + 1);
  for (const auto &kv : binaries) {
    size_t s = kv.first.rfind('/');
    std::string_view other = s == std::string::npos ? std::string_view(kv.first)
                                                    : std::string_view(kv.first).substr(s + 1);
    if (other == seg)
      return kv;
  }
  return std::nullopt;
}

std::map<std::string, std::string> part_rels(const Package &pkg, std::string_view part_name) {
  std::map<std::string, std::string> out;
  size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos)
    return out;
  // For "/word/header1.xml" this gives "/word/_rels/header1.xml.rels".
  std::string rels_name = std::string(part_name.substr(0, slash)) + "/_rels/" +
                          std::string(part_name.substr(slash + 1)) + ".rels";
  xmlNode *root = pkg.part(rels_name);
  if (!root)
    return out;
  for (xmlNode *r = root->children; r; r = r->next) {
    if (r->type != XML_ELEMENT_NODE)
      continue;
    std::string id = attr(r, "Id", "").value_or("");
    if (id.empty())
      continue;
    std::string target = attr(r, "Target", "").value_or("");
    // Targets of a part's relationships are relative to that part's folder.
    if (!target.empty() && target.front() != '/') {
      // stepped over, not erased: a target of many steps is one pass
      std::string_view folder = part_name.substr(0, slash);
      std::string_view t = target;
      while (t.starts_with("./"))
        t.remove_prefix(2);
      // Each "../" removes one folder: from "/word", "../media/a.png" becomes "/media/a.png".
      // Steps beyond the top leave the folder empty.
      while (t.starts_with("../")) {
        t.remove_prefix(3);
        const size_t up = folder.rfind('/');
        folder = up == std::string_view::npos ? std::string_view() : folder.substr(0, up);
      }
      target = std::string(folder) + "/" + std::string(t);
    }
    out[id] = target;
  }
  return out;
}

// ---- Page geometry ----

static xmlNode *body_of(const Package &pkg) {
  return pkg.document ? child(pkg.document, W, "body") : nullptr;
}

// Sections that end earlier keep their properties inside paragraphs, so the search covers every
// depth and takes the last one.
static xmlNode *last_sect(const xmlNode *body) {
  auto all = xml::descendants(body, W, "sectPr");
  return all.empty() ? nullptr : all.back();
}

// A missing attribute and one that is not a number both give nullopt.
static std::optional<double> twips_attr(const xmlNode *el, std::string_view name) {
  auto v = attr(el, name);
  if (!v)
    return std::nullopt;
  return to_float(*v);
}

// Returns 0 when the extent cannot be worked out, and otherwise at least 72 points, so callers can
// tell the two apart.
static double text_extent(const xmlNode *sect, std::string_view size_attr, std::string_view a,
                          std::string_view b) {
  if (!sect)
    return 0.0;
  xmlNode *pg = child(sect, W, "pgSz");
  xmlNode *mar = child(sect, W, "pgMar");
  if (!pg)
    return 0.0;
  auto size = twips_attr(pg, size_attr);
  // These defaults of 72 points each hold only when there is no pgMar at all. If it is present but
  // lacks a readable margin, the result is 0.
  std::optional<double> m1 = 1440.0, m2 = 1440.0;
  if (mar) {
    m1 = twips_attr(mar, a);
    m2 = twips_attr(mar, b);
  }
  if (!size || !m1 || !m2)
    return 0.0;
  // A page 11906 wide with margins of 1440 on both sides leaves 9026, which is 451.3 points.
  double v = ((*size - *m1) - *m2) / 20.0;
  return v > 72.0 ? v : 72.0;
}

double page_text_width_pt(const Package &pkg) {
  xmlNode *body = body_of(pkg);
  if (!body)
    return 0.0;
  // The section properties directly under the body describe the final section; only when they are
  // absent is the last one at any depth taken.
  xmlNode *sect = child(body, W, "sectPr");
  if (!sect)
    sect = last_sect(body);
  return text_extent(sect, "w", "left", "right");
}

double page_text_height_pt(const Package &pkg) {
  xmlNode *body = body_of(pkg);
  if (!body)
    return 0.0;
  return text_extent(last_sect(body), "h", "top", "bottom");
}

static double margin(const Package &pkg, std::string_view name) {
  xmlNode *body = body_of(pkg);
  if (!body)
    return 0.0;
  xmlNode *mar = child(last_sect(body), W, "pgMar");
  if (!mar)
    return 0.0;
  // A margin that is missing or unreadable counts as 0; a value of 1440 gives 72 points.
  return twips_attr(mar, name).value_or(0.0) / 20.0;
}

double page_left_margin_pt(const Package &pkg) { return margin(pkg, "left"); }
double page_top_margin_pt(const Package &pkg) { return margin(pkg, "top"); }

} // namespace qbl::flowreader
