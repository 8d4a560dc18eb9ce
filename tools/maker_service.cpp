// Stand-in for the maker's recognition service on 127.0.0.1. Prints "PORT <n>" once listening.
// POST /_control/reply {"status", "body", "headers", "shape"} sets the next replies ("{w}" and
// "{h}" in the body become the width and height of the uploaded PNG, so each region gets an
// answer of its own; tools/scripted_reply.h tells the shapes); GET /_control/requests lists what
// POST /api/v1/recognize received. The maker's web host also serves the release manifest: GET
// /qbl/update.json answers the same scripted reply.
#include "tools/scripted_reply.h"

#include <cstdint>
#include <string>
#include <utility>

int main() {
  httplib::Server server;
  qbl::stub::ScriptedReply script(R"({"ok":true,"text":"x^2"})");
  script.attach(server);
  server.Post("/quorbel/api/v1/recognize",
              [&](const httplib::Request &req, httplib::Response &res) {
                std::lock_guard g(script.mu);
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
                script.requests.push_back(r);
                std::string reply = script.next.body;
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
                qbl::stub::Shaped answer = script.next;
                answer.body = reply;
                answer.answer(res);
              });
  server.Get("/qbl/update.json", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard g(script.mu);
    script.next.answer(res);
  });
  qbl::stub::serve(server);
}
