#include "recognition/weightpull.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recognition/tests/service_fixture.h"

using namespace qbl;
namespace fs = std::filesystem;
using testing_support::StubService;

namespace {

std::string blob(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i)
    s[i] = char(seed + i * 7 % 251);
  return s;
}

void write(const fs::path &p, const std::string &data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Weightpull : public testing_support::SettingsHome {
protected:
  void SetUp() override {
    SettingsHome::SetUp();
    served_ = home_ / "served";
    target_ = home_ / "models";
    fs::create_directories(served_);
    a_ = blob(300000, 'a');
    b_ = blob(500000, 'b');
    write(served_ / "a.gguf", a_);
    write(served_ / "b.gguf", b_);
    server_.emplace("file_server", std::vector<std::string>{served_.string()});
    weightpull::set_free_space_probe([](const std::string &) { return 1ull << 40; });
    set_files(digest(a_), digest(b_));
    set_sources({"ok", "ok", "ok"});
  }
  void TearDown() override {
    wait();
    server_.reset();
    unsetenv(weightpull::ENV_FILES);
    unsetenv(weightpull::ENV_SOURCES);
    weightpull::set_free_space_probe(nullptr);
    SettingsHome::TearDown();
  }
  std::string digest(const std::string &data) {
    write(home_ / "tmp.bin", data);
    return weightpull::_sha256((home_ / "tmp.bin").string());
  }
  void set_files(const std::string &da, const std::string &db) {
    json::Json j = json::Json::array({{{"name", "a.gguf"}, {"size", a_.size()}, {"sha256", da}},
                                      {{"name", "b.gguf"}, {"size", b_.size()}, {"sha256", db}}});
    setenv(weightpull::ENV_FILES, j.dump().c_str(), 1);
  }
  void set_sources(const std::vector<std::string> &modes) {
    json::Json j = json::Json::array();
    int i = 0;
    for (const auto &m : modes)
      j.push_back(
          {{"label", "S" + std::to_string(++i)}, {"pattern", server_->url("/" + m + "/{name}")}});
    setenv(weightpull::ENV_SOURCES, j.dump().c_str(), 1);
  }
  weightpull::ModelDownloadState wait() {
    for (int i = 0; i < 20000; ++i) {
      auto s = weightpull::state();
      if (s.state != "downloading" && s.state != "verifying")
        return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return weightpull::state();
  }
  weightpull::ModelDownloadState run() {
    weightpull::start(target_.string());
    return wait();
  }
  fs::path served_, target_;
  std::string a_, b_;
  std::optional<StubService> server_;
};

} // namespace

TEST_F(Weightpull, DownloadsBothFilesFromTheFirstSourceThatWorks) {
  set_sources({"missing", "short", "ok"});
  auto s = run();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.done, a_.size() + b_.size());
  EXPECT_EQ(s.total, a_.size() + b_.size());
  EXPECT_EQ(s.source, "S3");
  EXPECT_TRUE(read(target_ / "a.gguf") == a_);
  EXPECT_TRUE(read(target_ / "b.gguf") == b_);
  EXPECT_FALSE(fs::exists(target_ / "a.gguf.part"));
  EXPECT_TRUE(logged("从 S1 下载 a.gguf 失败：HTTP 404"));
  EXPECT_TRUE(logged("从 S2 下载 a.gguf 失败：没下完（150000/300000 字节）"));
  EXPECT_EQ(s.to_json().dump().substr(0, 20), R"({"state":"done","don)");

  // A second run with both files in place sends nothing and ends done.
  server_.reset();
  s = run();
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.source, "");
}

TEST_F(Weightpull, ResumesThePartFileAndRestartsOnAFullReply) {
  fs::create_directories(target_);
  write(target_ / "a.gguf.part", a_.substr(0, 1000));
  write(target_ / "b.gguf.part", "garbage-that-is-not-the-start");
  set_sources({"ok"});
  set_files(digest(a_), digest(b_));
  // b's wrong start makes the range continuation fail the digest: the part goes, and the
  // only source cannot help again in this run.
  auto s = run();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(read(target_ / "a.gguf") == a_);
  EXPECT_EQ(s.error, "几个下载源都没下成功。S1：文件校验没通过（下到的内容不对）");
  EXPECT_FALSE(fs::exists(target_ / "b.gguf.part"));

  // A server that ignores ranges starts the file over instead of appending.
  write(target_ / "b.gguf.part", "garbage");
  set_sources({"norange"});
  s = run();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_TRUE(read(target_ / "b.gguf") == b_);
}

TEST_F(Weightpull, TheSpeedCountsFromWhereTheTransferBeganAlsoWhenTheSourceStartsOver) {
  // Each source sends half of what it answers and holds the rest, so the count stays put while
  // the time runs: speed x time then tells the bytes counted. The transfer's time is read off
  // the test's own clock on both sides of it, so the machine's load cannot move the verdict.
  struct Case {
    const char *mode;
    std::size_t held;    // of a's 300000 bytes in the part file
    std::size_t counted; // what came in this transfer before the hold
    std::size_t shown;   // the bytes of a in the file then
  } cases[] = {
      {"holdrange", 250000, 25000, 275000}, // a 206 from the held bytes on
      {"hold", 250000, 150000, 150000},     // a 200 that starts the file over
  };
  using Steady = std::chrono::steady_clock;
  const auto since = [](Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(target_);
    fs::create_directories(target_);
    write(target_ / "a.gguf.part", a_.substr(0, c.held));
    fs::remove(served_ / "a.gguf.go");
    write(served_ / "b.gguf.go", "");
    set_sources({c.mode});
    const auto t0 = Steady::now();
    weightpull::start(target_.string());
    // The transfer began before its bytes were first seen in the count (t1).
    weightpull::ModelDownloadState s = weightpull::state();
    for (int i = 0; i < 6000 && s.done != c.shown; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = weightpull::state();
    }
    ASSERT_EQ(s.done, c.shown);
    const auto t1 = Steady::now();
    // A speed that changed was reckoned after the reading before it, so over more than the
    // time from t1 to just before that reading (`before`); over the test's whole time at most.
    double before = 0, whole = 0, stamp = since(t1);
    s = weightpull::state();
    for (int i = 0; i < 6000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const double last_stamp = stamp, last_speed = s.speed;
      stamp = since(t1);
      s = weightpull::state();
      whole = since(t0);
      if (s.speed > 0 && s.speed != last_speed && last_stamp > 2) {
        before = last_stamp;
        break;
      }
    }
    ASSERT_GT(before, 0) << "the speed was never reckoned again during the hold";
    EXPECT_EQ(s.done, c.shown);
    EXPECT_GE(s.speed * whole, 0.999 * double(c.counted)) << whole;
    EXPECT_LE(s.speed * before, 1.001 * double(c.counted)) << before;
    write(served_ / "a.gguf.go", "");
    EXPECT_EQ(wait().state, "done");
    EXPECT_TRUE(read(target_ / "a.gguf") == a_);
  }
}

TEST_F(Weightpull, RefusesWithoutDiskSpaceAndCancelStopsTheRun) {
  weightpull::set_free_space_probe([](const std::string &) { return 314572800ull; });
  auto s = run();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.error.starts_with("磁盘空间不够：还要 0.0 GB，")) << s.error;
  EXPECT_TRUE(s.error.ends_with(" 盘只剩 0.3 GB"));
  EXPECT_FALSE(fs::exists(target_ / "a.gguf.part"));

  weightpull::set_free_space_probe([](const std::string &) { return 1ull << 40; });
  weightpull::cancel(); // before start: cleared by start
  weightpull::set_free_space_probe([](const std::string &) {
    weightpull::cancel(); // asked while the run checks the disk
    return 1ull << 40;
  });
  s = run();
  EXPECT_EQ(s.state, "cancelled");
  EXPECT_FALSE(fs::exists(target_ / "a.gguf"));
}

TEST_F(Weightpull, AFailureInsideStartIsReportedNotLeftDownloading) {
  weightpull::set_model_dir_provider(
      []() -> std::string { throw std::runtime_error("no folder"); });
  EXPECT_THROW(weightpull::start(), std::runtime_error);
  auto s = weightpull::state();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "no folder");
  weightpull::set_model_dir_provider(nullptr);
}
