// The slide state poll against a COM worker held busy: the cached record, the busy reply before
// any slide was rendered, and polls that wait together sharing their attempts.
#include "app/slideroutes.h"

#include "app/apiguard.h"
#include "app/tests/raw_http.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "office/tests/deck_fixture.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/win/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace qbl;
using qbl::testhttp::raw;
using J = nlohmann::ordered_json;

namespace {

class SlidePoll : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qbl-slidepoll-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("QBL_HOME", dir.c_str(), 1);
    win::desktop::reset();
    com::sim::reset();
    slidepaste::detail::reset(); // no program of an earlier test cached
    slidepaste::detail::set_sleep([](double) {});
    log = std::make_unique<formulalog::Log>((dir / "history.json").string());
    apiguard::Deps d;
    d.pair_token = [] { return std::string("tok"); };
    d.port = [this] { return port; };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    slideroutes::attach(app, *log);
    server = std::make_unique<httpapp::Server>(app);
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
  }
  void TearDown() override {
    server->stop();
    staqueue::com_call([] { slidepaste::shutdown(); });
    if (ppt)
      staqueue::com_call([this] { ppt->quit(); });
    fs::remove_all(dir);
  }
  testhttp::Reply poll(const std::string &query) {
    return raw(port, "GET /api/ppt/state?" + query +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Connection: close\r\n\r\n");
  }
  // Holds the COM worker until the returned promise is set.
  std::thread hold_worker(std::promise<void> &release) {
    auto held = std::make_shared<std::promise<void>>();
    auto started = held->get_future();
    std::thread t([&release, held] {
      auto until = release.get_future().share();
      staqueue::com_call([until, held] {
        held->set_value();
        until.wait();
      });
    });
    started.wait();
    return t;
  }

  fs::path dir;
  int port = 0;
  std::unique_ptr<formulalog::Log> log;
  httpapp::App app;
  std::unique_ptr<apiguard::Guard> guard;
  std::unique_ptr<httpapp::Server> server;
  std::shared_ptr<officesim::SimPresentationApp> ppt;
};

} // namespace

TEST_F(SlidePoll, ABusyWorkerIsAnsweredFromTheCacheAndWaitingPollsShareTheirAttempts) {
  // nothing rendered yet and the worker busy: "busy"
  {
    std::promise<void> release;
    auto t = hold_worker(release);
    auto r = poll("wait=0");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.code(), "busy");
    release.set_value();
    t.join();
  }
  const auto deck = fs::path(officesim::documents_dir()) / "deck.pptx";
  deckfixture::write_deck(slidepaste::TEMPLATE(), deck.string(),
                          {{deckfixture::text_box(2, "正文", 100, 100, 500, 200, {"一"})}});
  staqueue::com_call([&] {
    ppt = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
    ppt->open(deck.string());
  });
  auto first = poll("wait=0");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string rev = first.j()["revision"];

  std::promise<void> release;
  auto t = hold_worker(release);
  auto stale = poll("wait=0");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.j()["stale"], true);
  EXPECT_EQ(poll("wait=0&revision=" + rev).status, 304);

  // polls that wait together each wait their whole wait, however many there are, and share
  // their attempts: one per step among all of them, not one per step each
  const long attempts_before = slideroutes::_snapshot_attempts();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::pair<int, double>>> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      const auto p0 = std::chrono::steady_clock::now();
      auto r = poll("wait=1000&revision=" + rev);
      return std::pair{
          r.status, std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count()};
    }));
  for (auto &w : waiting) {
    auto [status, seconds] = w.get();
    EXPECT_EQ(status, 304);
    EXPECT_GE(seconds, 0.95);
  }
  const double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(slideroutes::_snapshot_attempts() - attempts_before,
            window / slideroutes::PPT_LONGPOLL_STEP + 1);
  release.set_value();
  t.join();
}

TEST_F(SlidePoll, WithoutAPresentationProgramEditsSayItAndTypedLatexHasNoEngine) {
  auto post = [&](const std::string &path, const J &body) {
    return raw(port, testhttp::tablet_request(port, "POST", path, "tok", body.dump()));
  };
  // the program is looked for first, before ids that name no slide or revision are refused
  for (const char *path : {"/api/ppt/move", "/api/ppt/delete"}) {
    auto r = post(path, J{{"ids", J{2}}, {"dx", 5}});
    EXPECT_EQ(r.status, 409) << path << " " << r.body;
    EXPECT_EQ(r.code(), "no_ppt") << path;
  }
  // a typed formula that cannot be inserted: its engine is null, as when it is inserted
  auto r = post("/api/ppt/insert", J{{"latex", "x^2"}, {"target", J::object()}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.j()["latex"], "x^2");
  ASSERT_TRUE(r.j().contains("engine"));
  EXPECT_EQ(r.j()["engine"], nullptr);
}
