// Equations into the simulated writer through the scratch document.
#include <gtest/gtest.h>

#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/docpaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "platform/officesim/writer.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "support/process.h"
#include "support/qbl_paths.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace qbl;
using com::Variant;

namespace {

using writerfixture::OMATH;

// Runs each test against the simulated office suite, with no writer started yet: a test starts its
// own or leaves that to docpaste. The docpaste functions share module state, the scratch document
// and the cached writer, which outlives a test. TearDown therefore drops it before the base class
// takes down the home folder, or the next test would begin with a writer that is gone.
class DocPaste : public writerfixture::WriterHome {
protected:
  void SetUp() override {
    WriterHome::SetUp();
    officesim::install();
  }
  void TearDown() override {
    docpaste::shutdown();
    docpaste::abandon_cache();
    WriterHome::TearDown();
  }
};

// Covers the helpers that need no writer, so it runs without the fixture.
TEST(DocPasteParts, ValidSizeAndOmmlPara) {
  struct Case {
    Variant in;
    std::optional<double> out;
  };
  // Only real numbers above 0 and below 1000 count as a size. Booleans are refused although they
  // could pass for 0 and 1, and the text "12" isn't parsed.
  for (const Case &c :
       {Case{true, {}}, Case{false, {}}, Case{0, {}}, Case{-3, {}}, Case{1000, {}},
        Case{9999999, {}}, Case{10, 10.0}, Case{999.5, 999.5}, Case{"12", {}}, Case{Variant(), {}}})
    EXPECT_EQ(docpaste::_valid_size(c.in), c.out);

  // An equation that already has its paragraph wrapper comes back unchanged, even under a made-up
  // namespace address.
  EXPECT_EQ(docpaste::_omml_para("<m:oMathPara xmlns:m=\"urn:x\"><m:oMath/></m:oMathPara>"),
            "<m:oMathPara xmlns:m=\"urn:x\"><m:oMath/></m:oMathPara>");
  std::string wrapped = docpaste::_omml_para(OMATH);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "starts with".
  EXPECT_EQ(wrapped.rfind("<m:oMathPara xmlns:m=\"http://schemas.openxmlformats.org/"
                          "officeDocument/2006/math\"><m:oMath",
                          0),
            0u);
  // Of several equations in one paragraph only the first is taken.
  std::string first = docpaste::_omml_para(
      "<w:p xmlns:w=\"urn:w\" xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "math\"><m:oMath><m:r><m:t>a</m:t></m:r></m:oMath><m:oMath><m:r><m:t>b</m:t></m:r></"
      "m:oMath></w:p>");
  EXPECT_NE(first.find("<m:t>a</m:t>"), std::string::npos);
  EXPECT_EQ(first.find("<m:t>b</m:t>"), std::string::npos);
  // A percent sign in the OMML is text, never a format directive.
  EXPECT_NE(
      docpaste::_omml_para("<m:oMath xmlns:m=\"urn:m\"><m:t>50%s%d</m:t></m:oMath>").find("50%s%d"),
      std::string::npos);
  // FAIL is reached only if nothing was thrown. An exception of another type passes the catch and
  // fails the test as well.
  try {
    docpaste::_omml_para("<a/>");
    FAIL();
  } catch (const userfaults::BadInput &e) {
    EXPECT_EQ(e.message(), "公式转换结果里没有 Office 公式");
    EXPECT_EQ(e.code(), "bad_input");
  }
  try {
    docpaste::_omml_para("");
    FAIL();
  } catch (const userfaults::BadInput &e) {
    EXPECT_EQ(e.message(), "公式转换结果不是合法的 XML");
  }
}

TEST_F(DocPaste, StartsAWriterWithABlankDocumentWhenNoneRuns) {
  EXPECT_EQ(docpaste::insert_omml_into_active_word(OMATH), "Word/WPS Writer");
  auto writers = officesim::running_writers();
  // The returned label names both programs, so which one was started has to be read from the
  // writer itself.
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers[0]->kind(), officesim::WriterKind::Wps);
  EXPECT_TRUE(writers[0]->visible());
  auto doc = writers[0]->documents().front();
  EXPECT_EQ(doc.omaths(), 1);
  EXPECT_EQ(fs::path(doc.full_name()).parent_path(), fs::path(officesim::documents_dir()));
  // The equation's text x+1 fills positions 0 to 2.
  EXPECT_EQ(doc.selection_start(), 3); // the caret right behind the equation
  // The scratch document is open hidden and its file is ours to delete.
  auto scratch = writers[0]->document("qblsuite_scratch.docx");
  EXPECT_FALSE(scratch.visible());
  EXPECT_EQ(docpaste::_temp_files(), std::set<std::string>{docpaste::scratch_path()});
  EXPECT_TRUE(win::IsClipboardFormatAvailable(win::CF_UNICODETEXT));
}

// A writer holding only the hidden scratch document (opened before any of the user's) has no
// document of the user's: the formula goes into a blank one, never into the scratch.
TEST_F(DocPaste, AWriterHoldingOnlyTheScratchDocumentGetsABlankOne) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  // Makes the scratch document the only one open, so taking the active document without checking
  // would hit it.
  docpaste::prepare_scratch(w->application());
  EXPECT_EQ(docpaste::insert_omml_into_active_word(OMATH), "Word/WPS Writer");
  // A formula pasted here by mistake would raise the count to 2.
  EXPECT_EQ(w->document("qblsuite_scratch.docx").omaths(), 1); // the one it was built from
  ASSERT_EQ(w->documents().size(), 2u);
  for (const auto &d : w->documents()) {
    if (d.name() != "qblsuite_scratch.docx") {
      EXPECT_EQ(d.omaths(), 1) << d.name();
    }
  }
  EXPECT_EQ(docpaste::bound_document_name().rfind("文字文稿", 0), 0u)
      << docpaste::bound_document_name();
}

TEST_F(DocPaste, ReplacesTheSelectionAndTakesItsSize) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto doc = w->add();
  doc.set_text("abc XYZ def", 14);
  // The range is half open: in "abc XYZ def" positions 4 to 6 hold XYZ, and the spaces on both
  // sides stay. The final \r in the expected text is the paragraph mark.
  doc.select(4, 7);
  docpaste::insert_omml_into_active_word(OMATH);
  EXPECT_EQ(doc.text(), "abc x+1 def\r");
  // The equation was built at the selection's size.
  auto scratch = w->document("qblsuite_scratch.docx").object();
  // Read through the automation object, where collections count from 1.
  EXPECT_EQ(scratch.get("OMaths")
                .as_object()
                .item(1)
                .get("Range")
                .as_object()
                .get("Font")
                .as_object()
                .get("Size")
                .as_int(),
            14);
  // A document of the user's that happens to share the scratch name is not taken for it.
  auto imposter = home_ / "qblsuite_scratch.docx";
  // The copy is made after the first insert, so it already holds one equation. Closing the scratch
  // document and dropping the cache then forces docpaste to set up a new one while the namesake is
  // open; a lookup by file name alone would pick the user's file. The second paste brings the
  // count to 2.
  fs::copy_file(doc.full_name(), imposter);
  w->open(imposter.string());
  docpaste::close_scratch();
  docpaste::abandon_cache();
  docpaste::insert_omml_into_active_word(OMATH);
  EXPECT_EQ(w->document("qblsuite_scratch.docx").full_name(), imposter.string());
  EXPECT_EQ(w->document("qblsuite_scratch.docx").omaths(), 2); // the user's copy got the paste
}

TEST_F(DocPaste, RefusalsOfTheWriter) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Word);
  auto doc = w->add();
  doc.set_text("abc");
  w->faults().insertxml_drops_math = true;
  try {
    docpaste::insert_omml_into_active_word(OMATH);
    FAIL();
  } catch (const userfaults::BadInput &e) {
    EXPECT_EQ(e.message(), "WPS 没能把这段公式解析成原生公式");
  }
  // The refusal comes before the user's document is touched.
  EXPECT_EQ(doc.text(), "abc\r");
  // Each fault is cleared before the next is set, so every refusal has a single cause.
  w->faults().insertxml_drops_math = false;
  w->faults().paste_as_picture = true;
  try {
    docpaste::insert_omml_into_active_word(OMATH);
    FAIL();
  } catch (const userfaults::NotReady &e) {
    EXPECT_EQ(e.code(), "not_native");
  }
  w->faults().paste_as_picture = false;
  // A scratch document that is still open would be reused, and the refusal to open files would
  // never be met.
  docpaste::close_scratch();
  docpaste::abandon_cache();
  w->faults().refuse_open = true;
  try {
    docpaste::insert_omml_into_active_word(OMATH);
    FAIL();
  } catch (const userfaults::NotReady &e) {
    EXPECT_EQ(e.code(), "scratch");
    EXPECT_EQ(e.hint(), "确认 WPS 文字没有弹出对话框、临时目录可写后再试");
  }
  // With the writer gone, the cache dropped and the registrations cleared, _get_word can neither
  // attach to a writer nor start one, even though it is asked to.
  w->quit();
  docpaste::abandon_cache();
  com::sim::reset(); // nothing registered: no writer can be started
  try {
    docpaste::_get_word(true);
    FAIL();
  } catch (const userfaults::NotReady &e) {
    EXPECT_EQ(e.code(), "no_writer");
    EXPECT_EQ(e.message(), "没有打开 WPS 文字 / Word");
  }
}

TEST_F(DocPaste, BuildEquationDocxWritesFreshFiles) {
  EXPECT_THROW(docpaste::build_equation_docx("<a/>"), userfaults::BadInput);
  std::string a = docpaste::build_equation_docx(OMATH);
  std::string b = docpaste::build_equation_docx(OMATH);
  // The same equation gives a new file name each time, so a later build can't overwrite a file
  // that is still in use.
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), fs::path(qbl_paths::temp_dir()));
  EXPECT_EQ(fs::path(a).filename().string().rfind("qblsuite_eq_", 0), 0u);
  EXPECT_EQ(fs::path(a).extension(), ".docx");
  docpaste::cleanup_files();
  EXPECT_FALSE(fs::exists(a));
}

// The whole road: LaTeX to OMML, into a simulated document saved as .docx, which LibreOffice
// opens and prints.
TEST_F(DocPaste, InsertedEquationRendersInLibreOffice) {
  // Needs soffice and pdftotext on the path.
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto doc = w->add();
  doc.set_text("面积公式：");
  // The text has five characters, so this is a caret at its end, before the paragraph mark.
  doc.select(5, 5);
  docpaste::insert_omml_into_active_word(converter::latex_to_omml("\\frac{a+b}{c}=\\sqrt{x+1}"));
  fs::path dir = home_ / "pdf";
  fs::create_directories(dir);
  process::Spec convert;
  // A profile and home folder inside the test's own directory keep the conversion apart from a
  // LibreOffice already running for the user, which could otherwise take over the request.
  convert.argv = {"soffice",      "-env:UserInstallation=file://" + (dir / "profile").string(),
                  "--headless",   "--norestore",
                  "--convert-to", "pdf",
                  "--outdir",     dir.string(),
                  doc.full_name()};
  convert.env = {{"HOME", dir.string()}};
  convert.timeout = 300; // a fresh profile's first start takes minutes on a busy machine
  auto conv = process::run(convert);
  ASSERT_EQ(conv.returncode, 0) << conv.out << conv.err;
  fs::path pdf = dir / (fs::path(doc.full_name()).stem().string() + ".pdf");
  // The exit code alone doesn't prove that a PDF was written.
  ASSERT_TRUE(fs::exists(pdf)) << conv.out << conv.err;
  process::Spec text;
  text.argv = {"pdftotext", "-enc", "UTF-8", pdf.string(), "-"};
  auto out = process::run(text);
  // Text extraction may put spaces and line breaks between the parts of a formula, so whitespace
  // is removed before searching. The loop uses unsigned char because isspace is undefined for
  // negative values, which the UTF-8 bytes of Chinese text can be.
  std::string squeezed;
  for (unsigned char c : out.out)
    if (!std::isspace(c))
      squeezed += static_cast<char>(c);
  EXPECT_NE(squeezed.find("面积公式"), std::string::npos) << out.out;
  // Looks for the numerator and the radicand as text; the fraction bar and the root sign are not
  // checked.
  EXPECT_NE(squeezed.find("a+b"), std::string::npos) << out.out;
  EXPECT_NE(squeezed.find("x+1"), std::string::npos) << out.out;
}

} // namespace
