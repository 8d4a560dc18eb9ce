// Large documents mirrored through the built program, as a paired tablet on another address of
// the loopback net asks for them: many tiny paragraphs and a long ordinary document are
// mirrored and take a formula, a document past what the mirror holds is refused before it is
// read, a huge text run is refused by the writer, and the program lives within the budget each
// states for its peak memory, read from /proc after the requests.
#include <gtest/gtest.h>

#include "app/tests/bigdocs.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/zipfile.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace qbl;
using J = nlohmann::ordered_json;

namespace {

const char *TABLET = "127.0.0.2";

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DocMemory : public ::testing::Test {
protected:
  void start(const std::function<void(const fs::path &)> &make) {
    home_ = fs::temp_directory_path() / ("qbl-docmemory-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "officesim");
    make(home_ / "officesim" / "big.docx");
    program_ = std::make_unique<testprogram::Program>(home_);
    port_ = program_->wait_ready();
    ASSERT_GT(port_, 0) << testprogram::read_log(home_);
    token_ = J::parse(slurp(home_ / "config.json"))["pair_token"].get<std::string>();
  }
  void stop() {
    program_.reset();
    fs::remove_all(home_);
  }
  void TearDown() override { stop(); }
  testhttp::Reply get(const std::string &path) {
    return testhttp::raw(port_, "GET " + path + " HTTP/1.0\r\nX-QBL-Token: " + token_ + "\r\n\r\n",
                         TABLET);
  }
  testhttp::Reply post(const std::string &path, const J &body) {
    std::string b = body.dump();
    return testhttp::raw(port_,
                         "POST " + path + " HTTP/1.0\r\nX-QBL-Token: " + token_ +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(b.size()) + "\r\n\r\n" + b,
                         TABLET);
  }
  // The model's answer once it is no longer busy: a model with the writer's own coordinates,
  // or the failure it settles on.
  testhttp::Reply settled_model() {
    testhttp::Reply r;
    for (int i = 0; i < 600; ++i) {
      r = get("/api/doc/model?vseq=0");
      if (r.status == 200 && r.j()["cached"].get<bool>() && !r.j().value("stale", false))
        return r;
      if (r.status != 200 && r.code() != "busy")
        return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return r;
  }
  long peak_mb() const { return testprogram::proc_status(program_->pid(), "VmHWM") / 1024; }
  bool alive() const { return ::kill(program_->pid(), 0) == 0; }

  fs::path home_;
  std::unique_ptr<testprogram::Program> program_;
  int port_ = 0;
  std::string token_;
};

auto tiny_paragraphs(long n) {
  return [n](const fs::path &f) {
    testdocs::repeated_docx(f, "<w:p><w:r><w:t>a</w:t></w:r></w:p>", n);
  };
}

TEST_F(DocMemory, ManyTinyParagraphsAreMirroredAndOnesPastTheMirrorRefusedWithinTheirMemory) {
  struct Case {
    const char *what;
    long paragraphs;
    int status;
    long budget_mb;
  };
  // 160,000 paragraphs of 35 bytes of XML each (5.4 MB) at about 2 KB a paragraph; 250,000 are
  // more than the mirror holds and cost only what the writer holds of them.
  for (const Case &c : {Case{"160,000 one-letter paragraphs", 160000, 200, 400},
                        Case{"250,000 one-letter paragraphs", 250000, 409, 400}}) {
    SCOPED_TRACE(c.what);
    start(tiny_paragraphs(c.paragraphs));
    auto r = settled_model();
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(r.j()["blocks"].size(), static_cast<size_t>(c.paragraphs));
    } else {
      EXPECT_EQ(r.code(), "bad_xml");
      EXPECT_EQ(r.j()["error"], "这份文档暂时无法映射到平板");
    }
    EXPECT_TRUE(alive());
    EXPECT_LE(peak_mb(), c.budget_mb);
    stop();
  }
}

// pandoc's 32,000 paragraphs (about 6 MB of XML) mirror within 30 times their XML over the
// program's own 40 MB, and a formula typed at a tap near the end shows in the next model; the
// rebuild after it stays under 400 MB.
TEST_F(DocMemory, ALongOrdinaryDocumentIsMirroredAndTakesAFormula) {
  double xml_mb = 0;
  start([&](const fs::path &f) {
    testdocs::pandoc_docx(f, 32000);
    zipfile::Reader z(f.string());
    xml_mb = static_cast<double>(z.inflated_size(*z.find("word/document.xml"))) / (1 << 20);
  });
  auto r = settled_model();
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  J m = r.j();
  ASSERT_EQ(m["blocks"].size(), 32000u);
  const long mirrored_mb = peak_mb();
  J para = m["blocks"][31990];
  ASSERT_EQ(para["items"][0]["s"], "第31990段：二次函数的图像与性质，练习题的文字");
  auto ins =
      post("/api/mirror/insert",
           {{"latex", "a^2+b^2"}, {"para", para["pi"]}, {"index", 2}, {"revision", m["revision"]}});
  ASSERT_EQ(ins.status, 200) << ins.body;
  J after = settled_model().j();
  ASSERT_EQ(after["blocks"].size(), 32000u);
  EXPECT_EQ(after["blocks"][31990]["items"][1]["t"], "math") << after["blocks"][31990].dump();
  EXPECT_TRUE(alive());
  std::printf("32,000 paragraphs (%.1f MiB of XML): peak %ld MiB once mirrored, %ld MiB after a "
              "formula\n",
              xml_mb, mirrored_mb, peak_mb());
  EXPECT_LE(mirrored_mb, 40 + 30 * xml_mb);
  EXPECT_LE(peak_mb(), 400);
}

// 240 MB of one run is more than the writer opens: refused by its size, before it is inflated,
// and the tablet is told there is nothing it can show.
TEST_F(DocMemory, AHugeRunIsRefusedBeforeItTakesMemory) {
  start([](const fs::path &f) {
    std::string run = "<w:p><w:r><w:t>" + std::string(240u << 20, 'a') + "</w:t></w:r></w:p>";
    testdocs::repeated_docx(f, run, 1);
  });
  auto r = settled_model();
  EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
  EXPECT_EQ(r.j()["ok"], false);
  EXPECT_TRUE(alive());
  EXPECT_LE(peak_mb(), 200);
  EXPECT_NE(testprogram::read_log(home_).find("文件太大"), std::string::npos);
}

} // namespace
