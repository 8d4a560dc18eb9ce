// The relay client against our relay stub (a child process) and a recording local API, both on
// loopback.
#include <arpa/inet.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/config.h"
#include "foundation/tests/log_lines.h"
#include "links/tunnelpeer.h"
#include "support/base64.h"
#include "support/http.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace qbl::tunnelpeer;
using qbl::json::Json;
using LogWatch = qbl::testing_support::LoggerLines;

namespace {

// Both values are searched for in the captured log further down, so they must not occur there by
// chance as part of another message.
const std::string KEY = "SeCrEtPcKeY_0123456789";
const std::string ROOM = "classroom42";
const std::string ADDRESS = "https://relay.test/quorbel/r/" + ROOM + "#pc=" + KEY;

// The relay stub as a child process; it tells its port through a FIFO once it listens.
class RelayStub {
public:
  // Returns once the stub has written its port, so a test can send control requests right away.
  // The FIFO must exist before the child starts, because its path is handed over as an argument.
  explicit RelayStub(const fs::path &dir) {
    const fs::path fifo = dir / "relay.ready";
    ::mkfifo(fifo.c_str(), 0600);
    qbl::process::Spec spec;
    spec.argv = {QBL_BINARY_DIR "/bin/relay_stub", "--ready-fifo", fifo.string()};
    spec.output = qbl::process::Output::Discard;
    child_.emplace(spec);
    // Opening a FIFO for reading blocks until a writer opens it, so the child must already be
    // running here. This wait replaces polling for the port.
    std::ifstream ready(fifo);
    ready >> port;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void poll(const Json &replies) { control("/_control/poll", replies); }
  void result(const Json &replies) { control("/_control/result", replies); }
  void hold(double seconds) { control("/_control/hold", Json{{"seconds", seconds}}); }
  Json requests() const { return Json::parse(qbl::http::get(base() + "/_control/requests").body); }
  int port = 0;

private:
  // ASSERT_EQ needs a function returning void, and on failure it leaves this function alone, not
  // the test that called it.
  void control(const std::string &path, const Json &body) {
    ASSERT_EQ(qbl::http::post_json(base() + path, body).status, 200);
  }
  std::optional<qbl::process::Child> child_;
};

// The local API: records every request and answers what the test scripts.
class LocalApi {
public:
  struct Seen {
    std::string method, path, content_type, body;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>>
        parts; // name, file, type, data
    std::string header_token, header_request_id;
  };
  LocalApi() {
    // Runs on the server's threads while the test thread reads and scripts, so the record and the
    // reply fields are touched under the mutex.
    auto handler = [this](const httplib::Request &req, httplib::Response &res) {
      Seen s{req.method,
             req.path,
             req.get_header_value("Content-Type"),
             req.body,
             {},
             req.get_header_value("X-QBL-Token"),
             req.get_header_value("X-QBL-Request-Id")};
      for (const auto &[name, file] : req.files)
        s.parts.emplace_back(name, file.filename, file.content_type, file.content);
      std::lock_guard lock(mu);
      seen.push_back(s);
      res.status = reply_status;
      res.set_content(reply_body, reply_type);
    };
    for (const char *path : {"/api/mobile_action", "/api/text_action", "/api/photo/detect",
                             "/api/photo/recognize", "/api/photo/insert"})
      server.Post(path, handler);
    server.Get("/api/info", handler);
    // The system picks a free port, so no fixed number can clash. Binding comes before the thread
    // starts, which makes the port known as soon as the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running())
      std::this_thread::yield(); // so stop() cannot come first
  }
  ~LocalApi() {
    // stop() makes listen_after_bind return; joining first would wait for ever.
    server.stop();
    thread.join();
  }
  // Hands over the requests and empties the record in one step, so each call reports just what
  // arrived since the last one.
  std::vector<Seen> taken() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu);
    reply_status = status;
    reply_body = std::move(body);
    reply_type = std::move(type);
  }
  int port = 0;

private:
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  std::vector<Seen> seen;
  int reply_status = 200;
  std::string reply_body = R"({"ok": true, "latex": "x^2"})";
  std::string reply_type = "application/json";
};

class Relay : public ::testing::Test {
protected:
  // The relay module keeps its state for the whole process, so each test resets it and starts with
  // an empty settings directory named after the process id.
  void SetUp() override {
    home = fs::temp_directory_path() / ("qbl-relay-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("QBL_HOME", home.c_str(), 1);
    _reset();
  }
  void TearDown() override {
    // The relay thread is stopped before the hooks are dropped, because hooks set by the tests
    // capture this fixture and the thread may be calling them.
    stop();
    _set_hooks({});
    fs::remove_all(home);
  }
  // The loop reads the settings again in each round, so a change made while it is parked takes
  // effect once it is woken.
  void set_address(const std::string &address) { qbl::config::save(Json{{"relay_url", address}}); }

  // Drives the loop: each wait it asks for is recorded with the status at that moment; after
  // `rounds` waits the loop parks on the wake event until kicked or stopped.
  void drive(RelayStub &relay, size_t rounds) {
    Hooks h;
    // 0.5 makes the jitter factor exactly 0.8 + 0.4 * 0.5 = 1, so waits can be compared with 5,
    // 10, 20 and so on.
    h.rng = [] { return 0.5; };
    h.remote_url = [base = relay.base()](const std::string &url) {
      return base + url.substr(std::string("https://relay.test").size());
    };
    // Runs on the relay thread. The seconds asked for are recorded, and the value returned is what
    // the loop really sleeps: 0 keeps it running, 600 parks it. With three rounds allowed, the
    // third wait is the one that parks.
    h.wait = [this](double seconds) {
      std::lock_guard lock(mu);
      waits.emplace_back(seconds, status());
      cv.notify_all();
      return waits.size() >= allowed ? 600.0 : 0.0;
    };
    // Copied at this moment, so a test that wants another poll timeout must set the field before
    // calling drive.
    h.poll_timeout = poll_timeout;
    allowed = rounds;
    _set_hooks(h);
  }
  // After this returns for the last allowed round the loop is parked, so the test may read the
  // recorded waits without taking the mutex.
  void wait_rounds(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits.size() >= n; });
  }
  // The number is the total since the start of the test, not an addition: after drive(relay, 1),
  // allow(3) gives two more rounds. The new limit is stored before the kick, so the woken loop
  // sees it.
  void allow(size_t rounds) {
    {
      std::lock_guard lock(mu);
      allowed = rounds;
    }
    kick();
  }

  fs::path home;
  std::mutex mu;
  std::condition_variable cv;
  // Seconds the loop asked for, with the status at that moment. Written by the relay thread under
  // the mutex.
  std::vector<std::pair<double, RelayStatus>> waits;
  size_t allowed = 0;
  std::optional<Timeouts> poll_timeout;
};

// A successful poll reply; a null task means that there is nothing to do.
Json ok_poll(const Json &task) {
  return Json{{"status", 200}, {"json", {{"ok", true}, {"task", task}}}};
}

} // namespace

// Calls the task function directly, with neither relay nor thread, and compares what the local API
// received with the route, form parts or JSON body expected for each task type.
TEST_F(Relay, TasksOfEveryTypeReachTheirLocalRoute) {
  LocalApi api;
  LogWatch watch("qbl.relay");
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  const std::string b64 = qbl::base64::encode(png);
  // A line break after the fifth character stands for wrapped Base64, which the lenient decoder
  // must skip without harming the image.
  const std::string wrapped = b64.substr(0, 5) + "\n" + b64.substr(5);

  struct Case {
    Json task;
    std::string method, path;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> parts;
    std::string body; // JSON body, for JSON routes
  } cases[] = {
      {{{"type", "mobile_action"}, {"image_b64", wrapped}},
       "POST",
       "/api/mobile_action",
       {{"action", "", "", "recognize"}, {"image", "formula.png", "image/png", png}},
       ""},
      {{{"type", "mobile_action"}, {"action", "ppt"}},
       "POST",
       "/api/mobile_action",
       {{"action", "", "", "ppt"}, {"image", "formula.png", "image/png", ""}},
       ""},
      {{{"type", "text_action"}, {"action", "word"}},
       "POST",
       "/api/text_action",
       {},
       R"({"action": "word", "latex": ""})"},
      {{{"type", "text_action"}, {"latex", nullptr}},
       "POST",
       "/api/text_action",
       {},
       R"({"action": "recognize", "latex": null})"},
      {{{"type", "info"}}, "GET", "/api/info", {}, ""},
      {{{"type", "photo_detect"}, {"image_b64", b64}},
       "POST",
       "/api/photo/detect",
       {{"image", "photo.jpg", "image/jpeg", png}},
       ""},
      {{{"type", "photo_recognize"}, {"image_b64", b64}},
       "POST",
       "/api/photo/recognize",
       {{"boxes", "", "", "[]"}, {"image", "photo.jpg", "image/jpeg", png}},
       ""},
      {{{"type", "photo_recognize"},
        {"image_b64", b64},
        {"boxes", Json::parse("[[0.1, 0.2, 0.3, 0.4]]")}},
       "POST",
       "/api/photo/recognize",
       {{"boxes", "", "", "[[0.1, 0.2, 0.3, 0.4]]"}, {"image", "photo.jpg", "image/jpeg", png}},
       ""},
      {{{"type", "shotplace"}, {"body", {{"slide", 3}}}},
       "POST",
       "/api/photo/insert",
       {},
       R"({"slide": 3})"},
      {{{"type", "shotplace"}, {"body", Json::array({1})}}, "POST", "/api/photo/insert", {}, "{}"},
  };
  for (const auto &c : cases) {
    const Json result = _execute_task(api.port, c.task);
    // The local reply carries no status code of its own, so the HTTP status is appended as its
    // last member.
    EXPECT_EQ(result.dump(), R"({"ok":true,"latex":"x^2","status_code":200})") << c.task.dump();
    const auto seen = api.taken();
    ASSERT_EQ(seen.size(), 1u) << c.task.dump();
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].header_token, "");      // a loopback caller needs no token
    EXPECT_EQ(seen[0].header_request_id, ""); // and relayed writes are never replayed
    // A case fills in the parts or the body according to its route. The info task has neither, so
    // its method and path are what counts.
    if (!c.parts.empty()) {
      // The multipart type ends in a boundary that is made up by the client, so just the beginning
      // is compared.
      EXPECT_EQ(seen[0].content_type.rfind("multipart/form-data", 0), 0u);
      auto parts = seen[0].parts;
      auto want = c.parts;
      // Both lists are sorted because the order in which the server hands out the parts is not
      // what is being tested.
      std::sort(parts.begin(), parts.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(parts, want) << c.task.dump();
    }
    if (!c.body.empty()) {
      EXPECT_EQ(seen[0].content_type, "application/json");
      EXPECT_EQ(seen[0].body, c.body);
    }
  }
  EXPECT_TRUE(watch.lines().empty());
}

// A task that cannot be carried out must still give a result object, since the tablet is waiting
// for an answer.
TEST_F(Relay, UnknownTasksBadImagesAndOddLocalReplies) {
  LocalApi api;
  LogWatch watch("qbl.relay");
  const Json unknown = Json::parse(
      R"({"ok":false,"error":"电脑端不认识这种中继任务","hint":"更新电脑端和平板 App 到匹配的版本","code":"bad_input"})");
  EXPECT_EQ(_execute_task(api.port, {{"type", "format_disk"}}).dump(), unknown.dump());
  // A task without a type is treated like one with an unknown type.
  EXPECT_EQ(_execute_task(api.port, {{"id", 1}}).dump(), unknown.dump());

  // Broken padding, non-ASCII text and a value that is not text at all all get a failure result.
  for (const Json &image : {Json("abc"), Json("abcd\u00e9fgh"), Json(12345), Json::array({1, 2})}) {
    // Decoding happens while the request is being built, so these tasks fail before anything is
    // sent; the check after the loop confirms that the local API saw nothing.
    const Json r = _execute_task(api.port, {{"type", "mobile_action"}, {"image_b64", image}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], "bad_input") << image.dump();
    EXPECT_EQ(r["status"], 400);
  }
  EXPECT_TRUE(api.taken().empty());
  bool warned = false;
  for (const auto &l : watch.lines())
    warned |= l.rfind("WARNING 执行中继任务失败（mobile_action）：", 0) == 0;
  EXPECT_TRUE(warned);

  // A reply that is not JSON becomes the error text, cut to its first 1000 characters, with the
  // HTTP status beside it.
  api.answer(500, std::string(5000, 'h'), "text/html");
  EXPECT_EQ(_execute_task(api.port, {{"type", "info"}}).dump(),
            Json({{"ok", false}, {"error", std::string(1000, 'h')}, {"status_code", 500}}).dump());
  api.answer(200, "[1, 2]");
  EXPECT_EQ(_execute_task(api.port, {{"type", "info"}}).dump(),
            R"({"ok":false,"error":"电脑端返回了意外的内容","status_code":200})");
  // A status code inside the reply wins over the HTTP status: the result keeps 7 although the
  // response was 409.
  api.answer(409, R"({"ok": false, "error": "没打开文档", "status_code": 7})");
  EXPECT_EQ(_execute_task(api.port, {{"type", "info"}}).dump(),
            R"({"ok":false,"error":"没打开文档","status_code":7})");

  // A bound socket that does not listen: connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname then reads the choice back. The socket stays
  // open during the call so that no other program can take the port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  const Json none = _execute_task(ntohs(a.sin_port), {{"type", "info"}});
  ::close(fd);
  EXPECT_EQ(none["code"], "network");
  EXPECT_EQ(none["status"], 503);
}

// Runs the whole path: poll, local request, posted result. Four of the six scripted polls carry a
// task with a usable id, so four results are expected, and the last one is answered with 201 to
// count as refused.
TEST_F(Relay, LoopRelaysTasksAndPostsResultsWithTheKey) {
  RelayStub relay(home);
  LocalApi api;
  LogWatch watch("qbl.relay");
  set_address(ADDRESS);
  relay.hold(0);
  relay.poll(Json::array({
      ok_poll({{"id", "t-1"}, {"type", "text_action"}, {"action", "copy"}, {"latex", "a+b"}}),
      ok_poll({{"id", 7}, {"type", "nonsense"}}),
      ok_poll({{"id", ""}, {"type", "info"}}), // no usable id: dropped
      ok_poll({{"id", 0}, {"type", "info"}}),
      ok_poll({{"id", "t-2"}, {"type", "mobile_action"}, {"image_b64", 42}}),
      ok_poll({{"id", "t-3"}, {"type", "info"}}),
  }));
  relay.result(Json::array({Json{{"status", 200}}, Json{{"status", 200}}, Json{{"status", 200}},
                            Json{{"status", 201}}}));
  // A handled task asks for no wait. The three waits therefore belong to the two dropped tasks and
  // to the first poll after the scripted ones.
  drive(relay, 3);
  start(api.port);
  wait_rounds(3);
  EXPECT_TRUE(stop());

  // Read after the thread has stopped, so no further request can slip in between.
  const Json reqs = relay.requests();
  std::vector<Json> results;
  for (const Json &r : reqs) {
    // The key travels as a header on polls and results alike.
    EXPECT_EQ(r["key"], KEY);
    if (r["method"] == "GET") {
      EXPECT_EQ(r["path"], "/quorbel/api/pc/poll");
      EXPECT_EQ(r["room"], ROOM);
    } else {
      EXPECT_EQ(r["path"], "/quorbel/api/pc/result");
      results.push_back(Json::parse(r["body"].get<std::string>()));
    }
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].dump(),
            Json({{"room", ROOM},
                  {"id", "t-1"},
                  {"result", {{"ok", true}, {"latex", "x^2"}, {"status_code", 200}}},
                  {"pc_key", KEY}})
                .dump());
  // A numeric id is sent back as text.
  EXPECT_EQ(results[1]["id"], "7");
  EXPECT_EQ(results[1]["result"]["error"], "电脑端不认识这种中继任务");
  EXPECT_EQ(results[2]["id"], "t-2");
  EXPECT_EQ(results[2]["result"]["code"], "bad_input");
  EXPECT_EQ(results[3]["id"], "t-3");

  const auto seen = api.taken();
  // Two of the four tasks never reach the local API: the unknown type has no route, and the
  // numeric image is refused before sending.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"action": "copy", "latex": "a+b"})");
  EXPECT_EQ(seen[1].path, "/api/info");

  // Waits: 0.2 after each dropped task, then the failed post shows in the status.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_DOUBLE_EQ(waits[0].first, IDLE_SECONDS);
  EXPECT_DOUBLE_EQ(waits[1].first, IDLE_SECONDS);
  EXPECT_EQ(waits[1].second.state, "online");
  // By the third wait another poll has succeeded, and its plain text has replaced the note about
  // the refused result.
  EXPECT_EQ(waits[2].second.detail, "已连接中继服务器");
  EXPECT_TRUE(watch.has("WARNING 回传结果被拒绝：HTTP 201"));
  EXPECT_TRUE(watch.has("INFO 中继配置：relay.test 房间 clas****"));
  EXPECT_TRUE(watch.has("INFO 中继已连接（房间 clas****）"));
  // The time is compared with itself, so it is left out of the check. The masked room survives the
  // stop.
  EXPECT_EQ(status(), (RelayStatus{"off", "中继已停止", "clas****", status().since}));
  // Neither the key nor the full room may reach the log, at whatever level the lines were written.
  EXPECT_EQ(watch.all().find(KEY), std::string::npos);
  EXPECT_EQ(watch.all().find(ROOM), std::string::npos);
}

// Each scripted reply makes one round and one wait, so reply, reason and delay line up by index.
// The failures count up through all nine bad replies, whatever their kind, until the tenth
// succeeds.
TEST_F(Relay, FailedPollsShowTheirReasonAndBackOff) {
  RelayStub relay(home);
  LogWatch watch("qbl.relay");
  set_address(ADDRESS);
  relay.hold(0);
  relay.poll(Json::array({
      Json{{"status", 403}, {"json", {{"ok", false}}}},
      Json{{"status", 429}, {"body", "slow down"}},
      Json{{"status", 503}, {"json", {{"error", "维护中"}}}},
      Json{{"status", 502}, {"body", "<html>Bad Gateway</html>"}},
      Json{{"status", 200}, {"body", "<html>portal</html>"}},
      // A task nested past the JSON depth limit is refused as unreadable, never built.
      Json{{"status", 200},
           {"body", R"({"ok": true, "task": )" + std::string(100000, '[') +
                        std::string(100000, ']') + "}"}},
      Json{{"status", 200}, {"json", {{"ok", false}}}},
      Json{{"status", 200}, {"json", {{"ok", false}, {"error", "房间已关闭"}}}},
      Json{{"status", 200}, {"json", Json::array()}},
      ok_poll(nullptr),
  }));
  drive(relay, 10);
  // No reply here holds a task, so the local port is never contacted and its number does not
  // matter.
  start(1);
  wait_rounds(10);
  EXPECT_TRUE(stop());
  const std::vector<std::pair<double, std::string>> want = {
      {5, "中继拒绝了电脑端密钥（这个房间已绑定了另一台电脑，或密钥填错了）（5 秒后重试）"},
      {10, "中继限制了请求频率（10 秒后重试）"},
      {20, "中继服务器返回 503：维护中（20 秒后重试）"},
      {40, "中继服务器返回 502（40 秒后重试）"},
      {60, "中继服务器返回了无法解析的内容（60 秒后重试）"},
      {60, "中继服务器返回了无法解析的内容（60 秒后重试）"},
      {60, "中继服务器拒绝了轮询（60 秒后重试）"},
      {60, "房间已关闭（60 秒后重试）"},
      {60, "中继服务器拒绝了轮询（60 秒后重试）"},
      {IDLE_SECONDS, "已连接中继服务器"},
  };
  ASSERT_EQ(waits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(waits[i].first, want[i].first) << i;
    EXPECT_EQ(waits[i].second.detail, want[i].second) << i;
    EXPECT_EQ(waits[i].second.state, i + 1 < want.size() ? "error" : "online");
    EXPECT_EQ(waits[i].second.room_masked, "clas****");
  }
  const auto lines = watch.lines();
  // The first failure of a run is a warning and the rest are debug lines, so a relay that stays
  // down does not flood the log.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string &l) { return l.rfind("WARNING 中继连接失败：", 0) == 0; }),
      1);
  EXPECT_TRUE(watch.has("DEBUG 中继连接仍失败（第 2 次）：中继限制了请求频率"));
  EXPECT_TRUE(watch.has("DEBUG 中继连接仍失败（第 9 次）：中继服务器拒绝了轮询"));
  EXPECT_TRUE(watch.has("INFO 中继已连接（房间 clas****）"));
}

TEST_F(Relay, StalledPollTimesOutAndWrongKeyIsRefused) {
  RelayStub relay(home);
  set_address(ADDRESS);
  relay.hold(0);
  relay.poll(Json::array({Json{{"status", 200}, {"json", {{"ok", true}}}, {"stall", 2.0}}}));
  // The whole reply gets 1 + 0.3 = 1.3 seconds, which is less than the stall of 2.0 scripted
  // above. Set before drive, which copies it.
  poll_timeout = Timeouts{1, 0.3};
  drive(relay, 1);
  start(1);
  wait_rounds(1);
  EXPECT_EQ(waits[0].second.state, "error");
  EXPECT_EQ(waits[0].second.detail.rfind("网络请求超时", 0), 0u) << waits[0].second.detail;

  // Another PC key for the same room: the stub refuses it like the real relay.
  set_address("https://relay.test/quorbel/r/" + ROOM + "#pc=Another_PC_Key_000000");
  allow(2);
  wait_rounds(2);
  // Ten seconds, not five: the public address is the same with the new key, so the count of
  // failures goes on and this is the second.
  EXPECT_EQ(waits[1].second.detail,
            "中继拒绝了电脑端密钥（这个房间已绑定了另一台电脑，或密钥填错了）（10 秒后重试）");
  EXPECT_TRUE(stop());
}

TEST_F(Relay, AddressChangesFollowTheSettings) {
  RelayStub relay(home);
  LogWatch watch("qbl.relay");
  drive(relay, 1);
  start(1);
  // start sets the status itself before the thread runs, so there is no need to wait for a round.
  EXPECT_EQ(status().detail, "未配置中继地址");
  wait_rounds(1);
  EXPECT_DOUBLE_EQ(waits[0].first, NO_URL_SECONDS);
  EXPECT_EQ(waits[0].second.state, "off");

  set_address("http://relay.test/r/" + ROOM + "#pc=" + KEY);
  // Allows two rounds with the same bad address. The warning must still appear once, which the
  // count below checks.
  allow(3);
  wait_rounds(3);
  EXPECT_DOUBLE_EQ(waits[2].first, NO_URL_SECONDS);
  EXPECT_EQ(waits[2].second.detail,
            "中继地址格式不对：中继地址必须以 https:// 开头（不接受 http://）");
  EXPECT_EQ(waits[2].second.state, "error");
  const auto lines = watch.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARNING 中继地址格式不对：中继地址必须以 https:// 开头（不接受 http://）"),
            1);

  relay.hold(0);
  set_address(ADDRESS);
  allow(4);
  wait_rounds(4);
  EXPECT_EQ(waits[3].second.detail, "已连接中继服务器");
  EXPECT_DOUBLE_EQ(waits[3].first, IDLE_SECONDS);

  set_address("");
  allow(5);
  wait_rounds(5);
  // Clearing the address also clears the masked room, whereas an ordinary stop leaves it.
  EXPECT_EQ(waits[4].second, (RelayStatus{"off", "未配置中继地址", "", waits[4].second.since}));
  EXPECT_TRUE(watch.has("INFO 中继地址已清空，停止轮询"));
  EXPECT_TRUE(stop());
  EXPECT_EQ(status().detail, "中继已停止");
}

TEST_F(Relay, StartStopAndReadiness) {
  EXPECT_TRUE(stop()); // before any start
  EXPECT_EQ(status().state, "off");
  EXPECT_EQ(status().detail, "中继已停止");

  set_address(ADDRESS);
  bool asked = false;
  Readiness never;
  // Called on the relay thread. Answering false keeps that thread waiting for readiness, so it
  // makes no poll at all during this test.
  never.ready = [&] {
    std::lock_guard lock(mu);
    asked = true;
    cv.notify_all();
    return false;
  };
  start(1, never);
  // The room is still empty because start knows that an address is set but does not parse it.
  EXPECT_EQ(status(), (RelayStatus{"connecting", "正在启动中继…", "", status().since}));
  start(2); // alive: nothing changes
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  EXPECT_TRUE(stop()); // the readiness wait ends at once: stop also sets the wake event
  EXPECT_EQ(status().detail, "中继已停止");
  EXPECT_EQ(status().to_json().dump().find(KEY), std::string::npos);
}

TEST_F(Relay, StopDuringALongPollGivesUpAfterTheJoinTimeout) {
  RelayStub relay(home);
  LogWatch watch("qbl.relay");
  set_address(ADDRESS);
  relay.hold(1.0); // the poll stays open for a second
  std::mutex polled_mu;
  std::condition_variable polled_cv;
  bool connecting = false;
  Hooks h;
  // Called just before the poll is sent, which tells the test that the round is under way. A stop
  // from here on cannot prevent the request, as a round does not look at the stop event.
  h.remote_url = [&, base = relay.base()](const std::string &url) {
    std::lock_guard lock(polled_mu);
    connecting = true;
    polled_cv.notify_all();
    return base + url.substr(std::string("https://relay.test").size());
  };
  h.wait = [](double) { return 600.0; };
  _set_hooks(h);
  start(1);
  {
    std::unique_lock lock(polled_mu);
    polled_cv.wait(lock, [&] { return connecting; });
  }
  // 50 milliseconds are too short for a poll held open for a second, so the join gives up and
  // reports false.
  EXPECT_FALSE(stop(0.05));
  EXPECT_TRUE(watch.has("DEBUG 中继线程仍在等待服务器响应，进程退出时会自动结束"));
  EXPECT_NE(status().detail, "中继已停止");
  // The thread handle is kept after a failed stop, so a second call can join the same thread.
  EXPECT_TRUE(stop(5.0)); // the round ends when the relay answers, then the loop sees the stop
  EXPECT_EQ(status().detail, "中继已停止");
}

TEST_F(Relay, AResultTheRelayRefusesShowsInTheStatusAndThePollGoesOn) {
  RelayStub relay(home);
  LocalApi api;
  set_address(ADDRESS);
  relay.hold(0);
  relay.poll(Json::array({ok_poll({{"id", "t-9"}, {"type", "info"}})}));
  relay.result(Json::array({Json{{"status", 500}, {"body", "oops"}}}));
  drive(relay, 1);
  // Record the status each time a poll is about to go out.
  std::vector<RelayStatus> before_polls;
  // A fresh set that replaces the hooks drive installed, so the number of rounds given there plays
  // no part.
  Hooks h;
  h.rng = [] { return 0.5; };
  // The list has no lock: the relay thread fills it, and the test reads it after stop has joined
  // that thread.
  h.remote_url = [&, base = relay.base()](const std::string &url) {
    if (url.find("/poll") != std::string::npos)
      before_polls.push_back(status());
    return base + url.substr(std::string("https://relay.test").size());
  };
  h.wait = [this](double seconds) {
    std::lock_guard lock(mu);
    waits.emplace_back(seconds, status());
    cv.notify_all();
    return 600.0;
  };
  _set_hooks(h);
  start(api.port);
  wait_rounds(1);
  EXPECT_TRUE(stop());
  ASSERT_EQ(before_polls.size(), 2u); // the next poll went out at once
  // The state remains online after a refused result, so the next round skips its "connecting" text
  // and the note is still there to be recorded.
  EXPECT_EQ(before_polls[1].state, "online");
  EXPECT_EQ(before_polls[1].detail, "已连接，但上一次回传结果失败（平板那边会显示超时）");
  EXPECT_EQ(waits[0].second.detail, "已连接中继服务器");
}
