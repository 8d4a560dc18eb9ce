#pragma once
// A bare HTTP/1.0 exchange from a chosen source address in 127.0.0.0/8, so tests can play a
// LAN caller against a server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qbl::testhttp {

struct Reply {
  int status = 0;
  std::string head, body;
  nlohmann::ordered_json j() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  std::string code() const {
    auto v = j();
    return v.is_object() ? v.value("code", "") : "";
  }
};

inline Reply raw(int port, const std::string &request, const char *from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    all.append(buf, n);
  ::close(fd);
  Reply r;
  auto sp = all.find("\r\n\r\n");
  r.head = all.substr(0, sp);
  if (sp != std::string::npos)
    r.body = all.substr(sp + 4);
  if (all.size() > 12)
    r.status = std::stoi(all.substr(9, 3));
  return r;
}

// A request as a paired tablet sends it to the program on port: its token, any extra header
// lines, and a body of type (a POST always says its length).
inline std::string tablet_request(int port, const std::string &method, const std::string &path,
                                  const std::string &token, const std::string &body = {},
                                  const std::string &type = "application/json",
                                  const std::string &extra = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nX-QBL-Token: " + token + "\r\n" + extra;
  if (!body.empty() || method == "POST")
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

} // namespace qbl::testhttp
