// The router over a real loopback server: route table, 404/405/413 replies, hooks, not-built.
#include "app/httpapp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/tests/raw_http.h"
#include "foundation/userfaults.h"
#include "support/tests/threadless.h"

using namespace qbl;
using httpapp::App;
using httpapp::Call;

namespace {

using qbl::testhttp::raw;
using qbl::testhttp::Reply;

// Builds one whole HTTP/1.1 request as text. Content-Length is counted from the body's bytes, so
// an empty body sends 0. Lines in `extra` must carry their own \r\n, because they are pasted
// between the fixed headers. Connection: close has the server end the connection after its reply,
// which is what ends a read up to end of stream.
std::string req(const std::string &method, const std::string &path, const std::string &body = {},
                const std::string &extra = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A test attaches its handlers to `app`, then calls start(), or builds `server` itself when it
// needs its own limits. Members are destroyed in reverse order, so `app` outlives the server that
// was built on it.
class Served : public ::testing::Test {
protected:
  void start() {
    server = std::make_unique<httpapp::Server>(app);
    server->bind("0.0.0.0", port);
    server->start();
  }
  void TearDown() override {
    // The pointer is null when a test never started a server or has already reset it to time the
    // destructor.
    if (server)
      server->stop();
  }
  // The port really in use is asked of the server, since `port` holds the 0 that requested a free
  // one. It needs a live `server`.
  int p() const { return server->port(); }
  App app;
  std::unique_ptr<httpapp::Server> server;
  int port = 0;
};

TEST(RouteTable, HoldsSixtySixRoutesWithTheirMarks) {
  const auto &t = httpapp::ROUTES();
  ASSERT_EQ(t.size(), 66u);
  // Numbers run from 1 without gaps in table order: t[0] is 1 and t[65] is 66. A route inserted in
  // the middle therefore shifts the numbers after it.
  for (std::size_t i = 0; i < t.size(); ++i)
    EXPECT_EQ(t[i].number, int(i) + 1);
  // This count and the 22 paths named below work together: the loop finds a missing path, and the
  // count finds an extra one.
  EXPECT_EQ(httpapp::_LOOPBACK_ONLY().size(), 22u);
  EXPECT_EQ(httpapp::_IDEMPOTENT_PATHS().size(), 19u);
  std::set<std::string_view> loop(httpapp::_LOOPBACK_ONLY().begin(),
                                  httpapp::_LOOPBACK_ONLY().end());
  for (auto path : {"/config",
                    "/test_key",
                    "/pair",
                    "/pair_qr.png",
                    "/recognize_clipboard",
                    "/api/relay_status",
                    "/api/logs/open",
                    "/api/diag/export",
                    "/api/pair_token/regenerate",
                    "/api/mirror_enabled",
                    "/api/ui_state",
                    "/api/window/mode",
                    "/api/local_model/status",
                    "/api/local_model/download",
                    "/api/local_model/cancel",
                    "/api/online_consent",
                    "/api/update/status",
                    "/api/update/check",
                    "/api/update/ack",
                    "/api/open_site",
                    "/api/relay/enable",
                    "/api/relay/disable"})
    EXPECT_TRUE(loop.count(path)) << path;
  // Gating marks agree with the prefix rule, and every poll path is a route marked poll.
  for (const auto &r : t)
    EXPECT_EQ(r.gated, httpapp::is_mirror_gated(r.path)) << r.path;
  // One path can stand in the table under several methods, so the whole table is searched and one
  // row with both the path and the poll mark is enough.
  for (auto poll : httpapp::_POLL_PATHS) {
    bool found = false;
    for (const auto &r : t)
      found |= r.path == poll && r.poll;
    EXPECT_TRUE(found) << poll;
  }
  // The photo routes must stay outside the gating prefix rule, although they share the /api/ start
  // with paths that may be gated.
  for (auto photo : {"/api/photo/detect", "/api/photo/recognize", "/api/photo/insert"})
    EXPECT_FALSE(httpapp::is_mirror_gated(photo));
}

// A misspelt handler name is refused when it is attached, instead of leaving its route without a
// handler until a request finds out.
TEST(RouteTable, AttachingAnUnknownHandlerNameFails) {
  App app;
  EXPECT_THROW(app.attach("no_such_handler", [](Call &) {}), std::invalid_argument);
}

TEST(AccessLogFilter, DropsRecordsNamingAPollPath) {
  httpapp::_NoPollAccessLog f;
  // Logger, level and the other fields are the same in all three records, so the filter's answer
  // can depend on the message alone.
  auto rec = [](std::string m) {
    return logsetup::Record{"qbl.httpd", logsetup::Level::INFO, m, "", 0, ""};
  };
  // The poll path is followed here by a query string and in the next record by a space; both forms
  // must be recognised and dropped.
  EXPECT_FALSE(f.filter(rec("127.0.0.1 \"GET /api/doc/model?revision=12 HTTP/1.1\" 200")));
  EXPECT_FALSE(f.filter(rec("GET /api/ui_state 200")));
  EXPECT_TRUE(f.filter(rec("127.0.0.1 \"POST /insert HTTP/1.1\" 200")));
}

TEST_F(Served, UnknownPathAndWrongMethodGetTheirReplies) {
  // Two handlers share the path /config, so the replies "get" and "set" show that the method takes
  // part in choosing the route.
  app.attach("get_config", [](Call &c) { c.res.set_content("get", "text/plain"); });
  app.attach("set_config", [](Call &c) { c.res.set_content("set", "text/plain"); });
  start();
  EXPECT_EQ(raw(p(), req("GET", "/config")).body, "get");
  EXPECT_EQ(raw(p(), req("POST", "/config", "{}")).body, "set");
  // 404 means that no route has the path, 405 that the path exists under another method. The last
  // case has no handler attached and still gets 405, so the method is judged before a missing
  // handler is reported.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/nope", 404,
       R"({"ok":false,"error":"没有这个接口","hint":"更新平板 App 到和电脑端匹配的版本","code":"not_found"})"},
      {"DELETE", "/config", 405,
       R"({"ok":false,"error":"这个接口不支持该请求方式","hint":"更新平板 App 到和电脑端匹配的版本","code":"method_not_allowed"})"},
      {"GET", "/api/relay/enable", 405,
       R"({"ok":false,"error":"这个接口不支持该请求方式","hint":"更新平板 App 到和电脑端匹配的版本","code":"method_not_allowed"})"},
  };
  for (const auto &c : cases) {
    auto r = raw(p(), req(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_NE(r.head.find("application/json"), std::string::npos);
  }
}

TEST_F(Served, BodyOverTheLimitIsRefusedBeforeTheHandler) {
  // Atomic because a handler runs on a server thread while the test reads the count on its own.
  std::atomic<int> ran{0};
  app.attach("insert_ppt", [&](Call &) { ++ran; });
  start();
  // The body is read and dropped as it arrives, never held whole.
  auto r = raw(p(), req("POST", "/insert", std::string(httpapp::MAX_CONTENT_LENGTH + 1, 'x')));
  // The body is one byte over MAX_CONTENT_LENGTH, the smallest size that must be refused.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            R"({"ok":false,"error":"上传的内容太大（超过 16 MB）","hint":"","code":"too_large"})");
  EXPECT_EQ(ran, 0);
}

TEST_F(Served, RoutesWithoutHandlersAnswerNotBuilt) {
  // All the missing handlers but one are filled with empty ones, so the 501 below can come only
  // from api_info's own gap and the server still starts with it.
  for (const auto &name : app.not_built())
    if (name != "api_info")
      app.attach(name, [](Call &) {});
  start();
  auto r = raw(p(), req("GET", "/api/info"));
  EXPECT_EQ(r.status, 501);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["code"], "not_built");
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(userfaults::_looks_chinese(j["error"].get<std::string>()));
}

TEST_F(Served, HooksRunInOrderAndTheGuardSeesTheRouteAndCaller) {
  // Hooks and handlers write here from server threads, hence the lock in `note`. The final
  // comparison covers both the order of the steps and the steps that must be absent.
  std::vector<std::string> seen;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  };
  // The before hook has three ways out: false lets the request go on, true means the reply is
  // already written and the handler is skipped, and a throw becomes the failure reply.
  app.set_before([&](Call &c) {
    // `route` is null when no path matched, yet the hook still runs, so it must be tested before
    // use. Such a request is noted as "-".
    note("before " + (c.route ? std::string(c.route->handler) : "-") + " " + c.req.remote_addr);
    if (c.route && c.route->access == httpapp::Access::loopback && c.req.remote_addr != "127.0.0.1")
      throw userfaults::Forbidden("这个操作只能在电脑本机进行", "", "loopback_only");
    if (c.req.has_header("X-Stored")) {
      httpapp::reply_json(c.res, {{"ok", true}, {"stored", true}});
      return true;
    }
    return false;
  });
  app.attach("api_doc_image", [&](Call &c) {
    // The key arrives percent-decoded: a request for /api/doc/image/a%20b is noted as "handler a
    // b".
    note("handler " + c.key);
    c.res.set_content("img", "image/png");
  });
  // This note must not appear in the expected list, because the guard throws before the handler's
  // turn.
  app.attach("api_relay_enable", [&](Call &) { note("relay"); });
  app.set_after([&](Call &c) { note("after " + std::to_string(c.res.status)); });
  app.set_teardown([&](Call &) { note("teardown"); });
  start();

  EXPECT_EQ(raw(p(), req("GET", "/api/doc/image/a%20b")).body, "img");
  EXPECT_EQ(raw(p(), req("GET", "/api/doc/image/a", {}, "X-Stored: 1\r\n")).body,
            R"({"ok":true,"stored":true})");
  auto far = raw(p(), req("POST", "/api/relay/enable", "{}"), "127.0.0.2");
  EXPECT_EQ(far.status, 403);
  EXPECT_NE(far.body.find("loopback_only"), std::string::npos);
  // The key covers a single path segment, so a further slash matches no route and ends in 404.
  EXPECT_EQ(raw(p(), req("GET", "/api/doc/image/a/b")).status, 404);
  // After and teardown follow all four requests: the handled one, the one answered by the hook,
  // the refused one and the unmatched one. The status the after hook sees is the final one, 403 or
  // 404 included.
  std::vector<std::string> expected = {"before api_doc_image 127.0.0.1",
                                       "handler a b",
                                       "after 200",
                                       "teardown",
                                       "before api_doc_image 127.0.0.1",
                                       "after 200",
                                       "teardown",
                                       "before api_relay_enable 127.0.0.2",
                                       "after 403",
                                       "teardown",
                                       "before - 127.0.0.1",
                                       "after 404",
                                       "teardown"};
  EXPECT_EQ(seen, expected);
}

TEST_F(Served, FailingHandlersBecomeTheJsonFailureReply) {
  // Three kinds of failure take three ways to a reply: an ordinary exception gives 500, a BadInput
  // gives 400 with its own text, and an HttpError keeps the status it was made with.
  app.attach("history", [](Call &) { throw std::runtime_error("boom"); });
  app.attach("clear_history", [](Call &) { throw userfaults::BadInput("缺少历史记录 ID"); });
  app.attach("delete_history", [](Call &) { throw httpapp::HttpError(415); });
  start();
  auto a = raw(p(), req("GET", "/history"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(nlohmann::json::parse(a.body)["ok"], false);
  auto b = raw(p(), req("POST", "/history/clear"));
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, R"({"ok":false,"error":"缺少历史记录 ID","hint":"","code":"bad_input"})");
  auto c = raw(p(), req("POST", "/history/delete"));
  EXPECT_EQ(c.status, 415);
  EXPECT_EQ(nlohmann::json::parse(c.body)["code"], "unsupported_media_type");
}

TEST_F(Served, LongPollsDoNotStarveOtherRequests) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // `waiting` and `release` are read and written only under `mu`. The waits test them as
  // predicates, so a spurious wake-up changes nothing.
  bool release = false;
  app.attach("api_textmap", [&](Call &c) {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    c.res.set_content("model", "text/plain");
  });
  app.attach("history", [](Call &c) { c.res.set_content("h", "text/plain"); });
  start();
  std::vector<std::thread> polls;
  for (int i = 0; i < 12; ++i)
    polls.emplace_back([&] { EXPECT_EQ(raw(p(), req("GET", "/api/doc/model")).body, "model"); });
  {
    std::unique_lock l(mu);
    // The plain request goes out only when all twelve polls are inside their handlers. Sent
    // earlier, it could be answered before the polls held anything and prove nothing.
    cv.wait(l, [&] { return waiting == 12; });
  }
  // This must return while the polls are still blocked, since `release` is set only afterwards.
  EXPECT_EQ(raw(p(), req("GET", "/history")).body, "h");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto &t : polls)
    t.join();
}

// A stop waits for a running request only so long; the request still finishes afterwards.
TEST_F(Served, StopGivesUpOnARequestThatOutlivesItsBound) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  app.attach("api_textmap", [&](Call &c) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    c.res.set_content("model", "text/plain");
  });
  // The bound is 0.2 seconds, while the handler stays blocked until the test releases it, so the
  // stop cannot end by the request finishing first.
  server = std::make_unique<httpapp::Server>(app, httpapp::Limits{.stop_timeout = 0.2});
  server->bind("127.0.0.1", 0);
  server->start();
  std::thread poll([&] { EXPECT_EQ(raw(p(), req("GET", "/api/doc/model")).body, "model"); });
  {
    std::unique_lock l(mu);
    // Once the handler has been entered, the poll thread is done reading the port from `server`,
    // so the reset below cannot pull the pointer from under it. It also ensures that the stop
    // meets a running request.
    cv.wait(l, [&] { return entered; });
  }
  // The destructor runs on another thread so that its duration can be watched from here.
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  // The result is stored and checked at the end. A failure reported by leaving here would keep the
  // handler blocked and `poll` unjoined.
  const bool bounded = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  poll.join();
  stopped.wait();
  EXPECT_TRUE(bounded) << "the stop waited on the running request";
}

// Replies whose callers read none of them, from this PC and from another machine, do not hold
// the stop: each is ended once the stop begins, long before its write deadline.
TEST_F(Served, AStopEndsAtOnceTheRepliesWaitingOnTheirPeers) {
  std::atomic<int> answered{0};
  app.attach("api_textmap", [&](Call &c) {
    // 16 << 20 is 16,777,216 bytes, meant to be more than the socket buffers take in, so that the
    // write has to wait for a peer that never reads.
    c.res.set_content(std::string(16 << 20, 'm'), "text/plain");
    ++answered;
  });
  // Both limits, 600 and 120 seconds, are longer than the 60 seconds allowed below. A stop that
  // merely waited for either of them would fail the test.
  server = std::make_unique<httpapp::Server>(
      app, httpapp::Limits{.write_timeout = 600, .stop_timeout = 120});
  server->bind("127.0.0.1", 0);
  server->start();
  std::vector<int> readers_of_nothing;
  for (const char *from : {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}) {
    const int fd = qbl::testhttp::connect_from(p(), from);
    ASSERT_GE(fd, 0);
    const std::string ask = req("GET", "/api/doc/model");
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    readers_of_nothing.push_back(fd);
  }
  // Waits up to 600 times 50 ms, about 30 seconds, for all four handlers to have set their bodies
  // before the stop begins.
  for (int i = 0; i < 600 && answered < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(answered.load(), 4);
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  const bool bounded = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The sockets are closed only after the verdict is taken, because closing them earlier would
  // itself end the waiting writes.
  for (int fd : readers_of_nothing)
    ::close(fd);
  stopped.wait();
  EXPECT_TRUE(bounded) << "the stop waited on replies nobody reads";
}

// A connected socket to the server, for requests sent by halves.
int open_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // When the 20 seconds pass, recv returns -1, which ends the loop in read_to_end with whatever
  // has arrived by then.
  timeval tv{20, 0}; // a test that goes wrong fails rather than hangs
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Returns head and body as one text, read until the peer closes or recv fails. It closes `fd`, so
// the caller must not use it again. On a connection that is kept alive it would wait for the
// receive timeout.
std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    all.append(buf, n);
  ::close(fd);
  return all;
}

TEST_F(Served, WhenEveryThreadAndTheQueueAreTakenARequestIsAnsweredBusy) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  app.attach("api_textmap", [&](Call &c) {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    c.res.set_content("model", "text/plain");
  });
  // One thread and one queue place leave room for two requests, so the third must be refused.
  server = std::make_unique<httpapp::Server>(app, httpapp::Limits{.threads = 1, .queue = 1});
  server->bind("127.0.0.1", 0);
  server->start();
  std::thread first([&] { EXPECT_EQ(raw(p(), req("GET", "/api/doc/model")).body, "model"); });
  {
    std::unique_lock l(mu);
    // The first request must hold the only thread before the others are sent; otherwise it could
    // be the one queued or refused.
    cv.wait(l, [&] { return waiting == 1; });
  }
  // Of two more, one waits in the queue and the other finds it full.
  std::vector<Reply> replies(2);
  std::atomic<int> done = 0;
  std::vector<std::thread> more;
  for (int i = 0; i < 2; ++i)
    more.emplace_back([&, i] {
      replies[i] = raw(p(), req("GET", "/api/doc/model"));
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock l(mu);
    // While `release` is false no handler can finish, so the first reply to come back is the
    // refusal. Only then is the queued request let through.
    cv.wait(l, [&] { return done == 1; });
    release = true;
  }
  cv.notify_all();
  for (auto &t : more)
    t.join();
  first.join();
  // Which of the two was refused depends on their arrival, so they are told apart by status. If
  // neither is 503, `busy` falls to replies[1] and the check below fails.
  const Reply &busy = replies[0].status == 503 ? replies[0] : replies[1];
  const Reply &queued = replies[0].status == 503 ? replies[1] : replies[0];
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.j().dump(),
            R"({"ok":false,"error":"电脑端正忙，请稍后再试","hint":"稍等几秒再试","code":"busy"})");
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body, "model");
}

TEST_F(Served, SlowAndIdleConnectionsHoldNoThreadAndTimeOut) {
  app.attach("history", [](Call &c) { c.res.set_content("h", "text/plain"); });
  // The pool and the queue together take four requests, far fewer than the forty connections
  // below. The one-second limits let the timeouts be seen quickly.
  server = std::make_unique<httpapp::Server>(
      app, httpapp::Limits{.threads = 2, .queue = 2, .head_timeout = 1, .idle_timeout = 1});
  server->bind("127.0.0.1", 0);
  server->start();
  std::vector<int> slow;
  // The blank line that ends a request head is left out, so the server must go on waiting for
  // more.
  const std::string half = "GET /history HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 40; ++i) {
    slow.push_back(open_raw(p()));
    ::send(slow.back(), half.data(), half.size(), MSG_NOSIGNAL);
  }
  // This connection sends no byte at all, so it meets the idle limit and not the one for an
  // unfinished head.
  const int idle = open_raw(p());
  // Forty half-sent requests on a pool of two: a whole request is still answered.
  EXPECT_EQ(raw(p(), req("GET", "/history")).body, "h");
  for (int fd : slow) {
    const std::string reply = read_to_end(fd);
    // rfind with position 0 tests whether the reply starts with this text.
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("code":"timeout")"), std::string::npos) << reply;
  }
  // No request was begun here, so there is nothing to answer, unlike the half-sent ones, which get
  // a 408.
  EXPECT_EQ(read_to_end(idle), ""); // closed without a word
}

TEST_F(Served, AKeptAliveConnectionAnswersAtOnceAndInOrder) {
  // A client's port stays the same for the life of a connection, so a set with one member after
  // fifty requests shows that the connection was reused.
  std::set<int> ports;
  std::mutex mu;
  app.attach("history", [&](Call &c) {
    {
      std::lock_guard l(mu);
      ports.insert(c.req.remote_port);
    }
    // The reply repeats the request's own number, so a reply matched to the wrong request would
    // show.
    c.res.set_content("h" + c.req.get_param_value("n"), "text/plain");
  });
  start();
  httplib::Client client("127.0.0.1", p());
  client.set_keep_alive(true);
  for (int i = 0; i < 50; ++i) {
    auto r = client.Get("/history?n=" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "h" + std::to_string(i));
  }
  EXPECT_EQ(ports.size(), 1u) << "one connection for all fifty";
  // No reply waits out a delayed acknowledgement (how soon they come is bench_serverload's
  // figure): the connection the server holds for the client sends at once.
  EXPECT_EQ(qbl::testhttp::server_side_nodelay(p()), std::vector<bool>{true});
  // Two requests in one write are both answered, in order.
  const int fd = open_raw(p());
  // The first request leaves the connection open, as HTTP/1.1 does by default. The second asks for
  // it to close, so read_to_end returns without waiting for its timeout.
  const std::string two = "GET /history?n=a HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /history?n=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  const std::string both = read_to_end(fd);
  // The blank line is part of the search, so "ha" and "hb" are found only where a body begins, and
  // their offsets give the order of the replies.
  const auto a = both.find("\r\n\r\nha"), b = both.find("\r\n\r\nhb");
  EXPECT_NE(a, std::string::npos) << both;
  EXPECT_NE(b, std::string::npos) << both;
  EXPECT_LT(a, b);
}

TEST_F(Served, StopEndsTheLoopAndIsIdempotent) {
  start();
  EXPECT_EQ(raw(p(), req("GET", "/nope")).status, 404);
  server->stop();
  // A repeated stop must do no harm: the tear-down calls it once more, and the destructor follows.
  server->stop();
  EXPECT_FALSE(server->running());
}

// The accepting loop starts on a thread of its own; a stop that comes before it runs must still
// end it (a test that never called its second server hung in its tear-down).
TEST(ServerStop, StopRightAfterStartEnds) {
  // Shared with the thread, which a failure leaves stuck.
  auto app = std::make_shared<App>();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // The thread is detached because joining it would hang the test in the very case it looks for.
  // It holds its own shared copies of `app` and `done`, so they stay valid if the test returns
  // first.
  std::thread([app, done] {
    for (int i = 0; i < 200; ++i) {
      // Two request threads: the race is with the accepting loop, and a pool of the machine's
      // size made 200 rounds take most of a minute on a busy machine.
      httpapp::Server s(*app, httpapp::Limits{.threads = 2});
      s.bind("127.0.0.1", 0);
      s.start();
      s.stop();
    }
    // Reached only when all 200 rounds have ended, destructors included. One stuck stop leaves the
    // promise unset, and the wait below runs out.
    done->set_value();
  }).detach();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a stop right after start did not end the server";
}

// A loaded machine may have no thread left to give: the start fails, the port refuses
// connections instead of holding them, and the stop (also the destructor's) ends.
TEST(ServerStop, AStartThatCannotMakeItsThreadsFailsAndTheStopEnds) {
  if (!testing_support::threadless_child_possible)
    GTEST_SKIP() << "a child without threads cannot start under ThreadSanitizer";
  // The test runs in two processes: the parent starts the child and judges only how it ended,
  // while the child goes on to the checks below.
  if (!testing_support::in_threadless_child()) {
    int status = testing_support::run_threadless();
    // A child killed by a signal has no exit code, so WIFEXITED is tested before the code is read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    return;
  }
  App app;
  httpapp::Server s(app, httpapp::Limits{.threads = 2});
  // The bind succeeds before the start fails, so the port is already known and can be tried
  // afterwards.
  s.bind("127.0.0.1", 0);
  EXPECT_THROW(s.start(), std::exception);
  httplib::Client cli("127.0.0.1", s.port());
  cli.set_connection_timeout(5);
  // The client result is false when no reply came. A port that still accepted connections with
  // nobody to serve them would leave callers waiting.
  EXPECT_FALSE(cli.Get("/"));
  // Stopping after a failed start must return even though the server never ran; the destructor
  // then goes over the same state again.
  s.stop();
}

} // namespace
