// Packages other programs read in a form of their own, against the built program: entries named
// otherwise in the headers different readers take their names from are refused as damaged and
// left as they are, and documents and decks in the strict form of the format are mirrored,
// inserted into and saved back in that form. The files are made by
// fixtures/make_package_forms.py.
#include "app/tests/doc_program.h"
#include "platform/officesim/tests/partdiff.h"
#include "support/digest.h"
#include "support/tests/libreoffice.h"
#include "support/tests/test_home.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;

namespace {

fs::path fixture(const std::string &name) {
  return fs::path(QBL_SOURCE_DIR) / "app" / "tests" / "fixtures" / name;
}

class PackageForms : public qbl::testprogram::DocProgramTest {
protected:
  // The program started with the files in its documents folder.
  void start(const std::vector<std::string> &files) {
    DocProgramTest::start("qbl-package-forms", [&](const fs::path &office) {
      for (const auto &f : files)
        fs::copy_file(fixture(f), office / f);
    });
  }
  fs::path saved(const std::string &name) const { return office() / name; }
  Reply settled(const std::string &method, const std::string &path, const J &body = {}) {
    return qbl::testhttp::settled([&] { return call(method, path, body); },
                                  std::chrono::seconds(60));
  }
  // The log's line about the file.
  std::string log_line(const std::string &name) {
    const std::string log = qbl::testprogram::read_log(home_);
    const auto at = log.find(qbl::digest::doc_tag(name));
    if (at == std::string::npos)
      return "";
    const auto from = log.rfind('\n', at) + 1;
    return log.substr(from, log.find('\n', at) - from);
  }
};

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Every namespace and relationship type of the part in the strict form, none in the
// transitional one.
void expect_strict(const std::string &part, const std::string &what) {
  EXPECT_EQ(part.find("http://schemas.openxmlformats.org/wordprocessingml"), std::string::npos)
      << what;
  EXPECT_EQ(part.find("http://schemas.openxmlformats.org/presentationml"), std::string::npos)
      << what;
  EXPECT_EQ(part.find("http://schemas.openxmlformats.org/drawingml"), std::string::npos) << what;
  EXPECT_EQ(part.find("http://schemas.openxmlformats.org/officeDocument"), std::string::npos)
      << what;
}

} // namespace

// The user's word/document.xml beside a stray part, each naming the other in a Unicode path
// field (libzip takes that name, other readers the header's); and word/document.xml named
// otherwise in its local header than in the directory. Either shows programs different bodies:
// it is damaged, said so in the log, and the file stays as it was.
TEST_F(PackageForms, EntriesNamedOtherwiseForOtherReadersAreADamagedFileLeftAsItIs) {
  const std::vector<std::string> files = {"swapped_names.docx", "local_name_differs.docx"};
  ASSERT_NO_FATAL_FAILURE(start(files));
  Reply m = call("GET", "/api/doc/model?vseq=0");
  EXPECT_EQ(m.body.find("误放的部分"), std::string::npos) << "the stray part mirrored";
  Reply r = call("POST", "/api/mirror/insert", {{"latex", "x^2"}, {"para", 1}, {"index", 0}});
  EXPECT_NE(r.status, 200) << r.body;
  ASSERT_EQ(program_->stop(), 0);
  for (const auto &f : files) {
    SCOPED_TRACE(f);
    const std::string line = log_line(f);
    EXPECT_NE(line.find("文件已损坏"), std::string::npos) << qbl::testprogram::read_log(home_);
    EXPECT_TRUE(qbl::testing_support::slurp(saved(f)) == qbl::testing_support::slurp(fixture(f)))
        << "the file changed";
  }
}

// pandoc's lesson in the strict form: mirrored with its text, a formula tapped in, and saved in
// the strict form with every other part as it was; LibreOffice reads the saved file.
TEST_F(PackageForms, AStrictDocumentIsMirroredAndSavedInItsOwnForm) {
  ASSERT_NO_FATAL_FAILURE(start({"strict_lesson.docx"}));
  EXPECT_EQ(log_line("strict_lesson.docx").find("损坏"), std::string::npos)
      << qbl::testprogram::read_log(home_);
  J model = J::object();
  for (int i = 0; i < 300 && !model.value("cached", false); ++i) {
    Reply r = settled("GET", "/api/doc/model?vseq=0");
    ASSERT_EQ(r.status, 200) << r.body;
    model = r.j();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  long pi = -1;
  for (const auto &b : model["blocks"])
    if (b.value("t", "") == "para" && !b["items"].empty() &&
        b["items"][0].value("s", "").rfind("直角三角形", 0) == 0)
      pi = b["pi"];
  ASSERT_GE(pi, 0) << model.dump();
  Reply r = call("POST", "/api/mirror/insert",
                 {{"latex", "x^{2}"}, {"para", pi}, {"index", 0}, {"revision", model["revision"]}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(program_->stop(), 0);

  const fs::path file = saved("strict_lesson.docx");
  auto [was, now] =
      qbl::partdiff::all_but(fixture("strict_lesson.docx"), file, "word/document.xml");
  expect_strict(now, "word/document.xml");
  EXPECT_EQ(count(now, "</m:oMath>"), count(was, "</m:oMath>") + 1);
  EXPECT_NE(now.find("w:conformance=\"strict\""), std::string::npos);
  if (!qbl::testing_support::has_libreoffice())
    GTEST_SKIP() << "no LibreOffice";
  const auto c = qbl::testing_support::libreoffice_convert(file, "fodt", home_ / "lo");
  ASSERT_FALSE(c.out.empty()) << c.log;
  const std::string fodt = qbl::testing_support::slurp(c.out);
  EXPECT_NE(fodt.find("直角三角形"), std::string::npos);
  EXPECT_EQ(count(fodt, "<math "), count(was, "</m:oMath>") + 1) << "the formula not read";
}

// pandoc's deck in the strict form: its slide state and picture come, a formula goes on the
// slide, and the deck is saved in the strict form with every other part as it was.
TEST_F(PackageForms, AStrictDeckGivesItsSlidesAndIsSavedInItsOwnForm) {
  ASSERT_NO_FATAL_FAILURE(start({"strict_deck.pptx"}));
  Reply st = settled("GET", "/api/ppt/state?wait=0");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(st.j()["count"], 4);
  EXPECT_EQ(settled("GET", "/api/ppt/image").status, 200);
  Reply at = call("POST", "/api/ppt/locate", {{"x", 0.5}, {"y", 0.92}});
  ASSERT_EQ(at.status, 200) << at.body;
  Reply r = call("POST", "/api/ppt/insert", {{"latex", "x^{2}"}, {"target", at.j()}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(program_->stop(), 0);

  auto [was, now] = qbl::partdiff::all_but(fixture("strict_deck.pptx"), saved("strict_deck.pptx"),
                                           "ppt/slides/slide1.xml");
  expect_strict(now, "ppt/slides/slide1.xml");
  EXPECT_GT(now.size(), was.size());
  EXPECT_NE(now.find("a14:m"), std::string::npos);
}
