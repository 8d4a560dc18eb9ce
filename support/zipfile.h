#pragma once
// ZIP packages (.docx, .pptx) read within bounds and written in one step. Every reader of an
// office package goes through here, so a damaged file or a zip bomb is refused before it costs
// memory, and a save that is cut short never leaves half a package behind.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"

namespace qbl::zipfile {

// What a package may hold before it is refused. The defaults fit any real office document;
// the members are held in memory, so the total is what a package can cost. The entries are
// as many as a package without the 64-bit extension can hold: a deck of 10,000 slides is 20,000
// and more, and one entry costs the directory some hundred bytes.
struct Limits {
  std::uint64_t max_total_bytes = 256ull << 20; // uncompressed, all members together
  std::uint64_t max_entries = 65535;
};

// A file that is not a readable ZIP package, or one over the limits. An operating-system error
// (EIO) naming the file, as a damaged file is to the office programs.
class BadPackage : public errors::OsError {
public:
  BadPackage(const std::string &path, const std::string &why)
      : OsError(EIO, path + ": " + why, path), why(why) {}
  std::string why;
};

// A package that reads, but holds more than the limits or a member more than its budget: too
// large to open rather than damaged.
class TooLarge : public BadPackage {
public:
  using BadPackage::BadPackage;
};

// One member of a package.
struct Member {
  Member() = default;
  Member(std::string name, std::string data, bool stored = false,
         std::optional<std::time_t> mtime = {})
      : name(std::move(name)), data(std::move(data)), stored(stored), mtime(mtime) {}
  std::string name;
  std::string data;
  bool stored = false;              // kept uncompressed rather than deflated
  std::optional<std::time_t> mtime; // none: the time of writing
};

// An open package. Sizes and the entry count are checked against the central directory when it
// opens, before anything is inflated; each member's inflated bytes are capped while reading.
class Reader {
public:
  // Throws errors::FileNotFoundError, errors::OsError, or BadPackage.
  explicit Reader(const std::string &path, Limits limits = {});
  ~Reader();
  Reader(Reader &&) noexcept;
  Reader &operator=(Reader &&) noexcept;

  const std::string &path() const { return path_; }
  std::size_t size() const;
  const std::string &name(std::size_t index) const;
  std::optional<std::size_t> find(std::string_view name) const;
  // The member's size once inflated, as the central directory records it (reading it never
  // gives more).
  std::uint64_t inflated_size(std::size_t index) const;
  // The member's bytes; throws BadPackage when they do not inflate to the recorded size, and
  // TooLarge, before inflating any of them, when the size it records is past the budget.
  std::string read(std::size_t index, std::uint64_t budget = UINT64_MAX);
  std::optional<std::string> read(std::string_view name);
  // The member with its compression and time.
  Member read_member(std::size_t index, std::uint64_t budget = UINT64_MAX);
  // Every member in package order, with its compression and time.
  std::vector<Member> read_all();
  // The member's first n bytes (fewer when it is shorter), inflating no more than those.
  std::string read_head(std::size_t index, std::size_t n);

private:
  friend void write(const std::string &, const std::vector<Member> &, Reader *,
                    const std::vector<std::size_t> &);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

// Writes the members, in order, to a package beside path and renames it over path: a kill at any
// moment leaves the old file or the new one. Throws errors::OsError. A member named as one of
// `from`'s members at the `copied` indexes stands for that one: it is copied as it is
// compressed, never inflated, and its data is not read.
void write(const std::string &path, const std::vector<Member> &members, Reader *from = nullptr,
           const std::vector<std::size_t> &copied = {});

// A member whose bytes are made as the package is written: `next` puts the member's next bytes
// into `piece` (handed over empty) and returns false once there are none. What it throws ends
// the write and passes up.
struct Streamed {
  std::string name;
  std::function<bool(std::string &piece)> next;
};

// Writes the members, in order and deflated, to a package beside path and renames it over path,
// each member's bytes taken piece by piece as they are compressed into the file: no member is
// ever whole in memory. A failure leaves no file. Throws errors::OsError.
void write_streamed(const std::string &path, std::vector<Streamed> members);

} // namespace qbl::zipfile
