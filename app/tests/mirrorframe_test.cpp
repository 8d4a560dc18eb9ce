// The capture routes on a loopback server over the simulated writer.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/apiguard.h"
#include "app/mirrorframe.h"
#include "app/tests/raw_http.h"
#include "office/anchorfind.h"
#include "office/staqueue.h"
#include "platform/com/sim.h"
#include "platform/gdi/control.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <filesystem>

using namespace qbl;
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// Serves the mirror routes from a real HTTP server on loopback, with a simulated writer holding
// one document as the window to capture. Each test gets its own writer, guard and server from
// SetUp, changes the window, document or switch in place, and then checks what the next request
// returns. The guard reads the port and the mirror switch through callbacks into the fixture, so a
// change to either field reaches a running server.
class MirrorFrameRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory;
    // remove_all clears what an earlier run with the same id left.
    dir = fs::temp_directory_path() / ("qbl-mf-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("QBL_HOME", dir.c_str(), 1);
    // The simulated desktop, COM and GDI state outlives a fixture, so it is cleared before the
    // writer starts and adds its window.
    win::desktop::reset();
    com::sim::reset();
    gdi::control::reset();
    writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
    doc = writer->add();
    doc->set_text("平板上的画面");
    apiguard::Deps d;
    d.pair_token = [] { return std::string("tok"); };
    // Read at call time: port is still 0 here and gets its value only after bind.
    d.port = [this] { return port; };
    d.mirror_enabled = [this] { return mirror_on.load(); };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    mirrorframe::attach(app);
    server = std::make_unique<httpapp::Server>(app);
    // Port 0 lets the system pick a free one. The number is stored before start, so no request is
    // handled while the guard would still see 0.
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_default_headers({{"X-QBL-Token", "tok"}});
    // Longer than the capture's own bound: on a busy machine the first paint (fonts) is slow,
    // and the route then answers for itself.
    cli->set_read_timeout(60);
  }
  void TearDown() override {
    // The server stops first, so no route is capturing while the cache and the simulated windows
    // are taken down. The GDI count comes last, when anything still live is a leak.
    server->stop();
    staqueue::com_call([] { anchorfind::abandon_cache(); });
    officesim::reset();
    EXPECT_EQ(gdi::control::live_objects(), 0u);
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<officesim::SimWriter> writer;
  std::optional<officesim::SimDocument> doc;
  // Members are destroyed in reverse order: client and server go before the guard and app they
  // were built on.
  httpapp::App app;
  std::unique_ptr<apiguard::Guard> guard;
  std::unique_ptr<httpapp::Server> server;
  std::unique_ptr<httplib::Client> cli;
  int port = 0;
  // Atomic because the test writes it while server threads read it through the guard.
  std::atomic<bool> mirror_on{true};
};

int jpeg_width(const std::string &body) {
  // The Mat only wraps the body's bytes without copying; imdecode reads them, so the const_cast
  // changes nothing. Data that is no picture gives an empty Mat and width 0, which fails the
  // caller's comparison.
  cv::Mat m = cv::imdecode(
      cv::Mat(1, static_cast<int>(body.size()), CV_8U, const_cast<char *>(body.data())),
      cv::IMREAD_COLOR);
  return m.cols;
}

TEST_F(MirrorFrameRoutes, FrameThenNotModifiedWhileThePictureStays) {
  auto r = cli->Get("/api/mirror/frame");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  const std::string hash = r->get_header_value("X-Frame-Hash");
  EXPECT_EQ(hash.size(), 32u);
  // On the wire the title is percent-encoded UTF-8 (the client here decodes it again).
  EXPECT_EQ(r->get_header_value("X-Doc-Title"), doc->name() + " - WPS Office");
  auto wire = testhttp::raw(port, "GET /api/mirror/frame HTTP/1.0\r\nX-QBL-Token: tok\r\n\r\n");
  EXPECT_NE(
      wire.head.find("X-Doc-Title: %E6%96%87%E5%AD%97%E6%96%87%E7%A8%BF1.docx%20-%20WPS%20Office"),
      std::string::npos)
      << wire.head;
  // The window is 1280 wide, under the default limit of 1400, and is not scaled up.
  EXPECT_EQ(jpeg_width(r->body), 1280);

  auto same = cli->Get("/api/mirror/frame?since=" + hash);
  ASSERT_EQ(same->status, 304);
  EXPECT_EQ(same->get_header_value("X-Frame-Hash"), hash);
  EXPECT_FALSE(same->has_header("Cache-Control"));
  EXPECT_FALSE(same->has_header("X-Doc-Title"));
  EXPECT_TRUE(same->body.empty());
  // An empty since counts as none, so the full frame comes back.
  EXPECT_EQ(cli->Get("/api/mirror/frame?since=")->status, 200);

  doc->set_text("打了新的字");
  auto next = cli->Get("/api/mirror/frame?since=" + hash);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->get_header_value("X-Frame-Hash"), hash);
}

TEST_F(MirrorFrameRoutes, WidthIsClampedAndDefaultsTo1400) {
  // The window must be wider than the upper limit of 2000, or its own width would cap the result:
  // at 1280, w=5000 would not show the clamp.
  win::desktop::update_window(doc->frame_hwnd(), [](auto &s) { s.rect = {0, 0, 2400, 900}; });
  for (auto [w, want] :
       {std::pair{"", 1400}, {"abc", 1400}, {"100", 600}, {"5000", 2000}, {"1500", 1500}}) {
    auto r = cli->Get(std::string("/api/mirror/frame?w=") + w);
    ASSERT_TRUE(r) << w;
    ASSERT_EQ(r->status, 200) << w;
    EXPECT_EQ(jpeg_width(r->body), want) << w;
  }
  // A fraction is not cut to 12 and raised to 600; it falls back to the default like other
  // unusable text.
  EXPECT_EQ(mirrorframe::frame_width("12.5"), 1400);
  EXPECT_EQ(mirrorframe::doc_title_header(std::nullopt), "");
  EXPECT_EQ(mirrorframe::doc_title_header(windowgrab::WindowState{.title = "数学 a_b.~-/x"}),
            "%E6%95%B0%E5%AD%A6%20a_b.~-/x");
}

TEST_F(MirrorFrameRoutes, NoFrameIsABusyReplyWithTheCapturesReason) {
  win::desktop::update_window(doc->frame_hwnd(), [](auto &s) { s.minimized = true; });
  auto r = cli->Get("/api/mirror/frame");
  ASSERT_EQ(r->status, 503);
  auto body = J::parse(r->body);
  EXPECT_EQ(body["code"], "no_frame");
  EXPECT_EQ(body["error"],
            "WPS 文字窗口被最小化了，请把它还原（可以放到副屏或后面，不用挡着你）。");
  EXPECT_EQ(body["hint"], "确认 WPS 文字打开着文档，窗口没有最小化");
}

TEST_F(MirrorFrameRoutes, MetaJoinsBothSelfTests) {
  auto r = cli->Get("/api/mirror/meta");
  ASSERT_EQ(r->status, 200);
  auto body = J::parse(r->body);
  EXPECT_EQ(body["capture"]["ok"], true) << body.dump();
  EXPECT_EQ(body["capture"]["hwnd"], doc->frame_hwnd());
  EXPECT_EQ(body["capture"]["state"]["width"], 1280);
  EXPECT_EQ(body["capture"]["reason"], "");
  // Compared with the binding self-test instead of true: once the capture works, the overall
  // result rests on that test alone.
  EXPECT_EQ(body["ok"], body["capabilities"]["ok"]);
  EXPECT_TRUE(body.contains("warning"));

  // Minimised: the capture fails, the reply still 200.
  win::desktop::update_window(doc->frame_hwnd(), [](auto &s) { s.minimized = true; });
  body = J::parse(cli->Get("/api/mirror/meta")->body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["capture"]["state"]["minimized"], true);

  // No writer: both self-tests fail, the binding one with its friendly text.
  writer->quit();
  r = cli->Get("/api/mirror/meta");
  ASSERT_EQ(r->status, 200);
  body = J::parse(r->body);
  EXPECT_EQ(body["ok"], false);
  // Comparing the whole object also proves that hwnd and state are left out when no window is
  // found.
  EXPECT_EQ(body["capture"].dump(), R"({"ok":false,"reason":"未找到 WPS 文字窗口"})");
  EXPECT_EQ(body["capabilities"]["ok"], false);
  EXPECT_EQ(body["warning"], "");
}

TEST_F(MirrorFrameRoutes, ATabletNeedsTheTokenAndTheMirrorSwitch) {
  const char *from = "127.0.0.9"; // a caller from the LAN
  EXPECT_EQ(testhttp::raw(port, "GET /api/mirror/frame HTTP/1.0\r\n\r\n", from).code(),
            "unauthorized");
  // The token is accepted in the query as well as in the header.
  EXPECT_EQ(testhttp::raw(port, "GET /api/mirror/frame?token=tok HTTP/1.0\r\n\r\n", from).status,
            200);
  mirror_on = false;
  for (const char *path : {"/api/mirror/frame", "/api/mirror/meta"})
    EXPECT_EQ(testhttp::raw(
                  port, std::string("GET ") + path + " HTTP/1.0\r\nX-QBL-Token: tok\r\n\r\n", from)
                  .code(),
              "mirror_off");
  // This PC's own pages are not gated.
  EXPECT_EQ(testhttp::raw(port, "GET /api/mirror/frame HTTP/1.0\r\n\r\n").status, 200);
}

} // namespace
