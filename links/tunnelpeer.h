#pragma once
// The cloud relay client: long-polls the relay for tasks of this PC's room, replays each task
// against the local API on 127.0.0.1 and posts the result back.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/url.h"

namespace qbl::tunnelpeer {

inline constexpr const char *STATE_OFF = "off";
inline constexpr const char *STATE_CONNECTING = "connecting";
inline constexpr const char *STATE_ONLINE = "online";
inline constexpr const char *STATE_ERROR = "error";
inline constexpr const char *ROOM_RE = "^[A-Za-z0-9_-]{8,80}$";
inline constexpr const char *PC_KEY_RE = "^[A-Za-z0-9_-]{16,128}$";
inline constexpr const char *_FORMAT_HINT =
    "应形如 https://域名/quorbel/r/<房间码>#pc=<电脑端密钥>";
// The form hint, for the settings' own refusal of an address.
inline constexpr const char *FORMAT_HINT = _FORMAT_HINT;
inline constexpr const char *PC_KEY_HEADER = "X-QBL-PC-Key";

// Connect and read time-outs of one request, in seconds.
struct Timeouts {
  double connect;
  double read;
};
inline constexpr Timeouts POLL_TIMEOUT{10, 35};
inline constexpr Timeouts RESULT_TIMEOUT{10, 20};
// A task brings at most one image the local API takes (16 MiB), in Base64, with a little JSON.
inline constexpr std::size_t MAX_POLL_REPLY = std::size_t(24) << 20;
// The body of a result post's reply is not read; past this it is not waited for either.
inline constexpr std::size_t MAX_RESULT_REPLY = 64 * 1024;
// Time-out of one local API call by task kind ("mobile_action", "text_action", "info", "photo").
double LOCAL_TIMEOUTS(std::string_view kind);
inline constexpr int BACKOFF_MIN = 5;
inline constexpr int BACKOFF_MAX = 60;
inline constexpr double IDLE_SECONDS = 0.2;
inline constexpr double NO_URL_SECONDS = 5;
inline constexpr double READY_POLL_SECONDS = 0.5;

// The parts of a valid relay address.
struct RelayTarget {
  std::string public_url;
  std::string api_root;
  std::string room;
  std::string pc_key;
  std::string host;
  bool operator==(const RelayTarget &) const = default;
};

// (true, "") for an empty or valid address, else (false, the reason in Chinese).
std::pair<bool, std::string> validate_url(std::string_view address);
// The target of a valid address; nullopt for an empty or invalid one.
std::optional<RelayTarget> parse_relay_url(std::string_view address);
// The address without its PC key (for display, QR codes and replies).
std::string public_url(std::string_view address);
// A room code as the log and the status show it.
std::string mask_room(std::optional<std::string_view> room);
// The room codes and PC keys an address holds, read whatever its scheme and whether the relay
// would take it or not, the relay's own among them: what a masker looks for in any address.
struct HeldSecrets {
  std::vector<std::string> rooms;
  std::vector<std::string> pc_keys;
};
HeldSecrets held_secrets(std::string_view address);

struct SplitResult {
  std::optional<url::Parts> parsed;
  std::string room;
  std::string pc_key;
  std::string reason;
};
SplitResult _split(std::string_view address);
std::string _extract_pc_key(const url::Parts &parsed);

// The relay status the pages show.
struct RelayStatus {
  std::string state;
  std::string detail;
  std::string room_masked;
  double since = 0;
  json::Json to_json() const;
  bool operator==(const RelayStatus &) const = default;
};
void _set(const std::string &state, const std::string &detail,
          std::optional<std::string> room_masked = std::nullopt);
RelayStatus status();

// Back-off seconds after `fails` failures in a row; rng gives uniform numbers in [0, 1).
double _backoff(long long fails, const std::function<double()> &rng = {});
// relay_url from the settings, trimmed; "" when unset or unreadable.
std::string _current_relay_url();
// "http://127.0.0.1:<port><path>".
std::string _local_api(int port, std::string_view path);
// One relay task replayed against the local API on that port; the task result.
json::Json _execute_task(int port, const json::Json &task);
// The error text a relay reply body carries, else "".
std::string _server_error_text(std::string_view body);

// When the local API is ready: nothing (at once), an event (wait answers true once set,
// waiting at most the given seconds) or a predicate.
struct Readiness {
  std::function<bool(double seconds)> wait;
  std::function<bool()> ready;
};

// Starts the relay thread "QuorbelRelay" unless one is alive.
void start(int port, Readiness ready = {});
// Asks the thread to stop; true when no relay thread is left alive.
bool stop(double join_timeout = 2.0);
// Ends the thread's current or next wait at once.
void kick();

// Seams for tests: random numbers for the back-off, the wall clock of the status, the waits
// of the loop (seen, and answered with how long to wait on the wake event instead) and the
// time-outs of polls, result posts and local calls, and where a relay address really leads.
struct Hooks {
  std::function<std::string(const std::string &url)> remote_url;
  std::function<double()> rng;
  std::function<double()> wall;
  std::function<double(double seconds)> wait;
  std::optional<Timeouts> poll_timeout;
  std::optional<Timeouts> result_timeout;
  std::optional<double> local_timeout;
};
void _set_hooks(Hooks hooks);
// Back to the state at load (stops nothing); for tests.
void _reset();

} // namespace qbl::tunnelpeer
