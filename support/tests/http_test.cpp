/*
 * Checks the HTTP client against a real server on the loopback interface. Each test registers
 * handlers on a Loopback, calls the client and compares what both ends saw: replies, uploads,
 * failure kinds, resumed and bounded downloads, and redirects. Handlers run on the server's side
 * and write locals that the test reads once the reply is in. Replies are bounded in two ways, by a
 * size given with the call and by the memory account of the job that reads them. The last test
 * covers the address check alone, without a server.
 */
#include "support/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/errors.h"
#include "support/http_internal.h"
#include "support/memaccount.h"
#include "support/tests/gzip_bomb.h"
#include "support/tests/loopback.h"

using namespace qbl;
namespace fs = std::filesystem;
using Kind = errors::HttpClientError::Kind;

namespace {

using testing_support::Loopback;

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The directory is shared by the tests of one process, so the file names have to keep them apart.
fs::path temp_file(const std::string &name) {
  fs::path dir = fs::temp_directory_path() / ("qbl_http_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// The letters repeat every 26 bytes, so most wrong offsets show. Byte 1000 is an m, since 1000 =
// 38 * 26 + 12; a download that appended the body from its start would put an a there.
const std::string CONTENT = [] {
  std::string s;
  for (int i = 0; i < 200000; ++i)
    s.push_back(char('a' + i % 26));
  return s;
}();

} // namespace

TEST(Http, GetReturnsStatusHeadersAndBodyForAnyStatus) {
  Loopback lb;
  lb.server.Get("/x", [](const httplib::Request &req, httplib::Response &res) {
    res.status = 429;
    res.set_header("X-Echo", req.get_header_value("X-Asked"));
    res.set_content("{\"a\":1}", "application/json");
  });
  http::Response r = http::get(lb.url("/x"), {{"X-Asked", "yes"}});
  // An error status is a reply like any other and does not throw; exceptions are for transfers
  // that fail.
  EXPECT_EQ(r.status, 429);
  // Header names match whatever their case, and a missing header reads as an empty string.
  EXPECT_EQ(r.header("x-echo"), "yes");
  EXPECT_EQ(r.json()["a"], 1);
  EXPECT_EQ(r.header("missing"), "");
}

TEST(Http, PostJsonKeepsKeyOrderAndMultipartCarriesFiles) {
  Loopback lb;
  std::string body, type, file, filename, field;
  lb.server.Post("/json", [&](const httplib::Request &req, httplib::Response &res) {
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.set_content("ok", "text/plain");
  });
  lb.server.Post("/mp", [&](const httplib::Request &req, httplib::Response &res) {
    file = req.get_file_value("image").content;
    filename = req.get_file_value("image").filename;
    field = req.get_file_value("note").content;
    res.set_content("ok", "text/plain");
  });
  // The ordered type writes keys as they were inserted; a sorted one would put alpha before zeta
  // and change the body compared below.
  nlohmann::ordered_json j;
  j["zeta"] = 1;
  j["alpha"] = "中";
  EXPECT_EQ(http::post_json(lb.url("/json"), j).status, 200);
  EXPECT_EQ(body, "{\"zeta\":1,\"alpha\":\"中\"}");
  EXPECT_EQ(type, "application/json");

  // The length is given because of the zero byte after PNG, which would otherwise end the string.
  // The part must arrive with all 7 bytes.
  std::string png("\x89PNG\0\1\2", 7);
  http::post_multipart(lb.url("/mp"),
                       {{"image", png, "formula.png", "image/png"}, {"note", "hi", "", ""}});
  EXPECT_EQ(file, png);
  EXPECT_EQ(filename, "formula.png");
  EXPECT_EQ(field, "hi");
}

TEST(Http, FailuresCarryTheirKind) {
  // Nothing listens on a port that was just released.
  int port;
  {
    Loopback lb;
    port = std::stoi(lb.url("").substr(17));
  }
  try {
    http::get("http://127.0.0.1:" + std::to_string(port) + "/");
    FAIL();
  } catch (const errors::HttpClientError &e) {
    EXPECT_EQ(e.kind, Kind::Other);
  }

  Loopback lb;
  lb.server.Get("/slow", [](const httplib::Request &, httplib::Response &res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    res.set_content("late", "text/plain");
  });
  try {
    // The handler takes 400 ms, so a limit of 0.1 s runs out in this call and in the next. They
    // set it in different fields of the timeouts, with the other at 0, and both must end as
    // ReadTimeout.
    http::get(lb.url("/slow"), {}, {1, 0, 0.1});
    FAIL();
  } catch (const errors::HttpClientError &e) {
    EXPECT_EQ(e.kind, Kind::ReadTimeout);
  }
  try {
    http::get(lb.url("/slow"), {}, {1, 0.1, 0});
    FAIL();
  } catch (const errors::HttpClientError &e) {
    EXPECT_EQ(e.kind, Kind::ReadTimeout);
  }
  // A proxy that refuses is told apart from other failures; loopback never goes through it.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  try {
    // The address belongs to a block reserved for documentation, so no real host answers there;
    // the failure has to come from the proxy's closed port.
    http::get("http://192.0.2.1/", {}, {1, 1, 2});
    FAIL();
  } catch (const errors::HttpClientError &e) {
    EXPECT_EQ(e.kind, Kind::Proxy);
  }
  lb.server.Get("/fast", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("x", "text/plain");
  });
  // http_proxy still names the dead port here, so this succeeds only if loopback bypasses the
  // proxy.
  EXPECT_EQ(http::get(lb.url("/fast")).status, 200);
  // The environment belongs to the whole process; left set, it would reach the tests that run
  // after this one.
  unsetenv("http_proxy");
}

TEST(Http, DownloadResumesThroughARange) {
  Loopback lb;
  std::atomic<bool> honour_range{true};
  std::string last_range;
  lb.server.Get("/f", [&](const httplib::Request &req, httplib::Response &res) {
    last_range = req.get_header_value("Range");
    if (!honour_range)
      res.set_header("Accept-Ranges", "none"), res.set_content(CONTENT, "application/x");
    else
      res.set_content(CONTENT, "application/x"); // httplib answers Range with 206
  });
  fs::path p = temp_file("dl.part");
  { std::ofstream(p, std::ios::binary) << CONTENT.substr(0, 1000); }
  std::uint64_t seen_have = 0, seen_total = 0;
  http::DownloadOptions o;
  // Matches the 1000 bytes already in the file. The request asks for the rest, and the 206 reply
  // is added behind them.
  o.resume_from = 1000;
  o.progress = [&](std::uint64_t have, std::uint64_t total) {
    seen_have = have, seen_total = total;
    return true;
  };
  http::DownloadResult r = http::download(lb.url("/f"), p.string(), o);
  EXPECT_EQ(last_range, "bytes=1000-");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.resumed);
  // Size, total and progress all describe the whole file, not this transfer: 1000 bytes held plus
  // 199000 fetched make 200000.
  EXPECT_EQ(r.size, CONTENT.size());
  EXPECT_EQ(r.total, CONTENT.size());
  EXPECT_EQ(seen_have, CONTENT.size());
  EXPECT_EQ(seen_total, CONTENT.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 200000 characters twice.
  EXPECT_TRUE(read_file(p) == CONTENT);
}

TEST(Http, DownloadErrorStatusLeavesFileAndCancelStops) {
  Loopback lb;
  lb.server.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  lb.server.Get("/f", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(CONTENT, "application/x");
  });
  fs::path p = temp_file("keep.part");
  { std::ofstream(p, std::ios::binary) << "kept"; }
  // The body of an error reply goes to error_body. Written to the file, it would destroy a partial
  // download that could still be resumed.
  http::DownloadResult r = http::download(lb.url("/missing"), p.string());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error_body, "nope");
  EXPECT_EQ(read_file(p), "kept");

  fs::path q = temp_file("cancel.part");
  http::DownloadOptions c;
  // Returning false asks the download to stop. That is reported as cancelled in the result, not
  // thrown.
  c.progress = [](std::uint64_t have, std::uint64_t) { return have < 1000; };
  r = http::download(lb.url("/f"), q.string(), c);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(r.size, CONTENT.size());

  // A file that cannot be opened is an OS error, not a silent empty download.
  EXPECT_THROW(http::download(lb.url("/f"), "/nonexistent-dir/x.part"), errors::OsError);
}

// The file stops at its bound whether the body starts it or continues it, and says it ran past.
TEST(Http, DownloadStopsAtItsBound) {
  Loopback lb;
  lb.server.Get("/f", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(CONTENT, "application/x");
  });
  // 199000 bytes. Starting from 150000 held, only 50000 are left to fetch, so a received count
  // above the bound must include the bytes already in the file.
  const std::uint64_t bound = CONTENT.size() - 1000;
  for (const std::uint64_t held : {std::uint64_t(0), std::uint64_t(150000)}) {
    fs::path p = temp_file("bounded.part");
    { std::ofstream(p, std::ios::binary) << CONTENT.substr(0, held); }
    http::DownloadOptions o;
    o.resume_from = held;
    o.max_size = bound;
    http::DownloadResult r = http::download(lb.url("/f"), p.string(), o);
    EXPECT_TRUE(r.overrun) << held;
    EXPECT_EQ(r.size, bound) << held;
    EXPECT_GT(r.received, bound) << held;
    EXPECT_TRUE(read_file(p) == CONTENT.substr(0, bound)) << held;
  }
  http::DownloadOptions exact;
  // A body of exactly max_size is complete, not an overrun.
  exact.max_size = CONTENT.size();
  http::DownloadResult r = http::download(lb.url("/f"), temp_file("exact.part").string(), exact);
  EXPECT_FALSE(r.overrun);
  EXPECT_EQ(r.received, CONTENT.size());
}

// A reply is bounded after its content is decoded: a few kilobytes of gzip that inflate past
// the bound fail as a plain reply past it does, with the status they came with.
TEST(Http, RepliesPastTheirBoundFailAfterDecoding) {
  Loopback lb;
  const std::string plain(std::size_t(2) << 20, 'a');
  lb.server.Get("/plain", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content(plain, "application/json");
  });
  // At about a thousandth of 64 MiB the compressed body is far below the 1 MiB bound, so checking
  // the announced length would let it through; only counting the decoded bytes stops it.
  const std::string bomb = testgzip::gzip_bomb(std::size_t(64) << 20);
  lb.server.Get("/gzip", [&](const httplib::Request &, httplib::Response &res) {
    // Differs from the usual 200, so the checks below show that the status was taken from the
    // reply.
    res.status = 202;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/json");
  });
  for (const auto &[path, status] : {std::pair{"/plain", 200}, {"/gzip", 202}}) {
    try {
      http::get(lb.url(path), {}, {}, std::size_t(1) << 20);
      ADD_FAILURE() << path;
    } catch (const errors::HttpClientError &e) {
      EXPECT_EQ(e.kind, Kind::TooLarge) << path;
      EXPECT_EQ(e.status, status) << path;
    }
    // A caller that reads only the status gets it, the body cut at the bound.
    http::Request status_only;
    status_only.url = lb.url(path);
    status_only.max_body = std::size_t(1) << 20;
    // The same oversized reply now returns instead of throwing: cut marks the body as incomplete,
    // and what is kept stays within max_body.
    status_only.past_bound = http::Request::PastBound::KeepStatus;
    const http::Response r = http::send(status_only);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_TRUE(r.cut) << path;
    EXPECT_LE(r.body.size(), status_only.max_body) << path;
  }
  // A reply exactly as long as its bound is neither refused nor cut.
  EXPECT_FALSE(http::get(lb.url("/plain"), {}, {}, plain.size()).cut);
  EXPECT_EQ(http::get(lb.url("/plain"), {}, {}, plain.size()).body, plain);
}

// A reply read for a job of the memory account is reserved there as it arrives, with or
// without its length announced: past the job's share the read stops with the account's refusal.
TEST(Http, ARepliesBytesAreReservedFromTheReadersJob) {
  Loopback lb;
  const std::string body(std::size_t(2) << 20, 'a');
  lb.server.Get("/sized", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content(body, "application/json");
  });
  lb.server.Get("/chunked", [&](const httplib::Request &, httplib::Response &res) {
    // Sends 64 KiB per call, 32 calls for the 2 MiB, and then ends the body. No length goes ahead
    // of it, so the client can reserve only as data comes in.
    res.set_chunked_content_provider("application/json", [&](size_t at, httplib::DataSink &sink) {
      if (at < body.size())
        sink.write(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
      else
        sink.done();
      return true;
    });
  });
  for (const char *path : {"/sized", "/chunked"}) {
    {
      memaccount::Job job(std::size_t(1) << 20);
      memaccount::Scope in(job);
      // The call's own bound of 4 MiB is above the 2 MiB body, so only the job's share of 1 MiB
      // can stop the read. The inner block ends this job and its scope before the next one begins.
      EXPECT_THROW(http::get(lb.url(path), {}, {}, std::size_t(4) << 20),
                   memaccount::OverShareError)
          << path;
    }
    memaccount::Job job(std::size_t(8) << 20);
    memaccount::Scope in(job);
    EXPECT_EQ(http::get(lb.url(path), {}, {}, std::size_t(4) << 20).body, body) << path;
    // The response was a temporary and is gone by this line, yet its bytes still count: the
    // reservation stays with the job rather than with the body.
    EXPECT_GE(job.held(), body.size()) << path;
  }
}

// A redirect is followed only by a transfer whose policy allows it, and then never to plain
// http nor to an address off the public network, this machine's own included.
TEST(Http, RedirectsLeadOnlyWhereThePolicyAllows) {
  Loopback lb;
  // Counts arrivals at the redirect target. An exception alone would not show whether the request
  // had already been sent there.
  std::atomic<int> reached{0};
  lb.server.Get("/target", [&](const httplib::Request &, httplib::Response &res) {
    ++reached;
    res.set_content("{}", "application/json");
  });
  lb.server.Post("/target", [&](const httplib::Request &, httplib::Response &res) {
    ++reached;
    res.set_content("{}", "application/json");
  });
  auto redirect_to = [](std::string to) {
    // Captures the target by value, because the handler runs long after redirect_to has returned.
    return [to](const httplib::Request &, httplib::Response &res) {
      // A 307 keeps the method, so a POST that was followed would arrive as a POST; that is why
      // /target has a handler for both.
      res.status = 307;
      res.set_header("Location", to);
    };
  };
  lb.server.Get("/plain-hop", redirect_to(lb.url("/target")));
  lb.server.Get("/https-hop", redirect_to("https://" + lb.url("/target").substr(7)));
  lb.server.Post("/post", redirect_to(lb.url("/target")));
  const std::string plain_hop = lb.url("/plain-hop"), https_hop = lb.url("/https-hop");

  // No policy: the redirect is the reply.
  EXPECT_EQ(http::get(plain_hop).status, 307);
  EXPECT_EQ(http::post_json(lb.url("/post"), nlohmann::ordered_json::object()).status, 307);
  // Public https only: neither loopback over http nor over https.
  for (const std::string &hop : {plain_hop, https_hop}) {
    http::Request r;
    r.url = hop;
    r.redirects = http::Redirects::PublicHttps;
    EXPECT_THROW(http::send(r), errors::HttpClientError) << hop;
    http::DownloadOptions o;
    o.redirects = http::Redirects::PublicHttps;
    EXPECT_THROW(http::download(hop, temp_file("redirected.part").string(), o),
                 errors::HttpClientError)
        << hop;
  }
  EXPECT_EQ(reached, 0);
}

TEST(Http, OnlyAddressesOnThePublicNetworkArePublic) {
  const std::pair<const char *, bool> cases[] = {
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"192.0.2.7", false},
      {"224.0.0.251", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"2001:db8::1", false},
      {"2606:4700:4700::1111", true},
      {"localhost", false},
      {"", false},
  };
  for (const auto &[ip, open] : cases)
    EXPECT_EQ(http::public_address(ip), open) << ip;
}
