#pragma once
// What the reception and the request threads share of one connection: its bytes, the request
// whose body is arriving, and its part of the body budget and of the threads.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/httpapp.h"
#include "app/httpwire.h"
#include "support/memaccount.h"

namespace qbl::httpapp::serve {

using Clock = std::chrono::steady_clock;

inline Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// After a reply sent before its request's body was read, what the caller still sends is read
// and dropped (a lingering close): closing with its bytes unread would reset the connection,
// and a caller still sending would lose the reply. Bounded in bytes (a few bodies of the
// largest size: a photo refused by its length is still sent whole) and in time, from the
// reply and since the last bytes came.
constexpr std::size_t LINGER_BYTES = 4 * MAX_CONTENT_LENGTH;
constexpr auto LINGER_MAX = std::chrono::seconds(30);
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
// How long a reply waits for its peer before its thread may be given to another address.
constexpr auto STALL_TAKEN = std::chrono::milliseconds(250);
// Addresses remembered for a body that came too slowly, at most.
constexpr std::size_t SLOW_PEERS_MAX = 4096;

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

// The shares of the memory account of other machines' addresses: one for all the connections
// of an address while any is open.
class Parties {
public:
  std::shared_ptr<memaccount::Party> of(const std::string &peer);

private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<memaccount::Party>> known_;
  std::size_t sweep_at_ = 64;
};

// One client connection and the bytes read from it that no request has used yet.
struct Conn {
  int fd = -1;
  bool loopback = false;
  std::string peer; // the caller's address: one address takes a bounded share of the threads
  // Its address's share of the memory account; none for this PC's own callers.
  std::shared_ptr<memaccount::Party> party;
  std::string buf;
  std::size_t pos = 0;
  // Where the request framed for the framework ends in buf: what the framework leaves unread of
  // it (a refusal made before its body) is skipped, never read as the next request.
  std::size_t request_end = 0;
  int served = 0;
  bool started = false; // the current request head has begun to arrive
  Clock::time_point deadline;
  Phase phase = Phase::head;
  Incoming in;
  std::size_t drained = 0;
  Clock::time_point linger_until; // the end of its lingering close, however fast it sends
  BodyBudget *budget = nullptr;
  std::size_t held = 0; // bytes of the budget this connection's request takes
  // The request's share of the memory account: its body, and what its route makes of it.
  std::unique_ptr<memaccount::Job> job;
  bool parked = false; // its body waits for room in the budget: the socket is not read
  Clock::time_point parked_since;
  bool stalled = false; // a reply made no progress: the connection ends with a reset
  // Its thread was given to another address while its reply waited for the peer.
  std::atomic<bool> taken{false};
  // The bytes of rest() searched for a head's end, in whole lines, while pos was scanned_at.
  mutable std::size_t scanned = 0, scanned_at = std::string::npos;

  memaccount::Job &job_of() {
    if (!job) {
      job = std::make_unique<memaccount::Job>();
      if (party)
        job->join(*party);
    }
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
Got read_head(Conn &c, double head_timeout);

// Threads that run requests, fed from bounded queues. Requests of callers from other machines
// take at most `network` threads and a share of the queue, so loopback callers always find a
// thread soon; one address of another machine takes at most half of those threads and of that
// queue, so a peer whose replies block leaves the other tablets served. With every network
// thread taken, an address that holds none gets one of a few spare threads, and a thread
// whose reply waits on its peer is given up by the address holding the most.
class Pool {
public:
  using Serve = std::function<void(ConnPtr)>;
  void start(int threads, int queue, int reserved, Serve serve);
  // False when the caller's queue (or its address's share of it) is full; the caller keeps
  // the connection. A full queue of other machines makes room by giving up the latest request
  // of the address with the most in it, into displaced, for the caller to answer busy.
  bool submit(ConnPtr &c, ConnPtr &displaced);
  // Gives a thread that waits on a peer taking none of its reply to an address that holds
  // fewer, when none is free (also done on each submit).
  void relieve();
  // Ends the replies their peers have taken nothing of lately whose addresses owe room in the
  // memory account, the oldest first, until what their requests hold covers the debt.
  void reclaim();
  // How many threads were given up so, in all.
  std::size_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  // Marks a request thread's wait for a peer to take its reply: while it lasts, the thread may
  // be given up (the connection's socket shut) to another address, or to the stop. A loopback
  // caller's is given up to the stop alone.
  class Stall {
  public:
    Stall(Pool &pool, Conn &c);
    ~Stall();
    Stall(const Stall &) = delete;
    Stall &operator=(const Stall &) = delete;

  private:
    Pool &pool_;
    struct Waiter {
      int fd;
      const std::string *peer;
      const memaccount::Party *party; // none for a loopback caller
      const memaccount::Job *job;     // what its request holds, while it waits
      Clock::time_point since;
      std::atomic<bool> *taken;
      bool given;
    };
    friend class Pool;
    std::list<Waiter>::iterator at_;
  };
  // From now on every request is answered busy rather than served, and the replies waiting on
  // their peers are ended at once, as is each one that comes to wait.
  void begin_stop();
  // The number of threads still serving a request when the time ran out; 0 once all ended.
  int stop(double timeout);
  bool ending() const {
    std::lock_guard lock(mu_);
    return ending_;
  }

private:
  struct Peer {
    int busy = 0;
    int giving = 0; // of those busy, given up and on their way back
    std::size_t queued = 0;
  };
  void relieve_locked();
  void give_up(std::list<Stall::Waiter>::iterator w);

  void forget_if_idle(const std::string &peer);

  // The first queued request of another machine whose address is within its share of the
  // threads; the queue's end when there is none (or no network thread is free).
  std::deque<ConnPtr>::iterator next_network();

  void work();
  mutable std::mutex mu_;
  std::condition_variable cv_, done_;
  std::list<Stall::Waiter> stalls_;
  std::size_t taken_ = 0;
  std::deque<ConnPtr> loop_q_, net_q_;
  std::size_t cap_ = 0, net_cap_ = 0;
  int net_threads_ = 1, net_busy_ = 0, peer_threads_ = 1;
  int spare_ = 0; // threads of this PC's that an address of another machine holding none may use
  std::map<std::string, Peer> peers_; // of the requests of other machines queued or served
  int live_ = 0;
  bool ending_ = false; // the stop has begun
  bool stopping_ = false;
  Serve serve_;
};

} // namespace qbl::httpapp::serve
