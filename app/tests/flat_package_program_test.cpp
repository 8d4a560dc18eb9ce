// The package the writer hands the mirror as one XML text, from files the test builds
// (flat_packages.h): parts the mirror does not read cost it no tree and no copy of their bytes,
// a part that is not XML on its own makes the file damaged instead of a body the writer does not
// hold, and a part name is carried whole. For each file the tablet is answered (the model, or the
// damaged file's words), the desktop's GET /api/info is answered throughout, and the program's
// peak memory stays within 400 MB.
#include "app/tests/attack.h"
#include "app/tests/flat_packages.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/tests/test_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using namespace qbl::flatpackages;

namespace {

const std::string TOKEN(64, 'f');
constexpr long BUDGET_KB = 400 << 10;
const std::string FILE_NAME = "收到的文档.docx";

Reply tablet_get(int port, const std::string &path) {
  return qbl::testhttp::tablet_get(port, path, TOKEN);
}

// The route's answer once the program is no longer busy opening or building.
Reply settled(int port, const std::string &path) {
  return qbl::testhttp::settled([&] { return tablet_get(port, path); }, std::chrono::seconds(120));
}

struct Outcome {
  Reply model;
  std::string log;
  long peak_kb = 0;
  int info_failed = 0;
  bool ready = false;
  Reply picture; // the first picture of the model, as the tablet asks for it
};

Outcome open_and_mirror(const std::function<void(const fs::path &)> &make) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-flat-package");
  fs::create_directories(home / "officesim");
  make(home / "officesim" / FILE_NAME);
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  Outcome out;
  const int port = program.wait_ready();
  if (port == 0) {
    out.log = qbl::testprogram::read_log(home);
    return out;
  }
  out.ready = true;
  qbl::attack::InfoWatch info(port);
  out.model = settled(port, "/api/doc/model");
  const std::regex key("\"key\": ?\"(m[0-9a-f]{16})\"");
  std::smatch m;
  if (std::regex_search(out.model.body, m, key))
    out.picture = tablet_get(port, "/api/doc/image/" + m[1].str());
  info.stop();
  out.info_failed = info.failed();
  out.peak_kb = qbl::testprogram::proc_status(program.pid(), "VmHWM");
  out.log = qbl::testprogram::read_log(home);
  std::printf("peak %ld MB, /api/info slowest %.0f ms\n", out.peak_kb >> 10, info.slowest());
  return out;
}

void expect_mirrored(const Outcome &r) {
  ASSERT_TRUE(r.ready) << r.log.substr(0, 3000);
  EXPECT_EQ(r.model.status, 200) << r.model.body.substr(0, 300);
  EXPECT_NE(r.model.body.find("收到的文档"), std::string::npos) << r.model.body.substr(0, 300);
  EXPECT_NE(r.model.body.find("第一条"), std::string::npos) << r.model.body.substr(0, 300);
  EXPECT_EQ(r.info_failed, 0);
  EXPECT_LT(r.peak_kb, BUDGET_KB) << "peak memory, kB";
}

} // namespace

// Parts the mirror does not read, large in what they inflate to, small in the file: the document
// is mirrored with its model and the program stays within its memory.
TEST(FlatPackage, PartsTheMirrorDoesNotReadCostItNoTree) {
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> make;
  };
  const Case cases[] = {
      {"twelve customXml items of 8 MB", [](const fs::path &f) { write_docx(f, unread_items()); }},
      {"seven parts of 8 MB in the document's folder",
       [](const fs::path &f) { write_docx(f, unread_items("word/", 7)); }},
      {"seven embedded objects of 31 MB",
       [](const fs::path &f) { write_docx(f, embedded_objects()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::printf("%s: ", c.what);
    const Outcome r = open_and_mirror(c.make);
    expect_mirrored(r);
    // The document's own picture is still shown.
    EXPECT_EQ(r.picture.status, 200) << r.picture.body.substr(0, 300);
  }
}

// Parts the writer holds as text are counted together by the sizes the package records: thirty
// entries of 8 MB in the document's folder make a file too large to open, refused before any is
// inflated.
TEST(FlatPackage, ThePartsHeldAsTextAreCountedTogether) {
  const Outcome r =
      open_and_mirror([](const fs::path &f) { write_docx(f, unread_items("word/", 30)); });
  ASSERT_TRUE(r.ready) << r.log.substr(0, 3000);
  EXPECT_NE(r.log.find("文件太大，无法打开："), std::string::npos) << r.log.substr(0, 3000);
  EXPECT_EQ(r.model.status, 409) << r.model.body.substr(0, 300);
  EXPECT_EQ(r.model.code(), "too_large") << r.model.body.substr(0, 300);
  EXPECT_EQ(r.model.j().value("error", ""), "这份文档太大，平板上显示不了");
  EXPECT_EQ(r.model.j().value("hint", ""), "文档太大了，拆成几个小一点的文档再试");
  EXPECT_EQ(r.info_failed, 0);
  EXPECT_LT(r.peak_kb, BUDGET_KB) << "peak memory, kB";
}

// Thirty directory entries that all point at one local entry, which holds the deflate stream
// once: their local header names another part than the directory does, as in no package a
// program wrote, so the file is damaged, refused before any entry inflates.
TEST(FlatPackage, EntriesSharingOneStreamAreADamagedFile) {
  for (const char *folder : {"customXml/", "word/"}) {
    SCOPED_TRACE(folder);
    const Outcome r = open_and_mirror([&](const fs::path &f) { shared_stream_docx(f, folder); });
    ASSERT_TRUE(r.ready) << r.log.substr(0, 3000);
    EXPECT_NE(r.log.find("文件已损坏："), std::string::npos) << r.log.substr(0, 3000);
    EXPECT_EQ(r.model.status, 409) << r.model.body.substr(0, 300);
    EXPECT_EQ(r.model.code(), "bad_xml") << r.model.body.substr(0, 300);
    EXPECT_EQ(r.info_failed, 0);
    EXPECT_LT(r.peak_kb, BUDGET_KB) << "peak memory, kB";
  }
}

// A part that is not XML on its own would close the package document's elements and add a
// document the writer does not hold: the file is damaged, and the tablet never shows that body.
TEST(FlatPackage, APartThatIsNotXmlOnItsOwnMakesTheFileDamaged) {
  const Outcome r = open_and_mirror([](const fs::path &f) { write_docx(f, spliced_part()); });
  ASSERT_TRUE(r.ready) << r.log.substr(0, 3000);
  EXPECT_EQ(r.model.body.find("INJECTED"), std::string::npos) << r.model.body.substr(0, 300);
  EXPECT_NE(r.log.find("文件已损坏："), std::string::npos) << r.log.substr(0, 3000);
  EXPECT_EQ(r.model.status, 409) << r.model.body.substr(0, 300);
  EXPECT_EQ(r.model.code(), "bad_xml") << r.model.body.substr(0, 300);
  EXPECT_EQ(r.model.j().value("error", ""), "这份文档的文件已损坏，WPS 打不开它");
  EXPECT_EQ(r.model.j().value("hint", ""), "换一份完好的文件放进文件夹，或在电脑上修好它再试");
  EXPECT_EQ(r.info_failed, 0);
}

// A part name holding quotes, an ampersand and angle brackets is carried whole: the package text
// stays well-formed and the picture of that name is shown.
TEST(FlatPackage, APartNameIsEscapedInThePackageText) {
  const Outcome r = open_and_mirror([](const fs::path &f) { write_docx(f, escaped_name()); });
  expect_mirrored(r);
  EXPECT_EQ(r.picture.status, 200) << r.model.body.substr(0, 600);
  EXPECT_EQ(r.log.find("不是良构"), std::string::npos) << r.log.substr(0, 3000);
}
