#pragma once
// Documents whose package grows large when the writer hands it to the mirror as one XML text:
// parts the mirror never reads (customXml items, embedded objects), entries sharing one deflate
// stream, a part whose text would close the package document's own elements, and a part name
// that needs escapes. Each is the plain document of hostile_parts.h with parts added. Shared by
// the program's test and its benchmark.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/hostile_parts.h"
#include "support/zipfile.h"

namespace qbl::flatpackages {

using hostileparts::Parts;

// An XML part of about `bytes` that the mirror has no use for.
inline std::string custom_item(std::size_t bytes) {
  std::string out = hostileparts::DECL + "<items xmlns=\"urn:quorbel-test:items\">";
  out.reserve(bytes + 64);
  while (out.size() < bytes)
    out += "<item kind=\"a\">一条数据 0123456789</item>";
  return out + "</items>";
}

inline constexpr std::size_t ITEM_BYTES = 8'000'000;

// Items of 8 MB, each within the writer's budget for an XML part, named `folder`itemN.xml:
// twelve customXml items, or seven parts in the document's own folder that the writer holds.
inline Parts unread_items(const std::string &folder = "customXml/", int count = 12) {
  Parts p = hostileparts::docx_parts();
  const std::string item = custom_item(ITEM_BYTES);
  for (int i = 1; i <= count; ++i)
    p[folder + "item" + std::to_string(i) + ".xml"] = item;
  return p;
}

// Seven embedded objects of 31 MB, which the document names as its objects.
inline Parts embedded_objects() {
  Parts p = hostileparts::docx_parts();
  std::string object("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  object.resize(31'000'000, '\0');
  std::string rels;
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "embeddings/oleObject" + std::to_string(i) + ".bin";
    p["word/" + name] = object;
    rels += hostileparts::rel("rIdOle" + std::to_string(i), "oleObject", name);
  }
  std::string &doc_rels = p["word/_rels/document.xml.rels"];
  doc_rels.insert(doc_rels.rfind("</Relationships>"), rels);
  return p;
}

// A part whose text, set down unescaped in the package document, would end its own part and
// add a document of its own after the real one.
inline const std::string INJECTED = "假的正文INJECTED";
inline Parts spliced_part() {
  Parts p = hostileparts::docx_parts();
  p["word/settings.xml"] =
      "<x/></pkg:xmlData></pkg:part><pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData>"
      "<w:document " +
      hostileparts::W + "><w:body><w:p><w:r><w:t>" + INJECTED +
      "</w:t></w:r></w:p></w:body></w:document></pkg:xmlData></pkg:part>"
      "<pkg:part pkg:name=\"/word/zz.xml\"><pkg:xmlData><y/>";
  return p;
}

// The document's picture in a part whose name holds the characters XML escapes.
inline const std::string ESCAPED_NAME = "word/media/图 \"1\" & <2>.png";
inline Parts escaped_name() {
  Parts p = hostileparts::docx_parts();
  p[ESCAPED_NAME] = p["word/media/image1.png"];
  p.erase("word/media/image1.png");
  std::string &rels = p["word/_rels/document.xml.rels"];
  const std::string target = "media/image1.png";
  rels.replace(rels.find(target), target.size(), "media/图 &quot;1&quot; &amp; &lt;2&gt;.png");
  return p;
}

inline void write_docx(const std::filesystem::path &file, const Parts &parts) {
  std::vector<zipfile::Member> members;
  for (const auto &[name, data] : parts)
    members.push_back({name, data});
  zipfile::write(file.string(), members);
}

// The parts the writer holds and the mirror reads, each grown near what one part may hold: the
// parts beside the main one to 7.5 MB (the styles, numbering and relationships the mirror copies
// to 3.9 MB), the main part to 190,000 paragraphs.
inline void every_part_near_its_budget(const std::filesystem::path &file) {
  namespace hp = qbl::hostileparts;
  hp::Parts parts = hp::docx_parts();
  for (const hp::Kind &k : hp::DOCX_KINDS) {
    const bool copied = k.name == "word/styles.xml" || k.name == "word/numbering.xml" ||
                        k.name == "word/_rels/document.xml.rels";
    parts[k.name] = hp::grown(parts[k.name], k.before, k.unit, copied ? 3'900'000 : 7'500'000);
  }
  parts["word/document.xml"] = hp::grown(parts["word/document.xml"], "</w:body>",
                                         "<w:p><w:r><w:t>第二条</w:t></w:r></w:p>", 190000 * 36);
  write_docx(file, parts);
}

// ---- entries sharing one deflate stream ----

inline std::uint32_t le32(const std::string &s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
inline std::uint16_t le16(const std::string &s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}
inline void put16(std::string &s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string &s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The plain document with `copies` items of 8 MB in `folder` whose central directory entries all
// point at one local entry, so the file holds the item's deflate stream once.
inline void shared_stream_docx(const std::filesystem::path &file,
                               const std::string &folder = "customXml/", int copies = 30) {
  Parts p = hostileparts::docx_parts();
  const std::string shared = folder + "item00.xml";
  p[shared] = custom_item(ITEM_BYTES);
  write_docx(file, p);
  std::string z;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    z = all.str();
  }
  const std::size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos)
    throw std::runtime_error("no end of central directory");
  const std::uint32_t dir_at = le32(z, eocd + 16);
  std::string dir = z.substr(dir_at, eocd - dir_at);
  // The shared item's entry in the directory.
  std::string entry;
  for (std::size_t at = 0; at + 46 <= dir.size();) {
    const std::size_t len = 46 + le16(dir, at + 28) + le16(dir, at + 30) + le16(dir, at + 32);
    if (dir.compare(at + 46, shared.size(), shared) == 0)
      entry = dir.substr(at, len);
    at += len;
  }
  if (entry.empty())
    throw std::runtime_error("no shared entry");
  std::string more;
  for (int i = 1; i < copies; ++i) {
    std::string e = entry;
    const std::string digits{char('0' + i / 10 % 10), char('0' + i % 10)};
    e.replace(46 + shared.size() - 6, 2, digits); // item00.xml -> item01.xml ...
    more += e;
  }
  std::string tail = z.substr(eocd);
  put16(tail, 8, static_cast<std::uint16_t>(le16(tail, 8) + copies - 1));
  put16(tail, 10, static_cast<std::uint16_t>(le16(tail, 10) + copies - 1));
  put32(tail, 12, static_cast<std::uint32_t>(dir.size() + more.size()));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << z.substr(0, eocd) << more << tail;
}

} // namespace qbl::flatpackages
