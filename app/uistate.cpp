// GET /api/ui_state: what the desktop page shows, read from memory and the settings only.
#include <atomic>
#include <mutex>

#include "app/appcore.h"
#include "app/formularoutes.h"
#include "app/pages.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "links/cabletether.h"
#include "links/tunnelpeer.h"
#include "office/frontmost.h"
#include "recognition/glyphserver.h"
#include "recognition/recognizer.h"
#include "shell/releasewatch.h"
#include "support/thread.h"

namespace qbl::appcore {
namespace {

// Shared by the request threads. mu guards the clock, the two lookups and the cached address,
// while lan_seen is atomic so that noting a contact needs no lock for the store.
struct UiSources {
  std::mutex mu;
  clock::Clock *clock = &clock::real();
  std::function<std::string()> local_ip;
  std::function<std::string()> local_reason;
  std::atomic<double> lan_seen{0.0};
  double lan_ip_t = 0.0; // under mu, held only for each single access
  std::string lan_ip;
};
UiSources &sources() {
  static thread::NoDestructor<UiSources> s; // request threads may outlive the exit
  return s.get();
}

// A missing key and a value that is not a string both give the empty text; contains runs first, so
// s[key] is read only for a key that exists.
std::string text_of(const json::Json &s, const char *key) {
  return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : "";
}

bool not_blank(std::string_view t) {
  return t.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

} // namespace

// A null clock selects the real one, and an empty function makes its reader fall back to the
// built-in lookup. The clock is kept as a bare pointer, so it must outlive its use here. The
// cached address and the last contact are reset because their times belong to the previous clock.
void set_ui_sources(clock::Clock *clock, std::function<std::string()> local_ip,
                    std::function<std::string()> local_reason) {
  auto &s = sources();
  std::lock_guard lock(s.mu);
  s.clock = clock ? clock : &clock::real();
  s.local_ip = std::move(local_ip);
  s.local_reason = std::move(local_reason);
  s.lan_ip_t = 0.0;
  s.lan_ip.clear();
  s.lan_seen = 0.0;
}

void _note_lan_seen() { sources().lan_seen = sources().clock->monotonic(); }

// The function is copied under the lock and called after its release, so a slow one holds up no
// other request. An empty result means the local model is ready.
std::string _local_reason() {
  std::function<std::string()> f;
  {
    std::lock_guard lock(sources().mu);
    f = sources().local_reason;
  }
  if (f)
    return f();
  // Tests files and the cached GPU result only; an unprobed GPU is probed in the background.
  return glyphserver::reason_nowait().value_or("");
}

bool _model_ready() { return _local_reason().empty(); }

std::string _lan_ip_cached(const json::Json & /*settings: read anew by the lookup*/) {
  auto &s = sources();
  std::function<std::string()> lookup;
  double now;
  {
    std::lock_guard lock(s.mu);
    now = s.clock->monotonic();
    // An address stays valid for 10 s: looked up at 100, it is still returned at 110 and looked up
    // anew at 110.5.
    if (!(now - s.lan_ip_t > 10.0))
      return s.lan_ip;
    lookup = s.local_ip;
  }
  // The lookup runs unlocked, so two requests may both do it when the cache expires; the later one
  // to finish sets the cache. An empty result is cached as well.
  auto ip = lookup ? lookup() : pages::_local_ip();
  std::lock_guard lock(s.mu);
  s.lan_ip = ip;
  s.lan_ip_t = now;
  return ip;
}

void api_ui_state(httpapp::Call &call) {
  auto settings = config::load();
  auto engine = text_of(settings, "engine");
  json::Json usb;
  auto u = cabletether::status();
  usb["connected"] = u.connected;
  usb["model"] = u.model;
  usb["hint"] = u.hint;
  json::Json body;
  body["ok"] = true;
  body["frontmost"] = std::string(frontmost::sticky());
  body["usb"] = usb;
  body["relay"] = tunnelpeer::status().to_json();
  body["relay_enabled"] = not_blank(text_of(settings, "relay_url"));
  // Read once, so both tests below use the same moment. Zero stands for no contact yet; with a
  // contact at 100, the tablet counts as connected at 105.9 but not at 106.
  double seen = sources().lan_seen;
  body["wifi"] = {{"connected", seen > 0 && sources().clock->monotonic() - seen < 6.0}};
  body["mirror_enabled"] = json::truthy(settings.value("mirror_enabled", json::Json(true)));
  body["engine"] = settings.value("engine", json::Json("official"));
  body["has_key"] = formularoutes::_has_engine_key(settings, engine);
  body["has_deepseek_key"] = formularoutes::_has_engine_key(settings, "deepseek");
  // Asked once for both fields, so model_ready and local_reason cannot contradict each other
  // within one answer.
  auto reason = _local_reason();
  body["model_ready"] = reason.empty();
  body["local_reason"] = reason;
  body["version"] = APP_VERSION;
  body["lan_ip"] = _lan_ip_cached(settings);
  body["port"] = PORT();
  body["window_mode"] = settings.value("window_mode", json::Json("large"));
  // Without a stored setting consent counts as not given, whereas mirror_enabled above defaults to
  // on.
  body["online_consent"] = json::truthy(settings.value("online_consent", json::Json(false)));
  body["consent_wanted"] = recognizer::consent_wanted();
  body["update"] = releasewatch::view(settings);
  httpapp::reply_json(call.res, body);
}

} // namespace qbl::appcore
