// Stand-in for an OpenAI-compatible chat-completions service on 127.0.0.1. Prints "PORT <n>".
// POST /_control/reply {"status", "body", "headers", "shape"} sets the next replies
// (tools/scripted_reply.h tells the shapes); GET /_control/requests lists the raw bodies and
// Authorization headers that /chat/completions and /models received.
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
    script.next.answer(res);
  };
  server.Post("/chat/completions", answer);
  server.Get("/models", answer);
  qbl::stub::serve(server);
}
