#include "support/formulalog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "support/errors.h"
#include "support/numbers.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::formulalog {
namespace {

using J = nlohmann::ordered_json;

std::mutex &process_lock() {
  static std::mutex m;
  return m;
}

// Threads by the mutex, processes by an advisory lock on a file beside the history.
class Locked {
public:
  explicit Locked(const std::string &path) : guard_(process_lock()) {
    fd_ = safewrite::open_lock_file(path + ".lock");
    if (fd_ < 0)
      throw std::runtime_error("cannot open the history lock: " + path + ".lock");
    ::flock(fd_, LOCK_EX);
  }
  ~Locked() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// The history holds the user's formulas: owner-only, like the settings.
constexpr bool SECRET = true;

// An entry's id as text: a hand-edited file may hold it as a number, or not at all.
std::string id_text(const J &entry) {
  if (!entry.is_object() || !entry.contains("id"))
    return {};
  const J &id = entry["id"];
  if (id.is_string())
    return id.get<std::string>();
  return id.is_number_integer() ? id.dump() : std::string();
}

// A usable id: text a client can send back, not blank, not padded.
bool usable_id(const J &entry) {
  const std::string id = id_text(entry);
  return !id.empty() && text::strip(id) == id;
}

// The file's shape made whole; true when anything had to change. A hand edit may leave an
// entry that is no object, or an id that is no whole number or text (10.5, a list, null):
// such an entry is listed, so it takes a new id, or it could never be deleted.
bool tidy(J &doc) {
  bool changed = false;
  if (!doc.contains("items") || !doc["items"].is_array()) {
    doc["items"] = J::array();
    changed = true;
  }
  if (!doc.contains("next_id") || !doc["next_id"].is_number_integer()) {
    doc["next_id"] = 1;
    changed = true;
  }
  // Never below an id in use, even after a hand-edited file.
  long long next = doc["next_id"].get<long long>();
  for (const auto &e : doc["items"])
    if (usable_id(e))
      next = std::max(next, std::atoll(id_text(e).c_str()) + 1);
  for (auto &e : doc["items"]) {
    if (usable_id(e))
      continue;
    if (!e.is_object())
      e = J{{"latex", e.is_string() ? e.get<std::string>() : e.is_null() ? "" : e.dump()}};
    J entry{{"id", std::to_string(next++)}};
    for (auto &[k, v] : e.items())
      if (k != "id")
        entry[k] = std::move(v);
    e = std::move(entry);
    changed = true;
  }
  changed = changed || doc["next_id"].get<long long>() != next;
  doc["next_id"] = next;
  return changed;
}

} // namespace

struct Log::Pending {
  J entry;
  bool done = false;
  std::exception_ptr error;
};

Log::Log(std::string path, clock::Clock &clock) : path_(std::move(path)), clock_(clock) {}

void Log::set_warn(std::function<void(const std::string &)> warn) { warn_ = std::move(warn); }

J Log::read() const {
  // Read as it streams in, keeping no more entries than the history holds.
  std::size_t dropped = 0;
  auto healed = safewrite::read_json_healing(path_, J{{"next_id", 1}, {"items", J::array()}},
                                             safewrite::Kind::Object, SECRET,
                                             {.max_bytes = HISTORY_MAX_BYTES,
                                              .trim_key = "items",
                                              .keep_last = MAX_ENTRIES,
                                              .dropped = &dropped});
  J doc = std::move(healed.value);
  const bool repaired = tidy(doc);
  if (!healed.kept_aside.empty() && warn_)
    warn_(healed.from_backup
              ? "历史记录文件读不出来，已另存为 " + healed.kept_aside + "，并从备份恢复了 " +
                    std::to_string(doc["items"].size()) + " 条记录"
              : "历史记录文件读不出来，已另存为 " + healed.kept_aside +
                    "，没有能用的备份，历史记录从空开始");
  // Cut to what is kept, and the ids given, once: a later read finds them so, and an id listed
  // now is the one a deletion finds. A file that was not there stays so until the first entry.
  if (dropped > 0 || (repaired && !doc["items"].empty())) {
    try {
      write(doc);
    } catch (const std::exception &) {
      // a full disk: read as it is, cut again at the next read
    }
  }
  return doc;
}

void Log::write(const J &doc) const { safewrite::write_json_atomic(path_, doc, SECRET); }

void Log::load() {
  Locked lock(path_);
  read();
}

void Log::add(const std::string &latex, const std::string &action, const std::string &engine,
              const std::string &source) {
  if (text::length(latex) > MAX_LATEX_CHARS)
    throw errors::BadValueError("公式太长：最多 " + std::to_string(MAX_LATEX_CHARS) + " 个字符");
  auto mine = std::make_shared<Pending>();
  mine->entry = J{{"latex", latex}, {"action", action}, {"engine", engine}, {"t", clock_.wall()}};
  if (!source.empty())
    mine->entry["source"] = source;
  std::unique_lock lock(queue_mu_);
  queue_.push_back(mine);
  // The first writer to find no commit running stores everything queued by then; the others
  // wait for the commit that holds their entry.
  while (!mine->done) {
    if (committing_) {
      queue_cv_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<std::shared_ptr<Pending>> batch;
    batch.swap(queue_);
    lock.unlock();
    std::exception_ptr error;
    try {
      commit(batch);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    for (auto &p : batch) {
      p->done = true;
      p->error = error;
    }
    committing_ = false;
    queue_cv_.notify_all();
  }
  if (mine->error)
    std::rethrow_exception(mine->error);
}

void Log::commit(const std::vector<std::shared_ptr<Pending>> &batch) {
  Locked lock(path_);
  auto doc = read();
  long long id = doc["next_id"].get<long long>();
  auto &items = doc["items"];
  for (const auto &p : batch) {
    J entry{{"id", std::to_string(id++)}};
    for (auto &[k, v] : p->entry.items())
      entry[k] = v;
    items.push_back(std::move(entry));
  }
  if (items.size() > MAX_ENTRIES)
    items.erase(items.begin(), items.begin() + long(items.size() - MAX_ENTRIES));
  doc["next_id"] = id;
  write(doc);
}

J Log::list_recent(const J &limit) const {
  long long n = DEFAULT_LIMIT;
  if (limit.is_number_integer())
    n = limit.get<long long>();
  else if (limit.is_string()) {
    auto s = text::strip(limit.get<std::string>());
    bool digits =
        !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
    n = digits ? std::stoll(s) : DEFAULT_LIMIT;
  }
  if (n < 1)
    n = DEFAULT_LIMIT;
  Locked lock(path_);
  auto doc = read();
  J out = J::array();
  const auto &items = doc["items"];
  for (auto it = items.rbegin(); it != items.rend() && (long long)out.size() < n; ++it)
    out.push_back(*it);
  return out;
}

bool Log::remove(const std::string &id) {
  Locked lock(path_);
  auto doc = read();
  auto &items = doc["items"];
  for (auto it = items.begin(); it != items.end(); ++it)
    if (id_text(*it) == id) {
      items.erase(it);
      write(doc);
      return true;
    }
  return false;
}

void Log::clear() {
  Locked lock(path_);
  auto doc = read();
  doc["items"] = J::array();
  write(doc);
}

Log &process_log() {
  // Request threads write into it until the process has ended.
  static thread::NoDestructor<Log> log(qbl_paths::data_dir() + "/" + HISTORY_NAME);
  return log.get();
}

} // namespace qbl::formulalog
