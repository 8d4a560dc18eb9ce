#include "support/zipfile.h"

#include <zip.h>
#include <zlib.h>

#include "support/safewrite.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace qbl::zipfile {
namespace {

struct ZipDiscard {
  void operator()(zip_t *z) const { zip_discard(z); }
};
struct FileClose {
  void operator()(zip_file_t *f) const { zip_fclose(f); }
};
struct SourceFree {
  void operator()(zip_source_t *s) const { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

std::string code_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

[[noreturn]] void raise_open(int code, const std::string &path) {
  const std::string text = code_text(code) + ": " + path;
  if (code == ZIP_ER_NOENT)
    throw errors::FileNotFoundError(ENOENT, text, path);
  if (code == ZIP_ER_OPEN || code == ZIP_ER_READ)
    throw errors::OsError(EIO, text, path);
  throw BadPackage(path, code_text(code));
}

// libzip works out, on its first open in a process, which source commands a writable archive
// needs, in two static variables it sets one after the other without a lock: a second thread
// opening meanwhile can see the first set and the second not, and takes its new package for a
// read-only one ("Read-only archive"). One open made before any other settles both.
void settle_libzip() {
  static const bool settled = [] {
    zip_error_t ze;
    zip_error_init(&ze);
    if (zip_source_t *src = zip_source_buffer_create(nullptr, 0, 0, &ze)) {
      if (zip_t *z = zip_open_from_source(src, ZIP_TRUNCATE, &ze))
        zip_discard(z);
      else
        zip_source_free(src);
    }
    zip_error_fini(&ze);
    return true;
  }();
  (void)settled;
}

// Reads one member in pieces, never past what its directory entry records.
std::string inflate(zip_t *z, std::size_t index, std::uint64_t recorded, const std::string &name,
                    const std::string &path) {
  std::unique_ptr<zip_file_t, FileClose> f(zip_fopen_index(z, index, 0));
  if (!f)
    throw BadPackage(path, name + ": " + zip_strerror(z));
  std::string out;
  out.reserve(recorded + 1); // the byte past what is recorded is read into this room too
  constexpr std::uint64_t CHUNK = 1 << 16;
  for (;;) {
    // One byte more than recorded is enough to see a member that inflates beyond it.
    const std::uint64_t want = std::min<std::uint64_t>(CHUNK, recorded - out.size() + 1);
    const std::size_t at = out.size();
    out.resize(at + want);
    const zip_int64_t got = zip_fread(f.get(), out.data() + at, want);
    if (got < 0)
      throw BadPackage(path, name + ": " + zip_file_strerror(f.get()));
    out.resize(at + static_cast<std::size_t>(got));
    if (out.size() > recorded)
      throw BadPackage(path, name + " inflates beyond its recorded size");
    if (got == 0)
      break;
  }
  if (out.size() != recorded)
    throw BadPackage(path, name + " is cut short");
  return out;
}

// Little-endian fields of a ZIP header.
std::uint32_t le(const std::string &b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The name a Unicode path extra field (0x7075) of a header gives its entry, when it is one for
// the header's own name (its CRC-32 is that name's); none otherwise, as readers then ignore it.
std::optional<std::string> unicode_path(const std::string &extra, const std::string &raw_name) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint32_t id = le(extra, at, 2), len = le(extra, at + 2, 2);
    if (at + 4 + len > extra.size())
      break;
    if (id == 0x7075 && len >= 5 && extra[at + 4] == 1) {
      const auto crc = ::crc32(0, reinterpret_cast<const Bytef *>(raw_name.data()),
                               static_cast<uInt>(raw_name.size()));
      if (le(extra, at + 5, 4) == crc)
        return extra.substr(at + 9, len - 5);
    }
    at += 4 + len;
  }
  return std::nullopt;
}

// The package's entries must have one name whichever header a program reads it from: the
// directory's, the entry's own local header, or a Unicode path field of either. libzip, the
// office programs and other readers each take another of those, so a package where they differ
// shows each program other parts, and a save by one would move the user's text for the others.
// Such a package is damaged (BadPackage). The bytes are read from the file itself: libzip shows
// neither the local name nor which name it took.
void check_entry_names(const std::string &path, const std::vector<std::string> &names) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  auto bytes = [&](std::uint64_t at, std::uint64_t n) {
    std::string b(static_cast<std::size_t>(std::min<std::uint64_t>(n, size - std::min(at, size))),
                  '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(b.data(), static_cast<std::streamsize>(b.size()));
    return in ? b : std::string();
  };
  const std::uint64_t tail_at = size > 65557 ? size - 65557 : 0;
  const std::string tail = bytes(tail_at, size - tail_at);
  const std::size_t end = tail.rfind("PK\x05\x06");
  if (end == std::string::npos || end + 22 > tail.size())
    return; // libzip read it some other way; nothing here to compare
  std::uint64_t dir_at = le(tail, end + 16, 4), dir_size = le(tail, end + 12, 4);
  if (dir_at == 0xFFFFFFFF || le(tail, end + 10, 2) == 0xFFFF)
    return; // a 64-bit directory: libzip has checked its headers itself
  // bytes before the package (a self-extracting stub) shift every offset alike
  const std::uint64_t shift = tail_at + end - (dir_at + dir_size);
  const std::string dir = bytes(dir_at + shift, dir_size);
  auto damaged = [&](std::size_t i, const std::string &why) {
    throw BadPackage(path, "entry " + std::to_string(i) + " (" + names.at(i) + ") " + why);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (at + 46 > dir.size() || le(dir, at, 4) != 0x02014b50)
      return; // libzip found its entries elsewhere
    const std::uint32_t name_len = le(dir, at + 28, 2), extra_len = le(dir, at + 30, 2),
                        comment_len = le(dir, at + 32, 2), flags = le(dir, at + 8, 2);
    const std::uint64_t local_at = le(dir, at + 42, 4);
    if (at + 46 + name_len + extra_len > dir.size())
      return;
    const std::string name = dir.substr(at + 46, name_len);
    const std::string extra = dir.substr(at + 46 + name_len, extra_len);
    at += 46 + name_len + extra_len + comment_len;
    // A name in a legacy code page is given by its Unicode field in another spelling.
    const bool legacy = !(flags & 0x800) && std::any_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80;
    });
    if (auto u = unicode_path(extra, name); u && *u != name && !legacy)
      damaged(i, "has a Unicode path field naming " + *u);
    if (local_at == 0xFFFFFFFF)
      continue;
    const std::string head = bytes(local_at + shift, 30);
    if (head.size() < 30 || le(head, 0, 4) != 0x04034b50)
      damaged(i, "has no local header where the directory says");
    const std::uint32_t lname_len = le(head, 26, 2), lextra_len = le(head, 28, 2);
    const std::string local = bytes(local_at + shift + 30, lname_len + lextra_len);
    if (local.size() < lname_len + lextra_len)
      damaged(i, "has a local header cut short");
    const std::string lname = local.substr(0, lname_len);
    if (lname != name)
      damaged(i, "is named " + lname + " in its local header");
    if (auto u = unicode_path(local.substr(lname_len), lname); u && *u != lname && !legacy)
      damaged(i, "has a Unicode path field naming " + *u + " in its local header");
  }
}

} // namespace

struct Reader::Impl {
  struct Entry {
    std::string name;
    std::uint64_t size;
    bool stored;
    std::time_t mtime;
  };
  ZipPtr zip;
  std::vector<Entry> entries;
  Limits limits;
  std::uint64_t inflated = 0;
};

Reader::Reader(const std::string &path, Limits limits)
    : impl_(std::make_unique<Impl>()), path_(path) {
  impl_->limits = limits;
  settle_libzip();
  int code = 0;
  impl_->zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!impl_->zip)
    raise_open(code, path);
  const zip_int64_t n = zip_get_num_entries(impl_->zip.get(), 0);
  if (n < 0)
    throw BadPackage(path, "holds no readable directory");
  if (static_cast<std::uint64_t>(n) > limits.max_entries)
    throw TooLarge(path, "holds " + std::to_string(n) + " entries, more than " +
                             std::to_string(limits.max_entries));
  std::uint64_t total = 0;
  impl_->entries.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(impl_->zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      throw BadPackage(path, "entry " + std::to_string(i) + " is unreadable");
    total += st.size;
    if (st.size > limits.max_total_bytes || total > limits.max_total_bytes)
      throw TooLarge(path,
                     "inflates to more than " + std::to_string(limits.max_total_bytes) + " bytes");
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    const std::time_t mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : std::time_t(0);
    impl_->entries.push_back({st.name, st.size, stored, mtime});
  }
  std::vector<std::string> names;
  names.reserve(impl_->entries.size());
  for (const auto &e : impl_->entries)
    names.push_back(e.name);
  check_entry_names(path, names);
}

Reader::~Reader() = default;
Reader::Reader(Reader &&) noexcept = default;
Reader &Reader::operator=(Reader &&) noexcept = default;

std::size_t Reader::size() const { return impl_->entries.size(); }

const std::string &Reader::name(std::size_t index) const { return impl_->entries.at(index).name; }

std::optional<std::size_t> Reader::find(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->entries.size(); ++i)
    if (impl_->entries[i].name == name)
      return i;
  return std::nullopt;
}

std::uint64_t Reader::inflated_size(std::size_t index) const {
  return impl_->entries.at(index).size;
}

std::string Reader::read(std::size_t index, std::uint64_t budget) {
  const auto &e = impl_->entries.at(index);
  if (e.size > budget)
    throw TooLarge(path_, e.name + " inflates to more than " + std::to_string(budget) + " bytes");
  // Reading a member twice still counts against the total.
  if (impl_->inflated + e.size > impl_->limits.max_total_bytes)
    throw TooLarge(path_, "inflates to more than " + std::to_string(impl_->limits.max_total_bytes) +
                              " bytes");
  std::string data = inflate(impl_->zip.get(), index, e.size, e.name, path_);
  impl_->inflated += data.size();
  return data;
}

std::optional<std::string> Reader::read(std::string_view name) {
  if (auto i = find(name))
    return read(*i);
  return std::nullopt;
}

Member Reader::read_member(std::size_t index, std::uint64_t budget) {
  const auto &e = impl_->entries.at(index);
  return {e.name, read(index, budget), e.stored, e.mtime};
}

std::vector<Member> Reader::read_all() {
  std::vector<Member> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i)
    out.push_back(read_member(i));
  return out;
}

std::string Reader::read_head(std::size_t index, std::size_t n) {
  const auto &e = impl_->entries.at(index);
  std::unique_ptr<zip_file_t, FileClose> f(zip_fopen_index(impl_->zip.get(), index, 0));
  if (!f)
    throw BadPackage(path_, e.name + ": " + zip_strerror(impl_->zip.get()));
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, e.size)), '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    const zip_int64_t got = zip_fread(f.get(), out.data() + at, out.size() - at);
    if (got < 0)
      throw BadPackage(path_, e.name + ": " + zip_file_strerror(f.get()));
    if (got == 0)
      break;
    at += static_cast<std::size_t>(got);
  }
  out.resize(at);
  return out;
}

void write(const std::string &path, const std::vector<Member> &members, Reader *from,
           const std::vector<std::size_t> &copied) {
  auto fail = [&path](const std::string &why) {
    throw errors::OsError(EIO, "cannot write " + path + ": " + why, path);
  };
  if (members.empty())
    fail("a package holds at least one member");
  // The package is built in memory, then written beside the file and renamed over it.
  settle_libzip();
  zip_error_t ze;
  zip_error_init(&ze);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &ze));
  if (!buffer)
    fail(zip_error_strerror(&ze));
  ZipPtr z(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &ze));
  if (!z)
    fail(zip_error_strerror(&ze));
  // The archive now holds a reference of its own; keep ours to read the bytes after closing.
  zip_source_keep(buffer.get());
  std::map<std::string_view, std::size_t> from_index;
  for (std::size_t i : copied)
    from_index[from->name(i)] = i;
  for (const auto &m : members) {
    if (auto at = from_index.find(m.name); at != from_index.end()) {
      // Taken compressed from the package it was read from, and so written back unchanged.
      zip_source_t *src =
          zip_source_zip(z.get(), from->impl_->zip.get(), at->second, ZIP_FL_COMPRESSED, 0, -1);
      if (!src)
        fail(zip_strerror(z.get()));
      if (zip_file_add(z.get(), m.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(src);
        fail(zip_strerror(z.get()));
      }
      continue;
    }
    zip_source_t *src = zip_source_buffer(z.get(), m.data.data(), m.data.size(), 0);
    if (!src)
      fail(zip_strerror(z.get()));
    const zip_int64_t idx = zip_file_add(z.get(), m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(zip_strerror(z.get()));
    }
    const auto u = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(z.get(), u, m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
        (m.mtime && zip_file_set_mtime(z.get(), u, *m.mtime, 0) != 0))
      fail(zip_strerror(z.get()));
  }
  if (zip_close(z.get()) != 0)
    fail(zip_strerror(z.get()));
  z.release();

  std::string bytes;
  if (zip_source_open(buffer.get()) != 0)
    fail(zip_error_strerror(zip_source_error(buffer.get())));
  char chunk[1 << 16];
  for (zip_int64_t n; (n = zip_source_read(buffer.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      zip_source_close(buffer.get());
      fail(zip_error_strerror(zip_source_error(buffer.get())));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer.get());
  safewrite::write_file_atomic(path, bytes);
}

namespace {

// What libzip reads a streamed member through: the member's pieces, one at a time.
struct Feed {
  std::function<bool(std::string &)> next;
  std::string piece;
  std::size_t at = 0;
  bool done = false;
  std::exception_ptr failure;
  zip_error_t error{};
};

zip_int64_t feed(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
  Feed &f = *static_cast<Feed *>(state);
  switch (cmd) {
  case ZIP_SOURCE_OPEN:
    f.piece.clear();
    f.at = 0;
    f.done = false;
    return 0;
  case ZIP_SOURCE_READ: {
    while (f.at == f.piece.size() && !f.done) {
      f.piece.clear();
      f.at = 0;
      try {
        f.done = !f.next(f.piece);
      } catch (...) {
        f.failure = std::current_exception();
        zip_error_set(&f.error, ZIP_ER_READ, EIO);
        return -1;
      }
    }
    const std::size_t n = std::min<std::size_t>(len, f.piece.size() - f.at);
    std::memcpy(data, f.piece.data() + f.at, n);
    f.at += n;
    if (f.done && f.at == f.piece.size())
      std::string().swap(f.piece);
    return static_cast<zip_int64_t>(n);
  }
  case ZIP_SOURCE_CLOSE:
    std::string().swap(f.piece);
    return 0;
  case ZIP_SOURCE_STAT: {
    // the size is known only at the end: libzip writes the member with room for any size
    auto *st = static_cast<zip_stat_t *>(data);
    zip_stat_init(st);
    st->valid |= ZIP_STAT_MTIME;
    st->mtime = std::time(nullptr);
    return sizeof(*st);
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&f.error, data, len);
  case ZIP_SOURCE_FREE:
    return 0;
  case ZIP_SOURCE_SUPPORTS:
    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                          ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
  default:
    zip_error_set(&f.error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

} // namespace

void write_streamed(const std::string &path, std::vector<Streamed> members) {
  auto fail = [&path](const std::string &why) {
    throw errors::OsError(EIO, "cannot write " + path + ": " + why, path);
  };
  if (members.empty())
    fail("a package holds at least one member");
  settle_libzip();
  // libzip writes the package beside path as it closes, and renames it over path.
  int code = 0;
  ZipPtr z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z)
    fail(code_text(code));
  std::vector<std::unique_ptr<Feed>> feeds;
  for (auto &m : members) {
    feeds.push_back(std::make_unique<Feed>());
    Feed &f = *feeds.back();
    f.next = std::move(m.next);
    zip_error_init(&f.error);
    zip_source_t *src = zip_source_function(z.get(), feed, &f);
    if (!src)
      fail(zip_strerror(z.get()));
    const zip_int64_t idx = zip_file_add(z.get(), m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(zip_strerror(z.get()));
    }
    if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      fail(zip_strerror(z.get()));
  }
  const bool closed = zip_close(z.get()) == 0;
  const std::string why = closed ? "" : zip_strerror(z.get());
  // The system's own error (a full disk, no permission) is what the caller is told of.
  int err = EIO;
  if (!closed) {
    zip_error_t *ze = zip_get_error(z.get());
    if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0)
      err = zip_error_code_system(ze);
  }
  if (closed)
    z.release();
  z.reset(); // a package not closed is discarded with its file beside path
  std::exception_ptr failure;
  for (auto &f : feeds) {
    if (f->failure && !failure)
      failure = f->failure;
    zip_error_fini(&f->error);
  }
  if (failure)
    std::rethrow_exception(failure);
  if (!closed)
    throw errors::OsError(err, "cannot write " + path + ": " + why, path);
}

} // namespace qbl::zipfile
