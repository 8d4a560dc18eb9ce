// Reduced pictures kept by their bytes' digest and drawn size, the least recently drawn given
// up first once the cache holds more than its bound.
#include "platform/gdi/picturecache.h"

#include "support/digest.h"
#include "support/memaccount.h"
#include "support/thread.h"

#include <future>
#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace qbl::gdi::detail {
namespace {

// What an entry costs beside its pixels, so pictures that cannot be drawn are bounded too.
constexpr std::size_t ENTRY_COST = 1024;
// A picture larger than this share of the bound is drawn but not kept.
constexpr std::size_t LARGEST_KEPT = REDUCED_BUDGET / 4;
constexpr std::size_t MAX_PARTS = 1024;

struct Entry {
  std::shared_future<SharedSurface> made;
  std::uint64_t id = 0;
  bool done = false;
  std::size_t bytes = 0;
  std::list<std::string>::iterator age;
};

struct Cache {
  // What the reduced pictures take of the memory account, given up when a job needs it.
  memaccount::Spare spare{REDUCED_BUDGET, [this](std::size_t need) { shed(need); }};
  std::mutex mu;
  std::map<std::string, Entry> entries;
  std::list<std::string> ages; // most recently drawn first
  std::size_t bytes = 0;
  std::uint64_t next_id = 0;
  std::map<const std::string *, std::pair<std::weak_ptr<const std::string>, std::string>> parts;

  void drop(std::map<std::string, Entry>::iterator it) {
    bytes -= it->second.bytes;
    spare.release(it->second.bytes);
    ages.erase(it->second.age);
    entries.erase(it);
  }
  // Oldest first, until the cache holds at most `keep` bytes; one still being made has no size
  // yet and stays. False when nothing more could go.
  bool trim(std::size_t keep) {
    for (auto age = ages.end(); bytes > keep && age != ages.begin();) {
      --age;
      auto it = entries.find(*age);
      if (!it->second.done)
        continue;
      age = std::next(age);
      drop(it);
    }
    return bytes <= keep;
  }
  // A cache busy on another thread is passed over rather than waited for.
  void shed(std::size_t need) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (lock)
      trim(bytes - std::min(bytes, need));
  }
};

Cache &cache() {
  static thread::NoDestructor<Cache> c;
  return c.get();
}

std::size_t pixel_bytes(const SharedSurface &s) {
  if (!s)
    return 0;
  return static_cast<std::size_t>(cairo_image_surface_get_stride(s.get())) *
         static_cast<std::size_t>(cairo_image_surface_get_height(s.get()));
}

} // namespace

SharedSurface share(cairo_surface_t *s) {
  return s ? SharedSurface(s, cairo_surface_destroy) : nullptr;
}

SharedSurface reduced_picture(std::string_view bytes, const std::string &digest, int w, int h,
                              const std::function<SharedSurface()> &make) {
  const std::string key = (digest.empty() ? digest::md5_hex(bytes) : digest) + ":" +
                          std::to_string(w) + "x" + std::to_string(h);
  Cache &c = cache();
  std::promise<SharedSurface> mine;
  std::uint64_t id = 0;
  {
    std::unique_lock lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) {
      c.ages.splice(c.ages.begin(), c.ages, it->second.age);
      auto made = it->second.made;
      lock.unlock();
      return made.get(); // made already, or by the caller that asked first
    }
    id = ++c.next_id;
    c.ages.push_front(key);
    c.entries.emplace(key, Entry{mine.get_future().share(), id, false, 0, c.ages.begin()});
  }
  SharedSurface s;
  try {
    s = make();
  } catch (...) {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end() && it->second.id == id)
      c.drop(it);
    mine.set_exception(std::current_exception());
    throw;
  }
  mine.set_value(s);
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end() || it->second.id != id)
    return s; // forgotten while it was made
  const std::size_t size = pixel_bytes(s) + ENTRY_COST + key.size();
  if (size > LARGEST_KEPT) {
    c.drop(it);
    return s;
  }
  // Within the bound, and within the account's room, or not kept.
  c.trim(REDUCED_BUDGET - size);
  while (!c.spare.try_take(size)) {
    if (c.bytes == 0 || !c.trim(c.bytes - 1)) {
      c.drop(it);
      return s;
    }
  }
  it->second.done = true;
  it->second.bytes = size;
  c.bytes += size;
  return s;
}

std::string part_digest(const std::shared_ptr<const std::string> &part) {
  Cache &c = cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.parts.find(part.get());
    if (it != c.parts.end() && it->second.first.lock() == part)
      return it->second.second;
  }
  std::string d = digest::md5_hex(*part);
  std::lock_guard lock(c.mu);
  if (c.parts.size() >= MAX_PARTS)
    std::erase_if(c.parts, [](const auto &p) { return p.second.first.expired(); });
  if (c.parts.size() >= MAX_PARTS)
    c.parts.clear();
  c.parts[part.get()] = {part, d};
  return d;
}

std::size_t reduced_bytes() {
  Cache &c = cache();
  std::lock_guard lock(c.mu);
  return c.bytes;
}

void forget_reduced() {
  Cache &c = cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
  c.ages.clear();
  c.spare.release(std::exchange(c.bytes, 0));
  c.parts.clear();
}

} // namespace qbl::gdi::detail
