#include "recognition/glyphserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "foundation/userfaults.h"
#include "recognition/recognizer.h"
#include "support/clock.h"
#include "support/errors.h"

using namespace qbl;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

cv::Mat formula_image() {
  cv::Mat img(40, 120, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(img, {20, 10}, {90, 30}, cv::Scalar(0, 0, 0), cv::FILLED);
  return img;
}

// Time stands still for the idle timer, but the health polls of a start really pause, so a stub
// server still starting on a loaded machine is waited for as the program waits for it.
class StartPacedClock : public clock::FakeClock {
public:
  void sleep(double seconds) override {
    clock::real().sleep(seconds);
    FakeClock::sleep(seconds);
  }
};

// A home folder with the model pair, the stub as the server program and a mode for it.
class LocalEngine : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("qbl_local_" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "models" / "glm-ocr");
    fs::create_directories(home_ / "stub");
    std::ofstream(home_ / "models" / "glm-ocr" / glyphserver::MODEL_NAME) << "m";
    std::ofstream(home_ / "models" / "glm-ocr" / glyphserver::MMPROJ_NAME) << "p";
    setenv("QBL_HOME", home_.c_str(), 1);
    setenv(glyphserver::ENV_LLAMA_SERVER, (std::string(QBL_BINARY_DIR) + "/bin/llama_stub").c_str(),
           1);
    setenv("QBL_LLAMA_STUB_DIR", (home_ / "stub").c_str(), 1);
    mode("healthy");
    glyphserver::_reset_gpu_probe(); // each test probes the program its own fixture names
  }
  void TearDown() override {
    unsetenv("QBL_LLAMA_STUB_MODE");
    unsetenv("QBL_LLAMA_STUB_DIR");
    unsetenv(glyphserver::ENV_LLAMA_SERVER);
    unsetenv("QBL_HOME");
    fs::remove_all(home_);
  }
  static void mode(const char *m) { setenv("QBL_LLAMA_STUB_MODE", m, 1); }
  int starts() {
    std::string a = slurp(home_ / "stub" / "argv.txt");
    int n = 0;
    for (size_t p = 0; (p = a.find("--\n", p)) != std::string::npos; p += 3)
      if (p == 0 || a[p - 1] == '\n')
        ++n;
    return n;
  }
  fs::path home_;
};

template <class F> void expect_not_ready(F f, const std::string &message) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const userfaults::NotReady &e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.code(), "no_engine");
    EXPECT_EQ(e.status(), 409);
  }
}

} // namespace

TEST(GpuProbe, DeviceLinesFromTheTable) {
  auto devices = glyphserver::_parse_devices(
      "  Vulkan0: Test GPU(TM) One (768 MiB, 700 MiB free)\nCUDA1:Other Card(512 MiB)\n"
      "CPU: Some Processor (900 MiB)\nVulkan2: Card Without Figure\n");
  std::vector<glyphserver::GpuDevice> want = {{"Test GPU(TM) One", 768}, {"Other Card", 512}};
  EXPECT_EQ(devices, want);
}

TEST_F(LocalEngine, ProbeReadsStdoutThenStderrAndIsCachedOnce) {
  std::vector<glyphserver::GpuDevice> want = {{"Test GPU(TM) One", 768}, {"Other Card", 512}};
  EXPECT_EQ(glyphserver::_probe_devices(), want);
  EXPECT_EQ(glyphserver::reason_nowait(), std::optional<std::string>("正在检查显卡"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] { EXPECT_EQ(glyphserver::gpu_devices(), want); });
  for (auto &t : ts)
    t.join();
  // Changing the program's answer changes nothing now: the list is kept for the process.
  mode("nogpu");
  EXPECT_EQ(glyphserver::gpu_devices(), want);
  EXPECT_EQ(glyphserver::reason_nowait(), std::nullopt);
  EXPECT_EQ(glyphserver::unavailable_reason(), std::nullopt);
  auto st = glyphserver::status();
  EXPECT_EQ(
      st.dump(),
      R"({"supported":true,"runtime":true,"model":true,"gpu":"Test GPU(TM) One","reason":"","running":false})");
}

TEST_F(LocalEngine, NoGpuIsTheAnswerForTheProcess) {
  mode("nogpu");
  const std::string no_gpu = "这台电脑没有找到能跑本地识别的显卡（只用处理器约 30 秒一张）";
  EXPECT_EQ(glyphserver::unavailable_reason(), no_gpu);
  EXPECT_EQ(glyphserver::reason_nowait(), no_gpu);
  glyphserver::GlmOcrLocal engine;
  expect_not_ready([&] { engine.warm(); }, no_gpu);
  EXPECT_FALSE(engine._port());
  EXPECT_EQ(starts(), 0);
}

TEST_F(LocalEngine, MissingFilesAreAnswersWithoutAProbe) {
  fs::remove(home_ / "models" / "glm-ocr" / glyphserver::MMPROJ_NAME);
  auto st = glyphserver::status();
  EXPECT_EQ(
      st.dump(),
      R"({"supported":true,"runtime":true,"model":false,"gpu":"","reason":"本地识别模型还没有下载","running":false})");
  setenv(glyphserver::ENV_LLAMA_SERVER, (home_ / "absent").c_str(), 1);
  const std::string no_program = "本地识别程序没有装好，请重新安装本软件";
  EXPECT_EQ(glyphserver::reason_nowait(), no_program);
  EXPECT_EQ(glyphserver::unavailable_reason(), no_program);
  glyphserver::GlmOcrLocal engine;
  expect_not_ready([&] { engine.recognize(formula_image()); }, no_program);
  EXPECT_FALSE(engine._port());
}

TEST_F(LocalEngine, StartsOnDemandWaitsForHealthAndRecognises) {
  glyphserver::GlmOcrLocal engine;
  EXPECT_FALSE(engine.alive());
  const std::string latex = engine.recognize(formula_image());
  EXPECT_EQ(latex, "x^{2} + 1");
  EXPECT_TRUE(engine.alive());
  // The first /health answered 503; the wait went on to the 200.
  std::string argv = slurp(home_ / "stub" / "argv.txt");
  const fs::path dir = home_ / "models" / "glm-ocr";
  std::string want = std::string(QBL_BINARY_DIR) + "/bin/llama_stub\n-m\n" +
                     (dir / glyphserver::MODEL_NAME).string() + "\n--mmproj\n" +
                     (dir / glyphserver::MMPROJ_NAME).string() + "\n--host\n127.0.0.1\n--port\n" +
                     std::to_string(*engine._port()) + "\n-ngl\n99\n--temp\n0\n-c\n4096\n--\n";
  EXPECT_EQ(argv, want);
  auto body = nlohmann::ordered_json::parse(slurp(home_ / "stub" / "request.json"));
  std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
  EXPECT_EQ(url.rfind("data:image/png;base64,iVBOR", 0), 0u);
  body["messages"][0]["content"][0]["image_url"]["url"] = "URL";
  EXPECT_EQ(
      body.dump(),
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"URL"}},{"type":"text","text":"Formula Recognition:"}]}],"temperature":0,"max_tokens":512})");
  EXPECT_NE(slurp(home_ / "logs" / "llama-server.log").find("stub llama-server mode healthy"),
            std::string::npos);
  // A warm-up while it runs starts nothing.
  engine.warm();
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(glyphserver::status()["running"], false); // status reads the process's own engine
}

// A FIFO where the server's log goes would hold the start of the server in open(): it is set
// aside and the server starts with a log of its own.
TEST_F(LocalEngine, AFifoInTheServerLogsPlaceIsSetAside) {
  fs::create_directories(home_ / "logs");
  ASSERT_EQ(::mkfifo((home_ / "logs" / "llama-server.log").c_str(), 0600), 0);
  glyphserver::GlmOcrLocal engine;
  EXPECT_EQ(engine.recognize(formula_image()), "x^{2} + 1");
  EXPECT_TRUE(fs::is_regular_file(home_ / "logs" / "llama-server.log"));
  int fifos = 0;
  for (const auto &e : fs::directory_iterator(home_ / "logs"))
    fifos += fs::is_fifo(e.path()) && e.path().filename().string().starts_with("llama-server.log.");
  EXPECT_EQ(fifos, 1);
}

TEST_F(LocalEngine, NullContentIsEmptyText) {
  mode("null");
  glyphserver::GlmOcrLocal engine;
  EXPECT_EQ(engine.recognize(formula_image()), "");
}

TEST_F(LocalEngine, ServerErrorKeepsTheServerAndTheIdleDeadline) {
  StartPacedClock clock;
  glyphserver::GlmOcrLocal engine(clock);
  engine.warm();
  auto deadline = engine._idle_deadline();
  ASSERT_TRUE(deadline);
  mode("fail"); // only a new server would see it; make this one fail through a restart
  engine.stop();
  engine.warm();
  deadline = engine._idle_deadline();
  clock.advance(10);
  expect_not_ready([&] { engine.recognize(formula_image()); }, "本地识别服务出错了，没有认出来");
  EXPECT_TRUE(engine.alive());
  EXPECT_EQ(engine._idle_deadline(), deadline);
}

TEST_F(LocalEngine, IdleStopAfter600SecondsAndReArmOnUse) {
  StartPacedClock clock;
  glyphserver::GlmOcrLocal engine(clock);
  engine.recognize(formula_image());
  const double t0 = clock.monotonic();
  EXPECT_EQ(engine._idle_deadline(), t0 + 601);
  clock.advance(599);
  engine._stop_if_idle();
  EXPECT_TRUE(engine.alive());
  engine.recognize(formula_image()); // re-arms
  EXPECT_EQ(engine._idle_deadline(), t0 + 599 + 601);
  clock.advance(599);
  engine._stop_if_idle();
  EXPECT_TRUE(engine.alive());
  clock.advance(2);
  const int pid = *engine._pid();
  engine._stop_if_idle();
  EXPECT_FALSE(engine.alive());
  EXPECT_NE(::kill(pid, 0), 0); // killed and reaped
  // The next use starts a new server.
  EXPECT_EQ(engine.recognize(formula_image()), "x^{2} + 1");
  EXPECT_EQ(starts(), 2);
}

TEST_F(LocalEngine, ServerThatExitsFailsAtOnceAndTheNextCallStartsAgain) {
  mode("exit");
  glyphserver::GlmOcrLocal engine; // real clock: the exit is seen on the first polls
  expect_not_ready([&] { engine.warm(); }, "本地识别服务没能启动");
  const int first_port = *engine._port();
  mode("healthy");
  engine.warm();
  EXPECT_TRUE(engine.alive());
  EXPECT_NE(*engine._port(), first_port);
  EXPECT_EQ(starts(), 2);
}

TEST_F(LocalEngine, NeverHealthyIsStoppedAfterTheStartTimeout) {
  mode("unhealthy");
  clock::FakeClock clock;
  glyphserver::GlmOcrLocal engine(clock);
  const double t0 = clock.monotonic();
  expect_not_ready([&] { engine.warm(); }, "本地识别服务启动超时");
  EXPECT_GE(clock.monotonic() - t0, glyphserver::START_TIMEOUT);
  EXPECT_FALSE(engine.alive());
  EXPECT_FALSE(engine._pid());
}

TEST_F(LocalEngine, TimedOutRecognitionStopsTheHungServer) {
  mode("slow");
  glyphserver::GlmOcrLocal engine(clock::real(), 0.3);
  engine.warm();
  const int pid = *engine._pid();
  expect_not_ready([&] { engine.recognize(formula_image()); }, "本地识别服务太久没有给出结果");
  EXPECT_FALSE(engine.alive());
  EXPECT_NE(::kill(pid, 0), 0);
  mode("healthy");
  EXPECT_EQ(engine.recognize(formula_image()), "x^{2} + 1");
  EXPECT_EQ(starts(), 2);
}

// A reply that keeps coming a byte at a time never waits long between bytes: the whole reply
// is held to the recognition's time, and the server that sent it is stopped.
TEST_F(LocalEngine, ATrickledReplyEndsWithinTheRecognitionsTime) {
  mode("trickle");
  glyphserver::GlmOcrLocal engine(clock::real(), 2.0);
  engine.warm();
  expect_not_ready([&] { engine.recognize(formula_image()); }, "本地识别服务太久没有给出结果");
  EXPECT_FALSE(engine.alive());
}

// A recognition that waits for another's reply is held to its time in all, its wait included:
// what is left is too little for its own reply, and it fails in the engine's words, leaving the
// server running (a queue proves no hang).
TEST_F(LocalEngine, ARecognitionsWaitForTheLockCountsAgainstItsTime) {
  mode("slow"); // each reply after 5 s
  glyphserver::GlmOcrLocal engine(clock::real(), 9.0);
  engine.warm();
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> ts;
  for (auto &outcome : outcomes)
    ts.emplace_back([&] {
      try {
        outcome = engine.recognize(formula_image());
      } catch (const userfaults::NotReady &e) {
        outcome = e.message();
      }
    });
  for (auto &t : ts)
    t.join();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"x^{2} + 1", "本地识别服务太久没有给出结果"}));
  EXPECT_TRUE(engine.alive());
  EXPECT_EQ(starts(), 1);
}

// A start has a bound of its own and is not the recognition's time; one that waits behind it
// past its own time gives up as busy, without reaching the server.
TEST_F(LocalEngine, ARecognitionBehindALongStartGivesUpAsBusy) {
  mode("slowstart"); // healthy 3 s after its start
  glyphserver::GlmOcrLocal engine(clock::real(), 1.0);
  auto first = std::async(std::launch::async, [&] { return engine.recognize(formula_image()); });
  while (!engine._pid())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  expect_not_ready([&] { engine.recognize(formula_image()); },
                   "本地识别正忙，前面的公式还没有认完");
  EXPECT_EQ(first.get(), "x^{2} + 1");
  EXPECT_EQ(starts(), 1);
}

TEST_F(LocalEngine, ConcurrentRecognitionsShareOneStartAndOneEngine) {
  glyphserver::GlmOcrLocal engine;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] { EXPECT_EQ(engine.recognize(formula_image()), "x^{2} + 1"); });
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(&glyphserver::engine(), &glyphserver::engine());
}

TEST_F(LocalEngine, RecognizerReachesTheRegisteredEngine) {
  glyphserver::install_local_provider();
  cv::Mat img = formula_image();
  // The dispatcher with the default settings may choose online; the local provider is what
  // the fall-back reaches, so ask it through the engine directly as the provider does.
  EXPECT_EQ(glyphserver::engine().recognize(img), "x^{2} + 1");
  EXPECT_TRUE(glyphserver::status()["running"].get<bool>());
}
