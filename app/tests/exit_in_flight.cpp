// The program with a request still running while it exits: the request waits for the COM
// worker, which is let go only once the exit is destroying the program's statics. It prints the
// reply that request then got; an address-sanitizer build reports any freed state it touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "app/appcore.h"
#include "foundation/config.h"
#include "office/staqueue.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"

using namespace qbl;

namespace {

// A bare exchange: an HTTP client library's own statics would be gone by the time the reply
// comes.
std::pair<int, std::string> insert(int port, const std::string &id) {
  const std::string body = R"({"latex": "x+1"})";
  const std::string request =
      "POST /insert_word HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\nX-QBL-Token: " +
      config::pair_token() + "\r\nX-QBL-Request-Id: " + id +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    ::close(fd);
    return {-1, "no connection"};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.size() < 12 || head_end == std::string::npos)
    return {-1, reply};
  return {std::atoi(reply.substr(9, 3).c_str()), reply.substr(head_end + 4)};
}

struct InFlight {
  std::latch held{1}, release{1};
  std::shared_ptr<officesim::SimWriter> writer;
  std::thread client;
  std::pair<int, std::string> reply;
  ~InFlight() {
    release.count_down();
    if (client.joinable())
      client.join();
    std::printf("in flight: %d %s\n", reply.first, reply.second.c_str());
    std::fflush(stdout);
  }
};

// Made before every other static of the program, so it is destroyed after all of them.
__attribute__((init_priority(101))) InFlight in_flight;

} // namespace

int main() {
  officesim::install();
  in_flight.writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
  in_flight.writer->add().set_text("abc");
  const int port = appcore::_start_server();
  // A first insertion makes every static on the request's way.
  auto first = insert(port, "exit-1");
  std::printf("first: %d %s\n", first.first, first.second.c_str());

  staqueue::worker().start();
  std::thread([] {
    staqueue::com_call([] {
      in_flight.held.count_down();
      in_flight.release.wait();
    });
  }).detach();
  in_flight.held.wait();
  in_flight.client = std::thread([port] { in_flight.reply = insert(port, "exit-2"); });
  // The second insertion is in flight once it waits behind the held task.
  for (int i = 0; i < 60000 && staqueue::worker().pending() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("queued: %zu\n", staqueue::worker().pending());
  std::fflush(stdout);
  return 0;
}
