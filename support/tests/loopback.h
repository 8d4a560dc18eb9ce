#pragma once
// A cpp-httplib server on 127.0.0.1 and an operating-system port for one test, serving on its
// own thread until the object goes.
#include <httplib.h>

#include <string>
#include <thread>

namespace qbl::testing_support {

class Loopback {
public:
  Loopback() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) // a stop before the loop runs would be lost
      std::this_thread::yield();
  }
  ~Loopback() {
    server.stop();
    thread_.join();
  }
  Loopback(const Loopback &) = delete;
  Loopback &operator=(const Loopback &) = delete;

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server server;

private:
  int port_ = 0;
  std::thread thread_;
};

} // namespace qbl::testing_support
