// Documents and decks whose trees are many times their files, against the built program: one
// document of dense markup, eight large documents in the folder at once, decks whose layouts,
// master and presentation part are large. Each is answered (opened, or refused in the program's
// words), the program's peak memory stays within its memory account's total and a margin, and
// the desktop's GET /api/info is answered after it.
#include "app/tests/attack.h"
#include "app/tests/bigdecks.h"
#include "app/tests/bigdocs.h"
#include "app/tests/flat_packages.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/digest.h"
#include "support/memaccount.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;

namespace {

const std::string TOKEN(64, 'e');
// The account's total and what the program takes besides it.
constexpr long BUDGET_KB = static_cast<long>(qbl::memaccount::TOTAL_BYTES >> 10) + (200L << 10);
// One job's share and what the program takes besides the account.
constexpr long ONE_JOB_KB =
    static_cast<long>(qbl::memaccount::JOB_SHARE_BYTES >> 10) + (200L << 10);
// A build past this is stopped, so the machine keeps its memory.
constexpr long KILL_PAST_MIB = 3072;

Reply tablet(int port, const std::string &method, const std::string &path,
             const std::string &body = {}) {
  return qbl::testhttp::raw(port, qbl::testhttp::tablet_request(port, method, path, TOKEN, body),
                            "127.0.0.2");
}

// An answer the tablet can show: what it asked for, or a refusal in the program's words.
::testing::AssertionResult answered(const Reply &r) {
  if (r.status == 200)
    return ::testing::AssertionSuccess();
  const J j = r.j();
  if (r.connected && r.status >= 400 && j.is_object() && !j.value("error", "").empty())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "status " << r.status << ": " << r.head.substr(0, 200) << r.body.substr(0, 300);
}

struct Outcome {
  bool ready = false, killed = false;
  long peak_kb = 0;
  int info_failed = 0;
  Reply info_after;
  std::string log;
};

// The program started on a home the test fills, fed by `use` once it is ready.
Outcome run_program(const std::function<void(const fs::path &)> &fill,
                    const std::function<void(int)> &use) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-model-memory");
  fs::create_directories(home / "officesim");
  fill(home / "officesim");
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  program.guard_memory(KILL_PAST_MIB);
  Outcome out;
  const int port = program.wait_ready(600);
  if (port != 0) {
    out.ready = true;
    qbl::attack::InfoWatch info(port);
    use(port);
    info.stop();
    out.info_failed = info.failed();
    out.info_after = qbl::testhttp::exchange(
        port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    out.peak_kb = qbl::testprogram::proc_status(program.pid(), "VmHWM");
  }
  out.killed = program.killed_for_memory();
  program.stop();
  out.log = qbl::testprogram::read_log(home);
  std::printf("peak %ld MB%s\n", out.peak_kb >> 10, out.killed ? " (killed)" : "");
  return out;
}

void expect_held(const Outcome &r) {
  EXPECT_FALSE(r.killed) << "past " << KILL_PAST_MIB << " MiB";
  ASSERT_TRUE(r.ready) << r.log.substr(0, 3000);
  EXPECT_LT(r.peak_kb, BUDGET_KB) << "peak memory, kB";
  EXPECT_EQ(r.info_failed, 0);
  EXPECT_EQ(r.info_after.status, 200) << r.info_after.head;
}

} // namespace

// One document whose tree is far larger than its file, and eight large ones in the folder at
// once: the tablet's model is answered (or refused as too large or busy), and a document that
// could not be opened is named in the log with the reason.
TEST(ModelMemory, DocumentsAreHeldWithinTheAccount) {
  namespace td = qbl::testdocs;
  struct Case {
    const char *what;
    std::function<void(const fs::path &)> make;
    int copies;
  };
  const Case cases[] = {
      {"one document, a 47 MB main part of dense markup",
       [](const fs::path &f) { td::dense_docx(f, 150000); }, 1},
      {"one document, a 13 MB main part of dense markup",
       [](const fs::path &f) { td::dense_docx(f, 40000); }, 1},
      {"one document, every part near its budget", qbl::flatpackages::every_part_near_its_budget,
       1},
      {"eight documents, 16 MB main parts", [](const fs::path &f) { td::lines_docx(f, 130000); },
       8},
      {"eight documents, 8 MB main parts of short paragraphs",
       [](const fs::path &f) {
         td::repeated_docx(f, "<w:p><w:r><w:t>第二条</w:t></w:r></w:p>", 222000);
       },
       8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::printf("%s: ", c.what);
    const fs::path made = qbl::testing_support::fresh_dir("qbl-model-memory-doc") / "made.docx";
    c.make(made);
    Reply model;
    const Outcome r = run_program(
        [&](const fs::path &folder) {
          for (int i = 1; i <= c.copies; ++i)
            fs::copy_file(made, folder / ("第" + std::to_string(i) + "份.docx"));
        },
        [&](int port) {
          model = qbl::testhttp::settled([&] { return tablet(port, "GET", "/api/doc/model"); },
                                         std::chrono::seconds(180));
        });
    expect_held(r);
    EXPECT_TRUE(answered(model));
    if (model.status != 200) {
      EXPECT_NE(r.log.find("跳过打不开的文档"), std::string::npos) << r.log.substr(0, 3000);
    }
    // A document left closed is named with the reason: too large alone, or no room beside the
    // others.
    int skipped = 0;
    for (std::size_t at = r.log.find("跳过打不开的文档"); at != std::string::npos;
         at = r.log.find("跳过打不开的文档", at + 1), ++skipped) {
      const std::string line = r.log.substr(at, r.log.find('\n', at) - at);
      EXPECT_TRUE(line.find("文件太大，无法打开") != std::string::npos ||
                  line.find("内存不足，暂时无法打开文件") != std::string::npos)
          << line;
    }
    std::printf("%d of %d left closed\n", skipped, c.copies);
  }
}

// A document is refused as too large only when it needs more than its share: a 3.5 MB main part
// of dense markup (two nodes for every five bytes) is opened and mirrored.
TEST(ModelMemory, ADocumentWithinItsShareIsOpened) {
  const fs::path made = qbl::testing_support::fresh_dir("qbl-model-memory-doc") / "made.docx";
  qbl::testdocs::dense_docx(made, 10900);
  Reply model;
  const Outcome r = run_program(
      [&](const fs::path &folder) { fs::copy_file(made, folder / "密集.docx"); },
      [&](int port) {
        model = qbl::testhttp::settled([&] { return tablet(port, "GET", "/api/doc/model"); },
                                       std::chrono::seconds(180));
      });
  expect_held(r);
  EXPECT_EQ(r.log.find("跳过打不开的文档"), std::string::npos) << r.log.substr(0, 3000);
  EXPECT_EQ(model.status, 200) << model.body.substr(0, 300);
}

// Decks whose looks outweigh their slides: every page turned is shown, its state and its
// picture, within the account.
TEST(ModelMemory, DecksAreHeldWithinTheAccount) {
  struct Case {
    const char *what;
    int pages;
    std::function<void(const fs::path &)> make;
  };
  const Case cases[] = {
      {"one 8 MB master and an 8 MB presentation part, a layout a page", 12,
       [](const fs::path &f) { qbl::testdecks::styled_deck(f, 12, 12, 0, 8'000'000, 8'000'000); }},
      {"a layout of 8 MB a page", 10,
       [](const fs::path &f) { qbl::testdecks::styled_deck(f, 28, 28, 8'000'000, 0, 0); }},
      {"twelve pages of 8 MB", 12,
       [](const fs::path &f) { qbl::testdecks::text_boxes_deck(f, 12, 8'000'000); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::printf("%s: ", c.what);
    const fs::path made = qbl::testing_support::fresh_dir("qbl-model-memory-deck") / "deck.pptx";
    c.make(made);
    std::vector<Reply> replies;
    const Outcome r = run_program(
        [&](const fs::path &folder) { fs::copy_file(made, folder / "讲义.pptx"); },
        [&](int port) {
          for (int page = 1; page <= c.pages; ++page) {
            // A busy machine may take longer than the poll to draw a page the first time: the
            // tablet asks again, as its page does.
            Reply state = tablet(port, "GET", "/api/ppt/state?wait=2000");
            for (int again = 0; again < 30 && state.status == 503; ++again)
              state = tablet(port, "GET", "/api/ppt/state?wait=2000");
            replies.push_back(state);
            replies.push_back(tablet(port, "GET", "/api/ppt/image"));
            if (page < c.pages)
              replies.push_back(tablet(port, "POST", "/api/ppt/goto", "{\"delta\": 1}"));
          }
        });
    expect_held(r);
    // A deck is one job: what it grows into is its share, beside what the program takes anyway.
    EXPECT_LT(r.peak_kb, ONE_JOB_KB) << "peak memory of one deck, kB";
    // Within the account every page is shown: its state, its picture, the turn to the next.
    int shown = 0;
    for (const Reply &a : replies) {
      EXPECT_EQ(a.status, 200) << a.head.substr(0, 200) << a.body.substr(0, 300);
      shown += a.status == 200 && a.header("Content-Type") == "image/png";
    }
    EXPECT_EQ(shown, c.pages);
  }
}

namespace {

// Whether the log comes to hold the needle, within a generous wait.
bool logged(const fs::path &home, const std::string &needle, int seconds = 90) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(200)))
    if (qbl::testprogram::read_log(home).find(needle) != std::string::npos)
      return true;
  return false;
}

std::string copy_name(int i) { return "第" + std::to_string(100 + i).substr(1) + "份.docx"; }

Reply insert_word(int port, const std::string &latex) {
  return qbl::testhttp::raw(
      port, "POST /insert_word HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(latex.size() + 13) + "\r\n\r\n{\"latex\": \"" + latex + "\"}");
}

} // namespace

// A start with more documents than the account holds: those that find no room are set aside at
// once, so the start ends and a document dropped in opens; the tablet is told the one it
// mirrors waits for room, never that it cannot be shown; a document whose file is deleted is
// closed, and never written back, and the room it gave back opens one set aside.
TEST(ModelMemory, DocumentsWithoutRoomAtStartWaitForItAndOpenWhenItComesBack) {
  namespace td = qbl::testdocs;
  const fs::path made = qbl::testing_support::fresh_dir("qbl-model-memory-room") / "made.docx";
  td::dense_docx(made, 9000); // about a quarter of the account: four open, the rest wait
  constexpr int COPIES = 34;
  const fs::path home = qbl::testing_support::fresh_dir("qbl-model-memory-room-home");
  const fs::path dir = home / "officesim";
  fs::create_directories(dir);
  for (int i = 1; i <= COPIES; ++i)
    fs::copy_file(made, dir / copy_name(i));
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  program.guard_memory(KILL_PAST_MIB);
  const int port = program.wait_ready_line(300);
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);

  // Meanwhile the desktop's insertion is answered with its real cause, or done.
  const Reply early = insert_word(port, "x^2");
  if (early.status == 200) { // into one of the folder's, never a blank or the hidden scratch one
    const std::string into = early.j()["target"].value("document", "");
    EXPECT_TRUE(into.starts_with("第") && into.ends_with("份.docx")) << early.body;
  } else {
    EXPECT_EQ(early.status, 503) << early.body;
    const std::string code = early.j().value("code", "");
    EXPECT_TRUE(code == "busy" || code == "no_room" || code == "opening") << early.body;
  }
  ASSERT_TRUE(logged(home, qbl::testprogram::Program::DOCUMENTS_OPEN))
      << qbl::testprogram::read_log(home).substr(0, 3000);
  const std::string refused =
      "跳过打不开的文档 " + qbl::digest::doc_tag(copy_name(COPIES)) + "：内存不足";
  ASSERT_NE(qbl::testprogram::read_log(home).find(refused), std::string::npos)
      << qbl::testprogram::read_log(home).substr(0, 5000);

  const Reply model = qbl::testhttp::settled([&] { return tablet(port, "GET", "/api/doc/model"); },
                                             std::chrono::seconds(20));
  if (model.status != 200) {
    EXPECT_EQ(model.status, 503) << model.body.substr(0, 300);
    EXPECT_NE(model.j().value("error", ""), "这份文档暂时无法映射到平板") << model.body;
  }

  // A lesson dropped in opens and comes to the front.
  qbl::zipfile::write((home / "landing.docx").string(),
                      {{"word/document.xml",
                        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                        "2006/main\"><w:body><w:p><w:r><w:t>NEW-LESSON</w:t></w:r></w:p>"
                        "</w:body></w:document>"}});
  fs::rename(home / "landing.docx", dir / "新讲义.docx");
  ASSERT_TRUE(logged(home, "文档已打开：" + qbl::digest::doc_tag("新讲义.docx")))
      << qbl::testprogram::read_log(home).substr(0, 5000);

  // Two open documents deleted: they close, and their room opens one that waited.
  std::vector<std::string> open;
  for (int i = 1; i <= COPIES; ++i)
    if (qbl::testprogram::read_log(home).find(
            "文档已打开：" + qbl::digest::doc_tag(copy_name(i))) != std::string::npos)
      open.push_back(copy_name(i));
  ASSERT_GE(open.size(), 2u);
  for (const std::string &name : {open[0], open[1]})
    fs::remove(dir / name);
  for (const std::string &name : {open[0], open[1]})
    EXPECT_TRUE(logged(home, "文档的文件不在了，已关闭：" + qbl::digest::doc_tag(name)))
        << name << qbl::testprogram::read_log(home).substr(0, 5000);
  const auto reopened = [&] {
    const std::string log = qbl::testprogram::read_log(home);
    for (int i = 1; i <= COPIES; ++i)
      if (std::find(open.begin(), open.end(), copy_name(i)) == open.end() &&
          log.find("文档已打开：" + qbl::digest::doc_tag(copy_name(i))) != std::string::npos)
        return true;
    return false;
  };
  bool came = reopened();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       !came && std::chrono::steady_clock::now() < until; came = reopened())
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(came) << qbl::testprogram::read_log(home).substr(0, 8000);

  const Reply put = insert_word(port, "y^2");
  EXPECT_EQ(put.status, 200) << put.body;
  program.stop();
  for (const std::string &name : {open[0], open[1]})
    EXPECT_FALSE(fs::exists(dir / name)) << name << " was written back";
  EXPECT_FALSE(program.killed_for_memory());
}

// A document and a deck whose files are deleted while they are open are closed, and a file of
// the same name put there later opens as the document it is.
TEST(ModelMemory, ADocumentOrDeckWhoseFileIsDeletedIsClosedAndANewOneOfItsNameOpens) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-model-memory-gone");
  const fs::path dir = home / "officesim";
  fs::create_directories(dir);
  const auto lesson = [](const fs::path &file, const std::string &text) {
    qbl::zipfile::write(file.string(), {{"word/document.xml",
                                         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                                         "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
                                             text + "</w:t></w:r></w:p></w:body></w:document>"}});
  };
  lesson(dir / "讲义.docx", "FIRST-LESSON");
  qbl::testdecks::text_boxes_deck(dir / "课件.pptx", 2, 1000);
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready(300);
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home).substr(0, 3000);
  for (const char *name : {"讲义.docx", "课件.pptx"})
    ASSERT_TRUE(logged(home, std::string("文档已打开：") + qbl::digest::doc_tag(name)))
        << name << qbl::testprogram::read_log(home).substr(0, 3000);

  for (const char *name : {"讲义.docx", "课件.pptx"})
    fs::remove(dir / name);
  for (const char *name : {"讲义.docx", "课件.pptx"})
    EXPECT_TRUE(
        logged(home, std::string("文档的文件不在了，已关闭：") + qbl::digest::doc_tag(name)))
        << name << qbl::testprogram::read_log(home).substr(0, 5000);
  const Reply state = tablet(port, "GET", "/api/ppt/state");
  EXPECT_NE(state.status, 200) << state.body.substr(0, 300);

  lesson(home / "landing.docx", "SECOND-LESSON");
  fs::rename(home / "landing.docx", dir / "讲义.docx");
  const Reply model = qbl::testhttp::settled(
      [&] {
        Reply r = tablet(port, "GET", "/api/doc/model");
        return r.body.find("SECOND-LESSON") == std::string::npos ? Reply{true, 503, {}, {}} : r;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(model.status, 200) << model.body.substr(0, 300);
  program.stop();
  EXPECT_FALSE(fs::exists(dir / "课件.pptx")) << "the deck was written back";
}
