// The simulated writer's automation objects: Application, Documents, Document, Window, Range,
// Selection, the equations, fields, bookmarks and fonts, as the office program exposes them.
#include "platform/officesim/packageread.h"
#include "platform/officesim/writer_impl.h"

#include "platform/officesim/writer_paint.h"
#include "platform/win/clipboard.h"
#include "support/base64.h"
#include "support/imagecodec.h"
#include "support/text.h"
#include "support/xml.h"

#include <libxml/xmlreader.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace qbl::officesim {

using com::Args;
using com::Object;
using com::Variant;
using com::sim::SimObject;
using detail::Item;
using detail::Kind;
namespace fs = std::filesystem;

namespace {

// Copy and Paste both register this name and so get the same clipboard format id. Copy stores the
// range's slice of the document under it, and Paste takes that form ahead of plain text.
const char *FRAGMENT_FORMAT = "Quorbel Writer Fragment";

// True becomes -1, the automation value for a true boolean. Callers that need a position or an
// index cast the result to long, which drops the fraction, so an Index of 2.9 picks item 2.
double number(const Variant &v) {
  if (v.is_int())
    return static_cast<double>(v.as_int());
  if (v.is_bool())
    return v.as_bool() ? -1.0 : 0.0;
  return v.as_double();
}

// Finds a required argument by position or by name, and reports a missing one as an invalid
// argument. Optional arguments go through Args::find directly, so that their callers can choose a
// default.
const Variant &arg(const Args &a, size_t pos, std::string_view name) {
  if (auto *v = a.find(pos, name))
    return *v;
  throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
}

} // namespace

// The span is passed as a function, not as two numbers, and is asked again on each read and write.
// A Font object kept by a caller therefore follows its range or selection as that moves.
Object SimWriter::Impl::font(const DocP &d, std::function<std::pair<long, long>()> span) {
  auto self = shared_from_this();
  auto f = obj();
  // Every write goes through here: the span is asked with the lock held, and both ends are clamped
  // before the model is touched. The span given by selection() takes mu itself, so this relies on
  // mu being one the same thread can lock twice.
  auto apply = [self, d, span](std::function<void(detail::Model &, long, long)> fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    auto [s, e] = span();
    self->change(d, true, [&] { fn(d->m, self->clamp(d, s), self->clamp(d, e)); });
  };
  // Reads the value at each position and stops at the first that differs from the one at the
  // start. Mixed text values give an empty string and mixed numbers give 9999999, so sizes 12, 12,
  // 14 give 9999999 when the third is reached.
  auto read = [self, d, span](std::function<Variant(long)> fn) -> Variant {
    std::lock_guard lock(self->mu);
    self->alive(d);
    auto [s, e] = span();
    s = self->clamp(d, s);
    e = self->clamp(d, e);
    if (e <= s) { // a collapsed range reads the character before it
      // A caret at 5 reads position 4. At position 0 nothing stands before it, so max keeps s at 0
      // and the first character is read.
      s = std::max(0L, s - 1);
      e = s + 1;
    }
    Variant first = fn(s);
    for (long i = s + 1; i < e; ++i) {
      Variant v = fn(i);
      // A size can come back as a long or as a double, so numbers are compared after conversion
      // and not by their variant type.
      if (v.is_text() ? v.as_text() != first.as_text() : number(v) != number(first))
        return first.is_text() ? Variant("") : Variant(9999999);
    }
    return first;
  };
  auto name_get = [read, d] { return read([d](long i) { return Variant(d->m.font_at(i)); }); };
  f->property("Name", name_get, [apply](const Variant &v) {
    std::string n = v.as_text();
    apply([n](detail::Model &m, long s, long e) { m.set_font(s, e, n, false); });
  });
  // Shares its getter with Name; the write differs in the last flag given to set_font. The refusal
  // is tested before apply is called, so a refused write begins no change.
  f->property("NameAscii", name_get, [self, apply](const Variant &v) {
    {
      std::lock_guard lock(self->mu);
      if (self->faults.refuse_name_ascii)
        throw errors::ComError(com::E_FAIL, "此命令无效。");
    }
    std::string n = v.as_text();
    apply([n](detail::Model &m, long s, long e) { m.set_font(s, e, n, true); });
  });
  f->property(
      "Size",
      [read, d] {
        return read([d](long i) {
          const double size = d->m.size_at(i);
          // A whole size is handed out as an integer and any other as a double: 12 stays 12, and
          // 10.5 stays 10.5.
          return std::floor(size) == size ? Variant(static_cast<long>(size)) : Variant(size);
        });
      },
      [apply](const Variant &v) {
        double sz = number(v);
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // along with zero, negative sizes and anything from 1639 up.
        if (!(sz > 0 && sz < 1639))
          throw errors::ComError(com::E_INVALIDARG, "值超出范围。");
        apply([sz](detail::Model &m, long s, long e) { m.set_size(s, e, sz); });
      });
  return f->object();
}

// With whole set, s and e are ignored and the document's full extent is taken afresh on each call.
// Otherwise the two positions stay as they were when the collection was made, while the equations
// between them are looked up each time.
Object SimWriter::Impl::omaths(const DocP &d, long s, long e, bool whole) {
  auto self = shared_from_this();
  auto ids = [self, d, s, e, whole] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return whole ? self->omaths_in(d, 0, self->size(d)) : self->omaths_in(d, s, e);
  };
  auto c = obj();
  c->property("Count", [self, d, ids, whole] {
    if (whole) { // counted as the document changes: asked before and after every insertion
      std::lock_guard lock(self->mu);
      self->alive(d);
      return Variant(d->m.equations());
    }
    return Variant(static_cast<long>(ids().size()));
  });
  c->method("Item", [self, d, ids](const Args &a) -> Variant {
    auto list = ids();
    // Indexes count from 1, as in the other collections here, so the list is read at i - 1, and
    // both 0 and Count + 1 are refused.
    long i = static_cast<long>(number(arg(a, 0, "Index")));
    if (i < 1 || i > static_cast<long>(list.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    int id = list[i - 1];
    auto m = self->obj();
    // The item remembers the equation's id and not its position. The range is looked up by that id
    // on each read, so it is found where the equation stands after earlier edits.
    m->property("Range", [self, d, id] {
      std::lock_guard lock(self->mu);
      auto [rs, re] = self->object_range(d, id);
      return Variant(self->range(d, rs, re));
    });
    m->method("BuildUp", [](const Args &) { return Variant(); });
    return Variant(m->object());
  });
  c->default_member("Item");
  c->method("BuildUp", [ids](const Args &) {
    ids(); // equations are kept in built-up form already
    return Variant();
  });
  return c->object();
}

Object SimWriter::Impl::paragraphs(const DocP &d, long s, long e) {
  auto self = shared_from_this();
  // The paragraphs the range touches, as a slice of the document's paragraph list; a mirror
  // counts them on every poll, so no call here walks the document.
  using Spans = std::vector<std::pair<long, long>>;
  // Hands fn two iterators into the document's own span list while the lock is held. They are good
  // only inside that call, so each fn must return a number or a copy and let no iterator out.
  auto slice = [self, d, s, e](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    const Spans &all = self->paragraph_spans(d);
    // Widens a collapsed range by one position so that it still touches the paragraph it stands
    // in. A caret at 5 gives hi = 6, and a paragraph 0..10 is then counted.
    const long hi = std::max(e, s + 1);
    // Both searches are binary and rely on the spans being in document order. With spans 0..5,
    // 5..9 and 9..12 and a range of 5..9, the first search skips 0..5 because it ends at 5, and
    // the second stops at 9..12 because it begins at 9, which leaves one paragraph.
    auto first =
        std::partition_point(all.begin(), all.end(), [&](auto &p) { return p.second <= s; });
    auto last = std::partition_point(first, all.end(), [&](auto &p) { return p.first < hi; });
    return fn(first, last);
  };
  auto para = [self, d](long ps, long pe) {
    auto p = self->obj();
    p->property("Range", [self, d, ps, pe] { return Variant(self->range(d, ps, pe)); });
    return p->object();
  };
  auto c = obj();
  c->property("Count", [slice] {
    return Variant(slice([](auto first, auto last) { return static_cast<long>(last - first); }));
  });
  auto item = [slice, para](long i) -> Variant {
    // A bad index comes back as an empty optional, so the error is raised after slice has
    // returned. A good one comes back as a copy of the pair, which stays valid once the lock is
    // gone.
    auto span = slice([i](auto first, auto last) -> std::optional<std::pair<long, long>> {
      if (i < 1 || i > last - first)
        return std::nullopt;
      return first[i - 1];
    });
    if (!span)
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    return Variant(para(span->first, span->second));
  };
  c->method("Item",
            [item](const Args &a) { return item(static_cast<long>(number(arg(a, 0, "Index")))); });
  c->property("First", [item] { return item(1); });
  c->default_member("Item");
  // The walk takes the paragraphs as they stand when it begins, each made only when reached.
  c->property("_NewEnum", [self, slice, para] {
    // Held through a shared pointer by both Next and Reset, so they move the same cursor. Each
    // read of _NewEnum makes its own Walk, and two loops over one collection don't disturb each
    // other.
    struct Walk {
      Spans spans;
      size_t next = 0;
    };
    auto snapshot = [slice] {
      return slice([](auto first, auto last) { return Spans(first, last); });
    };
    auto walk = std::make_shared<Walk>(Walk{snapshot(), 0});
    auto en = self->obj();
    // An empty variant marks the end of the walk. Paragraphs added meanwhile are not met until
    // Reset takes a new snapshot and goes back to the start.
    en->method("Next", [walk, para](const Args &) {
      if (walk->next >= walk->spans.size())
        return Variant();
      auto [ps, pe] = walk->spans[walk->next++];
      return Variant(para(ps, pe));
    });
    en->method("Reset", [walk, snapshot](const Args &) {
      walk->spans = snapshot();
      walk->next = 0;
      return Variant();
    });
    return Variant(en->object());
  });
  return c->object();
}

// Counting and indexing both walk the items of the range again on every call, so the answers
// follow edits, at a cost that grows with the length of the range.
Object SimWriter::Impl::inline_shapes(const DocP &d, long s, long e) {
  auto self = shared_from_this();
  auto at = [self, d, s, e] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    std::vector<long> out;
    for (long i = self->clamp(d, s); i < self->clamp(d, e); ++i)
      if (self->items(d)[i].kind() == Kind::Pic)
        out.push_back(i);
    return out;
  };
  auto c = obj();
  c->property("Count", [at] { return Variant(static_cast<long>(at().size())); });
  c->method("Item", [self, d, at](const Args &a) {
    auto list = at();
    long i = static_cast<long>(number(arg(a, 0, "Index")));
    if (i < 1 || i > static_cast<long>(list.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    // The position is fixed when Item is called. A picture fills one item of the document, which
    // is why its range runs from pos to pos + 1.
    long pos = list[i - 1];
    auto shape = self->obj();
    shape->value("Type", 3, false); // an inline picture
    shape->property("Range", [self, d, pos] { return Variant(self->range(d, pos, pos + 1)); });
    return Variant(shape->object());
  });
  c->default_member("Item");
  return c->object();
}

Object SimWriter::Impl::fields_of(const DocP &d, long s, long e) {
  auto self = shared_from_this();
  auto list = [self, d, s, e] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return self->fields(d, s, e);
  };
  auto c = obj();
  c->property("Count", [list] { return Variant(static_cast<long>(list().size())); });
  c->method("Item", [self, d, list](const Args &a) {
    auto all = list();
    long i = static_cast<long>(number(arg(a, 0, "Index")));
    if (i < 1 || i > static_cast<long>(all.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    // The three positions are the field's begin, separator and end marks, with a negative
    // separator when the field has none. For 10, 14, 20 the code is 11..14 and the result 15..20,
    // so the marks stay outside both. For 10, -1, 20 the code is 11..20 and the result is the
    // empty range at 20.
    auto [b, sep, end] = all[i - 1];
    long code_end = sep >= 0 ? sep : end;
    long res_start = sep >= 0 ? sep + 1 : end;
    auto f = self->obj();
    // The last argument makes this range's Text ask text_of for field codes; the Result range is
    // made without it.
    f->property("Code",
                [self, d, b, code_end] { return Variant(self->range(d, b + 1, code_end, true)); });
    f->property("Result",
                [self, d, res_start, end] { return Variant(self->range(d, res_start, end)); });
    // The type is told by whether there is a separator; the field's code is not looked at.
    f->value("Type", sep >= 0 ? 10 : -1, false);
    return Variant(f->object());
  });
  c->default_member("Item");
  return c->object();
}

namespace {

// The content type of each part as [Content_Types].xml gives it: by the part's name, else by
// its extension (case aside). Read without a tree.
struct ContentTypes {
  std::map<std::string, std::string> by_extension, by_name;

  // With no text, or text that is not well-formed, both maps stay empty. Every lookup then gives
  // an empty type, and flat_opc writes its parts without a content type instead of failing.
  explicit ContentTypes(const std::string *text) {
    if (!text)
      return;
    xml::ReaderPtr r;
    try {
      r = xml::read_strict(*text);
    } catch (const xml::XmlError &) {
      return;
    }
    if (!r)
      return;
    // The reader returns an allocated string that the caller must free, so it is copied first. A
    // missing attribute becomes an empty string, and xmlFree accepts the null.
    auto value = [&](const char *name) {
      xmlChar *v = xmlTextReaderGetAttribute(r.get(), BAD_CAST name);
      std::string out = v ? reinterpret_cast<const char *>(v) : "";
      xmlFree(v);
      return out;
    };
    // The reader returns 1 for each node, 0 at the end and a negative value on an error, so an
    // error ends the loop and keeps the entries read so far.
    while (xmlTextReaderRead(r.get()) == 1) {
      // Only the direct children of the root declare types; depth 0 is the root itself.
      if (xmlTextReaderNodeType(r.get()) != XML_READER_TYPE_ELEMENT ||
          xmlTextReaderDepth(r.get()) != 1)
        continue;
      const std::string_view local =
          reinterpret_cast<const char *>(xmlTextReaderConstLocalName(r.get()));
      if (local == "Default")
        by_extension[text::ascii_lower(value("Extension"))] = value("ContentType");
      else if (local == "Override")
        by_name[text::ascii_lower(value("PartName"))] = value("ContentType");
    }
  }

  // Takes a package name without its leading slash and adds one, as the names in the types part
  // begin with it. Both sides are lowercased, so "word/media/a.PNG" is looked up as
  // "/word/media/a.png" and then by "png". A type given for the exact name wins over one given for
  // the extension.
  std::string of(std::string_view part) const {
    const std::string name = text::ascii_lower("/" + std::string(part));
    if (auto it = by_name.find(name); it != by_name.end())
      return it->second;
    const size_t dot = name.rfind('.');
    // A slash after the last dot means the dot belongs to a folder, so "/a.b/c" has no extension.
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos)
      if (auto it = by_extension.find(name.substr(dot + 1)); it != by_extension.end())
        return it->second;
    return {};
  }
};

// A part's XML as it stands inside the package document: its byte-order mark and declaration,
// which only begin a document, left out.
std::string_view part_body(std::string_view x) {
  // The byte-order mark has to go first, since the declaration is looked for at the very start of
  // what remains. The result is a view into the caller's text, which must outlive it.
  if (x.rfind("\xEF\xBB\xBF", 0) == 0)
    x.remove_prefix(3);
  if (x.rfind("<?xml", 0) == 0) {
    const size_t close = x.find("?>");
    // A declaration that is not closed leaves an empty body, so no broken markup reaches the
    // package text.
    x.remove_prefix(close == std::string_view::npos ? x.size() : close + 2);
  }
  return x;
}

// A binary part a document can show: any part of its media folder (one in no known format is
// still a picture the mirror shows as one it cannot read), a picture by its leading bytes, or a
// metafile by its name, as the document's reader tells them. Of any other (embedded objects,
// fonts) the package lists only the name and type: no reader of the package text shows its
// bytes.
bool shown_binary(std::string_view name, std::string_view head) {
  const std::string n = text::ascii_lower(name);
  // The folder test needs a slash on both sides, as in "word/media/x.bin". The leading bytes are
  // examined only when the name has settled nothing.
  return n.find("/media/") != std::string::npos || n.ends_with(".wmf") || n.ends_with(".emf") ||
         imagecodec::sniff(head) != imagecodec::Format::Unknown;
}

} // namespace

// The package as flat-OPC XML: every part of the file, the document as it stands, in the
// order of their names, each with its content type. Written straight from the parts, which are
// not copied first. A part's name is escaped, and each XML part was well-formed on its own (in
// UTF-8) when the file was opened, so the text is one well-formed document listing the
// package's parts; a part whose name holds a character XML cannot carry is left out. The main
// part is named /word/document.xml, with its own relationships. The parts left in the file are
// listed by name and type alone, but for pictures; a picture left unopened past what is read
// whole is given by its head, which tells it is no picture. The text is reserved, before it is
// written, in the job the asking thread works for, which holds it from then on.
std::string SimWriter::Impl::flat_opc(const DocP &d, long s, long e) const {
  constexpr std::string_view MAIN = "word/document.xml", MAIN_RELS = "word/_rels/document.xml.rels";
  // A range covering the whole document uses the full text and makes no slice. For a smaller one
  // the slice needs a named local, because parts holds a pointer to it until the output is
  // written.
  const std::string sliced = s <= 0 && e >= size(d) ? std::string() : d->m.slice(s, e);
  const std::string &document = s <= 0 && e >= size(d) ? text(d) : sliced;
  const std::string main_rels = packageread::rels_of(d->main_part);
  // The keys are views of names owned by the members, the constants and the locals here, and the
  // values are plain pointers. None of those may be changed or destroyed before the last part is
  // written.
  std::map<std::string_view, const std::string *> parts; // a later member of a name wins
  std::set<std::string_view> left;                       // parts still in the file
  const std::string *types_xml = nullptr;
  const std::string *own_rels = nullptr;
  for (const auto &m : d->members) {
    if (m.name == "[Content_Types].xml")
      types_xml = &m.data;
    if (m.name == main_rels && !(d->unopened && d->unopened->has(m.name)))
      own_rels = &m.data;
    // The main part is passed over because the document as it now stands replaces it. A member
    // still unopened is passed over too, and is collected from the file's own list of names below.
    if (m.name != d->main_part && !(d->unopened && d->unopened->has(m.name)) &&
        xml::carries(m.name))
      parts[m.name] = &m.data;
  }
  const ContentTypes types(types_xml);
  // The parts left unopened, read (and their names) held while the text is written.
  const std::vector<std::string> names =
      d->unopened ? d->unopened->names() : std::vector<std::string>();
  // Keeps the bytes of the parts read below alive, since shown stores only raw pointers to them.
  std::vector<std::shared_ptr<const std::string>> read;
  for (const std::string &name : names)
    if (!parts.count(name) && xml::carries(name))
      left.insert(name);
  // A main part under another name is written under the usual one, and its relationships move with
  // it. If the main part is "word/doc2.xml", its relationships part is dropped under its own name
  // and added back as MAIN_RELS.
  if (d->main_part != MAIN) {
    // What the file holds under the usual names is not the main part's.
    for (std::string_view n : {std::string_view(main_rels), MAIN_RELS}) {
      parts.erase(n);
      left.erase(n);
    }
    if (own_rels)
      parts[MAIN_RELS] = own_rels;
  }
  // Done after the removals above, which would otherwise take the document itself out again.
  parts[MAIN] = &document;
  const std::string rels = detail::RELS_XML;
  // emplace does not replace an entry, so the built-in relationships are used only when none were
  // collected from the members.
  parts.emplace("_rels/.rels", &rels);
  auto ends_with = [](std::string_view n, std::string_view t) {
    return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
  };
  auto is_xml = [&](std::string_view n) { return ends_with(n, ".xml") || ends_with(n, ".rels"); };
  // Each binary part shown, with its bytes (read now for one left in the file); null for one
  // only listed.
  std::map<std::string_view, const std::string *> shown;
  // The first 64 bytes are enough to tell a picture here, and the same length is asked of parts
  // left in the file.
  for (const auto &[name, data] : parts)
    if (!is_xml(name) && shown_binary(name, std::string_view(*data).substr(0, 64)))
      shown.emplace(name, data);
  for (std::string_view name : left) {
    const std::string n(name);
    // The head is read before the whole part, so a large embedded object that will only be listed
    // is not loaded.
    if (is_xml(name) || !shown_binary(n, d->unopened->head(n, 64)))
      continue;
    // When no bytes come back the part is not added to shown, and it ends up listed by name and
    // type.
    if (auto bytes = d->unopened->bytes(n)) {
      read.push_back(bytes);
      shown.emplace(name, bytes.get());
    }
  }
  // Added only now, with null data, because the loop over parts above dereferences every data
  // pointer. From here on a null means that the part is listed, or found in shown.
  for (std::string_view name : left)
    parts.emplace(name, nullptr);
  // An estimate of the output: 256 for the frame, and for each part its name, 128 for the tags and
  // its contents. Base64 turns 3 bytes into 4 characters, so 10 bytes count as 10 / 3 * 4 + 4 =
  // 16.
  size_t total = 256;
  for (const auto &[name, data] : parts) {
    total += name.size() + 128;
    if (is_xml(name) && data)
      total += data->size();
    else if (auto it = shown.find(name); it != shown.end())
      total += it->second->size() / 3 * 4 + 4;
  }
  if (memaccount::Job *job = memaccount::Scope::current())
    job->reserve(total);
  std::string out;
  out.reserve(total);
  out += "<?xml version=\"1.0\" standalone=\"yes\"?>\n<?mso-application "
         "progid=\"Word.Document\"?>\n<pkg:package "
         "xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
  for (const auto &[name, data] : parts) {
    // The types part is left out because each type is written on its own part as an attribute, and
    // a name ending in a slash is a folder entry with no contents.
    if (name == "[Content_Types].xml" || ends_with(name, "/"))
      continue;
    out += "<pkg:part pkg:name=\"/";
    text::escape_markup(out, name, text::Markup::attribute);
    out += '"';
    // Types are looked up under the names the file used. A main part held as "word/doc2.xml" is
    // written as "word/document.xml" but keeps the type declared for its old name.
    const std::string_view typed = name == MAIN        ? std::string_view(d->main_part)
                                   : name == MAIN_RELS ? std::string_view(main_rels)
                                                       : name;
    if (std::string type = types.of(typed); !type.empty()) {
      out += " pkg:contentType=\"";
      text::escape_markup(out, type, text::Markup::attribute);
      out += '"';
    }
    if (is_xml(name) && data) {
      out.append("><pkg:xmlData>").append(part_body(*data)).append("</pkg:xmlData></pkg:part>");
    } else if (auto it = shown.find(name); it != shown.end()) {
      out.append("><pkg:binaryData>")
          .append(base64::encode(*it->second))
          .append("</pkg:binaryData></pkg:part>");
    } else {
      // Reached by a binary part that is not shown and by an XML part with null data; both close
      // without contents.
      out += "/>";
    }
  }
  out += "</pkg:package>";
  return out;
}

// The two ends may come in either order, so 8, 3 becomes 3..8. All the closures below share this
// one Span: moving Start or End changes what Text, Delete or Font act on next, and only this
// object's own methods move it.
Object SimWriter::Impl::range(const DocP &d, long s0, long e0, bool codes) {
  auto self = shared_from_this();
  struct Span {
    long s, e;
  };
  auto sp = std::make_shared<Span>(Span{std::min(s0, e0), std::max(s0, e0)});
  auto r = obj();
  // Runs fn with the lock held, once the document has been checked to be still open. Span reads
  // and writes that go with a document change belong inside it, so that no other thread sees one
  // without the other.
  auto locked = [self, d](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return fn();
  };
  r->property(
      "Start", [locked, sp] { return locked([&] { return Variant(sp->s); }); },
      [locked, self, d, sp](const Variant &v) {
        locked([&] {
          // A start past the end takes the end along: on 3..8, setting Start to 10 gives 10..10,
          // provided the document is that long.
          sp->s = self->clamp(d, static_cast<long>(number(v)));
          sp->e = std::max(sp->e, sp->s);
          return 0;
        });
      });
  r->property(
      "End", [locked, sp] { return locked([&] { return Variant(sp->e); }); },
      [locked, self, d, sp](const Variant &v) {
        locked([&] {
          // The mirror case: on 3..8, setting End to 2 gives 2..2, so s <= e still holds.
          sp->e = self->clamp(d, static_cast<long>(number(v)));
          sp->s = std::min(sp->e, sp->s);
          return 0;
        });
      });
  r->property(
      "Text",
      [locked, self, d, sp, codes] {
        return locked([&] { return Variant(self->text_of(d, sp->s, sp->e, codes)); });
      },
      [locked, self, d, sp](const Variant &v) {
        locked([&] {
          // Erase and insert share one change, so replacing the text is a single edit. The range
          // then covers the new text, using the place and length that insert reports and not the
          // ones asked for.
          self->change(d, true, [&] {
            self->erase(d, sp->s, sp->e, false);
            auto [at, n] = self->insert(d, sp->s, detail::text_fragment(text::decode(v.as_text())));
            sp->s = at;
            sp->e = at + n;
          });
          return 0;
        });
      });
  r->property("Document", [self, d] { return Variant(d->doc_obj->object()); });
  // The copy gets a Span of its own, so moving either range leaves the other alone.
  r->method("Duplicate",
            [self, d, sp](const Args &) { return Variant(self->range(d, sp->s, sp->e)); });
  r->method("Collapse", [locked, sp](const Args &a) {
    return locked([&] {
      const Variant *dir = a.find(0, "Direction");
      // Without a direction the range closes at its start. For 3..8 that gives 3..3, and a
      // direction of 0 gives 8..8.
      long direction = dir ? static_cast<long>(number(*dir)) : 1;
      if (direction == 0)
        sp->s = sp->e;
      else
        sp->e = sp->s;
      return Variant();
    });
  });
  // Sets the document's stored selection to this range. It does not make the document active or
  // scroll to the place.
  r->method("Select", [locked, d, sp](const Args &) {
    return locked([&] {
      d->sel_s = sp->s;
      d->sel_e = sp->e;
      return Variant();
    });
  });
  r->method("Delete", [locked, self, d, sp](const Args &) {
    return locked([&] {
      self->change(d, true, [&] {
        long before = self->size(d);
        self->erase(d, sp->s, sp->e, self->faults.range_delete_keeps_equations);
        // What a delete left in place stays in the range.
        sp->e = std::max(sp->s, sp->e - (before - self->size(d)));
      });
      return Variant(1);
    });
  });
  r->method("InsertAfter", [locked, self, d, sp](const Args &a) {
    // Read before the lock and the change, so a missing argument fails with the document
    // untouched.
    std::string t = arg(a, 0, "Text").as_text();
    return locked([&] {
      self->change(d, true, [&] {
        auto [at, n] = self->insert(d, sp->e, detail::text_fragment(text::decode(t)));
        // The start stays put, so the range grows over the new text and a second InsertAfter lands
        // behind the first.
        sp->e = at + n;
      });
      return Variant();
    });
  });
  // A paragraph mark after the range; at the document's end a paragraph after the last one, as
  // a writer's last paragraph stands in no content control.
  r->method("InsertParagraphAfter", [locked, self, d, sp](const Args &) {
    return locked([&] {
      self->change(d, true, [&] {
        // The last position holds the document's final paragraph mark. In a document of 50, an end
        // of 49 or 50 comes here, gets a new paragraph from the model and moves to the new size.
        if (sp->e >= self->size(d) - 1) {
          d->m.append_paragraph();
          sp->e = self->size(d);
          return;
        }
        auto [at, n] = self->insert(d, sp->e, detail::text_fragment(U"\r"));
        sp->e = at + n;
      });
      return Variant();
    });
  });
  // Only the body's ordinary style is set (wdStyleNormal, or its name).
  r->property(
      "Style", [] { return Variant("Normal"); },
      [locked, self, d, sp](const Variant &v) {
        const bool normal = v.is_text() ? v.as_text() == "Normal" || v.as_text() == "正文"
                                        : static_cast<long>(number(v)) == -1;
        // Refused before the change begins, so an unknown style leaves no trace in the document.
        if (!normal)
          throw errors::ComError(com::E_INVALIDARG, "所要求的样式不存在。");
        locked([&] {
          self->change(d, true, [&] { d->m.set_normal_style(sp->s, sp->e); });
          return 0;
        });
      });
  for (const char *notes : {"Footnotes", "Endnotes"}) {
    const std::string ref =
        notes == std::string_view("Footnotes") ? "footnoteReference" : "endnoteReference";
    // Both kinds of note put the same mark character in the items, so the element name of the node
    // tells a footnote from an endnote. Count is a plain value taken at this read, and later edits
    // don't alter the object returned.
    r->property(notes, [locked, self, d, sp, ref] {
      return locked([&] {
        long n = 0;
        for (long i = self->clamp(d, sp->s); i < self->clamp(d, sp->e); ++i)
          n += self->items(d)[i].ch == detail::NOTE_MARK &&
               xml::is(self->items(d)[i].node, detail::W_NS, ref);
        auto c = self->obj();
        c->value("Count", n, false);
        return Variant(c->object());
      });
    });
  }
  r->method("InsertXML", [locked, self, d, sp](const Args &a) {
    std::string x = arg(a, 0, "XML").as_text();
    detail::Fragment frag;
    try {
      // Parsed before anything is erased, so bad markup raises an error and leaves the range as it
      // was.
      frag = detail::xml_fragment(x);
    } catch (const errors::Error &e) {
      throw errors::ComError(com::E_FAIL, std::string("XML 标记无效：") + e.what());
    }
    return locked([&] {
      if (self->faults.insertxml_drops_math)
        detail::flatten_equations(frag);
      self->change(d, true, [&] {
        self->erase(d, sp->s, sp->e, false);
        auto [at, n] = self->insert(d, sp->s, std::move(frag));
        sp->s = at;
        sp->e = at + n;
      });
      return Variant();
    });
  });
  r->method("Copy", [locked, self, d, sp](const Args &) {
    return locked([&] {
      // Both forms are put on the clipboard in one call. The plain text serves readers that don't
      // know the private format, and the slice carries the markup that Paste turns back into a
      // fragment.
      win::SetClipboardContent(
          {{win::CF_UNICODETEXT, self->text_of(d, sp->s, sp->e)},
           {win::RegisterClipboardFormatW(FRAGMENT_FORMAT), d->m.slice(sp->s, sp->e)}});
      return Variant();
    });
  });
  r->method("Paste", [locked, self, d, sp](const Args &) {
    // Both forms are fetched before the document's lock is taken, so the clipboard calls here are
    // not made while holding it.
    auto frag_xml = win::GetClipboardData(win::RegisterClipboardFormatW(FRAGMENT_FORMAT));
    auto plain = win::GetClipboardData(win::CF_UNICODETEXT);
    return locked([&] {
      detail::Fragment frag;
      // The private form comes first because plain text would lose the structure. If it is there
      // but can't be parsed, the paste fails and does not fall back to the text.
      if (frag_xml) {
        try {
          frag = detail::xml_fragment(*frag_xml);
        } catch (const errors::Error &e) {
          throw errors::ComError(com::E_FAIL, "剪贴板上的内容无法粘贴。");
        }
        // A pasted copy brings its text and equations, not the bookmarks it held.
        xmlNode *root = xmlDocGetRootElement(frag.doc.get());
        for (const char *mark : {"bookmarkStart", "bookmarkEnd"})
          for (xmlNode *b : xml::descendants(root, detail::W_NS, mark)) {
            // xmlFreeNode does not take a node out of its tree, so it has to be unlinked first or
            // its neighbours would keep pointers to freed memory.
            xmlUnlinkNode(b);
            xmlFreeNode(b);
          }
      } else if (plain) {
        frag = detail::text_fragment(text::decode(*plain));
      } else {
        throw errors::ComError(com::E_FAIL, "剪贴板上没有可粘贴的内容。");
      }
      // The picture replaces the fragment only after the clipboard was read and parsed, so an
      // empty or unreadable clipboard still fails in the same way with this fault set.
      if (self->faults.paste_as_picture)
        frag = detail::picture_fragment();
      self->change(d, true, [&] {
        self->erase(d, sp->s, sp->e, false);
        auto [at, n] = self->insert(d, sp->s, std::move(frag));
        sp->s = at;
        sp->e = at + n;
      });
      return Variant();
    });
  });
  // This and the next three collections take the positions as they are now, so moving the range
  // later does not move a collection already handed out. Font below takes a function and does
  // follow.
  r->property("OMaths", [self, d, sp] { return Variant(self->omaths(d, sp->s, sp->e, false)); });
  r->property("Paragraphs", [self, d, sp] { return Variant(self->paragraphs(d, sp->s, sp->e)); });
  r->property("InlineShapes",
              [self, d, sp] { return Variant(self->inline_shapes(d, sp->s, sp->e)); });
  r->property("Fields", [self, d, sp] { return Variant(self->fields_of(d, sp->s, sp->e)); });
  r->property("WordOpenXML", [locked, self, d, sp] {
    return locked([&] { return Variant(self->flat_opc(d, sp->s, sp->e)); });
  });
  // The Information values the mirror reads: page numbers, position on the page, line.
  r->method("Information", [locked, self, d, sp](const Args &a) {
    long what = static_cast<long>(number(arg(a, 0, "Type")));
    return locked([&]() -> Variant {
      // Page questions are about the last character inside the range, since the end is exclusive:
      // 10..20 asks about 19. A collapsed 10..10 asks about 10.
      long end = std::max(sp->s, sp->e - 1);
      switch (what) {
      case 1: // wdActiveEndAdjustedPageNumber
      case 3: // wdActiveEndPageNumber
        return Variant(self->page_of(d, end));
      case 4: // wdNumberOfPagesInDocument
        return Variant(self->pages(d));
      case 5: // wdHorizontalPositionRelativeToPage
        return Variant(72.0);
      case 6: // wdVerticalPositionRelativeToPage
        return Variant(self->y_on_page(d, sp->s));
      case 10: // wdFirstCharacterLineNumber
        return Variant(self->line_of(d, sp->s) % self->lines_per_page(d) + 1);
      case 12: { // wdWithInTable
        // Whether text is in a table is read from the mark that closes its paragraph or cell, so
        // the search runs forward from the start to the first mark, even past the range's end. If
        // none is found the answer is false.
        for (long i = sp->s; i < self->size(d); ++i)
          if (detail::is_mark(self->items(d)[i].kind()))
            return Variant(self->items(d)[i].in_table());
        return Variant(false);
      }
      default:
        throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
      }
    });
  });
  r->property("Font", [self, d, sp] {
    return Variant(self->font(d, [sp] { return std::pair{sp->s, sp->e}; }));
  });
  return r->object();
}

// Holds no positions of its own: each member reads the selection stored in the document, so the
// object shows what a Select, Delete or TypeParagraph has just set. Font follows it too, while
// Range gives a separate range at the current positions.
Object SimWriter::Impl::selection(const DocP &d) {
  auto self = shared_from_this();
  auto s = obj();
  auto span = [self, d] {
    std::lock_guard lock(self->mu);
    self->alive(d);
    return std::pair{d->sel_s, d->sel_e};
  };
  s->property("Start", [span] { return Variant(span().first); });
  s->property("End", [span] { return Variant(span().second); });
  s->property("Text", [self, d, span] {
    auto [a, b] = span();
    std::lock_guard lock(self->mu);
    return Variant(self->text_of(d, a, b));
  });
  s->property("Range", [self, d, span] {
    auto [a, b] = span();
    return Variant(self->range(d, a, b));
  });
  s->property("Font", [self, d, span] { return Variant(self->font(d, span)); });
  s->method("Delete", [self, d](const Args &) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    self->change(d, true, [&] {
      // Passes false where the Range's Delete passes its fault flag, so deleting through the
      // selection is not affected by that fault.
      self->erase(d, d->sel_s, d->sel_e, false);
      d->sel_e = d->sel_s;
    });
    return Variant(1);
  });
  s->method("TypeParagraph", [self, d](const Args &) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    self->change(d, true, [&] {
      self->erase(d, d->sel_s, d->sel_e, false);
      auto [at, n] = self->insert(d, d->sel_s, detail::text_fragment(U"\r"));
      // The selection closes after the new mark. If 5..8 is replaced by one mark placed at 5, the
      // caret ends at 6.
      d->sel_s = d->sel_e = at + n;
    });
    return Variant();
  });
  return s->object();
}

Object SimWriter::Impl::bookmarks(const DocP &d) {
  auto self = shared_from_this();
  auto c = obj();
  // Builds the object for one bookmark, which holds only the name. The place is looked up on each
  // read of Range, so it follows edits, and a bookmark removed in the meantime raises an error.
  auto mark = [self, d](std::string name) {
    auto b = self->obj();
    b->value("Name", name, false);
    b->property("Range", [self, d, name] {
      std::lock_guard lock(self->mu);
      auto it = d->m.bookmarks().find(name);
      if (it == d->m.bookmarks().end())
        throw errors::ComError(com::E_FAIL, "对象已被删除。");
      return Variant(self->range(d, it->second.first, it->second.second));
    });
    b->method("Delete", [self, d, name](const Args &) {
      std::lock_guard lock(self->mu);
      self->alive(d);
      // self->mark is the member that carries out bookmark changes, not the local lambda of the
      // same name, which only builds objects. Bookmarks go through it and not through change,
      // which the edits of text and fonts use.
      self->mark(d, [&] { d->m.remove_bookmark(name); });
      return Variant();
    });
    return Variant(b->object());
  };
  c->method("Exists", [self, d](const Args &a) {
    std::string n = arg(a, 0, "Name").as_text();
    std::lock_guard lock(self->mu);
    self->alive(d);
    return Variant(d->m.bookmarks().count(n) > 0);
  });
  c->property("Count", [self, d] {
    std::lock_guard lock(self->mu);
    return Variant(static_cast<long>(d->m.bookmarks().size()));
  });
  c->method("Item", [self, d, mark](const Args &a) {
    // The index is read as text, so a bookmark is found by its name and not by its number in the
    // list.
    std::string n = arg(a, 0, "Index").as_text();
    {
      std::lock_guard lock(self->mu);
      if (!d->m.bookmarks().count(n))
        throw errors::ComError(com::DISP_E_BADINDEX, "集合所要求的成员不存在。");
    }
    return mark(n);
  });
  c->default_member("Item");
  c->method("Add", [self, d, mark](const Args &a) {
    std::string n = arg(a, 0, "Name").as_text();
    Object rng = arg(a, 1, "Range").as_object();
    // The ends are asked of the passed object through automation before the lock is taken here, so
    // any object with Start and End will do. The positions are copied, and the bookmark keeps no
    // tie to that object.
    long s = rng.get("Start").as_int();
    long e = rng.get("End").as_int();
    {
      std::lock_guard lock(self->mu);
      self->alive(d);
      self->mark(d, [&] { d->m.add_bookmark(n, s, e); });
    }
    return mark(n);
  });
  return c->object();
}

std::shared_ptr<SimObject> SimWriter::Impl::make_window(const DocP &d) {
  auto self = shared_from_this();
  auto w = obj();
  // Besides the open check, this takes in a changed file before fn looks at the document, and
  // refuses a document that has no window. Document and Application below skip it and can be asked
  // at any time.
  auto locked = [self, d](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    self->reread_if_changed(d);
    if (!d->has_window)
      throw errors::ComError(com::E_FAIL, "窗口已关闭。");
    return fn();
  };
  w->property("Hwnd", [locked, d] {
    return locked([&] { return Variant(static_cast<long>(d->docwin)); });
  });
  w->property("Document", [d] { return Variant(d->doc_obj->object()); });
  w->property("Application", [self] { return Variant(self->app_obj->object()); });
  w->property(
      "Visible", [locked, d] { return locked([&] { return Variant(d->shown); }); },
      [locked, self, d](const Variant &v) {
        locked([&] {
          // The flag is stored first, so that a new active document is picked with this one
          // already hidden; the real windows are brought in line last.
          d->shown = v.as_bool();
          if (!d->shown && self->active == d)
            self->pick_active();
          self->refresh_windows();
          return 0;
        });
      });
  w->method("Activate", [locked, self, d](const Args &) {
    return locked([&] {
      self->make_active(d);
      return Variant();
    });
  });
  w->property("Selection", [locked, self, d] {
    return locked([&] {
      if (self->faults.selection_unreadable)
        throw errors::ComError(com::E_FAIL, "此方法或属性无效。");
      return Variant(self->selection(d));
    });
  });
  w->method("RangeFromPoint", [locked, self, d](const Args &a) {
    long x = static_cast<long>(number(arg(a, 0, "x")));
    long y = static_cast<long>(number(arg(a, 1, "y")));
    return locked([&] {
      // A negative position means that the point is not over the document. Over a picture the
      // caller gets a shape and not a range, which is how it tells the two apart.
      long p = self->position_at(d, x, y);
      if (p < 0)
        throw errors::ComError(com::E_FAIL, "此位置不在文档中。");
      const Item &it = self->items(d)[p];
      if (it.kind() == Kind::Pic) {
        auto shape = self->obj();
        shape->value("Type", 3, false); // an inline picture
        return Variant(shape->object());
      }
      // A character gives a range of one position, while a mark gives an empty range before it, so
      // that hitting a line's end doesn't take in the paragraph mark.
      long e = detail::is_mark(it.kind()) ? p : p + 1;
      return Variant(self->range(d, p, e));
    });
  });
  w->method("SmallScroll", [locked, self, d](const Args &a) {
    const Variant *down = a.find(0, "Down");
    const Variant *up = a.find(1, "Up");
    long n =
        (down ? static_cast<long>(number(*down)) : 0) - (up ? static_cast<long>(number(*up)) : 0);
    return locked([&] {
      self->set_top(d, d->top_line + n);
      return Variant();
    });
  });
  w->method("ScrollIntoView", [locked, self, d](const Args &a) {
    Object target = arg(a, 0, "Obj").as_object();
    // Only the target's start matters; the line holding it becomes the top line. It is read
    // through automation before the lock is taken.
    long s = target.get("Start").as_int();
    return locked([&] {
      if (!self->faults.scroll_into_view_inert)
        self->set_top(d, self->line_of(d, s));
      return Variant();
    });
  });
  w->property(
      "VerticalPercentScrolled",
      [locked, self, d] {
        return locked([&] {
          long n = self->lines(d);
          return Variant(n <= 1 ? 0L : d->top_line * 100 / (n - 1));
        });
      },
      [locked, self, d](const Variant &v) {
        double pct = number(v);
        locked([&] {
          long n = self->lines(d);
          self->set_top(d, std::lround(std::clamp(pct, 0.0, 100.0) / 100.0 * (n - 1)));
          return 0;
        });
      });
  return w;
}

std::shared_ptr<SimObject> SimWriter::Impl::make_document(const DocP &d) {
  auto self = shared_from_this();
  auto o = obj();
  // Like the window's version but with no need for a window, so a document opened without one can
  // still be read and edited.
  auto locked = [self, d](auto fn) {
    std::lock_guard lock(self->mu);
    self->alive(d);
    self->reread_if_changed(d);
    return fn();
  };
  o->property("Name", [locked, d] { return locked([&] { return Variant(d->name); }); });
  o->property("FullName", [locked, d] {
    // A document that has no path yet answers with its plain name.
    return locked([&] { return Variant(d->path.empty() ? d->name : d->path); });
  });
  o->property("Application", [self] { return Variant(self->app_obj->object()); });
  o->property("Content", [locked, self, d] {
    return locked([&] { return Variant(self->range(d, 0, self->size(d))); });
  });
  o->method("Range", [locked, self, d](const Args &a) {
    return locked([&] {
      const Variant *s = a.find(0, "Start");
      const Variant *e = a.find(1, "End");
      // A missing or empty argument stands for that end of the document. Negative values are
      // refused, but values past the end are clamped: Range(90, 500) in a document of 100 gives
      // 90..100.
      long start = s && !s->is_empty() ? static_cast<long>(number(*s)) : 0;
      long end = e && !e->is_empty() ? static_cast<long>(number(*e)) : self->size(d);
      if (start < 0 || end < 0)
        throw errors::ComError(com::E_INVALIDARG, "值超出范围。");
      return Variant(self->range(d, self->clamp(d, start), self->clamp(d, end)));
    });
  });
  o->property("OMaths", [locked, self, d] {
    return locked([&] { return Variant(self->omaths(d, 0, 0, true)); });
  });
  o->property("Paragraphs", [locked, self, d] {
    return locked([&] { return Variant(self->paragraphs(d, 0, self->size(d))); });
  });
  o->property("InlineShapes", [locked, self, d] {
    return locked([&] { return Variant(self->inline_shapes(d, 0, self->size(d))); });
  });
  o->property("Fields", [locked, self, d] {
    return locked([&] { return Variant(self->fields_of(d, 0, self->size(d))); });
  });
  o->method("GoTo", [locked, self, d](const Args &a) {
    const Variant *what = a.find(0, "What");
    const Variant *which = a.find(1, "Which");
    const Variant *count = a.find(2, "Count");
    return locked([&] {
      // Going to a page by its absolute number is the one case supported. Without Count it is page
      // 1, and the result is an empty range at the start of the page.
      if (!what || number(*what) != 1 || (which && number(*which) != 1))
        throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
      long page = count ? static_cast<long>(number(*count)) : 1;
      long at = self->page_start(d, page);
      return Variant(self->range(d, at, at));
    });
  });
  o->method("ComputeStatistics", [locked, self, d](const Args &a) {
    long what = static_cast<long>(number(arg(a, 0, "Statistic")));
    return locked([&]() -> Variant {
      // Counted before the switch, so every statistic asked for, even an unsupported one, pays for
      // this call.
      auto [chars, spaces] = self->char_counts(d);
      switch (what) {
      case 2: // wdStatisticPages
        return Variant(self->pages(d));
      case 3: // wdStatisticCharacters
        return Variant(chars);
      case 4: // wdStatisticParagraphs
        return Variant(static_cast<long>(self->paragraph_spans(d).size()));
      case 5: // wdStatisticCharactersWithSpaces
        return Variant(chars + spaces);
      default:
        throw errors::ComError(com::E_INVALIDARG, "参数不正确。");
      }
    });
  });
  o->property("Bookmarks",
              [locked, self, d] { return locked([&] { return Variant(self->bookmarks(d)); }); });
  // Leaves out the open check the other members make, so a closed document answers with an empty
  // list instead of an error. A document has at most one window here.
  auto windows = [self, d] {
    std::lock_guard lock(self->mu);
    std::vector<Object> out;
    if (d->has_window && !d->closed)
      out.push_back(d->win_obj->object());
    return out;
  };
  // The init-capture copies the member into the closure, which would otherwise have to hold a bare
  // this pointer.
  o->property("Windows", [windows, server = server] {
    return Variant(com::sim::make_collection(windows, server)->object());
  });
  o->property("ActiveWindow", [locked, d] {
    return locked([&] {
      if (!d->has_window)
        throw errors::ComError(com::E_FAIL, "文档没有窗口。");
      return Variant(d->win_obj->object());
    });
  });
  o->method("Activate", [locked, self, d](const Args &) {
    return locked([&] {
      // Without a window there is nothing to bring forward, and the call succeeds without doing
      // anything.
      if (d->has_window)
        self->make_active(d);
      return Variant();
    });
  });
  o->method("Undo", [locked, self, d](const Args &a) {
    const Variant *t = a.find(0, "Times");
    long times = t ? static_cast<long>(number(*t)) : 1;
    return locked([&] {
      // Asking for more steps than there are undoes what there is: Times 10 with 3 steps undoes 3.
      // Zero, a negative number or an empty history gives 0, and then the document is saved and
      // the answer is false.
      const long n = std::clamp(times, 0L, d->m.undo_steps());
      if (n == 0) {
        self->save(d);
        return Variant(false);
      }
      self->undo(d, n);
      return Variant(true);
    });
  });
  o->method("Save", [locked, self, d](const Args &) {
    return locked([&] {
      self->save(d);
      return Variant();
    });
  });
  o->method("Close", [locked, self, d](const Args &) {
    return locked([&] {
      self->close(d);
      return Variant();
    });
  });
  return o;
}

// Creates app_obj, which the Application property of every document and window returns, so this
// has to run before any of those are read.
void SimWriter::Impl::build_app() {
  auto self = shared_from_this();
  app_obj = obj();
  // The list is built from the open documents whenever it is asked for, under the lock, and holds
  // the automation objects themselves, so the lock is not needed to walk it afterwards.
  auto docs_list = [self] {
    std::lock_guard lock(self->mu);
    self->alive();
    std::vector<Object> out;
    for (auto &d : self->docs)
      out.push_back(d->doc_obj->object());
    return out;
  };
  app_obj->property("Documents", [self, docs_list] {
    auto c = com::sim::make_collection(docs_list, self->server);
    c->method("Open", [self](const Args &a) {
      std::string path = arg(a, 0, "FileName").as_text();
      // Visible is the fourth argument, hence position 3; without it the document opens visible.
      const Variant *vis = a.find(3, "Visible");
      bool visible_doc = vis ? vis->as_bool() : true;
      std::lock_guard lock(self->mu);
      self->alive();
      return Variant(self->open(path, visible_doc)->doc_obj->object());
    });
    c->method("Add", [self](const Args &) {
      std::lock_guard lock(self->mu);
      self->alive();
      return Variant(self->add()->doc_obj->object());
    });
    return Variant(c->object());
  });
  auto win_list = [self] {
    std::lock_guard lock(self->mu);
    self->alive();
    std::vector<Object> out;
    for (auto &d : self->docs)
      if (d->has_window)
        out.push_back(d->win_obj->object());
    return out;
  };
  app_obj->property("Windows", [self, win_list] {
    return Variant(com::sim::make_collection(win_list, self->server)->object());
  });
  // Fails when no document is active, so the three properties built on it need no check of their
  // own. They use the document after the lock has been released.
  auto active_doc = [self] {
    std::lock_guard lock(self->mu);
    self->alive();
    if (!self->active)
      throw errors::ComError(com::E_FAIL, "命令无效，因为没有打开的文档。");
    return self->active;
  };
  app_obj->property("ActiveDocument",
                    [active_doc] { return Variant(active_doc()->doc_obj->object()); });
  app_obj->property("ActiveWindow",
                    [active_doc] { return Variant(active_doc()->win_obj->object()); });
  // Bound to the document active at this moment; activating another later does not redirect a
  // Selection already handed out.
  app_obj->property("Selection",
                    [self, active_doc] { return Variant(self->selection(active_doc())); });
  app_obj->property(
      "Visible",
      [self] {
        std::lock_guard lock(self->mu);
        self->alive();
        return Variant(self->visible);
      },
      [self](const Variant &v) {
        std::lock_guard lock(self->mu);
        self->alive();
        self->visible = v.as_bool();
        self->refresh_windows();
      });
  app_obj->value("Name", kind == WriterKind::Wps ? "WPS 文字" : "Microsoft Word", false);
  app_obj->method("Quit", [self](const Args &) {
    std::lock_guard lock(self->mu);
    self->alive();
    // Loops over a copy of the list, so the walk stays valid even if close alters docs.
    for (auto &d : std::vector(self->docs))
      self->close(d);
    return Variant();
  });
}

} // namespace qbl::officesim
