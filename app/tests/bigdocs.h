#pragma once
// Documents a test or benchmark makes itself: pandoc's .docx of a Markdown text (many ordinary
// paragraphs, or a few of them), and packages of our own of one body piece repeated (many tiny
// paragraphs, one huge run).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/zipfile.h"

namespace qbl::testdocs {

// pandoc's .docx of a Markdown text.
inline void pandoc_markdown_docx(const std::filesystem::path &file, std::string_view markdown) {
  const auto src = file.parent_path() / (file.stem().string() + ".md");
  std::ofstream(src) << markdown;
  auto r = process::run(
      {.argv = {"pandoc", "-f", "markdown", "-t", "docx", "-o", file.string(), src.string()},
       .timeout = 300});
  std::filesystem::remove(src);
  if (r.returncode != 0)
    throw std::runtime_error("pandoc failed: " + r.err);
}

// pandoc's .docx of `paragraphs` paragraphs, a line of Chinese text each and an equation in
// every 20th, as a teacher's exercise sheet converted from Markdown looks.
inline void pandoc_docx(const std::filesystem::path &file, int paragraphs) {
  std::ostringstream md;
  for (int i = 0; i < paragraphs; ++i) {
    md << "第" << i << "段：二次函数的图像与性质，练习题的文字";
    if (i % 20 == 0)
      md << " $x_{" << i % 7 << "}=\\frac{" << i << "}{2}+\\sqrt{a^2+b^2}$ 求值";
    md << "\n\n";
  }
  pandoc_markdown_docx(file, md.str());
}

namespace detail {
constexpr const char *W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char *REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A .docx of this main part and, when given, a footnotes part the main part's relationships
// name.
inline void docx_of(const std::filesystem::path &file, std::string document,
                    std::string footnotes = {}) {
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
      "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
      "PartName=\"/word/document.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>";
  if (!footnotes.empty())
    types += "<Override PartName=\"/word/footnotes.xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml\"/>";
  types += "</Types>";
  std::vector<zipfile::Member> members{
      {"[Content_Types].xml", std::move(types)},
      {"_rels/.rels",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Type=\"") +
           REL + "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml", std::move(document)}};
  if (!footnotes.empty()) {
    members.push_back(
        {"word/_rels/document.xml.rels",
         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"") +
             REL + "footnotes\" Target=\"footnotes.xml\"/></Relationships>"});
    members.push_back({"word/footnotes.xml", std::move(footnotes)});
  }
  zipfile::write(file.string(), members);
}

inline std::string opening(const char *element) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:") +
         element + " xmlns:w=\"" + W_NS + "\">";
}
} // namespace detail

// A .docx whose body is `piece` (WordprocessingML body content) `times` over.
inline void repeated_docx(const std::filesystem::path &file, std::string_view piece, long times) {
  std::string doc = detail::opening("document") + "<w:body>";
  doc.reserve(doc.size() + piece.size() * static_cast<size_t>(times) + 64);
  for (long i = 0; i < times; ++i)
    doc += piece;
  doc += "</w:body></w:document>";
  detail::docx_of(file, std::move(doc));
}

// A .docx of `notes` short paragraphs, each with a footnote of its own.
inline void footnoted_docx(const std::filesystem::path &file, long notes) {
  std::string doc = detail::opening("document") + "<w:body>";
  std::string foot = detail::opening("footnotes") +
                     "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/>"
                     "</w:r></w:p></w:footnote>";
  for (long i = 1; i <= notes; ++i) {
    const std::string id = std::to_string(i);
    doc += "<w:p><w:r><w:t>第" + id + "段正文</w:t></w:r><w:r><w:footnoteReference w:id=\"" + id +
           "\"/></w:r></w:p>";
    foot += "<w:footnote w:id=\"" + id + "\"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t>脚注" + id +
            "的说明文字</w:t></w:r></w:p></w:footnote>";
  }
  doc += "</w:body></w:document>";
  foot += "</w:footnotes>";
  detail::docx_of(file, std::move(doc), std::move(foot));
}

// A .docx of a paragraph of text, then `paragraphs` paragraphs of dense markup: each an empty
// element and a character, 62 times over, so its tree holds two nodes for every five bytes.
inline void dense_docx(const std::filesystem::path &file, long paragraphs) {
  std::string piece = "<w:p>";
  for (int i = 0; i < 62; ++i)
    piece += "<i/>x";
  piece += "</w:p>";
  std::string doc = detail::opening("document") + "<w:body><w:p><w:r><w:t>第一段</w:t></w:r></w:p>";
  doc.reserve(doc.size() + piece.size() * static_cast<size_t>(paragraphs) + 64);
  for (long i = 0; i < paragraphs; ++i)
    doc += piece;
  doc += "</w:body></w:document>";
  detail::docx_of(file, std::move(doc));
}

// A .docx of `paragraphs` paragraphs of a line of thirty characters each, about 123 bytes a
// paragraph.
inline void lines_docx(const std::filesystem::path &file, long paragraphs) {
  repeated_docx(
      file,
      "<w:p><w:r><w:t>二次函数的图像与性质，练习题的文字，第一条练习题的说明</w:t></w:r></w:p>",
      paragraphs);
}

} // namespace qbl::testdocs
