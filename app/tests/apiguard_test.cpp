// The guard, the idempotent-write store and the failure replies over a real loopback server;
// 127.0.0.2 plays the LAN caller.
#include "app/apiguard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/tests/raw_http.h"
#include "foundation/userfaults.h"

using namespace qbl;
using httpapp::App;
using httpapp::Call;
using J = nlohmann::ordered_json;

namespace {

using qbl::testhttp::raw;
using qbl::testhttp::Reply;

// Builds the request as raw text so that tests control Host, Origin and blanks exactly. Each line
// in extra must end with its own CRLF, because Content-Length is appended right behind it.
std::string req(const std::string &method, const std::string &path, const std::string &extra = {},
                const std::string &body = {}, const std::string &host = "127.0.0.1") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string TOKEN = std::string(64, 'a');

// Runs a real server on loopback with the guard installed and stub handlers behind it. runs counts
// handler executions, which is how the tests tell a replayed reply from a second run.
class Guarded : public ::testing::Test {
protected:
  void SetUp() override {
    apiguard::Deps d;
    d.pair_token = [] { return TOKEN; };
    d.mirror_enabled = [this] { return mirror.load(); };
    // The guard is built before the server exists, so the port is looked up at the time of the
    // call and is 0 until then.
    d.port = [this] { return server ? server->port() : 0; };
    d.lan_address = [] { return std::string("192.168.1.20"); };
    d.clock = &clock;
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    auto ok = [this](Call &c) {
      ++runs;
      httpapp::reply_json(c.res, J{{"ok", true}, {"path", c.req.path}});
    };
    for (auto name : {"index", "history", "api_text_action", "api_relay_enable", "config_get",
                      "api_ui_state", "recognize_upload", "tablet"})
      try {
        // A name that attach refuses with invalid_argument is passed over, and the loop goes on
        // with the rest.
        app.attach(name, ok);
      } catch (const std::invalid_argument &) {
      }
    app.attach("insert_ppt", [this](Call &c) {
      // Counted before the hold and before the failure, so a test can see that a run has started,
      // and a failed run counts too.
      ++runs;
      if (hold) {
        std::unique_lock l(mu);
        cv.wait(l, [this] { return !hold; });
      }
      if (fail_insert)
        throw userfaults::NotReady("没有找到可插入的 PPT 编辑窗口", "hint", "no_ppt_view");
      httpapp::reply_json(c.res, J{{"ok", true}, {"n", runs.load()}});
    });
    // A reply that is not JSON, for the test of repeats whose first reply is not stored.
    app.attach("copy_latex", [](Call &c) { c.res.set_content("plain", "text/plain"); });
    server = std::make_unique<httpapp::Server>(app);
    // Port 0 lets the system choose a free port; p() reports it.
    server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override { server->stop(); }
  int p() const { return server->port(); }

  clock::FakeClock clock;
  std::atomic<bool> mirror{true};
  std::atomic<int> runs{0};
  std::atomic<bool> hold{false}, fail_insert{false};
  std::mutex mu;
  std::condition_variable cv;
  App app;
  std::unique_ptr<apiguard::Guard> guard;
  // Declared last and so destroyed first: the server goes before the guard, the app and the clock
  // it works with.
  std::unique_ptr<httpapp::Server> server;
};

constexpr const char *LAN = "127.0.0.2";

TEST_F(Guarded, LanCallerNeedsTheTokenFromHeaderOrQuery) {
  EXPECT_EQ(raw(p(), req("GET", "/history"), LAN).code(), "unauthorized");
  EXPECT_EQ(raw(p(), req("GET", "/history"), LAN).status, 401);
  // A refused caller does not count as seen; only the call with the right token below moves the
  // time off 0.
  EXPECT_EQ(guard->lan_seen(), 0.0);
  EXPECT_EQ(raw(p(), req("GET", "/history?token=" + TOKEN), LAN).status, 200);
  EXPECT_EQ(guard->lan_seen(), clock.monotonic());
  // Blanks around the token in the header are dropped before the comparison.
  EXPECT_EQ(raw(p(), req("GET", "/history", "X-QBL-Token:  " + TOKEN + " \r\n"), LAN).status, 200);
  EXPECT_EQ(raw(p(), req("GET", "/history", "X-QBL-Token:   \r\n"), LAN).code(), "unauthorized");
  // A header of blanks is a wrong token, even beside a right one in the query.
  EXPECT_EQ(raw(p(), req("GET", "/history?token=" + TOKEN, "X-QBL-Token:   \r\n"), LAN).code(),
            "unauthorized");
  // 65 characters that begin with the right 64 are refused, so the comparison covers the whole
  // text and not a prefix.
  EXPECT_EQ(raw(p(), req("GET", "/history", "X-QBL-Token: " + TOKEN + "b\r\n"), LAN).code(),
            "unauthorized");
  // An unknown path gets the token refusal, not a not-found reply.
  EXPECT_EQ(raw(p(), req("GET", "/no/such/path"), LAN).status, 401);
  EXPECT_EQ(raw(p(), req("GET", "/no/such/path?token=" + TOKEN), LAN).code(), "not_found");
}

TEST_F(Guarded, PublicPagesLoopbackOnlyAndMirrorGate) {
  // A public page opens even with a wrong token, and such a visit does not count as a tablet seen.
  EXPECT_EQ(raw(p(), req("GET", "/tablet?token=wrong"), LAN).status, 200);
  EXPECT_EQ(guard->lan_seen(), 0.0);
  // The right token does not help here: the path is for loopback callers alone.
  auto r = raw(p(), req("GET", "/api/ui_state?token=" + TOKEN), LAN);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "loopback_only");
  EXPECT_EQ(r.j()["error"], "这个操作只能在电脑本机进行");
  // Cross-site comes before the loopback test.
  EXPECT_EQ(raw(p(), req("POST", "/config", "Sec-Fetch-Site: cross-site\r\n"), LAN).code(),
            "cross_site");
  mirror = false;
  auto t = "?token=" + TOKEN;
  EXPECT_EQ(raw(p(), req("POST", "/recognize" + t), LAN).code(), "mirror_off");
  EXPECT_EQ(raw(p(), req("GET", "/api/doc/model" + t), LAN).code(), "mirror_off");
  // Each call with the right token up to here was refused, by the loopback rule or the mirror
  // gate, yet the token check still marked the LAN as seen.
  EXPECT_NE(guard->lan_seen(), 0.0);
  // Typed formulas do not depend on the mirror switch.
  EXPECT_EQ(raw(p(), req("POST", "/api/text_action" + t), LAN).status, 200);
  // Loopback callers meet neither the token nor the gate.
  EXPECT_EQ(raw(p(), req("POST", "/recognize")).status, 200);
  EXPECT_EQ(raw(p(), req("GET", "/api/ui_state")).status, 200);
}

TEST_F(Guarded, CrossSiteWritesAndForeignHostsAreRefused) {
  // One request per row with the status it must get. Port 52700 is written into the headers and
  // need not be the bound one: an Origin agreeing with the request's own Host passes, but
  // agreement does not help when the Host is a foreign name.
  struct Case {
    std::string method, path, headers, host;
    int status;
  } cases[] = {
      {"POST", "/api/relay/enable", "", "127.0.0.1", 200},
      {"POST", "/api/relay/enable", "Sec-Fetch-Site: same-site\r\n", "127.0.0.1", 403},
      {"POST", "/api/relay/enable", "Sec-Fetch-Site: none\r\nOrigin: http://evil.example\r\n",
       "127.0.0.1", 403},
      {"POST", "/api/relay/enable", "Origin:  HTTP://LOCALHOST:" + std::to_string(p()) + " \r\n",
       "127.0.0.1", 200},
      {"POST", "/api/relay/enable", "Origin: http://127.0.0.1:52700\r\n", "127.0.0.1:52700", 200},
      {"POST", "/api/relay/enable", "Origin: http://localhost\r\n", "localhost", 200},
      // Every write from a loopback caller, not only the loopback-only paths.
      {"POST", "/insert", "Origin: http://evil.example\r\n", "127.0.0.1", 403},
      {"POST", "/insert", "Sec-Fetch-Site: cross-site\r\n", "127.0.0.1", 403},
      // A GET is never tested for cross-site headers.
      {"GET", "/api/ui_state", "Sec-Fetch-Site: cross-site\r\n", "127.0.0.1", 200},
      // DNS rebinding: a foreign name resolved to 127.0.0.1 reads nothing.
      {"GET", "/", "", "evil.example:" + std::to_string(p()), 403},
      {"POST", "/api/relay/enable", "Origin: http://evil.example:52700\r\n", "evil.example:52700",
       403},
      {"GET", "/", "", "192.168.1.20:52700", 200},
      {"GET", "/", "", "[::1]:8080", 200},
      // A Host is a name or an address literal and a port of digits, nothing more.
      {"GET", "/", "", "127.0.0.1:" + std::to_string(p()) + "@evil.example", 403},
      {"GET", "/", "", "127.0.0.1:evil.example", 403},
      {"GET", "/", "", "[::1]evil.example", 403},
      {"GET", "/", "", "localhost:", 403},
      {"POST", "/api/relay/enable", "Origin: http://127.0.0.1:1@evil.example\r\n",
       "127.0.0.1:1@evil.example", 403},
  };
  for (const auto &c : cases) {
    auto r = raw(p(), req(c.method, c.path, c.headers, {}, c.host));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.headers << c.host;
    // The code is checked as well, so a 403 given for another reason does not pass for the
    // cross-site refusal.
    if (c.status == 403) {
      EXPECT_EQ(r.code(), "cross_site");
    }
  }
}

TEST_F(Guarded, RepeatedWriteIsReplayedAndRunsOnce) {
  auto post = [&](const std::string &id, const char *from = "127.0.0.1") {
    return raw(p(), req("POST", "/insert", "X-QBL-Request-Id: " + id + "\r\n"), from);
  };
  // The second id carries blanks around it and must still match, so the handler runs once and only
  // the second reply has the replay header.
  auto a = post("r1");
  auto b = post("  r1 ");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(b.head.find("X-QBL-Replayed: 1") != std::string::npos, true);
  EXPECT_EQ(a.head.find("X-QBL-Replayed"), std::string::npos);
  // The same id from another link (a tablet resending through the relay after Wi-Fi) or on
  // another idempotent path is the same request: it gets the first reply.
  auto lan = raw(p(), req("POST", "/insert?token=" + TOKEN, "X-QBL-Request-Id: r1\r\n"), LAN);
  EXPECT_EQ(lan.body, a.body);
  EXPECT_NE(lan.head.find("X-QBL-Replayed: 1"), std::string::npos);
  // This path's own handler would answer "plain"; getting the insertion's body shows that the
  // store is keyed by id, not by path.
  EXPECT_EQ(raw(p(), req("POST", "/copy_latex", "X-QBL-Request-Id: r1\r\n")).body, a.body);
  EXPECT_EQ(runs, 1);
  // Ids agreeing in their first 128 characters are one request.
  post(std::string(128, 'x') + "1");
  // Both ids have 129 characters and differ in the last, so cut to 128 they are equal: runs goes
  // from 1 to 2, not 3.
  post(std::string(128, 'x') + "2");
  EXPECT_EQ(runs, 2);
  // After the time to live the id runs again.
  clock.advance(60.5);
  // The fake clock has moved 60.5 s, past the life of the entry, so the same id runs the handler
  // again and runs becomes 3.
  post("r1");
  EXPECT_EQ(runs, 3);
  // Failures are stored and replayed with their status.
  fail_insert = true;
  auto f1 = post("f");
  // The repeat gets the 409 and its body from the store; runs went from 3 to 4 for the first
  // failure alone.
  auto f2 = post("f");
  EXPECT_EQ(f1.status, 409);
  EXPECT_EQ(f2.status, 409);
  EXPECT_EQ(f1.body, f2.body);
  EXPECT_EQ(runs, 4);
  // No header, a blank one, or a guard refusal leaves no trace.
  auto before = guard->idempotent_entries();
  raw(p(), req("POST", "/insert", "X-QBL-Request-Id:   \r\n"));
  // A caller without a token is refused before the id is looked at, so "z" takes no entry.
  raw(p(), req("POST", "/insert", "X-QBL-Request-Id: z\r\n"), LAN);
  EXPECT_EQ(guard->idempotent_entries(), before);
}

TEST_F(Guarded, FiftyThreadsWithOneIdRunTheHandlerOnce) {
  // Set before any thread starts, so the first run surely stops inside the handler while other
  // requests come in.
  hold = true;
  std::vector<std::thread> ts;
  // Sized in advance: every thread writes its own element, so the vector needs no lock.
  std::vector<Reply> out(50);
  for (int i = 0; i < 50; ++i)
    ts.emplace_back(
        [&, i] { out[i] = raw(p(), req("POST", "/insert", "X-QBL-Request-Id: same\r\n")); });
  // Let the first run end once it started; the others wait on it.
  while (runs.load() == 0)
    std::this_thread::yield();
  {
    // The flag changes under the mutex, since a change between the handler's test and its sleep
    // could otherwise miss the wake-up.
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(runs, 1);
  int replayed = 0;
  for (const auto &r : out) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, out[0].body);
    replayed += r.head.find("X-QBL-Replayed: 1") != std::string::npos;
  }
  // 50 requests less the one that ran. A request arriving after that run ended is replayed as
  // well, so the count does not hang on timing.
  EXPECT_EQ(replayed, 49);
}

TEST_F(Guarded, RepeatOfAnUnstoredReplyIsDuplicateInFlight) {
  // The plain-text reply is not kept, but its id stays known: the repeat has nothing to replay and
  // gets 503 in place of another run.
  raw(p(), req("POST", "/copy_latex", "X-QBL-Request-Id: t\r\n"));
  auto r = raw(p(), req("POST", "/copy_latex", "X-QBL-Request-Id: t\r\n"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.code(), "duplicate_in_flight");
  EXPECT_EQ(r.j()["error"], "同一个请求还在处理中");
}

TEST(ErrorPayload, PrefixExtraAndLegacyTexts) {
  auto nr = std::make_exception_ptr(userfaults::NotReady("M", "H", "no_lan"));
  // Failed wraps the NotReady: status, hint and code come from the inner fault, the prefix goes
  // before its message, and the extra fields join the body.
  auto p = apiguard::_error_payload(std::make_exception_ptr(
      apiguard::Failed(nr, "识别失败：", J{{"latex", "x^2"}, {"engine", "本地"}})));
  EXPECT_EQ(p.status, 409);
  EXPECT_EQ(p.body["error"], "识别失败：M");
  EXPECT_EQ(p.body["hint"], "H");
  EXPECT_EQ(p.body["code"], "no_lan");
  EXPECT_EQ(p.body["latex"], "x^2");
  EXPECT_FALSE(p.body.contains("status"));
  // Plain exceptions are sorted by their text, whatever its case. The first row names both
  // programs and must give no_ppt, so PowerPoint goes before Word; the last row shows that "word"
  // alone is not enough.
  struct Case {
    const char *text, *code;
    int status;
  } cases[] = {{"PowerPoint and Word failed", "no_ppt", 409},
               {"could not reach the ACTIVE word window", "no_word", 409},
               {"LaTeX Is Empty", "empty_latex", 400},
               {"No module named 'pix2tex'", "no_local_engine", 500},
               {"a word of no interest", "internal", 500}};
  for (const auto &c : cases) {
    auto q = apiguard::_error_payload(std::make_exception_ptr(std::runtime_error(c.text)));
    EXPECT_EQ(q.body["code"], c.code) << c.text;
    EXPECT_EQ(q.status, c.status) << c.text;
  }
  EXPECT_TRUE(apiguard::is_expected_code("cross_site"));
  EXPECT_FALSE(apiguard::is_expected_code("no_lan"));
}

TEST(JsonBody, OnlyAJsonObjectCounts) {
  // Builds the request by hand and calls the reader directly, so no server is involved. An empty
  // type leaves the header out.
  auto make = [](std::string type, std::string body) {
    httplib::Request r;
    if (!type.empty())
      r.headers.emplace("Content-Type", type);
    r.body = std::move(body);
    return apiguard::_json_body(r);
  };
  EXPECT_EQ(make("", ""), J::object());
  EXPECT_EQ(make("application/x-www-form-urlencoded", "a=1"), J::object());
  EXPECT_EQ(make("application/json", "{bad"), J::object());
  EXPECT_EQ(make("application/json", "[1]"), J::object());
  EXPECT_EQ(make("application/json; charset=utf-8", R"({"a":1})")["a"], 1);
  // Nested past the limit: refused as bad input, never built.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  try {
    make("application/json", R"({"a":)" + deep + "}");
    ADD_FAILURE() << "a deep value was read";
  } catch (const userfaults::BadInput &e) {
    EXPECT_EQ(e.code(), "bad_input");
  }
  // Brackets inside a string are no nesting, so 100 of them pass through unchanged.
  EXPECT_EQ(make("application/json", R"({"s":")" + std::string(100, '[') + R"("})")["s"],
            std::string(100, '['));
}

} // namespace
