#include "foundation/config.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"

namespace fs = std::filesystem;

namespace qbl::config {
namespace {

using json::Json;

logsetup::Logger &log() { return logsetup::get("qbl.config"); }

// The text form of a stored value, as the settings' readers take it.
std::string as_text(const Json &v) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_boolean())
    return v.get<bool>() ? "True" : "False";
  if (v.is_null())
    return "None";
  return json::dumps(v);
}

// Text of a value that counts as absent when falsy, stripped at both ends.
std::string stripped_or_empty(const Json &raw, const char *key) {
  if (!raw.is_object() || !raw.contains(key) || !json::truthy(raw[key]))
    return {};
  return text::strip(as_text(raw[key]));
}

// A token as _new_token makes them, blanks around it allowed.
bool is_token_shape(const Json &v) {
  if (!v.is_string())
    return false;
  const std::string t = text::strip(v.get<std::string>());
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_known_key(const std::string &key) { return key != "version" && _DEFAULTS().contains(key); }

// Warn about a file that cannot be read once for each state of it, not on every poll.
void warn_unreadable(const std::string &path, const std::string &why) {
  static std::mutex mu;
  static thread::NoDestructor<std::string> last;
  struct stat st {};
  ::stat(path.c_str(), &st);
  const std::string key = path + "|" + std::to_string(st.st_ino) + "|" +
                          std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_size);
  {
    std::lock_guard lock(mu);
    if (key == last.get())
      return;
    last.get() = key;
  }
  log().warning("设置文件读不出来，先按默认设置运行：%s", why.c_str());
}

// What identifies one state of the file on disk.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const FileKey &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileKey> key_of(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The last raw map read or written, so that the once-a-request readers (the guard, the UI
// state) do not parse the file each time. A file changed within the last second is read
// again: file times are too coarse to tell two quick edits of the same size apart.
struct Cache {
  std::string path;
  FileKey key;
  Json raw;
  bool trusted = false;
};

// Request threads read and fill it until the process has ended.
Cache &cache() {
  static thread::NoDestructor<Cache> c;
  return c.get();
}

void remember(const std::string &path, const Json &raw) {
  const auto key = key_of(path);
  Cache &c = cache();
  if (!key) {
    c.path.clear();
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  c = Cache{path, *key, raw, now.tv_sec - key->mtime.tv_sec > 1};
}

// The backup's raw map, for a settings file that cannot be read at all (the pairing token and
// the port stay those the tablets know); nullopt when there is none that reads.
std::optional<Json> read_backup(const std::string &path) {
  try {
    std::error_code ec;
    if (fs::exists(path + ".bak", ec))
      return safewrite::read_json(path + ".bak", Json::object(), safewrite::Kind::Object,
                                  safewrite::Limits::at_most(CONFIG_MAX_BYTES));
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

// The file's raw map. A file with damaged content, or a folder in its place, is kept aside
// and its backup restored when that reads. One that cannot be read at all (*unreadable) gives
// its backup's map, nullopt without one. The caller holds _lock().
std::optional<Json> read_raw(const std::string &path, bool *unreadable = nullptr) {
  Cache &c = cache();
  if (c.trusted && c.path == path && key_of(path) == c.key)
    return c.raw;
  try {
    auto healed = safewrite::read_json_healing(path, Json::object(), safewrite::Kind::Object, true,
                                               safewrite::Limits::at_most(CONFIG_MAX_BYTES));
    if (healed.from_backup)
      log().warning("设置文件读不出来，已另存为 %s，并从备份恢复了设置", healed.kept_aside.c_str());
    else if (!healed.kept_aside.empty())
      log().warning("设置文件读不出来，已另存为 %s，先按默认设置运行：%s",
                    healed.kept_aside.c_str(), healed.why.c_str());
    remember(path, healed.value);
    return healed.value;
  } catch (const errors::OsError &e) {
    c.path.clear();
    warn_unreadable(path, e.what());
    if (unreadable)
      *unreadable = true;
  }
  return read_backup(path);
}

Json record_from(const Json &raw) {
  Json record = _DEFAULTS();
  for (const auto &[key, value] : raw.items())
    if (is_known_key(key))
      record[key] = value;
  const Json &engine = record["engine"];
  const bool valid = engine.is_string() && std::find(ENGINES.begin(), ENGINES.end(),
                                                     engine.get<std::string>()) != ENGINES.end();
  if (!valid)
    record["engine"] = "official";
  if (!raw.contains("online_consent") && _has_own_key(raw))
    record["online_consent"] = true;
  return record;
}

} // namespace

const Json &_DEFAULTS() {
  static const Json defaults = [] {
    Json d = Json::object();
    d["version"] = CONFIG_VERSION;
    d["engine"] = "official";
    d["deepseek_api_key"] = "";
    d["deepseek_model"] = "deepseek-flash";
    d["relay_url"] = "";
    d["lan_ip"] = "";
    d["pair_token"] = "";
    d["mirror_enabled"] = true;
    d["window_mode"] = "large";
    d["last_port"] = 0;
    d["official_base"] = "";
    d["online_consent"] = false;
    d["update_skip_version"] = "";
    d["update_last_prompt"] = nullptr;
    return d;
  }();
  return defaults;
}

std::recursive_mutex &_lock() {
  static std::recursive_mutex mu;
  return mu;
}

std::string _config_path() { return qbl_paths::config_path(); }

bool _has_own_key(const Json &raw) { return !stripped_or_empty(raw, "deepseek_api_key").empty(); }

Json _read_file() {
  const auto raw = read_raw(_config_path());
  return record_from(raw ? *raw : Json::object());
}

Json load() {
  Json record;
  {
    std::lock_guard lock(_lock());
    record = _read_file();
  }
  // A key of blanks counts as set here; only an empty (falsy) one is filled from outside.
  if (json::truthy(record["deepseek_api_key"]))
    return record;
  const char *env = std::getenv("DEEPSEEK_API_KEY");
  const std::string from_env = text::strip(env ? env : "");
  if (!from_env.empty())
    record["deepseek_api_key"] = from_env;
  return record;
}

Json save(const Json &updates) {
  std::lock_guard lock(_lock());
  const std::string path = _config_path();
  bool unreadable = false;
  const auto raw = read_raw(path, &unreadable);
  // A file that cannot be read is never silently overwritten; the save builds on its backup.
  if (unreadable) {
    const std::string aside = safewrite::keep_aside(path);
    if (!aside.empty())
      log().warning("读不出来的设置文件已另存为 %s", aside.c_str());
  }
  Json record = record_from(raw ? *raw : Json::object());
  if (updates.is_object())
    for (const auto &[key, value] : updates.items())
      if (is_known_key(key))
        record[key] = value;
  record["version"] = CONFIG_VERSION;
  // The file holds the chat key, the pairing token and the relay key.
  safewrite::write_json_atomic(path, record, true);
  remember(path, record);
  return record;
}

bool is_new_install() {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(_config_path(), ec));
}

void apply_new_install_defaults(std::string_view engine) {
  save(Json{{"engine", std::string(engine)}});
  log().info("第一次运行：识别方式默认设为 %s", std::string(engine).c_str());
}

std::string _new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw errors::OsError(0, "the secure random source failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

std::string ensure_pair_token() {
  std::lock_guard lock(_lock());
  const Json record = _read_file();
  const std::string current = stripped_or_empty(record, "pair_token");
  if (is_token_shape(record["pair_token"]))
    return current;
  // A number or a text of another form was never made here: it would be a guessable key.
  if (!current.empty())
    log().warning("设置里的配对令牌格式不对，已换成新的令牌；平板需要重新扫码配对");
  const std::string token = _new_token();
  save(Json{{"pair_token", token}});
  log().info("已生成新的配对令牌");
  return token;
}

std::string pair_token() { return ensure_pair_token(); }

std::string regenerate_pair_token() {
  std::lock_guard lock(_lock());
  const std::string token = _new_token();
  save(Json{{"pair_token", token}});
  log().info("配对令牌已重新生成");
  return token;
}

bool tokens_equal(std::string_view presented, std::string_view stored) {
  if (presented.size() != stored.size() || stored.empty())
    return false;
  return CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

} // namespace qbl::config
