#pragma once
// One HTTP exchange on a fresh connection from a chosen source address in 127.0.0.0/8, without
// a test framework, so benchmarks can play a tablet too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace qbl::testhttp {

struct Reply {
  bool connected = false;
  int status = 0;
  std::string head, body;
  nlohmann::ordered_json j() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  std::string code() const {
    auto v = j();
    return v.is_object() ? v.value("code", "") : "";
  }
  // A header's value; "" when the reply has none.
  std::string header(const std::string &name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
      return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// A connected socket from `from` to 127.0.0.1:port, without Nagle's delay; -1 with errno set
// when it cannot be made.
inline int connect_from(int port, const char *from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Not connected, and what failed in head, when no connection could be made; status 0 when the
// server answered nothing (within `seconds`, when a bound is given).
inline Reply exchange(int port, const std::string &request, const char *from = "127.0.0.1",
                      int seconds = 0) {
  Reply r;
  const int fd = connect_from(port, from);
  if (fd < 0) {
    r.head = std::string("no connection from ") + from + ": " + std::strerror(errno);
    return r;
  }
  r.connected = true;
  if (seconds > 0) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    all.append(buf, n);
  ::close(fd);
  auto sp = all.find("\r\n\r\n");
  r.head = all.substr(0, sp);
  if (sp != std::string::npos)
    r.body = all.substr(sp + 4);
  if (all.size() > 12)
    r.status = std::stoi(all.substr(9, 3));
  return r;
}

} // namespace qbl::testhttp
