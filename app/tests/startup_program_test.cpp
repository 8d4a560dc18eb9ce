// The built program starting over damaged office documents in its document folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "app/tests/program.h"
#include "support/tests/zipbomb.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using qbl::testprogram::Program;

namespace {

fs::path fresh_home(const std::string &name) {
  auto home = fs::temp_directory_path() / ("qbl-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  return home;
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

const char *DOCUMENT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p><w:r><w:t>good</w:t></w:r></w:p></w:body></w:document>";

TEST(StartUp, DamagedDocumentsAndAZipBombAreSkippedWithOneWarningEachAndTheProgramServes) {
  const auto home = fresh_home("damaged-docs");
  const auto dir = home / "officesim";
  qbl::zipfile::write((dir / "good.docx").string(), {{"word/document.xml", DOCUMENT}});
  const std::map<std::string, std::string> bad = {
      {"random.docx", "this is not a package at all"},
      {"bomb.docx", qbl::testzip::zip_bomb("word/document.xml", 2047)},
      {"cut.pptx", slurp(fs::path(QBL_SOURCE_DIR) / "web" / "template.pptx").substr(0, 900)},
      {"bomb.pptx", qbl::testzip::zip_bomb("ppt/slides/slide1.xml", 2047)},
  };
  for (const auto &[name, bytes] : bad)
    std::ofstream(dir / name, std::ios::binary) << bytes;

  Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  httplib::Client client("127.0.0.1", port);
  auto info = client.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  // Nothing near the 2 GiB the bombs inflate to was ever held.
  const long peak_kb = qbl::testprogram::proc_status(program.pid(), "VmHWM");
  EXPECT_LT(peak_kb, 600 * 1024) << peak_kb << " kB";
  EXPECT_EQ(program.stop(), 0);

  const auto log = qbl::testprogram::read_log(home);
  EXPECT_EQ(log.find("启动失败"), std::string::npos) << log;
  // The writer's and the presentation program's own warnings.
  EXPECT_EQ(count(log, "跳过打不开的文档") + count(log, "演示文稿打不开，先跳过"), bad.size())
      << log;
  for (const auto &[name, bytes] : bad) {
    const auto path = (dir / name).string();
    EXPECT_EQ(count(log, "跳过打不开的文档 " + path + "：") +
                  count(log, "演示文稿打不开，先跳过：" + path + "（"),
              1u)
        << name << log;
    EXPECT_EQ(slurp(dir / name), bytes) << name << " was changed";
  }
  EXPECT_EQ(log.find("good.docx"), std::string::npos) << log;
  fs::remove_all(home);
}

} // namespace
