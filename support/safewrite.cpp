#include "support/safewrite.h"
#include "support/memaccount.h"

#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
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

[[noreturn]] void too_large(const std::string &path, std::uintmax_t max_bytes) {
  throw UnreadableFile(path, "larger than " + std::to_string(max_bytes) + " bytes");
}

// The file opened for reading: fd -1 when it does not exist. A folder (or anything else)
// where the file should be, and a file past max_bytes, are damage like bad content.
void open_to_read(const std::string &path, File &f, std::uintmax_t max_bytes) {
  OpenFile opened = open_regular(path, O_RDONLY);
  if (opened.found() == Found::Nothing)
    return;
  if (opened.found() == Found::Other)
    throw UnreadableFile(path, "not a regular file");
  f.fd = opened.release();
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && std::uintmax_t(st.st_size) > max_bytes)
    too_large(path, max_bytes);
}

} // namespace

OpenFile &OpenFile::operator=(OpenFile &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    found_ = o.found_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

namespace {

// open_regular and open_own: with follow false a link in the path's place is not a file.
OpenFile open_file(const std::string &path, int flags, unsigned mode, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
    if (!S_ISREG(st.st_mode))
      return {-1, Found::Other};
  } else if (errno == ENOENT && !(flags & O_CREAT)) {
    return {-1, Found::Nothing};
  }
  // Not blocking, so that a FIFO put there since the look above is answered, not waited on.
  const int fd = ::open(
      path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), mode);
  if (fd < 0) {
    if (errno == ENOENT && !(flags & O_CREAT))
      return {-1, Found::Nothing};
    if (errno == ENXIO || (!follow && errno == ELOOP)) // a FIFO with no reader; a link
      return {-1, Found::Other};
    raise_os(errno, "cannot open", path);
  }
  OpenFile opened(fd, Found::File);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return {-1, Found::Other};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

} // namespace

OpenFile open_regular(const std::string &path, int flags, unsigned mode) {
  return open_file(path, flags, mode, true);
}

OpenFile open_own(const std::string &path, int flags, unsigned mode) {
  return open_file(path, flags, mode, false);
}

namespace {

std::string read_all(const std::string &path, bool &missing,
                     std::uintmax_t max_bytes = std::uintmax_t(-1)) {
  File f;
  open_to_read(path, f, max_bytes);
  if (f.fd < 0) {
    missing = true;
    return {};
  }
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
    // A file that grows while it is read is held to the same bound.
    if (out.size() > max_bytes)
      too_large(path, max_bytes);
  }
  return out;
}

// A file's bytes as they are read, in blocks, for a parse that never holds them all.
class FileBytes {
public:
  FileBytes(const std::string &path, int fd, std::uintmax_t max_bytes)
      : path_(path), fd_(fd), max_(max_bytes) {}
  int get() {
    if (at_ == len_ && !fill())
      return std::char_traits<char>::eof();
    return static_cast<unsigned char>(buf_[at_++]);
  }

private:
  bool fill() {
    ssize_t n;
    do
      n = ::read(fd_, buf_, sizeof buf_);
    while (n < 0 && errno == EINTR);
    if (n < 0)
      raise_os(errno, "cannot read", path_);
    total_ += std::uintmax_t(n);
    if (total_ > max_)
      too_large(path_, max_);
    at_ = 0;
    len_ = size_t(n);
    return n > 0;
  }
  const std::string &path_;
  int fd_;
  std::uintmax_t max_, total_ = 0;
  char buf_[65536];
  size_t at_ = 0, len_ = 0;
};

// An input iterator over FileBytes, as the JSON parser reads a range.
class FileIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;
  FileIterator() = default;
  explicit FileIterator(FileBytes &bytes) : bytes_(&bytes) { next(); }
  reference operator*() const { return c_; }
  FileIterator &operator++() {
    next();
    return *this;
  }
  bool operator==(const FileIterator &o) const { return bytes_ == o.bytes_; }
  bool operator!=(const FileIterator &o) const { return !(*this == o); }

private:
  void next() {
    const int v = bytes_->get();
    if (v == std::char_traits<char>::eof())
      bytes_ = nullptr;
    else
      c_ = char(v);
  }
  FileBytes *bytes_ = nullptr;
  char c_ = 0;
};

// The file parsed as it streams in, the array under limits.trim_key of the top object cut to
// its last limits.keep_last entries as they arrive; nesting is held to json::MAX_DEPTH. What
// the value and the kept entries take is reserved as they are built, as json::parse does, in
// the thread's job (one of its own without one); an entry let go gives its bytes back.
json::Json parse_trimmed(const std::string &path, int fd, const Limits &limits) {
  FileBytes bytes(path, fd, limits.max_bytes);
  memaccount::Job own;
  memaccount::Job &job = memaccount::Scope::current() ? *memaccount::Scope::current() : own;
  constexpr std::size_t STEP = 1 << 20;
  std::size_t counted = 0, reserved = 0, entry_from = 0;
  const auto let_go = [&](std::size_t n) {
    counted -= n;
    if (reserved > counted + STEP) {
      job.release(reserved - counted);
      reserved = counted;
    }
  };
  std::deque<std::pair<json::Json, std::size_t>> kept; // each entry and what it was charged
  bool in_trimmed = false;
  auto keep = [&](int depth, json::Json::parse_event_t event, json::Json &parsed) {
    using E = json::Json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) &&
        std::size_t(depth) >= json::MAX_DEPTH)
      throw json::TooDeep();
    counted += json::event_bytes(event, parsed);
    if (counted > reserved + STEP) {
      job.reserve(counted - reserved);
      reserved = counted;
    }
    if (depth == 1 && event == E::key) {
      in_trimmed = parsed == limits.trim_key;
      if (in_trimmed) {
        if (limits.dropped)
          *limits.dropped += kept.size();
        for (const auto &k : kept)
          let_go(k.second);
        kept.clear();
      }
      entry_from = counted;
      return true;
    }
    const bool entry_done = event == E::object_end || event == E::array_end || event == E::value;
    if (depth != 2 || !in_trimmed || !entry_done)
      return true;
    kept.emplace_back(std::move(parsed), counted - entry_from);
    entry_from = counted;
    if (kept.size() > limits.keep_last) {
      let_go(kept.front().second);
      kept.pop_front();
      entry_from = counted;
      if (limits.dropped)
        ++*limits.dropped;
    }
    return false;
  };
  json::Json value;
  try {
    value = json::Json::parse(FileIterator(bytes), FileIterator(), keep);
  } catch (const json::Json::exception &e) {
    throw UnreadableFile(path, std::string("not JSON: ") + e.what());
  } catch (const errors::BadValueError &e) {
    throw UnreadableFile(path, std::string("not JSON: ") + e.what());
  }
  if (value.is_object() && value.contains(limits.trim_key) && value[limits.trim_key].is_array()) {
    json::Json &entries = value[limits.trim_key];
    entries = json::Json::array();
    for (auto &e : kept)
      entries.push_back(std::move(e.first));
  }
  return value;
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

// The file at `from`, if any, copied to `target` in one step a piece at a time: a large one is
// never whole in memory. False when there is no file at `from`.
bool copy_file_atomic(const std::string &from, const std::string &target, mode_t mode) {
  File in;
  open_to_read(from, in, std::uintmax_t(-1));
  if (in.fd < 0)
    return false;
  File f;
  const std::string tmp = temp_beside(target, mode, f);
  try {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        raise_os(errno, "cannot read", from);
      if (n == 0)
        break;
      write_all(f.fd, std::string_view(buf, std::size_t(n)), tmp);
    }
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
  return true;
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

std::optional<std::string> read_file(const std::string &path, std::uintmax_t max_bytes) {
  bool missing = false;
  std::string bytes = read_all(path, missing, max_bytes);
  if (missing)
    return std::nullopt;
  return bytes;
}

json::Json read_json(const std::string &path, const json::Json &fallback, Kind expected,
                     const Limits &limits) {
  json::Json value;
  try {
    if (!limits.trim_key.empty()) {
      File f;
      open_to_read(path, f, limits.max_bytes);
      if (f.fd < 0)
        return fallback;
      value = parse_trimmed(path, f.fd, limits);
    } else {
      bool missing = false;
      const std::string text = read_all(path, missing, limits.max_bytes);
      if (missing)
        return fallback;
      try {
        value = json::parse(text);
      } catch (const errors::BadValueError &e) {
        throw UnreadableFile(path, std::string("not JSON: ") + e.what());
      }
    }
  } catch (const memaccount::OverShareError &e) {
    // Within its size bound but more once read than one job may hold: unreadable as well.
    throw UnreadableFile(path, e.what());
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

int open_lock_file(const std::string &path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    OpenFile opened;
    try {
      opened = open_own(path, O_CREAT | O_RDWR, 0600);
    } catch (const errors::Error &) {
      return -1;
    }
    if (opened.found() == Found::File)
      return opened.release();
    try {
      keep_aside(path);
    } catch (const errors::Error &) {
      return -1;
    }
  }
  return -1;
}

Healed read_json_healing(const std::string &path, const json::Json &fallback, Kind expected,
                         bool secret, const Limits &limits) {
  Healed out;
  try {
    out.value = read_json(path, fallback, expected, limits);
    return out;
  } catch (const UnreadableFile &e) {
    out.why = e.what();
  }
  out.kept_aside = keep_aside(path);
  try {
    bool missing = false;
    File bak;
    open_to_read(path + ".bak", bak, limits.max_bytes);
    missing = bak.fd < 0;
    if (!missing) {
      out.value = read_json(path + ".bak", fallback, expected, limits);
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
  copy_file_atomic(path, path + ".bak", mode);
  replace_file(path, text, mode);
  sync_dir(path);
}

void write_file_atomic(const std::string &path, std::string_view data, bool secret) {
  replace_file(path, data, secret ? 0600 : 0644);
  sync_dir(path);
}

} // namespace qbl::safewrite
