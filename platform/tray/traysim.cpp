/*
 * Keeps tray icons in memory and lets the control side drive them. Running an icon makes it the
 * process-wide last one; clicks look it up there and run its menu actions on the clicking thread.
 * One mutex guards that record and the planned failures, and a mutex in each icon guards its
 * running flag and balloons; no function holds both at once.
 */
#include "platform/tray/traysim.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "support/errors.h"

namespace qbl::traysim {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Icon> last;
  std::set<std::string, std::less<>> failing;
};

// Allocated once and never freed, so code that still runs while the process exits can use it.
State &st() {
  static auto *s = new State;
  return *s;
}

// The name is erased before the throw, so a planned failure hits one call: after fail_next("stop")
// the first stop throws and the second works. Names form a set, so planning the same one twice
// before it is hit still fails one call. Callers run this first, so a failed call changes nothing.
void maybe_fail(std::string_view op) {
  std::lock_guard lk(st().mu);
  auto it = st().failing.find(op);
  if (it == st().failing.end())
    return;
  st().failing.erase(it);
  throw errors::Error("tray " + std::string(op) + " failed");
}

} // namespace

struct Icon::Data {
  mutable std::mutex mu;
  bool running = false;
  std::vector<Balloon> balloons;
};

Image open_image(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof())
    throw errors::OsError(EIO, "cannot read image: " + path, path);
  if (bytes.empty())
    throw errors::OsError(ENOENT, "no image: " + path, path);
  return {path, std::move(bytes)};
}

Icon::Icon(std::string name, Image image, std::string title, std::vector<MenuItem> menu)
    : name(std::move(name)), title(std::move(title)), image(std::move(image)),
      menu(std::move(menu)), data_(std::make_shared<Data>()) {}

void Icon::run_detached() {
  maybe_fail("run");
  {
    std::lock_guard lk(data_->mu);
    data_->running = true;
  }
  // The record shares ownership, so the icon outlives its caller's pointer until another icon runs
  // or reset is called; stop does not drop it.
  std::lock_guard lk(st().mu);
  st().last = shared_from_this();
}

void Icon::notify(const std::string &text, const std::string &title) {
  maybe_fail("notify");
  std::lock_guard lk(data_->mu);
  data_->balloons.push_back({text, title});
}

void Icon::stop() {
  maybe_fail("stop");
  std::lock_guard lk(data_->mu);
  data_->running = false;
}

bool Icon::running() const {
  std::lock_guard lk(data_->mu);
  return data_->running;
}

std::vector<Balloon> Icon::balloons() const {
  std::lock_guard lk(data_->mu);
  return data_->balloons;
}

std::shared_ptr<Icon> last_icon() {
  std::lock_guard lk(st().mu);
  return st().last;
}

void click(size_t index) {
  auto icon = last_icon();
  if (!icon || !icon->running() || index >= icon->menu.size())
    throw errors::BadValueError("no such tray menu entry");
  // No lock is held here, so an action may call stop or notify on its own icon, and the local
  // pointer keeps the icon alive if the action calls reset.
  icon->menu[index].action();
}

void double_click() {
  auto icon = last_icon();
  if (!icon || !icon->running())
    throw errors::BadValueError("no running tray icon");
  // The first entry marked as default wins; without one the double-click does nothing.
  for (const auto &item : icon->menu)
    if (item.default_item)
      return item.action();
}

void fail_next(std::string_view operation) {
  std::lock_guard lk(st().mu);
  st().failing.insert(std::string(operation));
}

void reset() {
  std::lock_guard lk(st().mu);
  st().last.reset();
  st().failing.clear();
}

} // namespace qbl::traysim
