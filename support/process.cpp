/*
 * Starts child processes with fork and execve, then feeds, drains, waits for and kills them. Both
 * run and Child have prepare build the argument and environment arrays, set the stream descriptors
 * in the Launch and pass it to launch, which throws if the exec fails. run then polls the pipes
 * under one deadline and collects the exit status; Child keeps the pid and collects the status in
 * poll, wait or release. wait_child does the reaping for both. The last two functions read start
 * times from /proc.
 */
#include "support/process.h"

#include <sstream>

#include <fstream>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/errors.h"

extern char **environ;

namespace qbl::process {
namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Owns one descriptor and closes it when it goes away; -1 means empty. It can be moved but not
// copied, which keeps two owners from closing the same descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd &r, Fd &w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    throw errors::OsError(errno, std::strerror(errno));
  r = Fd(p[0]);
  w = Fd(p[1]);
}

// Returns the first regular file on path_var that may be executed. A name with a slash is returned
// unchecked, so a missing file shows only when execve fails.
std::string find_program(const std::string &name, const std::string &path_var) {
  if (name.find('/') != std::string::npos)
    return name;
  size_t start = 0;
  // The <= lets an empty last entry count: "/bin:" has size 5, and the second round starts at 5
  // with an empty dir, which stands for the current directory.
  while (start <= path_var.size()) {
    size_t colon = path_var.find(':', start);
    if (colon == std::string::npos)
      colon = path_var.size();
    const std::string_view dir = std::string_view(path_var).substr(start, colon - start);
    start = colon + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw errors::FileNotFoundError(ENOENT, "No such file or directory: '" + name + "'", name);
}

// An exit with 3 gives 3, an end by SIGKILL (9) gives -9.
int decode_status(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return -WTERMSIG(status);
  return -1;
}

// Everything the child needs, prepared before fork so that the child only makes system calls.
struct Launch {
  std::string program;
  std::vector<std::string> env_strings;
  // These point into other strings: argv into the Spec, envp into env_strings. The Spec must
  // outlive the Launch, and env_strings must not change once envp is filled.
  std::vector<char *> argv, envp;
  int out_fd = -1, err_fd = -1, in_fd = -1;
};

Launch prepare(const Spec &spec) {
  if (spec.argv.empty())
    throw errors::BadValueError("empty command line");
  Launch l;
  for (char **e = environ; e && *e; ++e) {
    std::string s = *e;
    const std::string key = s.substr(0, s.find('='));
    bool replaced = false;
    for (const auto &[k, v] : spec.env)
      replaced = replaced || k == key;
    if (!replaced)
      l.env_strings.push_back(std::move(s));
  }
  for (const auto &[k, v] : spec.env)
    l.env_strings.push_back(k + "=" + v);
  // The child's own PATH decides, so one given in spec.env is searched instead of the program's;
  // this is the default without either.
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto &s : l.env_strings)
    if (s.rfind("PATH=", 0) == 0)
      path_var = s.substr(5);
  l.program = find_program(spec.argv[0], path_var);
  for (const auto &a : spec.argv)
    l.argv.push_back(const_cast<char *>(a.c_str()));
  l.argv.push_back(nullptr);
  for (auto &s : l.env_strings)
    l.envp.push_back(s.data());
  l.envp.push_back(nullptr);
  return l;
}

// Forks and execs; reports a failed exec through a close-on-exec pipe.
int launch(const Spec &spec, Launch &l) {
  Fd status_r, status_w;
  make_pipe(status_r, status_w);
  const char *cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  const pid_t pid = fork();
  if (pid < 0)
    throw errors::OsError(errno, std::strerror(errno));
  if (pid == 0) {
    // With its own process group, one signal to -pid reaches the child and the descendants that
    // stay in the group.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    // The program blocks SIGINT/SIGTERM for its own wait; a child must not inherit that, or
    // terminate() would do nothing.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (l.in_fd >= 0)
      dup2(l.in_fd, 0);
    if (l.out_fd >= 0)
      dup2(l.out_fd, 1);
    if (l.err_fd >= 0)
      dup2(l.err_fd, 2);
    int report[2] = {0, 0}; // failing stage (1 chdir, 2 exec) and errno
    if (cwd && chdir(cwd) != 0) {
      report[0] = 1;
      report[1] = errno;
    } else {
      // Nothing of ours leaks into the child; the status pipe closes itself on exec.
      const unsigned keep = static_cast<unsigned>(status_w.fd);
      // Closes everything from 3 up except the status pipe: with keep = 7, the ranges 3 to 6 and 8
      // upward. If close_range fails, the loop closes those below 1024 one by one.
      if (syscall(SYS_close_range, 3U, keep - 1, 0U) != 0 ||
          syscall(SYS_close_range, keep + 1, ~0U, 0U) != 0)
        for (int fd = 3; fd < 1024; ++fd)
          if (fd != status_w.fd)
            close(fd);
      execve(l.program.c_str(), l.argv.data(), l.envp.data());
      report[0] = 2;
      report[1] = errno;
    }
    (void)!write(status_w.fd, report, sizeof report);
    // _exit skips the exit handlers and the buffered output copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // The parent's own write end has to go first, or the read below would never see end-of-file
  // after a successful exec.
  status_w.reset();
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = read(status_r.fd, report, sizeof report);
  } while (n < 0 && errno == EINTR);
  // A successful exec closes the pipe with nothing written, so the read gives 0 bytes; a full
  // report means that the child failed.
  if (n != sizeof report)
    return pid;
  int st;
  waitpid(pid, &st, 0);
  const int err = report[1];
  const std::string &what = report[0] == 1 ? spec.cwd : l.program;
  const std::string text = std::string(std::strerror(err)) + ": '" + what + "'";
  if (err == ENOENT)
    throw errors::FileNotFoundError(err, text, what);
  if (err == EACCES)
    throw errors::PermissionError(err, text, what);
  throw errors::OsError(err, text, what);
  return pid;
}

int open_pidfd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the child up to deadline (negative: none); the status, or nullopt when time ran out.
std::optional<int> wait_child(int pid, int pidfd, double deadline) {
  for (;;) {
    // The status is asked for before the time is checked, so a deadline already reached still
    // collects a child that has ended; Child::poll rests on this.
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid)
      return decode_status(st);
    if (r < 0 && errno != EINTR)
      return -1;
    const double left = deadline < 0 ? 1.0 : deadline - now();
    if (deadline >= 0 && left <= 0)
      return std::nullopt;
    // The added 1 keeps a short rest from rounding down to a wait of 0: 0.0004 s gives 1 ms, 0.25
    // s gives 251 ms.
    const int ms = static_cast<int>(std::min(left, 1.0) * 1000) + 1;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
}

// Gives an empty Fd for Capture, where run makes pipes, and for Inherit, where the streams stay as
// they are.
Fd open_output(const Spec &spec) {
  if (spec.output == Output::Discard)
    return Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (spec.output == Output::File) {
    const int fd =
        ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT)
        throw errors::FileNotFoundError(e, std::strerror(e), spec.output_file);
      if (e == EACCES)
        throw errors::PermissionError(e, std::strerror(e), spec.output_file);
      throw errors::OsError(e, std::strerror(e), spec.output_file);
    }
    return Fd(fd);
  }
  return Fd();
}

} // namespace

Result run(const Spec &spec) {
  Launch l = prepare(spec);
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  Fd sink = open_output(spec);
  if (!spec.input.empty()) {
    make_pipe(in_r, in_w);
    l.in_fd = in_r.fd;
  } else {
    in_r = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    l.in_fd = in_r.fd;
  }
  if (spec.output == Output::Capture) {
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    l.out_fd = out_w.fd;
    l.err_fd = err_w.fd;
  } else if (sink.fd >= 0) {
    l.out_fd = l.err_fd = sink.fd;
  }
  const double deadline = spec.timeout > 0 ? now() + spec.timeout : -1;
  const int pid = launch(spec, l);
  Fd pidfd(open_pidfd(pid));
  // The parent drops its copies of the child's ends: while it held a write end, the output pipes
  // would never report end-of-file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  sink.reset();

  Result res;
  size_t written = 0;
  // A blocking write of a large input could stall while the child itself waits for its full output
  // pipe to be drained.
  if (in_w.fd >= 0)
    fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    res.timed_out = true;
  };
  // Feed input and drain output until both output pipes close.
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0)
      fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0)
      fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0)
      fds[n++] = {in_w.fd, POLLOUT, 0};
    int ms = -1;
    if (deadline >= 0) {
      const double left = deadline - now();
      if (left <= 0) {
        kill_group();
        break;
      }
      ms = static_cast<int>(left * 1000) + 1;
    }
    // After an interrupted poll no entry has revents set, so the loop below skips them and the
    // next round polls again.
    if (::poll(fds, n, ms) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents)
        continue;
      if (fds[i].fd == in_w.fd) {
        const ssize_t w =
            ::write(in_w.fd, spec.input.data() + written, spec.input.size() - written);
        if (w > 0)
          written += size_t(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
          in_w.reset();
        if (written == spec.input.size())
          in_w.reset();
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      Fd &which = fds[i].fd == out_r.fd ? out_r : err_r;
      if (r <= 0) {
        which.reset();
        continue;
      }
      std::string &into = fds[i].fd == out_r.fd ? res.out : res.err;
      std::size_t take = size_t(r);
      if (spec.max_output) {
        // The bound covers both streams together: with max_output 10 and 7 bytes kept, a read of 5
        // takes 3 and cuts. Output of exactly 10 bytes is not cut, as only end-of-file follows.
        const std::size_t kept = res.out.size() + res.err.size();
        take = std::min(take, spec.max_output - std::min(kept, spec.max_output));
      }
      into.append(buf, take);
      if (take < size_t(r)) {
        // What follows is never read: the child is ended rather than left blocked on a pipe.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        res.cut = true;
        out_r.reset();
        err_r.reset();
        in_w.reset();
        break;
      }
    }
  }
  // A child killed for its time-out is awaited without a limit. One that closed its pipes but runs
  // on still has the rest of its time.
  auto code = wait_child(pid, pidfd.fd, res.timed_out ? -1 : deadline);
  if (!code) {
    kill_group();
    code = wait_child(pid, pidfd.fd, -1);
  }
  res.returncode = *code;
  return res;
}

Child::Child(const Spec &spec) {
  if (spec.output == Output::Capture || !spec.input.empty())
    throw errors::BadValueError("a running child cannot capture output or take input; use run");
  Launch l = prepare(spec);
  Fd sink = open_output(spec);
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  l.in_fd = in.fd;
  if (sink.fd >= 0)
    l.out_fd = l.err_fd = sink.fd;
  pid_ = launch(spec, l);
  pidfd_ = open_pidfd(pid_);
}

Child::~Child() { release(); }

// The source is left with pid -1 and no pidfd, so its destructor neither kills nor closes
// anything.
Child::Child(Child &&o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), code_(o.code_) {}

Child &Child::operator=(Child &&o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    code_ = o.code_;
  }
  return *this;
}

// SIGKILL comes before the unlimited wait, which could otherwise last as long as the child runs.
// The pid is cleared last because both steps need it.
void Child::release() {
  if (pid_ > 0 && !code_) {
    kill();
    code_ = wait_child(pid_, pidfd_, -1);
  }
  if (pidfd_ >= 0)
    ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

std::optional<int> Child::poll() { return wait(0); }

std::optional<int> Child::wait(double timeout) {
  // An exit status can be collected only once, so the first result is kept and given again.
  if (code_ || pid_ <= 0)
    return code_;
  code_ = wait_child(pid_, pidfd_, timeout < 0 ? -1 : now() + timeout);
  return code_;
}

// Both conditions matter: pid -1 would make the second call signal every process the user may
// signal, and after reaping the number may belong to another process.
void Child::terminate() {
  if (pid_ > 0 && !code_) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
  }
}

void Child::kill() {
  if (pid_ > 0 && !code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::string running_start_time(long pid) {
  if (pid <= 0)
    return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!in || !std::getline(in, all))
    return {};
  // "pid (name) state ...": the name may hold blanks and parentheses, so read from the last.
  const size_t close = all.rfind(')');
  if (close == std::string::npos)
    return {};
  // Fields are numbered from 1 as in proc(5): the text after the parenthesis begins with 3, the
  // state, and 22 is the start time.
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3 && (field == "Z" || field == "X" || field == "x"))
      return {};
    if (i == 22)
      return field;
  }
  return {};
}

// Adds the ticks to btime, the boot time in seconds since 1970: btime 1000 and 500 ticks at 100 a
// second give 1005.
double running_since(long pid) {
  const std::string ticks = running_start_time(pid);
  if (ticks.empty())
    return 0;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0)
      return std::stod(line.substr(6)) +
             std::stod(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return 0;
}

} // namespace qbl::process
