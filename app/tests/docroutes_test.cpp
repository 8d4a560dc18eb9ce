// The document mirror through the built program, as a paired tablet on another address of
// the loopback net: the model of a real .docx, a tap and a typed formula put there, the next
// poll showing it, backspace, undo and replace, and the saved file read by LibreOffice.
#include <gtest/gtest.h>

#include <signal.h>

#include "app/docroutes.h"
#include "app/tests/attack.h"
#include "app/tests/bigdocs.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qbl;
using J = nlohmann::ordered_json;

namespace {

const fs::path FIXTURES = fs::path(QBL_SOURCE_DIR) / "docmirror/tests/fixtures";
const char *TABLET = "127.0.0.2";

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DocMirror : public ::testing::Test {
protected:
  // Starts the program, with the fixture in its documents folder or with none.
  void start(bool with_document) {
    start_with([with_document](const fs::path &folder) {
      if (with_document)
        fs::copy_file(FIXTURES / "mirror.docx", folder / "mirror.docx");
    });
  }
  // Starts the program on the documents put into its documents folder, with more variables of
  // its environment.
  void start_with(const std::function<void(const fs::path &)> &documents,
                  const std::vector<std::string> &env = {}, int ready_seconds = 60) {
    home_ = fs::temp_directory_path() / ("qbl-docroutes-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "officesim");
    documents(home_ / "officesim");
    program_ = std::make_unique<testprogram::Program>(home_, env);
    port_ = program_->wait_ready(ready_seconds);
    ASSERT_GT(port_, 0) << testprogram::read_log(home_);
    token_ = J::parse(slurp(home_ / "config.json"))["pair_token"].get<std::string>();
  }
  void TearDown() override {
    program_.reset();
    fs::remove_all(home_);
  }
  testhttp::Reply get(const std::string &path, bool with_token = true) {
    return testhttp::raw(port_,
                         "GET " + path + " HTTP/1.0\r\n" +
                             (with_token ? "X-QBL-Token: " + token_ + "\r\n" : "") + "\r\n",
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
  // The model once its coordinates are the writer's own: after an edit the first build may
  // reuse the previous layout, and the next poll with the counters unchanged renews it.
  J model() {
    for (int i = 0; i < 300; ++i) {
      auto r = get("/api/doc/model?vseq=0");
      if (r.status == 200 && r.j()["cached"].get<bool>())
        return r.j();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no model";
    return J();
  }
  // One poll of a mirror page waiting for a change (the revision and view it shows, a 2 s
  // wait); what it shows follows the answer. False for an answer that is neither.
  bool wait_once(std::string &shown, std::string &vseq) {
    auto r = get("/api/doc/model?revision=" + shown + "&vseq=" + vseq + "&wait=2000");
    if (std::string view = r.header("X-View"); !view.empty())
      vseq = view.substr(0, view.find(','));
    if (r.status == 200)
      shown = r.j()["revision"];
    return r.status == 200 || r.status == 304;
  }
  // The LaTeX the tablet reads back for a formula it put after the first character of a
  // paragraph of two (the one after the table, by default).
  std::string read_back(const std::string &latex, const std::string &into = "表后") {
    J m = model();
    J target = para(m, into);
    EXPECT_FALSE(target.is_null()) << m.dump();
    auto ins =
        post("/api/mirror/insert",
             {{"latex", latex}, {"para", target["pi"]}, {"index", 1}, {"revision", m["revision"]}});
    EXPECT_EQ(ins.status, 200) << ins.body;
    J p = para(model(), text::encode(text::decode(into).substr(0, 1)));
    EXPECT_EQ(p["items"].size(), 3u) << p.dump();
    return p["items"].size() == 3 ? p["items"][1].value("latex", "") : std::string();
  }
  static J para(const J &m, const std::string &first_text) {
    for (const auto &b : m["blocks"])
      if (b.value("t", "") == "para" && !b["items"].empty() &&
          b["items"][0].value("s", "").rfind(first_text, 0) == 0)
        return b;
    return J();
  }
  fs::path home_;
  std::unique_ptr<testprogram::Program> program_;
  int port_ = 0;
  std::string token_;
};

TEST_F(DocMirror, TabletPutsAFormulaWhereItTappedAndTheSavedFileHoldsIt) {
  start(true);
  EXPECT_EQ(get("/api/doc/model", false).code(), "unauthorized");
  J m = model();
  ASSERT_TRUE(m["ok"].get<bool>()) << m.dump();
  J after = para(m, "表后");
  ASSERT_FALSE(after.is_null()) << m.dump();
  std::string rev = m["revision"];
  // Nothing changed: the long poll ends in 304 with the caret and the view.
  auto same = get("/api/doc/model?revision=" + rev +
                  "&vseq=" + std::to_string(m["view"]["seq"].get<long>()) + "&wait=300");
  EXPECT_EQ(same.status, 304);
  EXPECT_NE(same.head.find("X-View: "), std::string::npos) << same.head;

  long pi = after["pi"];
  auto tap = post("/api/doc/locate", {{"para", pi}, {"index", 1}, {"revision", rev}});
  ASSERT_EQ(tap.status, 200) << tap.body;
  EXPECT_EQ(tap.j()["preview"], "表后");
  auto ins = post("/api/mirror/insert",
                  {{"latex", " a^2+b^2 "}, {"para", pi}, {"index", 1}, {"revision", rev}});
  ASSERT_EQ(ins.status, 200) << ins.body;
  J ij = ins.j();
  EXPECT_EQ(ij["latex"], "a^2+b^2");
  EXPECT_TRUE(ij["is_native"].get<bool>());
  J m2 = model();
  EXPECT_NE(m2["revision"], rev);
  // The writer's caret stands behind the new formula.
  EXPECT_EQ(m2["caret"], (J{{"para", pi}, {"index", 1}, {"skip", 1}}));
  J p2 = para(m2, "表");
  ASSERT_EQ(p2["items"].size(), 3u) << p2.dump();
  EXPECT_EQ(p2["items"][1]["t"], "math");
  EXPECT_NE(p2["items"][1]["latex"].get<std::string>().find("a^{2}"), std::string::npos);

  // Backspace behind the formula takes it whole; a malformed index is refused first.
  EXPECT_EQ(post("/api/doc/backspace", {{"para", pi}, {"index", "x"}}).code(), "bad_input");
  auto bs = post("/api/doc/backspace",
                 {{"para", pi}, {"index", 1}, {"skip", 1}, {"revision", m2["revision"]}});
  ASSERT_EQ(bs.status, 200) << bs.body;
  EXPECT_EQ(bs.j()["deleted"], "object");
  EXPECT_EQ(para(model(), "表后")["items"].size(), 1u);

  // Insert, undo; insert, replace.
  J m3 = model();
  ASSERT_EQ(post("/api/mirror/insert", {{"latex", "x"}, {"para", pi}, {"index", 2}}).status, 200);
  auto undo = post("/api/mirror/undo", J::object());
  EXPECT_EQ(undo.j()["deleted"], 1) << undo.body;
  ASSERT_EQ(post("/api/mirror/insert", {{"latex", "y"}, {"para", pi}, {"index", 2}}).status, 200);
  auto rep = post("/api/mirror/replace", {{"latex", "\\frac{1}{2}"}});
  ASSERT_EQ(rep.status, 200) << rep.body;
  J last = para(model(), "表后");
  ASSERT_EQ(last["items"].size(), 2u) << last.dump();
  EXPECT_EQ(last["items"][1]["latex"], "\\frac{1}{2}");
  // a typed formula that does not go in comes back with its LaTeX, and no engine made it
  auto failed = post("/api/mirror/insert", {{"latex", "\\frac{"}, {"para", pi}, {"index", 1}});
  EXPECT_EQ(failed.code(), "bad_latex") << failed.body;
  EXPECT_EQ(failed.j()["latex"], "\\frac{");
  EXPECT_TRUE(failed.j().contains("engine") && failed.j()["engine"].is_null()) << failed.body;
  auto scroll = post("/api/doc/scroll", {{"para", "abc"}});
  EXPECT_EQ(scroll.j()["reason"], "bad_input");

  // The file as saved, opened by LibreOffice: the formula stands after "表后". A first start
  // with a fresh profile takes minutes on a busy machine.
  program_->stop();
  fs::path profile = home_ / "lo";
  auto lo = process::run(
      {.argv = {"soffice", "--headless", "-env:UserInstallation=file://" + profile.string(),
                "--convert-to", "fodt", "--outdir", (home_ / "out").string(),
                (home_ / "officesim" / "mirror.docx").string()},
       .timeout = 300});
  ASSERT_EQ(lo.returncode, 0) << lo.err;
  std::string fodt = slurp(home_ / "out" / "mirror.fodt");
  auto at = fodt.find("表后");
  ASSERT_NE(at, std::string::npos);
  auto end_of_para = fodt.find("</text:p>", at);
  auto math = fodt.find("<mfrac", at);
  EXPECT_TRUE(math != std::string::npos && math < end_of_para) << fodt.substr(at, 600);
}

TEST_F(DocMirror, ADocumentOpenedWhileTheProgramRunsIsMirrored) {
  start(false);
  EXPECT_EQ(get("/api/doc/model").code(), "no_writer");
  fs::copy_file(FIXTURES / "mirror.docx", home_ / "officesim" / "later.docx");
  J m = model();
  EXPECT_EQ(m["doc_name"], "later.docx");
  EXPECT_FALSE(para(m, "表后").is_null());
}

// The tablet shows an equation of the document as the LaTeX that writes it.
TEST_F(DocMirror, AnEquationReadsBackAsTheLatexThatWritesIt) {
  start(true);
  EXPECT_EQ(read_back(R"(\binom{n}{k}+\sin x+\begin{pmatrix}1&2\end{pmatrix})"),
            R"(\binom{n}{k}+\sin x+\begin{pmatrix}1 & 2\end{pmatrix})");
}

// A formula typed after a paper's preamble line takes the paper's definition, and the tablet
// reads it back as the LaTeX of the same equation: its negative space, angle mark, italic
// capital and centred rows included.
TEST_F(DocMirror, APapersFormulaReadsBackAsTheSameEquation) {
  start(true);
  EXPECT_EQ(
      read_back("\\DeclareMathOperator*{\\argmax}{arg\\,max}\n"
                "\\argmax_{x}f+a\\!b+\\angl{n}+\\varGamma+\\begin{gathered}a\\\\b\\end{gathered}"),
      R"(\argmax_{x}f+a\!b+\angl{n}+\varGamma +\begin{matrix}a \\ b\end{matrix})");
}

// pandoc, like Word, stores the upright capitals of $\Gamma+\Omega$ in runs without a style:
// the tablet reads them back upright, and a \varGamma it puts in beside them stays italic.
TEST_F(DocMirror, AnUnstyledGreekCapitalReadsBackUpright) {
  start_with([](const fs::path &folder) {
    testdocs::pandoc_markdown_docx(folder / "greek.docx", "希腊字母 $\\Gamma+\\Omega$\n\n后文\n");
  });
  J m = model();
  J p = para(m, "希腊字母");
  ASSERT_EQ(p["items"].size(), 2u) << m.dump();
  EXPECT_EQ(p["items"][1].value("latex", ""), "\\Gamma +\\Omega") << p.dump();
  EXPECT_EQ(read_back("\\varGamma+\\Gamma", "后文"), "\\varGamma +\\Gamma");
}

// \providecommand leaves a name the vocabulary has as it is: ℝ stays double-struck and ≔ one
// sign, while a new name is defined.
TEST_F(DocMirror, ProvidecommandKeepsWhatTheVocabularyHas) {
  start(true);
  EXPECT_EQ(read_back("\\providecommand{\\mathbb}[1]{\\mathbf{#1}}\n"
                      "\\providecommand{\\coloneqq}{:=}\n"
                      "\\providecommand{\\half}{\\frac{1}{2}}\n"
                      "\\mathbb{R}\\coloneqq\\half"),
            "\\mathbb{R}≔\\frac{1}{2}");
}

// A formula put at the end of a paragraph: the reply and the next poll place the caret behind
// it in that paragraph, and backspace takes it, whether a poll came between or not.
TEST_F(DocMirror, AFormulaAtAParagraphsEndLeavesTheCaretBehindItAndBackspaceTakesIt) {
  start(true);
  J m = model();
  J p = para(m, "第一章");
  ASSERT_FALSE(p.is_null()) << m.dump();
  long pi = p["pi"], len = static_cast<long>(std::u32string(U"第一章 函数").size());
  std::string rev = m["revision"];
  const J behind = {{"para", pi}, {"index", len}, {"skip", 1}};
  auto ins = post("/api/mirror/insert",
                  {{"latex", "x^2"}, {"para", pi}, {"index", len}, {"revision", rev}});
  ASSERT_EQ(ins.status, 200) << ins.body;
  EXPECT_EQ(ins.j()["caret"], behind);
  auto next = get("/api/doc/model?revision=" + rev + "&vseq=0");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.header("X-Caret"), std::to_string(pi) + "," + std::to_string(len) + ",1");
  rev = next.j()["revision"];
  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "right after the insertion" : "after a poll");
    if (again) {
      auto put = post("/api/mirror/insert",
                      {{"latex", "y"}, {"para", pi}, {"index", len}, {"revision", rev}});
      ASSERT_EQ(put.status, 200) << put.body;
    }
    auto bs =
        post("/api/doc/backspace", {{"para", pi}, {"index", len}, {"skip", 1}, {"revision", rev}});
    ASSERT_EQ(bs.status, 200) << bs.body;
    EXPECT_EQ(bs.j()["deleted"], "object");
    EXPECT_EQ(bs.j()["caret"], (J{{"para", pi}, {"index", len}, {"skip", 0}}));
  }
  EXPECT_EQ(para(model(), "第一章")["items"].size(), 1u);
}

// Twenty mirror pages polling as the page does (the revision and the view it shows, a wait of
// 2 s, a 304 asked again at once): every poll waits its wait, and they share the builds. The
// program's CPU meanwhile is bench_docpoll's figure.
TEST_F(DocMirror, TwentyMirrorsPollingTogetherStayQuiet) {
  start(true);
  J m = model();
  const std::string rev = m["revision"];
  constexpr int MIRRORS = 20;
  constexpr double SECONDS = 6.0;
  std::atomic<int> requests{0}, failures{0};
  const double cpu0 = testprogram::cpu_seconds(program_->pid());
  const auto stop_at = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(SECONDS));
  std::vector<std::thread> mirrors;
  for (int i = 0; i < MIRRORS; ++i)
    mirrors.emplace_back([&] {
      std::string shown = rev, vseq = "0";
      while (std::chrono::steady_clock::now() < stop_at) {
        ++requests;
        if (!wait_once(shown, vseq))
          ++failures;
      }
    });
  for (auto &t : mirrors)
    t.join();
  const double cpu = testprogram::cpu_seconds(program_->pid()) - cpu0;
  std::printf("%d mirrors over %.0f s: %d requests, %.2f s of the program's CPU\n", MIRRORS,
              SECONDS, requests.load(), cpu);
  EXPECT_EQ(failures.load(), 0);
  // each mirror's first poll answers with the view it has not seen yet, every later one waits
  EXPECT_LE(requests.load(), MIRRORS * 5);
}

TEST_F(DocMirror, ANoWaitPollDuringAnotherPollsLongBuildAnswersAtOnceAndDoesNotJoinIt) {
  start(false);
  // a document whose first model takes a while: sixty thousand paragraphs
  std::string body;
  for (int i = 0; i < 60000; ++i)
    body += "<w:p><w:r><w:t>第" + std::to_string(i) + "段：二次函数的图像与性质</w:t></w:r></w:p>";
  const fs::path outside = home_ / "long.docx";
  zipfile::write(
      outside.string(),
      {{"word/document.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
            body + "</w:body></w:document>"}});
  fs::rename(outside, home_ / "officesim" / "long.docx");
  for (int i = 0;
       i < 1200 && testprogram::read_log(home_).find(
                       "文档已打开：" + digest::doc_tag("long.docx")) == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(testprogram::read_log(home_).find("文档已打开：" + digest::doc_tag("long.docx")),
            std::string::npos);
  // the start-up's own COM work is done first, so the worker's next task is the build below
  for (int i = 0; i < 600 && testprogram::read_log(home_).find("COM 预热完成") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::atomic<bool> built{false};
  testhttp::Reply first;
  std::thread builder([&] {
    // asked again while the worker is busy with another task (the slide polls below)
    for (int i = 0; i < 600; ++i) {
      first = get("/api/doc/model");
      if (first.status != 503)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    built = true;
  });
  // the COM worker is busy once that poll's build runs: the slide poll then finds it so
  bool busy = false;
  while (!built && !busy)
    busy = get("/api/ppt/state").code() == "busy";
  testhttp::Reply during;
  if (busy)
    during = get("/api/doc/model");
  builder.join();
  ASSERT_TRUE(busy) << "the build ended before a poll could see it run";
  EXPECT_EQ(first.status, 200) << first.body;
  // no model was ever built before: busy, said instead of the model after the other's build
  // (how soon is bench_docpoll's figure)
  EXPECT_EQ(during.code(), "busy") << during.status << " " << during.body;
}

// One tablet waiting on the mirror of a pandoc-made 8,000-paragraph document as the page does
// (its revision and view, a wait of 2 s), nothing changing: every poll waits its wait out and
// is answered. What the tablet costs the program's CPU is bench_docpoll's figure.
TEST_F(DocMirror, OneTabletWaitingOnALongDocumentWaitsEachPollOut) {
  start_with([](const fs::path &folder) { testdocs::pandoc_docx(folder / "exam.docx", 8000); });
  J m = model();
  ASSERT_EQ(m["blocks"].size(), 8000u);
  for (int i = 0; i < 600 && testprogram::read_log(home_).find("COM 预热完成") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  using clock = std::chrono::steady_clock;
  std::string shown = m["revision"], vseq = std::to_string(m["view"]["seq"].get<long>());
  int polls = 0, failures = 0;
  for (const auto end = clock::now() + std::chrono::seconds(10); clock::now() < end;) {
    ++polls;
    if (!wait_once(shown, vseq))
      ++failures;
  }
  std::printf("8,000 paragraphs: one tablet waited through %d polls in 10 s\n", polls);
  EXPECT_EQ(failures, 0);
  EXPECT_LE(polls, 8); // each waits its 2 s
}

// Large documents mirrored through the built program: many tiny paragraphs and a long ordinary
// document are mirrored and take a formula, a document past what the mirror holds is refused
// before it is read, a huge text run is refused by the writer, and the program lives within
// the budget each states for its peak memory, read from /proc after the requests.
class DocMemory : public DocMirror {
protected:
  // Starts the program on one document the test makes, which it opens before it is ready: on a
  // busy machine a large one takes minutes.
  void start_on(const std::function<void(const fs::path &)> &make) {
    start_with([&](const fs::path &folder) { make(folder / "big.docx"); }, {}, 300);
  }
  void stop() { TearDown(); }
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
    start_on(tiny_paragraphs(c.paragraphs));
    if (HasFatalFailure())
      return;
    auto r = settled_model();
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(r.j()["blocks"].size(), static_cast<size_t>(c.paragraphs));
    } else {
      EXPECT_EQ(r.code(), "too_large");
      EXPECT_EQ(r.j()["error"], "这份文档太大，平板上显示不了");
    }
    EXPECT_TRUE(alive());
    std::printf("%s: peak %ld MiB\n", c.what, peak_mb());
    EXPECT_LE(peak_mb(), c.budget_mb);
    stop();
  }
}

// pandoc's 32,000 paragraphs (about 6 MB of XML) mirror within 30 times their XML over the
// program's own 40 MB, and a formula typed at a tap near the end shows in the next model; the
// rebuild after it stays under 400 MB.
TEST_F(DocMemory, ALongOrdinaryDocumentIsMirroredAndTakesAFormula) {
  double xml_mb = 0;
  start_on([&](const fs::path &f) {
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

// Whatever the tablet's document makes the mirror build, the desktop's own routes answer:
// /api/info from this PC, asked every 100 ms from the start until the model has settled.
TEST_F(DocMemory, TheDesktopIsAnsweredWhileTheTabletsDocumentIsBuilt) {
  const struct Case {
    const char *what;
    std::function<void(const fs::path &)> make;
    bool fits = true; // within one document's share of the memory account
  } cases[] = {
      // As many as the notes part's budget holds (7 MiB of notes).
      {"60,000 footnotes", [](const fs::path &f) { testdocs::footnoted_docx(f, 60000); }},
      // A main part near what the writer opens (runs of ten letters with their look): its tree
      // takes more than a document's share, so it is refused as too large.
      {"a 60 MB main part",
       [](const fs::path &f) {
         std::string runs;
         for (int i = 0; i < 8; ++i)
           runs += "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t>abcdefghij</w:t></w:r>";
         testdocs::repeated_docx(f, "<w:p>" + runs + "</w:p>", 105000);
       },
       false},
      // Paragraphs just within what the mirror holds.
      {"199,999 paragraphs", tiny_paragraphs(199999)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start_on(c.make);
    if (HasFatalFailure())
      return;
    attack::InfoWatch desk(port_);
    auto r = settled_model();
    desk.stop();
    if (c.fits) {
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    } else {
      EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
      EXPECT_EQ(r.j().value("hint", ""), "文档太大了，拆成几个小一点的文档再试") << r.body;
    }
    std::printf("%s: /api/info asked %d times while the model was built, slowest %.0f ms\n", c.what,
                desk.asked(), desk.slowest());
    // Answered every time; how soon is bench_docmemory's figure.
    EXPECT_EQ(desk.failed(), 0);
    stop();
  }
}

// Documents more than the writer opens: refused by the size of the main part before it is
// inflated, or by the characters of one paragraph; the tablet is told that the document is too
// large to mirror, in the words of the mirror's own refusal, not that a window is out of reach.
TEST_F(DocMemory, ADocumentTheWriterRefusesAsTooLargeIsRefusedSoOnTheTablet) {
  const struct Case {
    const char *what;
    std::string paragraph;
    long times;
    long budget_mb; // the main part read by the writer only when its size is within bounds
  } cases[] = {
      {"a 240 MB run", "<w:p><w:r><w:t>" + std::string(240u << 20, 'a') + "</w:t></w:r></w:p>", 1,
       200},
      {"a 66 MB main part", "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>",
       66 * 1024, 200},
      {"a 30 MB paragraph",
       "<w:p>" +
           [] {
             std::string runs;
             for (int i = 0; i < 30 * 1024; ++i)
               runs += "<w:r><w:t>" + std::string(1000, 'b') + "</w:t></w:r>";
             return runs;
           }() +
           "</w:p>",
       1, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start_on([&](const fs::path &f) { testdocs::repeated_docx(f, c.paragraph, c.times); });
    if (HasFatalFailure())
      return;
    auto r = settled_model();
    EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
    EXPECT_EQ(r.j()["ok"], false);
    EXPECT_EQ(r.code(), "too_large") << r.body.substr(0, 300);
    EXPECT_EQ(r.j()["error"], "这份文档太大，平板上显示不了");
    EXPECT_EQ(r.j()["hint"], "文档太大了，拆成几个小一点的文档再试");
    // The tablet asking again hears the same.
    auto again = get("/api/doc/model?vseq=0");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.code(), "too_large") << again.body.substr(0, 300);
    EXPECT_TRUE(alive());
    std::printf("%s: peak %ld MiB\n", c.what, peak_mb());
    EXPECT_LE(peak_mb(), c.budget_mb);
    EXPECT_NE(testprogram::read_log(home_).find("文件太大"), std::string::npos);
    stop();
  }
}

TEST(DocRouteHelpers, WaitViewHeaderAndCaretReading) {
  using docroutes::_wait_ms;
  EXPECT_EQ(_wait_ms("1500"), 1500);
  EXPECT_EQ(_wait_ms("5000"), 2000);
  EXPECT_EQ(_wait_ms("-3"), 0);
  EXPECT_EQ(_wait_ms("1.5"), 0);
  EXPECT_EQ(_wait_ms("abc"), 0);
  EXPECT_EQ(_wait_ms(std::nullopt), 0);
  EXPECT_EQ(docroutes::_view_header(J::object()), "0,-1,0,0,0.000,pc,off");
  EXPECT_EQ(docroutes::_view_header({{"seq", 3},
                                     {"para", 2},
                                     {"index", 1},
                                     {"skip", 0},
                                     {"frac", 0.5},
                                     {"src", "tablet"},
                                     {"state", "ok"}}),
            "3,2,1,0,0.500,tablet,ok");
  auto reader = [](J body) { return [body](const std::string &k) { return body.value(k, J()); }; };
  EXPECT_FALSE(docroutes::_caret(reader({{"para", "-1"}})));
  EXPECT_FALSE(docroutes::_caret(reader({{"para", "abc"}})));
  EXPECT_FALSE(docroutes::_caret(reader(J::object())));
  EXPECT_EQ(docroutes::_caret(reader({{"para", 0}})), (std::array<long, 3>{0, 0, 0}));
  EXPECT_EQ(docroutes::_caret(reader({{"para", -1}, {"index", "2"}})),
            (std::array<long, 3>{-1, 2, 0}));
  EXPECT_FALSE(docroutes::_caret(reader({{"para", 1}, {"index", 1e300}})));
}

} // namespace
