// Stand-in for an OpenAI-compatible chat-completions service on 127.0.0.1. Prints "PORT <n>".
// POST /_control/reply {"status", "body"} sets the next replies; GET /_control/requests lists
// the raw bodies and Authorization headers that /chat/completions received.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

int main() {
  httplib::Server server;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"choices":[{"message":{"content":"x^2"}}]})";
  nlohmann::ordered_json requests = nlohmann::ordered_json::array();
  server.Post("/_control/reply", [&](const httplib::Request &req, httplib::Response &res) {
    auto j = nlohmann::json::parse(req.body);
    std::lock_guard g(mu);
    status = j.value("status", 200);
    body = j.value("body", std::string());
    res.set_content("{}", "application/json");
  });
  server.Get("/_control/requests", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard g(mu);
    res.set_content(requests.dump(), "application/json");
  });
  auto answer = [&](const httplib::Request &req, httplib::Response &res) {
    std::lock_guard g(mu);
    requests.push_back({{"path", req.path},
                        {"authorization", req.get_header_value("Authorization")},
                        {"body", req.body}});
    res.status = status;
    res.set_content(body, "application/json");
  };
  server.Post("/chat/completions", answer);
  server.Get("/models", answer);
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
