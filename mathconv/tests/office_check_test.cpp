// Real-world check: equations the pipeline makes open in an office program. Each result goes
// into a .docx (one equation per paragraph), LibreOffice converts it to PDF, and the PDF's text
// must show the equations.
#include "support/zipfile.h"
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "mathconv/converter.h"
#include "mathconv/tests/corpus.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// Writes a minimal WordprocessingML package; every OMML string becomes one paragraph.
void write_docx(const fs::path &path, const std::vector<std::string> &equations) {
  std::string body;
  for (const std::string &eq : equations)
    body += "<w:p>" + eq + "</w:p>";
  const std::vector<qbl::zipfile::Member> parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
       "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
       "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body>" +
           body + "</w:body></w:document>"},
  };
  qbl::zipfile::write(path.string(), parts);
}

// Text with every white-space character removed, so fragments match however the PDF spaces them.
std::string squeeze(const std::string &s) {
  std::string out;
  for (unsigned char c : s)
    if (!std::isspace(c))
      out += static_cast<char>(c);
  return out;
}

// A private temporary folder, removed whatever the test's outcome.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qbl-office-XXXXXX";
    if (!mkdtemp(tmpl))
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The text of the PDF that LibreOffice makes of a .docx holding these paragraphs.
std::string pdf_text(const std::vector<std::string> &paragraphs) {
  const TempDir tmp;
  const fs::path &dir = tmp.path;
  const fs::path docx = dir / "equations.docx";
  write_docx(docx, paragraphs);
  qbl::process::Spec convert;
  convert.argv = {"soffice",      "-env:UserInstallation=file://" + (dir / "profile").string(),
                  "--headless",   "--norestore",
                  "--convert-to", "pdf",
                  "--outdir",     dir.string(),
                  docx.string()};
  convert.env = {{"HOME", dir.string()}};
  // a fresh profile on a busy machine takes minutes before the first page
  convert.timeout = 600;
  const qbl::process::Result conv = qbl::process::run(convert);
  EXPECT_EQ(conv.returncode, 0) << conv.out << conv.err;
  EXPECT_TRUE(fs::exists(dir / "equations.pdf")) << conv.out << conv.err;
  if (conv.returncode != 0 || !fs::exists(dir / "equations.pdf"))
    return {};
  qbl::process::Spec text;
  text.argv = {"pdftotext", "-enc", "UTF-8", (dir / "equations.pdf").string(), "-"};
  const qbl::process::Result pdf = qbl::process::run(text);
  EXPECT_EQ(pdf.returncode, 0) << pdf.err;
  return pdf.out;
}

struct Formula {
  std::string latex;
  std::vector<std::string> shown; // fragments of the PDF text, white space ignored
};

} // namespace

TEST(OfficeCheck, PipelineEquationsRenderInLibreOffice) {
  const std::vector<Formula> formulas = {
      {"E=mc^2", {"E=mc", "2"}},
      {"\\frac{a+b}{c}", {"a+b", "c"}},
      {"\\sqrt{x+1}", {"x+1"}},
      {"\\sum_{i=1}^{n} i^2", {"\u2211", "i=1"}},
      {"\\int_0^1 f(x)\\,dx", {"\u222B", "f"}},
      {"\\alpha+\\beta=\\gamma", {"\u03B1+\u03B2=\u03B3"}},
      {"\\left(x+y\\right)^2", {"x+y"}},
      {"\\vec{v}\\cdot\\hat{n}", {"v", "n"}},
      {"\\text{速度}=\\frac{s}{t}", {"\u901F\u5EA6"}},
      {"\\begin{pmatrix}1&2\\\\3&4\\end{pmatrix}", {"1", "2", "3", "4"}},
      {"\\lim_{x\\to 0}\\frac{\\sin x}{x}=1", {"lim", "sin"}},
  };
  std::vector<std::string> equations;
  for (const Formula &f : formulas)
    equations.push_back(qbl::converter::latex_to_omml(f.latex));

  const std::string text = pdf_text(equations);
  if (HasFailure())
    return;
  const std::string shown = squeeze(text);
  for (const Formula &f : formulas)
    for (const std::string &frag : f.shown)
      EXPECT_NE(shown.find(squeeze(frag)), std::string::npos)
          << f.latex << " lacks " << frag << "\n"
          << text;
}

// LibreOffice reads a run's text into its own formula language as it stands, so a run that
// holds one bracket without its partner, or # & _ \\ and the like, is drawn with its error mark
// "¿". These corpus formulas are written that way (valid OMML, drawn right by other programs).
std::set<std::string> libreoffice_cannot_draw() {
  std::ifstream in(QBL_SOURCE_DIR "/mathconv/tests/fixtures/libreoffice_cannot_draw.txt");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '%')
      out.insert(line);
  return out;
}

// Every corpus formula, each on a page of its own, opens in LibreOffice and draws with the
// glyphs it names: no "¿" and no U+FFFD stand in for what it could not read or map.
TEST(OfficeCheck, CorpusFormulasDrawWithoutReplacementCharacters) {
  const std::vector<std::string> formulas = qbl::corpus::formulas();
  ASSERT_GT(formulas.size(), 100u);
  const std::set<std::string> known = libreoffice_cannot_draw();
  std::vector<std::string> paragraphs;
  for (size_t i = 0; i < formulas.size(); ++i)
    paragraphs.push_back(std::string(i ? "<w:r><w:br w:type=\"page\"/></w:r>" : "") +
                         "<w:r><w:t>[F" + std::to_string(i) + "]</w:t></w:r>" +
                         qbl::converter::latex_to_omml(formulas[i]));
  const std::string text = pdf_text(paragraphs);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> pages;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\f', start);
    if (end == std::string::npos)
      end = text.size();
    pages.push_back(text.substr(start, end - start));
  }
  ASSERT_GE(pages.size(), formulas.size())
      << "LibreOffice wrote " << pages.size() << " pages for " << formulas.size() << " formulas:\n"
      << text;
  size_t marks = 0;
  for (size_t i = 0; i < formulas.size(); ++i) {
    ASSERT_NE(pages[i].find("[F" + std::to_string(i) + "]"), std::string::npos) << pages[i];
    const bool marked = pages[i].find("\u00BF") != std::string::npos ||
                        pages[i].find("\uFFFD") != std::string::npos;
    marks += marked;
    if (marked && !known.count(formulas[i]))
      ADD_FAILURE() << "LibreOffice drew a replacement character in " << formulas[i] << ": "
                    << pages[i];
    if (!marked && known.count(formulas[i]))
      ADD_FAILURE() << "LibreOffice draws " << formulas[i] << " now: take it off the list";
  }
  std::cout << "LibreOffice draws its error mark in " << marks << " of " << formulas.size()
            << " corpus formulas\n";
  // only what no OMML written as Word writes it makes LibreOffice draw
  EXPECT_LE(known.size(), 32u) << "the list of formulas LibreOffice cannot draw grew";
}
