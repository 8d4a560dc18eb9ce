// The shipped program as a user starts it: its modules connected by the composition root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <sstream>
#include <thread>
#include <vector>

#include "app/tests/closed_services.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/process.h"
#include "support/tests/test_home.h"

namespace fs = std::filesystem;
using namespace qbl;

namespace {

const std::string EXE = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";

std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The port of the ready line the program prints, once it is there (0 when it ended first).
int wait_ready(process::Child &program, const fs::path &out) {
  const std::string mark = "Quorbel: http://127.0.0.1:";
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < give_up;) {
    auto text = read_file(out);
    if (auto at = text.find(mark); at != std::string::npos && text.find('\n', at) != text.npos)
      return std::stoi(text.substr(at + mark.size()));
    if (program.poll())
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Equations in a document file, as a writer opening it sees them.
int equations_in(const fs::path &file) {
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Word, false, false);
  int n = writer->open(file.string(), false).omaths();
  officesim::reset();
  return n;
}

// The writer windows of the simulated desktop, one document each, and the one in front.
void write_scene(const std::vector<std::string> &windows, const std::string &front) {
  std::ofstream scene(fs::path(officesim::documents_dir()) / "scene.json");
  scene << R"({"windows": [)";
  for (std::size_t i = 0; i < windows.size(); ++i)
    scene << (i ? ", " : "") << R"([")" << windows[i] << R"("])";
  scene << R"(], "front": ")" << front << R"("})";
}

// The shipped program started on home and asked, as the desktop page asks, to put a formula
// (latex_json: its JSON string) into the writer; it is quit again, so the documents are saved
// when this returns.
void insert_word(const fs::path &home, const std::string &latex_json) {
  auto out = home / "stdout.txt";
  process::Child program({.argv = {EXE},
                          .env = testprogram::closed_services_and({{"QBL_HOME", home.string()}}),
                          .output = process::Output::File,
                          .output_file = out.string()});
  int port = wait_ready(program, out);
  ASSERT_NE(port, 0) << read_file(out);
  // Asked at once: the writer opens the folder's documents behind the ready line, and the
  // insertion waits for them.
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120);
  auto r = cli.Post("/insert_word", R"({"latex": )" + latex_json + "}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  program.terminate();
  EXPECT_EQ(program.wait(120), 0);
}

} // namespace

// Two WPS Writer windows: the one in front is the one the user sees and the binding chooses,
// while the writer the running-object table hands out is the other one, with its own active
// document.
TEST(ShippedProgram, DesktopInsertionGoesIntoTheWindowTheBindingChooses) {
  auto home = testing_support::fresh_home("qbl-compose");
  fs::path front, active;
  {
    auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps, false, false);
    auto a = writer->add();
    a.set_text("the document in front");
    auto b = writer->add();
    b.set_text("the active document");
    front = a.full_name();
    active = b.full_name();
    officesim::reset();
    win::desktop::reset();
    com::sim::reset();
  }
  write_scene({front.filename().string(), active.filename().string()}, front.filename().string());
  insert_word(home, R"("x^2+1")");

  EXPECT_EQ(equations_in(front), 1);
  EXPECT_EQ(equations_in(active), 0);
  ::unsetenv("QBL_HOME");
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}

// A formula in the wider vocabulary (a definition, an AMS relation, an alias, a quad, a colour)
// reaches the saved document as the OMML that says it.
TEST(ShippedProgram, FormulaInTheWiderVocabularyIsSavedAsItsOmml) {
  auto home = testing_support::fresh_home("qbl-compose-vocab");
  fs::path doc;
  {
    auto writer = officesim::SimWriter::start(officesim::WriterKind::Word, false, false);
    auto a = writer->add();
    a.set_text("notes");
    doc = a.full_name();
    officesim::reset();
    win::desktop::reset();
    com::sim::reset();
  }
  write_scene({doc.filename().string()}, doc.filename().string());
  insert_word(home,
              R"("\\newcommand{\\sq}[1]{#1^2}\\sq{x}\\lessapprox\\R\\quad\\textcolor{red}{y}")");

  auto writer = officesim::SimWriter::start(officesim::WriterKind::Word, false, false);
  std::vector<std::string> omml = writer->open(doc.string(), false).omml();
  officesim::reset();
  ASSERT_EQ(omml.size(), 1u);
  for (const char *part : {"<m:sSup>", "⪅", R"(<m:scr m:val="double-struck"/>)", "\u2003",
                           R"(<w:color w:val="FF0000"/>)"})
    EXPECT_NE(omml[0].find(part), std::string::npos) << part << " not in " << omml[0];
  ::unsetenv("QBL_HOME");
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}
