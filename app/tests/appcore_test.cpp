// Start-up of the core: port choice against real sockets, the readiness probe, the error box.
#include "app/appcore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/config.h"
#include "support/qbl_paths.h"

using namespace qbl;
namespace fs = std::filesystem;

namespace {

class Home : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qbl-appcore-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("QBL_HOME", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write_settings(const std::string &text) { std::ofstream(dir / "config.json") << text; }
  fs::file_time_type stamp() { return fs::last_write_time(dir / "config.json"); }
  fs::path dir;
};

// A socket listening on all interfaces, as another program would hold a port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST_F(Home, RememberedPortIsUsedOnlyWhenUsableAndFree) {
  int free_port = appcore::_pick_free_port();
  Listener taken;
  struct Case {
    std::string value;
    int expected;
  } cases[] = {
      {"0", 0},
      {"null", 0},
      {"\"\"", 0},
      {"false", 0},
      {"1024", 0},
      {"65536", 0},
      {"[1]", 0},
      {"\"12.5\"", 0},
      {"\"80a\"", 0},
      {std::to_string(taken.port), 0},
      {std::to_string(free_port), free_port},
      {std::to_string(free_port) + ".7", free_port},
      {"\" " + std::to_string(free_port) + " \"", free_port},
  };
  for (const auto &c : cases) {
    write_settings("{\"last_port\": " + c.value + "}");
    EXPECT_EQ(appcore::_preferred_port(), c.expected) << c.value;
  }
  write_settings("{}");
  EXPECT_EQ(appcore::_preferred_port(), 0);
}

TEST_F(Home, PortIsSavedOnlyWhenItDiffers) {
  write_settings("{\"last_port\": 40123}");
  auto before = stamp();
  appcore::_remember_port(40123);
  EXPECT_EQ(stamp(), before);
  write_settings("{\"last_port\": \"40123\"}");
  appcore::_remember_port(40123);
  EXPECT_EQ(config::load()["last_port"], 40123);
}

TEST(PathCleanup, DropsCondaEntriesAndKeepsTheRest) {
  EXPECT_EQ(
      appcore::clean_path(
          R"(C:\Windows;C:\Users\a\Anaconda3\bin;;D:\Miniconda\conda;E:\x\condabin;F:\secondary)"),
      R"(C:\Windows;;F:\secondary)");
  EXPECT_EQ(appcore::clean_path(""), "");
}

TEST(Readiness, NoServerGivesFalseAfterTheTimeOutWithPauses) {
  int port = appcore::_pick_free_port(); // nothing listens there now
  clock::FakeClock clock;
  EXPECT_FALSE(appcore::_wait_ready(port, 5.0, clock));
  EXPECT_GE(clock.slept(), 4.99);
}

TEST(Readiness, AServerThatFailsIsProbedWithPausesUntilTheDeadline) {
  httplib::Server failing;
  failing.Get("/api/info",
              [](const httplib::Request &, httplib::Response &res) { res.status = 500; });
  int port = failing.bind_to_any_port("127.0.0.1");
  std::thread t([&] { failing.listen_after_bind(); });
  clock::FakeClock clock;
  EXPECT_FALSE(appcore::_wait_ready(port, 1.0, clock));
  EXPECT_GE(clock.slept(), 0.99);
  failing.stop();
  t.join();
}

TEST_F(Home, ServerStartsOnTheRememberedPortAndAnswersTheProbe) {
  int free_port = appcore::_pick_free_port();
  write_settings("{\"last_port\": \"" + std::to_string(free_port) + "\"}");
  int port = appcore::_start_server();
  EXPECT_EQ(port, free_port);
  EXPECT_EQ(appcore::PORT(), port);
  EXPECT_EQ(config::load()["last_port"], port);
  EXPECT_TRUE(appcore::_wait_ready(port));
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/history");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 501);

  // The UI state: every field in its order, Wi-Fi unseen, the bound port.
  clock::FakeClock clock;
  int lookups = 0;
  appcore::set_ui_sources(
      &clock,
      [&] {
        ++lookups;
        return std::string("192.168.1.20");
      },
      [] { return std::string("正在检查显卡"); });
  auto ui = cli.Get("/api/ui_state");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->status, 200);
  auto j = nlohmann::ordered_json::parse(ui->body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "frontmost", "usb", "relay", "relay_enabled",
                                            "wifi", "mirror_enabled", "engine", "has_key",
                                            "has_deepseek_key", "model_ready", "local_reason",
                                            "version", "lan_ip", "port", "window_mode",
                                            "online_consent", "consent_wanted", "update"}));
  EXPECT_EQ(j["wifi"].dump(), R"({"connected":false})");
  EXPECT_EQ(j["port"], port);
  EXPECT_EQ(j["frontmost"], "other");
  EXPECT_EQ(j["local_reason"], "正在检查显卡");
  EXPECT_EQ(j["model_ready"], false);
  EXPECT_EQ(j["lan_ip"], "192.168.1.20");
  // A passed token check counts for 6 s; the LAN address is looked up at most every 10 s.
  appcore::_note_lan_seen();
  clock.advance(5);
  j = nlohmann::ordered_json::parse(cli.Get("/api/ui_state")->body);
  EXPECT_EQ(j["wifi"]["connected"], true);
  EXPECT_EQ(lookups, 1);
  clock.advance(6);
  j = nlohmann::ordered_json::parse(cli.Get("/api/ui_state")->body);
  EXPECT_EQ(j["wifi"]["connected"], false);
  EXPECT_EQ(lookups, 2);
  appcore::set_ui_sources(nullptr);
  appcore::_stop_server();
}

TEST_F(Home, StartUpFailureShowsTheErrorBoxAndGivesExitCodeOne) {
  // The settings cannot be written: the data directory is a file.
  fs::path blocker = dir / "blocker";
  std::ofstream(blocker) << "x";
  setenv("QBL_HOME", (blocker / "home").c_str(), 1);
  std::string caption, text;
  appcore::set_hooks({[&](const std::string &c, const std::string &t) {
                        caption = c;
                        text = t;
                      },
                      [] {}, [](const std::string &) {}});
  EXPECT_EQ(appcore::_run(), 1);
  EXPECT_EQ(caption, "Quorbel 启动失败");
  EXPECT_EQ(text.rfind("Quorbel 启动失败：", 0), 0u) << text;
  EXPECT_NE(text.find("\n\n详细信息在："), std::string::npos);
  appcore::set_hooks({});
}

// Routes whose handlers are still to come; each later change shortens this list.
TEST(NotBuilt, RoutesStillWithoutAHandler) {
  std::vector<std::string> expected;
  for (const auto &r : httpapp::ROUTES())
    if (r.handler != "index" && r.handler != "api_info" && r.handler != "api_ui_state")
      expected.emplace_back(r.handler);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(appcore::application().not_built(), expected);
}

} // namespace
