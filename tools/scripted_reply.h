#pragma once
// What the stub services of outside parties share: the reply a test scripts with
// POST /_control/reply {"status", "body", "headers", "shape"}, the requests GET
// /_control/requests lists, and the "PORT <n>" line a test waits for once the stub listens on
// 127.0.0.1. A shape plays a hostile service instead of sending the body as it is:
//   "gzip_bomb"  256 MiB of zeros, gzip-encoded in about 260 KB, said to be JSON
//   "huge"       1 GiB of plain text, announced with its length
//   "trickle"    the body one byte every "every" seconds (default 2), then blanks without end
// "headers" are added to the reply, e.g. {"Location": ...} beside a status of 307.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/tests/gzip_bomb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qbl::stub {

// The gzip stream of 256 MiB of zeros, made once.
inline const std::string &gzip_bomb() {
  static const std::string bomb = testgzip::gzip_bomb(std::size_t(256) << 20);
  return bomb;
}

struct Shaped {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  std::string shape;
  double every = 2; // seconds between the bytes of a trickle

  // Reads "status", "body", "headers", "shape" and "every" of a scripted reply.
  template <class Json> static Shaped from(const Json &j, std::string body) {
    Shaped s;
    s.status = j.value("status", 200);
    s.body = std::move(body);
    if (j.contains("headers") && j["headers"].is_object())
      for (const auto &[k, v] : j["headers"].items())
        s.headers[k] = v.template get<std::string>();
    s.shape = j.value("shape", std::string());
    s.every = j.value("every", 2.0);
    return s;
  }

  void answer(httplib::Response &res) const {
    res.status = status;
    for (const auto &[k, v] : headers)
      res.set_header(k, v);
    // A type the server compresses nothing of, so a shape reaches the client as it is made.
    const std::string as_is = "application/json; charset=utf-8";
    if (shape == "gzip_bomb") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip_bomb(), as_is);
    } else if (shape == "huge") {
      constexpr std::size_t size = std::size_t(1) << 30;
      res.set_content_provider(size, as_is,
                               [](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 static const std::string piece(1 << 16, 'a');
                                 (void)offset;
                                 return sink.write(piece.data(), std::min(length, piece.size()));
                               });
    } else if (shape == "trickle") {
      res.set_chunked_content_provider(
          as_is, [text = body, every = every](std::size_t offset, httplib::DataSink &sink) {
            std::this_thread::sleep_for(std::chrono::duration<double>(every));
            const char c = offset < text.size() ? text[offset] : ' ';
            return sink.write(&c, 1);
          });
    } else {
      res.set_content(body, content_type);
    }
  }
};

struct ScriptedReply {
  explicit ScriptedReply(std::string first_body) { next.body = std::move(first_body); }

  // Adds the two control routes to server.
  void attach(httplib::Server &server) {
    server.Post("/_control/reply", [this](const httplib::Request &req, httplib::Response &res) {
      auto j = nlohmann::json::parse(req.body);
      std::lock_guard g(mu);
      next = Shaped::from(j, j.value("body", std::string()));
      res.set_content("{}", "application/json");
    });
    server.Get("/_control/requests", [this](const httplib::Request &, httplib::Response &res) {
      std::lock_guard g(mu);
      res.set_content(requests.dump(), "application/json");
    });
  }

  std::mutex mu; // guards what follows; the server answers on several threads
  Shaped next;
  nlohmann::ordered_json requests = nlohmann::ordered_json::array();
};

// Binds server to a free port on 127.0.0.1, says which, and serves until the process ends.
inline void serve(httplib::Server &server) {
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}

} // namespace qbl::stub
