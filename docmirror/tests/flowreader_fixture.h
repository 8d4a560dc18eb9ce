#pragma once
// Builds small flat-OPC packages for the flow reader's tests.
#include <string>
#include <utility>
#include <vector>

#include "docmirror/flowreader.h"
#include "support/digest.h"

namespace qbl::flowreader::testing {

inline const char *NS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\" "
    "xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
    "xmlns:w10=\"urn:schemas-microsoft-com:office:word\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\"";

struct Pkg {
  explicit Pkg(std::string body_xml = {}) : body(std::move(body_xml)) {}
  std::string body;                                       // inner XML of w:body
  std::vector<std::pair<std::string, std::string>> parts; // name, root element XML
  std::vector<std::pair<std::string, std::string>> rels;  // id, target
  std::vector<std::pair<std::string, std::string>> media; // name, base64 text
  bool with_document = true;

  std::string str() const {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
    if (with_document)
      s += "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document " + std::string(NS) +
           "><w:body>" + body + "</w:body></w:document></pkg:xmlData></pkg:part>";
    if (!rels.empty()) {
      s += "<pkg:part pkg:name=\"/word/_rels/document.xml.rels\"><pkg:xmlData><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
      for (auto &[id, target] : rels)
        s += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"/>";
      s += "</Relationships></pkg:xmlData></pkg:part>";
    }
    for (auto &[name, xml] : parts)
      s += "<pkg:part pkg:name=\"" + name + "\"><pkg:xmlData>" + xml + "</pkg:xmlData></pkg:part>";
    for (auto &[name, b64] : media)
      s += "<pkg:part pkg:name=\"" + name + "\"><pkg:binaryData>" + b64 +
           "</pkg:binaryData></pkg:part>";
    return s + "</pkg:package>";
  }
};

// A part root element with every namespace the tests use.
inline std::string part(const std::string &tag, const std::string &inner) {
  return "<" + tag + " " + NS + ">" + inner + "</" + tag + ">";
}

// Services that record log lines and use no outside converter.
struct Recorder {
  std::vector<std::pair<LogLevel, std::string>> lines;
  Services services() {
    Services s = default_services();
    s.log = [this](LogLevel l, const std::string &m, const std::exception_ptr &) {
      lines.emplace_back(l, m);
    };
    return s;
  }
};

// Everything a reader hands out, as one JSON text: blocks, counts, page figures, header and
// footer, and the image map with a digest of its bytes.
inline std::string outcome(DocxContent &c, const std::vector<Block> &blocks) {
  Json j = Json::object();
  j["blocks"] = to_json(blocks);
  j["com"] = c.com_paragraphs;
  j["width"] = page_text_width_pt(*c.pkg);
  j["height"] = page_text_height_pt(*c.pkg);
  j["left"] = page_left_margin_pt(*c.pkg);
  j["top"] = page_top_margin_pt(*c.pkg);
  j["hf"] = to_json(c.header_footer());
  for (const auto &[key, entry] : c.images.entries())
    j["images"].push_back({key, entry.part, digest::md5_hex16(*entry.bytes)});
  return j.dump();
}

// The outcome of `parse`, and that of reading the same text as one whole tree.
inline std::pair<std::string, std::string> both_ways(const std::string &xml, EqToTex eq = {}) {
  Recorder streamed, whole;
  auto r = parse(xml, eq, streamed.services());
  DocxContent tree(std::make_unique<Package>(xml, whole.services()), eq, whole.services());
  auto blocks = tree.blocks();
  return {outcome(*r.content, r.blocks), outcome(tree, blocks)};
}

inline const ParagraphBlock &para(const std::vector<Block> &blocks, size_t i) {
  return std::get<ParagraphBlock>(blocks.at(i));
}

} // namespace qbl::flowreader::testing
