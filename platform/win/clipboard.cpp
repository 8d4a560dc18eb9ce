#include "platform/win/clipboard.h"

#include "platform/win/named.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/memaccount.h"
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
#include <sys/stat.h>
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
  explicit StoreLock(const std::string &path) : fd_(safewrite::open_lock_file(path + ".lock")) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StoreLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// The bytes of one format in the store, or nullopt. The store's text, what it parses into and
// the decoded bytes are reserved from the job this thread works for (one of their own without
// one), so two large stores read at once wait for room or are refused as every large read is.
std::optional<std::string> read_format(const std::string &path, UINT format) {
  memaccount::Job own;
  memaccount::Job &job = memaccount::Scope::current() ? *memaccount::Scope::current() : own;
  // Anything but a file in the store's place is never opened, and one larger than any
  // clipboard of ours is not read: either reads as an empty clipboard.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      std::uintmax_t(st.st_size) > STORE_MAX_BYTES)
    return std::nullopt;
  // the text, and the parser's copy of its longest value while it reads it (what the value
  // becomes is reserved by the parse itself)
  std::size_t text_bytes = 2 * std::size_t(st.st_size);
  job.reserve(text_bytes);
  std::optional<std::string> text;
  try {
    text = safewrite::read_file(path, STORE_MAX_BYTES);
  } catch (const errors::Error &) {
  }
  nlohmann::json j;
  if (text) {
    // a store that grew since the look above is held in the account at its true size
    if (2 * text->size() > text_bytes) {
      job.reserve(2 * text->size() - text_bytes);
      text_bytes = 2 * text->size();
    }
    j = qbl::json::parse_or_discarded(*text);
    std::string().swap(*text);
  }
  job.release(text_bytes);
  if (!j.is_object())
    return std::nullopt; // a damaged store reads as an empty clipboard
  std::optional<std::string> out;
  for (auto &[key, value] : j.items()) {
    if (!value.is_string())
      continue;
    UINT id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size())
      return std::nullopt; // a format no program wrote: the store is damaged
    const std::string &encoded = value.get_ref<const std::string &>();
    std::string decoded;
    // every format is checked, as a damaged store reads empty, but only the one asked is kept
    const std::size_t decoded_bytes = encoded.size() / 4 * 3 + 3;
    job.reserve(decoded_bytes);
    try {
      decoded = base64::decode(encoded);
    } catch (const errors::BadValueError &) {
      job.release(decoded_bytes);
      return std::nullopt;
    }
    if (id == format && !out) {
      out = std::move(decoded);
      continue; // its bytes stay held for the caller
    }
    std::string().swap(decoded);
    job.release(decoded_bytes);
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
  if (!lock.held())
    throw errors::OsError(EACCES, "clipboard lock cannot be opened: " + path + ".lock", path);
  write_store(path, formats);
}

std::optional<std::string> GetClipboardData(UINT format) {
  std::string path = store_path();
  StoreLock lock(path);
  // a clipboard whose lock cannot be had is one that cannot be read: it holds nothing
  if (!lock.held())
    return std::nullopt;
  return read_format(path, format);
}

bool IsClipboardFormatAvailable(UINT format) { return GetClipboardData(format).has_value(); }

void EmptyClipboard() { SetClipboardContent({}); }

} // namespace qbl::win
