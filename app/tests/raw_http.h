#pragma once
// A bare HTTP/1.0 exchange from a chosen source address in 127.0.0.0/8, so tests can play a
// LAN caller against a server on loopback.
#include "app/tests/http_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The middle time of n calls of call(i). A reply that waits out the peer's delayed
// acknowledgement takes 40 ms or more every time, while a busy machine slows only some calls:
// the middle one tells the two apart, where the sum of all grows with the machine's load.
template <class Call> std::chrono::duration<double> median_time(int n, Call &&call) {
  std::vector<std::chrono::duration<double>> times;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    call(i);
    times.push_back(std::chrono::steady_clock::now() - t0);
  }
  std::nth_element(times.begin(), times.begin() + n / 2, times.end());
  return times[n / 2];
}

// Linux's shortest delayed acknowledgement.
inline constexpr std::chrono::milliseconds DELAYED_ACK{40};

} // namespace qbl::testhttp
