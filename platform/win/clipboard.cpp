#include "platform/win/clipboard.h"

#include "platform/win/named.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace qbl::win {

namespace {

namespace fs = std::filesystem;

std::string store_path() {
  return (fs::path(qbl_paths::runtime_dir()) / "clipboard.json").string();
}

// An exclusive lock on the store's lock file for one read or write, so two processes never
// see half a clipboard.
class StoreLock {
public:
  explicit StoreLock(const std::string &path) {
    fd_ = ::open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw errors::OsError(errno, "clipboard lock: " + std::string(std::strerror(errno)), path);
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StoreLock() { ::close(fd_); }
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;

private:
  int fd_ = -1;
};

std::map<UINT, std::string> read_store(const std::string &path) {
  std::map<UINT, std::string> out;
  // Anything but a file in the store's place is never opened, and one larger than any
  // clipboard of ours is not read: either reads as an empty clipboard.
  std::optional<std::string> text;
  try {
    text = safewrite::read_file(path, STORE_MAX_BYTES);
  } catch (const errors::Error &) {
    return out;
  }
  if (!text)
    return out;
  auto j = qbl::json::parse_or_discarded(*text);
  std::string().swap(*text);
  if (!j.is_object())
    return out; // a damaged store reads as an empty clipboard
  for (auto &[key, value] : j.items()) {
    if (!value.is_string())
      continue;
    UINT id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size())
      return {}; // a format no program wrote: the store is damaged
    try {
      out[id] = base64::decode(value.get<std::string>());
    } catch (const errors::BadValueError &) {
      return {};
    }
  }
  return out;
}

// Replaced in one step like every other file the program writes, so a full disk is told as one
// and never leaves half a clipboard.
void write_store(const std::string &path, const std::map<UINT, std::string> &formats) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto &[id, bytes] : formats)
    j[std::to_string(id)] = base64::encode(bytes);
  try {
    safewrite::write_file_atomic(path, j.dump(), true);
  } catch (const errors::OsError &e) {
    throw errors::OsError(e.errnum, std::string("clipboard write failed: ") + e.what(), path);
  }
}

} // namespace

UINT RegisterClipboardFormatW(std::string_view name) {
  // A stable hash keeps ids equal across processes without a shared registry.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name)
    h = (h ^ c) * 16777619u;
  return 0xC000u + (h % 0x3FFFu);
}

void SetClipboardContent(const std::map<UINT, std::string> &formats) {
  std::string path = store_path();
  StoreLock lock(path);
  write_store(path, formats);
}

std::optional<std::string> GetClipboardData(UINT format) {
  std::string path = store_path();
  StoreLock lock(path);
  auto formats = read_store(path);
  auto it = formats.find(format);
  if (it == formats.end())
    return std::nullopt;
  return it->second;
}

bool IsClipboardFormatAvailable(UINT format) { return GetClipboardData(format).has_value(); }

void EmptyClipboard() { SetClipboardContent({}); }

} // namespace qbl::win
