// Start-up of the core: port choice against real sockets, the readiness probe, the error box.
#include "app/appcore.h"
#include "app/tests/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/tests/log_lines.h"
#include "office/docpaste.h"
#include "office/staqueue.h"
#include "platform/com/com.h"
#include "platform/officesim/suite.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "platform/win/metrics.h"
#include "platform/win/named.h"
#include "platform/win/screen.h"
#include "platform/win/win.h"
#include "recognition/glyphserver.h"
#include "recognition/hostedapi.h"
#include "shell/tray.h"
#include "shell/tray_event.h"
#include "support/process.h"
#include "support/qbl_paths.h"
#include "support/tests/test_home.h"
#include "support/thread.h"

using namespace qbl;
namespace fs = std::filesystem;

namespace {

// Gives a test its own data folder, so that settings, logs and model files are its own, and
// removes the folder afterwards.
class Home : public ::testing::Test {
protected:
  void SetUp() override { dir = testing_support::fresh_home("qbl-appcore"); }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the program reads it.
  void write_settings(const std::string &text) { std::ofstream(dir / "config.json") << text; }
  // The time of the last write, for showing that a call left the settings file alone.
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
    // A zeroed address means all interfaces and port 0, so the system picks the port; getsockname
    // then tells which.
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

using qbl::testprogram::HeldPort;

TEST_F(Home, RememberedPortIsUsedOnlyWhenUsableAndFree) {
  HeldPort held; // free for the program to take, and no other program's meanwhile
  const int free_port = held.port();
  Listener taken;
  // Each value is written as raw JSON. Numbers at or outside the bounds (1024, 65536), other types
  // and a port in use give 0. A fraction on a JSON number is cut off, while a text must be whole
  // digits once its blanks are stripped.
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
  // No remembered port at all reads like an unusable one.
  write_settings("{}");
  EXPECT_EQ(appcore::_preferred_port(), 0);
}

using qbl::testprogram::plain_bind;

// The side that closes a TCP connection first keeps it in TIME-WAIT, which can block a plain bind
// for a while after a restart. The probe must still call the port free, or the program would
// change its port at each quick relaunch.
TEST(PortProbe, APortWhoseLastConnectionsLingerInTimeWaitIsFree) {
  int port = 0;
  {
    Listener last_run;
    port = last_run.port;
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int served = ::accept(last_run.fd, nullptr, nullptr);
    ::close(served); // the server closes first, so its side lingers
    char c;
    // Reading 0 bytes means the server's close has arrived, so the client surely closes second.
    EXPECT_EQ(::recv(client, &c, 1, 0), 0);
    ::close(client);
  }
  // The old connection holds the port against a plain bind until its state settles.
  for (int i = 0; i < 500 && plain_bind(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Confirms the setting: without a lingering connection the next check would prove nothing.
  ASSERT_FALSE(plain_bind(port)) << "no TIME-WAIT connection on the port";
  EXPECT_TRUE(appcore::_port_is_free(port));
  Listener other; // a listening socket still makes it taken
  EXPECT_FALSE(appcore::_port_is_free(other.port));
}

TEST_F(Home, PortIsSavedOnlyWhenItDiffers) {
  write_settings("{\"last_port\": 40123}");
  auto before = stamp();
  // The same number is already stored, so the file must not be written; the unchanged time stamp
  // shows it.
  appcore::_remember_port(40123);
  EXPECT_EQ(stamp(), before);
  // The text "40123" is not the number 40123, so the port is saved again and reads back as a
  // number.
  write_settings("{\"last_port\": \"40123\"}");
  appcore::_remember_port(40123);
  EXPECT_EQ(config::load()["last_port"], 40123);
}

TEST(PathCleanup, DropsCondaEntriesAndKeepsTheRest) {
  // Rows pair a PATH with what must remain. In the third, "miniconda3" survives because "conda"
  // follows "mini" there, while "/conda/" and "/condabin" go because it follows a slash.
  struct Case {
    const char *path, *cleaned;
  } cases[] = {
      {"/opt/Anaconda3:/opt/Anaconda3/Scripts:/usr/bin", "/usr/bin"},
      {"/srv/ANACONDA3/bin:/usr/bin", "/usr/bin"}, // case is ignored
      // "conda" counts only right after a directory separator
      {"/home/me/miniconda3/bin:/opt/conda/envs/x/bin:/home/me/miniconda3/condabin:/bin",
       "/home/me/miniconda3/bin:/bin"},
      {"/a::/b", "/a::/b"}, // empty entries stay
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(appcore::clean_path(c.path), c.cleaned) << c.path;
}

TEST(Readiness, NoServerGivesFalseAfterTheTimeOutWithPauses) {
  HeldPort held; // nothing listens there, and nothing can start to
  const int port = held.port();
  // Sleeping on this clock takes no real time, so the 5 s wait ends at once.
  clock::FakeClock clock;
  EXPECT_FALSE(appcore::_wait_ready(port, 5.0, clock));
  // A refused connection costs the clock nothing, so nearly the whole time limit must consist of
  // pauses.
  EXPECT_GE(clock.slept(), 4.99);
}

TEST(Readiness, AServerThatFailsIsAskedAgainAtOnceUntilTheDeadline) {
  // Each answer takes a quarter of a second on the wait's clock, before it is sent: the probe
  // reads the time only after it, so the count and the pauses are the wait's own.
  clock::FakeClock clock;
  httplib::Server failing;
  // Counted on the server's thread and read on the test's, hence atomic.
  std::atomic<int> asked{0};
  failing.Get("/api/info", [&](const httplib::Request &, httplib::Response &res) {
    ++asked;
    clock.advance(0.25);
    res.status = 500;
  });
  int port = failing.bind_to_any_port("127.0.0.1");
  std::thread t([&] { failing.listen_after_bind(); });
  while (!failing.is_running()) // a stop before the loop runs would be lost
    std::this_thread::yield();
  EXPECT_FALSE(appcore::_wait_ready(port, 1.0, clock));
  // Asked until the deadline, with no pause after an answer.
  EXPECT_EQ(asked.load(), 4);
  // advance moves the clock without counting as sleep, so a pause between attempts would show
  // here.
  EXPECT_EQ(clock.slept(), 0.0);
  failing.stop();
  t.join();
}

TEST_F(Home, ServerStartsOnTheRememberedPortAndAnswersTheProbe) {
  HeldPort held; // the test's until the server listens on it
  const int free_port = held.port();
  // The port is stored as text, which the start must accept and then save again as a number.
  write_settings("{\"last_port\": \"" + std::to_string(free_port) + "\"}");
  int port = appcore::_start_server();
  held.release();
  EXPECT_EQ(port, free_port);
  EXPECT_EQ(appcore::PORT(), port);
  EXPECT_EQ(config::load()["last_port"], port);
  EXPECT_TRUE(appcore::_wait_ready(port));
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/api/update/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The UI state: every field in its order, Wi-Fi unseen, the bound port.
  clock::FakeClock clock;
  int lookups = 0;
  // Puts the test's clock, address lookup and engine reason in place of the real ones, so that the
  // ages below can be stepped exactly and the lookups counted.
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
  // An ordered parse keeps the keys as they were sent; the library's default type would sort them
  // and hide a wrong order.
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
  // At 5 s the token check is younger than 6 s and the address younger than 10 s, so Wi-Fi shows
  // as connected and no new lookup is made.
  clock.advance(5);
  j = nlohmann::ordered_json::parse(cli.Get("/api/ui_state")->body);
  EXPECT_EQ(j["wifi"]["connected"], true);
  EXPECT_EQ(lookups, 1);
  // Now 11 s have passed since the token check: both limits are behind, so Wi-Fi drops and the
  // address is looked up a second time.
  clock.advance(6);
  j = nlohmann::ordered_json::parse(cli.Get("/api/ui_state")->body);
  EXPECT_EQ(j["wifi"]["connected"], false);
  EXPECT_EQ(lookups, 2);
  // The sources point at locals of this test and must be taken back before those go out of scope.
  appcore::set_ui_sources(nullptr);
  appcore::_stop_server();
}

TEST_F(Home, ARememberedPortAnotherProgramHoldsGivesWayToOneTheSystemPicks) {
  Listener other;
  write_settings("{\"last_port\": " + std::to_string(other.port) + "}");
  const int port = appcore::_start_server();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, other.port);
  EXPECT_EQ(appcore::PORT(), port);
  // The port the system picked replaces the remembered one, so the next start tries the new port
  // first.
  EXPECT_EQ(config::load()["last_port"], port);
  EXPECT_TRUE(appcore::_wait_ready(port));
  appcore::_stop_server();
}

TEST_F(Home, UiStateNeverWaitsForTheComWorkerOrTheGpuProbe) {
  // The local engine's files are there; its GPU probe hangs until the test lets it go.
  fs::create_directories(dir / "models" / "glm-ocr");
  // One byte of content each: for this test the files need to exist, not to hold a model.
  std::ofstream(dir / "models" / "glm-ocr" / glyphserver::MODEL_NAME) << "m";
  std::ofstream(dir / "models" / "glm-ocr" / glyphserver::MMPROJ_NAME) << "p";
  auto gate = dir / "gate";
  // Opening a named pipe for reading blocks until a writer opens it, which makes the fake engine
  // below hang for as long as the test wants.
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  auto server_program = dir / "llama-server";
  std::ofstream(server_program) << "#!/bin/sh\nread line < '" << gate.string() << "'\n";
  fs::permissions(server_program, fs::perms::owner_all);
  setenv(glyphserver::ENV_LLAMA_SERVER, server_program.c_str(), 1);
  glyphserver::_reset_gpu_probe(); // an earlier test of this process may have probed

  // The COM worker is busy with a task that does not end either.
  staqueue::worker().start();
  std::latch running(1), release(1);
  // com_call blocks its caller until the task ends, so the endless task needs a thread of its own.
  std::thread held([&] {
    staqueue::com_call([&] {
      running.count_down();
      release.wait();
    });
  });
  // The worker is surely inside the task from here on, so the polls below meet a busy worker.
  running.wait();

  int port = appcore::_start_server();
  httplib::Client cli("127.0.0.1", port);
  // A poll that waits for the worker or the probe turns into a failed request after 3 s instead of
  // hanging the test.
  cli.set_read_timeout(3);
  for (int i = 0; i < 3; ++i) {
    auto res = cli.Get("/api/ui_state");
    if (!res) {
      ADD_FAILURE() << "the poll waited";
      // Leaves the loop and not the test, because the worker, the probe and the server still have
      // to be released below.
      break;
    }
    auto j = nlohmann::ordered_json::parse(res->body);
    EXPECT_EQ(j["local_reason"], "正在检查显卡");
    EXPECT_EQ(j["model_ready"], false);
  }
  release.count_down();
  held.join();
  // Ends the probe; a probe that never started must not leave the test waiting for a reader.
  int fd = -1;
  for (int i = 0; i < 6000 && fd < 0; ++i) {
    // Without a reader a non-blocking open for writing fails at once, so the loop can ask again,
    // 6000 times 10 ms or about a minute at the most.
    fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0)
    ADD_FAILURE() << "the GPU probe never read its gate";
  else {
    // One whole line ends the script's read, and with it the probe.
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  appcore::_stop_server();
  staqueue::worker().stop();
  unsetenv(glyphserver::ENV_LLAMA_SERVER);
}

TEST_F(Home, StartUpFailureShowsTheErrorBoxAndGivesExitCodeOne) {
  // The settings cannot be written: the data directory is a file.
  fs::path blocker = dir / "blocker";
  std::ofstream(blocker) << "x";
  // A folder below a plain file can't be created, so saving the settings fails whatever rights the
  // test runs with.
  setenv("QBL_HOME", (blocker / "home").c_str(), 1);
  std::string caption, text;
  // The first hook receives the error box's caption and text; the window hook and the next do
  // nothing, so no window opens.
  appcore::set_hooks({[&](const std::string &c, const std::string &t) {
                        caption = c;
                        text = t;
                      },
                      [](webview::Window &) {},
                      [](const std::string &) {},
                      {}});
  EXPECT_EQ(appcore::_run(), 1);
  EXPECT_EQ(caption, "Quorbel 启动失败");
  // rfind with position 0 tests for a prefix; the reason after it depends on the system's message.
  EXPECT_EQ(text.rfind("Quorbel 启动失败：", 0), 0u) << text;
  EXPECT_NE(text.find("\n\n详细信息在："), std::string::npos);

  // Without a hook the box is the desktop's top-most error message box.
  win::desktop::reset();
  appcore::set_hooks({{}, [](webview::Window &) {}, [](const std::string &) {}, {}});
  EXPECT_EQ(appcore::_run(), 1);
  auto boxes = win::desktop::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // Caption and text are those the hook received in the first run, so both ways of showing the
  // failure must word it alike.
  EXPECT_EQ(boxes[0], (win::desktop::MessageBox{0, text, caption, 0x00040010}));
  appcore::set_hooks({});
  win::desktop::reset();
}

TEST_F(Home, LoadingCleansPathDeclaresDpiAwarenessAndTellsTheVersion) {
  const char *old = std::getenv("PATH");
  // Copied, because the pointer getenv gave may no longer be good after setenv.
  std::string kept = old ? old : "";
  setenv("PATH", "/opt/anaconda3/bin:/usr/bin", 1);
  // Starts from a known other value, so the 2 below can only come from load.
  win::screen::set_dpi_awareness(0);
  appcore::load({"--not-snip", "snip"});
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin");
  EXPECT_EQ(win::screen::dpi_awareness(), 2);
  EXPECT_EQ(hostedapi::app_version(), appcore::APP_VERSION); // before anything is served
  // PATH belongs to the whole process, and the tests after this one need the old value.
  setenv("PATH", kept.c_str(), 1);
}

TEST(WindowGeometry, SizesForScreensScalesAndTextSizes) {
  using G = appcore::Geometry;
  // Expected values are width, height, x, y, with the window centred and halves dropped: 1920 -
  // 1190 leaves 365 a side, and 1032 - 669 = 363 gives y 181. Small grows with the text size, 600
  // x 1.14 = 684. Height stops 32 below the work area, as 688 gives 656 at y 16.
  struct Case {
    appcore::WorkArea area;
    double ts;
    G large, small;
  } cases[] = {
      {{0, 0, 1920, 1032}, 1.0, {1190, 669, 365, 181}, {600, 720, 660, 156}},
      {{0, 0, 1280, 688}, 1.0, {960, 656, 160, 16}, {600, 656, 340, 16}},
      {{0, 0, 1920, 1032}, 1.14, {1190, 752, 365, 140}, {684, 821, 618, 105}},
      {{0, 0, 1920, 1032}, 2.25, {1760, 1000, 80, 16}, {1350, 1000, 285, 16}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(appcore::geometry_for("large", c.area, c.ts), c.large) << c.area.width << " " << c.ts;
    EXPECT_EQ(appcore::geometry_for("small", c.area, c.ts), c.small) << c.area.width << " " << c.ts;
    // An unknown mode gets the small window's size instead of an error.
    EXPECT_EQ(appcore::geometry_for("medium", c.area, c.ts), c.small);
  }
  EXPECT_EQ(appcore::geometry_for("large", {0, 0, 2560, 1400}, 1.0), (G{1587, 892, 486, 254}));
  // On a work area smaller than the usual window both sides shrink: 853 - 32 = 821 and 453 - 32 =
  // 421, with 16 left around.
  EXPECT_EQ(appcore::geometry_for("large", {0, 0, 853, 453}, 1.0), (G{821, 421, 16, 16}));
}

TEST(WindowGeometry, ScreenQueriesAndTheirFallBacks) {
  // Physical 1920 x 1032 at 150 %: the logical work area 1280 x 688.
  win::set_screen(
      {.width = 1920, .height = 1080, .dpi = 144, .work_area = win::RECT{0, 0, 1920, 1032}});
  // 144 dpi is 1.5 times the standard 96, so 1920 / 1.5 = 1280 and 1032 / 1.5 = 688.
  auto a = appcore::_work_area();
  EXPECT_EQ(std::make_tuple(a.x, a.y, a.width, a.height), std::make_tuple(0, 0, 1280, 688));
  EXPECT_EQ(appcore::window_geometry("large"), (appcore::Geometry{960, 656, 160, 16}));
  // With no usable dpi the scale comes from the percentage, 125 giving 1.25.
  win::set_screen({.dpi = 0, .scale_percent = 125});
  EXPECT_DOUBLE_EQ(appcore::_dpi_scale(), 1.25);
  // Every query fails: the scale falls back to 1.0 and the work area to 1920 x 1080.
  win::set_screen(
      {.fail_metrics = true, .fail_dpi = true, .fail_scale = true, .fail_work_area = true});
  EXPECT_DOUBLE_EQ(appcore::_dpi_scale(), 1.0);
  a = appcore::_work_area();
  EXPECT_EQ(std::make_tuple(a.x, a.y, a.width, a.height), std::make_tuple(0, 0, 1920, 1080));
  win::set_screen({.work_area = win::RECT{0, 0, 853, 453}});
  // The smallest height follows the screen, 453 - 32 = 421, while the width of 480 fits as it is.
  EXPECT_EQ(appcore::window_min_size(), std::make_pair(480, 421));
  const char *KEY = "Software\\Microsoft\\Accessibility";
  // Percentages from the registry and the factor each must give: 90 is raised to 1.0 and 300
  // lowered to 2.25, digits stored as text count, and a missing or unreadable value means 1.0.
  struct {
    std::optional<win::RegValue> value;
    double scale;
  } texts[] = {{std::nullopt, 1.0},     {win::DWORD(90), 1.0},      {win::DWORD(300), 2.25},
               {win::DWORD(114), 1.14}, {std::string("125"), 1.25}, {std::string("abc"), 1.0}};
  for (const auto &t : texts) {
    win::set_registry_value(KEY, "TextScaleFactor", t.value);
    EXPECT_DOUBLE_EQ(appcore::_text_scale(), t.scale);
  }
  // Registry and screen are shared by the whole process, so both go back to their defaults.
  win::set_registry_value(KEY, "TextScaleFactor", std::nullopt);
  win::set_screen({});
}

TEST_F(Home, WindowModeSwitchSavesTheModeAndRefusesUnknownOnes) {
  win::set_screen({.work_area = win::RECT{0, 0, 1920, 1032}});
  httpapp::App &app = appcore::application();
  // Hands the request straight to the app without a server, so the caller's loopback address has
  // to be filled in by hand.
  auto post = [&](const std::string &body, const std::string &type = "application/json") {
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/window/mode";
    req.body = body;
    req.set_header("Content-Type", type);
    req.remote_addr = "127.0.0.1";
    httplib::Response res;
    app.dispatch(req, res);
    return std::make_pair(res.status, nlohmann::ordered_json::parse(res.body));
  };
  // Blanks and case are ignored, and the size in the reply is that of the large window on this
  // work area.
  auto [s1, j1] = post(R"({"mode": " LARGE "})");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(j1.dump(), R"({"ok":true,"mode":"large","width":1190,"height":669})");
  // Each toggle starts from the mode the post before it saved, so these posts can't be reordered:
  // large, small, large, small, large.
  EXPECT_EQ(post("").second["mode"], "small"); // toggles from large
  EXPECT_EQ(config::load()["window_mode"], "small");
  EXPECT_EQ(post(R"({"mode": null})").second["mode"], "large");
  // An empty text toggles like null; a body that is not JSON reads as none, whatever it holds.
  EXPECT_EQ(post(R"({"mode": ""})").second["mode"], "small");
  EXPECT_EQ(post(R"({"mode": "small"})", "text/plain").second["mode"], "large");
  auto [s2, j2] = post(R"({"mode": "medium"})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(
      j2.dump(),
      R"({"ok":false,"error":"窗口模式只能是 small 或 large","hint":"更新电脑端后再试","code":"bad_input"})");
  // The refused mode left the saved one untouched.
  EXPECT_EQ(config::load()["window_mode"], "large");
  win::set_screen({});
}

// Routes whose handlers are still to come; each later change shortens this list.
TEST(NotBuilt, RoutesStillWithoutAHandler) {
  // Built from the route table, so the names come in the table's order and the comparison below
  // covers that order too.
  std::vector<std::string> expected;
  for (const auto &r : httpapp::ROUTES())
    if (r.handler != "index" && r.handler != "tablet" && r.handler != "mirror_page" &&
        r.handler != "pair" && r.handler != "pair_qr" && r.handler != "api_info" &&
        r.handler != "api_ui_state" && r.handler != "api_window_mode" && r.handler != "history" &&
        r.handler != "delete_history" && r.handler != "clear_history" &&
        r.handler != "to_clipboard" && r.handler != "insert_ppt" && r.handler != "insert_word" &&
        r.handler != "copy_markdown" && r.handler != "copy_latex" &&
        r.handler != "recognize_clipboard" && r.handler != "api_mobile_action" &&
        r.handler != "api_text_action" && r.handler != "recognize_upload" &&
        r.handler != "tablet_insert" && r.handler != "mirror_meta" && r.handler != "mirror_frame" &&
        !r.handler.starts_with("api_ppt_") && !r.handler.starts_with("api_photo_") &&
        r.handler != "api_shotplace" && r.handler != "api_textmap" &&
        r.handler != "api_doc_image" && r.handler != "api_doc_locate" &&
        r.handler != "mirror_locate" && r.handler != "mirror_scroll" &&
        r.handler != "api_doc_scroll" && r.handler != "api_doc_backspace" &&
        r.handler != "mirror_insert" && r.handler != "mirror_replace" &&
        r.handler != "mirror_undo" && r.number < 52 && (r.number < 7 || r.number > 10))
      expected.emplace_back(r.handler);
  // unique joins equal neighbours only, so a handler serving several routes in a row is listed
  // once.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(appcore::application().not_built(), expected);
}

} // namespace

namespace {

TEST(Pushes, ScriptsCarryAsciiEscapedJsonStrings) {
  // The backslash is doubled, since the text passes through a JavaScript string literal before the
  // page sees it.
  EXPECT_EQ(appcore::push_latex_script("\\frac{a}{b}"),
            R"(window.setLatexFromTablet && setLatexFromTablet("\\frac{a}{b}"))");
  EXPECT_EQ(appcore::push_status_script("err", "中\n\"/\t\x01"),
            R"(window.showStatus && showStatus("err", "\u4e2d\n\"/\t\u0001"))");
  // Beyond U+FFFF a pair is needed: 0x1D465 - 0x10000 = 0xD465, whose upper ten bits 0x35 give
  // d835 and lower ten 0x65 give dc65.
  EXPECT_EQ(appcore::push_latex_script("\xF0\x9D\x91\xA5"), // U+1D465
            R"(window.setLatexFromTablet && setLatexFromTablet("\ud835\udc65"))");
}

TEST(Pushes, NeverWaitForAPageUnderAModalDialog) {
  appcore::_push_to_window("x"); // no window yet: dropped
  auto window = std::make_shared<webview::Window>(webview::Options{});
  appcore::_set_desktop_window(window);
  // The page now keeps scripts unfinished, as it would under a modal dialog; a push that waited
  // for its result would hang the test here.
  window->hold_scripts(true);
  appcore::_push_to_window(""); // empty: nothing
  appcore::_push_to_window("x^2");
  appcore::_push_status("err", "失败");
  window->wait_for_scripts(2); // both asked for while the page still holds them
  auto scripts = window->scripts();
  // Two scripts, the formula and the status: neither the push without a window nor the empty one
  // left anything behind.
  EXPECT_EQ(scripts.size(), 2u);
  window->hold_scripts(false);
  appcore::_set_desktop_window(nullptr);
}

} // namespace

namespace {

// The program's state outlives its exit: a request still running then (one the server's stop
// gave up on) finishes with a whole reply. Under the address sanitizer a freed byte it reads
// fails the child.
TEST_F(Home, ARequestRunningWhileTheProgramExitsFindsItsStateIntact) {
  process::Spec spec;
  // Exit can't be tested inside the test's own process, so a small program of its own does it and
  // reports on its output.
  spec.argv = {std::string(QBL_BINARY_DIR) + "/bin/exit_in_flight"};
  spec.output = process::Output::Capture;
  // A program that hangs on its way out is ended after two minutes and fails the test.
  spec.timeout = 120;
  auto r = process::run(spec);
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("first: 200 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("queued: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in flight: 200 {\"ok\":true"), std::string::npos) << r.out << r.err;
}

// Replaces the parts that shutdown works through with recorders. Each notes its name and what was
// still alive at that moment, so one list shows the order, the thread and the state of server and
// temporary folder together.
TEST_F(Home, ShutdownClosesOnTheWorkerFirstThenStopsLinksServerThreadsAndTempFolder) {
  int port = appcore::_start_server();
  ASSERT_TRUE(appcore::_wait_ready(port));
  auto temp = qbl_paths::temp_file("scratch.txt");
  std::ofstream(temp) << "x";
  staqueue::worker().start();
  std::mutex mu;
  std::vector<std::string> steps, warnings, infos;
  // The closing line is written at INFO, which has to be let through for the check at the end.
  logsetup::get("qbl.app").set_level(logsetup::Level::INFO);
  int handler = logsetup::add_handler([&](const logsetup::Record &r) {
    // Log records can come from several threads at once.
    std::lock_guard lock(mu);
    if (r.logger != "qbl.app")
      return;
    (r.level == logsetup::Level::WARNING ? warnings : infos).push_back(r.message);
  });
  auto main_thread = std::this_thread::get_id();
  auto close = [&](std::string name, bool fail) {
    return appcore::ShutdownStep{name, [&, name, fail] {
                                   // On the worker thread, while the worker still serves tasks.
                                   bool on_worker = std::this_thread::get_id() != main_thread &&
                                                    staqueue::worker().busy();
                                   steps.push_back(name + (on_worker ? "@worker" : "@main"));
                                   if (fail)
                                     throw std::runtime_error("no presentation");
                                 }};
  };
  auto link = [&](std::string name, bool fail) {
    return appcore::ShutdownStep{
        name, [&, name, fail] {
          // A real request tells whether the server still answers at this step.
          bool serving = httplib::Client("127.0.0.1", port).Get("/api/info") != nullptr;
          steps.push_back(name + (serving ? "+server" : "-server"));
          if (fail)
            throw std::runtime_error("adb gone");
        }};
  };
  // Threads of the program's own: asked to end first, waited for once the server is gone and
  // while the temporary folder is still there; one that does not end in time is named.
  auto background = [&](std::string name, bool ends) {
    return appcore::BackgroundStop{
        name, [&, name] { steps.push_back("ask " + name); },
        [&, name, ends](double seconds) {
          bool serving = httplib::Client("127.0.0.1", port).Get("/api/info") != nullptr;
          steps.push_back("wait " + name + (serving ? "+server" : "-server") +
                          (fs::exists(temp) ? "+temp" : "-temp"));
          // The result says whether the thread ended; "held" reports false, as a thread stuck in a
          // call would.
          return ends && seconds > 0;
        }};
  };
  appcore::set_shutdown_parts({{close("slidepaste", true), close("docpaste", false)},
                               {link("USB 链路", true), link("中继", false)},
                               {background("watch", true), background("held", false)}});
  appcore::_shutdown();
  // Read before the parts are cleared below, since the last check finds the list empty after that.
  const auto left = appcore::_left_running();
  appcore::set_shutdown_parts({});
  staqueue::worker()._reopen(); // for the tests after this one
  logsetup::remove_handler(handler);

  // docpaste closes although slidepaste threw, and the relay stops although the USB link threw.
  // Threads are asked first but waited for last.
  EXPECT_EQ(steps, (std::vector<std::string>{"ask watch", "ask held", "slidepaste@worker",
                                             "docpaste@worker", "USB 链路+server", "中继+server",
                                             "wait watch-server+temp", "wait held-server+temp"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"退出时执行 slidepaste 失败", "退出时停止USB 链路失败"}));
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "已退出");
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/api/info"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(left, (std::vector<std::string>{"held"}));
  EXPECT_TRUE(appcore::_left_running().empty());
}

} // namespace

namespace {

TEST(Environment, MemoryAmountsHaveOneDecimal) {
  // 3.25 lies exactly between two decimals and goes to the even one, 3.2. One byte less than 1 GB
  // rounds up to 1.0.
  struct Case {
    double total, available;
    const char *text;
  } cases[] = {
      {16.0 * 1073741824, 3.25 * 1073741824, "内存 16.0 GB（可用 3.2 GB）"},
      {1073741823, 0, "内存 1.0 GB（可用 0.0 GB）"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(appcore::memory_text(c.total, c.available), c.text);
}

TEST(Environment, LineNamesOsRuntimeFrozenMemoryAndWps) {
  const std::string key = "Software\\Kingsoft\\Office\\6.0\\Common";
  // Starts without an entry, so that a value left by something else can't decide the first half.
  win::set_registry_value(key, "Version", std::nullopt);
  auto line = appcore::environment_text();
  EXPECT_EQ(line.rfind("OS ", 0), 0u) << line;
  EXPECT_NE(line.find(" · frozen="), std::string::npos) << line;
  EXPECT_NE(line.find(" · 内存 "), std::string::npos) << line;
  const std::string missing = " · WPS 版本未读到（可能没装或不是 12.x）";
  // Comparing the tail also shows that the WPS part closes the line.
  EXPECT_EQ(line.substr(line.size() - missing.size()), missing);
  win::set_registry_value(key, "Version", win::RegValue{std::string("12.1.0.16120")});
  line = appcore::environment_text();
  const std::string found = " · WPS 12.1.0.16120";
  EXPECT_EQ(line.substr(line.size() - found.size()), found);
  win::set_registry_value(key, "Version", std::nullopt);
}

TEST(CrashDump, HeadingIsAnEmptyLineThenTheStartStampAndPid) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so 2 is March. With isdst at -1 mktime works out
  // daylight saving itself, and the stamp comes back as the same local time.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  EXPECT_EQ(appcore::crash_heading(std::mktime(&t), 4242),
            "\r\n===== 2026-03-05 07:08:09 进程启动 pid=4242 =====\r\n");
}

TEST_F(Home, AnInternalFailureNamesItsOwnTypeInTheBox) {
  // Another instance holds the name, so start-up hands over, and the hand-over fails.
  win::NamedMutex running(appcore::_MUTEX_NAME);
  ASSERT_TRUE(running.valid());
  std::string text;
  // The fourth hook is the hand-over to the running instance; its exception must end in the error
  // box and not leave _run.
  appcore::set_hooks({[&](const std::string &, const std::string &t) { text = t; },
                      [](webview::Window &) {}, [](const std::string &) {},
                      [] { throw std::runtime_error("no window to show"); }});
  EXPECT_EQ(appcore::_run(), 1);
  appcore::set_hooks({});
  // The type appears without its namespace, followed by the exception's own message.
  EXPECT_EQ(text.rfind("Quorbel 启动失败：runtime_error: no window to show\n\n详细信息在：", 0), 0u)
      << text;
}

TEST_F(Home, CrashDumpAppendsAHeadingPerLaunchKeepsTheFileBoundedAndRecordsAFault) {
  auto crash = dir / "logs" / "crash.log";
  fs::create_directories(crash.parent_path());
  // An oversized file from earlier runs keeps only its tail, starting at a whole line.
  {
    // 20000 lines of 99 letters and a line end make 2,000,000 bytes, and binary mode keeps the
    // line ends as written.
    std::ofstream out(crash, std::ios::binary);
    std::string line(99, 'x');
    for (int i = 0; i < 20000; ++i)
      out << line << "\n";
  }
  // The fault ends the process that raises it, so it happens in a child and the test reads the
  // file afterwards.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    appcore::_enable_crash_dump();
    std::raise(SIGSEGV);
    // Reached only if the signal did not end the child. _exit then leaves without running the test
    // program's clean-up a second time.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The child must still die of the signal itself, so the dump may not swallow the fault.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  appcore::_enable_crash_dump(); // a second launch appends its own heading
  std::ifstream in(crash, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The 4096 bytes beyond the kept tail leave room for the two headings and the child's dump.
  EXPECT_LE(text.size(), appcore::CRASH_LOG_KEEP_BYTES + 4096);
  // The kept tail begins with a letter of a line and not with a stray line end.
  EXPECT_EQ(text[0], 'x');
  // The fault line follows the child's own heading directly, so a crash can be matched to its
  // launch.
  EXPECT_NE(text.find("进程启动 pid=" + std::to_string(child) + " =====\r\n致命错误：信号 11"),
            std::string::npos);
  EXPECT_NE(text.find("进程启动 pid=" + std::to_string(getpid()) + " ====="), std::string::npos);
}

// The frame lines under the heading line holding `heading`, up to an empty line or heading.
std::vector<std::string> stack_after(const std::string &text, const std::string &heading) {
  std::vector<std::string> frames;
  auto at = text.find(heading);
  // A missing heading gives an empty list, which the callers report as a missing stack.
  if (at == std::string::npos)
    return frames;
  std::istringstream rest(text.substr(text.find('\n', at) + 1));
  for (std::string line;
       std::getline(rest, line) && !line.empty() && line.find("的调用栈：") == std::string::npos;)
    frames.push_back(line);
  return frames;
}

TEST_F(Home, CrashDumpHoldsTheStackOfEveryThread) {
  auto crash = dir / "logs" / "crash.log";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    appcore::_enable_crash_dump();
    std::latch started(2);
    // Nobody writes to this pipe and its write end stays open, so a read neither returns data nor
    // sees the end.
    int never[2];
    if (pipe(never) != 0)
      _exit(3);
    for (const char *name : {"alpha-worker", "beta-worker"})
      thread::spawn_daemon(name, [&started, fd = never[0]] {
        started.count_down();
        char c;
        [[maybe_unused]] auto r = read(fd, &c, 1); // blocks for good
      });
    // Both threads must be running before the fault, or the dump might miss one that has not
    // begun.
    started.wait();
    std::raise(SIGSEGV);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  std::ifstream in(crash, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto heading = text.find("进程启动 pid=" + std::to_string(child) + " =====");
  ASSERT_NE(heading, std::string::npos) << text;
  // Cuts off what stands before this child's heading, so earlier launches can't satisfy the
  // checks.
  text = text.substr(heading);
  // On Linux the main thread's id equals the process id, so the failing thread is named by the
  // child's pid.
  EXPECT_NE(text.find("致命错误：信号 11，出错线程 " + std::to_string(child) + "（"),
            std::string::npos)
      << text;
  EXPECT_FALSE(stack_after(text, "出错线程 " + std::to_string(child)).empty()) << text;
  for (const char *name : {"alpha-worker", "beta-worker"}) {
    auto frames = stack_after(text, std::string("（") + name + "）的调用栈：");
    ASSERT_FALSE(frames.empty()) << name << "\n" << text;
    // A frame line has to carry an address; a name alone would not locate the code.
    EXPECT_NE(frames[0].find("[0x"), std::string::npos) << frames[0];
  }
  // This wording would mark a thread that did not answer the request for its stack; threads
  // blocked in read have to answer as well.
  EXPECT_EQ(text.find("没有回应"), std::string::npos) << text;
}

// Deep enough to overflow any thread's stack; the frame is kept by the volatile buffer.
int overflow(int n) {
  // n counts up from 0, so the stack ends long before this test holds; it gives the recursion a
  // visible way out.
  if (n < 0)
    return 0;
  volatile char frame[512];
  frame[0] = char(n);
  // Reading the buffer after the call keeps the frame alive during it, so the call can't be turned
  // into a loop.
  return overflow(n + 1) + frame[0];
}

// On an overflowed stack a signal handler has no room to run and would fault again, so a complete
// dump shows that it works on other memory.
TEST_F(Home, CrashDumpRecordsAThreadThatOverflowedItsStack) {
  auto crash = dir / "logs" / "crash.log";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    appcore::_enable_crash_dump();
    // A named thread and not the main one, so the check also covers stacks that the program's own
    // thread helper set up.
    auto t = thread::spawn("deep-worker", [] { overflow(0); });
    t.join();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  std::ifstream in(crash, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto heading = text.find("进程启动 pid=" + std::to_string(child) + " =====");
  ASSERT_NE(heading, std::string::npos) << text;
  text = text.substr(heading);
  EXPECT_NE(text.find("致命错误：信号 11"), std::string::npos) << text;
  EXPECT_FALSE(stack_after(text, "（deep-worker）的调用栈：").empty()) << text;
}

TEST_F(Home, UnreachableLogFolderOnlyWarns) {
  std::ofstream(dir / "logs") << "a file where the folder should be";
  std::vector<std::string> warnings;
  int handler = logsetup::add_handler([&](const logsetup::Record &r) {
    if (r.level == logsetup::Level::WARNING && r.logger == "qbl.app")
      warnings.push_back(r.message);
  });
  appcore::_enable_crash_dump();
  logsetup::remove_handler(handler);
  // Exactly this one warning and no exception: start-up goes on without a crash file.
  EXPECT_EQ(warnings, std::vector<std::string>{"崩溃转储文件打不开（不影响使用）"});
}

} // namespace

namespace {

// The lines of "qbl.app", DEBUG included.
struct AppLines : testing_support::LoggerLines {
  AppLines() : LoggerLines("qbl.app") {}
};

TEST(WarmUps, ComWarmUpTriesAfterEachWaitUntilTheFirstSuccess) {
  const std::string later = "COM 预热：WPS 文字还没开，稍后再试";
  const std::string failed = "COM 预热失败（不影响使用）";
  // answers scripts the attempts, slept is the total waiting time. One attempt more adds 25 s or
  // 90 s: 6, then 31, then 121. A failure is logged and tried again like a missing writer, and a
  // success ends the series.
  struct Case {
    std::vector<int> answers; // 0 no writer, 1 ready, 2 failure
    double slept;
    std::vector<std::string> lines;
  } cases[] = {
      {{0, 0, 0}, 121, {later, later, later}},
      {{0, 1}, 31, {later, "COM 预热完成"}},
      {{2, 0, 1}, 121, {failed, later, "COM 预热完成"}},
  };
  for (const auto &c : cases) {
    AppLines log;
    clock::FakeClock clock;
    std::size_t attempts = 0;
    std::vector<bool> on_worker;
    appcore::_warm_later(clock, [&] {
      // Records whether the COM worker was busy during the attempt, which shows that the attempt
      // runs there and not on the warm-up's thread.
      on_worker.push_back(staqueue::worker().busy());
      // The count goes up before the range check, so an attempt beyond the script still shows as a
      // wrong number.
      int answer = c.answers.at(attempts++);
      if (answer == 2)
        throw std::runtime_error("scratch refused");
      return answer == 1;
    });
    EXPECT_EQ(attempts, c.answers.size());
    // The waits between attempts are all that moves this clock, so the total tells how many were
    // taken.
    EXPECT_EQ(clock.slept(), c.slept);
    EXPECT_EQ(on_worker, std::vector<bool>(attempts, true));
    EXPECT_EQ(log.messages(), c.lines);
  }
}

TEST_F(Home, ComWarmUpAttachesOnlyToARunningWpsWriterAndOpensTheScratchDocument) {
  officesim::reset();
  officesim::install();
  // COM is only touched on the worker.
  staqueue::com_call([] {
    // Nothing is running yet, so the warm-up reports false and must not start a program itself.
    EXPECT_FALSE(appcore::_warm_com());
    com::CoCreateInstanceEx("Word.Application"); // never attached by the warm-up
    EXPECT_FALSE(appcore::_warm_com());
    EXPECT_FALSE(docpaste::_app());
    // From here a WPS writer runs, and the same call attaches to it and opens the scratch
    // document.
    com::CoCreateInstanceEx("kwps.Application");
    EXPECT_TRUE(appcore::_warm_com());
    ASSERT_TRUE(docpaste::_app());
    EXPECT_TRUE(docpaste::_find_open_scratch(docpaste::_app()));
    // Closes on the worker, where the document was opened, before the simulated office is reset.
    docpaste::shutdown();
  });
  officesim::reset();
}

// What the exit relies on to wait for them: asked to stop, neither starts anything more.
TEST(WarmUps, AStopEndsBothBeforeTheirNextStep) {
  clock::FakeClock clock;
  std::vector<std::string> steps;
  thread::Event stop;
  appcore::_warm_recognizer(
      clock,
      [&] {
        steps.push_back("gpu");
        stop.set(); // the exit comes while the probe runs
      },
      [&] { steps.push_back("warm_up"); }, &stop);
  // The stop is already set, so the attempt is left out after the first wait and "com" never
  // enters the list.
  appcore::_warm_later(
      clock,
      [&] {
        steps.push_back("com");
        return false;
      },
      &stop);
  EXPECT_EQ(steps, std::vector<std::string>{"gpu"});
  // 2 s before the probe and 6 s before the first COM attempt; no later wait was begun.
  EXPECT_EQ(clock.slept(), 2 + 6);
}

TEST(WarmUps, EngineWarmUpWaitsTwoSecondsThenProbesThenWarms) {
  clock::FakeClock clock;
  std::vector<std::string> steps;
  appcore::_warm_recognizer(
      clock, [&] { steps.push_back("gpu@" + std::to_string(int(clock.slept()))); },
      [&] { steps.push_back("warm_up"); });
  EXPECT_EQ(steps, (std::vector<std::string>{"gpu@2", "warm_up"}));
}

} // namespace

namespace {

TEST_F(Home, WithoutATrayASecondLaunchRestoresTheWindowItFindsByClassAndTitle) {
  win::desktop::reset();
  using win::desktop::WindowSpec;
  // Another program's window of that title stands in front of ours.
  const auto ours = win::desktop::create_window(WindowSpec{.cls = appcore::_WINDOW_CLASS,
                                                           .title = "Quorbel",
                                                           .pid = 7,
                                                           .visible = false,
                                                           .minimized = true});
  // Created later, so it stands in front and a search by title alone would find it first.
  const auto other = win::desktop::create_window(
      WindowSpec{.cls = "Notepad", .title = "Quorbel", .pid = 8, .visible = false});
  appcore::_bring_existing_to_front(); // no tray holds the show signal here
  EXPECT_TRUE(win::IsWindowVisible(ours));
  EXPECT_FALSE(win::IsIconic(ours));
  EXPECT_EQ(win::GetForegroundWindow(), ours);
  // The other program's window stays hidden: the class decided, not the title.
  EXPECT_FALSE(win::IsWindowVisible(other));
  // Without a window of that class the title alone decides.
  win::desktop::destroy_window(ours);
  // With ours gone, the remaining window of that title is taken although its class differs.
  appcore::_bring_existing_to_front();
  EXPECT_TRUE(win::IsWindowVisible(other));
  EXPECT_EQ(win::GetForegroundWindow(), other);
  // No window at all: nothing is shown.
  win::desktop::destroy_window(other);
  // Comparing the count before and after shows that no window was touched at all.
  const auto shows = win::desktop::calls("ShowWindow");
  appcore::_bring_existing_to_front();
  EXPECT_EQ(win::desktop::calls("ShowWindow"), shows);
  win::desktop::reset();
}

TEST_F(Home, ASecondLaunchShowsTheWindowThroughTheTrayOnceAndQuittingShowsNothing) {
  testing_support::LoggerLines tray_log("qbl.tray"), app_log("qbl.app");
  const std::string shown = "收到显示信号，唤出窗口";
  // This process now plays the first launch; the one started below must find the name taken.
  ASSERT_TRUE(appcore::_acquire_single_instance());
  auto window = std::make_shared<webview::Window>(webview::Options{});
  window->hide(); // started hidden
  appcore::_set_desktop_window(window);
  clock::FakeClock clock;
  // Showing the window also brings up the tray, whose watcher creates the show event.
  appcore::_ensure_visible(clock);
  EXPECT_TRUE(window->snapshot().visible);
  // The tray's watcher takes the signal once it holds the event.
  auto held = [] {
    auto h =
        tray::detail::OpenEventW(tray::detail::EVENT_MODIFY_STATE, false, tray::SHOW_EVENT_NAME);
    return h && tray::detail::CloseHandle(h);
  };
  for (int i = 0; i < 6000 && !held(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held());
  // Nothing has signalled yet, so a line here would mean the watcher reacts to its own start.
  EXPECT_TRUE(tray_log.with(shown).empty());
  window->hide(); // closed into the tray
  // A real second process with the same data folder: it signals the first instance and ends with 0
  // instead of opening a window.
  auto second = process::run(
      {.argv = {testprogram::EXE}, .env = {{"QBL_HOME", dir.string()}}, .timeout = 60});
  EXPECT_EQ(second.returncode, 0);
  // The watcher shows the window on its own thread, so the test polls, for about a minute at most.
  for (int i = 0; i < 6000 && !window->snapshot().visible; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(window->snapshot().visible);
  EXPECT_EQ(tray_log.with(shown).size(), 1u);
  // The tray's quit ends its watcher and the window; nothing shows it again.
  tray::quit_app();
  EXPECT_TRUE(window->snapshot().destroyed);
  // Ending the watcher must not look like a signal: the count is still the 1 from the second
  // launch.
  EXPECT_EQ(tray_log.with(shown).size(), 1u);
  EXPECT_TRUE(tray_log.with("显示窗口失败").empty());
  EXPECT_TRUE(app_log.with("显示窗口失败").empty());
  // Tray and desktop window are kept for the whole process, so both are cleared for the tests that
  // follow.
  tray::_reset();
  appcore::_set_desktop_window(nullptr);
}

TEST(EnsureVisible, ShowsTheWindowAfterAShortWaitThenTheTrayKeepsItOnClose) {
  clock::FakeClock clock;
  auto window = std::make_shared<webview::Window>(webview::Options{});
  window->hide();
  appcore::_set_desktop_window(window);
  appcore::_ensure_visible(clock);
  // The whole wait is 0.6 s on the fake clock, spent before the window is shown.
  EXPECT_EQ(clock.slept(), 0.6);
  EXPECT_TRUE(window->snapshot().visible);
  // The tray now owns closing: the close button hides instead of ending the program.
  window->close();
  // The window lives on after its close button, so a later show can bring the same one back.
  EXPECT_FALSE(window->snapshot().destroyed);
  appcore::_set_desktop_window(nullptr);
}

} // namespace
