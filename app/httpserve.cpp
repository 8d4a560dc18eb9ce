// The server under the router: cpp-httplib parses and answers requests, but connections are
// ours. A reception thread watches every open connection with epoll until a whole request head
// has arrived, so a slow or idle connection costs a file descriptor and no thread; the request
// then runs on a bounded pool, and the connection goes back to the reception between requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/httpapp.h"
#include "app/httpapp_internal.h"
#include "support/thread.h"

namespace qbl::httpapp {

Limits resolved(Limits l) {
  if (l.threads <= 0) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    l.threads = std::clamp(16 * cores, 64, 256);
  }
  if (l.queue <= 0)
    l.queue = 4 * l.threads;
  return l;
}

namespace {

using Clock = std::chrono::steady_clock;
using detail::t_routed;

auto &app_log() { return logsetup::get("qbl.app"); }

Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A request head longer than this goes to the parser anyway, which refuses it.
constexpr std::size_t MAX_HEAD = 64 * 1024;

// One client connection and the bytes read from it that no request has used yet.
struct Conn {
  int fd = -1;
  std::string buf;
  std::size_t pos = 0;
  int served = 0;
  bool started = false; // the current request head has begun to arrive
  Clock::time_point deadline;

  std::size_t pending() const { return buf.size() - pos; }
  bool head_complete() const {
    const std::string_view rest = std::string_view(buf).substr(pos);
    return rest.find("\r\n\r\n") != std::string_view::npos ||
           rest.find("\n\n") != std::string_view::npos || rest.size() > MAX_HEAD;
  }
  void compact() {
    buf.erase(0, pos);
    pos = 0;
  }
  void close() {
    if (fd < 0)
      return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
  ~Conn() { close(); }
};
using ConnPtr = std::unique_ptr<Conn>;

nlohmann::ordered_json failure(const char *message, const char *hint, const char *code) {
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = message;
  body["hint"] = hint;
  body["code"] = code;
  return body;
}

// A reply of our own on a connection that no request thread serves, then the end of it.
void answer_and_close(Conn &c, int status, const char *reason, const nlohmann::ordered_json &body) {
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
      "\r\nConnection: close\r\n\r\n" + text;
  ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  c.close();
}

void answer_busy(Conn &c) {
  answer_and_close(c, 503, "Service Unavailable",
                   failure("电脑端正忙，请稍后再试", "稍等几秒再试", "busy"));
}

void answer_too_slow(Conn &c) {
  answer_and_close(c, 408, "Request Timeout",
                   failure("请求发送得太慢，连接已断开", "检查网络后重试", "timeout"));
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
  ConnStream(Conn &c, double io_timeout)
      : c_(c), timeout_ms_(static_cast<int>(io_timeout * 1000)) {}
  bool is_readable() const override {
    return c_.pending() > 0 || wait_for(c_.fd, POLLIN, timeout_ms_);
  }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, timeout_ms_); }
  ssize_t read(char *ptr, size_t size) override {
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
    }
    const std::size_t n = std::min(size, c_.pending());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char *ptr, size_t size) override {
    if (!wait_for(c_.fd, POLLOUT, timeout_ms_))
      return -1;
    ssize_t n;
    do
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    address_of(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    address_of(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

private:
  Conn &c_;
  int timeout_ms_;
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

// Threads that run requests, fed from a bounded queue.
class Pool {
public:
  using Serve = std::function<void(ConnPtr)>;
  void start(int threads, int queue, Serve serve) {
    cap_ = static_cast<std::size_t>(queue);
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
  }
  // False when every thread is busy and the queue is full; the caller keeps the connection.
  bool submit(ConnPtr &c) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= cap_)
        return false;
      queue_.push_back(std::move(c));
    }
    cv_.notify_one();
    return true;
  }
  // The number of threads still serving a request when the time ran out; 0 once all ended.
  int stop(double timeout) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
    done_.wait_for(lock, span(timeout), [&] { return live_ == 0; });
    return live_;
  }

private:
  void work() {
    for (;;) {
      ConnPtr c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
          if (--live_ == 0)
            done_.notify_all();
          return;
        }
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        serve_(std::move(c));
      } catch (...) {
        app_log().exception(logsetup::Level::ERROR, std::current_exception(), "请求线程出错");
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<ConnPtr> queue_;
  std::size_t cap_ = 0;
  int live_ = 0;
  bool stopping_ = false;
  Serve serve_;
};

// The one thread that waits on every connection between requests.
class Reception {
public:
  Reception(const Limits &limits, Pool &pool) : limits_(limits), pool_(pool) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0)
      throw std::system_error(errno, std::generic_category());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  }
  ~Reception() {
    ::close(ep_);
    ::close(wake_);
  }
  void start() {
    thread_ = thread::spawn("http-reception", [this] { loop(); });
  }
  // A new connection, or one whose request was answered.
  void add(ConnPtr c) {
    {
      std::lock_guard lock(mu_);
      if (stopping_)
        return; // closed by its owner going away
      incoming_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable())
      thread_.join();
    std::lock_guard lock(mu_);
    incoming_.clear();
  }

private:
  void loop() {
    epoll_event events[256];
    auto next_sweep = Clock::now();
    for (;;) {
      const int n = ::epoll_wait(ep_, events, 256, 200);
      {
        std::lock_guard lock(mu_);
        if (stopping_)
          break;
      }
      take_incoming();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
          continue;
        }
        receive(events[i].data.fd);
      }
      const auto now = Clock::now();
      if (now >= next_sweep) {
        sweep(now);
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
    for (auto &c : fresh) {
      if (c->head_complete()) { // a pipelined request is already here
        dispatch(c);
        continue;
      }
      if (conns_.size() >= static_cast<std::size_t>(limits_.max_connections)) {
        answer_busy(*c);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = c->fd;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev) != 0)
        continue; // closed as it goes
      const int fd = c->fd;
      conns_[fd] = std::move(c);
    }
  }

  void receive(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end())
      return;
    Conn &c = *it->second;
    c.compact();
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.started) {
          c.started = true;
          c.deadline = Clock::now() + span(limits_.head_timeout);
        }
        c.buf.append(chunk, static_cast<std::size_t>(n));
        if (c.head_complete())
          break;
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      drop(it); // the peer closed, or the connection failed
      return;
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ConnPtr taken = std::move(it->second);
    conns_.erase(it);
    dispatch(taken);
  }

  void dispatch(ConnPtr &c) {
    if (!pool_.submit(c))
      answer_busy(*c);
  }

  void drop(std::map<int, ConnPtr>::iterator it) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
    conns_.erase(it);
  }

  // Connections past their time: a head that came too slowly gets a reply, an idle one is
  // simply closed.
  void sweep(Clock::time_point now) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      Conn &c = *it->second;
      if (now >= c.deadline) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
        if (c.started)
          answer_too_slow(c);
        conns_.erase(it);
      }
      it = next;
    }
  }

  const Limits &limits_;
  Pool &pool_;
  int ep_ = -1, wake_ = -1;
  std::mutex mu_;
  std::vector<ConnPtr> incoming_;
  bool stopping_ = false;
  std::map<int, ConnPtr> conns_; // the reception thread's own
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
  Impl(const App &app, Limits l) : app(app), limits(resolved(l)), reception(limits, pool) {}
  const App &app;
  const Limits limits;
  Front srv;
  Pool pool;
  Reception reception;
  int listen_fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, ended = false, stopped = false;
  bool abandoned = false; // a request thread outlived the stop and still uses this

  void serve(ConnPtr c) {
    ConnStream strm(*c, limits.io_timeout);
    for (;;) {
      bool closed = false;
      const bool last = ++c->served >= limits.requests_per_connection;
      const bool ok = srv.serve_one(strm, last, closed);
      if (!ok || closed || last)
        return; // the connection closes with c
      c->compact();
      if (c->head_complete())
        continue;
      c->started = c->pending() > 0;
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
    impl->pool.start(impl->limits.threads, impl->limits.queue,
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
