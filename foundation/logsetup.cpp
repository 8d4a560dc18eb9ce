#include "foundation/logsetup.h"

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <streambuf>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/errors.h"
#include "support/regex.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"

namespace fs = std::filesystem;

namespace qbl::logsetup {
namespace {

// The log has to outlive every thread, detached ones running while the process exits
// included, so its state is never destroyed.
using thread::NoDestructor;

// The masking rules, applied in this order.
struct SecretPattern {
  const char *pattern;
  const char *replacement;
};
constexpr SecretPattern _SECRET_PATTERNS[] = {
    {"sk-[A-Za-z0-9]{6,}", "sk-***"},
    {"\\b[0-9a-f]{32,}\\b", "***"},
    {"(/r/+)[A-Za-z0-9_\\-]{8,}", "\\1***"},
    {"(token=)[^&\\s]+", "\\1***"},
    // Relay keys travel in relay addresses as "#pc=<key>" or "pc_key=<key>".
    {"(#pc=|pc_key=)[^&\\s]+", "\\1***"},
};

// Loggers of libraries held at WARNING so that request lines and chatter stay out of the log:
// the HTTP server framework, the HTTP client libraries, the image and machine-learning ones.
constexpr const char *QUIET_LOGGERS[] = {"httplib", "curl",        "http.client", "openssl",
                                         "opencv",  "onnxruntime", "llama"};

const char *LEVEL_NAMES[] = {"NOTSET", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0)
    return fmt;
  if (size_t(n) < sizeof small)
    return std::string(small, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(size_t(n));
  return out;
}

std::string timestamp(double t) {
  const time_t secs = static_cast<time_t>(t);
  int ms = static_cast<int>((t - double(secs)) * 1000);
  if (ms > 999)
    ms = 999;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// One line of _FMT, "%(asctime)s %(levelname)s [%(threadName)s] %(name)s: %(message)s", the
// failure's lines after it, every line ending in CR LF.
std::string format_line(const Record &r) {
  std::string body = timestamp(r.time) + " " + level_name(r.level) + " [" + r.thread + "] " +
                     (r.logger.empty() ? "root" : r.logger) + ": " + r.message;
  if (!r.failure.empty())
    body += "\n" + r.failure;
  std::string out;
  out.reserve(body.size() + 8);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r'))
      out += '\r';
    out += body[i];
  }
  return out + "\r\n";
}

void write_fd(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += size_t(n);
  }
}

// The log holds device names and formulas: readable by the user only, also a file that an
// older version made readable to all.
constexpr mode_t LOG_MODE = 0600;

// The log file opened for appending, -1 with errno set when it cannot be. Only a regular file
// is opened: a FIFO in its place would hold every line, and the start, in open(); it is
// refused as a folder in its place is.
int open_log(const std::string &path) {
  try {
    auto f = safewrite::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, LOG_MODE);
    if (f.found() != safewrite::Found::File) {
      errno = EISDIR;
      return -1;
    }
    ::fchmod(f.fd(), LOG_MODE);
    return f.release();
  } catch (const errors::OsError &e) {
    errno = e.errnum;
    return -1;
  }
}

// The size-rotated file. A lock file serialises writers of all processes (the snip process
// writes to the same log), so that rotation happens once and no line lands in a stale copy.
class RotatingFile {
public:
  explicit RotatingFile(std::string path) : path_(std::move(path)) {
    // A folder or a FIFO in the lock's place would leave the two processes without a lock
    // between them; the lock-file opener sets it aside and makes the file.
    lock_fd_ =
        safewrite::open_lock_file((fs::path(path_).parent_path() / ".quorbel.log.lock").string());
    try {
      open_file();
    } catch (...) {
      if (lock_fd_ >= 0)
        ::close(lock_fd_);
      throw;
    }
  }
  ~RotatingFile() = delete; // lives for the process

  void write(const std::string &line) {
    std::lock_guard lock(mu_);
    if (lock_fd_ >= 0)
      ::flock(lock_fd_, LOCK_EX);
    reopen_if_moved();
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        st.st_size + (long long)line.size() >= MAX_BYTES)
      rotate();
    if (fd_ >= 0) {
      write_fd(fd_, line);
    } else {
      write_fd(2, "logging: cannot write " + path_ + "\n");
    }
    if (lock_fd_ >= 0)
      ::flock(lock_fd_, LOCK_UN);
  }

private:
  void open_file() {
    fd_ = open_log(path_);
    if (fd_ < 0) {
      const int e = errno;
      const std::string why = e == EISDIR ? "not a regular file" : std::strerror(e);
      throw errors::OsError(e, "cannot open the log file " + path_ + ": " + why, path_);
    }
  }

  // Another process may have rotated the file since our last line.
  void reopen_if_moved() {
    struct stat on_disk {
    }, ours{};
    if (fd_ >= 0 && ::stat(path_.c_str(), &on_disk) == 0 && ::fstat(fd_, &ours) == 0 &&
        on_disk.st_ino == ours.st_ino && on_disk.st_dev == ours.st_dev)
      return;
    const int old = fd_;
    int fresh = open_log(path_);
    if (fresh < 0 && errno == ENOENT) {
      // The log directory was removed while we ran: make it again rather than log into nothing.
      std::error_code ec;
      fs::create_directories(fs::path(path_).parent_path(), ec);
      fresh = open_log(path_);
    }
    if (fresh < 0)
      return; // keep writing where we can
    if (old >= 0)
      ::close(old);
    fd_ = fresh;
  }

  void rotate() {
    for (int i = BACKUPS - 1; i >= 1; --i) {
      const std::string from = path_ + "." + std::to_string(i);
      const std::string to = path_ + "." + std::to_string(i + 1);
      if (::access(from.c_str(), F_OK) == 0 && ::rename(from.c_str(), to.c_str()) != 0)
        write_fd(2, "logging: cannot rotate " + from + ": " + std::strerror(errno) + "\n");
    }
    if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
      // The line still goes into the current file rather than being lost.
      write_fd(2, "logging: cannot rotate " + path_ + ": " + std::strerror(errno) + "\n");
      return;
    }
    const int fresh = open_log(path_);
    if (fresh < 0)
      return;
    ::close(fd_);
    fd_ = fresh;
  }

  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  std::mutex mu_;
};

struct State {
  std::mutex mu; // loggers, handlers, configuration
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<int, std::function<void(const Record &)>> handlers;
  int next_handler = 1;
  RotatingFile *file = nullptr;
  int console_fd = -1;
  std::mutex console_mu;
  std::optional<std::string> path;
  bool any_handler_ever = false;
};

State &state() {
  static NoDestructor<State> s;
  return s.get();
}

const std::vector<regex::Regex> &compiled_patterns() {
  // Never destroyed: threads still logging while the process exits mask with it.
  static NoDestructor<std::vector<regex::Regex>> out;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto &p : _SECRET_PATTERNS)
      out.get().emplace_back(p.pattern);
  });
  return out.get();
}

bool stream_is_terminal(int fd) { return ::isatty(fd) == 1; }

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true))
    std::_Exit(1);
  const std::exception_ptr e = std::current_exception();
  void *frames[64];
  const int n = ::backtrace(frames, 64);
  std::string stack = "Stack (most recent call first):";
  if (char **symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i)
      stack += std::string("\n  ") + symbols[i];
    std::free(symbols);
  }
  Logger &crash = get("qbl.crash");
  if (e) {
    crash.text(Level::CRITICAL, "未捕获的异常\n" + stack, e);
    std::_Exit(1);
  }
  crash.text(Level::CRITICAL, "std::terminate 没有异常也被调用\n" + stack);
  std::abort();
}

} // namespace

const char *level_name(Level level) {
  const int v = static_cast<int>(level);
  if (v % 10 == 0 && v >= 0 && v <= 50)
    return LEVEL_NAMES[v / 10];
  return "Level";
}

void Logger::set_level(Level level) { level_.store(static_cast<int>(level)); }

Level Logger::effective_level() const {
  const int own = level_.load();
  if (own != 0)
    return static_cast<Level>(own);
  std::string_view n = name_;
  while (!n.empty()) {
    const size_t dot = n.rfind('.');
    n = dot == std::string_view::npos ? std::string_view() : n.substr(0, dot);
    const Logger &parent = get(n);
    const int lv = parent.level_.load();
    if (lv != 0)
      return static_cast<Level>(lv);
  }
  return Level::WARNING; // the root's own default
}

void Logger::add_filter(std::function<bool(const Record &)> filter) {
  std::lock_guard lock(mu_);
  filters_.push_back(std::move(filter));
}

#define QBL_LOG_VA(level)                                                                          \
  if (!enabled_for(level))                                                                         \
    return;                                                                                        \
  va_list ap;                                                                                      \
  va_start(ap, fmt);                                                                               \
  std::string msg = vformat(fmt, ap);                                                              \
  va_end(ap);                                                                                      \
  emit(level, std::move(msg), nullptr);

void Logger::debug(const char *fmt, ...) const { QBL_LOG_VA(Level::DEBUG) }
void Logger::info(const char *fmt, ...) const { QBL_LOG_VA(Level::INFO) }
void Logger::warning(const char *fmt, ...) const { QBL_LOG_VA(Level::WARNING) }
void Logger::error(const char *fmt, ...) const { QBL_LOG_VA(Level::ERROR) }
void Logger::critical(const char *fmt, ...) const { QBL_LOG_VA(Level::CRITICAL) }
void Logger::log(Level level, const char *fmt, ...) const { QBL_LOG_VA(level) }
#undef QBL_LOG_VA

void Logger::exception(Level level, const std::exception_ptr &failure, const char *fmt, ...) const {
  if (!enabled_for(level))
    return;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  emit(level, std::move(msg), failure);
}

void Logger::text(Level level, std::string_view message, const std::exception_ptr &failure) const {
  if (!enabled_for(level))
    return;
  emit(level, std::string(message), failure);
}

void Logger::emit(Level level, std::string message, const std::exception_ptr &failure) const {
  // Masking covers the failure's text too: an error message may carry a key.
  Record r{name_,
           level,
           redact(message),
           thread::current_name(),
           clock::real().wall(),
           failure ? redact(format_exception(failure)) : std::string()};
  {
    std::lock_guard lock(mu_);
    for (const auto &f : filters_)
      if (!f(r))
        return;
  }
  State &s = state();
  std::vector<std::function<void(const Record &)>> handlers;
  RotatingFile *file = nullptr;
  int console = -1;
  bool ever = false;
  {
    std::lock_guard lock(s.mu);
    for (const auto &[id, h] : s.handlers)
      handlers.push_back(h);
    file = s.file;
    console = s.console_fd;
    ever = s.any_handler_ever;
  }
  if (file || console >= 0) {
    const std::string line = format_line(r);
    if (file)
      file->write(line);
    if (console >= 0) {
      std::lock_guard lock(s.console_mu);
      write_fd(console, line);
    }
  }
  for (const auto &h : handlers)
    h(r);
  // Without any handler, warnings and worse still reach standard error (not captured lines,
  // which would come straight back).
  if (!file && console < 0 && !ever && level >= Level::WARNING && r.logger != "qbl.stdio")
    write_fd(2, r.message + (r.failure.empty() ? "" : "\n" + r.failure) + "\n");
}

Logger &get(std::string_view name) {
  State &s = state();
  std::lock_guard lock(s.mu);
  const std::string key = name == "root" ? std::string() : std::string(name);
  auto it = s.loggers.find(key);
  if (it == s.loggers.end()) {
    it = s.loggers.emplace(key, std::make_unique<Logger>(key)).first;
    if (key.empty())
      it->second->set_level(Level::WARNING);
  }
  return *it->second;
}

std::string setup(const std::string &log_dir, Level level, std::optional<bool> console) {
  State &s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.path)
      return *s.path;
  }
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec && !fs::is_directory(log_dir))
    throw errors::OsError(
        ec.value(), "cannot create the log directory " + log_dir + ": " + ec.message(), log_dir);
  const std::string path = (fs::path(log_dir) / LOG_NAME).string();
  get("").set_level(level);
  {
    std::lock_guard lock(s.mu);
    s.file = nullptr;
    if (s.console_fd >= 0)
      ::close(s.console_fd);
    s.console_fd = -1;
  }
  auto *file = new RotatingFile(path); // lives for the process, see NoDestructor
  const bool to_console = console.value_or(stream_is_terminal(2));
  {
    std::lock_guard lock(s.mu);
    s.file = file;
    if (to_console)
      s.console_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3); // stderr of this moment
    s.any_handler_ever = true;
  }
  for (const char *quiet : QUIET_LOGGERS)
    get(quiet).set_level(Level::WARNING);
  _install_excepthooks();
  {
    std::lock_guard lock(s.mu);
    s.path = path;
  }
  get("qbl").info("日志开始：%s", path.c_str());
  return path;
}

std::optional<std::string> current_path() {
  State &s = state();
  std::lock_guard lock(s.mu);
  return s.path;
}

std::string redact(std::string_view text) {
  // Malformed bytes first become U+FFFD: a pattern never matches across a malformed byte, so
  // a value cut there would leave its tail unmasked.
  std::string out = text::mend(text);
  const auto &patterns = compiled_patterns();
  for (size_t i = 0; i < patterns.size(); ++i)
    out = patterns[i].replace(out, _SECRET_PATTERNS[i].replacement);
  return out;
}

std::string redact_value(const json::Json &value) {
  if (value.is_string())
    return redact(value.get_ref<const std::string &>());
  return redact(json::dumps(value));
}

int add_handler(std::function<void(const Record &)> handler) {
  State &s = state();
  std::lock_guard lock(s.mu);
  const int id = s.next_handler++;
  s.handlers.emplace(id, std::move(handler));
  return id;
}

void remove_handler(int id) {
  State &s = state();
  std::lock_guard lock(s.mu);
  s.handlers.erase(id);
}

std::string format_exception(const std::exception_ptr &failure) {
  if (!failure)
    return {};
  std::string cause;
  try {
    std::rethrow_exception(failure);
  } catch (const std::nested_exception &n) {
    if (n.nested_ptr())
      cause = format_exception(n.nested_ptr()) +
              "\n\nThe above exception was the direct cause of the following exception:\n\n";
  } catch (...) {
  }
  std::string line = errors::type_name(failure);
  const std::string what = errors::what_of(failure);
  if (!what.empty())
    line += ": " + what;
  return cause + line;
}

void _install_excepthooks() {
  std::set_terminate(on_terminate);
  thread::set_uncaught_hook([](const std::string &name, std::exception_ptr e) {
    get("qbl.crash")
        .exception(Level::ERROR, e, "线程 %s 未捕获的异常", name.empty() ? "?" : name.c_str());
  });
}

StreamToLog::StreamToLog(Level level) : level_(level), log_(get("qbl.stdio")) {}

void StreamToLog::write(std::string_view s) {
  std::lock_guard lock(mu_);
  buf_.append(s);
  // The lines are taken from the front in one pass and dropped together.
  size_t from = 0, nl;
  while ((nl = buf_.find('\n', from)) != std::string::npos) {
    const std::string line = buf_.substr(from, nl - from);
    from = nl + 1;
    if (!text::is_blank(line))
      log_.text(level_, text::rstrip(line));
  }
  buf_.erase(0, from);
}

void StreamToLog::flush() {
  std::lock_guard lock(mu_);
  if (!text::is_blank(buf_))
    log_.text(level_, text::rstrip(buf_));
  buf_.clear();
}

namespace {

// The streams the standard output and error write into, for every thread that writes there:
// a line is logged on the thread that finished it, under that thread's name.
struct Streams {
  StreamToLog out{Level::INFO};
  StreamToLog err{Level::WARNING};
};

Streams &streams() {
  static NoDestructor<Streams> s; // written to until the process has ended
  return s.get();
}

ssize_t write_to_log(void *cookie, const char *data, size_t size) {
  static_cast<StreamToLog *>(cookie)->write(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

// A C++ stream's buffer that hands every character on at once.
class LogBuffer : public std::streambuf {
public:
  explicit LogBuffer(StreamToLog &to) : to_(to) {}

protected:
  int overflow(int c) override {
    if (c == traits_type::eof())
      return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    to_.write(std::string_view(&ch, 1));
    return c;
  }
  std::streamsize xsputn(const char *data, std::streamsize n) override {
    to_.write(std::string_view(data, static_cast<size_t>(n)));
    return n;
  }

private:
  StreamToLog &to_;
};

// The C stream (stdout or stderr) and the C++ streams on it write into the log stream from
// here on; the descriptor below them stays for what is written to it directly.
void write_streams_to(StreamToLog &to, FILE *&c_stream, std::initializer_list<std::ostream *> cxx) {
  cookie_io_functions_t io{};
  io.write = write_to_log;
  FILE *f = ::fopencookie(&to, "w", io);
  if (!f)
    return;
  std::setvbuf(f, nullptr, _IONBF, 0); // a line ends on the thread that writes its line feed
  c_stream = f;
  auto *buffer = new LogBuffer(to); // lives for the process, as the streams that use it
  for (std::ostream *s : cxx)
    s->rdbuf(buffer);
}

// Readers of the pipes that replaced the standard output and error descriptors: what other
// programs and direct writes put there.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool installed = false;
};

Capture &capture() {
  static NoDestructor<Capture> c;
  return c.get();
}

void pump(int read_fd, Level level) {
  StreamToLog stream(level);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    stream.write(std::string_view(buf, size_t(n)));
  }
  stream.flush();
  ::close(read_fd);
  Capture &c = capture();
  std::lock_guard lock(c.mu);
  --c.running;
  c.cv.notify_all();
}

// At exit the last lines are still in the pipes: close our ends and let the readers finish.
void drain_at_exit() {
  std::fflush(stdout);
  std::fflush(stderr);
  streams().out.flush();
  streams().err.flush();
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  Capture &c = capture();
  std::unique_lock lock(c.mu);
  c.cv.wait_for(lock, std::chrono::seconds(2), [&] { return c.running == 0; });
}

bool redirect(int fd, Level level, const char *thread_name) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return false;
  if (::dup2(p[1], fd) < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  ::close(p[1]);
  {
    Capture &c = capture();
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  const int read_fd = p[0];
  thread::spawn_daemon(thread_name, [read_fd, level] { pump(read_fd, level); });
  return true;
}

} // namespace

void capture_stdio() {
  Capture &c = capture();
  {
    std::lock_guard lock(c.mu);
    if (c.installed)
      return;
    c.installed = true;
  }
  bool any = false;
  if (!stream_is_terminal(1)) {
    std::cout.flush();
    std::fflush(stdout);
    any |= redirect(1, Level::INFO, "stdout");
    write_streams_to(streams().out, stdout, {&std::cout});
  }
  if (!stream_is_terminal(2)) {
    std::cerr.flush();
    std::fflush(stderr);
    any |= redirect(2, Level::WARNING, "stderr");
    write_streams_to(streams().err, stderr, {&std::cerr, &std::clog});
  }
  if (any) {
    std::atexit(drain_at_exit);
    std::at_quick_exit(drain_at_exit);
  }
}

} // namespace qbl::logsetup
