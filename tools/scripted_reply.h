#pragma once
// What the stub services of outside parties share: the reply a test scripts with
// POST /_control/reply {"status", "body"}, the requests GET /_control/requests lists, and the
// "PORT <n>" line a test waits for once the stub listens on 127.0.0.1.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace qbl::stub {

struct ScriptedReply {
  explicit ScriptedReply(std::string first_body) : body(std::move(first_body)) {}

  // Adds the two control routes to server.
  void attach(httplib::Server &server) {
    server.Post("/_control/reply", [this](const httplib::Request &req, httplib::Response &res) {
      auto j = nlohmann::json::parse(req.body);
      std::lock_guard g(mu);
      status = j.value("status", 200);
      body = j.value("body", std::string());
      res.set_content("{}", "application/json");
    });
    server.Get("/_control/requests", [this](const httplib::Request &, httplib::Response &res) {
      std::lock_guard g(mu);
      res.set_content(requests.dump(), "application/json");
    });
  }

  std::mutex mu; // guards what follows; the server answers on several threads
  int status = 200;
  std::string body;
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
