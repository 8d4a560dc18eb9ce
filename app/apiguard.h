#pragma once
// The guarded core of the local API: the request guard with its access classes, the store of
// idempotent writes, and the JSON failure replies. install() puts all three on an App.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/httpapp.h"
#include "support/clock.h"

namespace qbl::apiguard {

inline constexpr double _IDEMPOTENT_TTL = 60.0;
inline constexpr double _IDEMPOTENT_WAIT = 150.0;
inline constexpr std::size_t REQUEST_ID_LIMIT = 128;
// Bounds of the reply store, so that a flood of ids cannot grow it without end.
inline constexpr std::size_t IDEMPOTENT_MAX_ENTRIES = 512;
inline constexpr std::size_t IDEMPOTENT_MAX_BYTES = 32u << 20;

// What the guard reads of the rest of the program; set once at wiring time.
struct Deps {
  std::function<std::string()> pair_token;   // the pairing token (creates one when none)
  std::function<bool()> mirror_enabled;      // the mirror switch of the settings
  std::function<int()> port;                 // the HTTP port, 0 until bound
  std::function<std::string()> lan_address;  // this PC's LAN address, "" when none
  std::function<void()> on_lan_seen;         // a LAN caller passed the token check
  clock::Clock *clock = nullptr;             // the monotonic clock; real when null
  double idempotent_wait = _IDEMPOTENT_WAIT; // how long a repeat waits for the first run
};

// The error wrapper that puts a prefix before the user message and adds reply fields.
class Failed : public std::exception {
public:
  Failed(std::exception_ptr cause, std::string prefix = {}, nlohmann::ordered_json extra = {})
      : cause(std::move(cause)), prefix(std::move(prefix)),
        extra(extra.is_object() ? std::move(extra) : nlohmann::ordered_json::object()) {}
  const char *what() const noexcept override;
  std::exception_ptr cause;
  std::string prefix;
  nlohmann::ordered_json extra;
};

// The error itself, or a user-facing error for one of the older English error texts.
std::exception_ptr _translate_legacy(const std::exception_ptr &exc);
// What names the real cause of a refusal that found no document or deck to work on (still
// opening, refused as too large or damaged, closed as its file left): the error to reply with
// instead, or the one given. Handed in by the composition root; none names nothing.
using CauseNamer = std::function<std::exception_ptr(const std::exception_ptr &)>;
void set_cause_namer(CauseNamer namer);
struct Payload {
  nlohmann::ordered_json body; // {ok, error, hint, code, ...extra}
  int status;
  std::exception_ptr cause;
};
Payload _error_payload(const std::exception_ptr &exc);
// The failure codes that are ordinary outcomes (logged at DEBUG only).
bool is_expected_code(std::string_view code);
// The mirror switch of the settings (on when the key is missing).
bool _mirror_enabled();
// The handler of every error that is not an HTTP error of the framework.
void _handle_any(httpapp::Call &call, const std::exception_ptr &error);
// The request body as a JSON object; an empty object for anything else.
nlohmann::ordered_json _json_body(const httplib::Request &req);

// Case-insensitive header lookup; "" when absent.
std::string header(const httplib::Request &req, std::string_view name);

// The stored reply of an idempotent write.
struct StoredReply {
  std::string body;
  int status;
  std::string content_type;
};

class Guard {
public:
  explicit Guard(Deps deps);
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

  // The before-request hook: true when it answered the request with a replayed reply.
  bool before(httpapp::Call &call);
  // The access classes alone (cross-site, loopback-only, token, mirror gate): throws the
  // refusal. Needs only the request head, so it runs before a body is read.
  void check_access(httpapp::Call &call);
  // The after-request hook: stores the reply of the request that claimed an id.
  void store(httpapp::Call &call);
  // The teardown hook: marks a claimed id done when store did not.
  void release(httpapp::Call &call);

  bool _is_loopback(const httplib::Request &req) const;
  static std::string _presented_token(const httplib::Request &req);
  bool _token_ok(const std::string &presented) const;
  bool _cross_site(const httplib::Request &req) const;
  // A loopback caller's Host must name this PC (no DNS rebinding).
  bool _host_ok(const httplib::Request &req) const;

  // Monotonic reading of the last LAN caller that passed the token check; 0 for none.
  double lan_seen() const { return lan_seen_.load(); }
  std::size_t idempotent_entries() const;

private:
  struct Entry {
    double t = 0;
    bool done = false;
    std::optional<StoredReply> resp;
    std::condition_variable cv;
  };
  bool replay(httpapp::Call &call);
  void prune(double now);
  double now() const;

  Deps deps_;
  std::atomic<double> lan_seen_{0.0};
  mutable std::mutex idem_lock_;
  std::map<std::string, std::shared_ptr<Entry>> idem_;
  std::size_t idem_bytes_ = 0;
};

// The process's guard over the settings store; port gives the HTTP port in use.
Guard &process_guard(std::function<int()> port, std::function<void()> on_lan_seen,
                     std::function<std::string()> lan_address);

// Registers the guard, the store, the release and the error handler on the App.
void install(httpapp::App &app, Guard &guard);

} // namespace qbl::apiguard
