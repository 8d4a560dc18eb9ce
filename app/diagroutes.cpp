#include "app/diagroutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "app/formularoutes.h"
#include "app/settingsroutes.h"
#include "app/statusroutes.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "links/cabletether.h"
#include "links/tunnelpeer.h"
#include "office/suiteprobe.h"
#include "platform/win/metrics.h"
#include "platform/win/shell.h"
#include "support/errors.h"
#include "support/process.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/zipfile.h"

namespace qbl::diagroutes {
namespace {

namespace fs = std::filesystem;
using J = json::Json;

auto &log() { return logsetup::get("qbl.app"); }

// Request threads may still use these while the process exits.
Core &core() {
  static thread::NoDestructor<Core> c;
  return c.get();
}

std::string &app_dir_at_load() {
  static thread::NoDestructor<std::string> dir;
  return dir.get();
}

std::string local_time(const char *format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

// Archive names claimed by exports still running, so two exports in one second never share
// a file: the second takes the name with "_2", and so on.
struct Claims {
  std::mutex mu;
  std::set<std::string> names;
};
Claims &claims() {
  static Claims *c = new Claims();
  return *c;
}

class ClaimedName {
public:
  ClaimedName(const std::string &dir, const std::string &stamp) {
    auto &c = claims();
    std::lock_guard lock(c.mu);
    for (int n = 1;; ++n) {
      std::string name =
          std::string(ARCHIVE_PREFIX) + stamp + (n == 1 ? "" : "_" + std::to_string(n)) + ".zip";
      path_ = (fs::path(dir) / name).string();
      std::error_code ec;
      if (!c.names.count(path_) && !fs::exists(path_, ec))
        break;
    }
    c.names.insert(path_);
  }
  ~ClaimedName() {
    auto &c = claims();
    std::lock_guard lock(c.mu);
    c.names.erase(path_);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

std::string read_file(const fs::path &path) {
  std::optional<std::string> data;
  try {
    data = safewrite::read_file(path.string()); // never a FIFO in a log's place
  } catch (const errors::OsError &e) {
    throw errors::OsError(e.errnum, "日志文件读不出来：" + path.string(), path.string());
  } catch (const safewrite::UnreadableFile &) {
  }
  if (!data)
    throw errors::OsError(EIO, "日志文件读不出来：" + path.string(), path.string());
  return std::move(*data);
}

// The log files: the current log and its rotated backups, in ascending order of name.
std::vector<fs::path> log_files(const std::string &dir) {
  std::vector<fs::path> out;
  for (const auto &entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(logsetup::LOG_NAME) && entry.is_regular_file())
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path &a, const fs::path &b) { return a.filename() < b.filename(); });
  return out;
}

std::string platform_text() {
  utsname u{};
  if (::uname(&u) != 0)
    return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

std::string runtime_text() {
  return "C++ " + std::to_string(__cplusplus) + ", libstdc++ " + std::to_string(__GLIBCXX__);
}

J info_record(const std::string &log_dir) {
  J info;
  info["app"] = core().name;
  info["version"] = core().version;
  info["protocol"] = core().protocol;
  info["time"] = local_time("%Y-%m-%d %H:%M:%S");
  info["frozen"] = qbl_paths::FROZEN;
  info["runtime"] = runtime_text();
  info["platform"] = platform_text();
  info["wps"] = _wps_version();
  info["port"] = core().port ? core().port() : 0;
  info["app_dir"] = app_dir_at_load();
  info["data_dir"] = qbl_paths::data_dir();
  info["log_dir"] = log_dir;
  info["usb"] = statusroutes::_usb_view();
  info["relay"] = _relay_state();
  return info;
}

std::string pretty(const J &value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string text_of(const J &obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string registry_text(const win::RegValue &v) {
  if (auto *n = std::get_if<win::DWORD>(&v))
    return *n == 0 ? "" : std::to_string(*n);
  return text::strip(std::get<std::string>(v));
}

std::string last_component(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool is_set(const J &v) {
  if (!json::truthy(v))
    return false;
  return !text::is_blank(v.is_string() ? v.get<std::string>() : json::dumps(v));
}

void open_logs(httpapp::Call &call) {
  auto dir = qbl_paths::log_dir();
  auto r = win::ShellExecuteW(0, "open", dir, "", "", win::SW_SHOWNORMAL);
  if (r <= 32) {
    if (r == win::SE_ERR_FNF || r == win::SE_ERR_PNF)
      throw errors::FileNotFoundError(ENOENT, "日志文件夹打不开：" + dir, dir);
    throw errors::OsError(EACCES, "日志文件夹打不开：" + dir, dir);
  }
  formularoutes::_ok(call.res, {{"path", dir}});
}

void export_diagnostics(httpapp::Call &call) {
  auto path = _export_diagnostics();
  _reveal_in_explorer(path);
  formularoutes::_ok(call.res, {{"path", path}});
}

} // namespace

std::string _mask_held(std::string_view input) {
  std::string out(input);
  std::vector<std::pair<std::string, std::string>> secrets;
  try {
    auto cfg = config::load();
    for (const char *key : {"pair_token", "deepseek_api_key"})
      secrets.emplace_back(text::strip(text_of(cfg, key)), "***");
    // Whatever its scheme: a hand-edited or older address the relay refuses holds them too.
    const auto relay = tunnelpeer::held_secrets(text_of(cfg, "relay_url"));
    secrets.emplace_back(relay.pc_key, "***");
    secrets.emplace_back(relay.room, "***");
  } catch (const std::exception &) {
    // Without the settings there is no secret of theirs to look for.
  }
  for (const auto &serial : cabletether::mapped_serials())
    secrets.emplace_back(serial, cabletether::mask_serial(serial));
  // Longer secrets first, so one that holds another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
  for (const auto &[secret, mask] : secrets) {
    if (secret.size() < 4)
      continue;
    for (auto at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + mask.size()))
      out.replace(at, secret.size(), mask);
  }
  // A text cut from a longer one may begin inside a secret: its rest is masked as well.
  constexpr std::size_t MIN_CUT_REST = 8;
  for (const auto &[secret, mask] : secrets)
    for (std::size_t rest = secret.size() - 1; rest >= MIN_CUT_REST && rest < secret.size(); --rest)
      if (std::string_view(out).starts_with(
              std::string_view(secret).substr(secret.size() - rest))) {
        out.replace(0, rest, "***");
        break;
      }
  return out;
}

std::string _mask(std::string_view input) { return logsetup::redact(_mask_held(input)); }

std::string _wps_version() {
  for (const auto &key : suiteprobe::WPS.registry_common_keys) {
    for (const char *name : {"Version", "ProductVersion", "InstallRoot"}) {
      std::optional<win::RegValue> value;
      try {
        value = win::RegGetValueW(key.hive, std::string(key.subkey), name);
      } catch (const std::exception &) {
        continue;
      }
      if (!value)
        continue;
      auto v = registry_text(*value);
      if (v.empty())
        continue;
      return std::string_view(name) == "InstallRoot" ? last_component(v) : v;
    }
  }
  return NO_WPS;
}

bool _is_secret_field(std::string_view key) {
  auto k = text::ascii_lower(key);
  return k.ends_with("_key") || k.ends_with("_token") || k.ends_with("_secret") || k == "token" ||
         k == "secret" || k == "password";
}

J _redacted_config() {
  auto cfg = config::load();
  J out = J::object();
  std::vector<std::string> masked;
  for (const auto &[key, value] : cfg.items()) {
    if (_is_secret_field(key))
      masked.push_back(key);
    else
      out[key] = value;
  }
  if (std::find(masked.begin(), masked.end(), "pair_token") == masked.end())
    masked.push_back("pair_token");
  for (const auto &key : masked)
    out[key] = cfg.contains(key) && is_set(cfg[key]) ? SET_MARK : "";
  auto relay = settingsroutes::_relay_public(text::strip(text_of(cfg, "relay_url")));
  out["relay_url"] = relay == settingsroutes::UNREADABLE_RELAY ? relay : logsetup::redact(relay);
  return out;
}

J _relay_state() {
  J status = tunnelpeer::status().to_json();
  status.erase("room_masked");
  return status;
}

namespace {

// The event log is Windows's own. Where Windows is stood in for, a stand-in for its query
// tool (tools/powershell) says so with QBL_SIM_EVENT_LOG; no other system has one to read.
bool has_event_log() {
#ifdef _WIN32
  return true;
#else
  const char *sim = std::getenv("QBL_SIM_EVENT_LOG");
  return sim && *sim && std::string_view(sim) != "0";
#endif
}

} // namespace

std::string _event_script(int days) {
  std::string pattern;
  for (auto proc : _CRASH_PROCS) {
    if (!pattern.empty())
      pattern += "|";
    for (char c : proc)
      pattern += c == '.' ? std::string("\\.") : std::string(1, c);
  }
  return "[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
         "$ErrorActionPreference='SilentlyContinue';"
         "Get-WinEvent -FilterHashtable @{LogName='Application'; Id=1000,1002; "
         "StartTime=(Get-Date).AddDays(-" +
         std::to_string(days) + ")} | Where-Object { $_.Message -match '" + pattern +
         "' } | Select-Object -First 200 | ForEach-Object { "
         "$_.TimeCreated.ToString('yyyy-MM-dd HH:mm:ss') + ' [' + $_.Id + '] ' + "
         "($_.Message -replace '\\r?\\n',' | ') }";
}

std::string _windows_crash_events(int days, double timeout) {
  if (!has_event_log())
    return "这台电脑不是 Windows，没有 Windows 事件日志";
  const std::string failed = "读取 Windows 事件日志失败：";
  process::Result r;
  try {
    r = process::run(
        {.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", _event_script(days)},
         .timeout = timeout});
  } catch (const std::exception &e) {
    return failed + e.what();
  }
  if (r.timed_out) {
    std::ostringstream seconds;
    seconds << timeout;
    return failed + "超过 " + seconds.str() + " 秒没有结果";
  }
  auto out = text::strip(text::encode(text::decode(r.out)));
  if (!out.empty())
    return out;
  return "近 " + std::to_string(days) +
         " 天的 Windows 事件日志里没有本程序、WPS、识别服务的崩溃记录";
}

std::string _crash_log_tail(const std::string &log_dir) {
  try {
    auto f = safewrite::open_regular((fs::path(log_dir) / "crash.log").string(), O_RDONLY);
    struct stat st {};
    if (f.found() != safewrite::Found::File || ::fstat(f.fd(), &st) != 0)
      return "";
    const long long size = st.st_size;
    long long from = std::max(0LL, size - static_cast<long long>(CRASH_LOG_TAIL));
    std::string tail(std::size_t(size - from), '\0');
    const ssize_t got = ::pread(f.fd(), tail.data(), tail.size(), from);
    if (got < 0)
      return "";
    tail.resize(std::size_t(got));
    return tail;
  } catch (const std::exception &) {
    return "";
  }
}

void _reveal_in_explorer(const std::string &path) {
  try {
    win::CreateProcessW(win::list2cmdline({"explorer", "/select," + path}), 0);
  } catch (const errors::OsError &) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(),
                    "打开资源管理器失败，只返回路径");
  }
}

std::string _export_diagnostics() {
  const std::string stamp = local_time("%Y%m%d_%H%M%S");
  const std::string data_dir = qbl_paths::data_dir();
  ClaimedName name(data_dir, stamp);
  const std::string log_dir = qbl_paths::log_dir();
  J info = info_record(log_dir);

  // Written beside its name and renamed once complete: a failed export leaves nothing.
  std::vector<zipfile::Member> members;
  // The log files and the crash log's tail go in byte for byte, but for the secrets held.
  for (const auto &file : log_files(log_dir))
    members.emplace_back("logs/" + file.filename().string(), _mask_held(read_file(file)));
  if (auto tail = _crash_log_tail(log_dir); !tail.empty())
    members.emplace_back("logs/crash.log", _mask_held(tail));
  members.emplace_back("windows_crashes.txt", _mask(_windows_crash_events()));
  members.emplace_back("config.redacted.json", pretty(_redacted_config()));
  members.emplace_back("info.json", pretty(info));
  zipfile::write(name.path(), members);
  log().info("诊断包已导出：%s", name.path().c_str());
  return name.path();
}

void attach(httpapp::App &app, Core c) {
  core() = std::move(c);
  app_dir_at_load() = qbl_paths::app_dir();
  app.attach("export_diagnostics", export_diagnostics);
  app.attach("open_logs", open_logs);
}

} // namespace qbl::diagroutes
