#include "support/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/errors.h"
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

fs::path temp_file(const std::string &name) {
  fs::path dir = fs::temp_directory_path() / ("qbl_http_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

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
  EXPECT_EQ(r.status, 429);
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
  nlohmann::ordered_json j;
  j["zeta"] = 1;
  j["alpha"] = "中";
  EXPECT_EQ(http::post_json(lb.url("/json"), j).status, 200);
  EXPECT_EQ(body, "{\"zeta\":1,\"alpha\":\"中\"}");
  EXPECT_EQ(type, "application/json");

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
    http::get("http://192.0.2.1/", {}, {1, 1, 2});
    FAIL();
  } catch (const errors::HttpClientError &e) {
    EXPECT_EQ(e.kind, Kind::Proxy);
  }
  lb.server.Get("/fast", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("x", "text/plain");
  });
  EXPECT_EQ(http::get(lb.url("/fast")).status, 200);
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
  o.resume_from = 1000;
  o.progress = [&](std::uint64_t have, std::uint64_t total) {
    seen_have = have, seen_total = total;
    return true;
  };
  http::DownloadResult r = http::download(lb.url("/f"), p.string(), o);
  EXPECT_EQ(last_range, "bytes=1000-");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.size, CONTENT.size());
  EXPECT_EQ(r.total, CONTENT.size());
  EXPECT_EQ(seen_have, CONTENT.size());
  EXPECT_EQ(seen_total, CONTENT.size());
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
  http::DownloadResult r = http::download(lb.url("/missing"), p.string());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error_body, "nope");
  EXPECT_EQ(read_file(p), "kept");

  fs::path q = temp_file("cancel.part");
  http::DownloadOptions c;
  c.progress = [](std::uint64_t have, std::uint64_t) { return have < 1000; };
  r = http::download(lb.url("/f"), q.string(), c);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(r.size, CONTENT.size());

  // A file that cannot be opened is an OS error, not a silent empty download.
  EXPECT_THROW(http::download(lb.url("/f"), "/nonexistent-dir/x.part"), errors::OsError);
}
