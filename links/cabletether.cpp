/*
 * Lets Android devices on a USB cable reach this program by keeping an adb reverse mapping from a
 * port on the device to one on this computer. start() runs _loop on a daemon thread, which finds
 * adb, has its server running and calls _tick at intervals until the stop event is set. A tick
 * lists the devices, maps those that are ready for it and publishes the state that status() copies
 * out. stop() ends the thread first, then removes the mappings, and last kills the adb server if
 * this program started it.
 */
#include "links/cabletether.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/logsetup.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/process.h"
#include "support/qbl_paths.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::cabletether {

const char *const _HINT_NO_ADB =
    "没有找到 adb（USB 连接需要它）。重新安装本程序，或安装 Android SDK platform-tools 后重试。"
    "WiFi 连接不受影响。";
const char *const _HINT_NO_DEVICE =
    "没有检测到 USB 设备。请用数据线连上平板，并在平板上打开「开发者选项 → USB 调试」；"
    "首次连接时平板会弹「允许 USB 调试？」，请点「允许」。如果平板从没弹过这个提示，"
    "多半是这台电脑缺三星 USB 驱动：装一次三星 Smart Switch（自带驱动）或到三星官网下载 USB "
    "驱动，装完重插数据线；另外确认平板的 USB 用途不是「仅充电」。WiFi 扫码连接不受影响。";

namespace {

const logsetup::Logger &log() { return logsetup::get("qbl.usb"); }

#ifdef _WIN32
constexpr const char *ADB_FILE = "adb.exe";
#else
constexpr const char *ADB_FILE = "adb";
#endif
constexpr double SERVER_PROBE_TIMEOUT = 0.5;
// After this many timeouts in a row _run clears ensured, which makes _loop probe the adb server
// again and start it if it is gone.
constexpr int TIMEOUT_THRESHOLD = 3;

using thread::Event;

// Written by _publish and read by status(). The adb path is kept here too because stop() runs on
// another thread and needs it for its own commands.
struct State {
  std::string adb;
  bool connected = false;
  std::string model;
  std::string hint;
};

// The monitor thread and the callers of start(), stop() and status() share this. No adb command
// runs while lock is held, so status() does not have to wait for a slow adb. The thread pointer
// has no lock of its own, so calls to start(), stop() and _reset() must not overlap.
struct Module {
  std::mutex lock; // over state and mapped only
  State state;
  std::map<std::string, int> mapped;
  // Means that the server has been looked after, not that it runs: ensure_server sets it after a
  // failed start as well, so a failure is not retried in every cycle.
  std::atomic<bool> ensured{false};
  std::atomic<bool> started_by_us{false};
  std::atomic<int> timeouts{0};
  Event stop;
  std::shared_ptr<thread::Daemon> thread;
  std::mutex hooks_mu;
  Hooks hooks;
};

// Never destroyed: the monitor is a daemon thread that may still run while the process exits.
Module &mod() {
  static Module *const m = new Module;
  return *m;
}

// Returns a copy, so a hook is called without hooks_mu held and _set_hooks can replace the set
// meanwhile.
Hooks hooks() {
  std::lock_guard lock(mod().hooks_mu);
  return mod().hooks;
}

bool is_regular_file(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string env_or_empty(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// An empty first part gives a relative path: with LOCALAPPDATA unset, the result begins
// "Android/Sdk". find_adb relies on this to drop such candidates.
std::string join(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  bool first = true;
  for (std::string_view part : parts) {
    if (first)
      p = std::filesystem::path(std::string(part));
    else
      p /= std::string(part);
    first = false;
  }
  return p.string();
}

// PATH lookup that only takes absolute directories, so the working directory (an empty or "."
// entry) is never searched.
std::optional<std::string> which(const std::string &name) {
  const std::string path = env_or_empty("PATH");
  size_t start = 0;
  // The bound includes path.size() so that the loop also ends cleanly on an empty PATH or a
  // trailing colon: the last entry is then empty and is skipped, and start moves past the end.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/')
      continue;
    const std::string candidate = (std::filesystem::path(dir) / name).string();
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // An empty search text matches at every position, so the loop below would not end.
  if (from.empty())
    return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again.
    pos += to.size();
  }
  return text;
}

// adb's own messages name devices by serial ("device 'R58M...' not found"); those texts reach
// the status hint, so every serial we know of is masked in them.
std::string mask_known(std::string text, std::vector<std::string> serials) {
  // Longest first, because one serial may be the beginning of another. With ABCD1 and ABCD12,
  // masking the short one first would turn ABCD12 into ABCD****2 and leave its last character
  // showing.
  std::sort(serials.begin(), serials.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  for (const std::string &s : serials)
    if (!s.empty())
      text = replace_all(std::move(text), s, mask_serial(s));
  return text;
}

std::string utf8_text(const std::string &bytes) {
  std::string s = text::encode(text::decode(bytes));
  // CRLF has to go first; replacing lone carriage returns first would turn each CRLF into two line
  // breaks.
  return replace_all(replace_all(std::move(s), "\r\n", "\n"), "\r", "\n");
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // The cast is needed because isspace is undefined for negative values, which bytes above 127
    // have where char is signed.
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
      ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
      ++j;
    if (j > i)
      out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An empty after means that the state needs no hint; state_hint tests just that field. The label
// goes between the two texts, so a sentence can begin with the device's name or have it in the
// middle.
struct StateHint {
  std::string_view state;
  std::string_view before; // text in front of the label
  std::string_view after;  // text after the label
};
constexpr StateHint _STATE_HINTS[] = {
    {"device", "", ""},
    {"unauthorized", "",
     " 还没授权。请在平板屏幕上点「允许 USB 调试」（勾选「一律允许」下次就不用再点）。"},
    {"authorizing", "", " 正在确认授权，请稍等几秒。"},
    {"offline", "", " 连接异常，拔掉数据线重插一次；仍不行就在平板上关闭再打开 USB 调试。"},
    {"recovery", "", " 处于恢复模式（Recovery），退出恢复模式、正常开机后再连。"},
    {"sideload", "", " 处于刷机模式（sideload），退出后正常开机再连。"},
    {"bootloader", "", " 处于 Bootloader 模式，正常开机后再连。"},
    {"no permissions", "电脑没有访问 ",
     " 的权限（通常是 USB 驱动问题或被其它程序占用）。换一个 USB 口，或重新安装平板的 USB 驱动。"},
};

// Waits on the stop event instead of sleeping, so stop() wakes the monitor at once. A hook can
// only change the length of the wait.
void wait_between_cycles(double seconds) {
  const Hooks h = hooks();
  mod().stop.wait(h.wait ? h.wait(seconds) : seconds);
}

double wall_now() {
  const Hooks h = hooks();
  return h.wall ? h.wall() : clock::real().wall();
}

} // namespace

std::string _resource(std::string_view rel) {
  const Hooks h = hooks();
  const std::string root = h.resource_dir ? h.resource_dir() : qbl_paths::resource_dir();
  // Made absolute because find_adb discards relative candidates, which would otherwise include the
  // bundled adb whenever the resource folder is given as a relative path.
  return (std::filesystem::absolute(root) / std::string(rel)).string();
}

// The order is the order of preference: the copies among the program's own resources, then the SDK
// folders named by the environment. PATH comes after these, in find_adb.
std::vector<std::string> adb_candidates() {
  return {
      _resource(join({"vendor", "platform-tools", ADB_FILE})),
      _resource(join({"platform-tools", ADB_FILE})),
      join({env_or_empty("LOCALAPPDATA"), "Android", "Sdk", "platform-tools", ADB_FILE}),
      join({env_or_empty("ANDROID_HOME"), "platform-tools", ADB_FILE}),
  };
}

std::optional<std::string> find_adb() {
  for (const std::string &c : adb_candidates())
    if (std::filesystem::path(c).is_absolute() && is_regular_file(c))
      return c;
  return which("adb");
}

// Counts code points, not bytes, so a multi-byte character is not cut in half. R58M12345 becomes
// R58M****, while a serial of four characters or fewer is hidden completely, since its beginning
// would be the whole of it.
std::string mask_serial(std::optional<std::string_view> serial) {
  const std::u32string cps = text::decode(serial.value_or(""));
  if (cps.size() <= 4)
    return "****";
  return text::encode(cps.substr(0, 4)) + "****";
}

// Only tests whether something accepts TCP connections on the port; no adb command is sent, since
// an adb client would start the server itself and spoil the answer.
bool _adb_server_running() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(hooks().server_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
    return true;
  // A non-blocking connect reports EINPROGRESS while the handshake is still under way. Other
  // errors, such as a refused connection, already mean that nothing is listening.
  if (errno != EINPROGRESS)
    return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(SERVER_PROBE_TIMEOUT * 1000)) != 1)
    return false;
  // The socket also becomes writable when the connection fails, so the outcome has to be read from
  // SO_ERROR.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void ensure_server(const std::string &adb) {
  Module &m = mod();
  if (m.ensured)
    return;
  // Probed before starting because adb start-server also succeeds when a server is already there.
  // Without the probe, stop() would later kill a server that another program, such as an IDE, had
  // started.
  if (_adb_server_running()) {
    log().debug("adb 服务已在运行（不是本程序拉起的），退出时不会停止它");
  } else {
    // Started on its own with every stream on the null device: a server that inherited one of
    // our pipes would hang every later adb command.
    process::Spec spec;
    spec.argv = {adb, "start-server"};
    spec.output = process::Output::Discard;
    spec.timeout = _T_START_SERVER;
    try {
      const process::Result r = process::run(spec);
      if (r.timed_out) {
        log().warning("adb start-server 超过 %d 秒没有返回", _T_START_SERVER);
      } else {
        m.started_by_us = true;
        log().info("adb 服务由本程序拉起，退出时会停止它");
      }
    } catch (const errors::OsError &e) {
      log().warning("adb start-server 失败：%s", e.what());
    }
  }
  m.ensured = true;
}

// Returns the exit code with standard output and standard error joined and trimmed, or -1 with a
// message when adb could not be run, timed out or wrote too much. It also keeps the count of
// successive timeouts that _wait_seconds and the server check depend on.
std::pair<int, std::string> _run(const std::string &adb, const std::vector<std::string> &args,
                                 double timeout) {
  Module &m = mod();
  process::Spec spec;
  spec.argv.push_back(adb);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.output = process::Output::Capture;
  spec.timeout = timeout;
  spec.max_output = ADB_OUTPUT_MAX;
  process::Result r;
  try {
    r = process::run(spec);
  } catch (const errors::OsError &e) {
    return {-1, e.what()};
  }
  if (r.timed_out) {
    if (++m.timeouts >= TIMEOUT_THRESHOLD)
      m.ensured = false;
    return {-1, "adb 命令超时"};
  }
  m.timeouts = 0;
  // Cut output counts as a failure whatever the exit code, since a partial device list would make
  // connected devices look unplugged.
  if (r.cut)
    return {-1, "adb 的输出超过 " + std::to_string(ADB_OUTPUT_MAX >> 20) + " MB，没有读完"};
  return {r.returncode, text::strip(utf8_text(r.out) + utf8_text(r.err))};
}

// Reads the lines of "adb devices -l". For example, "R58M123 device model:SM_T970" gives serial
// R58M123, state "device" and model "SM T970". A line without a space or tab has no state and is
// skipped.
std::vector<DeviceRecord> parse_devices(std::string_view out) {
  std::vector<DeviceRecord> records;
  const std::string text = replace_all(std::string(out), "\r\n", "\n");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\r", start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text::strip(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // Besides the header this drops adb's own notices such as "* daemon started successfully",
    // which get in because _run joins both output streams.
    if (line.empty() || line.rfind("List of devices", 0) == 0 || line.front() == '*')
      continue;
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string::npos)
      continue;
    DeviceRecord d;
    d.serial = line.substr(0, gap);
    const std::string rest = text::strip(std::string_view(line).substr(gap));
    const std::vector<std::string> ws = words(rest);
    // This state has two words and is followed by an explanation, so it is matched before the
    // general rule of taking the first word, which would yield just "no".
    d.state = rest.rfind("no permissions", 0) == 0 ? "no permissions" : (ws.empty() ? "" : ws[0]);
    for (const std::string &w : ws)
      if (w.rfind("model:", 0) == 0)
        d.model = replace_all(w.substr(6), "_", " ");
    records.push_back(std::move(d));
  }
  return records;
}

std::pair<std::vector<DeviceRecord>, std::string> list_devices(const std::string &adb) {
  auto [code, out] = _run(adb, {"devices", "-l"}, _T_DEVICES);
  if (code != 0)
    return {{}, out};
  return {parse_devices(out), ""};
}

std::pair<bool, std::string> _reverse(const std::string &adb, const std::string &serial,
                                      int pc_port) {
  auto [code, out] = _run(adb,
                          {"-s", serial, "reverse", "tcp:" + std::to_string(DEVICE_PORT),
                           "tcp:" + std::to_string(pc_port)},
                          _T_REVERSE);
  if (code == 0)
    return {true, ""};
  return {false, out};
}

std::pair<bool, std::string> _remove_reverse(const std::string &adb, const std::string &serial) {
  auto [code, out] = _run(
      adb, {"-s", serial, "reverse", "--remove", "tcp:" + std::to_string(DEVICE_PORT)}, _T_CLEANUP);
  return {code == 0, out};
}

std::string _label(const DeviceRecord &d) { return d.model.empty() ? "平板" : d.model; }

std::string state_hint(const DeviceRecord &d) {
  for (const StateHint &h : _STATE_HINTS) {
    if (h.state != d.state)
      continue;
    if (h.after.empty())
      return "";
    return std::string(h.before) + _label(d) + std::string(h.after);
  }
  return _label(d) + " 状态未知（" + d.state + "），拔掉数据线重插一次。";
}

// The first cause that applies wins: no adb, then an adb error, then no device. An error is shown
// even if another device is ready; without one, a single ready device suppresses the hints about
// the rest.
std::string _friendly(const std::vector<DeviceRecord> &devices, bool adb_found,
                      std::string_view raw_error) {
  if (!adb_found)
    return _HINT_NO_ADB;
  if (!raw_error.empty())
    return "adb 出错：" + std::string(raw_error);
  std::vector<const DeviceRecord *> rest;
  for (const DeviceRecord &d : devices)
    if (d.state != "host")
      rest.push_back(&d);
  if (rest.empty())
    return _HINT_NO_DEVICE;
  for (const DeviceRecord *d : rest)
    if (d->ready)
      return "";
  for (const DeviceRecord *d : rest) {
    std::string hint = state_hint(*d);
    if (!hint.empty())
      return hint;
  }
  return "";
}

void _publish(const std::vector<DeviceRecord> &devices, bool connected, const std::string &hint) {
  std::string model;
  auto first_ready =
      std::find_if(devices.begin(), devices.end(), [](const DeviceRecord &d) { return d.ready; });
  if (first_ready != devices.end())
    model = first_ready->model;
  // With no ready device, or one without a model name, the first listed device that is not a
  // "host" entry supplies the name, so the status can name a tablet still waiting for
  // authorisation.
  if (model.empty()) {
    auto first_device = std::find_if(devices.begin(), devices.end(),
                                     [](const DeviceRecord &d) { return d.state != "host"; });
    if (first_device != devices.end())
      model = first_device->model;
  }
  std::lock_guard lock(mod().lock);
  mod().state.connected = connected;
  mod().state.model = model;
  mod().state.hint = hint;
}

// A single timeout keeps the normal pace. From the second in a row the wait grows with the count,
// to twice and three times POLL_SECONDS and so on, up to MAX_BACKOFF_SECONDS.
double _wait_seconds() {
  const int n = mod().timeouts;
  if (n >= 2)
    return std::min(POLL_SECONDS * n, MAX_BACKOFF_SECONDS);
  return POLL_SECONDS;
}

// Does one round and keeps no timing of its own: the caller passes the last refresh time in and
// takes the new one from the result. If the listing fails there are no devices, so the mappings
// are forgotten too and set again by the next good round.
TickResult _tick(const std::string &adb, int pc_port, double now, double last_refresh) {
  Module &m = mod();
  TickResult result;
  auto [devices, raw_error] = list_devices(adb);
  // A refresh repeats the reverse command even for devices already mapped, which restores a
  // mapping that was lost while the device stayed listed.
  const bool refresh = (now - last_refresh) > REFRESH_SECONDS;
  std::set<std::string> present;
  for (const DeviceRecord &d : devices)
    present.insert(d.serial);
  std::vector<std::string> known(present.begin(), present.end());
  {
    std::lock_guard lock(m.lock);
    // Collected before the erase below, because an adb error may name a device that has just been
    // unplugged and its serial still has to be masked.
    for (const auto &[serial, port] : m.mapped)
      known.push_back(serial);
    for (auto it = m.mapped.begin(); it != m.mapped.end();)
      it = present.count(it->first) ? std::next(it) : m.mapped.erase(it);
  }
  raw_error = mask_known(std::move(raw_error), known);
  for (DeviceRecord &d : devices) {
    if (d.state != "device") {
      d.ready = false;
      std::lock_guard lock(m.lock);
      // Forgotten as soon as the device leaves the "device" state, so it gets a new reverse
      // command when it comes back, without waiting for a refresh.
      m.mapped.erase(d.serial);
      continue;
    }
    bool already;
    {
      std::lock_guard lock(m.lock);
      auto it = m.mapped.find(d.serial);
      already = it != m.mapped.end() && it->second == pc_port;
    }
    if (already && !refresh) {
      d.ready = true;
      result.ready.insert(d.serial);
      continue;
    }
    // stop() goes on to remove mappings even when its join timed out, so no new one may be added
    // once the event is set.
    if (m.stop.is_set()) {
      d.ready = already;
      continue;
    }
    auto [ok, err] = _reverse(adb, d.serial, pc_port);
    d.ready = ok;
    {
      std::lock_guard lock(m.lock);
      if (ok)
        m.mapped[d.serial] = pc_port;
      else
        m.mapped.erase(d.serial);
    }
    if (ok)
      result.ready.insert(d.serial);
    else if (raw_error.empty())
      raw_error = mask_known(err, known);
  }
  if (refresh)
    last_refresh = now;
  _publish(devices, !result.ready.empty(), _friendly(devices, true, raw_error));
  result.devices = std::move(devices);
  result.last_refresh = last_refresh;
  return result;
}

void _loop(int pc_port) {
  Module &m = mod();
  // Looked up once per thread. If adb is missing the thread ends after publishing the hint, and a
  // later start() looks again because the old thread is no longer alive.
  const std::optional<std::string> found = find_adb();
  {
    std::lock_guard lock(m.lock);
    m.state.adb = found.value_or("");
  }
  if (!found) {
    _publish({}, false, _friendly({}, false, ""));
    log().warning("未找到 adb，USB 自动连接不可用；WiFi 和中继仍然可用");
    return;
  }
  const std::string adb = *found;
  log().info("adb: %s", adb.c_str());
  std::set<std::string> last_ready;
  double last_refresh = 0.0;
  while (!m.stop.is_set()) {
    if (!m.ensured)
      ensure_server(adb);
    TickResult t = _tick(adb, pc_port, wall_now(), last_refresh);
    last_refresh = t.last_refresh;
    // Logs only the differences between two rounds, so a device that stays connected does not add
    // a line in every cycle.
    if (t.ready != last_ready) {
      for (const std::string &serial : t.ready) {
        if (last_ready.count(serial))
          continue;
        std::string model;
        for (const DeviceRecord &d : t.devices)
          if (d.serial == serial) {
            model = d.model;
            break;
          }
        log().info("USB 已连接 %s（%s）→ 平板上访问 http://127.0.0.1:%d",
                   model.empty() ? "平板" : model.c_str(), mask_serial(serial).c_str(),
                   DEVICE_PORT);
      }
      for (const std::string &serial : last_ready)
        if (!t.ready.count(serial))
          log().info("USB 已断开（%s）", mask_serial(serial).c_str());
      last_ready = t.ready;
    }
    wait_between_cycles(_wait_seconds());
  }
}

void start(int pc_port) {
  Module &m = mod();
  if (m.thread && m.thread->alive())
    return;
  // Cleared before the thread starts; an event still set from an earlier stop() would end the loop
  // at once.
  m.stop.clear();
  m.thread = thread::Daemon::start("QuorbelUSB", [pc_port] { _loop(pc_port); });
}

// Returns whether the monitor ended within join_timeout, and true if there was none. The clean-up
// runs in either case, with removals before kill-server because they need a server to talk to.
bool stop(double join_timeout) {
  Module &m = mod();
  m.stop.set();
  bool ended = true;
  if (const std::shared_ptr<thread::Daemon> daemon = m.thread)
    ended = daemon->join(join_timeout);
  std::string adb;
  std::vector<std::string> serials;
  {
    // Copies what is needed so that the adb commands below run without the lock.
    std::lock_guard lock(m.lock);
    adb = m.state.adb;
    for (const auto &[serial, port] : m.mapped)
      serials.push_back(serial);
  }
  // No path means that the loop did not find adb or has not run, so there are no mappings or
  // server to clean up.
  if (adb.empty())
    return ended;
  for (const std::string &serial : serials) {
    auto [ok, err] = _remove_reverse(adb, serial);
    if (ok)
      log().debug("已删除映射（%s）", mask_serial(serial).c_str());
    else
      log().debug("删除映射失败（%s）：%s", mask_serial(serial).c_str(),
                  mask_known(err, serials).c_str());
  }
  {
    std::lock_guard lock(m.lock);
    m.mapped.clear();
    m.state.connected = false;
  }
  if (m.started_by_us) {
    auto [code, out] = _run(adb, {"kill-server"}, _T_CLEANUP);
    if (code == 0)
      log().info("已停止本程序拉起的 adb 服务");
    else
      log().warning("停止 adb 服务失败：%s", out.c_str());
    m.started_by_us = false;
  }
  m.ensured = false;
  return ended;
}

UsbStatus status() {
  std::lock_guard lock(mod().lock);
  return UsbStatus{mod().state.connected, mod().state.model, mod().state.hint};
}

std::string device_url() { return "http://127.0.0.1:" + std::to_string(DEVICE_PORT); }

void _set_hooks(Hooks h) {
  std::lock_guard lock(mod().hooks_mu);
  mod().hooks = std::move(h);
}

// Signals and joins nothing, and even clears the stop event, so a running monitor must be ended
// with stop() first.
void _reset() {
  Module &m = mod();
  {
    std::lock_guard lock(m.lock);
    m.state = State{};
    m.mapped.clear();
  }
  m.ensured = false;
  m.started_by_us = false;
  m.timeouts = 0;
  m.stop.clear();
  m.thread.reset();
}

// Reads three separate atomics, so the values may come from different moments while the monitor
// runs.
ServerState _server_state() {
  return ServerState{mod().ensured, mod().started_by_us, mod().timeouts};
}

void _set_server_state(ServerState s) {
  mod().ensured = s.ensured;
  mod().started_by_us = s.started_by_us;
  mod().timeouts = s.timeouts;
}

std::vector<std::pair<std::string, int>> _mapped_now() {
  std::lock_guard lock(mod().lock);
  return {mod().mapped.begin(), mod().mapped.end()};
}

std::vector<std::string> mapped_serials() {
  std::vector<std::string> out;
  for (const auto &[serial, port] : _mapped_now())
    out.push_back(serial);
  return out;
}

} // namespace qbl::cabletether
