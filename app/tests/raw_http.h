#pragma once
// A bare HTTP/1.0 exchange from a chosen source address in 127.0.0.0/8, so tests can play a
// LAN caller against a server on loopback.
#include "app/tests/http_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qbl::testhttp {

inline Reply raw(int port, const std::string &request, const char *from = "127.0.0.1") {
  Reply r = exchange(port, request, from);
  EXPECT_TRUE(r.connected) << r.head;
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

// A paired tablet's GET, from a LAN address of its own.
inline Reply tablet_get(int port, const std::string &path, const std::string &token) {
  return raw(port, tablet_request(port, "GET", path, token), "127.0.0.2");
}

// The answer of ask() once the program is no longer busy opening or building (503), asked again
// for at most bound.
template <class Ask> Reply settled(Ask ask, std::chrono::seconds bound) {
  Reply r = ask();
  for (const auto until = std::chrono::steady_clock::now() + bound;
       r.status == 503 && std::chrono::steady_clock::now() < until; r = ask())
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return r;
}

// Whether Nagle's delay is off (TCP_NODELAY) on the server's side of each TCP connection to
// port that this process holds, read from the sockets themselves: a reply written in pieces
// would otherwise wait out the peer's delayed acknowledgement (40 ms) on a kept-alive
// connection.
inline std::vector<bool> server_side_nodelay(int port) {
  std::vector<bool> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception &) {
      continue;
    }
    struct stat st {};
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 ||
        own.sin_family != AF_INET || ntohs(own.sin_port) != port ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
      continue; // not a connection the server accepted on port
    int on = 0;
    socklen_t len = sizeof on;
    out.push_back(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0);
  }
  return out;
}

} // namespace qbl::testhttp
