// Stand-in for an OpenAI-compatible chat-completions service on 127.0.0.1. Prints "PORT <n>".
// POST /_control/reply {"status", "body"} sets the next replies; GET /_control/requests lists
// the raw bodies and Authorization headers that /chat/completions received.
#include "tools/scripted_reply.h"

int main() {
  httplib::Server server;
  qbl::stub::ScriptedReply script(R"({"choices":[{"message":{"content":"x^2"}}]})");
  script.attach(server);
  auto answer = [&](const httplib::Request &req, httplib::Response &res) {
    std::lock_guard g(script.mu);
    script.requests.push_back({{"path", req.path},
                               {"authorization", req.get_header_value("Authorization")},
                               {"body", req.body}});
    res.status = script.status;
    res.set_content(script.body, "application/json");
  };
  server.Post("/chat/completions", answer);
  server.Get("/models", answer);
  qbl::stub::serve(server);
}
