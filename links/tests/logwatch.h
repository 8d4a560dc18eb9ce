#pragma once
// Collects the log records of one logger for the length of a test.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logsetup.h"

namespace qbl::testing {

class LogWatch {
public:
  explicit LogWatch(std::string logger) : logger_(std::move(logger)) {
    logsetup::get(logger_).set_level(logsetup::Level::DEBUG);
    id_ = logsetup::add_handler([this](const logsetup::Record &r) {
      if (r.logger != logger_)
        return;
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogWatch() { logsetup::remove_handler(id_); }
  std::vector<logsetup::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // "LEVEL message" lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto &r : records())
      out.push_back(std::string(logsetup::level_name(r.level)) + " " + r.message);
    return out;
  }
  bool has(const std::string &line) const {
    for (const auto &l : lines())
      if (l == line)
        return true;
    return false;
  }
  // Everything logged, joined, to look for text that must never appear.
  std::string all() const {
    std::string s;
    for (const auto &l : lines())
      s += l + "\n";
    return s;
  }

private:
  std::string logger_;
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<logsetup::Record> records_;
};

} // namespace qbl::testing
