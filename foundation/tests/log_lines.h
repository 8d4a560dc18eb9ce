#pragma once
// The records one logger writes while the object lives, DEBUG included, for tests that check
// what a module logs.
#include "foundation/logsetup.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbl::testing_support {

class LoggerLines {
public:
  explicit LoggerLines(std::string logger) : logger_(std::move(logger)) {
    logsetup::get(logger_).set_level(logsetup::Level::DEBUG);
    handler_ = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lock(mu_);
      if (r.logger == logger_)
        records_.push_back(r);
    });
  }
  ~LoggerLines() {
    logsetup::remove_handler(handler_);
    logsetup::get(logger_).set_level(logsetup::Level::NOTSET);
  }
  LoggerLines(const LoggerLines &) = delete;
  LoggerLines &operator=(const LoggerLines &) = delete;

  // The records so far, in order.
  std::vector<logsetup::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Their messages.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto &r : records_)
      out.push_back(r.message);
    return out;
  }
  // The records whose message is message.
  std::vector<logsetup::Record> with(const std::string &message) const {
    std::lock_guard lock(mu_);
    std::vector<logsetup::Record> out;
    for (const auto &r : records_)
      if (r.message == message)
        out.push_back(r);
    return out;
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
  const std::string logger_;
  mutable std::mutex mu_;
  std::vector<logsetup::Record> records_;
  int handler_ = 0;
};

} // namespace qbl::testing_support
