// The crash dump file and the environment line, written first at every launch.
#include "app/appcore.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "foundation/logsetup.h"
#include "platform/win/metrics.h"
#include "support/qbl_paths.h"

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

int crash_fd = -1; // set once before any handler is installed; never closed

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Runs inside a signal handler: only async-signal-safe calls.
void write_raw(const char *text) {
  std::size_t n = 0;
  while (text[n])
    ++n;
  [[maybe_unused]] auto r = ::write(crash_fd, text, n);
}

extern "C" void on_fatal_signal(int sig) {
  write_raw("致命错误：信号 ");
  char num[8];
  int i = 7;
  num[i] = '\0';
  int v = sig;
  do {
    num[--i] = char('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  write_raw(num + i);
  write_raw("，出错线程的调用栈：\n");
  void *frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, crash_fd);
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
  struct sysinfo info{};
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
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      throw std::system_error(errno, std::generic_category(), path.string());
    auto heading = crash_heading(std::time(nullptr), long(::getpid()));
    if (::write(fd, heading.data(), heading.size()) != ssize_t(heading.size())) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    if (crash_fd >= 0) {
      ::close(fd);
      return;
    }
    crash_fd = fd;
    // Loads the unwinder now, so the handler does not have to.
    void *warm[1];
    ::backtrace(warm, 1);
    for (int sig : FATAL_SIGNALS)
      std::signal(sig, on_fatal_signal);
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
