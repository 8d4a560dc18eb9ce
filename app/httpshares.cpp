// The shares of the network's callers: the body budget, reserved in the memory account, and
// the threads that run requests.
#include <algorithm>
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
  if (!fits || !net_fits || !peer_fits)
    return Room::wait;
  try {
    if (!c.job_of().try_reserve(n))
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
}

bool Pool::submit(ConnPtr &c) {
  {
    std::lock_guard lock(mu_);
    auto &q = c->loopback ? loop_q_ : net_q_;
    if (stopping_ || q.size() >= (c->loopback ? cap_ : net_cap_))
      return false;
    if (!c->loopback) {
      auto &p = peers_[c->peer];
      if (p.queued >= std::max<std::size_t>(1, net_cap_ / 2)) {
        forget_if_idle(c->peer);
        return false;
      }
      ++p.queued;
    }
    q.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

int Pool::stop(double timeout) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  loop_q_.clear();
  net_q_.clear();
  peers_.clear();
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
  if (net_busy_ >= net_threads_)
    return net_q_.end();
  return std::find_if(net_q_.begin(), net_q_.end(),
                      [&](const ConnPtr &c) { return peers_[c->peer].busy < peer_threads_; });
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
