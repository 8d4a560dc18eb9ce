#pragma once
// The process's log: one masked, size-rotated UTF-8 file, named loggers, crash hooks and the
// capture of standard output and error. Messages are printf-style templates, as in
//   qbl::logsetup::get("qbl.app").info("平板同屏已%s", on ? "打开" : "关闭");
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace qbl::logsetup {

enum class Level : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50
};

inline constexpr const char *LOG_NAME = "quorbel.log";
inline constexpr long long MAX_BYTES = 5242880; // rotated when a line would reach this size
inline constexpr int BACKUPS = 3;

// One log record as the handlers see it (message already filled in and masked).
struct Record {
  std::string logger;
  Level level;
  std::string message;
  std::string thread;
  double time;         // seconds since the epoch
  std::string failure; // the attached failure's text lines, or ""
};

#define QBL_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

class Logger {
public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string &name() const { return name_; }
  // NOTSET: the nearest ancestor's level counts ("qbl.app" -> "qbl" -> root).
  void set_level(Level level);
  Level effective_level() const;
  bool enabled_for(Level level) const { return level >= effective_level(); }
  // A record is dropped when a filter answers false.
  void add_filter(std::function<bool(const Record &)> filter);

  void debug(const char *fmt, ...) const QBL_PRINTF(2, 3);
  void info(const char *fmt, ...) const QBL_PRINTF(2, 3);
  void warning(const char *fmt, ...) const QBL_PRINTF(2, 3);
  void error(const char *fmt, ...) const QBL_PRINTF(2, 3);
  void critical(const char *fmt, ...) const QBL_PRINTF(2, 3);
  void log(Level level, const char *fmt, ...) const QBL_PRINTF(3, 4);
  // With the failure's type and message (and its causes) on the lines that follow.
  void exception(Level level, const std::exception_ptr &failure, const char *fmt, ...) const
      QBL_PRINTF(4, 5);
  // A finished text: a "%" in it is not a placeholder.
  void text(Level level, std::string_view message,
            const std::exception_ptr &failure = nullptr) const;

private:
  void emit(Level level, std::string message, const std::exception_ptr &failure) const;
  std::string name_;
  std::atomic<int> level_{0};
  mutable std::mutex mu_;
  std::vector<std::function<bool(const Record &)>> filters_;
};

// The logger of that name, made on first use and kept for the process; "" is the root.
Logger &get(std::string_view name);

// Opens <log_dir>/quorbel.log, sets the root level, installs the crash hooks and writes the
// first line; console null: also to standard error when that is a terminal. Returns the path;
// later calls return the first path and change nothing.
std::string setup(const std::string &log_dir, Level level = Level::INFO,
                  std::optional<bool> console = std::nullopt);
// The path that setup returned; nullopt before.
std::optional<std::string> current_path();

// Masks keys, tokens, relay room codes and relay keys in a text.
std::string redact(std::string_view text);
// The same for any JSON value, taken as its text form first (a string as it stands).
std::string redact_value(const json::Json &value);

// Routes standard output (INFO) and standard error (WARNING) into "qbl.stdio" where they are
// not a terminal.
void capture_stdio();

// A stream that turns written text into one record per non-blank line.
class StreamToLog {
public:
  explicit StreamToLog(Level level);
  void write(std::string_view s);
  void flush();
  bool isatty() const { return false; }

private:
  Level level_;
  std::string buf_;
  Logger &log_;
  std::mutex mu_;
};

// Watches records at the root, after masking (for tests and in-memory views); returns an id.
int add_handler(std::function<void(const Record &)> handler);
void remove_handler(int id);
// The failure's text lines: "type: message", causes first.
std::string format_exception(const std::exception_ptr &failure);
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char *level_name(Level level);

// The crash hooks: uncaught failures of the main flow (CRITICAL) and of named threads (ERROR)
// go to "qbl.crash". Installed by setup.
void _install_excepthooks();

} // namespace qbl::logsetup
