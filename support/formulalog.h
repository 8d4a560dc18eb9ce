#pragma once
// The formula history: a bounded JSON file in the data directory, shared safely by every
// process and thread that writes it; entry ids are never handed out twice.
#include <nlohmann/json.hpp>
#include <string>

#include "support/clock.h"

namespace qbl::formulalog {

inline constexpr const char *HISTORY_NAME = "history.json";
inline constexpr std::size_t MAX_ENTRIES = 500;
inline constexpr int DEFAULT_LIMIT = 30;

class Log {
public:
  // path: the history file; clock gives each entry's wall time.
  explicit Log(std::string path, clock::Clock &clock = clock::real());
  // Stores one entry; throws when it could not be stored.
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
  std::string path_;
  clock::Clock &clock_;
};

// The history in the data directory.
Log &process_log();

} // namespace qbl::formulalog
