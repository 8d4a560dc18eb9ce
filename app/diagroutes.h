#pragma once
// The maintenance routes: the diagnostics archive (logs, crash records, masked settings and an
// information record, as one ZIP in the data directory) and the log folder in Explorer.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "app/httpapp.h"
#include "support/json.h"

namespace qbl::diagroutes {

inline constexpr std::size_t CRASH_LOG_TAIL = 2097152;
// What the event-log query may print before the rest is left unread.
inline constexpr std::size_t EVENT_OUTPUT_MAX = 1u << 20;
inline constexpr double EVENT_QUERY_TIMEOUT = 30;
inline constexpr int EVENT_DAYS = 30;
inline constexpr std::array<std::string_view, 8> _CRASH_PROCS = {
    "Quorbel.exe", "Quorbel-debug.exe", "Quorbel-console.exe", "wps.exe", "wpp.exe",
    "et.exe",      "llama-server.exe",  "msedgewebview2.exe"};
inline constexpr const char *ARCHIVE_PREFIX = "Quorbel诊断_";
inline constexpr const char *NO_WPS = "未检测到 WPS Office";
inline constexpr const char *SET_MARK = "<已设置>";

// What the export reads of the application core.
struct Core {
  std::string name;
  std::string version;
  int protocol = 0;
  std::function<int()> port;
};

// Writes the archive and returns its full path. The archive is filled under a temporary name
// and renamed when complete; a failure leaves no file.
std::string _export_diagnostics();
std::string _wps_version();
bool _is_secret_field(std::string_view key);
json::Json _redacted_config();
json::Json _relay_state();
std::string _windows_crash_events(int days = EVENT_DAYS, double timeout = EVENT_QUERY_TIMEOUT);
std::string _crash_log_tail(const std::string &log_dir);
void _reveal_in_explorer(const std::string &path);
// The bytes with every secret the program holds now masked (the pairing token, the chat key,
// the relay's room code and PC key, the serials of USB devices), also the rest of one that the
// bytes begin inside; every other byte stays as it is.
std::string _mask_held(std::string_view bytes);
// The same, then the log's masking.
std::string _mask(std::string_view text);
// The PowerShell script of the event-log query.
std::string _event_script(int days);

// Attaches export_diagnostics and open_logs.
void attach(httpapp::App &app, Core core);

} // namespace qbl::diagroutes
