#pragma once
// Peers that ask for large replies and read none of them, and a paired tablet's photo beside
// them. Shared by the reception's test and its benchmarks.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/bigpictures.h"
#include "app/tests/http_exchange.h"

namespace qbl::unread {

// A history of 500 formulas of `digits` each in home (10 MB for 20,000).
inline void write_history(const std::filesystem::path &home, std::size_t digits) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (int i = 1; i <= 500; ++i)
    items.push_back({{"id", std::to_string(i)},
                     {"latex", "x^{" + std::string(digits, '2') + "}"},
                     {"action", "copy_latex"},
                     {"engine", "local"},
                     {"t", 1700000000 + i}});
  std::ofstream(home / "history.json")
      << nlohmann::ordered_json{{"items", items}, {"next_id", 501}}.dump();
}

// `count` asks for all of the history, one after another on one connection.
inline std::string history_asks(int port, const std::string &token, int count) {
  std::string asks;
  for (int i = 0; i < count; ++i)
    asks += "GET /history?limit=500 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-QBL-Token: " + token + "\r\n\r\n";
  return asks;
}

// The status of the reply that waits unread on fd, 0 while none has come.
inline int waiting_status(int fd) {
  char head[12];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n != sizeof head || std::string(head, 5) != "HTTP/")
    return 0;
  return std::atoi(std::string(head + 9, 3).c_str());
}

// `each` connections from every address in turn, each sending asks and reading nothing, held
// until the program has begun `begun` of their replies (or a minute has passed).
inline std::vector<int> hold(int port, const std::vector<std::string> &from, int each,
                             const std::string &asks, long begun) {
  std::vector<int> held;
  for (int i = 0; i < each; ++i)
    for (const std::string &a : from)
      if (const int fd = testhttp::connect_from(port, a.c_str()); fd >= 0) {
        ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL);
        held.push_back(fd);
      }
  auto count = [&] {
    return std::count_if(held.begin(), held.end(), [](int fd) { return waiting_status(fd); });
  };
  for (int i = 0; i < 1200 && count() < begun; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return held;
}

// A photo of 9 MB as a camera sends it: a plain picture and the maker's data beside it, which
// a reader passes over.
inline std::string nine_megabyte_photo() {
  std::string png = testpictures::flat_png(2048, 1536, testpictures::Colour::Grey, 8);
  std::string notes;
  testpictures::chunk(notes, "prVt", std::string(9000000, 'n'));
  png.insert(png.size() - 12, notes); // before IEND
  return png;
}

// The tablet's request that finds the formulas on the photo.
inline std::string photo_request(int port, const std::string &token, const std::string &photo) {
  const std::string b = "qblphotoboundary";
  const std::string body = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"image\"; "
                           "filename=\"p.png\"\r\nContent-Type: image/png\r\n\r\n" +
                           photo + "\r\n--" + b + "--\r\n";
  return "POST /api/photo/detect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nX-QBL-Token: " + token +
         "\r\nContent-Type: multipart/form-data; boundary=" + b +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace qbl::unread
