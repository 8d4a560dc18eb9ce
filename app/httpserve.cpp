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
#include <system_error>
#include <thread>
#include <vector>

#include "app/httpapp.h"
#include "app/httpapp_internal.h"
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

namespace {

using Clock = std::chrono::steady_clock;
using detail::t_routed;

auto &app_log() { return logsetup::get("qbl.app"); }

Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A request head longer than this is refused.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t MAX_FIELDS = 100;
// A refused request's unread body is read and dropped up to this much, so the reply reaches
// the caller rather than being lost to a reset.
constexpr std::size_t MAX_DRAIN = 1 << 20;
// What the reception reads from one connection before it turns to the others: a large body
// sent fast never keeps the rest (the desktop page's requests among them) waiting for its end.
constexpr std::size_t TURN_BYTES = 1 << 20;
// What one recv of the reception takes at most.
constexpr std::size_t RECV_BYTES = 65536;
// What a body takes of the budget, in copies of it: the reception's buffer, the framework's
// request and the parts it is split into, all alive until its reply is made.
constexpr std::size_t BODY_COPIES = 3;
// A request that held this much, or whose reply was this large, gives the memory it freed back
// to the system once it is done: the allocator keeps freed blocks in its arenas, and a burst of
// large bodies or replies on many request threads would hold them for good.
constexpr std::size_t TRIM_AFTER = 1 << 20;
// Replies from this size on are counted in the memory account while they are written.
constexpr std::size_t REPLY_COUNTED_FROM = 16 << 10;
// The longest a body waits for room while others before it are let in.
constexpr auto PARK_MAX = std::chrono::seconds(60);
// One address of another machine holds at most this part of the connections and of the body
// budget the network has, so one peer never leaves another tablet without room.
constexpr std::size_t PEER_PART = 8;
// Addresses remembered for a body that came too slowly, at most.
constexpr std::size_t SLOW_PEERS_MAX = 4096;

// Where the end of a request head lies in data (just past its empty line), or npos while it
// has not all arrived. Lines end in CR LF or a bare LF.
// From `at`, the start of a line (past the request line when not 0); when the end is not there
// yet, `at` is left at the start of the line still coming, where the next search begins.
std::size_t head_end(std::string_view data, std::size_t &at) {
  for (;;) {
    const auto nl = data.find('\n', at);
    if (nl == std::string_view::npos)
      return std::string_view::npos;
    const auto line = data.substr(at, nl - at);
    if (at > 0 && (line.empty() || line == "\r"))
      return nl + 1;
    at = nl + 1;
  }
}

std::size_t head_end(std::string_view data) {
  std::size_t at = 0;
  return head_end(data, at);
}

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A request head as our reception reads it, before the framework sees the request.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t size = 0;
  // The values of one field, by name without regard to case.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto &[k, v] : fields)
      if (text::ascii_lower(k) == text::ascii_lower(name))
        out.push_back(v);
    return out;
  }
};

// The head at the start of data; false when it is malformed or has not all arrived.
bool parse_head(std::string_view data, Head &h) {
  h.size = head_end(data);
  if (h.size == std::string_view::npos || h.size > MAX_HEAD)
    return false;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < h.size;) {
    const auto nl = data.find('\n', at);
    auto line = data.substr(at, nl - at);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  lines.pop_back(); // the empty line
  const auto first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos)
    return false;
  h.method = first.substr(0, sp1);
  h.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = first.substr(sp2 + 1);
  if (h.method.empty() || h.method.size() > 20 ||
      !std::all_of(h.method.begin(), h.method.end(), is_tchar))
    return false;
  if ((h.target.empty() || h.target[0] != '/') && h.target != "*")
    return false;
  for (unsigned char c : h.target)
    if (c <= 0x20 || c == 0x7F)
      return false;
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0")
    return false;
  if (lines.size() - 1 > MAX_FIELDS)
    return false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    // No folded lines, no blank before the colon, no control characters but tabs.
    if (colon == 0 || colon == std::string_view::npos)
      return false;
    const auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar))
      return false;
    for (unsigned char c : line.substr(colon + 1))
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return false;
    h.fields.emplace_back(std::string(name), text::strip(std::string(line.substr(colon + 1))));
  }
  return true;
}

bool expects_content(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool known_method(std::string_view method) {
  for (auto m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (method == m)
      return true;
  return false;
}

// Reads a chunked body as it arrives, with the size of what it decodes bounded.
class ChunkReader {
public:
  enum class Result { more, done, bad, too_large };
  // Takes what it can of in (the count in used) and appends the data to out.
  Result feed(std::string_view in, std::size_t &used, std::string &out, std::size_t limit) {
    used = 0;
    while (used < in.size()) {
      if (state_ == State::data) {
        const std::size_t n = std::min<std::uint64_t>(left_, in.size() - used);
        if (out.size() + n > limit)
          return Result::too_large;
        if (out.capacity() < out.size() + n) // grown by doubling, but never past the bound
          out.reserve(std::min(limit, std::max(2 * out.capacity(), out.size() + n)));
        out.append(in.substr(used, n));
        used += n;
        left_ -= n;
        if (left_ == 0)
          state_ = State::data_end;
        continue;
      }
      const char c = in[used++];
      if (c != '\n') {
        if (line_.size() >= (state_ == State::trailer ? 8192u : 1024u))
          return Result::bad;
        line_ += c;
        continue;
      }
      std::string line = std::move(line_);
      line_.clear();
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (state_ == State::size) {
        const std::string digits = text::strip(line.substr(0, line.find(';')));
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return Result::bad;
        left_ = std::stoull(digits, nullptr, 16);
        if (out.size() + left_ > limit)
          return Result::too_large;
        state_ = left_ == 0 ? State::trailer : State::data;
      } else if (state_ == State::data_end) {
        if (!line.empty())
          return Result::bad;
        state_ = State::size;
      } else if (line.empty()) { // the end of the trailer
        return Result::done;
      } else if ((trailer_ += line.size()) > 8192) {
        return Result::bad;
      }
    }
    return Result::more;
  }

private:
  enum class State { size, data, data_end, trailer } state_ = State::size;
  std::uint64_t left_ = 0;
  std::string line_;
  std::size_t trailer_ = 0;
};

enum class Phase {
  head,  // waiting for a request head (or between requests)
  body,  // the head was admitted; its body is arriving
  ready, // the whole request is in the buffer, framed for the framework
  drain, // answered and half-closed; what still comes is dropped
};

// An admitted request whose body is still arriving.
struct Incoming {
  std::string head; // what the framework gets, without the framing fields and the empty line
  std::string method, path;
  bool chunked = false;
  bool keep_body = true;  // false for a method that takes none: the body is read and dropped
  std::size_t length = 0; // of a body with a Content-Length
  std::string body;       // a chunked body as decoded so far
  ChunkReader chunks;
  std::size_t raw = 0;     // body bytes received as sent
  Clock::time_point since; // when the head was admitted
  // A body of known length is read straight behind the framework's head, which stands in the
  // buffer before it: the request is whole once the body is, with no copy made.
  bool in_place = false;
};

struct Conn;

// The bytes that request bodies take, from the reading of their first byte to the end of their
// request, reserved from the memory account in the request's own job; callers from other
// machines take at most half of the budget, and one address of theirs a PEER_PART of that. A
// body that finds no room waits for it, unread, rather than being refused.
class BodyBudget {
public:
  enum class Room { taken, wait, too_large };
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Called, on any thread and under the budget's lock, whenever bytes were given back.
  void on_room(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_room_ = std::move(f);
  }
  // A body is always let in when nothing of its class is held, so one larger than the budget
  // still gets read, as long as the account has room for it. Never waits.
  Room take(Conn &c, std::size_t n);
  void give(const Conn &c, std::size_t n);

private:
  std::mutex mu_;
  const std::size_t limit_;
  std::size_t used_ = 0, net_ = 0;
  std::map<std::string, std::size_t> peers_; // of other machines' addresses holding any
  std::function<void()> on_room_;
};

// One client connection and the bytes read from it that no request has used yet.
struct Conn {
  int fd = -1;
  bool loopback = false;
  std::string peer; // the caller's address: one address takes a bounded share of the threads
  std::string buf;
  std::size_t pos = 0;
  int served = 0;
  bool started = false; // the current request head has begun to arrive
  Clock::time_point deadline;
  Phase phase = Phase::head;
  Incoming in;
  std::size_t drained = 0;
  BodyBudget *budget = nullptr;
  std::size_t held = 0; // bytes of the budget this connection's request takes
  // The request's share of the memory account: its body, and what its route makes of it.
  std::unique_ptr<memaccount::Job> job;
  bool parked = false; // its body waits for room in the budget: the socket is not read
  Clock::time_point parked_since;
  bool stalled = false; // a reply made no progress: the connection ends with a reset
  // The bytes of rest() searched for a head's end, in whole lines, while pos was scanned_at.
  mutable std::size_t scanned = 0, scanned_at = std::string::npos;

  memaccount::Job &job_of() {
    if (!job)
      job = std::make_unique<memaccount::Job>();
    return *job;
  }

  std::size_t pending() const { return buf.size() - pos; }
  std::string_view rest() const { return std::string_view(buf).substr(pos); }
  // Empty lines before a request line are ignored (a client's stray CR LF after a body).
  void skip_blank_lines() {
    while (pos < buf.size() && (buf[pos] == '\r' || buf[pos] == '\n'))
      ++pos;
  }
  // A head that comes a few bytes at a time is searched once, each arrival from where the last
  // search stopped, not again from its start.
  std::size_t head_size() const {
    if (scanned_at != pos || scanned > pending()) {
      scanned = 0;
      scanned_at = pos;
    }
    return head_end(rest(), scanned);
  }
  bool head_complete() const {
    return head_size() != std::string_view::npos || pending() > MAX_HEAD;
  }
  // The bytes from pos are another request's or were replaced.
  void forget_scan() { scanned_at = std::string::npos; }
  void compact() {
    buf.erase(0, pos);
    pos = 0;
  }
  // The bytes of the budget go back, the request's buffer with them; what the allocator kept
  // of a large one goes back to the system.
  void release() {
    job.reset();
    if (held == 0)
      return;
    std::string(rest()).swap(buf);
    pos = 0;
    const std::size_t n = std::exchange(held, 0);
    budget->give(*this, n);
    if (n >= TRIM_AFTER)
      ::malloc_trim(0);
  }
  void close() {
    if (fd < 0)
      return;
    if (stalled) { // the reply cannot reach the peer: a reset frees what the kernel holds of it
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    ::close(fd);
    fd = -1;
  }
  ~Conn() {
    close();
    buf.clear();
    pos = 0;
    in = Incoming{};
    release();
  }
};
using ConnPtr = std::unique_ptr<Conn>;

// What a read of a connection came to: the socket has no more for now, it gave what was wanted,
// or the peer closed (or the connection failed).
enum class Got { waiting, enough, ended };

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

void answer_too_slow(Conn &c) {
  answer_and_close(c, 408, failure("请求发送得太慢，连接已断开", "检查网络后重试", "timeout"));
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
  ConnStream(Conn &c, double io_timeout, double write_timeout)
      : c_(c), timeout_ms_(static_cast<int>(io_timeout * 1000)),
        write_ms_(static_cast<int>(write_timeout * 1000)) {}
  bool is_readable() const override {
    return c_.pending() > 0 || wait_for(c_.fd, POLLIN, timeout_ms_);
  }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, write_left()); }
  ssize_t read(char *ptr, size_t size) override {
    writing_ = false;
    if (c_.pending() == 0) {
      c_.buf.clear();
      c_.pos = 0;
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
  ssize_t write(const char *ptr, size_t size) override {
    written_ += size;
    if (!wait_for(c_.fd, POLLOUT, write_left())) {
      c_.stalled = true;
      return -1;
    }
    ssize_t n;
    do
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n > 0)
      progress_ = Clock::now();
    return n;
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

// Threads that run requests, fed from bounded queues. Requests of callers from other machines
// take at most `network` threads and a share of the queue, so loopback callers always find a
// thread soon; one address of another machine takes at most half of those threads and of that
// queue, so a peer whose replies block leaves the other tablets served.
class Pool {
public:
  using Serve = std::function<void(ConnPtr)>;
  void start(int threads, int queue, int reserved, Serve serve) {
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
  // False when the caller's queue (or its address's share of it) is full; the caller keeps
  // the connection.
  bool submit(ConnPtr &c) {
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
  // The number of threads still serving a request when the time ran out; 0 once all ended.
  int stop(double timeout) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    loop_q_.clear();
    net_q_.clear();
    peers_.clear();
    cv_.notify_all();
    done_.wait_for(lock, span(timeout), [&] { return live_ == 0; });
    return live_;
  }

private:
  struct Peer {
    int busy = 0;
    std::size_t queued = 0;
  };

  void forget_if_idle(const std::string &peer) {
    const auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.busy == 0 && it->second.queued == 0)
      peers_.erase(it);
  }

  // The first queued request of another machine whose address is within its share of the
  // threads; the queue's end when there is none (or no network thread is free).
  std::deque<ConnPtr>::iterator next_network() {
    if (net_busy_ >= net_threads_)
      return net_q_.end();
    return std::find_if(net_q_.begin(), net_q_.end(),
                        [&](const ConnPtr &c) { return peers_[c->peer].busy < peer_threads_; });
  }

  void work() {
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
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<ConnPtr> loop_q_, net_q_;
  std::size_t cap_ = 0, net_cap_ = 0;
  int net_threads_ = 1, net_busy_ = 0, peer_threads_ = 1;
  std::map<std::string, Peer> peers_; // of the requests of other machines queued or served
  int live_ = 0;
  bool stopping_ = false;
  Serve serve_;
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
  // refuse answers a request whose body failed with the status, sends it and half-closes.
  using Refuse = std::function<void(Conn &, int status)>;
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
      const int n = ::epoll_wait(ep_, events, 256, more_expired ? 0 : 200);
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
        if (conns_.size() >= room || (!c->loopback && (net_conns_ >= net_room || peer_full))) {
          answer_busy(*c);
          continue;
        }
      } else if (c->phase == Phase::drain) {
        c->deadline = Clock::now() + span(limits_.drain_timeout);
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

  // Takes from the budget what c's body needs by now (the whole of a body of known length, at
  // once, and its buffer sized for it; a chunked one as it grows), for each of its copies.
  BodyBudget::Room account(Conn &c) {
    if (c.phase != Phase::body)
      return BodyBudget::Room::taken;
    const std::size_t room = c.pos + c.in.length + RECV_BYTES;
    const std::size_t need =
        c.in.in_place ? BODY_COPIES * room
                      : c.buf.capacity() + BODY_COPIES * (c.in.body.capacity() + RECV_BYTES);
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
    admitted_ = now;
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
    if (c.phase == Phase::drain) {
      drain(it);
      return;
    }
    if (!(c.phase == Phase::body && c.in.in_place))
      c.compact();
    BodyStep step = BodyStep::more;
    auto room = BodyBudget::Room::taken;
    const Got got = c.phase == Phase::head
                        ? read_head(c, limits_.head_timeout)
                        : read_ready(fd, [&](const char *data, std::size_t n) {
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
  void drain(Iter it) {
    Conn &c = *it->second;
    const Got got = read_ready(c.fd, [&](const char *, std::size_t n) {
      c.drained += n;
      return c.drained > MAX_DRAIN;
    });
    if (got != Got::waiting)
      drop(it);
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
    if (pool_.submit(c))
      return;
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

  // Answers the body's failure and goes on draining what still comes.
  void refuse(Iter it, int status) {
    Conn &c = *it->second;
    // What was read goes back first, so that a caller who reads the refusal finds it returned.
    std::string().swap(c.in.body);
    c.buf.clear();
    c.pos = 0;
    c.release();
    if (status == 503)
      send_final(c, busy_reply());
    else if (refuse_)
      refuse_(c, status);
    c.in = Incoming{};
    c.phase = Phase::drain;
    c.deadline = Clock::now() + span(limits_.drain_timeout);
  }

  // Connections past their time: a head or body that came too slowly gets a reply, an idle
  // connection between requests is simply closed, a drained one too. At most a batch at a
  // time, so thousands that expire together never keep the others waiting; true when more
  // are left.
  bool sweep(Clock::time_point now) {
    constexpr int BATCH = 64;
    int ended = 0;
    std::erase_if(slow_peers_, [&](const auto &p) { return now - p.second >= PARK_MAX; });
    // While bodies wait for room, the bodies of other machines that hold it must come faster.
    const bool waited_for = std::any_of(parked_.begin(), parked_.end(), [&](int fd) {
      const auto c = conns_.find(fd);
      return c != conns_.end() && c->second->parked;
    });
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      Conn &c = *it->second;
      bool expired = false;
      if (c.parked) {
        // Waiting for room, the sender is not slow. It is told the program is busy once no
        // waiting body was let in for the account's wait, or past PARK_MAX whatever came.
        const auto waited = now - std::max(c.parked_since, admitted_);
        if (waited >= memaccount::limits().wait || now - c.parked_since >= PARK_MAX) {
          c.parked = false;
          watch(c, EPOLLIN | EPOLLRDHUP);
          refuse(it, 503);
        }
      } else if (c.phase == Phase::body) {
        const double elapsed = std::chrono::duration<double>(now - c.in.since).count();
        const auto slow = [&](double grace, double rate) {
          return elapsed > grace && double(c.in.raw) < (elapsed - grace) * rate;
        };
        const bool wanted = waited_for && !c.loopback && c.held > 0;
        expired = (slow(limits_.body_grace, limits_.body_rate) ||
                   (wanted && slow(limits_.body_grace_wanted, limits_.body_rate_wanted))) &&
                  !unread(c.fd);
        if (expired) {
          answer_too_slow(c);
          if (!c.loopback && slow_peers_.size() < SLOW_PEERS_MAX)
            slow_peers_[c.peer] = now;
        }
      } else if (now >= c.deadline) {
        expired = true;
        if (c.phase == Phase::head && c.started)
          answer_too_slow(c);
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
  Clock::time_point admitted_;                          // when a waiting body was last let in
  Refuse refuse_;
  int ep_ = -1, wake_ = -1;
  std::mutex mu_;
  std::vector<ConnPtr> incoming_;
  bool stopping_ = false;
  std::map<int, ConnPtr> conns_; // the reception thread's own, with the counts below
  std::size_t net_conns_ = 0;
  std::map<std::string, std::size_t> peer_conns_; // other machines' connections by address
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
    reception.set_refuse([this](Conn &c, int status) {
      httplib::Request req;
      req.method = c.in.method;
      req.path = c.in.path;
      refuse(c, req, status);
    });
  }
  const App &app;
  const Limits limits;
  BodyBudget budget;
  Front srv;
  Pool pool;
  Reception reception;
  int listen_fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, ended = false, stopped = false;
  bool abandoned = false; // a request thread outlived the stop and still uses this

  // The failure reply of the framework's kind for status, sent as the connection's last.
  void refuse(Conn &c, const httplib::Request &req, int status) {
    httplib::Response res;
    res.status = status;
    app.framework_error(req, res);
    send_final(c, res, req.method == "HEAD");
  }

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
    ConnStream strm(*c, limits.io_timeout, limits.write_timeout);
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
      c->release();
      if (strm.written() - written >= TRIM_AFTER)
        ::malloc_trim(0);
      if (!ok || closed || last)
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
    thread::spawn_daemon("http-server", [impl] {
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

void Server::stop() {
  Impl *impl = impl_.get();
  impl->srv.halt();
  {
    std::unique_lock lock(impl->mu);
    if (!impl->started || impl->stopped)
      return;
    impl->cv.wait(lock, [&] { return impl->ended; });
    impl->stopped = true;
  }
  impl->reception.stop();
  if (const int left = impl->pool.stop(impl->limits.stop_timeout); left > 0) {
    impl->abandoned = true;
    app_log().error("本机服务停止时还有 %d 个请求没有在 %.0f 秒内结束，不再等它们", left,
                    impl->limits.stop_timeout);
  }
}

bool Server::running() const { return impl_->srv.is_running(); }

} // namespace qbl::httpapp
