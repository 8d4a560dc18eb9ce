// Inputs whose work grows with their length, on the built program: an equation whose
// normal-text run is nothing but em spaces and a picture whose VML style repeats "pt", mirrored
// to the tablet, and batches of photo formulas. Each is answered within a wait that linear work
// meets many times over and work that grows with the square of the input does not; sixteen
// large batches at once stay within the memory account. How long each takes is
// bench_growth_loops' figure.
#include "app/tests/long_runs.h"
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
using namespace qbl::longruns;

namespace {

const std::string TOKEN(64, 'e');
constexpr const char *TABLET = "127.0.0.2";
// The account's total and what the program holds beside it.
constexpr long BUDGET_KB = (1024 + 200) << 10;

Reply ask(int port, const std::string &method, const std::string &path, const std::string &body,
          int seconds = 120) {
  return qbl::formulainputs::call(port, method, path, body, TABLET, TOKEN, seconds);
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// A program on a home of its own whose documents folder holds what prepare puts there.
class Mirrored {
public:
  template <class Prepare> explicit Mirrored(const std::string &name, Prepare prepare) {
    home_ = qbl::testing_support::fresh_dir(name);
    fs::create_directories(home_ / "officesim");
    prepare(home_ / "officesim");
    std::ofstream(home_ / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    program_ = std::make_unique<qbl::testprogram::Program>(home_);
    port_ = program_->wait_ready(120);
  }
  ~Mirrored() {
    program_.reset();
    fs::remove_all(home_);
  }
  int port() const { return port_; }
  const fs::path &home() const { return home_; }
  pid_t pid() const { return program_->pid(); }
  // The tablet's model once the document is read; still 503 when `seconds` went by first.
  Reply model(int seconds) {
    Reply r = ask(port_, "GET", "/api/doc/model", "");
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         r.status == 503 && std::chrono::steady_clock::now() < until;
         r = ask(port_, "GET", "/api/doc/model", ""))
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return r;
  }

private:
  fs::path home_;
  std::unique_ptr<qbl::testprogram::Program> program_;
  int port_ = 0;
};

// Linear work reads these documents in well under a second; read with a search from the start
// after each step, they take many minutes.
constexpr int READ_WAIT_S = 90;

} // namespace

TEST(LinearWork, AnEquationOfEmSpacesIsMirroredAsPairsOfQquad) {
  constexpr std::size_t SPACES = 640000;
  Mirrored m("qbl-linear-emspaces", [&](const fs::path &dir) {
    qbl::zipfile::write((dir / "间隔.docx").string(),
                        {{"word/document.xml", em_space_document(SPACES)}});
  });
  ASSERT_NE(m.port(), 0) << qbl::testprogram::read_log(m.home()).substr(0, 3000);
  const Reply r = m.model(READ_WAIT_S);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(count_of(r.body, "\\\\qquad"), SPACES / 2);
  EXPECT_EQ(count_of(r.body, "\\\\quad"), 0u);
  EXPECT_EQ(ask(m.port(), "GET", "/api/info", "").status, 200);
}

TEST(LinearWork, APictureWhoseStyleRepeatsPtIsMirroredInItsPlace) {
  Mirrored m("qbl-linear-pt",
             [&](const fs::path &dir) { pt_style_docx(dir / "图.docx", 2000000); });
  ASSERT_NE(m.port(), 0) << qbl::testprogram::read_log(m.home()).substr(0, 3000);
  const Reply r = m.model(READ_WAIT_S);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const J model = r.j();
  // a floating picture stands in a band beside its paragraph
  J band, picture;
  for (const J &block : model.value("blocks", J::array()))
    for (const J &b : block.value("bands", J::array()))
      for (const J &item : b.value("items", J::array())) {
        band = b;
        picture = item;
      }
  ASSERT_TRUE(picture.is_object()) << r.body.substr(0, 600);
  // every "pt" taken out, the numbers behind them read
  EXPECT_EQ(picture.value("w", 0.0), 100.0) << picture.dump();
  EXPECT_EQ(picture.value("h", 0.0), 50.0) << picture.dump();
  EXPECT_EQ(band.value("x", 0.0), 36.0) << band.dump();
  EXPECT_EQ(band.value("y", 0.0), 10.0) << band.dump();
  EXPECT_EQ(ask(m.port(), "GET", "/api/info", "").status, 200);
}

namespace {

// The equations in the document's file as the writer saved it.
std::size_t equations_in(const fs::path &docx) {
  qbl::zipfile::Reader z(docx.string());
  const auto at = z.find("word/document.xml");
  if (!at)
    return 0;
  return count_of(z.read(*at), "</m:oMath>");
}

} // namespace

// The office worker gives a batch two minutes and a half: formulas inserted one after another
// fit in it many times over, while a batch that saves the whole document after each of them
// (or searches all it holds) runs out of it long before its last formula.
TEST(LinearWork, ABatchOfPhotoFormulasGoesIntoTheWriterAndIsCounted) {
  constexpr std::size_t FORMULAS = 800;
  const char *notes = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                      "<w:document "
                      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                      "<w:body><w:p><w:r><w:t>练习</w:t></w:r></w:p></w:body></w:document>";
  Mirrored m("qbl-linear-batch", [&](const fs::path &dir) {
    qbl::zipfile::write((dir / "练习.docx").string(), {{"word/document.xml", notes}});
  });
  ASSERT_NE(m.port(), 0) << qbl::testprogram::read_log(m.home()).substr(0, 3000);
  ASSERT_EQ(m.model(READ_WAIT_S).status, 200);
  const Reply r = ask(m.port(), "POST", "/api/photo/insert", photo_batch("word", FORMULAS), 600);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.j().value("count", 0), static_cast<int>(FORMULAS)) << r.body.substr(0, 300);
  EXPECT_EQ(equations_in(m.home() / "officesim" / "练习.docx"), FORMULAS);
  EXPECT_EQ(ask(m.port(), "GET", "/api/info", "").status, 200);
}

TEST(LinearWork, SixteenLargeBatchesAtOnceStayWithinTheAccount) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-linear-sixteen");
  fs::create_directories(home /
                         "officesim"); // no presentation: each batch is converted, then refused
  std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  program.guard_memory(2048); // a build that keeps every batch whole is stopped there
  const int port = program.wait_ready(120);
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
  const std::string latex = qbl::formulainputs::repeat("x^{2}", 3997);
  J items = J::array();
  for (int i = 0; i < 300; ++i)
    items.push_back({{"latex", latex}});
  const std::string body = J{{"target", "ppt"}, {"items", items}}.dump();
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async,
                               [&] { return ask(port, "POST", "/api/photo/insert", body, 600); }));
  for (auto &c : calls) {
    const Reply r = c.get();
    // every batch is answered in the program's words: nothing to insert into, or busy
    ASSERT_TRUE(r.status == 409 || r.status == 503) << r.status << " " << r.body.substr(0, 300);
    EXPECT_FALSE(r.j().value("error", "").empty()) << r.body.substr(0, 300);
  }
  EXPECT_FALSE(program.killed_for_memory());
  EXPECT_LT(qbl::testprogram::proc_status(program.pid(), "VmHWM"), BUDGET_KB) << "peak memory, kB";
  EXPECT_EQ(ask(port, "GET", "/api/info", "").status, 200);
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}

// Four equations each just within the bound one equation has, in a 90 KB file: read back
// together, or refused in the program's words, within the account.
TEST(LinearWork, FourEquationsAtTheirBoundAreReadBackWithinTheAccount) {
  Mirrored m("qbl-linear-readback", [&](const fs::path &dir) {
    qbl::zipfile::write((dir / "四个公式.docx").string(),
                        {{"word/document.xml", many_runs_document(4, 399000)}});
  });
  ASSERT_NE(m.port(), 0) << qbl::testprogram::read_log(m.home()).substr(0, 3000);
  const Reply r = m.model(READ_WAIT_S);
  ASSERT_TRUE(r.status == 200 || r.status == 409 || r.status == 413) << r.status;
  if (r.status != 200) {
    EXPECT_FALSE(r.j().value("error", "").empty()) << r.body.substr(0, 300);
  }
  EXPECT_LT(qbl::testprogram::proc_status(m.pid(), "VmHWM"), BUDGET_KB) << "peak memory, kB";
  EXPECT_EQ(ask(m.port(), "GET", "/api/info", "").status, 200);
}
