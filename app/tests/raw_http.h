#pragma once
// A bare HTTP/1.0 exchange from a chosen source address in 127.0.0.0/8, so tests can play a
// LAN caller against a server on loopback.
#include "app/tests/http_exchange.h"

#include <gtest/gtest.h>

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

} // namespace qbl::testhttp
