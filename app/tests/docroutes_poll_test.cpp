// The document model's poll served in this process over loopback, against the simulated
// writer: while a build stuck in a hung writer holds the model, the poll answers with the
// cached model rather than an error.
#include "app/docroutes.h"

#include "app/apiguard.h"
#include "app/tests/raw_http.h"
#include "docmirror/textmap_internal.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/staqueue.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/tests/test_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using namespace qbl;
using qbl::testhttp::raw;
using J = nlohmann::ordered_json;

namespace {

const fs::path FIXTURES = fs::path(QBL_SOURCE_DIR) / "docmirror" / "tests" / "fixtures";

// Serves the document routes from inside the test process, so a test can take the model's build
// lock itself, which it could not do with a separately started program.
class DocPoll : public ::testing::Test {
protected:
  void SetUp() override {
    dir = testing_support::fresh_home("qbl-docpoll");
    // The simulated desktop, COM layer and text map keep their state outside the fixture, so it is
    // cleared before a writer is started on the new home.
    win::desktop::reset();
    com::sim::reset();
    textmap::detail::reset();
    fs::create_directories(officesim::documents_dir());
    fs::copy_file(FIXTURES / "mirror.docx", fs::path(officesim::documents_dir()) / "mirror.docx");
    staqueue::com_call([this] {
      writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
      writer->application().put("Visible", true);
    });
    log = std::make_unique<formulalog::Log>((dir / "history.json").string());
    apiguard::Deps d;
    d.pair_token = [] { return std::string("tok"); };
    // Reads the member at each call: the port is still 0 here and gets its real value only after
    // the bind below.
    d.port = [this] { return port; };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    docroutes::attach(app, *log, nullptr);
    server = std::make_unique<httpapp::Server>(app);
    // Port 0 lets the system pick a free port, so the number has to be read back before any poll
    // is sent.
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
  }
  void TearDown() override {
    // Requests end first, since the steps below tear down the writer and the caches that the
    // routes work with.
    server->stop();
    staqueue::com_call([] {
      anchorfind::abandon_cache();
      docpaste::shutdown();
      officesim::reset();
    });
    fs::remove_all(dir);
  }
  testhttp::Reply poll(const std::string &query) {
    return raw(port, "GET /api/doc/model?" + query +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  fs::path dir;
  int port = 0;
  std::shared_ptr<officesim::SimWriter> writer;
  // Members are destroyed in reverse order: the server goes before the guard, the app and the log
  // it was set up with.
  std::unique_ptr<formulalog::Log> log;
  httpapp::App app;
  std::unique_ptr<apiguard::Guard> guard;
  std::unique_ptr<httpapp::Server> server;
};

TEST_F(DocPoll, AModelHeldByAStuckBuildIsAnsweredFromTheCache) {
  // Fills the cache while the lock is free; its revision and view number are what the later
  // answers must repeat.
  auto first = poll("vseq=0");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string rev = first.j()["revision"];
  const std::string seq = std::to_string(first.j()["view"]["seq"].get<long>());
  // Plays the stuck build: this thread keeps the lock through both polls and releases it at the
  // end of the test body, before TearDown runs.
  std::unique_lock held(textmap::detail::build_lock());
  // The second query names the revision the client already shows, and still expects a full 200
  // marked stale, not a 304.
  for (const std::string &query : std::vector<std::string>{"vseq=0", "vseq=0&revision=" + rev}) {
    SCOPED_TRACE(query);
    auto r = poll(query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j()["stale"], true);
    EXPECT_EQ(r.j()["revision"], rev);
    // the real sequence number, no position
    EXPECT_NE(r.head.find("X-View: " + seq + ",-1,0,0,0.000,pc,off"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("X-Caret"), std::string::npos) << r.head;
  }
}

} // namespace
