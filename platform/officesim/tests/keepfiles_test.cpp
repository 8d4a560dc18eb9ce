// The simulated writer keeps a user's file whole: a part it reads and writes back untouched is
// the same bytes, and an edit changes the elements it acts on and nothing else.
#include <gtest/gtest.h>

#include "platform/com/callrun.h"
#include "platform/officesim/keptxml.h"
#include "platform/officesim/tests/partdiff.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "platform/officesim/writer.h"
#include "support/text.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qbl;
using officesim::keptxml::Part;

namespace {

constexpr const char *M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

xmlNode *element(const Part &part, const char *name, int nth = 0) {
  std::vector<xmlNode *> out;
  for (xmlNode *n : xml::descendants(part.root(), "", name))
    out.push_back(n);
  for (xmlNode *n : xml::descendants(part.root(), "urn:w", name))
    out.push_back(n);
  return nth < static_cast<int>(out.size()) ? out[nth] : nullptr;
}

TEST(KeptXml, UntouchedTreesWriteTheirTextByteForByte) {
  const std::vector<std::string> texts = {
      // pandoc's empty tags with a blank before the slash, no standalone declaration
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a xmlns:w=\"urn:w\"><w:b x=\"1\" /></a>",
      // single quotes, references, comments, CDATA, processing instructions, a prolog
      "<?xml version='1.0' encoding='UTF-8'?>\r\n<!-- c --><?pi x?><a xmlns:p='urn:p' "
      "p:x='&amp;&#65;&quot;'>\n  <b>t&lt;&gt;&#x4e2d;&#13;</b><![CDATA[x<y]]><?pi data?>"
      "<c></c>\n</a>\n",
      // a '>' inside an attribute, a tab and a line end between attributes
      "<a v=\"a>b\"\tw=\"2\"\n/>",
      // an element that opens and closes with nothing in between
      "<w:r xmlns:w=\"urn:w\"><w:rPr></w:rPr><w:t xml:space=\"preserve\"> x </w:t></w:r>",
  };
  for (const auto &t : texts) {
    Part p = Part::parse(t);
    EXPECT_TRUE(p.kept()) << t;
    EXPECT_EQ(p.text(), t);
    EXPECT_EQ(p.copy().text(), t);
  }
  // No part of a package declares a document type: one that does is not read.
  EXPECT_THROW(Part::parse("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;<b/></a>"), xml::XmlError);
}

TEST(KeptXml, AnEditChangesOnlyTheElementsItTouched) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<r xmlns:w=\"urn:w\"><w:p a='1'>x&amp;y</w:p> <w:p "
      "b = \"2\" >two</w:p><w:q /><w:e></w:e></r>";
  // An attribute changed: that element's start tag is written again, nothing else.
  {
    Part p = Part::parse(text);
    xmlSetProp(element(p, "p", 1), BAD_CAST "b", BAD_CAST "3");
    partdiff::Change c = partdiff::between(text, p.text());
    EXPECT_EQ(c.before, " <w:p b = \"2\" >two");
    EXPECT_EQ(c.after, " <w:p b=\"3\">two");
  }
  // A child added to an empty element and to an emptied one; a text changed.
  {
    Part p = Part::parse(text);
    xmlNewChild(element(p, "q"), element(p, "q")->ns, BAD_CAST "n", nullptr);
    xmlNewChild(element(p, "e"), nullptr, BAD_CAST "m", BAD_CAST "<"); // in the parent's namespace
    xmlNodeSetContent(element(p, "p"), BAD_CAST "z");
    EXPECT_EQ(p.text(), "<?xml version=\"1.0\"?>\n<r xmlns:w=\"urn:w\"><w:p a='1'>z</w:p> <w:p "
                        "b = \"2\" >two</w:p><w:q><w:n/></w:q><w:e><w:m>&lt;</w:m></w:e></r>");
  }
  // A node moved elsewhere keeps its own bytes; a copy edited leaves the original as it was.
  {
    Part p = Part::parse(text);
    xmlNode *first = element(p, "p");
    xmlUnlinkNode(first);
    xmlAddChild(p.root(), first);
    EXPECT_EQ(p.text(), "<?xml version=\"1.0\"?>\n<r xmlns:w=\"urn:w\"> <w:p b = \"2\" "
                        ">two</w:p><w:q /><w:e></w:e><w:p a='1'>x&amp;y</w:p></r>");
    Part q = Part::parse(text);
    Part edited = q.copy();
    xmlNode *q_node = element(edited, "q");
    xmlUnlinkNode(q_node);
    xmlFreeNode(q_node);
    EXPECT_EQ(q.text(), text);
    EXPECT_EQ(edited.text().find("<w:q"), std::string::npos);
  }
}

using WriterFiles = writerfixture::WriterHome;

// The main parts of the original and the saved package, all their other members the same.
std::pair<std::string, std::string> main_parts(const fs::path &original, const fs::path &saved) {
  return partdiff::all_but(original, saved, "word/document.xml");
}

const std::vector<std::string> DOCUMENTS = {
    "platform/officesim/tests/fixtures/pandoc_lesson.docx",
    "platform/officesim/tests/fixtures/lo_lesson.docx",
    "docmirror/tests/fixtures/pandoc_mixed.docx",
    "docmirror/tests/fixtures/lo_mixed.docx",
    "docmirror/tests/fixtures/mirror.docx",
};

// Inside a run: the run is cut in two around the equation, both halves formatted as it was;
// deleting the equation and undoing each step bring back the file's own bytes.
TEST_F(WriterFiles, AnEquationInARunCutsThatRunAndUndoingBringsBackTheFile) {
  for (const auto &rel : DOCUMENTS) {
    SCOPED_TRACE(rel);
    const fs::path src = fs::path(QBL_SOURCE_DIR) / rel;
    const fs::path doc = fs::path(officesim::documents_dir()) / src.filename();
    fs::copy_file(src, doc, fs::copy_options::overwrite_existing);
    auto writer = officesim::SimWriter::start(officesim::WriterKind::Word, false, false);
    auto d = writer->open(doc.string(), false);
    const std::string original = main_parts(src, doc).first;
    // The second character of the first paragraph with three characters in one run.
    const std::string text = d.text();
    const auto cps = text::decode(text);
    long pos = -1;
    for (long i = 1; i + 1 < static_cast<long>(cps.size()) && pos < 0; ++i) {
      com::Object r = d.object().call("Range", {i - 1, i + 2}).as_object();
      if (r.get("OMaths").as_object().get("Count").as_int() == 0 &&
          r.get("Text").as_text().find_first_of("\r\a\v\t") == std::string::npos &&
          text::decode(r.get("Text").as_text()).size() == 3)
        pos = i;
    }
    ASSERT_GT(pos, 0);
    const int before = d.omaths();
    d.insert_omml(pos, writerfixture::OMATH);
    EXPECT_EQ(d.omaths(), before + 1);
    auto [was, now] = main_parts(src, doc);
    partdiff::Change c = partdiff::between(was, now);
    EXPECT_EQ(c.after.find("<m:oMath"), c.after.rfind("<m:oMath")) << c.after;
    EXPECT_NE(c.after.find("x+1"), std::string::npos) << c.after;
    EXPECT_EQ(c.before.find("<w:p"), std::string::npos) << "a paragraph was rewritten";
    // The equation's positions go again: the run stays cut, the rest is as it was.
    com::Object eq = d.object().get("OMaths").as_object().item(before + 1).get("Range").as_object();
    eq.call("Delete");
    EXPECT_EQ(d.omaths(), before);
    d.object().call("Undo", {2});
    EXPECT_TRUE(main_parts(src, doc).second == original);
    // At a run's edge nothing is cut: the file is the equation and its own bytes.
    d.insert_omml(0, writerfixture::OMATH);
    partdiff::Change at_start = partdiff::between(original, main_parts(src, doc).second);
    EXPECT_EQ(at_start.before, "");
    auto inserted =
        xml::parse_strict("<x xmlns:m=\"" + std::string(M_NS) + "\">" + at_start.after + "</x>");
    auto kids = xml::children(xmlDocGetRootElement(inserted.get()));
    ASSERT_EQ(kids.size(), 1u) << at_start.after;
    EXPECT_TRUE(xml::is(kids[0], M_NS, "oMath")) << at_start.after;
    d.object().get("OMaths").as_object().item(1).get("Range").as_object().call("Delete");
    EXPECT_TRUE(main_parts(src, doc).second == original);
    officesim::reset();
  }
}

} // namespace

// Changes made in a run of calls are written once, when the run ends: the file holds none of
// them before and all of them after.
TEST_F(WriterFiles, ChangesInARunOfCallsAreWrittenWhenTheRunEnds) {
  const fs::path src = fs::path(QBL_SOURCE_DIR) / DOCUMENTS.front();
  const fs::path doc = fs::path(officesim::documents_dir()) / src.filename();
  fs::copy_file(src, doc, fs::copy_options::overwrite_existing);
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Word, false, false);
  auto d = writer->open(doc.string(), false);
  const std::string original = main_parts(src, doc).first;
  const int before = d.omaths();
  {
    com::CallRun run;
    for (int i = 0; i < 3; ++i)
      d.insert_omml(0, writerfixture::OMATH);
    EXPECT_EQ(d.omaths(), before + 3);
    EXPECT_TRUE(main_parts(src, doc).second == original) << "written before the run ended";
    run.finish();
  }
  const std::string saved = main_parts(src, doc).second;
  std::size_t n = 0;
  for (auto at = saved.find("x+1"); at != std::string::npos; at = saved.find("x+1", at + 1))
    ++n;
  EXPECT_EQ(n, 3u);
  // outside a run every change is written at once again
  d.insert_omml(0, writerfixture::OMATH);
  EXPECT_NE(main_parts(src, doc).second, saved);
  officesim::reset();
}
