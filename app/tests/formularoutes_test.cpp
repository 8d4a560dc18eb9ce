// The desktop formula routes over a real loopback server, inserting into the simulated writer
// through the COM worker, and the helpers they share.
#include "app/formularoutes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>

#include "app/apiguard.h"
#include "foundation/userfaults.h"
#include "office/docpaste.h"
#include "office/staqueue.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "support/tests/test_home.h"

using namespace qbl;
using namespace qbl::formularoutes;
namespace fs = std::filesystem;

namespace {

// Two servers run the same routes behind one guard and differ only in their history log: cli
// reaches the one that can write, cli2 the one that cannot. Each test gets a fresh home, an empty
// simulated desktop and an empty engine memo, so a test has to start the writer it needs.
class FormulaRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    dir = testing_support::fresh_home("qbl-fr");
    win::desktop::reset();
    com::sim::reset();
    officesim::install();
    log = std::make_unique<formulalog::Log>((dir / "history.json").string());
    // Nothing in the fixture creates the folder "missing", so saves to this log have nowhere to
    // go; requests through cli2 meet a failing history write.
    broken = std::make_unique<formulalog::Log>((dir / "missing" / "history.json").string());
    apiguard::Deps d;
    d.pair_token = [] { return std::string("tok"); };
    // Read through this at call time because the guard is built before the server is bound; a copy
    // taken here would stay 0.
    d.port = [this] { return port; };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    formularoutes::attach(app, *log);
    apiguard::install(app2, *guard);
    formularoutes::attach(app2, *broken);
    // A few request threads each: two pools of the machine's size are hundreds of threads per
    // test, which suites running side by side on one machine can run out of.
    server = std::make_unique<httpapp::Server>(app, httpapp::Limits{.threads = 4});
    server2 = std::make_unique<httpapp::Server>(app2, httpapp::Limits{.threads = 4});
    // Port 0 lets the system pick a free port, so the number is known only after bind, and the
    // clients can be built only after that.
    server->bind("127.0.0.1", 0);
    port = server->port();
    server2->bind("127.0.0.1", 0);
    port2 = server2->port();
    server->start();
    server2->start();
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli2 = std::make_unique<httplib::Client>("127.0.0.1", port2);
    // The memo belongs to the process, not to the fixture: an engine noted by an earlier test
    // would otherwise turn up in this one's history entries.
    _clear_memo();
  }
  void TearDown() override {
    // Both servers stop first, so no request is still using the paste state or the simulated suite
    // while they are torn down.
    server->stop();
    server2->stop();
    staqueue::com_call([] {
      docpaste::shutdown();
      docpaste::abandon_cache();
    });
    officesim::reset();
    fs::remove_all(dir);
  }
  // Returns the status and the parsed body. A body that is not JSON makes parse throw, which fails
  // the test. Without a client the request goes to the server with the working history.
  std::pair<int, J> post(const std::string &path, const std::string &body,
                         httplib::Client *c = nullptr) {
    auto r = (c ? c : cli.get())->Post(path, body, "application/json");
    return {r->status, J::parse(r->body)};
  }
  fs::path dir;
  std::unique_ptr<formulalog::Log> log, broken;
  std::unique_ptr<apiguard::Guard> guard;
  httpapp::App app, app2;
  std::unique_ptr<httpapp::Server> server, server2;
  std::unique_ptr<httplib::Client> cli, cli2;
  int port = 0, port2 = 0;
};

TEST_F(FormulaRoutes, InsertWordPutsANativeEquationIntoTheDocument) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto doc = w->add();
  doc.set_text("abc XYZ def", 12);
  // Offsets 4 to 7, end excluded, cover "XYZ", so the equation replaces the selection and the
  // spaces around it stay: "abc x+1 def".
  doc.select(4, 7);
  // Noted under the trimmed text while the request below sends it padded; the label reaches the
  // history entry only if both come down to the same key.
  _note_engine("x+1", "本地");
  auto [s, j] = post("/insert_word", R"({"latex": "  x+1 \n"})");
  ASSERT_EQ(s, 200) << j.dump();
  // the document that received it is named by its file name
  EXPECT_EQ(j.dump(), R"({"ok":true,"target":{"kind":"word","label":"当前 WPS 文字文档",)"
                      R"("detail":"Word/WPS Writer","document":"文字文稿1.docx"}})");
  EXPECT_EQ(doc.text(), "abc x+1 def\r");
  EXPECT_EQ(doc.omaths(), 1);
  auto items = log->list_recent(30);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["latex"], "x+1");
  EXPECT_EQ(items[0]["action"], "insert_word");
  EXPECT_EQ(items[0]["engine"], "本地");
}

TEST_F(FormulaRoutes, BlankOrMissingLatexIsRefusedBeforeAnyWork) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto doc = w->add();
  doc.set_text("abc");
  // Blank text, a JSON array, text that is not JSON, an empty body and a number all end in the
  // same answer on each route, so a parse error never shows as a different code.
  for (auto path : {"/insert_word", "/insert", "/clipboard", "/copy_latex", "/copy_markdown"})
    for (auto body : {R"({"latex": " \n "})", "[1]", "x+1", "", R"({"latex": 3})"}) {
      auto [s, j] = post(path, body);
      EXPECT_EQ(s, 400) << path << body;
      EXPECT_EQ(j.dump(), R"({"ok":false,"error":"公式内容为空",)"
                          R"("hint":"先手写识别，或在 LaTeX 框里输入内容","code":"empty_latex"})")
          << path << body;
    }
  EXPECT_EQ(doc.text(), "abc\r");
  EXPECT_EQ(log->list_recent(30).size(), 0u);
}

TEST_F(FormulaRoutes, WriterRefusalsAndBadLatexKeepTheirCodesAndWriteNoHistory) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Word);
  auto doc = w->add();
  doc.set_text("abc");
  // The simulated paste now yields a picture instead of an equation, which the route has to notice
  // after pasting and report as not_native.
  w->faults().paste_as_picture = true;
  auto [s, j] = post("/insert_word", R"({"latex": "x+1"})");
  EXPECT_EQ(j["code"], "not_native") << j.dump();
  EXPECT_FALSE(j.contains("latex"));
  // After JSON decoding the formula is \frac{ with its brace left open, so it fails in conversion.
  auto [s2, j2] = post("/insert_word", R"({"latex": "\\frac{"})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(j2["code"], "bad_latex") << j2.dump();
  EXPECT_EQ(log->list_recent(30).size(), 0u);
}

TEST_F(FormulaRoutes, CopyRoutesPutTextOnTheClipboard) {
  auto [s, j] = post("/copy_latex", R"({"latex": " \\alpha^2 "})");
  EXPECT_EQ(s, 200);
  EXPECT_EQ(j.dump(),
            R"({"ok":true,"target":{"kind":"clipboard","label":"剪贴板","detail":"LaTeX"}})");
  EXPECT_EQ(win::GetClipboardData(win::CF_UNICODETEXT), "\\alpha^2");
  auto [s2, j2] = post("/copy_markdown", R"({"latex": "a+b"})");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(j2["markdown"], "$$\na+b\n$$");
  EXPECT_EQ(j2["target"]["detail"], "Markdown");
  EXPECT_EQ(win::GetClipboardData(win::CF_UNICODETEXT), "$$\na+b\n$$");
  // Without a mode the formula is wrapped as a block between double dollars; inline gives single
  // ones, and the history keeps the choice as the entry's source.
  auto [s3, j3] = post("/copy_markdown", R"({"latex": "a+b", "mode": "inline"})");
  EXPECT_EQ(j3["markdown"], "$a+b$");
  // Newest first: index 0 is the inline copy, 1 the block copy and 2 the LaTeX copy.
  auto items = log->list_recent(30);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["action"], "copy_markdown");
  EXPECT_EQ(items[0]["source"], "inline");
  EXPECT_EQ(items[1]["source"], "block");
  EXPECT_EQ(items[2]["action"], "copy_latex");
}

TEST_F(FormulaRoutes, AFailedHistoryWriteStillSucceedsWithAWarning) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto doc = w->add();
  doc.set_text("abc");
  // The equation is in the document although its history entry could not be saved, so the answer
  // stays 200 with a warning; an error would invite a second insertion.
  auto [s, j] = post("/insert_word", R"({"latex": "y"})", cli2.get());
  EXPECT_EQ(s, 200);
  EXPECT_EQ(j["target"]["kind"], "word");
  EXPECT_EQ(j["warning"], HISTORY_WARNING);
  EXPECT_EQ(doc.omaths(), 1);
}

TEST_F(FormulaRoutes, PresentationRoutesNeedARunningPresentation) {
  auto [s, j] = post("/insert", R"({"latex": "x"})");
  EXPECT_NE(s, 200);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(log->list_recent(30).size(), 0u);
}

TEST(FormulaHelpers, LatexOfTargetsAndEngineLabels) {
  EXPECT_EQ(_latex_of(J{{"latex", " \n x \t"}}), "x");
  EXPECT_EQ(_latex_of(J{{"text", " y "}}, "text"), "y");
  for (const J &bad : {J{{"latex", " "}}, J{{"latex", 1}}, J{{"latex", nullptr}}, J::object()})
    EXPECT_THROW(_latex_of(bad), userfaults::BadInput) << bad.dump();
  EXPECT_EQ(_target("word").dump(), R"({"kind":"word","label":"当前 WPS 文字文档"})");
  EXPECT_EQ(_target("clipboard", "LaTeX")["detail"], "LaTeX");
  // A kind without a label of its own is shown under its own name.
  EXPECT_EQ(_target("photo").dump(), R"({"kind":"photo","label":"photo"})");
  // Zero and the empty string both count as no detail, and the key is left out rather than sent
  // empty.
  EXPECT_FALSE(_target("ppt", 0).contains("detail"));
  EXPECT_FALSE(_target("ppt", "").contains("detail"));
  EXPECT_EQ(_engine_label(J{{"engine", "official"}}), "在线");
  EXPECT_EQ(_engine_label(J{{"engine", "mine"}}), "mine");
  EXPECT_EQ(_engine_label(J{{"latex", "x"}}), std::nullopt);
}

TEST(FormulaHelpers, InsertionFailuresCarryThePrefixAndTheLatex) {
  try {
    _insert_or_fail(
        []() -> int { throw userfaults::NotReady("没有打开 WPS 演示", "先打开", "no_ppt"); }, "x^2",
        "本地");
    // Reached only if nothing was thrown; without it a swallowed failure would pass the test.
    FAIL();
  } catch (const apiguard::Failed &) {
    // Has to run inside the handler, as std::current_exception is null outside one. The 409 and
    // the code come from the original NotReady, carried through the wrapping Failed.
    auto p = apiguard::_error_payload(std::current_exception());
    EXPECT_EQ(p.status, 409);
    EXPECT_EQ(p.body["error"], "已识别，但插入失败：没有打开 WPS 演示");
    EXPECT_EQ(p.body["code"], "no_ppt");
    EXPECT_EQ(p.body["latex"], "x^2");
    EXPECT_EQ(p.body["engine"], "本地");
  }
  EXPECT_EQ(_insert_or_fail([] { return 7; }, "x", ""), 7);
}

TEST(FormulaHelpers, EngineMemoAgesAndStaysBounded) {
  double now = 1000;
  // The clock holds a reference to the local now, so advancing now ages the entries without
  // waiting.
  _set_memo_clock([&] { return now; });
  _clear_memo();
  _note_engine(" e=mc^2 ", "本地");
  // Neither an empty formula nor an empty engine is stored, which leaves the size at 1.
  _note_engine("", "本地");
  _note_engine("z", "");
  EXPECT_EQ(_memo_size(), 1u);
  EXPECT_EQ(_engine_of("\te=mc^2\n"), "本地");
  // Noted at 1000, the entry is exactly 7200 seconds old at 8200 and still answers; a thousandth
  // later it has expired.
  now += 7200;
  EXPECT_EQ(_engine_of("e=mc^2"), "本地");
  now += 0.001;
  EXPECT_EQ(_engine_of("e=mc^2"), "");
  // 201 fresh texts: exactly the oldest goes once the expired one is gone.
  _clear_memo();
  for (int i = 0; i < 5; ++i)
    _note_engine("old" + std::to_string(i), "在线");
  // Puts the five old entries past the age limit. The 196 notes that follow leave a size of 196,
  // not 201, so noting also drops what has expired.
  now += 7201;
  for (int i = 0; i < 196; ++i) {
    _note_engine("n" + std::to_string(i), "在线");
    now += 1;
  }
  EXPECT_EQ(_memo_size(), 196u);
  // Brings the total to 205 texts, n0 to n204, against a bound of 200: n0 to n4 are dropped and n5
  // is the oldest left. Only about 205 seconds pass, so they go by count, not by age.
  for (int i = 196; i < 205; ++i) {
    _note_engine("n" + std::to_string(i), "在线");
    now += 1;
  }
  EXPECT_EQ(_memo_size(), 200u);
  EXPECT_EQ(_engine_of("n4"), "");
  EXPECT_EQ(_engine_of("n5"), "在线");
  // Removes the clock before now goes out of scope; later tests would otherwise read a dangling
  // reference.
  _set_memo_clock(nullptr);
  _clear_memo();
}

} // namespace
