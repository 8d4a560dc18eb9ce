/*
 * Checks the way from converted equation markup to a package on disk: which content is taken out,
 * how it is written, which errors unusable input gives, and how the files are registered and
 * deleted. The extraction tests need no fixture because they work on strings only. The tests that
 * build packages use a fixture that points QBL_HOME at a folder of its own and resets the module
 * state around each test. The builder puts the extracted content in place of a marker in the
 * template's slide, so the exact strings expected from extraction are also what ends up in the
 * slide.
 */
#include "office/slidepaste.h"

#include "foundation/userfaults.h"
#include "support/qbl_paths.h"

#include "support/zipfile.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace sp = qbl::slidepaste;
using qbl::userfaults::BadInput;

namespace {

constexpr const char *M = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// Gives the members in a fixed order, which lets two archives be compared index by index.
std::vector<qbl::zipfile::Member> read_zip(const std::string &path) {
  return qbl::zipfile::Reader(path).read_all();
}

class Package : public ::testing::Test {
protected:
  void SetUp() override {
    // Named after process and test, so tests running side by side do not see each other's
    // packages.
    home_ = fs::temp_directory_path() /
            ("qbl-slidepaste-pkg-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
    sp::detail::reset();
  }
  void TearDown() override {
    sp::cleanup_files();
    sp::detail::reset();
    fs::remove_all(home_);
  }
  // Searches the whole tree below the home folder, so a package left in any subfolder is found
  // too.
  std::vector<fs::path> packages() const {
    std::vector<fs::path> out;
    // The prefix must stand at position 0, so a name that merely contains it further on is not
    // counted.
    for (auto &e : fs::recursive_directory_iterator(home_))
      if (e.path().filename().string().rfind("qblppt_eq_", 0) == 0)
        out.push_back(e.path());
    return out;
  }
  fs::path home_;
};

std::string math(const std::string &inner) {
  return std::string("<m:oMath xmlns:m=\"") + M + "\">" + inner + "</m:oMath>";
}

} // namespace

TEST(OmathInner, ExtractsSelfContainedFragments) {
  const std::string para = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
                           "<m:oMathPara xmlns:m=\"" + M +
                           "\"><m:oMathParaPr><m:jc m:val=\"center\"/></m:oMathParaPr>"
                           "<m:oMath><m:r><m:t>a</m:t></m:r></m:oMath>"
                           "<m:oMath><m:r><m:t>b</m:t></m:r></m:oMath></m:oMathPara>";
  // Expected on each top-level fragment, because the element that declared the prefix is not part
  // of the result.
  const std::string decl = std::string(" xmlns:m=\"") + M + "\"";
  // Text belongs to the node before it. In the case with comments, "lead" has no element before it
  // and is dropped, " tail" follows m:r and is kept, and "gone" and "gone2" disappear together
  // with the comment and the processing instruction they follow.
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  } cases[] = {
      {"para of two maths, no paragraph properties", para,
       "<m:r" + decl + "><m:t>a</m:t></m:r><m:r" + decl + "><m:t>b</m:t></m:r>"},
      {"root oMath gives its own children only", math("<m:r><m:t>x</m:t></m:r><m:oMath/>"),
       "<m:r" + decl + "><m:t>x</m:t></m:r><m:oMath" + decl + "/>"},
      {"oMath in no namespace is taken", "<oMath><r>1</r></oMath>", "<r>1</r>"},
      {"oMath in another namespace is taken", "<q:oMath xmlns:q=\"urn:x\"><q:r/></q:oMath>",
       "<q:r xmlns:q=\"urn:x\"/>"},
      {"comments and PIs skipped with their text, leading text dropped",
       math("lead<m:r/> tail<!-- c -->gone<?pi x?>gone2<m:e/>"),
       "<m:r" + decl + "/> tail<m:e" + decl + "/>"},
      {"ancestor namespaces declared on each fragment, escapes kept",
       "<w:body xmlns:w=\"urn:w\" xmlns:m=\"" + std::string(M) +
           "\"><m:oMath><m:t w:a=\"&quot;&lt;\">&lt;&amp;</m:t></m:oMath></w:body>",
       "<m:t xmlns:w=\"urn:w\"" + decl + " w:a=\"&quot;&lt;\">&lt;&amp;</m:t>"},
      {"maths without children give empty content", math(""), ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sp::_omath_inner(c.in), c.out) << c.what;
  }
}

// The converter colours a run as Word does, with w:rPr; on a slide the run's formatting is
// DrawingML's a:rPr, and its colour the fill of the run's characters.
TEST(OmathInner, RunColourIsWrittenAsThePresentationCarriesIt) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // Both prefixes are declared on the outer element, so each fragment repeats both, even where no
  // w: element is left inside it.
  const std::string decl = std::string(" xmlns:m=\"") + M + "\" xmlns:w=\"" + w + "\"";
  // The percent sign marks the place of the colour. The a: prefix is declared right here because
  // the surrounding markup does not have it.
  const std::string fill = "<a:rPr xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/"
                           "main\"><a:solidFill><a:srgbClr val=\"%\"/></a:solidFill></a:rPr>";
  auto filled = [&](const std::string &rgb) {
    std::string f = fill;
    return f.replace(f.find('%'), 1, rgb);
  };
  auto in = [&](const std::string &runs) { return "<m:oMath" + decl + ">" + runs + "</m:oMath>"; };
  const struct {
    const char *what;
    std::string runs, out;
  } cases[] = {
      {"colour after the math properties, before the text",
       "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><w:rPr><w:color w:val=\"FF0000\"/></w:rPr>"
       "<m:t>x</m:t></m:r>",
       "<m:r" + decl + "><m:rPr><m:sty m:val=\"p\"/></m:rPr>" + filled("FF0000") +
           "<m:t>x</m:t></m:r>"},
      {"nested runs too, hex upper-cased",
       "<m:sSup><m:e><m:r><w:rPr><w:color w:val=\"00aa00\"/></w:rPr><m:t>y</m:t></m:r></m:e>"
       "</m:sSup>",
       "<m:sSup" + decl + "><m:e><m:r>" + filled("00AA00") + "<m:t>y</m:t></m:r></m:e></m:sSup>"},
      {"no colour or an automatic one leaves no run properties",
       "<m:r><w:rPr><w:b/></w:rPr><m:t>a</m:t></m:r><m:r><w:rPr><w:color w:val=\"auto\"/>"
       "</w:rPr><m:t>b</m:t></m:r>",
       "<m:r" + decl + "><m:t>a</m:t></m:r><m:r" + decl + "><m:t>b</m:t></m:r>"},
  };
  for (const auto &c : cases) {
    const std::string out = sp::_omath_inner(in(c.runs));
    EXPECT_EQ(out, c.out) << c.what;
    // Looks for opening tags only; the xmlns:w declaration may stay, but no element of that
    // namespace may.
    EXPECT_EQ(out.find("<w:"), std::string::npos) << c.what;
  }
}

TEST(OmathInner, TheTwoBadInputErrorsWithTheirHints) {
  // Empty and truncated text fail in the parser and share one message. The MathML case parses well
  // but holds no Office equation, so it gets the other.
  struct Case {
    std::string in;
    const char *message;
    const char *hint;
  } cases[] = {
      {"", "公式转换结果不是合法的 XML", "换一种写法再试"},
      {"<m:oMath", "公式转换结果不是合法的 XML", "换一种写法再试"},
      {"<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>x</mi></math>",
       "公式转换结果里没有 Office 公式", "检查 LaTeX 写法"},
  };
  for (const auto &c : cases) {
    try {
      sp::_omath_inner(c.in);
      // Records the failure and lets the remaining cases run, which a fatal check would not.
      ADD_FAILURE() << c.in;
    } catch (const BadInput &e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.hint(), c.hint);
      EXPECT_EQ(e.code(), "bad_input");
      EXPECT_EQ(e.status(), 400);
    }
  }
  // the parser's error travels as the cause
  try {
    sp::_omath_inner("<a>");
  } catch (const BadInput &e) {
    // An exception thrown with a nested cause derives from both types, so the cast across works on
    // a reference; catching by value would cut the cause off.
    EXPECT_NE(dynamic_cast<const std::nested_exception *>(&e), nullptr);
  }
}

TEST_F(Package, CopiesTheTemplateMemberByMemberChangingOnlyTheSlide) {
  const std::string omml = math("<m:r><m:t>E=mc</m:t></m:r>");
  const std::string path = sp::build_equation_pptx(omml);
  EXPECT_TRUE(fs::path(path).is_absolute());
  EXPECT_EQ(fs::path(path).filename().string().rfind("qblppt_eq_", 0), 0u);
  EXPECT_EQ(fs::path(path).extension(), ".pptx");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(qbl::qbl_paths::temp_dir()));
  // The path is registered by the build itself, so cleanup can find the file even if the caller
  // drops the returned path.
  EXPECT_EQ(sp::_temp_files().paths(), std::vector<std::string>{path});

  auto tpl = read_zip(sp::TEMPLATE());
  auto out = read_zip(path);
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(tpl.size(), out.size());
  bool stored_seen = false;
  for (size_t i = 0; i < tpl.size(); ++i) {
    EXPECT_EQ(out[i].name, tpl[i].name);
    EXPECT_EQ(out[i].mtime, tpl[i].mtime) << tpl[i].name;
    EXPECT_EQ(out[i].stored, tpl[i].stored) << tpl[i].name;
    // Without a stored member in the template, the comparison above would show nothing about
    // keeping members uncompressed, so the test insists on having met one.
    stored_seen |= tpl[i].stored;
    if (tpl[i].name != "ppt/slides/slide1.xml") {
      EXPECT_EQ(out[i].data, tpl[i].data) << tpl[i].name;
      continue;
    }
    std::string expect = tpl[i].data;
    // The marker is 9 characters long and is replaced exactly, so the rest of the slide has to
    // match the template byte for byte.
    expect.replace(expect.find("__OMATH__"), 9, sp::_omath_inner(omml));
    EXPECT_EQ(out[i].data, expect);
  }
  EXPECT_TRUE(stored_seen) << "the template should hold a stored member";

  // a second build of the same equation is a second file
  const std::string again = sp::build_equation_pptx(omml);
  EXPECT_NE(again, path);
  EXPECT_EQ(sp::_temp_files().paths().size(), 2u);
}

TEST_F(Package, BadInputCreatesNoFile) {
  // Empty text, text that is not XML, and sound XML without an equation. All three are refused
  // before a file is made, which is checked both on disk and in the register.
  for (const char *in : {"", "not xml", "<p/>"}) {
    EXPECT_THROW(sp::build_equation_pptx(in), BadInput);
  }
  EXPECT_TRUE(packages().empty());
  EXPECT_TRUE(sp::_temp_files().paths().empty());
}

TEST_F(Package, CleanupDeletesWhatIsLeftAndForgetsMissingFiles) {
  sp::cleanup_files(); // nothing registered: nothing happens
  auto a = sp::build_equation_pptx(math("<m:r/>"));
  auto b = sp::build_equation_pptx(math("<m:r/>"));
  // Deleted behind the register's back; cleanup must still drop the path and go on to delete b.
  fs::remove(a); // already gone counts as deleted
  sp::cleanup_files();
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(sp::_temp_files().paths().empty());
}
