#pragma once
// The formula history: a bounded JSON file in the data directory, shared safely by every
// process and thread that writes it; entry ids are never handed out twice. Writes that arrive
// together are stored together, with one flush to the disk.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/clock.h"

namespace qbl::formulalog {

inline constexpr const char *HISTORY_NAME = "history.json";
inline constexpr std::size_t MAX_ENTRIES = 500;
// A larger history file is unreadable, as a damaged one is: twice what MAX_ENTRIES entries of
// the longest formulas take.
inline constexpr std::uintmax_t HISTORY_MAX_BYTES = 120u << 20;
inline constexpr int DEFAULT_LIMIT = 30;
// The longest LaTeX an entry holds, in characters; the converter takes no longer formula.
inline constexpr std::size_t MAX_LATEX_CHARS = 20000;

class Log {
public:
  // path: the history file; clock gives each entry's wall time.
  explicit Log(std::string path, clock::Clock &clock = clock::real());
  // Where the one warning about a damaged file goes (nowhere until set).
  void set_warn(std::function<void(const std::string &)> warn);
  // Reads the file once, so that a damaged one is repaired (and reported) now.
  void load();
  // Stores one entry and returns once it is on the disk; throws when it could not be stored
  // (a LaTeX longer than MAX_LATEX_CHARS among the reasons).
  void add(const std::string &latex, const std::string &action, const std::string &engine = {},
           const std::string &source = {});
  // The newest entries first. limit: a number, or a text; a text that is no whole number
  // and a limit below 1 give the default.
  nlohmann::ordered_json list_recent(const nlohmann::ordered_json &limit) const;
  // True when an entry with that id was removed.
  bool remove(const std::string &id);
  void clear();
  const std::string &path() const { return path_; }

private:
  struct Pending;
  nlohmann::ordered_json read() const;
  void write(const nlohmann::ordered_json &doc) const;
  void commit(const std::vector<std::shared_ptr<Pending>> &batch);

  std::string path_;
  clock::Clock &clock_;
  std::function<void(const std::string &)> warn_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<std::shared_ptr<Pending>> queue_;
  bool committing_ = false;
};

// The history in the data directory.
Log &process_log();

} // namespace qbl::formulalog
