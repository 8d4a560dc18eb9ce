// The shares of the network's callers: the body budget, reserved in the memory account, and
// the threads that run requests.
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "app/httpconn.h"
#include "foundation/logsetup.h"
#include "support/thread.h"

namespace qbl::httpapp::serve {

namespace {

auto &app_log() { return logsetup::get("qbl.app"); }

} // namespace

BodyBudget::Room BodyBudget::take(Conn &c, std::size_t n) {
  std::lock_guard lock(mu_);
  // What c holds already never keeps it out: a body is let in when nothing else of its class
  // (all, other machines, its address) is held.
  const bool fits = used_ == c.held || used_ + n <= limit_;
  const bool net_fits = c.loopback || net_ == c.held || net_ + n <= limit_ / 2;
  const auto peer = c.loopback ? peers_.end() : peers_.find(c.peer);
  const std::size_t mine = peer == peers_.end() ? 0 : peer->second;
  const bool peer_fits = c.loopback || mine == c.held || mine + n <= limit_ / 2 / PEER_PART;
  memaccount::Job &job = c.job_of();
  if (!fits || !net_fits || !peer_fits) {
    job.set_waiting(false); // for its class's share, not for the account
    return Room::wait;
  }
  try {
    const bool room = job.try_reserve(n);
    job.set_waiting(!room);
    if (!room)
      return Room::wait;
  } catch (const memaccount::OverShareError &) {
    return Room::too_large;
  }
  used_ += n;
  if (!c.loopback) {
    net_ += n;
    peers_[c.peer] += n;
  }
  return Room::taken;
}

void BodyBudget::give(const Conn &c, std::size_t n) {
  if (n == 0)
    return;
  std::lock_guard lock(mu_);
  used_ -= n;
  if (!c.loopback) {
    net_ -= n;
    if (const auto it = peers_.find(c.peer); it != peers_.end() && (it->second -= n) == 0)
      peers_.erase(it);
  }
  if (on_room_)
    on_room_();
}

std::shared_ptr<memaccount::Party> Parties::of(const std::string &peer) {
  std::lock_guard lock(mu_);
  if (known_.size() >= sweep_at_) { // addresses gone for good are forgotten now and then
    std::erase_if(known_, [](const auto &k) { return k.second.expired(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * known_.size());
  }
  auto &known = known_[peer];
  auto party = known.lock();
  if (!party)
    known = party = std::make_shared<memaccount::Party>();
  return party;
}

void Pool::start(int threads, int queue, int reserved, Serve serve) {
  cap_ = static_cast<std::size_t>(queue);
  net_cap_ = std::max<std::size_t>(1, cap_ * 3 / 4);
  net_threads_ = std::max(1, threads - reserved);
  serve_ = std::move(serve);
  for (int i = 0; i < threads; ++i) {
    try {
      {
        std::lock_guard lock(mu_);
        ++live_;
      }
      thread::spawn_daemon("http-request", [this] { work(); });
    } catch (const std::system_error &e) {
      std::lock_guard lock(mu_);
      --live_;
      app_log().warning("只开出了 %d 个请求线程：%s", i, e.what());
      break;
    }
  }
  std::lock_guard lock(mu_);
  if (live_ == 0)
    throw std::runtime_error("无法为本机服务开出请求线程");
  net_threads_ = std::min(net_threads_, std::max(1, live_ - reserved));
  peer_threads_ = std::min(net_threads_, std::max(2, net_threads_ / 2));
  spare_ = std::max(0, std::min(reserved / 2, live_ - net_threads_ - 1));
}

bool Pool::submit(ConnPtr &c, ConnPtr &displaced) {
  {
    std::lock_guard lock(mu_);
    if (ending_)
      return false;
    if (c->loopback) {
      if (loop_q_.size() >= cap_)
        return false;
      loop_q_.push_back(std::move(c));
    } else {
      auto &p = peers_[c->peer];
      if (p.queued >= std::max<std::size_t>(1, net_cap_ / 2)) {
        forget_if_idle(c->peer);
        return false;
      }
      if (net_q_.size() >= net_cap_) {
        // The queue is full: the address with the most in it gives up its latest, unless
        // that is the caller's own.
        const auto most = std::max_element(peers_.begin(), peers_.end(), [](auto &a, auto &b) {
          return a.second.queued < b.second.queued;
        });
        if (most->second.queued <= p.queued + 1) {
          forget_if_idle(c->peer);
          return false;
        }
        const auto last = std::find_if(net_q_.rbegin(), net_q_.rend(),
                                       [&](const ConnPtr &q) { return q->peer == most->first; });
        displaced = std::move(*last);
        net_q_.erase(std::next(last).base());
        --most->second.queued;
      }
      ++p.queued;
      net_q_.push_back(std::move(c));
      relieve_locked();
    }
  }
  cv_.notify_one();
  return true;
}

void Pool::relieve() {
  std::lock_guard lock(mu_);
  relieve_locked();
}

// When no network thread is free and a queued request's address holds fewer threads than the
// address holding the most, that address's write that has waited longest for a peer taking
// none of it is ended: its socket is shut, so its thread comes back at once.
void Pool::relieve_locked() {
  if (net_q_.empty() || stalls_.empty() || next_network() != net_q_.end())
    return;
  int fewest = std::numeric_limits<int>::max();
  for (const auto &c : net_q_)
    fewest = std::min(fewest, peers_[c->peer].busy - peers_[c->peer].giving);
  // Of the addresses that hold more than the one waiting, the one holding the most that has a
  // thread to give: a thread busy working (not waiting on its peer) is never taken.
  const auto now = Clock::now();
  auto best = stalls_.end();
  int best_held = 0;
  for (auto it = stalls_.begin(); it != stalls_.end(); ++it) {
    if (!it->party || it->given || now - it->since < STALL_TAKEN)
      continue;
    const Peer &p = peers_[*it->peer];
    const int held = p.busy - p.giving;
    if (fewest == 0 ? held < 1 : fewest + 1 >= held)
      continue;
    if (best == stalls_.end() || held > best_held ||
        (held == best_held && it->since < best->since)) {
      best = it;
      best_held = held;
    }
  }
  if (best != stalls_.end())
    give_up(best);
}

// Under the lock: the waiting reply's socket is shut, so its thread comes back at once.
void Pool::give_up(std::list<Stall::Waiter>::iterator w) {
  if (w->given)
    return;
  w->taken->store(true);
  ::shutdown(w->fd, SHUT_RDWR);
  if (w->party && !ending_)
    ++peers_[*w->peer].giving;
  ++taken_;
  w->given = true;
}

void Pool::reclaim() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  std::map<const memaccount::Party *, std::size_t> owed;       // what is still to come back
  for (auto it = stalls_.begin(); it != stalls_.end(); ++it) { // the oldest first
    if (!it->party || it->given || now - it->since < STALL_TAKEN)
      continue;
    auto debt = owed.find(it->party);
    if (debt == owed.end())
      debt = owed.emplace(it->party, it->party->owed()).first;
    if (debt->second == 0)
      continue;
    debt->second -= std::min(debt->second, it->job ? it->job->held() : 0);
    give_up(it);
  }
}

Pool::Stall::Stall(Pool &pool, Conn &c) : pool_(pool) {
  std::lock_guard lock(pool_.mu_);
  at_ = pool_.stalls_.insert(pool_.stalls_.end(), {c.fd, &c.peer, c.party.get(), c.job.get(),
                                                   Clock::now(), &c.taken, false});
  if (pool_.ending_)
    pool_.give_up(at_);
}

Pool::Stall::~Stall() {
  std::lock_guard lock(pool_.mu_);
  if (at_->given && at_->party && !pool_.ending_) // this thread was given up; it is on its way back
    --pool_.peers_[*at_->peer].giving;
  pool_.stalls_.erase(at_);
}

void Pool::begin_stop() {
  std::lock_guard lock(mu_);
  ending_ = true;
  peers_.clear();
  // Nothing waits on a peer past the stop's beginning, whatever the peers do.
  for (auto it = stalls_.begin(); it != stalls_.end(); ++it)
    give_up(it);
}

int Pool::stop(double timeout) {
  begin_stop();
  std::unique_lock lock(mu_);
  stopping_ = true;
  loop_q_.clear();
  net_q_.clear();
  cv_.notify_all();
  done_.wait_for(lock, span(timeout), [&] { return live_ == 0; });
  return live_;
}

void Pool::forget_if_idle(const std::string &peer) {
  const auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.busy == 0 && it->second.queued == 0)
    peers_.erase(it);
}

std::deque<ConnPtr>::iterator Pool::next_network() {
  // Past the network's threads, an address that holds none still finds one of the few spare
  // ones: threads busy working (no peer to blame) are never given up.
  if (net_busy_ >= net_threads_ + spare_)
    return net_q_.end();
  // The address that holds the fewest threads goes first, in the order its requests came.
  auto best = net_q_.end();
  int fewest = net_busy_ >= net_threads_ ? 1 : peer_threads_;
  for (auto it = net_q_.begin(); it != net_q_.end(); ++it)
    if (const int busy = peers_[(*it)->peer].busy; busy < fewest) {
      fewest = busy;
      best = it;
      if (busy == 0)
        break;
    }
  return best;
}

void Pool::work() {
  for (;;) {
    ConnPtr c;
    std::string peer;
    bool network = false;
    {
      std::unique_lock lock(mu_);
      auto next = net_q_.end();
      cv_.wait(lock, [&] {
        if (stopping_ || !loop_q_.empty())
          return true;
        next = next_network();
        return next != net_q_.end();
      });
      if (stopping_) {
        if (--live_ == 0)
          done_.notify_all();
        return;
      }
      if (!loop_q_.empty()) {
        c = std::move(loop_q_.front());
        loop_q_.pop_front();
      } else {
        network = true;
        c = std::move(*next);
        net_q_.erase(next);
        peer = c->peer;
        auto &p = peers_[peer];
        --p.queued;
        ++p.busy;
        ++net_busy_;
      }
    }
    try {
      serve_(std::move(c));
    } catch (...) {
      app_log().exception(logsetup::Level::ERROR, std::current_exception(), "请求线程出错");
    }
    if (network) {
      {
        std::lock_guard lock(mu_);
        --net_busy_;
        --peers_[peer].busy;
        forget_if_idle(peer);
      }
      cv_.notify_one();
    }
  }
}

} // namespace qbl::httpapp::serve
