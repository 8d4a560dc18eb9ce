// The built program under hostile input from loopback and from a tablet's address (127.0.0.2):
// no request kills it, grows its memory or keeps the desktop page from its answers. A short
// form of bench_hostile, which runs the same attacks longer and prints their figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <zlib.h>

#include <vector>

#include "app/tests/attack.h"
#include "app/tests/program.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testprogram::proc_status;
using qbl::testprogram::Program;
namespace attack = qbl::attack;

namespace {

const std::string TOKEN(64, 'd');
constexpr const char *TABLET = "127.0.0.2";

class Hostile : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    attack::raise_open_files();
    home = fs::temp_directory_path() / ("qbl-hostile-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "config.json") << J{{"version", 2}, {"pair_token", TOKEN}}.dump();
    program = new Program(home);
    port = program->wait_ready();
  }
  static void TearDownTestSuite() {
    delete program;
    fs::remove_all(home);
  }
  void SetUp() override { ASSERT_NE(port, 0) << qbl::testprogram::read_log(home); }
  void TearDown() override { EXPECT_TRUE(alive()) << qbl::testprogram::read_log(home); }

  static bool alive() { return program->pid() > 0 && ::kill(program->pid(), 0) == 0; }
  static long rss_kb() { return proc_status(program->pid(), "VmRSS"); }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // A request with a body of type, from the desktop or (with the token) from the tablet.
  static std::string request(const std::string &method, const std::string &path,
                             const std::string &body, bool tablet,
                             const std::string &type = "application/json",
                             const std::string &extra = {}) {
    return method + " " + path + " HTTP/1.1\r\n" + host() + "Connection: close\r\n" +
           (tablet ? "X-QBL-Token: " + TOKEN + "\r\n" : "") + extra + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static inline fs::path home;
  static inline Program *program = nullptr;
  static inline int port = 0;
};

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A grey 16 x 16 PNG.
std::string png() {
  auto chunk = [](const char *type, const std::string &data) {
    std::string c;
    for (int shift = 24; shift >= 0; shift -= 8)
      c += char((data.size() >> shift) & 0xff);
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    c += body;
    for (int shift = 24; shift >= 0; shift -= 8)
      c += char((crc >> shift) & 0xff);
    return c;
  };
  const std::string ihdr("\0\0\0\x10\0\0\0\x10\x08\0\0\0\0", 13);
  std::string raw;
  for (int y = 0; y < 16; ++y)
    raw += std::string(1, '\0') + std::string(16, char(0x80));
  uLongf size = compressBound(uLong(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
           uLong(raw.size()));
  z.resize(size);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// A form of one field (name, JSON text) beside a photo, as the tablet's photo pages post.
std::string form(const std::string &name, const std::string &value, std::string &type) {
  const std::string b = "qblboundary";
  type = "multipart/form-data; boundary=" + b;
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.png\"\r\n" +
         "Content-Type: image/png\r\n\r\n" + png() + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--" +
         b + "--\r\n";
}

TEST_F(Hostile, AValueNestedAHundredThousandDeepIsRefusedOnEveryRouteFamily) {
  const std::string value = deep(100000);
  const std::string wrapped = R"({"latex": "x", "a": )" + value + "}";
  struct Case {
    const char *path;
    bool tablet; // also sent by the tablet with its token
  } json_routes[] = {
      {"/copy_latex", true},          {"/insert_word", true},     {"/api/text_action", true},
      {"/history/delete", true},      {"/api/ppt/move", true},    {"/api/ppt/goto", true},
      {"/api/doc/locate", true},      {"/api/doc/scroll", true},  {"/api/mirror/scroll", true},
      {"/api/photo/insert", true},    {"/config", false},         {"/api/window/mode", false},
      {"/api/online_consent", false}, {"/api/update/ack", false},
  };
  for (const auto &c : json_routes)
    for (bool tablet : {false, true}) {
      if (tablet && !c.tablet)
        continue;
      for (const std::string &body : {value, wrapped}) {
        const auto e =
            attack::ask(port, request("POST", c.path, body, tablet), tablet ? TABLET : "127.0.0.1");
        EXPECT_EQ(e.status, 400) << c.path << (tablet ? " from the tablet" : "") << "\n"
                                 << e.reply.substr(0, 400);
        EXPECT_NE(e.reply.find("\"bad_input\""), std::string::npos) << c.path;
        ASSERT_TRUE(alive()) << c.path;
      }
    }
  // JSON inside a form field: the photo's boxes and the slide target.
  for (const auto &[path, field, code] : {std::tuple{"/api/photo/recognize", "boxes", "bad_boxes"},
                                          std::tuple{"/api/ppt/insert", "target", "bad_target"}}) {
    std::string type;
    const std::string body = form(field, value, type);
    const auto e = attack::ask(port, request("POST", path, body, true, type), TABLET);
    EXPECT_EQ(e.status, 400) << path << "\n" << e.reply.substr(0, 400);
    EXPECT_NE(e.reply.find(code), std::string::npos) << e.reply.substr(0, 400);
    ASSERT_TRUE(alive()) << path;
  }
  EXPECT_EQ(attack::ask(port, request("GET", "/api/info", "", false)).status, 200);
}

TEST_F(Hostile, EndlessAndInflatingBodiesAreRefusedBeforeTheyGrowMemory) {
  const long before = rss_kb();
  const std::string piece(64 * 1024, 'a');
  const std::size_t big = std::size_t(200) << 20;
  const std::string start = "POST /api/mobile_action HTTP/1.1\r\n" + host();
  const std::string token = "X-QBL-Token: " + TOKEN + "\r\n";
  const std::string bomb = attack::gzip_bomb(std::size_t(256) << 20);
  struct Case {
    const char *what;
    std::string head;
    bool chunked;
    std::size_t total;
    int status;
  } cases[] = {
      // Without the token nothing of the body is read: the head is refused.
      {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n", true, big, 401},
      {"length-less", start + "Content-Type: image/png\r\n\r\n", false, big, 401},
      {"gzip",
       start + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
           "\r\n\r\n",
       false, bomb.size(), 401},
      // With it the body is bounded as it arrives, and no compressed body is taken.
      {"chunked with the token", start + token + "Transfer-Encoding: chunked\r\n\r\n", true, big,
       413},
      {"gzip with the token",
       start + token + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
           "\r\n\r\n",
       false, bomb.size(), 415},
  };
  for (const auto &c : cases) {
    const auto &body =
        std::string_view(c.what).find("gzip") != std::string_view::npos ? bomb : piece;
    const auto p = attack::push_body(port, TABLET, c.head, body, c.total, c.chunked, 20);
    EXPECT_EQ(p.status, c.status) << c.what << " (" << p.sent << " bytes sent)";
    EXPECT_LT(p.sent, std::size_t(40) << 20) << c.what;
    EXPECT_LT(rss_kb() - before, 50 * 1024) << c.what;
  }
}

TEST_F(Hostile, FramingTheServerMustTolerateOrRefuse) {
  // A POST without a length or chunks has an empty body.
  auto e = attack::ask(port, "POST /api/relay/disable HTTP/1.1\r\n" + host() +
                                 "Connection: close\r\n\r\n");
  EXPECT_EQ(e.status, 200) << e.reply;
  // A stray CR LF after a body, then the next request on the same connection.
  int fd = attack::connect_from(port, "127.0.0.1");
  const std::string body = R"({"latex": "x^2"})";
  std::string two =
      "POST /copy_latex HTTP/1.1\r\n" + host() +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body + "\r\n\r\n";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  std::string first = attack::read_one_reply(fd);
  EXPECT_EQ(attack::status_of(first), 200) << first;
  const std::string get = "GET /api/info HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::string second = attack::read_reply(fd, 60000); // until it closes
  EXPECT_EQ(attack::status_of(second), 200) << second;
  EXPECT_EQ(second.find(" 408 "), std::string::npos);
  ::close(fd);
  // A malformed request is answered 400 and its connection closed, with nothing after.
  fd = attack::connect_from(port, "127.0.0.1");
  ::send(fd, "GET / HTTP/1.1\r\nbad header\r\n\r\n", 31, MSG_NOSIGNAL);
  const std::string bad = attack::read_reply(fd, 12000);
  EXPECT_EQ(attack::status_of(bad), 400) << bad;
  EXPECT_EQ(bad.find(" 408 "), std::string::npos) << bad;
  ::close(fd);
  // Unknown methods are answered, without waiting for more of the request (how soon is
  // bench_hostile's figure).
  for (const char *m : {"FOO", "get"}) {
    e = attack::ask(port, std::string(m) + " /api/info HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(e.status, 405) << m << e.reply;
  }
}

// The statuses of the replies one after another in what a connection received.
std::vector<int> statuses(const std::string &all) {
  std::vector<int> out;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find("\r\n\r\n", at);
    if (end == std::string::npos)
      break;
    std::string head = all.substr(at, end - at);
    out.push_back(attack::status_of(head + " "));
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    const auto length = head.find("\r\ncontent-length:");
    at = end + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 17)));
  }
  return out;
}

// However its head is built, one request gets one reply: lines the framework will not read are
// refused before the body, and what the framework leaves unread of a request it refused (a bad
// range before a body that holds a blank line) is never taken for the next request.
TEST_F(Hostile, EachRequestGetsOneReplyWhateverItsHeadHolds) {
  // JSON, with a blank line and a request line inside
  const std::string body = "{\"latex\": \"x\",\r\n\r\n\"note\": \"GET /api/info HTTP/1.1\"}";
  auto post = [&](const std::string &target, const std::string &extra) {
    return "POST " + target + " HTTP/1.1\r\n" + host() + extra + "X-QBL-Token: " + TOKEN +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string next = "GET /api/info HTTP/1.1\r\n" + host() + "X-QBL-Token: " + TOKEN +
                           "\r\nConnection: close\r\n\r\n";
  struct Case {
    const char *what;
    std::string sent;
    std::vector<int> answered;
  } cases[] = {
      {"a field line of 8,200 bytes",
       post("/copy_latex", "X-Long: " + std::string(8192, 'a') + "\r\n"),
       {400}},
      {"a field line of 64 KB less a little",
       post("/copy_latex", "X-Long: " + std::string(60000, 'a') + "\r\n") + next,
       {400}},
      {"a field line just within the framework's bound",
       post("/copy_latex", "X-Long: " + std::string(8182, 'a') + "\r\n") + next,
       {200, 200}},
      {"a target of 9,000 bytes", post("/copy_latex?" + std::string(9000, 'a'), "") + next, {414}},
      {"a range that names no bytes",
       post("/copy_latex", "Range: bytes=5-1\r\n") + next,
       {416, 200}},
  };
  for (const Case &c : cases) {
    const int fd = attack::connect_from(port, TABLET);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    const std::string all = attack::read_reply(fd, 30000);
    ::close(fd);
    EXPECT_EQ(statuses(all), c.answered) << c.what << ":\n" << all.substr(0, 600);
  }
}

TEST_F(Hostile, AThousandRangesAreAnsweredWithinTheFilesSize) {
  const auto size = fs::file_size(fs::path(QBL_SOURCE_DIR) / "web/static/katex/katex.min.js");
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 1000; ++i)
    ranges += ",0-";
  const auto e = attack::ask(port,
                             "GET /static/katex/katex.min.js HTTP/1.1\r\n" + host() +
                                 "Connection: close\r\nRange: " + ranges + "\r\n\r\n",
                             TABLET);
  EXPECT_EQ(e.status, 200);
  EXPECT_LE(e.reply.size(), size + 4096);
}

TEST_F(Hostile, MalformedHostsAndABlankTokenHeaderAreRefused) {
  const std::string p = std::to_string(port);
  for (const std::string &h :
       {"127.0.0.1:" + p + "@evil.example", std::string("127.0.0.1:evil.example"),
        std::string("[::1]evil.example")}) {
    const auto e =
        attack::ask(port, "GET /pair HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(e.status, 403) << h;
    EXPECT_EQ(e.reply.find(TOKEN), std::string::npos) << h;
  }
  const auto blank = attack::ask(port,
                                 "GET /history?token=" + TOKEN + " HTTP/1.1\r\n" + host() +
                                     "X-QBL-Token:    \r\nConnection: close\r\n\r\n",
                                 TABLET);
  EXPECT_EQ(blank.status, 401);
}

// Of two, the guard would read the one the caller put first; HTTP/1.1 asks a 400 for two Hosts.
TEST_F(Hostile, ARepeatedHostOriginOrTokenIsRefused) {
  const std::string own = host(), own_origin = "Origin: http://127.0.0.1:" + std::to_string(port);
  const struct {
    const char *what;
    std::string head;
    const char *from;
  } cases[] = {
      {"the own Host, then a foreign one",
       "GET /pair HTTP/1.1\r\n" + own + "Host: evil.example\r\n", "127.0.0.1"},
      {"a foreign Host, then the own one", "GET /pair HTTP/1.1\r\nHost: evil.example\r\n" + own,
       "127.0.0.1"},
      {"the own Origin, then a foreign one",
       "POST /api/relay/disable HTTP/1.1\r\n" + own + own_origin +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n",
       "127.0.0.1"},
      {"the token, then a wrong one",
       "GET /history HTTP/1.1\r\n" + own + "X-QBL-Token: " + TOKEN + "\r\nx-qbl-token: no\r\n",
       TABLET},
  };
  for (const auto &c : cases) {
    const auto e = attack::ask(port, c.head + "Connection: close\r\n\r\n", c.from);
    EXPECT_EQ(e.status, 400) << c.what << "\n" << e.reply.substr(0, 400);
    EXPECT_NE(e.reply.find("\"bad_request\""), std::string::npos) << c.what;
    EXPECT_EQ(e.reply.find(TOKEN), std::string::npos) << c.what;
  }
  // One of each is served as before.
  EXPECT_EQ(attack::ask(port, "GET /pair HTTP/1.1\r\n" + own + "Connection: close\r\n\r\n").status,
            200);
}

TEST_F(Hostile, TrickledBodiesAndSlowConnectionsLeaveTheDesktopAnswering) {
  const auto calm = attack::desktop_requests(port, 30, 20);
  // 200 paired tablets trickle bodies a byte at a time; 4,500 callers send half a head.
  attack::Holders bodies, heads;
  bodies.open(port, TABLET,
              "POST /api/text_action HTTP/1.1\r\n" + host() + "X-QBL-Token: " + TOKEN +
                  "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{",
              200);
  bodies.trickle(500);
  heads.open(port, TABLET, "POST /api/mobile_action HTTP/1.1\r\nX-QBL-", 4500);
  // Measured once the program has taken them in: those past the network's share are answered
  // busy then.
  for (int i = 0; i < 100 && heads.answered() < 4500 - 3584 + 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto loaded = attack::desktop_requests(port, 100, 30);
  std::printf("desktop requests, calm: p50 %.1f ms, max %.1f ms; under attack: p50 %.1f ms, "
              "p99 %.1f ms, max %.1f ms; bodies held %d of 200, heads held %d of 4500\n",
              calm.percentile(0.5), calm.max(), loaded.percentile(0.5), loaded.percentile(0.99),
              loaded.max(), bodies.held(), heads.held());
  // Every request answered, none left queued behind the callers (how soon is bench_hostile's
  // figure).
  EXPECT_EQ(loaded.failed, 0);
  // The network's share of the connections is full; the rest were answered busy at once. Of the
  // bodies, those let in while the others wait are ended as too slow, about ten every two
  // seconds (more of them on a busy machine before this is measured).
  EXPECT_GE(bodies.held(), 150);
  EXPECT_GT(heads.answered(), 0);
}

// What a burst of large requests took is given back once they are answered: a paired tablet
// sends 128 bodies of 15 MB to be copied, 16 at a time, each read whole and refused (or told
// the program is busy, when its body waited for room past the account's wait, which a busy
// machine makes happen). The bodies are no JSON from their first byte, so the time goes to
// reading them, not to parsing 2 GB of formulas (most of a second of CPU each).
TEST(LargeRequests, GiveTheirMemoryBackOnceAnswered) {
  const fs::path home = fs::temp_directory_path() / ("qbl-large-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  std::ofstream(home / "config.json") << J{{"version", 2}, {"pair_token", TOKEN}}.dump();
  Program program(home);
  const int port = program.wait_ready();
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  const std::string body(15000000, 'x');
  const std::string request =
      "POST /copy_latex HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\nX-QBL-Token: " + TOKEN +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const long start_kb = proc_status(program.pid(), "VmRSS");
  std::vector<attack::Exchange> replies(128);
  for (std::size_t round = 0; round < replies.size(); round += 16) {
    std::vector<std::thread> tablet;
    for (std::size_t i = round; i < round + 16; ++i)
      tablet.emplace_back([&, i] { replies[i] = attack::ask(port, request, TABLET, 120000); });
    for (auto &t : tablet)
      t.join();
  }
  for (const auto &r : replies) {
    const bool busy = r.status == 503 && r.reply.find("\"code\":\"busy\"") != std::string::npos;
    EXPECT_TRUE(r.status == 400 || busy) << r.reply.substr(0, 300);
  }
  const long answered_kb = proc_status(program.pid(), "VmRSS");
  long later_kb = answered_kb;
  for (int i = 0; i < 150 && later_kb > 300 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later_kb = proc_status(program.pid(), "VmRSS");
  }
  std::printf("resident: %ld kB at the start, %ld kB at the peak, %ld kB once answered, %ld kB "
              "at most 15 s later\n",
              start_kb, proc_status(program.pid(), "VmHWM"), answered_kb, later_kb);
  EXPECT_LE(later_kb, 300 * 1024);
  program.stop();
  fs::remove_all(home);
}

} // namespace
