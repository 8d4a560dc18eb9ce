// The crash dump file and the environment line, written first at every launch.
#include "app/appcore.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "foundation/logsetup.h"
#include "platform/win/metrics.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"
#include "support/thread.h"

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

int crash_fd = -1; // set before any handler is installed; never closed, only re-pointed

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything below up to trim_to_tail runs inside signal handlers: only async-signal-safe
// calls (write, open, read, getdents64, tgkill, nanosleep), no allocation, no locks.

// The other threads are asked for their stacks with this signal, one at a time; fixed before the
// handlers are installed.
int stack_signal = 0;
// The thread asked to write now, or 0; it moves to -tid while that thread writes.
std::atomic<long> dump_target{0};
std::atomic<bool> dumping{false};
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the crash handlers need atomics without locks");
constexpr long STACK_WAIT_NS = 250'000'000; // for each thread: its answer, then its writing

void write_raw(const char *text) {
  std::size_t n = 0;
  while (text[n])
    ++n;
  [[maybe_unused]] auto r = ::write(crash_fd, text, n);
}

void write_num(long v) {
  char num[24];
  int i = 23;
  num[i] = '\0';
  do {
    num[--i] = char('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  write_raw(num + i);
}

long own_tid() { return long(::syscall(SYS_gettid)); }

// The thread's name as the system knows it, or "?".
void write_thread_name(long tid) {
  char path[64] = "/proc/self/task/";
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + tid % 10);
    tid /= 10;
  } while (tid && n < 23);
  int at = 16;
  while (n)
    path[at++] = digits[--n];
  const char *tail = "/comm";
  for (int i = 0; tail[i]; ++i)
    path[at++] = tail[i];
  path[at] = '\0';
  char name[32];
  ssize_t got = -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
  }
  while (got > 0 && (name[got - 1] == '\n' || name[got - 1] == '\0'))
    --got;
  if (got <= 0) {
    write_raw("?");
    return;
  }
  name[got] = '\0';
  write_raw(name);
}

void write_stack() {
  void *frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, crash_fd);
}

void pause_briefly() {
  timespec ts{0, 1'000'000};
  ::nanosleep(&ts, nullptr);
}

// Waits until dump_target leaves `from`, at most STACK_WAIT_NS; true when it did.
bool wait_while(long from) {
  for (long waited = 0; waited < STACK_WAIT_NS; waited += 1'000'000) {
    if (dump_target.load() != from)
      return true;
    pause_briefly();
  }
  return dump_target.load() != from;
}

extern "C" void on_stack_signal(int) {
  int saved = errno;
  long tid = own_tid();
  long expected = tid;
  // Only the thread asked now writes; a late answer after its wait ran out stays silent.
  if (dump_target.compare_exchange_strong(expected, -tid)) {
    write_stack();
    dump_target.store(0);
  }
  errno = saved;
}

// Asks one other thread for its stack, under its own heading.
void dump_other(long tid) {
  write_raw("\n线程 ");
  write_num(tid);
  write_raw("（");
  write_thread_name(tid);
  write_raw("）的调用栈：\n");
  dump_target.store(tid);
  if (::syscall(SYS_tgkill, long(::getpid()), tid, stack_signal) != 0) {
    dump_target.store(0);
    write_raw("（线程已结束）\n");
    return;
  }
  if (wait_while(tid))
    wait_while(-tid); // it is writing: let it finish
  long expected = tid;
  if (dump_target.compare_exchange_strong(expected, 0))
    write_raw("（线程没有回应）\n");
  dump_target.store(0);
}

void dump_other_threads() {
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return;
  long self = own_tid();
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0)
      break;
    for (long off = 0; off < n;) {
      // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char *name = buf + off + 19;
      off += reclen;
      if (name[0] < '0' || name[0] > '9')
        continue;
      long tid = 0;
      for (const char *c = name; *c >= '0' && *c <= '9'; ++c)
        tid = tid * 10 + (*c - '0');
      if (tid != self)
        dump_other(tid);
    }
  }
  ::close(dir);
}

extern "C" void on_fatal_signal(int sig) {
  // A second fault while the first is written waits for the first to end the process.
  if (dumping.exchange(true)) {
    for (;;)
      pause_briefly();
  }
  write_raw("致命错误：信号 ");
  write_num(sig);
  write_raw("，出错线程 ");
  long self = own_tid();
  write_num(self);
  write_raw("（");
  write_thread_name(self);
  write_raw("）的调用栈：\n");
  write_stack();
  dump_other_threads();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Keeps only the tail of an oversized file, replaced whole so a reader never sees half of it.
void trim_to_tail(const std::filesystem::path &path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= CRASH_LOG_MAX_BYTES)
    return;
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(size - CRASH_LOG_KEEP_BYTES));
  std::string tail(CRASH_LOG_KEEP_BYTES, '\0');
  in.read(tail.data(), std::streamsize(tail.size()));
  tail.resize(std::size_t(in.gcount()));
  // Start at a line, not inside one.
  auto nl = tail.find('\n');
  if (nl != std::string::npos)
    tail.erase(0, nl + 1);
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << tail;
    if (!out.flush())
      throw std::system_error(errno, std::generic_category(), tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

std::string memory_item() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0)
    return "";
  return memory_text(double(info.totalram) * info.mem_unit, double(info.freeram) * info.mem_unit);
}

std::string wps_item() {
  try {
    auto v = win::RegGetValueHKCU("Software\\Kingsoft\\Office\\6.0\\Common", "Version");
    if (v) {
      if (auto *n = std::get_if<win::DWORD>(&*v))
        return "WPS " + std::to_string(*n);
      return "WPS " + std::get<std::string>(*v);
    }
  } catch (...) {
  }
  return "WPS 版本未读到（可能没装或不是 12.x）";
}

} // namespace

std::string memory_text(double total_bytes, double available_bytes) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "内存 %.1f GB（可用 %.1f GB）", total_bytes / 1073741824.0,
                available_bytes / 1073741824.0);
  return buf;
}

std::string crash_heading(long long now_seconds, long pid) {
  char when[32];
  std::tm local{};
  std::time_t now = std::time_t(now_seconds);
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  return "\r\n===== " + std::string(when) + " 进程启动 pid=" + std::to_string(pid) + " =====\r\n";
}

void _enable_crash_dump() {
  try {
    std::filesystem::path path = std::filesystem::path(qbl_paths::log_dir()) / "crash.log";
    std::filesystem::create_directories(path.parent_path());
    trim_to_tail(path);
    // Stacks can hold formulas and device names: the user's alone. Anything but a file in its
    // place (a FIFO would hold the start in open) is set aside, as a damaged file is.
    auto opened = safewrite::open_regular(path.string(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (opened.found() == safewrite::Found::Other) {
      log().warning("崩溃记录文件的位置上不是普通文件，已另存为 %s",
                    safewrite::keep_aside(path.string()).c_str());
      opened = safewrite::open_regular(path.string(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    }
    if (opened.found() != safewrite::Found::File)
      throw std::system_error(EEXIST, std::generic_category(), path.string());
    int fd = opened.release();
    ::fchmod(fd, 0600);
    auto heading = crash_heading(std::time(nullptr), long(::getpid()));
    if (::write(fd, heading.data(), heading.size()) != ssize_t(heading.size())) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    if (crash_fd >= 0) {
      // Already armed: the handler keeps its descriptor number, which now names this file.
      ::dup3(fd, crash_fd, O_CLOEXEC);
      ::close(fd);
      return;
    }
    crash_fd = fd;
    // Loads the unwinder now, so the handler does not have to.
    void *warm[1];
    ::backtrace(warm, 1);
    struct sigaction stack {};
    stack.sa_handler = on_stack_signal;
    stack.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&stack.sa_mask);
    stack_signal = SIGRTMIN + 7;
    sigaction(stack_signal, &stack, nullptr);
    // On each thread's own signal stack: a thread that overflowed its stack is still dumped.
    thread::ensure_signal_stack();
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    fatal.sa_flags = SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int sig : FATAL_SIGNALS)
      sigaction(sig, &fatal, nullptr);
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "崩溃转储文件打不开（不影响使用）");
  }
}

std::string environment_text() {
  std::vector<std::string> items;
  utsname u{};
  if (::uname(&u) == 0)
    items.push_back(std::string("OS ") + u.sysname + " " + u.release + " " + u.version);
  else
    items.push_back("OS unknown");
  items.push_back("C++ " + std::to_string(__cplusplus) + " libstdc++ " +
                  std::to_string(__GLIBCXX__));
  items.push_back(std::string("frozen=") + (qbl_paths::FROZEN ? "True" : "False"));
  if (auto mem = memory_item(); !mem.empty())
    items.push_back(mem);
  items.push_back(wps_item());
  std::string line;
  for (const auto &item : items)
    line += (line.empty() ? "" : " · ") + item;
  return line;
}

void _log_environment() { log().info("环境：%s", environment_text().c_str()); }

} // namespace qbl::appcore
