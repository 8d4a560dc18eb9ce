#include "app/diagroutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "support/memaccount.h"
#include "support/process.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/url.h"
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

namespace {

// One secret the program holds and what stands for it in the archive.
struct Secret {
  std::string text; // as the program uses it: percent-decoded
  std::string mask;
};

// Every secret held now, longer first so that one holding another is masked whole. Too short
// a secret cannot be told from other text and is left.
std::vector<Secret> held_secrets() {
  std::vector<Secret> secrets;
  const auto add = [&](const std::string &held, std::string mask) {
    // a value written percent-encoded (a query's pc_key) is the same secret decoded, however
    // often it was encoded
    std::string form = held;
    for (int round = 0; round < 3; ++round) {
      if (form.size() >= 4 && std::none_of(secrets.begin(), secrets.end(),
                                           [&](const Secret &s) { return s.text == form; }))
        secrets.push_back({form, mask});
      std::string decoded = url::unquote(form);
      if (decoded == form)
        break;
      form = std::move(decoded);
    }
  };
  try {
    auto cfg = config::load();
    for (const char *key : {"pair_token", "deepseek_api_key"})
      add(text::strip(text_of(cfg, key)), "***");
    // Whatever its scheme: a hand-edited or older address the relay refuses holds them too.
    const auto relay = tunnelpeer::held_secrets(text_of(cfg, "relay_url"));
    for (const auto &key : relay.pc_keys)
      add(key, "***");
    for (const auto &room : relay.rooms) {
      add(room, "***");
      // the relay's status and log lines show its first characters: those stay out too
      if (const std::string shown = tunnelpeer::mask_room(room); shown != "****")
        add(shown, "****");
    }
  } catch (const std::exception &) {
    // Without the settings there is no secret of theirs to look for.
  }
  for (const auto &serial : cabletether::mapped_serials())
    add(serial, cabletether::mask_serial(serial));
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const Secret &a, const Secret &b) { return a.text.size() > b.text.size(); });
  return secrets;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The bytes of text at i that write the secret's byte c: c itself in either case, or
// percent-encoded (in either case of hex digits); 0 when they do not. With `cut`, an encoding
// that the text's end cuts short ("%" or "%4") counts as well.
std::size_t byte_at(std::string_view text, std::size_t i, char c, bool cut = false) {
  if (i >= text.size())
    return 0;
  if (ascii_lower(text[i]) == ascii_lower(c))
    return 1;
  if (text[i] != '%')
    return 0;
  if (i + 2 < text.size()) {
    const int hi = text::hex_digit(text[i + 1]), lo = text::hex_digit(text[i + 2]);
    return hi >= 0 && lo >= 0 && ascii_lower(char(hi * 16 + lo)) == ascii_lower(c) ? 3 : 0;
  }
  if (!cut)
    return 0;
  return i + 1 == text.size() || text::hex_digit(text[i + 1]) >= 0 ? text.size() - i : 0;
}

// The length of the secret's text at `at`, each byte in any of the forms of byte_at; 0 when it
// is not there.
std::size_t match_at(std::string_view text, std::size_t at, std::string_view secret) {
  std::size_t i = at;
  for (char c : secret) {
    const std::size_t n = byte_at(text, i, c);
    if (n == 0)
      return 0;
    i += n;
  }
  return i - at;
}

// Whether the text from `at` to its end is the start of the secret, cut short by that end.
bool begins_secret_at(std::string_view text, std::size_t at, std::string_view secret) {
  std::size_t i = at;
  for (char c : secret) {
    if (i == text.size())
      return true;
    const std::size_t n = byte_at(text, i, c, true);
    if (n == 0)
      return false;
    i += n;
  }
  return false; // the whole secret: masked as one
}

// The most bytes one secret can take in a text: each of them percent-encoded.
std::size_t longest_form(const std::vector<Secret> &secrets) {
  return secrets.empty() ? 0 : 3 * secrets.front().text.size();
}

// How many bytes at the text's start are the end of a secret, at least `min_rest` of its bytes
// (its encoding cut short before them included); 0 for none.
std::size_t secret_rest_at_start(const std::vector<Secret> &secrets, std::string_view in,
                                 std::size_t min_rest) {
  for (const auto &s : secrets) {
    for (std::size_t skip = 0; skip <= 2 && skip < in.size(); ++skip) {
      // a cut inside "%XY" leaves its last hex digits first
      if (skip > 0 && text::hex_digit(in[skip - 1]) < 0)
        break;
      for (std::size_t rest = s.text.size() - 1;
           rest >= std::max<std::size_t>(min_rest, 1) && rest < s.text.size(); --rest)
        if (const std::size_t n =
                match_at(in, skip, std::string_view(s.text).substr(s.text.size() - rest)))
          return skip + n;
    }
  }
  return 0;
}

// Masks `in` in one pass, appending to out: every secret in any of its forms, and the rest of
// one the bytes begin inside, when it is `min_rest` bytes or more (0: none is looked for).
// Matches begin only before `until`; the position it stopped at is returned, so that a text in
// pieces carries the rest to the next.
std::size_t mask_into(const std::vector<Secret> &secrets, std::string_view in, std::size_t min_rest,
                      std::size_t until, std::string &out) {
  std::size_t at = 0;
  const bool whole_first = std::any_of(
      secrets.begin(), secrets.end(), [&](const Secret &s) { return match_at(in, 0, s.text) > 0; });
  if (min_rest > 0 && !whole_first) {
    if (const std::size_t rest = secret_rest_at_start(secrets, in, min_rest)) {
      out += "***";
      at = rest;
    }
  }
  // the bytes a secret can begin at, in any of its forms
  bool first[256] = {};
  first[static_cast<unsigned char>('%')] = true;
  for (const auto &s : secrets) {
    first[static_cast<unsigned char>(ascii_lower(s.text[0]))] = true;
    first[static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(s.text[0])))] = true;
  }
  while (at < in.size() && at < until) {
    std::size_t n = 0;
    if (first[static_cast<unsigned char>(in[at])])
      for (const auto &s : secrets)
        if ((n = match_at(in, at, s.text)) > 0) {
          out += s.mask;
          break;
        }
    if (n > 0) {
      at += n;
      continue;
    }
    // the plain bytes up to the next one a secret could begin at go in whole
    std::size_t next = at + 1;
    while (next < in.size() && next < until && !first[static_cast<unsigned char>(in[next])])
      ++next;
    out.append(in.substr(at, next - at));
    at = next;
  }
  return at;
}

// A text cut at its end by a bound: the start of a secret that the cut leaves is masked too.
void mask_cut_end(const std::vector<Secret> &secrets, std::string &text) {
  const std::size_t from =
      text.size() > longest_form(secrets) ? text.size() - longest_form(secrets) : 0;
  for (std::size_t at = from; at < text.size(); ++at)
    for (const auto &s : secrets)
      if (begins_secret_at(text, at, s.text)) {
        text.resize(at);
        text += "***";
        return;
      }
}

// Where a text was cut from a longer one, so that any part of a secret there is masked.
struct Cut {
  bool start = false, end = false;
};

// The rest of a secret a text begins inside is taken from this many bytes where no cut is
// known: fewer cannot be told from other text.
constexpr std::size_t MIN_CUT_REST = 8;

std::string mask_with(const std::vector<Secret> &secrets, std::string_view input, Cut cut = {}) {
  std::string out;
  out.reserve(input.size());
  mask_into(secrets, input, cut.start ? 1 : MIN_CUT_REST, input.size(), out);
  if (cut.end)
    mask_cut_end(secrets, out);
  return out;
}

// How much of a log file is read at a time into the archive.
constexpr std::size_t LOG_PIECE_BYTES = 1 << 20;

// A log file as the archive takes it: read a piece at a time and masked as it goes, within the
// archive's job; a secret across two pieces is carried whole into the next.
std::function<bool(std::string &)> masked_log(const fs::path &path,
                                              std::shared_ptr<const std::vector<Secret>> secrets,
                                              memaccount::Job &job) {
  struct State {
    safewrite::OpenFile file;
    bool opened = false, first = true, ended = false;
    std::string carry;
  };
  auto state = std::make_shared<State>();
  return [path, secrets, &job, state](std::string &piece) {
    State &st = *state;
    if (st.ended)
      return false;
    const auto unreadable = [&](int err) {
      return errors::OsError(err, "日志文件读不出来：" + path.string(), path.string());
    };
    if (!st.opened) {
      st.opened = true;
      try {
        st.file = safewrite::open_regular(path.string(), O_RDONLY); // never a FIFO's
      } catch (const errors::OsError &e) {
        throw unreadable(e.errnum);
      }
      // removed by the log's rotation since the folder was listed: nothing of it to take
      if (st.file.found() == safewrite::Found::Nothing) {
        st.ended = true;
        return false;
      }
      if (st.file.found() != safewrite::Found::File)
        throw unreadable(EIO);
    }
    // the piece read, what it is masked into, and the compressor's copy of it
    const std::size_t held = 3 * (LOG_PIECE_BYTES + longest_form(*secrets));
    job.reserve(held);
    struct GiveBack {
      memaccount::Job &job;
      std::size_t bytes;
      ~GiveBack() { job.release(bytes); }
    } give_back{job, held};
    std::string buf = std::move(st.carry);
    st.carry.clear();
    const std::size_t had = buf.size();
    buf.resize(had + LOG_PIECE_BYTES);
    ssize_t got;
    do
      got = ::read(st.file.fd(), buf.data() + had, LOG_PIECE_BYTES);
    while (got < 0 && errno == EINTR);
    if (got < 0)
      throw unreadable(errno);
    buf.resize(had + std::size_t(got));
    const bool last = got == 0;
    const std::size_t keep = last ? 0 : longest_form(*secrets);
    const std::size_t until = buf.size() > keep ? buf.size() - keep : 0;
    piece.reserve(buf.size());
    const std::size_t stopped = mask_into(*secrets, buf, st.first ? MIN_CUT_REST : 0, until, piece);
    st.first = false;
    st.carry.assign(buf, stopped, std::string::npos);
    if (last) {
      piece += st.carry;
      st.carry.clear();
      st.ended = true;
      st.file = {};
    }
    return true;
  };
}

} // namespace

std::string _mask_held(std::string_view input) { return mask_with(held_secrets(), input); }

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
  out["relay_url"] = relay == settingsroutes::UNREADABLE_RELAY ? relay : _mask(relay);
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

namespace {

// The query's text, and whether it was cut at its bound (the note saying so not yet added).
struct EventText {
  std::string text;
  bool cut = false;
};

EventText event_text(int days, double timeout) {
  if (!has_event_log())
    return {"这台电脑不是 Windows，没有 Windows 事件日志"};
  const std::string failed = "读取 Windows 事件日志失败：";
  process::Result r;
  try {
    r = process::run(
        {.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", _event_script(days)},
         .timeout = timeout,
         .max_output = EVENT_OUTPUT_MAX});
  } catch (const std::exception &e) {
    return {failed + e.what()};
  }
  if (r.timed_out) {
    std::ostringstream seconds;
    seconds << timeout;
    return {failed + "超过 " + seconds.str() + " 秒没有结果"};
  }
  auto out = text::strip(text::encode(text::decode(r.out)));
  if (r.cut)
    return {out, true};
  if (!out.empty())
    return {out};
  return {"近 " + std::to_string(days) +
          " 天的 Windows 事件日志里没有本程序、WPS、识别服务的崩溃记录"};
}

std::string with_cut_note(EventText e) {
  if (!e.cut)
    return std::move(e.text);
  return e.text + "\n……事件日志的结果超过 " + std::to_string(EVENT_OUTPUT_MAX >> 20) +
         " MB，后面的没有读";
}

} // namespace

std::string _windows_crash_events(int days, double timeout) {
  return with_cut_note(event_text(days, timeout));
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

  // One job for the whole archive: the log files go in a piece at a time, each member written
  // before the next is read, so what the export holds does not grow with the logs.
  memaccount::Job job;
  memaccount::Scope scope(job);
  const auto secrets = std::make_shared<const std::vector<Secret>>(held_secrets());
  const auto whole = [](std::string text) {
    return [text = std::move(text), given = false](std::string &piece) mutable {
      if (given)
        return false;
      piece = std::move(text);
      given = true;
      return true;
    };
  };
  // Every member through the one masking of the secrets held, in every form they are written;
  // the log files and the crash log's tail byte for byte but for those.
  std::vector<zipfile::Streamed> members;
  for (const auto &file : log_files(log_dir))
    members.push_back({"logs/" + file.filename().string(), masked_log(file, secrets, job)});
  // A tail of the whole bound begins where the bound cut the crash log, and the event log's
  // text may end where its bound cut it: a secret cut there is masked as well.
  if (auto tail = _crash_log_tail(log_dir); !tail.empty()) {
    const Cut cut{.start = tail.size() >= CRASH_LOG_TAIL};
    members.push_back({"logs/crash.log", whole(mask_with(*secrets, tail, cut))});
  }
  EventText events = event_text(EVENT_DAYS, EVENT_QUERY_TIMEOUT);
  events.text = logsetup::redact(mask_with(*secrets, events.text, {.end = events.cut}));
  members.push_back({"windows_crashes.txt", whole(with_cut_note(std::move(events)))});
  members.push_back(
      {"config.redacted.json", whole(mask_with(*secrets, pretty(_redacted_config())))});
  members.push_back({"info.json", whole(mask_with(*secrets, pretty(info)))});
  // Written beside its name and renamed once complete: a failed export leaves nothing.
  zipfile::write_streamed(name.path(), std::move(members));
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
