// The built program on what reaches it from outside the user's hands: the local model server's
// device listing and its replies, the entries found where the model download and the log's lock
// write, the secrets that old logs and a cut event-log query hold, and a full disk under the
// diagnostics archive. Each is read to its bound, set aside, masked or answered in the
// program's words.
#include "app/tests/formula_inputs.h"
#include "app/tests/program.h"
#include "app/tests/small_disk.h"
#include "recognition/tests/stub_service.h"
#include "recognition/weightpull.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;
using qbl::testing_support::slurp;

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string STUB = std::string(QBL_BINARY_DIR) + "/bin/llama_stub";

class Home {
public:
  explicit Home(const std::string &name, const J &settings = J::object()) {
    home_ = qbl::testing_support::fresh_dir(name);
    J cfg = settings;
    cfg["pair_token"] = TOKEN;
    std::ofstream(home_ / "config.json") << cfg.dump();
    fs::create_directories(home_ / "logs");
  }
  ~Home() {
    program_.reset();
    if (!::testing::Test::HasFailure())
      fs::remove_all(home_);
  }
  const fs::path &path() const { return home_; }
  // The model pair in place, as the local engine looks for it.
  void with_model() {
    fs::create_directories(home_ / "models" / "glm-ocr");
    for (const char *name : {"GLM-OCR-Q8_0.gguf", "mmproj-GLM-OCR-Q8_0.gguf"})
      std::ofstream(home_ / "models" / "glm-ocr" / name) << "m";
  }
  int start(const std::vector<std::string> &env = {}) {
    program_.reset();
    program_ = std::make_unique<qbl::testprogram::Program>(home_, env);
    port_ = program_->wait_ready(120);
    return port_;
  }
  int port() const { return port_; }
  std::string log() const { return qbl::testprogram::read_log(home_); }
  Reply ask(const std::string &method, const std::string &path, const std::string &body = "{}",
            const char *from = "127.0.0.1", int seconds = 300) {
    return qbl::formulainputs::call(port_, method, path, body, from, TOKEN, seconds);
  }

private:
  fs::path home_;
  std::unique_ptr<qbl::testprogram::Program> program_;
  int port_ = 0;
};

std::string formula_png() {
  cv::Mat img(64, 160, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(img, {20, 16}, {120, 40}, cv::Scalar(0, 0, 0), cv::FILLED);
  std::vector<unsigned char> png;
  cv::imencode(".png", img, png);
  return std::string(png.begin(), png.end());
}

// One recognition from a paired tablet at `from`.
Reply recognize(int port, const char *from) {
  const std::string boundary = "qblboundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"image\"; "
                           "filename=\"f.png\"\r\nContent-Type: image/png\r\n\r\n" +
                           formula_png() + "\r\n--" + boundary + "--\r\n";
  const std::string req = "POST /recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "X-QBL-Token: " +
                          TOKEN + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return qbl::testhttp::exchange(port, req, from, 400);
}

} // namespace

// A server program whose device listing goes on for 64 MiB: its first megabyte is read, the
// device there is the one shown, the one past the bound is never seen, and the log says so.
TEST(OutsideInputs, TheDeviceListingIsReadToItsBound) {
  Home home("qbl-outside-devices");
  home.with_model();
  ASSERT_NE(home.start({"QBL_LLAMA_SERVER=" + STUB, "QBL_LLAMA_STUB_MODE=flood"}), 0) << home.log();
  const Reply status = home.ask("GET", "/api/local_model/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.j()["local"]["gpu"], "Flood GPU") << status.body;
  const std::string log = home.log();
  EXPECT_NE(log.find("本地识别可用的显卡：Flood GPU (1024 MiB)\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Past The Bound"), std::string::npos) << "the rest was read";
  EXPECT_NE(log.find("查显卡时识别程序的输出超过 1 MB，后面的没有读"), std::string::npos) << log;
}

// Three recognitions at once against a local server whose replies never end: each is answered
// within its own time, its wait for the engine included, and in the local engine's words.
TEST(OutsideInputs, LocalRecognitionsThatQueueEndWithinTheirTimeInTheEnginesWords) {
  Home home("qbl-outside-queue", J{{"engine", "local"}});
  home.with_model();
  ASSERT_NE(home.start({"QBL_LLAMA_SERVER=" + STUB, "QBL_LLAMA_STUB_MODE=endless"}), 0)
      << home.log();
  std::vector<std::future<Reply>> calls;
  for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    calls.push_back(
        std::async(std::launch::async, [&home, from] { return recognize(home.port(), from); }));
  const std::set<std::string> local = {"识别失败：本地识别服务太久没有给出结果",
                                       "识别失败：本地识别正忙，前面的公式还没有认完"};
  for (auto &call : calls) {
    const Reply r = call.get();
    ASSERT_NE(r.status, 0) << "no answer";
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_EQ(r.code(), "no_engine") << r.body;
    EXPECT_EQ(local.count(r.j().value("error", "")), 1u) << r.body;
  }
}

// A full disk under the data folder: the archive that cannot be written is told as a full disk
// in the program's words, and leaves nothing behind; with room again it is written.
TEST(OutsideInputs, AnArchiveOnAFullDiskSaysTheDiskIsFull) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-outside-fulldisk");
  if (!qbl::smalldisk::can_mount_a_disk(home))
    GTEST_SKIP() << "this machine lets no test mount a small disk of its own";
  auto [program, port, folder] = qbl::smalldisk::start_on_small_disk(home, "");
  ASSERT_NE(port, 0) << slurp(home / "stdout.txt");
  qbl::smalldisk::fill(folder, 0);
  const Reply full =
      qbl::formulainputs::call(port, "POST", "/api/diag/export", "{}", "127.0.0.1", "", 120);
  EXPECT_EQ(full.status, 500) << full.body;
  EXPECT_EQ(full.code(), "disk_full") << full.body;
  EXPECT_EQ(full.j().value("error", "").rfind("磁盘空间不足：", 0), 0u) << full.body;
  EXPECT_EQ(full.j()["hint"], "清理一些文件腾出空间后再试一次") << full.body;
  for (const auto &e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find("Quorbel诊断_"), std::string::npos) << e.path();
  fs::remove(folder / "filler");
  const Reply room =
      qbl::formulainputs::call(port, "POST", "/api/diag/export", "{}", "127.0.0.1", "", 120);
  EXPECT_EQ(room.status, 200) << room.body;
  program.terminate();
  program.wait(60);
  if (!::testing::Test::HasFailure())
    fs::remove_all(home);
}

// What stands at the download's part path and is no file of its own (a FIFO, a folder, a link
// to a device or to a file of the user's, a second name of the user's file, a device) is set
// aside, never waited on or written into, and the model is downloaded whole beside it.
TEST(OutsideInputs, AModelDownloadSetsAsideWhatIsNoFileOfItsOwnAtItsPartPath) {
  Home home("qbl-outside-part");
  const fs::path files = home.path() / "files", models = home.path() / "models" / "glm-ocr";
  fs::create_directories(files);
  const std::string model(300000, 'm'), proj(120000, 'p');
  std::ofstream(files / "GLM-OCR-Q8_0.gguf") << model;
  std::ofstream(files / "mmproj-GLM-OCR-Q8_0.gguf") << proj;
  const auto entry = [&](const char *name, std::size_t size) {
    return J{{"name", name},
             {"size", size},
             {"sha256", qbl::weightpull::_sha256((files / name).string())}};
  };
  const J list = J::array(
      {entry("mmproj-GLM-OCR-Q8_0.gguf", proj.size()), entry("GLM-OCR-Q8_0.gguf", model.size())});
  qbl::testing_support::StubService server("file_server", std::vector<std::string>{files.string()});
  const J sources = J::array({{{"label", "本地"}, {"pattern", server.url("/ok/{name}")}}});
  ASSERT_NE(home.start({"QBL_LLAMA_SERVER=" + STUB, "QBL_MODEL_FILES=" + list.dump(),
                        "QBL_MODEL_SOURCES=" + sources.dump()}),
            0)
      << home.log();

  const fs::path users = home.path() / "notes.txt";
  const std::string notes = "the user's 18 bytes";
  struct Case {
    const char *what;
    std::function<bool(const fs::path &)> make; // false: this machine cannot make it
    fs::file_type type;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path &p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       fs::file_type::fifo},
      {"a folder", [](const fs::path &p) { return fs::create_directory(p); },
       fs::file_type::directory},
      {"a link to /dev/zero",
       [](const fs::path &p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       fs::file_type::symlink},
      {"a link to a file of the user's",
       [&](const fs::path &p) { return ::symlink(users.c_str(), p.c_str()) == 0; },
       fs::file_type::symlink},
      {"another name of a file of the user's",
       [&](const fs::path &p) { return ::link(users.c_str(), p.c_str()) == 0; },
       fs::file_type::regular},
      {"a device",
       [](const fs::path &p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       fs::file_type::character},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(users, std::ios::binary | std::ios::trunc) << notes.substr(0, 18);
    fs::remove_all(models);
    fs::create_directories(models);
    const fs::path part = models / "mmproj-GLM-OCR-Q8_0.gguf.part";
    if (!c.make(part)) {
      std::printf("%s: this machine cannot make one; not tried\n", c.what);
      continue;
    }
    ASSERT_EQ(home.ask("POST", "/api/local_model/download").status, 200);
    J last;
    for (int i = 0; i < 600; ++i) {
      last = home.ask("GET", "/api/local_model/status").j();
      const std::string state = last["download"].value("state", "");
      if (state != "downloading" && state != "verifying")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(last["download"]["state"], "done") << last;
    EXPECT_EQ(last["local"]["model"], true) << last;
    EXPECT_EQ(slurp(models / "mmproj-GLM-OCR-Q8_0.gguf"), proj);
    EXPECT_EQ(slurp(models / "GLM-OCR-Q8_0.gguf"), model);
    EXPECT_EQ(slurp(users), notes.substr(0, 18)) << "the user's file was written";
    std::size_t aside = 0;
    for (const auto &e : fs::directory_iterator(models))
      aside +=
          e.path().filename().string().rfind("mmproj-GLM-OCR-Q8_0.gguf.part.unreadable-", 0) == 0 &&
          e.symlink_status().type() == c.type;
    EXPECT_EQ(aside, 1u);
  }
}

// A folder where the log's lock goes: it is set aside and the lock made a file, and the program
// writes its log under that lock, as the snip process does.
TEST(OutsideInputs, TheLogsLockIsAFileOfItsOwnWhateverStoodThere) {
  Home home("qbl-outside-loglock");
  const fs::path lock = home.path() / "logs" / ".quorbel.log.lock";
  fs::create_directories(lock / "inside");
  ASSERT_NE(home.start(), 0) << home.log();
  ASSERT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
  std::size_t aside = 0;
  for (const auto &e : fs::directory_iterator(home.path() / "logs"))
    aside += e.path().filename().string().rfind(".quorbel.log.lock.unreadable-", 0) == 0 &&
             fs::exists(e.path() / "inside");
  EXPECT_EQ(aside, 1u);

  // While another process holds the lock, the archive's log line waits for it, and its reply.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto exported =
      std::async(std::launch::async, [&home] { return home.ask("POST", "/api/diag/export"); });
  EXPECT_EQ(exported.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  EXPECT_EQ(exported.get().status, 200);
  EXPECT_NE(home.log().find("诊断包已导出"), std::string::npos);
}

namespace {

std::string encoded(const std::string &text, bool upper) {
  static const char *HEX[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (unsigned char c : text)
    out += std::string("%") + HEX[upper][c >> 4] + HEX[upper][c & 15];
  return out;
}

// Where a member shows any eight bytes of the secret in a row, or the room as the relay's status
// masks it; "" when it shows none.
std::string shown_part(const std::string &data, const std::string &secret) {
  for (std::size_t at = 0; at + 8 <= secret.size(); ++at)
    if (const auto found = data.find(secret.substr(at, 8)); found != std::string::npos)
      return data.substr(found > 40 ? found - 40 : 0, 100);
  if (const auto found = data.find(secret.substr(0, 4) + "****"); found != std::string::npos)
    return data.substr(found > 40 ? found - 40 : 0, 100);
  return "";
}

} // namespace

// Relay addresses the relay takes with a second key, or refuses but the settings keep (an upper
// "R", the room before another segment, an encoded slash), old logs that wrote the room and
// the keys in their forms, and an event-log query cut at its bound inside the pairing token: no
// member of the archive shows any part of the token, a key or the room.
TEST(OutsideInputs, NoArchiveMemberShowsAnyPartOfATokenKeyOrRoom) {
  const std::string room = "Qz7RoomXy42", k1 = "K1eyAlphaQwErTyUiOp", k2 = "K2eyBravoZxCvBnMlKj";
  const std::string base = "https://127.0.0.1:9";
  const std::string addresses[] = {
      base + "/r/" + room + "?pc_key=" + k1 + "&pc_key=" + k2,
      base + "/R/" + room + "#pc=" + k1 + "&pc_key=" + k2,
      base + "/r/" + room + "/api#pc=" + k1 + "?PC_KEY=" + encoded(k2, true),
      base + "/r%2F" + room + "#pc=" + k1 + "&pc_key=" + encoded(k2, false),
  };
  for (const std::string &address : addresses) {
    SCOPED_TRACE(address);
    Home home("qbl-outside-masks", J{{"relay_url", address}});
    const fs::path logs = home.path() / "logs";
    std::ofstream(logs / "quorbel.log.1")
        << "2026-01-01 10:00:00,000 INFO [main] qbl.relay: 中继 " << address << "\r\n"
        << "room " << room << " /r/" << encoded(room, true) << " " << encoded(room, false)
        << " key " << k1 << " pc_key=" << k2 << " " << encoded(k2, true) << "\r\n";
    std::ofstream(logs / "crash.log") << "old stack with pc_key=" << k2 << " in " << room << "\r\n";
    // the query's first megabyte ends thirty digits into the pairing token
    const fs::path events = home.path() / "events.txt";
    {
      std::ofstream out(events, std::ios::binary);
      const std::string head = "2026-12-01 10:00:00 [1000] Quorbel.exe ";
      out << head << std::string((1u << 20) - 30 - head.size(), 'z') << TOKEN << " key " << k2
          << "\r\n";
    }
    const char *path = std::getenv("PATH");
    ASSERT_NE(home.start({"PATH=" + std::string(QBL_BINARY_DIR) +
                              "/tools/powershell-stub:" + (path ? path : "/usr/bin:/bin"),
                          "QBL_SIM_EVENT_LOG=1", "QBL_POWERSHELL_OUT=" + events.string()}),
              0)
        << home.log();
    const Reply r = home.ask("POST", "/api/diag/export");
    ASSERT_EQ(r.status, 200) << r.body;
    qbl::zipfile::Reader zip(r.j()["path"].get<std::string>());
    std::set<std::string> names;
    for (std::size_t i = 0; i < zip.size(); ++i) {
      const std::string data = zip.read(i);
      names.insert(zip.name(i));
      for (const std::string &secret : {TOKEN, room, k1, k2})
        EXPECT_EQ(shown_part(data, secret), "") << zip.name(i) << " shows part of " << secret;
      if (zip.name(i) == "windows_crashes.txt") {
        EXPECT_NE(data.find("zzz***\n……事件日志的结果超过 1 MB"), std::string::npos)
            << data.substr(data.size() > 200 ? data.size() - 200 : 0);
      }
    }
    EXPECT_EQ(names.count("logs/quorbel.log.1"), 1u);
    EXPECT_EQ(names.count("logs/crash.log"), 1u);
  }
}
