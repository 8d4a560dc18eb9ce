// A small program that sets up the log the way the launcher does and then does one thing,
// so that tests can look at the log file a real process leaves behind.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/logsetup.h"
#include "support/thread.h"

using namespace qbl;

// argv holds the mode, the log directory and an optional argument that some modes read. Exit code
// 2 means too few arguments or an unknown mode, and 3 that no pseudo-terminal could be opened.
int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  const std::string mode = argv[1], dir = argv[2];
  const std::string arg = argc > 3 ? argv[3] : "";
  // Descriptor 1 has to be the terminal before setup and capture_stdio run, or they would still
  // meet the stream the test gave. The master end stays open until exit, so the slave keeps a
  // terminal behind it.
  if (mode == "tty-stdout") {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return 3;
    dup2(slave, 1);
  }
  const auto level = mode == "debug" ? logsetup::Level::DEBUG : logsetup::Level::INFO;
  const std::string path =
      logsetup::setup(dir, level, mode == "console" ? std::optional(true) : std::nullopt);
  auto &app = logsetup::get("qbl.app");
  if (mode == "twice") {
    std::printf("%s\n%s\n", path.c_str(), logsetup::setup(arg, logsetup::Level::DEBUG).c_str());
    app.debug("not shown: the level of the first call stays");
    return 0;
  }
  if (mode == "rotate") {
    // arg: "<threads> <lines per thread> <tag>"
    int threads = 0, lines = 0;
    char tag[32] = {};
    std::sscanf(arg.c_str(), "%d %d %31s", &threads, &lines, tag);
    const std::string pad(900, 'x');
    // The workers hold references to tag, lines and pad, so pool is declared after them: leaving
    // the block destroys it first, and each jthread joins there. t is copied because the loop goes
    // on changing it.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.push_back(thread::spawn("w" + std::to_string(t), [&, t] {
        for (int i = 0; i < lines; ++i)
          app.info("%s t%d n%d %s", tag, t, i, pad.c_str());
      }));
    return 0;
  }
  if (mode == "console" || mode == "debug") {
    app.info("key sk-abcdefghijk and token=s3cret&x=1");
    app.debug("a debug line");
    logsetup::get("httplib").info("GET /api/ui_state 200");
    logsetup::get("httplib").warning("server warning");
    return 0;
  }
  if (mode == "stdio" || mode == "tty-stdout") {
    logsetup::capture_stdio();
    std::printf("printed %d\n", 1);
    std::cout << "  spaced out  \n" << std::flush;
    std::fprintf(stderr, "to stderr 50%%\n");
    // Two writes make one line here: the test expects a single "partial line" record, and none for
    // the blank lines that follow it.
    std::fputs("partial ", stderr);
    std::fputs("line\n\n   \n", stderr);
    thread::spawn("writer-x", [] {
      std::fprintf(stderr, "from a thread\n");
      std::cerr << "and through the C++ stream\n";
    }).join();
    (void)!::write(2, "straight to the descriptor\n", 27); // as a child process writes
    std::fputs("no newline at exit", stdout);
    return 0;
  }
  if (mode == "rmdir") {
    std::filesystem::remove_all(dir);
    app.info("after the directory was removed");
    return 0;
  }
  if (mode == "crash-thread") {
    // Joining first puts the thread's failure in the log ahead of the next record.
    thread::spawn("worker-x", [] { throw std::runtime_error("thread boom"); }).join();
    app.info("still running");
    return 0;
  }
  if (mode == "crash-main")
    throw std::runtime_error("boom with sk-abcdefghij");
  return 2;
}
