// Stand-in for the maker's recognition service on 127.0.0.1. Prints "PORT <n>" once listening.
// POST /_control/reply {"status", "body"} sets the next replies ("{w}" and "{h}" in the body
// become the width and height of the uploaded PNG, so each region gets an answer of its own); GET
// /_control/requests lists what POST /api/v1/recognize received.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

int main() {
  httplib::Server server;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"ok":true,"text":"x^2"})";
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
  server.Post("/quorbel/api/v1/recognize",
              [&](const httplib::Request &req, httplib::Response &res) {
                std::lock_guard g(mu);
                nlohmann::ordered_json r;
                r["client"] = req.get_header_value("X-QBL-Client");
                r["accept"] = req.get_header_value("Accept");
                r["parts"] = req.files.size();
                if (req.has_file("image")) {
                  const auto &f = req.get_file_value("image");
                  r["filename"] = f.filename;
                  r["content_type"] = f.content_type;
                  r["size"] = f.content.size();
                }
                requests.push_back(r);
                res.status = status;
                std::string reply = body;
                if (req.has_file("image")) {
                  const std::string &png = req.get_file_value("image").content;
                  auto be32 = [&png](std::size_t at) {
                    std::uint32_t v = 0;
                    for (std::size_t i = at; i < at + 4 && i < png.size(); ++i)
                      v = v << 8 | static_cast<unsigned char>(png[i]);
                    return std::to_string(v);
                  };
                  for (auto [mark, value] : {std::pair{"{w}", be32(16)}, {"{h}", be32(20)}})
                    for (auto at = reply.find(mark); at != std::string::npos; at = reply.find(mark))
                      reply.replace(at, 3, value);
                }
                res.set_content(reply, "application/json");
              });
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
}
