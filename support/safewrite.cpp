#include "support/safewrite.h"

#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qbl::safewrite {
namespace {

[[noreturn]] void raise_os(int err, const std::string &what, const std::string &path) {
  const std::string text = what + ": " + std::strerror(err) + ": '" + path + "'";
  if (err == EACCES || err == EPERM)
    throw errors::PermissionError(err, text, path);
  if (err == ENOENT)
    throw errors::FileNotFoundError(err, text, path);
  throw errors::OsError(err, text, path);
}

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0)
      ::close(fd);
  }
};

std::string read_all(const std::string &path, bool &missing) {
  File f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    raise_os(errno, "cannot read", path);
  }
  // A folder (or anything else) where the file should be is damage like bad content.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && !S_ISREG(st.st_mode))
    throw UnreadableFile(path, "not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      raise_os(errno, "cannot read", path);
    if (n == 0)
      break;
    out.append(buf, size_t(n));
  }
  return out;
}

void write_all(int fd, std::string_view data, const std::string &path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      raise_os(errno, "cannot write", path);
    done += size_t(n);
  }
}

// The longest file name the file systems we write to take.
constexpr std::size_t NAME_BYTES = 255;

// A new, uniquely named file beside target, opened for writing. Beside a name too long to take
// the suffix, it gets a short name of its own in the same folder (the rename stays in one file
// system), still one that remove_stale_temps knows.
std::string temp_beside(const std::string &target, mode_t mode, File &f) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path dir = fs::path(target).parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix =
        ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000000);
    const std::string name = fs::path(target).filename().string();
    const std::string p = name.size() + suffix.size() <= NAME_BYTES
                              ? target + suffix
                              : (dir / ("~qbl" + suffix)).string();
    f.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (f.fd >= 0) {
      if (::fchmod(f.fd, mode) != 0)
        raise_os(errno, "cannot set the mode of", p);
      return p;
    }
    if (errno != EEXIST)
      raise_os(errno, "cannot create", p);
  }
  raise_os(EEXIST, "cannot create a temporary file beside", target);
}

// Writes data to a temporary file beside target, synced, and renames it over target.
void replace_file(const std::string &target, std::string_view data, mode_t mode) {
  File f;
  const std::string tmp = temp_beside(target, mode, f);
  try {
    write_all(f.fd, data, tmp);
    if (::fsync(f.fd) != 0)
      raise_os(errno, "cannot flush", tmp);
    ::close(f.fd);
    f.fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      raise_os(errno, "cannot replace", target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void sync_dir(const std::string &file) {
  std::string dir = fs::path(file).parent_path().string();
  if (dir.empty())
    dir = ".";
  File d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0)
    ::fsync(d.fd);
}

} // namespace

json::Json read_json(const std::string &path, const json::Json &fallback, Kind expected) {
  bool missing = false;
  const std::string text = read_all(path, missing);
  if (missing)
    return fallback;
  json::Json value;
  try {
    value = json::parse(text);
  } catch (const errors::BadValueError &e) {
    throw UnreadableFile(path, std::string("not JSON: ") + e.what());
  }
  if (expected == Kind::Object && !value.is_object())
    throw UnreadableFile(path, "not a JSON object");
  if (expected == Kind::Array && !value.is_array())
    throw UnreadableFile(path, "not a JSON array");
  return value;
}

std::string keep_aside(const std::string &path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)))
    return {};
  const time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string target = path + ".unreadable-" + stamp;
  for (int i = 1; fs::exists(fs::symlink_status(target, ec)); ++i)
    target = path + ".unreadable-" + stamp + "-" + std::to_string(i);
  if (::rename(path.c_str(), target.c_str()) != 0)
    raise_os(errno, "cannot move the unreadable file aside", path);
  return target;
}

Healed read_json_healing(const std::string &path, const json::Json &fallback, Kind expected,
                         bool secret) {
  Healed out;
  try {
    out.value = read_json(path, fallback, expected);
    return out;
  } catch (const UnreadableFile &e) {
    out.why = e.what();
  }
  out.kept_aside = keep_aside(path);
  try {
    bool missing = false;
    read_all(path + ".bak", missing);
    if (!missing) {
      out.value = read_json(path + ".bak", fallback, expected);
      write_json_atomic(path, out.value, secret);
      out.from_backup = true;
      return out;
    }
  } catch (const UnreadableFile &) {
  }
  out.value = fallback;
  return out;
}

// A process's start time, read from boot time and ticks, is known to about a second.
constexpr double START_SLACK = 2.0;

std::vector<std::string> remove_stale_temps(const std::string &dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // <target>.tmp-<pid>-<number>, as temp_beside names them.
    const std::string name = it->path().filename().string();
    const size_t tmp = name.rfind(".tmp-");
    if (tmp == std::string::npos)
      continue;
    const std::string rest = name.substr(tmp + 5);
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos ||
        rest.find('-', dash + 1) != std::string::npos || dash > 9)
      continue;
    const long pid = std::stol(rest.substr(0, dash));
    if (pid == long(::getpid()))
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    // A running process of that number that started before the file was last written may be
    // saving it still; one that started later took the number of the writer, which is gone.
    const double since = process::running_since(pid);
    const double written = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    if (since > 0 && since <= written + START_SLACK)
      continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec))
      removed.push_back(it->path().string());
  }
  return removed;
}

void write_json_atomic(const std::string &path, const json::Json &value, bool secret) {
  const mode_t mode = secret ? 0600 : 0644;
  const std::string text = value.dump(2, ' ', false, json::Json::error_handler_t::replace) + "\n";
  bool missing = false;
  const std::string previous = read_all(path, missing);
  if (!missing)
    replace_file(path + ".bak", previous, mode);
  replace_file(path, text, mode);
  sync_dir(path);
}

void write_file_atomic(const std::string &path, std::string_view data, bool secret) {
  replace_file(path, data, secret ? 0600 : 0644);
  sync_dir(path);
}

} // namespace qbl::safewrite
