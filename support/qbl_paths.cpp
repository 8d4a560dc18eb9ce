/*
 * Works out the program's directories and looks after its temporary files. For logs and data
 * QBL_HOME comes first, then the source tree in a development run or the XDG directories in an
 * installed one, as FROZEN decides. Each process names its temporary directory after its pid and
 * start time, so that cleanup_stale_temp can tell directories still in use from those left behind.
 * temp_dir, cleanup_stale_temp and remove_temp_dir take the same mutex.
 */
#include "support/qbl_paths.h"
#include "support/process.h"
#include "support/safewrite.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "support/errors.h"

namespace fs = std::filesystem;

namespace qbl::qbl_paths {
namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path exe_path() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// The running program counts as installed unless it sits inside the build tree.
bool detect_frozen() {
  const fs::path exe = exe_path().lexically_normal();
  const fs::path build = fs::path(QBL_BINARY_ROOT).lexically_normal();
  // With the build tree /b, /b/bin/q gives bin/q and counts as development; /usr/bin/q gives
  // ../usr/bin/q and counts as installed, as does a path that cannot be read.
  const auto rel = exe.lexically_relative(build);
  return exe.empty() || rel.empty() || *rel.begin() == "..";
}

fs::path home() {
  const std::string h = env("HOME");
  return h.empty() ? fs::temp_directory_path() : fs::path(h);
}

fs::path xdg(const char *var, const char *fallback) {
  const std::string v = env(var);
  return v.empty() ? home() / fallback : fs::path(v);
}

// An error from create_directories counts only if no directory is there afterwards. A mode of none
// leaves the permissions alone.
fs::path ensure_dir(const fs::path &p, fs::perms mode = fs::perms::none) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec && !fs::is_directory(p))
    throw errors::OsError(ec.value(), "cannot create directory " + p.string() + ": " + ec.message(),
                          p.string());
  if (mode != fs::perms::none)
    fs::permissions(p, mode, ec);
  return p;
}

// Start time of a process in clock ticks since boot ("" when it is not running).
std::string start_time(long pid) { return process::running_start_time(pid); }

// The user id in the name keeps users apart who share one system temporary directory.
fs::path temp_root() {
  const std::string h = env("QBL_HOME");
  if (!h.empty())
    return fs::path(h) / "tmp";
  return fs::temp_directory_path() / ("quorbel-" + std::to_string(getuid()));
}

// Fixed at the first call. The start time tells this process from a later one that gets the same
// pid.
std::string own_run_name() {
  static const std::string name = "run-" + std::to_string(getpid()) + "-" + start_time(getpid());
  return name;
}

// Guards the run directories among the threads of this process. It is not recursive, so code
// holding it must not call temp_dir or temp_file.
std::mutex temp_mu;

} // namespace

// Set during static initialisation, so an initialiser in another source file may run first and
// still read false.
const bool FROZEN = detect_frozen();

std::string log_dir() {
  const std::string h = env("QBL_HOME");
  if (!h.empty())
    return (fs::path(h) / "logs").string();
  if (!FROZEN)
    return (fs::path(QBL_SOURCE_ROOT) / "logs").string();
  return (xdg("XDG_STATE_HOME", ".local/state") / "quorbel").string();
}

std::string data_dir() {
  const std::string h = env("QBL_HOME");
  if (!h.empty())
    return ensure_dir(h).string();
  if (!FROZEN)
    return ensure_dir(QBL_SOURCE_ROOT).string();
  return ensure_dir(xdg("XDG_DATA_HOME", ".local/share") / "quorbel").string();
}

// When installed, this is the program's path less its last two parts: /opt/q/bin/Quorbel gives
// /opt/q.
std::string app_dir() {
  if (!FROZEN)
    return fs::path(QBL_SOURCE_ROOT).string();
  // Installed as <prefix>/bin/Quorbel.
  return exe_path().parent_path().parent_path().string();
}

std::string resource_dir() {
  if (!FROZEN)
    return (fs::path(QBL_SOURCE_ROOT) / "web").string();
  return (fs::path(app_dir()) / "share" / "quorbel" / "web").string();
}

std::string resource(const std::string &name) {
  if (name == "templates")
    return resource_dir();
  return (fs::path(resource_dir()) / name).string();
}

std::string config_path() { return (fs::path(data_dir()) / "config.json").string(); }

std::string runtime_dir() {
  std::string dir;
  if (const char *home = std::getenv("QBL_HOME"); home && *home)
    dir = std::string(home) + "/run";
  else if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
    dir = std::string(xdg) + "/quorbel";
  else
    dir = "/tmp/quorbel-" + std::to_string(getuid());
  // Errors land in ec and are not thrown, so the path comes back even if the directory could not
  // be made; data_dir throws instead.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

std::string runtime_file(std::string_view name, std::string_view suffix) {
  std::string file;
  for (char c : name)
    file += (c == '\\' || c == '/') ? '_' : c;
  return runtime_dir() + "/" + file + std::string(suffix);
}

std::string temp_dir() {
  std::lock_guard lock(temp_mu);
  const fs::path root = ensure_dir(temp_root(), fs::perms::owner_all);
  return ensure_dir(root / own_run_name(), fs::perms::owner_all).string();
}

std::string temp_file(const std::string &name) { return (fs::path(temp_dir()) / name).string(); }

std::vector<std::string> cleanup_stale_temp() {
  std::lock_guard lock(temp_mu);
  std::vector<std::string> removed;
  std::error_code ec;
  const fs::path root = temp_root();
  // A missing root sets ec, which ends the loop before its first round.
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("run-", 0) != 0 || name == own_run_name())
      continue;
    // In run-123-4567 the search from 4 finds the dash at 7, which gives pid 123 and start time
    // 4567.
    const size_t dash = name.find('-', 4);
    if (dash == std::string::npos)
      continue;
    long pid = 0;
    try {
      pid = std::stol(name.substr(4, dash - 4));
    } catch (const std::exception &) {
      continue;
    }
    // The same pid with the same start time is the same, still running process.
    if (start_time(pid) == name.substr(dash + 1))
      continue;
    // Has its own error code, since a failed removal stored in ec would end the loop and leave the
    // remaining directories.
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (!rec)
      removed.push_back(it->path().string());
  }
  // Half-written saves of a process killed in the middle: config.json.tmp-*,
  // history.json.bak.tmp-* beside the settings, lesson.docx.tmp-* among the office documents,
  // clipboard.json.tmp-* of the clipboard store.
  for (const fs::path &dir :
       {fs::path(data_dir()), fs::path(data_dir()) / "officesim", fs::path(runtime_dir())})
    for (auto &p : safewrite::remove_stale_temps(dir.string()))
      removed.push_back(std::move(p));
  return removed;
}

std::vector<std::string> migrate_legacy() { return {"没有需要迁移的旧版数据"}; }

void remove_temp_dir() {
  std::lock_guard lock(temp_mu);
  std::error_code ec;
  fs::remove_all(temp_root() / own_run_name(), ec);
}

} // namespace qbl::qbl_paths
