#pragma once
// The built program started as scripts/run starts it, in a home folder of the caller's and with
// every outside service closed, with its standard output on a pipe; the port comes from its
// ready line.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/tests/closed_services.h"
#include "support/tests/child_end.h"

namespace qbl::testprogram {

inline const std::string EXE = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";

class Running {
public:
  // Starts the program with QBL_HOME=home and the extra "NAME=value" entries, each in place of
  // one of that name.
  explicit Running(const std::filesystem::path &home, std::vector<std::string> env = {}) {
    int pipefd[2];
    if (::pipe(pipefd) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    env.insert(env.begin(), "QBL_HOME=" + home.string());
    std::vector<std::string> all = program_environment(env);
    std::vector<char *> envp;
    for (auto &e : all)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(EXE.c_str()), nullptr};
    if (posix_spawn(&pid_, EXE.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;
  ~Running() {
    if (pid_ > 0)
      stop();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of its standard output ("" at its end).
  std::string line() {
    std::string l;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n')
      l += c;
    return l;
  }
  // Waits for the ready line ("Quorbel: http://127.0.0.1:<port>/"); the port, 0 when the
  // program ended first.
  int wait_ready() {
    static const std::string READY = "Quorbel: http://127.0.0.1:";
    const std::string l = line();
    if (l.rfind(READY, 0) != 0)
      return 0;
    port_ = std::stoi(l.substr(READY.size()));
    return port_;
  }
  int port() const { return port_; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // SIGTERM, then the exit code (-1 when killed, also when it had not ended a minute later)
  // and what else it wrote.
  std::pair<int, std::string> stop() {
    if (pid_ <= 0)
      return {-1, ""};
    const int status = testing_support::end_child(pid_).value_or(-1);
    pid_ = 0;
    std::string rest;
    char c;
    while (::read(out_, &c, 1) == 1)
      rest += c;
    ::close(out_);
    out_ = -1;
    return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

private:
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
};

} // namespace qbl::testprogram
