#pragma once
// The built program started as scripts/run starts it, on a home folder of the test's own and
// with every outside service closed, with its standard output on a pipe so a test (or a
// benchmark) waits for its ready line rather than for a time.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/tests/closed_services.h"
#include "support/tests/child_end.h"

namespace qbl::testprogram {

inline const std::string EXE = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";

// "" unless the log is a regular file: a test may put a FIFO in its place, which an open waits on.
inline std::string read_log(const std::filesystem::path &home) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(home / "logs" / "quorbel.log", ec))
    return {};
  std::ifstream log(home / "logs" / "quorbel.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

class Program {
public:
  // env: more variables of the program's environment ("NAME=value"), each in place of one of
  // that name the test inherited or the closed services name; exe: another build of it.
  explicit Program(const std::filesystem::path &home, const std::vector<std::string> &env = {},
                   const std::string &exe = EXE)
      : home_(home), opened_before_(times_documents_opened(home)),
        opens_behind_ready_(says_documents_open(exe)) {
    int pipefd[2];
    if (pipe(pipefd) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<std::string> given = {"QBL_HOME=" + home.string()};
    given.insert(given.end(), env.begin(), env.end());
    std::vector<std::string> all = program_environment(given);
    std::vector<char *> envp;
    for (std::string &e : all)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(exe.c_str()), nullptr};
    const int err = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
      pid_ = 0;
      close(pipefd[0]);
      close(pipefd[1]);
      throw std::system_error(err, std::generic_category(), exe);
    }
    close(pipefd[1]);
    out_ = pipefd[0];
  }
  ~Program() { stop(); }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  // The port of the ready line "Quorbel: http://127.0.0.1:<port>/", once the documents of its
  // folder are open as well (the office programs open them behind the ready line); 0 when the
  // program ended (or said nothing for `seconds`, a minute by default) first.
  int wait_ready(int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const int port = wait_ready_line(seconds);
    // a line of an earlier run in this home does not count; an older build opens them before
    // its ready line and says nothing of it
    while (port && opens_behind_ready_ && std::chrono::steady_clock::now() < deadline &&
           times_documents_opened(home_) <= opened_before_)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return port;
  }
  // The log line that says the documents found at start are open.
  static constexpr const char *DOCUMENTS_OPEN = "启动时文件夹里的文档都打开了";
  // The port of the ready line alone, whether the documents are open yet or not.
  int wait_ready_line(int seconds = 60) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0)
        continue;
      if (::read(out_, &c, 1) != 1)
        return 0;
      if (c != '\n') {
        line += c;
        continue;
      }
      const std::string head = "Quorbel: http://127.0.0.1:";
      if (line.rfind(head, 0) == 0)
        return std::stoi(line.substr(head.size()));
      line.clear();
    }
    return 0;
  }
  // Kills the program once its resident memory passes limit_mib: a build that grows without
  // bound is stopped there instead of taking the memory of everything else on the machine.
  void guard_memory(long limit_mib) {
    guard_ = std::jthread([this, limit_kb = limit_mib * 1024](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (proc_status_kb(pid_, "VmRSS") > limit_kb) {
          killed_ = true;
          ::kill(pid_, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Whether guard_memory killed it.
  bool killed_for_memory() const { return killed_; }

  // SIGTERM and the exit code (-1 when a signal ended it, -2 when it had not ended a minute
  // later and was killed); harmless once stopped.
  int stop() {
    if (guard_.joinable()) { // before the child is reaped and its number can be another's
      guard_.request_stop();
      guard_.join();
    }
    if (pid_ <= 0)
      return code_;
    const auto status = testing_support::end_child(pid_);
    pid_ = 0;
    ::close(out_);
    code_ = !status ? -2 : WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return code_;
  }
  pid_t pid() const { return pid_; }

private:
  static long proc_status_kb(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + ":", 0) == 0)
        return std::stol(line.substr(key.size() + 1));
    return -1;
  }

  static std::size_t times_documents_opened(const std::filesystem::path &home) {
    const std::string all = read_log(home);
    std::size_t n = 0;
    for (auto at = all.find(DOCUMENTS_OPEN); at != std::string::npos;
         at = all.find(DOCUMENTS_OPEN, at + 1))
      ++n;
    return n;
  }

  // Whether a build says that line: its program or one of the libraries beside it holds the
  // text. Asked once a build.
  static bool says_documents_open(const std::string &exe) {
    namespace fs = std::filesystem;
    static std::mutex mu;
    static std::map<std::string, bool> known;
    std::lock_guard lock(mu);
    if (const auto it = known.find(exe); it != known.end())
      return it->second;
    std::vector<fs::path> files{exe};
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fs::path(exe).parent_path() / ".." / "lib", ec))
      if (e.path().extension() == ".so")
        files.push_back(e.path());
    bool says = false;
    for (const fs::path &f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      if ((says = bytes.find(DOCUMENTS_OPEN) != std::string::npos))
        break;
    }
    return known[exe] = says;
  }

  std::filesystem::path home_;
  std::size_t opened_before_ = 0;
  bool opens_behind_ready_ = true;
  pid_t pid_ = 0;
  int out_ = -1;
  int code_ = -1;
  std::atomic<bool> killed_{false};
  std::jthread guard_;
};

// Whether a plain bind (no address reuse) of the port on all interfaces succeeds: it fails
// while a connection of an earlier run lingers there in TIME-WAIT.
inline bool plain_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port the test owns until it lets it go: bound with address reuse on every interface and
// not listening. The kernel gives it to no other program's bind to port 0 nor to any outgoing
// connection, while the program, which binds with address reuse as well, can still check it
// and listen on it. A port merely seen free is another program's the moment after.
class HeldPort {
public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      const int e = errno;
      ::close(fd_);
      throw std::system_error(e, std::generic_category(), "bind");
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort &) = delete;
  HeldPort &operator=(const HeldPort &) = delete;

  int port() const { return port_; }
  // Once the program listens there, its listener keeps the port.
  void release() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  int port_ = 0;
};

// A line of /proc/<pid>/status in kB ("VmHWM", "Threads"); -1 when absent.
inline long proc_status(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

// User and system CPU seconds of a process so far, from /proc.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i == 14 || i == 15) // utime, stime
      ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace qbl::testprogram
