#include "support/memaccount.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbl::memaccount {

namespace detail {
// Guarded by the account's lock.
struct PartyState {
  std::size_t held = 0;
  int waiting = 0; // of its jobs, those waiting for room
  bool active() const { return held > 0 || waiting > 0; }
};
struct JobState {
  std::size_t share = 0;
  std::size_t held = 0; // everything charged to the job, its holds included
  std::size_t kept = 0; // of which in holds
  bool behind = false;
  bool waiting = false; // its caller waits for room outside reserve
  std::shared_ptr<PartyState> party;
};
} // namespace detail

namespace {

struct Account {
  std::mutex mu;
  std::condition_variable room;
  Limits limits;
  std::size_t used = 0;
  std::size_t peak = 0;
  int waiting = 0;                // jobs waiting for room: caches take none meanwhile
  int loose_waiting = 0;          // of which this PC's own, in no party
  std::size_t active_parties = 0; // parties that hold or wait for room
  std::vector<detail::PartyState *> waiting_parties;
};

Account &account() {
  static auto *a = new Account; // never destroyed: holds may end during exit
  return *a;
}

std::string mib(std::size_t n) { return std::to_string((n + MiB - 1) / MiB) + " MiB"; }

// Under the account's lock.
bool fits(const Account &a, std::size_t n) { return n <= a.limits.total - a.used; }

// Under the account's lock: n bytes more (or fewer) for the job and its party.
void charge(Account &a, detail::JobState &s, std::size_t n, bool more) {
  a.used = more ? a.used + n : a.used - n;
  s.held = more ? s.held + n : s.held - n;
  if (detail::PartyState *p = s.party.get()) {
    const bool was = p->active();
    p->held = more ? p->held + n : p->held - n;
    a.active_parties += p->active() - was;
  }
}

void take(Account &a, detail::JobState &s, std::size_t n) {
  charge(a, s, n, true);
  a.peak = std::max(a.peak, a.used);
}

// Under the account's lock: one job of s's party (or of none) more, or fewer, waits for room.
void mark_waiting(Account &a, detail::JobState &s, bool more) {
  const int d = more ? 1 : -1;
  a.waiting += d;
  detail::PartyState *p = s.party.get();
  bool gone; // no job of its party (or of none) waits now
  if (!p) {
    gone = (a.loose_waiting += d) == 0;
  } else {
    const bool was = p->active();
    if (more && p->waiting == 0)
      a.waiting_parties.push_back(p);
    gone = (p->waiting += d) == 0;
    if (gone)
      std::erase(a.waiting_parties, p);
    a.active_parties += p->active() - was;
  }
  if (!more && gone && a.waiting > 0)
    a.room.notify_all(); // those who left the room to it look again
}

// Under the account's lock: whether a job holding less than `held` waits for room; this PC's
// own work counts as holding none.
bool lighter_waits(const Account &a, std::size_t held) {
  if (a.loose_waiting > 0)
    return held > 0;
  return std::any_of(a.waiting_parties.begin(), a.waiting_parties.end(),
                     [&](const detail::PartyState *p) { return p->held < held; });
}

std::size_t fair_part(const Account &a) {
  const std::size_t parties = a.active_parties + (a.loose_waiting > 0);
  return a.limits.total / std::max<std::size_t>(1, parties);
}

// Under the account's lock: n fit, and the job's party stays within its fair part or leaves no
// job that holds less waiting. A party holding nothing may always take one job's share.
bool may_take(const Account &a, const detail::JobState &s, std::size_t n) {
  if (!fits(a, n))
    return false;
  const detail::PartyState *p = s.party.get();
  if (!p || p->held == 0 || p->held + n <= fair_part(a))
    return true;
  return !lighter_waits(a, p->held);
}

// What the job may still reserve within its share.
std::size_t share_left(const detail::JobState &s) { return s.share - std::min(s.held, s.share); }

void check_share(const Account &a, const detail::JobState &s, std::size_t n) {
  if (n > share_left(s) || n > a.limits.total)
    throw OverShareError("memory share exceeded: " + mib(s.held) + " held, " + mib(n) +
                         " more asked, " + mib(s.share) + " allowed");
}

void give(detail::JobState &s, std::size_t n) {
  Account &a = account();
  {
    std::lock_guard lock(a.mu);
    n = std::min(n, s.held);
    if (n == 0)
      return;
    charge(a, s, n, false);
  }
  a.room.notify_all();
}

thread_local Job *current_job = nullptr;

// The caches that keep spare bytes. Their sheds run under this lock, never the account's.
struct Spares {
  std::mutex mu;
  std::vector<Spare *> all;
};

Spares &spares() {
  static auto *s = new Spares;
  return *s;
}

// Under the account's lock: what must be given up for n more to fit.
std::size_t shortfall(const Account &a, std::size_t n) {
  return n > a.limits.total - a.used ? n - (a.limits.total - a.used) : 0;
}

// With the account full, what the allocator keeps free goes back to the system, at most every
// so often: the blocks the jobs gave back would otherwise stay resident beside the room that the
// next jobs take.
void give_back_free() {
#ifdef __GLIBC__
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t before = last.load();
  if (now - before >= 100 && last.compare_exchange_strong(before, now))
    ::malloc_trim(0);
#endif
}

// Asks the caches for `need` bytes, each after the other until that much came back.
void shed(std::size_t need) {
  Spares &s = spares();
  std::lock_guard lock(s.mu);
  for (Spare *spare : s.all) {
    const std::size_t before = spare->held();
    if (before == 0)
      continue;
    spare->shed(need);
    const std::size_t given = before - std::min(before, spare->held());
    if (given >= need)
      return;
    need -= given;
  }
}

// Under the account's lock, held by `lock`: when n more do not fit, the caches are asked for
// what is missing, without the lock.
void make_room(std::unique_lock<std::mutex> &lock, const Account &a, std::size_t n) {
  if (const std::size_t need = shortfall(a, n); need > 0) {
    lock.unlock();
    shed(need);
    lock.lock();
  }
}

} // namespace

void set_limits(Limits limits) {
  Account &a = account();
  std::lock_guard lock(a.mu);
  limits.share = std::min(limits.share, limits.total);
  a.limits = limits;
}

Limits limits() {
  Account &a = account();
  std::lock_guard lock(a.mu);
  return a.limits;
}

std::size_t in_use() {
  Account &a = account();
  std::lock_guard lock(a.mu);
  return a.used;
}

std::size_t peak() {
  Account &a = account();
  std::lock_guard lock(a.mu);
  return a.peak;
}

std::size_t room() {
  std::size_t spare = 0;
  {
    Spares &s = spares(); // the order the sheds take: the caches' lock, then the account's
    std::lock_guard lock(s.mu);
    for (const Spare *c : s.all)
      spare += c->held();
  }
  Account &a = account();
  std::lock_guard lock(a.mu);
  return a.limits.total - a.used + std::min(spare, a.used);
}

Hold::Hold(std::shared_ptr<detail::JobState> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

Hold::Hold(Hold &&other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

Hold &Hold::operator=(Hold &&other) noexcept {
  if (this != &other) {
    Hold gone(std::move(*this));
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Hold::~Hold() {
  if (!state_ || bytes_ == 0)
    return;
  {
    std::lock_guard lock(account().mu);
    state_->kept -= std::min(state_->kept, bytes_);
  }
  give(*state_, bytes_);
}

Job::Job(std::size_t share) : state_(std::make_shared<detail::JobState>()) {
  state_->share = std::min(share, limits().total);
}

Job::~Job() {
  std::size_t direct;
  {
    std::lock_guard lock(account().mu);
    if (std::exchange(state_->waiting, false))
      mark_waiting(account(), *state_, false);
    direct = state_->held - state_->kept;
  }
  give(*state_, direct);
}

void Job::reserve(std::size_t n) {
  if (n == 0)
    return;
  Account &a = account();
  std::unique_lock lock(a.mu);
  check_share(a, *state_, n);
  // The caches are asked again now and then: one busy when first asked may have room since.
  constexpr auto ASK_AGAIN = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + a.limits.wait;
  const auto full = [&] {
    return AccountFullError("memory account full: " + mib(a.used) + " of " + mib(a.limits.total) +
                                " held, " + mib(n) + " asked",
                            state_->held + n);
  };
  if (state_->behind) { // the caches give up what is missing; nothing is waited for
    make_room(lock, a, n);
    if (!may_take(a, *state_, n))
      throw full();
    take(a, *state_, n);
    return;
  }
  mark_waiting(a, *state_, true);
  for (;;) {
    make_room(lock, a, n);
    if (may_take(a, *state_, n))
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      mark_waiting(a, *state_, false);
      throw full();
    }
    // A job that waits runs on a request's or a document's thread, never the reception's: the
    // allocator's trim is its to do.
    lock.unlock();
    give_back_free();
    lock.lock();
    a.room.wait_until(lock, std::min(until, now + ASK_AGAIN),
                      [&] { return may_take(a, *state_, n); });
  }
  take(a, *state_, n);
  mark_waiting(a, *state_, false);
}

bool Job::try_reserve(std::size_t n) {
  Account &a = account();
  std::unique_lock lock(a.mu);
  check_share(a, *state_, n);
  make_room(lock, a, n);
  if (!may_take(a, *state_, n))
    return false;
  take(a, *state_, n);
  return true;
}

void Job::set_behind(bool behind) {
  std::lock_guard lock(account().mu);
  state_->behind = behind;
}

void Job::join(const Party &party) {
  Account &a = account();
  std::lock_guard lock(a.mu);
  if (state_->party == party.state_)
    return;
  const bool waiting = std::exchange(state_->waiting, false);
  if (waiting)
    mark_waiting(a, *state_, false);
  const std::size_t held = state_->held;
  charge(a, *state_, held, false);
  state_->party = party.state_;
  charge(a, *state_, held, true);
  if ((state_->waiting = waiting))
    mark_waiting(a, *state_, true);
}

void Job::set_waiting(bool waiting) {
  Account &a = account();
  std::lock_guard lock(a.mu);
  if (std::exchange(state_->waiting, waiting) != waiting)
    mark_waiting(a, *state_, waiting);
}

Party::Party() : state_(std::make_shared<detail::PartyState>()) {}

Party::~Party() = default;

std::size_t Party::held() const {
  std::lock_guard lock(account().mu);
  return state_->held;
}

std::size_t Party::owed() const {
  const Account &a = account();
  std::lock_guard lock(account().mu);
  const std::size_t fair = fair_part(a);
  return state_->held > fair && lighter_waits(a, state_->held) ? state_->held - fair : 0;
}

void Job::release(std::size_t n) {
  std::size_t direct;
  {
    std::lock_guard lock(account().mu);
    direct = state_->held - state_->kept;
  }
  give(*state_, std::min(n, direct));
}

void Job::resize(std::size_t n) {
  std::size_t direct;
  {
    std::lock_guard lock(account().mu);
    direct = state_->held - state_->kept;
  }
  if (n > direct)
    reserve(n - direct);
  else
    release(direct - n);
}

std::size_t Job::held() const {
  std::lock_guard lock(account().mu);
  return state_->held;
}

bool Job::within_share(std::size_t n) const {
  Account &a = account();
  std::lock_guard lock(a.mu);
  return n <= share_left(*state_) && n <= a.limits.total;
}

Hold Job::keep(std::size_t n) {
  std::lock_guard lock(account().mu);
  n = std::min(n, state_->held - state_->kept);
  state_->kept += n;
  return Hold(state_, n);
}

Hold Job::keep() { return keep(static_cast<std::size_t>(-1)); }

Spare::Spare(std::size_t limit, std::function<void(std::size_t)> shed)
    : job_(limit), shed_(std::move(shed)) {
  Spares &s = spares();
  std::lock_guard lock(s.mu);
  s.all.push_back(this);
}

Spare::~Spare() {
  Spares &s = spares();
  std::lock_guard lock(s.mu);
  s.all.erase(std::find(s.all.begin(), s.all.end(), this));
}

bool Spare::try_take(std::size_t n) {
  Account &a = account();
  std::lock_guard lock(a.mu);
  if (n > share_left(*job_.state_) || !fits(a, n) || a.waiting > 0)
    return false;
  take(a, *job_.state_, n);
  return true;
}

void Spare::release(std::size_t n) { job_.release(n); }

std::size_t Spare::held() const { return job_.held(); }

Scope::Scope(Job &job) : previous_(std::exchange(current_job, &job)) {}

Scope::~Scope() { current_job = previous_; }

Job *Scope::current() { return current_job; }

} // namespace qbl::memaccount
