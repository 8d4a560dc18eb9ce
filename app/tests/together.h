#pragma once
// Inputs that are each within their own bounds but large together: pictures whose decode and
// copies take hundreds of megabytes, JSON bodies that parse to many times their bytes, bodies
// that wait for room, and the tablets that send them at once, each from an address of its own
// (127.0.0.2 and on). Shared by the program's test and its benchmark.
#include "app/tests/attack.h"
#include "app/tests/bigpictures.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qbl::together {

// The address of tablet i (0 and on): 127.0.0.2, 127.0.0.3, ...
inline std::string tablet(int i) { return "127.0.0." + std::to_string(2 + i); }

inline std::string multipart(const std::vector<std::pair<std::string, std::string>> &fields,
                             const std::string &image) {
  const std::string b = "qbltogetherboundary";
  std::string body = "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n" +
                     image + "\r\n";
  for (const auto &[name, value] : fields)
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  return body + "--" + b + "--\r\n";
}

inline std::string post(int port, const std::string &path, const std::string &token,
                        const std::string &body, const std::string &type, bool chunked = false) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nX-QBL-Token: " + token + "\r\nContent-Type: " + type +
                    "\r\n";
  if (!chunked)
    return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  req += "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
    const std::string piece = body.substr(at, 1 << 20);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    req += size + piece + "\r\n";
  }
  return req + "0\r\n\r\n";
}

inline std::string get(int port, const std::string &path, const std::string &token) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nX-QBL-Token: " + token + "\r\n\r\n";
}

// The scan preview of the tablet's photo flow.
inline std::string scan_preview(int port, const std::string &token, const std::string &png) {
  const std::string b = "qbltogetherboundary";
  return post(port, "/api/mobile_action", token, multipart({{"action", "photo_scan_preview"}}, png),
              "multipart/form-data; boundary=" + b);
}

inline std::string photo_recognize(int port, const std::string &token, const std::string &png) {
  const std::string b = "qbltogetherboundary";
  return post(port, "/api/photo/recognize", token,
              multipart({{"boxes", "[[0.1, 0.1, 0.5, 0.4]]"}}, png),
              "multipart/form-data; boundary=" + b);
}

// A JSON body of about `bytes` that is nothing but empty lists: [[],[],...].
inline std::string empty_lists(std::size_t bytes) {
  std::string body = "[";
  body.reserve(bytes + 4);
  while (body.size() + 3 < bytes)
    body += "[],";
  body += "[]]";
  return body;
}

// One request sent in pieces while its reply is watched for: a program that answers before it
// has read the whole body (busy, too large) is heard rather than blocked on.
inline attack::Exchange send_watching(int port, const std::string &request, const char *from,
                                      int timeout_ms) {
  attack::Exchange e;
  const auto start = attack::Clock::now();
  const int fd = attack::connect_from(port, from);
  if (fd < 0)
    return e;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  char buf[16384];
  for (std::size_t off = 0; off < request.size() && attack::ms_since(start) < timeout_ms;) {
    const ssize_t n = ::send(fd, request.data() + off,
                             std::min<std::size_t>(request.size() - off, 1 << 16), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      break;
    if (n > 0)
      off += std::size_t(n);
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0)
      break;
    if (r > 0) {
      e.reply.append(buf, std::size_t(r));
      break;
    }
  }
  e.reply += attack::read_reply(fd, std::max(1000, timeout_ms - int(attack::ms_since(start))));
  e.ms = attack::ms_since(start);
  e.status = attack::status_of(e.reply);
  ::close(fd);
  return e;
}

// The status and code of a reply ("200", "413 too_large"), "no answer" when none came.
inline std::string answer(const attack::Exchange &e) {
  if (e.status == 0)
    return "no answer";
  const auto at = e.reply.find("\r\n\r\n");
  const auto j = nlohmann::json::parse(
      at == std::string::npos ? std::string() : e.reply.substr(at + 4), nullptr, false);
  const std::string code = j.is_object() ? j.value("code", "") : "";
  return std::to_string(e.status) + (code.empty() ? "" : " " + code);
}

// Each request sent at once from a tablet of its own; their answers in order.
inline std::vector<std::string> at_once(int port, const std::vector<std::string> &requests,
                                        int timeout_ms = 300000) {
  std::vector<std::string> out(requests.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < requests.size(); ++i)
    senders.emplace_back([&, i] {
      const std::string from = tablet(int(i));
      out[i] = answer(send_watching(port, requests[i], from.c_str(), timeout_ms));
    });
  for (auto &t : senders)
    t.join();
  return out;
}

// Five bodies of 16 MB from one address, each sent at about 20 KB/s while this lives, a second
// after their heads: what one peer holds of the reception's body budget by sending slowly.
class SlowBodies {
public:
  SlowBodies(int port, const std::string &token, const char *from) {
    const std::string head =
        "POST /copy_latex HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QBL-Token: " + token +
        "\r\nContent-Type: text/plain\r\nContent-Length: 16000000\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
      const int fd = attack::connect_from(port, from);
      if (fd < 0)
        continue;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    trickle_ = std::thread([this] {
      const std::string piece(2048, 'x');
      while (!done_) {
        for (int fd : fds_)
          ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  SlowBodies(const SlowBodies &) = delete;
  SlowBodies &operator=(const SlowBodies &) = delete;
  ~SlowBodies() {
    done_ = true;
    trickle_.join();
    for (int fd : fds_)
      ::close(fd);
  }
  bool all_connected() const { return fds_.size() == 5; }

private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread trickle_;
};

} // namespace qbl::together
