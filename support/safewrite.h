#pragma once
// JSON files that are read safely and replaced in one step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/json.h"

namespace qbl::safewrite {

// The JSON kind a file must hold.
enum class Kind { Any, Object, Array };

// How much of a file read_json takes.
struct Limits {
  // A larger file is unreadable, as one with bad content is.
  std::uintmax_t max_bytes = std::uintmax_t(-1);
  // With a key, the file is read as it streams in and only the last keep_last entries of the
  // array under that key of the top object are kept: the rest never exist at once.
  std::string trim_key;
  std::size_t keep_last = 0;
  // Where to count the entries the trim left out, when given.
  std::size_t *dropped = nullptr;

  // Only a size bound.
  static Limits at_most(std::uintmax_t bytes) {
    Limits l;
    l.max_bytes = bytes;
    return l;
  }
};

// A file that exists but does not hold JSON of the expected kind.
class UnreadableFile : public errors::BadValueError {
public:
  UnreadableFile(const std::string &path, const std::string &why)
      : BadValueError(path + ": " + why), path(path) {}
  std::string path;
};

// What stands where a file is opened.
enum class Found { File, Nothing, Other };

// A file opened by open_regular, closed with its owner; fd -1 unless found is File.
class OpenFile {
public:
  OpenFile() = default;
  OpenFile(int fd, Found found) : fd_(fd), found_(found) {}
  OpenFile(OpenFile &&o) noexcept : fd_(std::exchange(o.fd_, -1)), found_(o.found_) {}
  OpenFile &operator=(OpenFile &&o) noexcept;
  ~OpenFile();
  int fd() const { return fd_; }
  Found found() const { return found_; }
  // The descriptor, now the caller's to close.
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
  Found found_ = Found::Nothing;
};

// The one way the program opens a file it reads or appends to: only a regular file is opened
// (through a symlink, the file it leads to), or a new one made when flags hold O_CREAT and
// nothing is there. A FIFO, a device, a socket or a folder in its place is never opened, so no
// open waits for a writer or a reader: it is answered Found::Other. Throws errors::OsError (or
// PermissionError) when the open itself fails.
OpenFile open_regular(const std::string &path, int flags, unsigned mode = 0600);
// The same for a file of the program's own that it writes (a lock, a download's part): a link in
// its place is not followed but answered Found::Other, so no write lands in what it leads to.
OpenFile open_own(const std::string &path, int flags, unsigned mode = 0600);

// A whole file read through open_regular, nullopt when nothing is there. Throws UnreadableFile
// for something other than a regular file in its place or a file past max_bytes, and
// errors::OsError when it cannot be read.
std::optional<std::string> read_file(const std::string &path,
                                     std::uintmax_t max_bytes = std::uintmax_t(-1));

// The file's JSON; fallback when the file does not exist. Throws UnreadableFile for bad
// content (JSON nested too deeply among it) or something other than a file in its place,
// errors::OsError (or PermissionError) when it cannot be read.
json::Json read_json(const std::string &path, const json::Json &fallback, Kind expected = Kind::Any,
                     const Limits &limits = {});

// Writes value (two-space indent, UTF-8 as is) to a temporary file beside path, flushes it to
// the disk, keeps the previous file as path + ".bak" and moves the new one into place. With
// secret, the file and its ".bak" are readable by the owner only. Throws errors::OsError on
// any failure; the previous file then stays as it was.
void write_json_atomic(const std::string &path, const json::Json &value, bool secret = false);

// Writes data to a temporary file beside path, flushes it to the disk and moves it into place,
// so a kill at any moment leaves either the old file or the new one. Throws errors::OsError.
void write_file_atomic(const std::string &path, std::string_view data, bool secret = false);

// Moves a damaged file out of the way as path + ".unreadable-<local time>" (a number added
// when that name is taken); the new name, "" when nothing was there. Throws errors::OsError.
std::string keep_aside(const std::string &path);

// A lock file of ours opened read-write (made when missing) through open_own: anything but a
// file of its own in its place (a folder, a FIFO, a device, a link) is set aside once and a new
// file made, so a stray entry there never blocks or breaks what the lock guards. -1 when there
// is still none.
int open_lock_file(const std::string &path);

// What read_json_healing found.
struct Healed {
  json::Json value;
  std::string kept_aside; // the damaged file's new name; "" when the file read
  bool from_backup = false;
  std::string why; // what was wrong with the damaged file
};

// read_json for a file that must survive damage: a file with bad content is kept aside and
// its ".bak" put back in its place when that reads (else the fallback, with no file).
// Errors of the file system pass as in read_json.
Healed read_json_healing(const std::string &path, const json::Json &fallback, Kind expected,
                         bool secret = false, const Limits &limits = {});

// Removes the temporary files of writes that ended half-way (a process killed in the middle
// of write_json_atomic) from dir; the paths removed. Only regular files named as our writes
// name them go, and those a running process may still be writing stay: a process of their
// number that started before they were last written.
std::vector<std::string> remove_stale_temps(const std::string &dir);

} // namespace qbl::safewrite
