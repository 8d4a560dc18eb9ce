// The history routes over a real loopback server with the guard in front.
#include "app/historyroutes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>

#include "app/apiguard.h"

using namespace qbl;
using J = nlohmann::ordered_json;

namespace {

class HistoryRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qbl-hr-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    log = std::make_unique<formulalog::Log>((dir / "history.json").string(), clock);
    apiguard::Deps d;
    d.pair_token = [] { return std::string("tok"); };
    d.port = [this] { return port; };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    historyroutes::attach(app, *log);
    server = std::make_unique<httpapp::Server>(app);
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void TearDown() override {
    server->stop();
    std::filesystem::remove_all(dir);
  }
  std::pair<int, J> post(const std::string &path, const std::string &body,
                         const char *type = "application/json") {
    auto r = cli->Post(path, body, type);
    return {r->status, J::parse(r->body)};
  }
  std::filesystem::path dir;
  clock::FakeClock clock;
  std::unique_ptr<formulalog::Log> log;
  std::unique_ptr<apiguard::Guard> guard;
  httpapp::App app;
  std::unique_ptr<httpapp::Server> server;
  std::unique_ptr<httplib::Client> cli;
  int port = 0;
};

TEST_F(HistoryRoutes, ListDeleteAndClear) {
  log->add("a", "word", "本地");
  log->add("b", "ppt", "在线");
  auto r = cli->Get("/history?limit=1");
  auto j = J::parse(r->body);
  EXPECT_EQ(j["ok"], true);
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["latex"], "b");
  std::string id = j["items"][0]["id"];
  EXPECT_EQ(J::parse(cli->Get("/history")->body)["items"].size(), 2u);
  // A numeric id is its decimal text.
  auto [s1, j1] = post("/history/delete", R"({"id": )" + id + "}");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(j1.dump(), R"({"ok":true})");
  auto [s2, j2] = post("/history/delete", R"({"id": ")" + id + R"("})");
  EXPECT_EQ(s2, 404);
  EXPECT_EQ(j2["code"], "not_found");
  EXPECT_EQ(j2["hint"], "刷新一下列表");
  for (auto body : {R"({"id": "  "})", "{}", ""}) {
    auto [s, e] = post("/history/delete", body);
    EXPECT_EQ(s, 400) << body;
    EXPECT_EQ(e["error"], "缺少历史记录 ID") << body;
  }
  EXPECT_EQ(post("/history/clear", "").second.dump(), R"({"ok":true})");
  EXPECT_EQ(J::parse(cli->Get("/history")->body)["items"], J::array());
  EXPECT_EQ(post("/history/clear", "").first, 200);
}

TEST_F(HistoryRoutes, ForeignPagesCannotClearTheHistory) {
  log->add("a", "word");
  httplib::Headers h{{"Origin", "http://evil.example"}};
  auto r = cli->Post("/history/clear", h, "", "text/plain");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(J::parse(r->body)["code"], "cross_site");
  EXPECT_EQ(log->list_recent(30).size(), 1u);
}

} // namespace
