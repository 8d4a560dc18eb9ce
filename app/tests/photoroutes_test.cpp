// The photo insertion route over a real loopback server with the guard in front, against the
// simulated presentation program and writer on the COM worker: what a tablet is told when a batch
// fails halfway, when nothing is open to insert into, when it is not paired or the mirror is
// off, and when it retries. 127.0.0.2 plays the tablet.
#include "app/photoroutes.h"

#include "app/apiguard.h"
#include "app/tests/raw_http.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "office/tests/deck_fixture.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;
using namespace qbl;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;
using Fault = com::sim::Server::Fault;

namespace {

const std::string TOKEN = std::string(64, 'c');
constexpr const char *TABLET = "127.0.0.2";

class PhotoInsert : public ::testing::Test {
protected:
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("qbl-photoroutes-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("QBL_HOME", home.c_str(), 1);
    staqueue::com_call([] {
      com::sim::reset();
      win::desktop::reset();
      win::input::reset();
      slidepaste::detail::reset();
      slidepaste::detail::set_sleep([](double) {});
      slidestate::abandon_cache();
      docpaste::set_binder([] { return anchorfind::resolve_window(); });
    });
    log = std::make_unique<formulalog::Log>((home / "history.json").string());
    apiguard::Deps d;
    d.pair_token = [] { return TOKEN; };
    d.mirror_enabled = [this] { return mirror.load(); };
    d.port = [this] { return port; };
    d.lan_address = [] { return std::string("192.168.1.20"); };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    photoroutes::attach(app, *log);
    server = std::make_unique<httpapp::Server>(app);
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
  }
  void TearDown() override {
    server->stop();
    staqueue::com_call([this] {
      slidepaste::shutdown();
      slidestate::abandon_cache();
      docpaste::set_binder(nullptr);
      docpaste::shutdown();
      docpaste::abandon_cache();
      if (ppt)
        ppt->quit();
      if (writer)
        writer->quit();
      officesim::reset();
      com::sim::reset();
    });
    fs::remove_all(home);
  }

  // A deck whose first slide holds one text box.
  void open_deck() {
    const auto deck = fs::path(officesim::documents_dir()) / "deck.pptx";
    deckfixture::write_deck(slidepaste::TEMPLATE(), deck.string(),
                            {{deckfixture::text_box(2, "正文", 100, 100, 500, 200, {"一"})}});
    staqueue::com_call([&] {
      ppt = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
      deck_name = ppt->open(deck.string());
    });
  }
  // A writer document of one line with the caret at its end.
  void open_document() {
    staqueue::com_call([&] {
      writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
      writer->set_autosave(false);
      doc = std::make_unique<officesim::SimDocument>(writer->add());
      doc->set_text("笔记");
      doc->select(2, 2);
    });
  }
  std::size_t shapes_on_slide() {
    return staqueue::com_call([&] { return ppt->shape_names(deck_name, 1).size(); });
  }
  int equations_in_document() {
    return staqueue::com_call([&] { return doc->omaths(); });
  }
  // The equations the deck's file holds on its first slide.
  std::size_t equations_in_deck_file() {
    const std::string slide =
        zipfile::Reader((fs::path(officesim::documents_dir()) / "deck.pptx").string())
            .read("ppt/slides/slide1.xml")
            .value_or("");
    std::size_t n = 0;
    for (auto at = slide.find("<a14:m>"); at != std::string::npos;
         at = slide.find("<a14:m>", at + 1))
      ++n;
    return n;
  }

  Reply post(const std::string &path, const J &body, const std::string &extra = {},
             const std::string &token = TOKEN) {
    return raw(
        port,
        testhttp::tablet_request(port, "POST", path, token, body.dump(), "application/json", extra),
        TABLET);
  }
  static J items(std::initializer_list<const char *> latex) {
    J out = J::array();
    for (const char *l : latex)
      out.push_back(J{{"latex", l}});
    return out;
  }

  fs::path home;
  int port = 0;
  std::atomic<bool> mirror{true};
  std::unique_ptr<formulalog::Log> log;
  httpapp::App app;
  std::unique_ptr<apiguard::Guard> guard;
  std::unique_ptr<httpapp::Server> server;
  std::shared_ptr<officesim::SimPresentationApp> ppt;
  std::string deck_name;
  std::shared_ptr<officesim::SimWriter> writer;
  std::unique_ptr<officesim::SimDocument> doc;
};

} // namespace

TEST_F(PhotoInsert, ABatchFailingHalfwayLeavesNothingUnreported) {
  open_deck();
  open_document();
  // the slide: the third paste fails, the two before it are taken back
  staqueue::com_call([&] { ppt->server()->fail_member("Paste", Fault::Com, 1, 2); });
  auto s = post("/api/photo/insert", J{{"target", "ppt"}, {"items", items({"a", "b", "c"})}});
  EXPECT_EQ(s.status, 503) << s.body;
  EXPECT_EQ(s.code(), "com") << s.body;
  EXPECT_FALSE(s.j().contains("count")) << s.body;
  EXPECT_EQ(shapes_on_slide(), 1u);

  // the writer: the break after the second formula fails (the first one parts the batch from
  // the text before the caret), the two formulas before it stay and are counted
  staqueue::com_call([&] { writer->server()->fail_member("TypeParagraph", Fault::Com, 1, 2); });
  auto w = post("/api/photo/insert", J{{"target", "word"}, {"items", items({"a", "b", "c"})}});
  EXPECT_EQ(w.status, 503) << w.body;
  EXPECT_EQ(w.code(), "com") << w.body;
  EXPECT_EQ(w.j()["count"], 2) << w.body;
  EXPECT_EQ(equations_in_document(), 2);
  // neither failed batch went into the history
  EXPECT_TRUE(log->list_recent(J(50)).empty()) << log->list_recent(J(50)).dump();
}

// The disk fills up as the second formula of a batch is pasted, so the program can neither save
// it nor take back the first: the tablet is told the disk is full and that one formula stays,
// which is then the last insertion, and undo takes it once there is room again.
TEST_F(PhotoInsert, AFormulaAFullDiskKeepsOnTheSlideIsCountedAndUndoTakesIt) {
  open_deck();
  staqueue::com_call([&] { ppt->faults().pastes_before_full_disk = 1; });
  auto s = post("/api/photo/insert", J{{"target", "ppt"}, {"items", items({"a", "b"})}});
  EXPECT_EQ(s.status, 500) << s.body;
  EXPECT_EQ(s.code(), "disk_full") << s.body;
  EXPECT_EQ(s.j()["count"], 1) << s.body;
  EXPECT_EQ(shapes_on_slide(), 2u);
  EXPECT_EQ(equations_in_deck_file(), 1u);

  staqueue::com_call([&] { ppt->faults().pastes_before_full_disk = -1; });
  J undone = staqueue::com_call([] { return slidestate::undo_last(); });
  EXPECT_EQ(undone["deleted"], "blank") << undone.dump();
  EXPECT_EQ(shapes_on_slide(), 1u);
  EXPECT_EQ(equations_in_deck_file(), 0u);
}

TEST_F(PhotoInsert, WithNothingOpenTheTabletIsToldWhatToOpen) {
  const J slide{{"target", "ppt"}, {"items", items({"a"})}};
  auto s = post("/api/photo/insert", slide);
  EXPECT_EQ(s.status, 409) << s.body;
  EXPECT_EQ(s.code(), "no_ppt");
  // the presentation program runs, but shows no presentation
  staqueue::com_call(
      [&] { ppt = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps); });
  s = post("/api/photo/insert", slide);
  EXPECT_EQ(s.status, 409) << s.body;
  EXPECT_EQ(s.code(), "no_pres");
  auto w = post("/api/photo/insert", J{{"target", "word"}, {"items", items({"a", "b"})}});
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(w.code(), "no_writer");
  EXPECT_FALSE(w.j().contains("count"));
}

TEST_F(PhotoInsert, ThePairingTokenIsNeededAndTheMirrorSwitchIsNot) {
  open_deck();
  for (const char *path : {"/api/photo/detect", "/api/photo/recognize", "/api/photo/insert"})
    EXPECT_EQ(post(path, J::object(), {}, "").status, 401) << path;
  EXPECT_EQ(post("/api/photo/insert", J{{"items", items({"a"})}}, {}, std::string(64, 'd')).code(),
            "unauthorized");
  EXPECT_EQ(shapes_on_slide(), 1u);
  // the photo flow is not part of the mirror: with the mirror off it still inserts
  mirror = false;
  auto r = post("/api/photo/insert", J{{"items", items({"a"})}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["count"], 1);
  EXPECT_EQ(post("/api/photo/detect", J::object()).code(), "no_image");
}

TEST_F(PhotoInsert, ARetryWithTheSameRequestIdInsertsOnce) {
  open_deck();
  const J body{{"target", "ppt"}, {"items", items({"a", "b"})}};
  auto first = post("/api/photo/insert", body, "X-QBL-Request-Id: photo-1\r\n");
  ASSERT_EQ(first.status, 200) << first.body;
  auto again = post("/api/photo/insert", body, "X-QBL-Request-Id: photo-1\r\n");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(shapes_on_slide(), 3u);
  // another id is another batch
  EXPECT_EQ(post("/api/photo/insert", body, "X-QBL-Request-Id: photo-2\r\n").status, 200);
  EXPECT_EQ(shapes_on_slide(), 5u);
}
