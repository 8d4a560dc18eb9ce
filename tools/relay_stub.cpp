// A stand-in for the cloud relay in tests: HTTP on 127.0.0.1 only.
//   relay_stub --ready-fifo PATH   writes the chosen port and a line break to PATH once it listens
//   relay_stub                     prints "PORT <n>" instead
// Relay side (any prefix before /api/pc):
//   GET  .../api/pc/poll?room=R   header X-QBL-PC-Key; a room takes the key of its first poll
//                                 and answers 403 to any other key. Answers the next scripted
//                                 poll reply, or holds the poll until one is scripted or the hold
//                                 time ends, then {"ok": true, "task": null}.
//   POST .../api/pc/result        answers the next scripted result reply, else 200 {"ok": true}.
// Control side:
//   POST /_control/poll, /_control/result   a reply or an array of replies to queue:
//        {"status": 200, "json": <value>} or {"status": 502, "body": "<raw text>"},
//        optional "stall": seconds before answering, "headers" and "shape" as
//        tools/scripted_reply.h tells them
//   POST /_control/hold {"seconds": s}       how long an unscripted poll is held (default 30)
//   GET  /_control/requests                  every relay request so far, in order
#include "tools/scripted_reply.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::ordered_json;

namespace {

struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ordered_json> polls, results;
  std::map<std::string, std::string> room_keys;
  ordered_json requests = ordered_json::array();
  double hold = 30;
};

void record(Relay &r, const httplib::Request &req) {
  ordered_json entry = {{"method", req.method},
                        {"path", req.path},
                        {"room", req.get_param_value("room")},
                        {"key", req.get_header_value("X-QBL-PC-Key")},
                        {"content_type", req.get_header_value("Content-Type")},
                        {"body", req.body}};
  r.requests.push_back(entry);
}

void answer(httplib::Response &res, const ordered_json &reply) {
  if (reply.contains("stall"))
    std::this_thread::sleep_for(std::chrono::duration<double>(reply["stall"].get<double>()));
  const bool json = reply.contains("json");
  auto shaped =
      qbl::stub::Shaped::from(reply, json ? reply["json"].dump() : reply.value("body", ""));
  shaped.content_type = json ? "application/json" : reply.value("content_type", "text/html");
  shaped.answer(res);
}

void enqueue(Relay &r, std::deque<ordered_json> &queue, const httplib::Request &req,
             httplib::Response &res) {
  const ordered_json body = ordered_json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    res.status = 400;
    return;
  }
  std::lock_guard lock(r.mu);
  if (body.is_array())
    for (const auto &item : body)
      queue.push_back(item);
  else
    queue.push_back(body);
  r.cv.notify_all();
  res.set_content("{\"ok\": true}", "application/json");
}

} // namespace

int main(int argc, char **argv) {
  std::string fifo;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--ready-fifo")
      fifo = argv[i + 1];
  Relay relay;
  httplib::Server server;

  server.Get(R"((.*)/api/pc/poll)", [&](const httplib::Request &req, httplib::Response &res) {
    ordered_json reply;
    {
      std::unique_lock lock(relay.mu);
      record(relay, req);
      const std::string room = req.get_param_value("room");
      const std::string key = req.get_header_value("X-QBL-PC-Key");
      auto bound = relay.room_keys.emplace(room, key).first;
      if (bound->second != key) {
        reply = {{"status", 403}, {"json", {{"ok", false}, {"error", "pc key mismatch"}}}};
      } else {
        relay.cv.wait_for(lock, std::chrono::duration<double>(relay.hold),
                          [&] { return !relay.polls.empty(); });
        if (relay.polls.empty()) {
          reply = {{"status", 200}, {"json", {{"ok", true}, {"task", nullptr}}}};
        } else {
          reply = relay.polls.front();
          relay.polls.pop_front();
        }
      }
    }
    answer(res, reply);
  });
  server.Post(R"((.*)/api/pc/result)", [&](const httplib::Request &req, httplib::Response &res) {
    ordered_json reply = {{"status", 200}, {"json", {{"ok", true}}}};
    {
      std::lock_guard lock(relay.mu);
      record(relay, req);
      if (!relay.results.empty()) {
        reply = relay.results.front();
        relay.results.pop_front();
      }
    }
    answer(res, reply);
  });
  server.Post("/_control/poll", [&](const httplib::Request &req, httplib::Response &res) {
    enqueue(relay, relay.polls, req, res);
  });
  server.Post("/_control/result", [&](const httplib::Request &req, httplib::Response &res) {
    enqueue(relay, relay.results, req, res);
  });
  server.Post("/_control/hold", [&](const httplib::Request &req, httplib::Response &res) {
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    std::lock_guard lock(relay.mu);
    relay.hold = body.is_object() ? body.value("seconds", 30.0) : 30.0;
    relay.cv.notify_all();
    res.set_content("{\"ok\": true}", "application/json");
  });
  server.Get("/_control/requests", [&](const httplib::Request &, httplib::Response &res) {
    std::lock_guard lock(relay.mu);
    res.set_content(relay.requests.dump(), "application/json");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0)
    return 1;
  if (!fifo.empty()) {
    std::ofstream ready(fifo);
    ready << port << "\n";
  } else {
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
  }
  server.listen_after_bind();
  return 0;
}
