// Formulas that grow large inside the built program: a ragged matrix and a macro bomb sent by a
// paired tablet to /clipboard, a body of many keys, a large matrix inserted into the writer and
// an equation of a million invisible-times signs in a mirrored document. Each is answered (taken,
// or refused in the program's words) with the program's peak memory within 400 MB, and the
// program answers the next call. How long each takes is bench_growth_formulas' figure.
#include "app/tests/formula_inputs.h"
#include "app/tests/program.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;
using namespace qbl::formulainputs;

namespace {

const std::string TOKEN(64, 'f');
constexpr long BUDGET_KB = 400 << 10;
constexpr const char *TABLET = "127.0.0.2";
constexpr const char *DESKTOP = "127.0.0.1";

const char *NOTES = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                    "<w:document "
                    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                    "<w:body><w:p><w:r><w:t>矩阵练习</w:t></w:r></w:p></w:body></w:document>";

Reply ask(int port, const std::string &method, const std::string &path, const std::string &body,
          const char *from, int seconds = 120) {
  return call(port, method, path, body, from, std::string(from) == DESKTOP ? "" : TOKEN, seconds);
}

std::string latex_body(const std::string &latex) { return J{{"latex", latex}}.dump(); }

// Taken, or refused as a formula too long with the converter's remedy.
void taken_or_too_long(const Reply &r, const std::string &what) {
  if (r.status == 200)
    return;
  EXPECT_EQ(r.status, 400) << what << ": " << r.body.substr(0, 300);
  const J j = r.j();
  ASSERT_TRUE(j.is_object()) << what << ": " << r.body.substr(0, 300);
  EXPECT_EQ(j.value("code", ""), "bad_latex") << what;
  EXPECT_NE(j.value("error", "").find("公式太长："), std::string::npos) << what << ": " << r.body;
  EXPECT_EQ(j.value("hint", ""), "把公式拆成几段，分别插入") << what;
}

class FormulaGrowth : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    home = qbl::testing_support::fresh_dir("qbl-formula-growth");
    fs::create_directories(home / "officesim");
    qbl::zipfile::write((home / "officesim" / "矩阵练习.docx").string(),
                        {{"word/document.xml", NOTES}});
    // /clipboard copies the equation through the presentation program
    fs::copy_file(std::string(QBL_SOURCE_DIR) + "/web/template.pptx",
                  home / "officesim" / "讲义.pptx");
    std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}, {"engine", "local"}}.dump();
    program = new qbl::testprogram::Program(home);
    port = program->wait_ready();
  }
  static void TearDownTestSuite() {
    delete program;
    fs::remove_all(home);
  }
  void SetUp() override { ASSERT_NE(port, 0) << qbl::testprogram::read_log(home); }
  // The program is still there, within its memory, and answers a plain formula.
  void TearDown() override {
    ASSERT_EQ(::kill(program->pid(), 0), 0) << qbl::testprogram::read_log(home).substr(0, 3000);
    EXPECT_LT(qbl::testprogram::proc_status(program->pid(), "VmHWM"), BUDGET_KB)
        << "peak memory, kB";
    const Reply plain = ask(port, "POST", "/clipboard", latex_body("a^2+b^2=c^2"), TABLET);
    EXPECT_EQ(plain.status, 200) << plain.body.substr(0, 300);
  }

  static inline fs::path home;
  static inline qbl::testprogram::Program *program = nullptr;
  static inline int port = 0;
};

} // namespace

TEST_F(FormulaGrowth, ARaggedMatrixIsRefusedBeforeItsRowsAreFilledUp) {
  // 4 KB and 20 KB of LaTeX: one row of 2,000 (10,000) columns and 1,000 (5,000) short rows
  for (const auto &[columns, rows] : {std::pair{2000, 1000}, std::pair{10000, 4980}}) {
    const std::string latex = ragged_matrix(columns, rows);
    const Reply r = ask(port, "POST", "/clipboard", latex_body(latex), TABLET);
    SCOPED_TRACE(std::to_string(latex.size()) + " bytes");
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(r.j().value("error", ""), "LaTeX 写法有误：公式太长：矩阵最多 65536 个格子");
    taken_or_too_long(r, "ragged matrix");
  }
  // a full matrix as wide as a page is taken
  const Reply full = ask(port, "POST", "/clipboard", latex_body(digit_matrix(20, 20)), TABLET);
  EXPECT_EQ(full.status, 200) << full.body.substr(0, 300);
}

TEST_F(FormulaGrowth, SixteenMacroBombsAtOnceAreRefusedAsTheyExpand) {
  const std::string latex = macro_bomb(5000, 9000);
  ASSERT_LE(latex.size(), 20000u);
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return ask(port, "POST", "/clipboard", latex_body(latex), TABLET);
    }));
  for (auto &c : calls) {
    const Reply r = c.get();
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 300);
    taken_or_too_long(r, "macro bomb");
  }
}

TEST_F(FormulaGrowth, ABodyOfManyKeysIsReadInOnePass) {
  // 400,000 keys (5 MB, within the body bound): read key by key against the keys before it,
  // this is hours of work
  const std::string body = many_keys_body(400000, "x+1");
  const Reply r = ask(port, "POST", "/clipboard", body, TABLET);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
}

TEST_F(FormulaGrowth, ALargeMatrixGoesIntoTheWriterAndTheNextInsertionFollows) {
  const std::string latex = digit_matrix(99, 99);
  ASSERT_LE(latex.size(), 20000u);
  const Reply big = ask(port, "POST", "/insert_word", latex_body(latex), DESKTOP, 90);
  EXPECT_EQ(big.status, 200) << big.head << big.body.substr(0, 300);
  const Reply next = ask(port, "POST", "/insert_word", latex_body("x^2"), DESKTOP, 90);
  EXPECT_EQ(next.status, 200) << next.head << next.body.substr(0, 300);
}

TEST(FormulaGrowthMirror, AnEquationOfAMillionInvisibleTimesSignsIsMirrored) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-formula-growth-mirror");
  fs::create_directories(home / "officesim");
  qbl::zipfile::write((home / "officesim" / "乘号.docx").string(),
                      {{"word/document.xml", invisible_times_document(1000000)}});
  ASSERT_LT(fs::file_size(home / "officesim" / "乘号.docx"), 64u << 10);
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready(120);
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
  Reply model = ask(port, "GET", "/api/doc/model", "", TABLET);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       model.status == 503 && std::chrono::steady_clock::now() < until;
       model = ask(port, "GET", "/api/doc/model", "", TABLET))
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(model.status, 200) << model.body.substr(0, 300);
  // the paragraph's text is there beside the equation, read or shown as one it cannot read
  EXPECT_NE(model.body.find("公式："), std::string::npos) << model.body.substr(0, 300);
  EXPECT_LT(qbl::testprogram::proc_status(program.pid(), "VmHWM"), BUDGET_KB) << "peak memory, kB";
  EXPECT_EQ(ask(port, "GET", "/api/info", "", TABLET).status, 200);
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}
