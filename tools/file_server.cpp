// Static file server on 127.0.0.1 for the model download. Prints "PORT <n>". Serves
// <dir>/<name> under /<mode>/<name>: "ok" honours "Range: bytes=N-" with 206, "norange" always
// answers 200 with the whole file, "short" sends only the first half of what it announces
// and closes, "missing" answers 404, "hold" sends the first half and the rest only once the file
// <dir>/<name>.go exists (a download caught midway for as long as a test needs), "holdrange"
// does the same with the ranges "ok" honours, "overlong" sends the file and then 64 MiB more with
// no length announced (a source that does not stop where the file does), "badrange" answers
// 206 with a range one byte past the one asked for, "stall" sends the head and then nothing for
// a minute, "slow" is "ok" sent 64 KiB every 10 ms (a download that is under way for a while).
// Each connection is served on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    off += size_t(n);
  }
}

void serve(int fd, const std::string &dir) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return;
    req.append(buf, size_t(n));
  }
  std::istringstream in(req);
  std::string method, path;
  in >> method >> path;
  unsigned long long from = 0;
  bool ranged = false;
  auto r = req.find("Range: bytes=");
  if (r != std::string::npos) {
    from = std::stoull(req.substr(r + 13));
    ranged = true;
  }
  auto slash = path.find('/', 1);
  std::string mode = path.substr(1, slash - 1), name = path.substr(slash + 1);
  std::ifstream file(dir + "/" + name, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(file)), {});
  if (mode == "missing" || !file || name.find("..") != std::string::npos) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (mode == "overlong") {
    send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    const std::string more(1 << 20, 'x');
    for (int i = 0; i < 64; ++i)
      send_all(fd, more);
    return;
  }
  if (mode == "badrange") {
    send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                     std::to_string(from + 1) + "-" + std::to_string(body.size() - 1) + "/" +
                     std::to_string(body.size()) +
                     "\r\nContent-Length: " + std::to_string(body.size() - from - 1) +
                     "\r\nConnection: close\r\n\r\n" + body.substr(from + 1));
    return;
  }
  if (mode == "stall") {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  std::string head;
  const unsigned long long full = body.size();
  const bool ranges = mode == "ok" || mode == "holdrange" || mode == "slow";
  if (ranges && ranged && from < full) {
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(full - 1) + "/" + std::to_string(full) + "\r\n";
    body = body.substr(from);
  } else if (ranges && ranged) {
    send_all(
        fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  } else {
    head = "HTTP/1.1 200 OK\r\n";
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (mode == "short")
    body = body.substr(0, body.size() / 2);
  if (mode == "slow") {
    send_all(fd, head);
    constexpr std::size_t PIECE = 64 << 10;
    for (std::size_t at = 0; at < body.size(); at += PIECE) {
      if (::send(fd, body.data() + at, std::min(PIECE, body.size() - at), MSG_NOSIGNAL) <= 0)
        return; // the client went away
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return;
  }
  if (mode == "hold" || mode == "holdrange") {
    send_all(fd, head + body.substr(0, body.size() / 2));
    const auto go = dir + "/" + name + ".go";
    for (int i = 0; i < 6000 && !std::filesystem::exists(go); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    body = body.substr(body.size() / 2);
    head.clear();
  }
  send_all(fd, head + body);
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 16) != 0)
    return 1;
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  std::printf("PORT %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0)
      continue;
    std::thread([c, dir] {
      serve(c, dir);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }).detach();
  }
}
