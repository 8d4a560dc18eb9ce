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

// A .docx whose body is `piece` (WordprocessingML body content) `times` over.
inline void repeated_docx(const std::filesystem::path &file, std::string_view piece, long times) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
                    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                    "<w:body>";
  doc.reserve(doc.size() + piece.size() * static_cast<size_t>(times) + 64);
  for (long i = 0; i < times; ++i)
    doc += piece;
  doc += "</w:body></w:document>";
  zipfile::write(
      file.string(),
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
        "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
        "PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
       {"_rels/.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
       {"word/document.xml", std::move(doc)}});
}

} // namespace qbl::testdocs
