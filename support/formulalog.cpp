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
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

J read_all(const std::string &path) {
  auto doc =
      safewrite::read_json(path, J{{"next_id", 1}, {"items", J::array()}}, safewrite::Kind::Object);
  if (!doc.contains("items") || !doc["items"].is_array())
    doc["items"] = J::array();
  if (!doc.contains("next_id") || !doc["next_id"].is_number_integer())
    doc["next_id"] = 1;
  // Never below an id in use, even after a hand-edited file.
  long long next = doc["next_id"].get<long long>();
  for (const auto &e : doc["items"])
    if (e.is_object() && e.contains("id") && e["id"].is_string()) {
      long long v = std::atoll(e["id"].get<std::string>().c_str());
      next = std::max(next, v + 1);
    }
  doc["next_id"] = next;
  return doc;
}

} // namespace

Log::Log(std::string path, clock::Clock &clock) : path_(std::move(path)), clock_(clock) {}

void Log::add(const std::string &latex, const std::string &action, const std::string &engine,
              const std::string &source) {
  Locked lock(path_);
  auto doc = read_all(path_);
  long long id = doc["next_id"].get<long long>();
  J entry{{"id", std::to_string(id)},
          {"latex", latex},
          {"action", action},
          {"engine", engine},
          {"t", clock_.wall()}};
  if (!source.empty())
    entry["source"] = source;
  auto &items = doc["items"];
  items.push_back(std::move(entry));
  if (items.size() > MAX_ENTRIES)
    items.erase(items.begin(), items.begin() + (items.size() - MAX_ENTRIES));
  doc["next_id"] = id + 1;
  safewrite::write_json_atomic(path_, doc);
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
  auto doc = read_all(path_);
  J out = J::array();
  const auto &items = doc["items"];
  for (auto it = items.rbegin(); it != items.rend() && (long long)out.size() < n; ++it)
    out.push_back(*it);
  return out;
}

bool Log::remove(const std::string &id) {
  Locked lock(path_);
  auto doc = read_all(path_);
  auto &items = doc["items"];
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->is_object() && it->value("id", "") == id) {
      items.erase(it);
      safewrite::write_json_atomic(path_, doc);
      return true;
    }
  return false;
}

void Log::clear() {
  Locked lock(path_);
  auto doc = read_all(path_);
  doc["items"] = J::array();
  safewrite::write_json_atomic(path_, doc);
}

Log &process_log() {
  static Log log(qbl_paths::data_dir() + "/" + HISTORY_NAME);
  return log;
}

} // namespace qbl::formulalog
