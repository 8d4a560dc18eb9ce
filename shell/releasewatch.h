#pragma once
// The release manifest check and the update banner: which release is newest for this platform,
// whether the running one is still supported, and whether the desktop page shows the banner.
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/json.h"

namespace qbl::releasewatch {

inline constexpr const char *MANIFEST_URL = "https://www.quorbel.app/qbl/update.json";
inline constexpr const char *DOWNLOAD_URL = "https://www.quorbel.app/qbl/#download";
inline constexpr const char *ENV_MANIFEST = "QBL_UPDATE_URL";
inline constexpr double FIRST_DELAY = 10.0;
inline constexpr double INTERVAL = 86400.0;
inline constexpr double REMIND_EVERY = 259200.0;
inline constexpr double CONNECT_TIMEOUT = 10;
inline constexpr double READ_TIMEOUT = 15;
// A manifest is a few hundred bytes; a reply past this is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;
inline constexpr std::size_t MAX_NOTES = 300;

using Version = std::array<unsigned, 3>;

struct UpdateInfo {
  std::string latest;
  std::string min_supported;
  std::string notes;
  std::string published;
  bool required = false;
  json::Json to_json() const;
};

struct UpdateCheckResult {
  bool ok = false;
  std::optional<UpdateInfo> info;
  std::string error;
};

// The manifest fetch failed on the way (connection, time-out, status 400 or above).
class TransportError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// The manifest arrived but is not a JSON object.
class FormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The version triple of a text, nullopt when it does not read.
std::optional<Version> parse_version(std::string_view text);
// -1, 0 or 1 as a is older than, the same as or newer than b; unreadable counts as 0.0.0.
int compare(std::string_view a, std::string_view b);
// The update channel: the platform tag.
std::string channel();
// The running version text.
std::string current_version();
// QBL_UPDATE_URL trimmed, else the built-in address.
std::string manifest_url();
// One GET of the manifest; throws TransportError or FormatError.
json::Json fetch_manifest();
// The update a manifest offers this platform, nullopt when there is none. Throws
// errors::BadValueError when `channels` is neither blank nor an object.
std::optional<UpdateInfo> evaluate(const json::Json &manifest, std::string_view current,
                                   std::string_view tag);
// One complete check; a manual one makes the found version's banner show in this run.
UpdateCheckResult check_now(bool manual = false);

// Whether the banner shows for info with these settings at now (wall clock when absent).
bool should_show(const std::optional<UpdateInfo> &info, const json::Json &cfg,
                 std::optional<double> now = std::nullopt);
// The banner record: current, info, show, checked_at, error, download_url. Settings are loaded
// when none are given.
json::Json view(const std::optional<json::Json> &cfg = std::nullopt);
void mark_shown(const std::string &version);
void dismiss(const std::string &version);
void skip(const std::string &version);
// The in-memory state as at load.
void reset_state();
// The last-prompt record read leniently: (version, time), ("", 0.0) when unusable.
std::pair<std::string, double> _last_prompt(const json::Json &cfg);

// The background check: first after first_delay, then every interval; one thread at a time.
void start(double first_delay = FIRST_DELAY, double interval = INTERVAL);
// Asks the thread to end at its next wait (a check under way runs to its end).
void stop();
// Waits up to timeout seconds (real time) for the background thread to end; true when it has.
bool join(double timeout);

// Seams for tests: the wall clock, the wait of the background loop (returns true when the stop
// event was set), and where the running version and platform tag come from.
void _set_clock(clock::Clock *clock); // null: the real clock
// The wait is called with the seconds to wait and the real wait on the stop event.
using Wait = std::function<bool(double seconds, const std::function<bool(double)> &real)>;
void _set_wait(Wait wait); // empty: the real wait
void _set_app_info(std::function<std::string()> version, std::function<std::string()> tag);

} // namespace qbl::releasewatch
