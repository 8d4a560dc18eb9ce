/*
 * Keeps hotkey callbacks in one mutex-guarded table: adding checks the combination's text, and a
 * press runs whatever was added under exactly that text.
 */
#include "platform/kbhook/kbhook.h"

#include <map>
#include <mutex>

#include "support/errors.h"
#include "support/regex.h"

namespace qbl::kbhook {
namespace {

struct State {
  std::mutex mu;
  bool available = true;
  std::multimap<std::string, std::function<void()>, std::less<>> hooks;
};

State &st() {
  static State s;
  return s;
}

} // namespace

void add_hotkey(std::string_view combo, std::function<void()> callback) {
  // Modifier order is kept as given: "ctrl+alt+a" and "alt+ctrl+a" both pass but are different
  // keys.
  static const regex::Regex grammar(R"(^(?:(?:ctrl|alt|shift|win)\+)*[a-z0-9]+$)");
  std::lock_guard lk(st().mu);
  if (!st().available)
    throw errors::Error("keyboard hook library not available");
  if (!grammar.fullmatch(combo))
    throw errors::BadValueError("unknown hotkey: " + std::string(combo));
  st().hooks.emplace(std::string(combo), std::move(callback));
}

void set_available(bool available) {
  std::lock_guard lk(st().mu);
  st().available = available;
}

int press(std::string_view combo) {
  // Callbacks are copied here and run after the lock is released, so one may call add_hotkey or
  // reset without locking the mutex twice.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(st().mu);
    auto [a, b] = st().hooks.equal_range(combo);
    for (auto it = a; it != b; ++it)
      calls.push_back(it->second);
  }
  for (auto &c : calls)
    c();
  return static_cast<int>(calls.size());
}

std::vector<std::string> combos() {
  std::lock_guard lk(st().mu);
  std::vector<std::string> out;
  // A combination added twice is listed twice, in key order.
  for (const auto &[k, v] : st().hooks)
    out.push_back(k);
  return out;
}

void reset() {
  std::lock_guard lk(st().mu);
  st().available = true;
  st().hooks.clear();
}

} // namespace qbl::kbhook
