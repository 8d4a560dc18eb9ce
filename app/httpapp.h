#pragma once
// The local HTTP application: the route table with its access classes and marks, a router of
// our own over cpp-httplib (404 vs 405, the request limit, hooks and error handlers), and the
// threaded server that serves it, one thread per request.
#include <array>
#include <exception>
#include <functional>
#include <httplib.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logsetup.h"

namespace qbl::httpapp {

inline constexpr std::size_t MAX_CONTENT_LENGTH = 16777216;

enum class Access { token, public_, loopback };

// One row of the route table. A path ending in "<key>" holds one path parameter.
struct Route {
  int number;
  std::string_view path;
  std::string_view method;
  std::string_view handler;
  Access access;
  bool gated;      // mirror-gated for callers from another machine
  bool idempotent; // reply stored per X-QBL-Request-Id
  bool poll;       // left out of the request log
};

// The 66 routes in registration order.
const std::vector<Route> &ROUTES();

// The access tables the request guard reads.
inline constexpr std::array<std::string_view, 3> _SAFE_METHODS = {"GET", "HEAD", "OPTIONS"};
inline constexpr std::array<std::string_view, 3> _LOOPBACK_ADDRS = {"127.0.0.1", "::1",
                                                                    "::ffff:127.0.0.1"};
// Whether a caller's address is this PC's own loopback.
inline bool is_loopback_addr(std::string_view addr) {
  for (auto a : _LOOPBACK_ADDRS)
    if (addr == a)
      return true;
  return false;
}
inline constexpr std::array<std::string_view, 3> _LOOPBACK_HOSTS = {"127.0.0.1", "localhost",
                                                                    "[::1]"};
inline constexpr std::array<std::string_view, 2> _PUBLIC_PATHS = {"/tablet", "/mirror"};
inline constexpr std::array<std::string_view, 3> _MIRROR_GATED_PREFIXES = {
    "/api/doc/", "/api/mirror/", "/api/ppt/"};
inline constexpr std::array<std::string_view, 3> _MIRROR_GATED_PATHS = {
    "/recognize", "/api/mobile_action", "/tablet_insert"};
inline constexpr std::array<std::string_view, 8> _POLL_PATHS = {
    "/api/doc/model",    "/api/doc/scroll",   "/api/ppt/state", "/api/usb_status",
    "/api/mirror/frame", "/api/relay_status", "/api/ui_state",  "/api/local_model/status"};
// Paths of the routes marked loopback and idempotent, in table order.
const std::vector<std::string_view> &_LOOPBACK_ONLY();
const std::vector<std::string_view> &_IDEMPOTENT_PATHS();
bool is_mirror_gated(std::string_view path);

// An HTTP error of the framework's kind (400, 404, 405, 413, 415, ...): goes to the HTTP error
// handler rather than to the handler of every other error.
class HttpError : public std::runtime_error {
public:
  explicit HttpError(int status, const std::string &what = {})
      : std::runtime_error(what.empty() ? "HTTP " + std::to_string(status) : what), status(status) {
  }
  int status;
};

// One request as the hooks and the handler see it.
struct Call {
  const httplib::Request &req;
  httplib::Response &res;
  const Route *route = nullptr; // none for requests that reach no route
  std::string key;              // the <key> path parameter
};

using Handler = std::function<void(Call &)>;
// Before each request: true when it answered itself (the handler is then skipped); it throws
// to refuse the request.
using BeforeHook = std::function<bool(Call &)>;
// On the request head alone, before any body is read: throws to refuse the request.
using HeadCheck = std::function<void(Call &)>;
using AfterHook = std::function<void(Call &)>;
using TeardownHook = std::function<void(Call &)>;
using HttpErrorHandler = std::function<void(Call &, int status)>;
using AnyErrorHandler = std::function<void(Call &, const std::exception_ptr &)>;

// The JSON reply with a status.
void reply_json(httplib::Response &res, const nlohmann::ordered_json &body, int status = 200);

// Default error handlers: the JSON failure reply {ok: false, error, hint, code}.
void _handle_http(Call &call, int status);
void _handle_any(Call &call, const std::exception_ptr &error);
// A request that found the memory account full as busy, one past its share as too large (in
// the generic words); any other error as it is.
std::exception_ptr _account_refusal(const std::exception_ptr &error);

// The request-log filter: drops records that name a poll path.
struct _NoPollAccessLog {
  bool filter(const logsetup::Record &record) const;
};
// The logger the server writes one line per request into (held at WARNING).
inline constexpr const char *ACCESS_LOGGER = "qbl.httpd";

// The application: the route table's handlers by name, the hooks and the error handlers.
// Complete before it is served; read-only afterwards.
class App {
public:
  App();
  // Attaches a handler to every row of the table that names it; throws for an unknown name.
  void attach(std::string_view handler_name, Handler handler);
  void set_before(BeforeHook hook) { before_ = std::move(hook); }
  void set_head_check(HeadCheck check) { head_check_ = std::move(check); }
  void set_after(AfterHook hook) { after_ = std::move(hook); }
  void set_teardown(TeardownHook hook) { teardown_ = std::move(hook); }
  void set_http_error_handler(HttpErrorHandler h) { on_http_ = std::move(h); }
  void set_any_error_handler(AnyErrorHandler h) { on_any_ = std::move(h); }
  void set_static_folder(std::string dir) { static_dir_ = std::move(dir); }
  const std::string &static_folder() const { return static_dir_; }
  // Handler names of the table with nothing attached, in table order (they answer 501).
  std::vector<std::string> not_built() const;
  // Runs one request through the hooks, the route and the error handlers.
  void dispatch(const httplib::Request &req, httplib::Response &res) const;
  // A framework error found before routing (the request limit, a malformed request).
  void framework_error(const httplib::Request &req, httplib::Response &res) const;
  // The access check on a request whose body has not been read: true to go on; false when res
  // holds the refusal, which the caller sends instead of reading the body.
  bool admit_head(const httplib::Request &req, httplib::Response &res) const;

private:
  // Finds the row for the request; false when no row has its path.
  bool match(Call &call, std::size_t &index) const;
  void run_route(Call &call) const;
  void fail(Call &call, const std::exception_ptr &error) const;
  std::vector<Handler> handlers_; // by row index
  BeforeHook before_;
  HeadCheck head_check_;
  AfterHook after_;
  TeardownHook teardown_;
  HttpErrorHandler on_http_;
  AnyErrorHandler on_any_;
  std::string static_dir_;
};

// How much the server takes on. Connections wait for their request head on one reception
// thread, which costs no thread per connection; a request whose head has arrived runs on one of
// `threads` pool threads, waiting in a queue of `queue` when all are busy; beyond that it is
// answered 503 "busy". The pool is generous because the mirror and slide long polls sleep on
// pool threads (those routes bound their own waits and how many wait at once).
//
// Callers on this PC's loopback keep room of their own: callers from other machines may hold at
// most max_connections - loopback_connections connections and threads - loopback_threads
// threads, so a flood from the network never leaves the desktop page without an answer.
// A request's body is read by the reception too, once the head's access check has passed (a
// caller refused there never has its body read): it must come at least at body_rate bytes a
// second once body_grace seconds have passed, and all bodies being read or served hold at most
// body_budget bytes (callers from other machines half of it): a body past it waits, unread,
// until room is made. While one waits, another machine's body that holds room must average
// body_rate_wanted after body_grace_wanted, so slow senders hold the room for a few seconds, not
// for as long as they keep the floor; the waiting bodies of addresses whose bodies were ended
// so are let in after the others. One address of another machine holds at most half of the
// network's threads and of its queue, so one peer that never reads its replies leaves the others
// served.
struct Limits {
  int threads = 0;            // 0: from the machine, 16 per core, 64 to 256
  int queue = 0;              // 0: four times the threads
  int max_connections = 4096; // held open at once; more are answered 503
  int loopback_connections = 512;
  int loopback_threads = 0;        // 0: a quarter of the threads, at least 2
  double head_timeout = 10;        // seconds for a whole request head, from its first byte
  double idle_timeout = 5;         // seconds a kept-alive connection may wait for its next request
  double io_timeout = 10;          // seconds one read of the request may wait
  double write_timeout = 10;       // seconds a reply may go without the peer taking any of it
  double body_grace = 10;          // seconds before the body's rate floor applies
  double body_rate = 16384;        // bytes a second a body must average after the grace
  double body_grace_wanted = 2;    // and body_rate_wanted while other bodies wait for the
  double body_rate_wanted = 65536; // room it holds
  double drain_timeout = 2;        // seconds a refused request's unread body is drained and dropped
  std::size_t body_budget = std::size_t(512) << 20;
  int requests_per_connection = 1000;
  double stop_timeout = 8; // seconds a stop waits for the requests that still run
};
// The limits with the machine's defaults filled in.
Limits resolved(Limits limits);

// The server of one App: bound in the caller's thread, accepting on the daemon thread
// "http-server"; every accepted socket has TCP_NODELAY, so replies on a kept-alive connection
// never wait for the peer's delayed acknowledgement.
class Server {
public:
  explicit Server(const App &app, Limits limits = {});
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  // Binds and listens on host:port (port 0: any free port, then port() names it) with address
  // reuse, so a restart takes its port back while old connections linger in TIME-WAIT; throws
  // std::system_error with the socket's error text.
  void bind(const std::string &host, int port);
  // Starts the accepting loop, the reception thread and the pool.
  void start();
  // Begins the stop: every request is answered busy from now on, and no reply waits on its peer.
  // Idempotent.
  void begin_stop();
  // Ends the loops, closes the waiting connections and waits for the requests that run, at
  // most stop_timeout from the stop's beginning: a request that is still running then is logged
  // as an error and the server's state is left to it. Idempotent; false while such a request
  // runs on.
  bool stop();
  int port() const { return port_; }
  bool running() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

} // namespace qbl::httpapp
