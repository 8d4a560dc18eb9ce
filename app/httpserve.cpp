// The server under the router: cpp-httplib parses and answers requests, but connections are
// ours. A reception thread watches every open connection with epoll until a whole request head
// has arrived, so a slow or idle connection costs a file descriptor and no thread. A pool
// thread then checks the head (its framing, and the guard's access classes) before any of the
// body is read: a refused caller's body is never taken in. An admitted body is read by the
// reception again, bounded as it arrives, and the framework is handed the whole request with a
// plain length; it never reads from the socket itself. The connection goes back to the
// reception between requests.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/httpapp.h"
#include "app/httpapp_internal.h"
#include "app/httpconn.h"
#include "support/memaccount.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::httpapp {

Limits resolved(Limits l) {
  if (l.threads <= 0) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    l.threads = std::clamp(16 * cores, 64, 256);
  }
  if (l.queue <= 0)
    l.queue = 4 * l.threads;
  if (l.loopback_threads <= 0)
    l.loopback_threads = std::max(2, l.threads / 4);
  l.loopback_threads = std::min(l.loopback_threads, std::max(0, l.threads - 1));
  return l;
}

namespace serve {

// Reads what the socket holds of a request's head and nothing past it: a body stays in the
// socket until its room in the account is taken, so a body waiting for room holds none of the
// program's memory. The head's time runs from its first byte; enough once the head is whole.
Got read_head(Conn &c, double head_timeout) {
  char chunk[RECV_BYTES];
  for (std::size_t turn = 0; turn < TURN_BYTES;) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Got::waiting;
    if (n <= 0)
      return Got::ended;
    const std::size_t before = c.buf.size();
    c.buf.append(chunk, static_cast<std::size_t>(n));
    c.skip_blank_lines();
    if (const auto end = c.head_size(); end != std::string_view::npos)
      c.buf.resize(std::max(before, c.pos + end)); // the bytes after the head stay unread
    const std::size_t take = c.buf.size() - before;
    do
      n = ::recv(c.fd, chunk, take, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(take))
      return Got::ended; // what was seen a moment ago is gone: the connection failed
    turn += take;
    if (!c.started && c.pending() > 0) {
      c.started = true;
      c.deadline = Clock::now() + span(head_timeout);
    }
    if (c.head_complete())
      return Got::enough;
  }
  return Got::waiting;
}

} // namespace serve

namespace {

using namespace serve;
using detail::t_routed;

auto &app_log() { return logsetup::get("qbl.app"); }

// The accepting thread's end, once its loop has returned.
constexpr double ACCEPTOR_JOIN = 5;

nlohmann::ordered_json failure(const char *message, const char *hint, const char *code) {
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = message;
  body["hint"] = hint;
  body["code"] = code;
  return body;
}

const char *reason_of(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 503:
    return "Service Unavailable";
  default:
    return status < 500 ? "Client Error" : "Server Error";
  }
}

// A reply of our own that ends the connection: sent, then the sending side closed.
void send_final(Conn &c, const httplib::Response &res, bool head_request = false) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
  for (const auto &[k, v] : res.headers)
    if (text::ascii_lower(k) != "content-length" && text::ascii_lower(k) != "connection")
      out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_request)
    out += res.body;
  ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd, SHUT_WR);
}

void answer_and_close(Conn &c, int status, const nlohmann::ordered_json &body) {
  httplib::Response res;
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
  send_final(c, res);
  c.close();
}

nlohmann::ordered_json busy() { return failure("电脑端正忙，请稍后再试", "稍等几秒再试", "busy"); }

httplib::Response busy_reply() {
  httplib::Response res;
  res.status = 503;
  res.set_content(busy().dump(), "application/json");
  return res;
}

void answer_busy(Conn &c) { answer_and_close(c, 503, busy()); }

// A reply is held until it is written, which a slow reader can make last: its bytes are the
// request's, in the memory account, and one the account has no room for is answered busy.
void hold_reply(httplib::Response &res) {
  memaccount::Job *job = memaccount::Scope::current();
  if (!job || res.body.size() < REPLY_COUNTED_FROM)
    return;
  try {
    if (job->try_reserve(res.body.size()))
      return;
  } catch (const memaccount::OverShareError &) {
  }
  res = busy_reply();
}

httplib::Response too_slow_reply() {
  httplib::Response res;
  res.status = 408;
  res.set_content(failure("请求发送得太慢，连接已断开", "检查网络后重试", "timeout").dump(),
                  "application/json");
  return res;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do
    r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

void address_of(int fd, bool peer, std::string &ip, int &port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len)) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// The request's view of its connection: the bytes already read first, then the socket; every
// wait is bounded.
class ConnStream : public httplib::Stream {
public:
  // pool: where a stalled reply may give up its thread.
  ConnStream(Conn &c, double io_timeout, double write_timeout, Pool &pool)
      : c_(c), timeout_ms_(static_cast<int>(io_timeout * 1000)),
        write_ms_(static_cast<int>(write_timeout * 1000)), pool_(pool) {}
  bool is_readable() const override {
    return c_.pending() > 0 || wait_for(c_.fd, POLLIN, timeout_ms_);
  }
  bool is_writable() const override { return writable(); }
  ssize_t read(char *ptr, size_t size) override {
    writing_ = false;
    if (c_.pending() == 0) {
      c_.buf.clear();
      c_.pos = 0;
      c_.request_end = 0;
      if (!wait_for(c_.fd, POLLIN, timeout_ms_))
        return -1;
      char chunk[16384];
      ssize_t n;
      do
        n = ::recv(c_.fd, chunk, sizeof chunk, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        return n;
      c_.buf.assign(chunk, static_cast<std::size_t>(n));
      c_.forget_scan();
    }
    const std::size_t n = std::min(size, c_.pending());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }
  // A peer that takes none of the reply for write_ms ends the connection: it would otherwise
  // hold this thread as long as it likes. The time runs from the reply's start or from the last
  // bytes the peer took, across the framework's checks and writes alike.
  // The send itself never blocks: every wait for the peer is the poll's, which the thread can be
  // given up from.
  ssize_t write(const char *ptr, size_t size) override {
    written_ += size;
    for (;;) {
      if (!writable()) {
        c_.stalled = true;
        return -1;
      }
      ssize_t n;
      do
        n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n > 0)
        progress_ = Clock::now();
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return n;
    }
  }
  // Bytes of replies handed to it, sent or not.
  std::size_t written() const { return written_; }
  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    address_of(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    address_of(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

private:
  // Whether the peer takes more within the write deadline. A wait that blocks is marked, so
  // its thread can be given to another address meanwhile.
  bool writable() const {
    const int left = write_left();
    if (!c_.taken && wait_for(c_.fd, POLLOUT, 0))
      return true;
    bool ok;
    {
      Pool::Stall stall(pool_, c_);
      ok = wait_for(c_.fd, POLLOUT, left);
    }
    return ok && !c_.taken;
  }

  // What is left of the write deadline; a reply's first write starts it.
  int write_left() const {
    const auto now = Clock::now();
    if (!writing_) {
      writing_ = true;
      progress_ = now;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_);
    return std::max(0, write_ms_ - static_cast<int>(spent.count()));
  }

  Conn &c_;
  int timeout_ms_, write_ms_;
  Pool &pool_;
  mutable bool writing_ = false;
  mutable Clock::time_point progress_;
  std::size_t written_ = 0;
};

// The framework with its accepted sockets handed to us rather than to a thread of its own.
class Front : public httplib::Server {
public:
  std::function<void(int)> on_accept;
  bool serve_one(httplib::Stream &strm, bool close, bool &closed) {
    return process_request(strm, close, closed, nullptr);
  }
  // Closes the listening socket whether or not the accepting loop has begun: the framework's
  // own stop does nothing until that loop runs, so a stop right after start waited for good.
  void halt() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET)
      return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

private:
  bool process_and_close_socket(socket_t sock) override {
    on_accept(sock);
    return true;
  }
};

// The accepting loop calls the task at once: taking over a socket never blocks.
class Inline : public httplib::TaskQueue {
public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

enum class BodyStep { more, done, bad, too_large };

// Takes what has arrived of the body of c's admitted request.
BodyStep feed_body(Conn &c) {
  Incoming &in = c.in;
  if (!in.chunked) {
    in.raw = std::min(c.pending(), in.length);
    return c.pending() >= in.length ? BodyStep::done : BodyStep::more;
  }
  std::size_t used = 0;
  const auto r = in.chunks.feed(c.rest(), used, in.body, MAX_CONTENT_LENGTH);
  c.pos += used;
  in.raw += used;
  switch (r) {
  case ChunkReader::Result::done:
    return BodyStep::done;
  case ChunkReader::Result::bad:
    return BodyStep::bad;
  case ChunkReader::Result::too_large:
    return BodyStep::too_large;
  case ChunkReader::Result::more:
    break;
  }
  return BodyStep::more;
}

// The whole request as the framework reads it: the head, the body's length and the body,
// followed by whatever of the next request has arrived.
void frame(Conn &c) {
  Incoming &in = c.in;
  if (in.in_place) {
    c.request_end = c.pos + in.length;
    c.pos = 0;
    c.in = Incoming{};
    c.phase = Phase::ready;
    return;
  }
  std::string body;
  if (in.chunked) {
    body = std::move(in.body);
  } else {
    body = c.buf.substr(c.pos, in.length);
    c.pos += in.length;
  }
  std::string out = std::move(in.head);
  if (in.keep_body)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  if (in.keep_body)
    out += body;
  c.request_end = out.size();
  out.append(c.rest());
  c.buf = std::move(out);
  c.pos = 0;
  c.in = Incoming{};
  c.phase = Phase::ready;
}

// The one thread that waits on every connection between requests and on the bodies of
// admitted requests.
class Reception {
public:
  // The reply to a request whose body failed with the status.
  using Refuse = std::function<httplib::Response(const Incoming &, int status)>;
  Reception(const Limits &limits, Pool &pool, BodyBudget &budget)
      : limits_(limits), pool_(pool), budget_(budget) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0)
      throw std::system_error(errno, std::generic_category());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    budget_.on_room([this] {
      room_ = true;
      wake();
    });
  }
  ~Reception() {
    budget_.on_room({});
    ::close(ep_);
    ::close(wake_);
  }
  void set_refuse(Refuse r) { refuse_ = std::move(r); }
  void start() {
    thread_ = thread::spawn("http-reception", [this] { loop(); });
  }
  // A new connection, one whose request was answered, one whose body is to come, or one
  // whose refusal was sent (to drain).
  void add(ConnPtr c) {
    {
      std::lock_guard lock(mu_);
      if (stopping_)
        return; // closed by its owner going away
      incoming_.push_back(std::move(c));
    }
    wake();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable())
      thread_.join();
    std::lock_guard lock(mu_);
    incoming_.clear();
  }

private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  using Iter = std::map<int, ConnPtr>::iterator;

  void loop() {
    epoll_event events[256];
    auto next_sweep = Clock::now();
    bool more_expired = false;
    for (;;) {
      const int n = ::epoll_wait(ep_, events, 256, more_expired || behind_ ? 0 : 200);
      round_.clear();
      behind_ = false;
      {
        std::lock_guard lock(mu_);
        if (stopping_)
          break;
      }
      take_incoming();
      if (room_.exchange(false) || (!parked_.empty() && Clock::now() >= next_sweep))
        unpark(); // room may also come from the account's other jobs
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
          continue;
        }
        receive(events[i].data.fd, events[i].events);
      }
      const auto now = Clock::now();
      if (more_expired || now >= next_sweep) {
        more_expired = sweep(now);
        next_sweep = now + std::chrono::milliseconds(200);
      }
    }
    conns_.clear();
  }

  void take_incoming() {
    std::vector<ConnPtr> fresh;
    {
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
    }
    // The PC's own first: a flood of connections from the network takes its turn after them.
    std::stable_partition(fresh.begin(), fresh.end(), [](const ConnPtr &c) { return c->loopback; });
    for (auto &c : fresh) {
      if (c->phase == Phase::head) {
        c->skip_blank_lines();
        if (c->head_complete()) { // a pipelined request is already here
          dispatch(c);
          continue;
        }
        const std::size_t room = static_cast<std::size_t>(limits_.max_connections);
        const std::size_t net_room =
            room - std::min<std::size_t>(room, limits_.loopback_connections);
        const auto peer = c->loopback ? peer_conns_.end() : peer_conns_.find(c->peer);
        const bool peer_full = peer != peer_conns_.end() &&
                               peer->second >= std::max<std::size_t>(1, net_room / PEER_PART);
        const bool full = conns_.size() >= room || (!c->loopback && net_conns_ >= net_room);
        if (peer_full || (full && (c->loopback || !make_room(c->peer)))) {
          answer_busy(*c);
          continue;
        }
      } else if (c->phase == Phase::drain) {
        start_linger(*c);
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = c->fd;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev) != 0)
        continue; // closed as it goes
      const int fd = c->fd;
      net_conns_ += !c->loopback;
      Conn &kept = *(conns_[fd] = std::move(c));
      if (!kept.loopback)
        ++peer_conns_[kept.peer];
      if (const auto r = account(kept); r != BodyBudget::Room::taken)
        over_budget(conns_.find(fd), r);
    }
  }

  static std::size_t need_of(const Conn &c) {
    return c.in.in_place ? BODY_COPIES * (c.pos + c.in.length + RECV_BYTES)
                         : c.buf.capacity() + BODY_COPIES * (c.in.body.capacity() + RECV_BYTES);
  }

  // The address of another machine whose slow bodies are ended for the sake of a waiting body,
  // empty for none: one waits of this PC, or of an address that holds less than its fair part
  // of the network's room (the room over the addresses that hold or wait for it) and is not
  // kept out by its own share; then the address that holds the most gives way. An address
  // whose bodies wait only for its own share ends nobody's.
  std::string gives_way() const {
    std::map<std::string, std::size_t> holds;
    for (const auto &[fd, c] : conns_)
      if (!c->loopback && c->held > 0)
        holds[c->peer] += c->held;
    std::vector<const Conn *> waiting;
    std::size_t parties = holds.size();
    for (int fd : parked_)
      if (const auto c = conns_.find(fd); c != conns_.end() && c->second->parked) {
        waiting.push_back(c->second.get());
        parties += !c->second->loopback && !holds.count(c->second->peer);
      }
    if (waiting.empty() || holds.empty())
      return {};
    const std::size_t net = limits_.body_budget / 2;
    const std::size_t fair = net / std::max<std::size_t>(1, parties), own = net / PEER_PART;
    const bool owed = std::any_of(waiting.begin(), waiting.end(), [&](const Conn *c) {
      if (c->loopback)
        return true;
      const auto h = holds.find(c->peer);
      const std::size_t held = h == holds.end() ? 0 : h->second;
      return held < fair && (held == 0 || held + need_of(*c) <= own);
    });
    if (!owed)
      return {};
    return std::max_element(holds.begin(), holds.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
  }

  // Ends a connection of the address of another machine that holds the most, for a new one of
  // an address that holds fewer: one answered and lingering first, then one idle between
  // requests, then the slowest head. False when there is none to end.
  bool make_room(const std::string &peer) {
    const auto mine = peer_conns_.find(peer);
    const std::size_t held = mine == peer_conns_.end() ? 0 : mine->second;
    const auto most = std::max_element(peer_conns_.begin(), peer_conns_.end(),
                                       [](auto &a, auto &b) { return a.second < b.second; });
    if (most == peer_conns_.end() || most->second <= held + 1)
      return false;
    const std::string heaviest = most->first;
    auto rank = [](const Conn &c) {
      if (c.phase == Phase::drain)
        return 0;
      if (c.phase == Phase::head)
        return c.started ? 2 : 1;
      return c.parked ? 3 : 4;
    };
    auto best = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const Conn &c = *it->second;
      if (c.loopback || c.peer != heaviest || rank(c) > 3)
        continue;
      if (best == conns_.end() || rank(c) < rank(*best->second) ||
          (rank(c) == rank(*best->second) && c.deadline < best->second->deadline))
        best = it;
    }
    if (best == conns_.end())
      return false;
    Conn &c = *best->second;
    if (c.phase != Phase::drain && (c.started || c.parked))
      send_final(c, busy_reply());
    drop(best);
    return true;
  }

  // Takes from the budget what c's body needs by now (the whole of a body of known length, at
  // once, and its buffer sized for it; a chunked one as it grows), for each of its copies.
  BodyBudget::Room account(Conn &c) {
    if (c.phase != Phase::body)
      return BodyBudget::Room::taken;
    const std::size_t room = c.pos + c.in.length + RECV_BYTES;
    const std::size_t need = need_of(c);
    if (need <= c.held)
      return BodyBudget::Room::taken;
    c.budget = &budget_;
    const auto r = budget_.take(c, need - c.held);
    if (r != BodyBudget::Room::taken)
      return r;
    c.held = need;
    if (c.in.in_place)
      c.buf.reserve(room);
    return r;
  }

  // A body of known length waits for room, unread, with what it has read counted; a chunked
  // one, which could leave every body waiting, is answered busy and drained; one that alone
  // is past a request's share of the memory is refused as too large.
  void over_budget(Iter it, BodyBudget::Room r) {
    if (r == BodyBudget::Room::too_large)
      refuse(it, 413);
    else if (it->second->in.in_place)
      park(it);
    else
      refuse(it, 503);
  }

  // Stops reading c until the budget has room for its body: the sender waits, and its body is
  // neither refused nor lost. What it read while waiting is held in the memory account (without
  // room even for that, it is answered busy), its hang-up is still heard, and the wait is
  // bounded.
  void park(Iter it) {
    Conn &c = *it->second;
    if (!c.job_of().try_reserve(c.buf.capacity())) {
      refuse(it, 503);
      return;
    }
    c.parked = true;
    c.parked_since = Clock::now();
    watch(c, EPOLLRDHUP);
    parked_.push_back(c.fd);
  }

  void watch(Conn &c, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // The waiting bodies that fit now, in the order they came; those of addresses whose bodies
  // were lately too slow for the room they held go after the others.
  void unpark() {
    const auto now = Clock::now();
    for (const bool slow_too : {false, true})
      for (auto it = parked_.begin(); it != parked_.end();) {
        const auto c_it = conns_.find(*it);
        if (c_it == conns_.end() || !c_it->second->parked) {
          it = parked_.erase(it);
          continue;
        }
        Conn &c = *c_it->second;
        if (!slow_too && slow_peers_.count(c.peer)) {
          ++it;
          continue;
        }
        admit(it, c_it, now);
      }
  }

  // Lets c's body in if it fits now; `it` moves past it either way.
  void admit(std::list<int>::iterator &it, Iter c_it, Clock::time_point now) {
    Conn &c = *c_it->second;
    const auto r = account(c);
    if (r == BodyBudget::Room::wait) {
      ++it;
      return;
    }
    it = parked_.erase(it);
    c.parked = false;
    c.in.since += now - c.parked_since; // the wait was ours, not the sender's
    watch(c, EPOLLIN | EPOLLRDHUP);
    if (r == BodyBudget::Room::too_large)
      refuse(c_it, 413);
  }

  void receive(int fd, std::uint32_t events) {
    auto it = conns_.find(fd);
    if (it == conns_.end())
      return;
    Conn &c = *it->second;
    if (c.parked) {
      // A sender that closed before its body was all sent never completes it.
      if ((events & (EPOLLHUP | EPOLLERR)) || ((events & EPOLLRDHUP) && !unread(fd))) {
        drop(it);
      } else if (events & EPOLLRDHUP) {
        watch(c, 0); // what it sent before waits in the socket; hang-ups alone from now
      }
      return;
    }
    // One address of another machine is read for one turn in each round, however many of its
    // connections are sending: the others' (a tablet's small request among them) come soon.
    std::size_t *turn = nullptr;
    if (!c.loopback && c.phase != Phase::head) {
      turn = &round_[c.peer];
      if (*turn >= TURN_BYTES) {
        behind_ = true;
        return; // still ready: reported again in the next round
      }
    }
    if (c.phase == Phase::drain) {
      drain(it, turn);
      return;
    }
    if (!(c.phase == Phase::body && c.in.in_place))
      c.compact();
    BodyStep step = BodyStep::more;
    auto room = BodyBudget::Room::taken;
    const Got got = c.phase == Phase::head
                        ? read_head(c, limits_.head_timeout)
                        : read_ready(fd, [&](const char *data, std::size_t n) {
                            if (turn)
                              *turn += n;
                            c.buf.append(data, n);
                            step = feed_body(c);
                            if (step == BodyStep::more)
                              room = account(c);
                            return room != BodyBudget::Room::taken || step != BodyStep::more;
                          });
    if (got == Got::waiting)
      return;
    if (got == Got::ended) {
      drop(it); // the peer closed, or the connection failed
      return;
    }
    if (room != BodyBudget::Room::taken) {
      over_budget(it, room);
      return;
    }
    if (step == BodyStep::bad || step == BodyStep::too_large) {
      refuse(it, step == BodyStep::bad ? 400 : 413);
      return;
    }
    if (c.phase == Phase::body)
      frame(c);
    ConnPtr taken = take(it);
    dispatch(taken);
  }

  // Reads and drops what a refused caller still sends; closes at its end or past the bound.
  void drain(Iter it, std::size_t *turn = nullptr) {
    Conn &c = *it->second;
    const Got got = read_ready(c.fd, [&](const char *, std::size_t n) {
      if (turn)
        *turn += n;
      c.drained += n;
      return c.drained > LINGER_BYTES;
    });
    c.deadline = std::min(c.linger_until, Clock::now() + span(limits_.drain_timeout));
    if (got != Got::waiting)
      drop(it);
  }

  // The times of a lingering close that begins now.
  void start_linger(Conn &c) {
    const auto now = Clock::now();
    c.drained = 0;
    c.linger_until = now + LINGER_MAX;
    c.deadline = now + span(limits_.drain_timeout);
  }

  // Sends reply as c's last and lingers: what the caller still sends is read and dropped, so
  // the reply reaches a caller that sends its whole request before it reads.
  void end_with(Iter it, const httplib::Response &reply) {
    Conn &c = *it->second;
    std::string().swap(c.in.body);
    c.buf.clear();
    c.pos = 0;
    c.release();
    if (c.parked) {
      c.parked = false;
      watch(c, EPOLLIN | EPOLLRDHUP);
    }
    send_final(c, reply, c.in.method == "HEAD");
    c.in = Incoming{};
    c.phase = Phase::drain;
    start_linger(c);
  }

  // Reads what the socket holds, handing each piece to take until take says enough; waiting
  // when the socket has no more for now, ended when the peer closed or the connection failed.
  // The socket is read for one turn at most (TURN_BYTES); what it still holds is reported again
  // by the next wait.
  template <class Take> static Got read_ready(int fd, Take take) {
    char chunk[RECV_BYTES];
    for (std::size_t turn = 0; turn < TURN_BYTES;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (take(chunk, static_cast<std::size_t>(n)))
          return Got::enough;
        turn += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Got::waiting;
      return Got::ended;
    }
    return Got::waiting;
  }

  // True when the caller's bytes wait unread in the socket: the reception is behind, not the
  // caller slow.
  static bool unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  }

  // A request the pool has no room for is answered busy, and what its caller still sends is
  // drained, so the reply reaches it rather than a reset.
  void dispatch(ConnPtr &c) {
    ConnPtr displaced;
    if (!pool_.submit(c, displaced))
      turn_away(c);
    if (displaced)
      turn_away(displaced);
  }

  void turn_away(ConnPtr &c) {
    send_final(*c, busy_reply());
    c->buf.clear();
    c->pos = 0;
    c->in = Incoming{};
    c->release();
    c->phase = Phase::drain;
    add(std::move(c));
  }

  ConnPtr take(Iter it) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
    Conn &c = *it->second;
    net_conns_ -= !c.loopback;
    if (!c.loopback)
      if (const auto p = peer_conns_.find(c.peer); p != peer_conns_.end() && --p->second == 0)
        peer_conns_.erase(p);
    ConnPtr taken = std::move(it->second);
    conns_.erase(it);
    return taken;
  }

  void drop(Iter it) { take(it); }

  // Answers the body's failure and goes on draining what still comes. What was read goes
  // back first, so that a caller who reads the refusal finds it returned.
  void refuse(Iter it, int status) {
    if (status == 503)
      end_with(it, busy_reply());
    else if (status == 408)
      end_with(it, too_slow_reply());
    else
      end_with(it, refuse_ ? refuse_(it->second->in, status) : httplib::Response{});
  }

  // Connections past their time: a head or body that came too slowly gets a reply, an idle
  // connection between requests is simply closed, a drained one too. At most a batch at a
  // time, so thousands that expire together never keep the others waiting; true when more
  // are left.
  bool sweep(Clock::time_point now) {
    constexpr int BATCH = 64;
    int ended = 0;
    std::erase_if(slow_peers_, [&](const auto &p) { return now - p.second >= PARK_MAX; });
    // While bodies wait for room they are owed, the heaviest holder's bodies must come faster.
    const std::string heaviest = gives_way();
    pool_.relieve();
    pool_.reclaim();
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      Conn &c = *it->second;
      bool expired = false;
      if (c.parked) {
        // Waiting for room, the sender is not slow. It is told the program is busy once it
        // waited the account's wait, however many wait beside it.
        if (now - c.parked_since >= memaccount::limits().wait)
          refuse(it, 503);
      } else if (c.phase == Phase::body) {
        const double elapsed = std::chrono::duration<double>(now - c.in.since).count();
        const auto slow = [&](double grace, double rate) {
          return elapsed > grace && double(c.in.raw) < (elapsed - grace) * rate;
        };
        const bool wanted = !heaviest.empty() && !c.loopback && c.held > 0 && c.peer == heaviest;
        expired = (slow(limits_.body_grace, limits_.body_rate) ||
                   (wanted && slow(limits_.body_grace_wanted, limits_.body_rate_wanted))) &&
                  !unread(c.fd);
        if (expired) {
          if (!c.loopback && slow_peers_.size() < SLOW_PEERS_MAX)
            slow_peers_[c.peer] = now;
          refuse(it, 408);
          expired = false; // it lingers
          if (++ended == BATCH)
            return true;
        }
      } else if (now >= c.deadline) {
        // What a refused caller sent and we did not read yet is our delay, not its slowness:
        // it is drained until the end of its lingering close.
        expired = !(c.phase == Phase::drain && now < c.linger_until && unread(c.fd));
        if (expired && c.phase == Phase::head && c.started) {
          refuse(it, 408);
          expired = false;
          if (++ended == BATCH)
            return true;
        }
      }
      if (expired) {
        drop(it);
        if (++ended == BATCH)
          return true;
      }
      it = next;
    }
    return false;
  }

  const Limits &limits_;
  Pool &pool_;
  BodyBudget &budget_;
  std::atomic<bool> room_{false};
  std::list<int> parked_; // connections whose bodies wait for room, in the order they came
  std::map<std::string, Clock::time_point> slow_peers_; // addresses with a body ended as slow
  Refuse refuse_;
  int ep_ = -1, wake_ = -1;
  std::mutex mu_;
  std::vector<ConnPtr> incoming_;
  bool stopping_ = false;
  std::map<int, ConnPtr> conns_; // the reception thread's own, with the counts below
  std::size_t net_conns_ = 0;
  std::map<std::string, std::size_t> peer_conns_; // other machines' connections by address
  std::map<std::string, std::size_t> round_;      // bytes read this round by address
  bool behind_ = false;                           // a connection was passed over this round
  std::jthread thread_;
};

void attach_access_filter() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto &log = logsetup::get(ACCESS_LOGGER);
    log.set_level(logsetup::Level::WARNING);
    log.add_filter([](const logsetup::Record &r) { return _NoPollAccessLog{}.filter(r); });
  });
}

// Room for the connections the reception may hold, within what the system allows.
void raise_descriptor_limit(int wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(wanted));
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

} // namespace

struct Server::Impl {
  Impl(const App &app, Limits l)
      : app(app), limits(resolved(l)), budget(limits.body_budget), reception(limits, pool, budget) {
    reception.set_refuse([this](const Incoming &in, int status) {
      httplib::Request req;
      req.method = in.method;
      req.path = in.path;
      httplib::Response res;
      res.status = status;
      this->app.framework_error(req, res);
      return res;
    });
  }
  const App &app;
  const Limits limits;
  BodyBudget budget;
  Parties parties;
  Front srv;
  Pool pool;
  Reception reception;
  int listen_fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, ended = false, stopped = false;
  std::optional<Clock::time_point> stop_begun;
  bool abandoned = false; // a request thread outlived the stop and still uses this
  std::shared_ptr<thread::Daemon> acceptor;

  // A reply made before the body was read ends the connection; what the caller still sends
  // is drained, so the reply is not lost to a reset.
  void finish(ConnPtr &c, const httplib::Response &res, bool head_request) {
    send_final(*c, res, head_request);
    c->buf.clear();
    c->pos = 0;
    c->in = Incoming{};
    c->phase = Phase::drain;
    reception.add(std::move(c));
  }

  void finish(ConnPtr &c, const httplib::Request &req, int status) {
    httplib::Response res;
    res.status = status;
    app.framework_error(req, res);
    finish(c, res, req.method == "HEAD");
  }

  static httplib::Request request_of(const Head &h, const Conn &c) {
    httplib::Request r;
    r.method = h.method;
    r.target = h.target;
    r.version = h.version;
    const auto q = h.target.find('?');
    r.path = httplib::detail::decode_url(h.target.substr(0, q), false);
    if (q != std::string::npos)
      httplib::detail::parse_query_text(h.target.substr(q + 1), r.params);
    for (const auto &[k, v] : h.fields)
      r.headers.emplace(k, v);
    address_of(c.fd, true, r.remote_addr, r.remote_port);
    return r;
  }

  // The request head of c, checked before any of its body is read: true when the whole
  // request is framed in the buffer for the framework; otherwise c went back to the
  // reception (its body to come, or its refusal sent) or was closed.
  bool take_head(ConnPtr &c) {
    c->skip_blank_lines();
    if (!c->head_complete()) {
      c->started = c->pending() > 0;
      reception.add(std::move(c));
      return false;
    }
    Head h;
    if (!parse_head(c->rest(), h)) {
      finish(c, httplib::Request{}, 400);
      return false;
    }
    const httplib::Request req = request_of(h, *c);
    const bool head_request = h.method == "HEAD";
    // Lines the framework would not read are refused here, before the body comes.
    if (h.method.size() + h.target.size() + h.version.size() + 4 > MAX_LINE) {
      finish(c, req, 414);
      return false;
    }
    for (const auto &[k, v] : h.fields)
      if (k.size() + v.size() + 4 > MAX_LINE) {
        finish(c, req, 400);
        return false;
      }
    // One Host, as HTTP/1.1 asks, and one Origin and one token: of two, the guard would read
    // whichever the caller put first.
    for (const char *single : {"Host", "Origin", "X-QBL-Token"})
      if (h.values(single).size() > 1) {
        finish(c, req, 400);
        return false;
      }
    const bool is_static = (h.method == "GET" || head_request) && !app.static_folder().empty() &&
                           req.path.starts_with("/static/");
    httplib::Response res;
    if (!is_static && !app.admit_head(req, res)) {
      finish(c, res, head_request);
      return false;
    }
    if (!known_method(h.method)) { // answered at once by the router: 404 or 405
      app.dispatch(req, res);
      detail::t_routed = false;
      finish(c, res, false);
      return false;
    }
    // How the body comes: its length, chunks, or nothing at all.
    const auto te = h.values("Transfer-Encoding"), cl = h.values("Content-Length");
    Incoming in;
    int refusal = 0;
    if (!te.empty()) {
      in.chunked = te.size() == 1 && text::ascii_lower(te[0]) == "chunked" && cl.empty();
      refusal = in.chunked ? 0 : 400;
    } else if (!cl.empty()) {
      for (const auto &v : cl)
        if (v != cl[0] || v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
          refusal = 400;
      // A length of more digits than a number holds is a body over the bound all the same.
      const auto digits = cl[0].find_first_not_of('0');
      if (!refusal && digits != std::string::npos && cl[0].size() - digits > 18)
        refusal = 413;
      if (!refusal)
        in.length = std::stoull(cl[0]);
      if (!refusal && in.length > MAX_CONTENT_LENGTH)
        refusal = 413;
    }
    // No route takes a compressed body; decoding one would also lift the bound on its size.
    for (const auto &v : h.values("Content-Encoding"))
      if (!refusal && !v.empty() && text::ascii_lower(v) != "identity")
        refusal = 415;
    if (refusal) {
      finish(c, req, refusal);
      return false;
    }
    in.method = h.method;
    in.path = req.path;
    in.keep_body = expects_content(h.method);
    in.in_place = in.keep_body && !in.chunked;
    in.since = Clock::now();
    in.head = h.method + " " + h.target + " " + h.version + "\r\n";
    bool expect_continue = false;
    for (const auto &[k, v] : h.fields) {
      const auto name = text::ascii_lower(k);
      if (name == "content-length" || name == "transfer-encoding" || name == "content-encoding")
        continue;
      if (name == "expect") {
        expect_continue = text::ascii_lower(v) == "100-continue";
        continue;
      }
      // One range at most: a reply of many ranges is built whole in memory.
      if (name == "range" && v.find(',') != std::string::npos)
        continue;
      in.head += k + ": " + v + "\r\n";
    }
    c->pos += h.size;
    c->forget_scan();
    if (in.in_place) {
      std::string framed = std::move(in.head);
      framed += "Content-Length: " + std::to_string(in.length) + "\r\n\r\n";
      const std::size_t at = framed.size();
      framed.append(c->rest());
      c->buf = std::move(framed);
      c->pos = at;
    }
    c->in = std::move(in);
    c->phase = Phase::body;
    switch (feed_body(*c)) {
    case BodyStep::done:
      frame(*c);
      return true;
    case BodyStep::bad:
      finish(c, req, 400);
      return false;
    case BodyStep::too_large:
      finish(c, req, 413);
      return false;
    case BodyStep::more:
      break;
    }
    if (expect_continue && h.version == "HTTP/1.1") {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(c->fd, CONTINUE.data(), CONTINUE.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    reception.add(std::move(c));
    return false;
  }

  void serve(ConnPtr c) {
    if (pool.ending()) { // the program is closing
      finish(c, busy_reply(), false);
      return;
    }
    ConnStream strm(*c, limits.io_timeout, limits.write_timeout, pool);
    for (;;) {
      if (c->phase != Phase::ready && !take_head(c))
        return;
      c->phase = Phase::head;
      bool closed = false;
      const bool last = ++c->served >= limits.requests_per_connection;
      const std::size_t written = strm.written();
      bool ok;
      {
        // What the route makes (trees, pictures, parsed bodies) is the request's to hold.
        memaccount::Scope scope(c->job_of());
        ok = srv.serve_one(strm, last, closed);
      }
      c->pos = std::max(c->pos, std::exchange(c->request_end, 0));
      c->release();
      if (strm.written() - written >= TRIM_AFTER)
        ::malloc_trim(0);
      if (!ok || closed || last || pool.ending())
        return; // the connection closes with c
      c->compact();
      c->skip_blank_lines();
      // A request sent behind this one is served on this thread, as a peer that sends them one
      // after another expects.
      c->started = c->pending() > 0;
      if (c->head_complete() || read_head(*c, limits.head_timeout) == Got::enough)
        continue;
      c->deadline = Clock::now() + span(c->started ? limits.head_timeout : limits.idle_timeout);
      reception.add(std::move(c));
      return;
    }
  }
};

Server::Server(const App &app, Limits limits) : impl_(std::make_unique<Impl>(app, limits)) {
  attach_access_filter();
  auto &srv = impl_->srv;
  Impl *impl = impl_.get();
  srv.new_task_queue = [] { return new Inline(); };
  srv.on_accept = [impl](int sock) {
    auto c = std::make_unique<Conn>();
    c->fd = sock;
    std::string ip;
    int port = 0;
    address_of(sock, true, ip, port);
    c->loopback = is_loopback_addr(ip);
    c->peer = ip;
    if (!c->loopback)
      c->party = impl->parties.of(ip);
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->deadline = Clock::now() + span(impl->limits.head_timeout);
    impl->reception.add(std::move(c));
  };
  srv.set_payload_max_length(MAX_CONTENT_LENGTH);
  // What the replies announce; the reception holds kept-alive connections at no thread's cost.
  srv.set_keep_alive_timeout(static_cast<time_t>(impl->limits.idle_timeout));
  srv.set_keep_alive_max_count(static_cast<std::size_t>(impl->limits.requests_per_connection));
  // Replaces the framework's default options, so address reuse is set here; the socket is kept
  // to widen its listen backlog after the bind.
  srv.set_socket_options([impl](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    impl->listen_fd = sock;
  });
  if (!app.static_folder().empty())
    srv.set_mount_point("/static", app.static_folder());
  auto route = [impl](const httplib::Request &req, httplib::Response &res) {
    impl->app.dispatch(req, res);
    hold_reply(res);
  };
  srv.Get(".*", route);
  srv.Post(".*", route);
  srv.Put(".*", route);
  srv.Patch(".*", route);
  srv.Delete(".*", route);
  srv.Options(".*", route);
  srv.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request &req, httplib::Response &res) {
        if (t_routed) {
          t_routed = false;
          return httplib::Server::HandlerResponse::Unhandled;
        }
        impl->app.framework_error(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  srv.set_logger([](const httplib::Request &req, const httplib::Response &res) {
    t_routed = false;
    auto &log = logsetup::get(ACCESS_LOGGER);
    if (!log.enabled_for(logsetup::Level::INFO))
      return;
    log.info("%s \"%s %s\" %d", req.remote_addr.c_str(), req.method.c_str(), req.path.c_str(),
             res.status);
  });
}

Server::~Server() {
  stop();
  if (impl_->abandoned) { // kept for good: a request thread still runs in it
    static std::mutex mu;
    static auto *kept = new std::vector<std::unique_ptr<Impl>>();
    std::lock_guard lock(mu);
    kept->push_back(std::move(impl_));
  }
}

void Server::bind(const std::string &host, int port) {
  raise_descriptor_limit(impl_->limits.max_connections + 1024);
  errno = 0;
  auto &srv = impl_->srv;
  if (port == 0)
    port = srv.bind_to_any_port(host);
  else if (!srv.bind_to_port(host, port))
    port = -1;
  if (port < 0) {
    int err = errno ? errno : EADDRINUSE;
    throw std::system_error(err, std::generic_category());
  }
  // The framework listens with a backlog of 5; fifty pollers connecting at once would see
  // dropped handshakes and a second's retransmission each.
  if (impl_->listen_fd >= 0)
    ::listen(impl_->listen_fd, SOMAXCONN);
  port_ = port;
}

void Server::start() {
  Impl *impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->started)
      return;
    impl->started = true;
  }
  try {
    impl->pool.start(impl->limits.threads, impl->limits.queue, impl->limits.loopback_threads,
                     [impl](ConnPtr c) { impl->serve(std::move(c)); });
    impl->reception.start();
    impl->acceptor = thread::Daemon::start("http-server", [impl] {
      impl->srv.listen_after_bind();
      std::lock_guard lock(impl->mu);
      impl->ended = true;
      impl->cv.notify_all();
    });
  } catch (...) {
    // No accepting loop runs that could say it ended, so a stop would wait for it for good;
    // the stop still ends the threads that were made.
    impl->srv.halt();
    std::lock_guard lock(impl->mu);
    impl->ended = true;
    throw;
  }
}

void Server::begin_stop() {
  Impl *impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (!impl->started || impl->stop_begun)
      return;
    impl->stop_begun = Clock::now();
  }
  impl->pool.begin_stop();
}

bool Server::stop() {
  Impl *impl = impl_.get();
  begin_stop();
  impl->srv.halt();
  std::shared_ptr<thread::Daemon> acceptor;
  Clock::time_point begun;
  {
    std::unique_lock lock(impl->mu);
    if (!impl->started || impl->stopped)
      return !impl->abandoned;
    impl->cv.wait(lock, [&] { return impl->ended; });
    impl->stopped = true;
    acceptor = impl->acceptor;
    begun = impl->stop_begun.value_or(Clock::now());
  }
  // Its loop has ended; it is joined so no part of it is left when the process exits.
  if (acceptor)
    acceptor->join(ACCEPTOR_JOIN);
  impl->reception.stop();
  const double spent = std::chrono::duration<double>(Clock::now() - begun).count();
  if (const int left = impl->pool.stop(std::max(0.0, impl->limits.stop_timeout - spent));
      left > 0) {
    impl->abandoned = true;
    app_log().error("本机服务停止时还有 %d 个请求没有在 %.0f 秒内结束，不再等它们", left,
                    impl->limits.stop_timeout);
  }
  return !impl->abandoned;
}

bool Server::running() const { return impl_->srv.is_running(); }

} // namespace qbl::httpapp
