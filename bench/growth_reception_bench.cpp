// What replies their peers never read hold, and what a paired tablet beside them is answered:
// two addresses (or 38) keep connections that ask for a history of 10 MB and read none of it;
// a tablet's photo of 9 MB and three small writes, alone and beside them. Pass builds of the
// program to measure (the baseline among them); with none, the built program.
#include "app/tests/unread_replies.h"
#include "bench/growth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string TOKEN(64, 'd');

void settings(const fs::path &home) {
  std::ofstream(home / "config.json") << nlohmann::json{{"pair_token", TOKEN}}.dump();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string timed(const qbl::testhttp::Reply &r, std::chrono::steady_clock::time_point t0) {
  char took[32];
  std::snprintf(took, sizeof took, " in %.1f s", seconds_since(t0));
  return qbl::growth::answer(r, 0) + took;
}

// The tablet's photo, then three small writes one after another.
std::string tablet(int port) {
  auto t0 = std::chrono::steady_clock::now();
  const auto photo = qbl::testhttp::exchange(
      port, qbl::unread::photo_request(port, TOKEN, qbl::unread::nine_megabyte_photo()),
      "127.0.0.2");
  std::string out = "photo " + timed(photo, t0) + "; writes";
  for (int i = 0; i < 3; ++i) {
    t0 = std::chrono::steady_clock::now();
    const std::string body = R"({"latex": "x^2"})";
    const auto write = qbl::testhttp::exchange(
        port,
        "POST /copy_latex HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-QBL-Token: " +
            TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "127.0.0.2");
    out += " " + timed(write, t0);
  }
  return out;
}

// addresses x each connections asking twice for the history and reading nothing, then the
// tablet (when it comes) beside them.
qbl::growth::Input unread(int addresses, int each, bool with_tablet) {
  const std::string name = std::to_string(addresses) + " x " + std::to_string(each) +
                           " leave 10 MB unread" + (with_tablet ? ", tablet beside" : "");
  return {"reception", name, std::size_t(addresses) * each * 2 * 10045000,
          [](const fs::path &home) {
            settings(home);
            qbl::unread::write_history(home, 20000);
          },
          [=](int port) {
            std::vector<std::string> from;
            for (int a = 0; a < addresses; ++a)
              from.push_back("127.0.0." + std::to_string(3 + a));
            const auto held =
                qbl::unread::hold(port, from, each, qbl::unread::history_asks(port, TOKEN, 2), 60);
            long begun = 0;
            for (int fd : held)
              begun += qbl::unread::waiting_status(fd) != 0;
            std::string out = std::to_string(begun) + " begun";
            if (with_tablet)
              out += "; " + tablet(port);
            for (int fd : held)
              ::close(fd);
            return out;
          }};
}

qbl::growth::Input alone() {
  return {"reception", "the tablet alone", 9000000,
          [](const fs::path &home) {
            settings(home);
            qbl::unread::write_history(home, 20000);
          },
          tablet};
}

} // namespace

int main(int argc, char **argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return qbl::growth::run(
      argc, argv, {alone(), unread(2, 100, false), unread(2, 100, true), unread(38, 6, true)});
}
