/*
 * Fetches a JSON manifest, works out whether it offers this platform a newer version, and decides
 * whether the update banner shows. check_now() runs fetch_manifest() and evaluate() and stores the
 * outcome in _state; view() copies that state and asks should_show(), which weighs it against the
 * saved settings. mark_shown(), dismiss() and skip() record what happened to the banner, partly in
 * memory and partly in the settings. A background thread repeats the check until its stop event is
 * set. _lock guards _state, _thread_mu the thread and its event, and seam_mu the replaceable
 * clock, wait and version sources.
 */
#include "shell/releasewatch.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "recognition/hostedapi.h"
#include "support/errors.h"
#include "support/http.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::releasewatch {
namespace {

const logsetup::Logger &log() { return logsetup::get("qbl.update"); }

// One to three numeric parts with an optional v, so "v1.2" reads and "1.2.3-beta" does not. The
// digit limits keep each part at 999999 or less, which number_of() can hold without overflow.
const regex::Regex &_VERSION_RE() {
  static const regex::Regex re(R"(^\s*v?(\d{1,4})(?:\.(\d{1,5}))?(?:\.(\d{1,6}))?\s*$)");
  return re;
}

// Decimal value of a Unicode digit: its place in its run of ten.
unsigned digit_value(char32_t cp) {
  if (cp >= U'0' && cp <= U'9')
    return cp - U'0';
  // Counts the digits directly before cp. For U+0663 there are three (U+0660 to U+0662), so the
  // value is 3. Some runs of ten adjoin, as the mathematical digits from U+1D7CE do: U+1D7D9 has
  // eleven before it, and the remainder by ten gives 1.
  static const regex::Regex digit(R"(^\d$)");
  unsigned before = 0;
  while (before < 64 && cp > before && digit.fullmatch(text::encode(cp - before - 1)))
    ++before;
  return before % 10;
}

unsigned number_of(const std::string &digits) {
  unsigned value = 0;
  for (char32_t cp : text::decode(digits))
    value = value * 10 + digit_value(cp);
  return value;
}

// What this run knows: the last check's result, the time each version was dismissed, the versions
// whose banner is to stay up, and those whose showing has been saved. Guarded by _lock.
struct State {
  std::optional<UpdateInfo> info;
  double checked_at = 0.0;
  std::string error;
  std::map<std::string, double> dismissed;
  std::set<std::string> visible;
  std::set<std::string> recorded;
};

std::mutex _lock;
State _state;

// The background thread: its stop flag and whether it still runs.
struct StopEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  bool running = false;
  // Returns true once stop was asked for, at once if it already was, and false when the time runs
  // out. A negative wait counts as zero.
  bool wait(double seconds) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::duration<double>(seconds > 0 ? seconds : 0), [&] { return set; });
    return set;
  }
};
std::mutex _thread_mu;
std::shared_ptr<StopEvent> _thread_stop = std::make_shared<StopEvent>();
std::shared_ptr<thread::Daemon> _thread;

std::mutex seam_mu;
clock::Clock *clock_seam = nullptr;
Wait wait_seam;
std::function<std::string()> version_seam;
std::function<std::string()> tag_seam;

double wall() {
  std::lock_guard lk(seam_mu);
  return (clock_seam ? *clock_seam : clock::real()).wall();
}

// Blank as the manifest means it: absent, null, false, 0, "", [] or {}.
bool blank(const json::Json &v) {
  if (v.is_null())
    return true;
  if (v.is_boolean())
    return !v.get<bool>();
  if (v.is_number())
    return v.get<double>() == 0;
  if (v.is_string())
    return v.get_ref<const std::string &>().empty();
  return v.empty();
}

// Gives any manifest or settings value as text, so a version written as the number 2 reads as "2".
// Blank values give "", which leaves true as the one boolean to reach the "True" line.
std::string text_of(const json::Json &v) {
  if (blank(v))
    return "";
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_boolean())
    return "True";
  if (v.is_number_integer() || v.is_number_unsigned())
    return v.dump();
  if (v.is_number_float())
    return json::float_repr(v.get<double>());
  return v.dump();
}

// Returns a reference into obj, or to a shared null when obj is not an object or lacks the name.
// Lookups can therefore be chained without checks, but obj must outlive the result.
const json::Json &member(const json::Json &obj, const char *name) {
  static const json::Json null;
  if (!obj.is_object())
    return null;
  auto it = obj.find(name);
  return it == obj.end() ? null : *it;
}

// Keeps what follows the last "::", so "a::b::TransportError" becomes "TransportError".
std::string short_type_name(const std::exception_ptr &e) {
  auto name = errors::type_name(e);
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// The limit counts code points, not bytes, so a multi-byte character is not split. Cut notes have
// MAX_NOTES code points plus the ellipsis.
std::string cut_notes(const std::string &notes) {
  auto cps = text::decode(notes);
  if (cps.size() <= MAX_NOTES)
    return notes;
  return text::encode(std::u32string_view(cps).substr(0, MAX_NOTES)) + "…";
}

} // namespace

json::Json UpdateInfo::to_json() const {
  return json::Json{{"latest", latest},
                    {"min_supported", min_supported},
                    {"notes", notes},
                    {"published", published},
                    {"required", required}};
}

std::optional<Version> parse_version(std::string_view text) {
  auto m = _VERSION_RE().fullmatch(text);
  if (!m)
    return std::nullopt;
  Version v{};
  // Parts left out count as zero, so "2" and "2.0.0" compare as equal.
  for (size_t i = 0; i < 3; ++i)
    v[i] = m->matched(i + 1) ? number_of(m->group(i + 1)) : 0;
  return v;
}

int compare(std::string_view a, std::string_view b) {
  auto va = parse_version(a).value_or(Version{0, 0, 0});
  auto vb = parse_version(b).value_or(Version{0, 0, 0});
  return va < vb ? -1 : (vb < va ? 1 : 0);
}

std::string channel() {
  {
    std::lock_guard lk(seam_mu);
    if (tag_seam)
      return tag_seam();
  }
  return hostedapi::platform_tag();
}

std::string current_version() {
  // version_seam runs with seam_mu held, so it must not call channel(), wall() or a setter here,
  // which lock the same mutex.
  std::lock_guard lk(seam_mu);
  return version_seam ? version_seam() : hostedapi::app_version();
}

std::string manifest_url() {
  const char *env = std::getenv(ENV_MANIFEST);
  // A variable holding only blanks counts as not set.
  auto url = text::strip(env ? env : "");
  return url.empty() ? std::string(MANIFEST_URL) : url;
}

json::Json fetch_manifest() {
  http::Request request;
  request.url = manifest_url();
  request.headers = {{"X-QBL-Client", channel() + "/" + current_version()},
                     {"Cache-Control", "no-cache"}};
  // The whole reply within the time to connect and to read, however slowly it trickles.
  request.timeouts = {CONNECT_TIMEOUT, READ_TIMEOUT, CONNECT_TIMEOUT + READ_TIMEOUT};
  request.max_body = MAX_MANIFEST_BYTES;
  request.redirects = http::Redirects::PublicHttps;
  http::Response reply;
  try {
    reply = http::send(request);
  } catch (const errors::HttpClientError &e) {
    // A body over the limit did arrive, so it counts as an unreadable manifest and not as a failed
    // connection.
    if (e.kind == errors::HttpClientError::Kind::TooLarge)
      throw FormatError(e.what());
    throw TransportError(e.what());
  }
  if (reply.status >= 400)
    throw TransportError("HTTP " + std::to_string(reply.status));
  json::Json manifest;
  try {
    manifest = json::parse(reply.body);
  } catch (const std::exception &e) {
    throw FormatError(e.what());
  }
  if (!manifest.is_object())
    throw FormatError("版本清单不是 JSON 对象");
  return manifest;
}

std::optional<UpdateInfo> evaluate(const json::Json &manifest, std::string_view current,
                                   std::string_view tag) {
  const auto &channels = member(manifest, "channels");
  if (!blank(channels) && !channels.is_object())
    throw errors::BadValueError("channels 不是对象");
  const auto &entry = member(channels, std::string(tag).c_str());
  if (!entry.is_object())
    return std::nullopt;
  UpdateInfo info;
  info.latest = text::strip(text_of(member(entry, "latest")));
  // Equal or older versions are no update. A running version that does not read counts as 0.0.0,
  // so any readable version above that is offered.
  if (!parse_version(info.latest) || compare(info.latest, current) <= 0)
    return std::nullopt;
  info.min_supported = text::strip(text_of(member(entry, "min_supported")));
  // With min_supported "2.0", a running 1.9 makes the update required and a running 2.0 does not.
  // An unreadable minimum requires nothing.
  info.required = parse_version(info.min_supported) && compare(current, info.min_supported) < 0;
  info.notes = cut_notes(text::strip(text_of(member(entry, "notes"))));
  info.published = text::strip(text_of(member(entry, "published")));
  return info;
}

// A failed fetch changes only the error: the update found earlier and its check time stay. Other
// exceptions, such as evaluate()'s for bad channels, pass to the caller with _state untouched.
UpdateCheckResult check_now(bool manual) {
  json::Json manifest;
  try {
    manifest = fetch_manifest();
  } catch (const TransportError &) {
    std::string reason = "连不上服务器";
    log().info("检查更新没成功：%s（%s）", reason.c_str(),
               short_type_name(std::current_exception()).c_str());
    std::lock_guard lk(_lock);
    _state.error = reason;
    return {false, std::nullopt, reason};
  } catch (const FormatError &) {
    std::string reason = "版本清单读不懂";
    log().info("检查更新没成功：%s（%s）", reason.c_str(),
               short_type_name(std::current_exception()).c_str());
    std::lock_guard lk(_lock);
    _state.error = reason;
    return {false, std::nullopt, reason};
  }
  auto current = current_version();
  auto tag = channel();
  auto info = evaluate(manifest, current, tag);
  double now = wall();
  {
    std::lock_guard lk(_lock);
    // Stored even when empty, so a manifest that no longer offers an update takes the earlier one
    // away.
    _state.info = info;
    _state.checked_at = now;
    _state.error.clear();
    // Asking by hand overrides an earlier dismissal, and the visible mark makes should_show() pass
    // over a skipped version or a recent prompt.
    if (manual && info) {
      _state.dismissed.erase(info->latest);
      _state.visible.insert(info->latest);
    }
  }
  if (info)
    log().info("发现新版本 %s（当前 %s%s）", info->latest.c_str(), current_version().c_str(),
               info->required ? "，低于最低支持版本" : "");
  return {true, info, ""};
}

std::pair<std::string, double> _last_prompt(const json::Json &cfg) {
  const auto &record = member(cfg, "update_last_prompt");
  if (!record.is_object())
    return {"", 0.0};
  std::string version = text_of(member(record, "version"));
  const auto &t = member(record, "time");
  double time = 0.0;
  if (blank(t)) {
    time = 0.0;
  } else if (t.is_number()) {
    time = t.get<double>();
  } else if (t.is_string()) {
    auto s = text::strip(t.get<std::string>());
    char *end = nullptr;
    time = std::strtod(s.c_str(), &end);
    // The whole text must be a number: "12" is taken, while "12x" stops strtod early and makes the
    // record unusable.
    if (s.empty() || end != s.c_str() + s.size())
      return {"", 0.0};
  } else {
    return {"", 0.0};
  }
  return {version, time};
}

bool should_show(const std::optional<UpdateInfo> &info, const json::Json &cfg,
                 std::optional<double> now) {
  if (!info)
    return false;
  const std::string &latest = info->latest;
  double t = now ? *now : wall();
  {
    std::lock_guard lk(_lock);
    auto it = _state.dismissed.find(latest);
    // A dismissal hides the version for REMIND_EVERY seconds: dismissed at 1000, it is hidden
    // until just before 260200. It is tested before the visible mark so that it wins. A time in
    // the future, left by a clock set back, does not hide anything.
    if (it != _state.dismissed.end() && t - it->second >= 0 && t - it->second < REMIND_EVERY)
      return false;
    // A banner already shown in this run stays up; otherwise the prompt time mark_shown() has just
    // saved would hide it at the next view.
    if (_state.visible.count(latest))
      return true;
  }
  // A required update ignores the skipped version, but still keeps to the reminder interval below.
  if (!info->required && text_of(member(cfg, "update_skip_version")) == latest)
    return false;
  auto [last_v, last_t] = _last_prompt(cfg);
  if (last_v == latest && t - last_t >= 0 && t - last_t < REMIND_EVERY)
    return false;
  return true;
}

json::Json view(const std::optional<json::Json> &cfg) {
  json::Json settings = cfg ? *cfg : config::load();
  std::optional<UpdateInfo> info;
  double checked_at;
  std::string error;
  {
    // Copied under the lock and released before should_show(), which takes _lock itself.
    std::lock_guard lk(_lock);
    info = _state.info;
    checked_at = _state.checked_at;
    error = _state.error;
  }
  json::Json out;
  out["current"] = current_version();
  out["info"] = info ? info->to_json() : json::Json(nullptr);
  out["show"] = should_show(info, settings);
  out["checked_at"] = checked_at;
  out["error"] = error;
  out["download_url"] = DOWNLOAD_URL;
  return out;
}

// Marks the banner as up for this run and saves the prompt time once per version and run, so
// repeated calls do not move the reminder interval. The settings are written after the lock is
// released.
void mark_shown(const std::string &version) {
  {
    std::lock_guard lk(_lock);
    _state.visible.insert(version);
    if (!_state.recorded.insert(version).second)
      return;
  }
  json::Json prompt;
  prompt["version"] = version;
  prompt["time"] = wall();
  config::save(json::Json{{"update_last_prompt", prompt}});
}

void dismiss(const std::string &version) {
  // Read before _lock is taken, so that seam_mu is not locked inside it.
  double now = wall();
  std::lock_guard lk(_lock);
  _state.dismissed[version] = now;
  _state.visible.erase(version);
}

void skip(const std::string &version) {
  // Hides the banner at once and drops the visible mark, which would otherwise outrank the saved
  // skip.
  dismiss(version);
  config::save(json::Json{{"update_skip_version", version}});
  log().info("老师跳过了版本 %s", version.c_str());
}

void reset_state() {
  std::lock_guard lk(_lock);
  _state = State{};
}

namespace {

bool wait_on(const std::shared_ptr<StopEvent> &ev, double seconds) {
  Wait seam;
  {
    // Copied out so that seam_mu is not held during the wait, which can last a whole interval.
    std::lock_guard lk(seam_mu);
    seam = wait_seam;
  }
  auto real = [ev](double s) { return ev->wait(s); };
  return seam ? seam(seconds, real) : real(seconds);
}

void _loop(std::shared_ptr<StopEvent> ev, double first_delay, double interval) {
  if (!wait_on(ev, first_delay))
    for (;;) {
      try {
        // A check that throws is logged and the loop goes on to the next interval.
        check_now(false);
      } catch (...) {
        log().exception(logsetup::Level::WARNING, std::current_exception(), "检查更新出错");
      }
      if (wait_on(ev, interval))
        break;
    }
  std::lock_guard lk(ev->mu);
  // Cleared last, since start() refuses to make a new thread while this is true.
  ev->running = false;
  ev->cv.notify_all();
}

} // namespace

// After stop(), the old thread may still be finishing a check, and a start() in that time does
// nothing; join() first to be sure of a new thread.
void start(double first_delay, double interval) {
  std::lock_guard lk(_thread_mu);
  {
    std::lock_guard ev_lk(_thread_stop->mu);
    if (_thread_stop->running)
      return;
  }
  // Each thread gets its own event, so a stop meant for an earlier one does not end this one.
  // running is set before the thread exists, so a second start() sees it at once.
  auto ev = std::make_shared<StopEvent>();
  ev->running = true;
  _thread_stop = ev;
  _thread = thread::Daemon::start(
      "releasewatch", [ev, first_delay, interval] { _loop(ev, first_delay, interval); });
}

void stop() {
  std::shared_ptr<StopEvent> ev;
  {
    std::lock_guard lk(_thread_mu);
    ev = _thread_stop;
  }
  std::lock_guard lk(ev->mu);
  ev->set = true;
  ev->cv.notify_all();
}

bool join(double timeout) {
  std::shared_ptr<thread::Daemon> t;
  {
    std::lock_guard lk(_thread_mu);
    // The shared pointer is copied so that start() and stop() are not blocked while this waits.
    // Without a thread the answer is true.
    t = _thread;
  }
  return !t || t->join(timeout);
}

// The pointer is not owned; the clock must live until another one or null is set.
void _set_clock(clock::Clock *c) {
  std::lock_guard lk(seam_mu);
  clock_seam = c;
}

void _set_wait(Wait wait) {
  std::lock_guard lk(seam_mu);
  wait_seam = std::move(wait);
}

void _set_app_info(std::function<std::string()> version, std::function<std::string()> tag) {
  std::lock_guard lk(seam_mu);
  version_seam = std::move(version);
  tag_seam = std::move(tag);
}

} // namespace qbl::releasewatch
