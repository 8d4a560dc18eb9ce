/*
 * Guards each call to the local HTTP API and turns thrown errors into JSON replies. A request
 * first passes the access checks, then the repeat check, where a known request id gets the stored
 * reply and a new one is claimed for this thread. When the handler has ended, store saves the
 * reply under that id, or release ends the claim without one, and both wake the repeats that wait.
 * Claims and replies share one map under idem_lock_, trimmed as new ids come in. Errors from hooks
 * or handlers meet in _handle_any, which picks the log level and writes the reply.
 */
#include "app/apiguard.h"

#include <algorithm>
#include <array>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "support/json.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/url.h"

namespace qbl::apiguard {
namespace {

using json = nlohmann::ordered_json;
using userfaults::BadInput;
using userfaults::Busy;
using userfaults::Forbidden;
using userfaults::NotReady;
using userfaults::Unauthorized;
using userfaults::UserFacingError;

logsetup::Logger &app_log() { return logsetup::get("qbl.app"); }

template <class C> bool contains(const C &c, std::string_view v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

// The size must equal the number of codes: spare slots would hold empty texts, and a failure
// without a code would then count as expected.
constexpr std::array<std::string_view, 33> EXPECTED_CODES = {
    "not_ready",        "busy",
    "timeout",          "stale",
    "bad_input",        "bad_latex",
    "bad_image",        "clipboard_busy",
    "unauthorized",     "forbidden",
    "mirror_off",       "loopback_only",
    "not_found",        "duplicate_in_flight",
    "bad_key",          "quota",
    "no_image",         "empty_latex",
    "no_ppt",           "no_word",
    "no_frame",         "no_key",
    "bad_target",       "no_relay_status",
    "need_consent",     "rate_limited",
    "client_too_old",   "upstream_failed",
    "not_configured",   "official_offline",
    "official_timeout", "official_bad_reply",
    "cross_site"};

// The module of the former local recognition package, no longer shipped.
constexpr std::array<std::string_view, 2> LEGACY_MISSING_MODULE = {"no module named 'pix2tex'",
                                                                   "no module named pix2tex"};

// Gives an empty text for anything not derived from std::exception. The pointer must not be null,
// as rethrowing a null one is undefined.
std::string message_of(const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    return x.what();
  } catch (...) {
    return {};
  }
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The name of a Host value, brackets kept; none when it is not a name or an address literal
// with an optional port of digits, so "127.0.0.1:80@evil.example" names no host at all.
std::optional<std::string> host_name(std::string_view value) { return url::strict_host(value); }

// The id this request thread claimed; each request runs all its hooks on one thread.
thread_local std::optional<std::string> t_idem_key;

} // namespace

// The returned pointer must outlive the call, so the text sits in a per-thread buffer. It holds
// until the next what() of a Failed on the same thread.
const char *Failed::what() const noexcept {
  thread_local std::string text;
  text = message_of(cause);
  return text.c_str();
}

// The first match wins. An absent header and an empty one look the same here, so a caller that
// must tell them apart asks has_header as well.
std::string header(const httplib::Request &req, std::string_view name) {
  for (const auto &[k, v] : req.headers)
    if (text::ascii_lower(k) == text::ascii_lower(name))
      return v;
  return {};
}

// Matches on lower-cased message text and takes the first hit, so the order of the tests matters:
// a text naming both PowerPoint and Word becomes no_ppt. An error that matches nothing comes back
// as the same pointer.
std::exception_ptr _translate_legacy(const std::exception_ptr &exc) {
  auto low = text::ascii_lower(message_of(exc));
  for (auto m : LEGACY_MISSING_MODULE)
    if (has(low, m))
      return std::make_exception_ptr(UserFacingError("本地识别引擎没有安装",
                                                     "在设置里改用官方在线识别，或重新安装本软件",
                                                     "no_local_engine", 500));
  if (has(low, "cannot connect to wps presentation") || has(low, "ppt paste failed") ||
      has(low, "powerpoint"))
    return std::make_exception_ptr(
        NotReady("没有找到可插入的 PPT", "先打开 WPS 演示并进入普通编辑页面，再重试", "no_ppt"));
  // "word" alone is too common, so a second hint is required: "Word is not active" becomes
  // no_word, "unknown word" stays as it is.
  if (has(low, "word") && (has(low, "connect") || has(low, "active") || has(low, "insert")))
    return std::make_exception_ptr(NotReady(
        "没有找到可插入的 Word 文档", "先打开 WPS 文字并把光标放到目标位置，再重试", "no_word"));
  if (has(low, "latex is empty") || has(low, "latex 为空"))
    return std::make_exception_ptr(
        BadInput("公式内容为空", "先手写识别，或在 LaTeX 框里输入内容", "empty_latex"));
  return exc;
}

namespace {
std::mutex namer_mu;
CauseNamer &cause_namer() {
  static thread::NoDestructor<CauseNamer> namer;
  return namer.get();
}
// Copies the namer under the lock and calls it after letting go, so a slow namer holds up no other
// thread and one that calls set_cause_namer does not deadlock.
std::exception_ptr named(const std::exception_ptr &exc) {
  CauseNamer namer;
  {
    std::lock_guard lock(namer_mu);
    namer = cause_namer();
  }
  return namer ? namer(exc) : exc;
}
} // namespace

void set_cause_namer(CauseNamer namer) {
  std::lock_guard lock(namer_mu);
  cause_namer() = std::move(namer);
}

// Unwraps one level of Failed, then passes the bare cause through the account, legacy and namer
// steps before friendly builds the record. The returned cause is the unwrapped error, before any
// translation, so the log shows what really happened.
Payload _error_payload(const std::exception_ptr &exc_in) {
  std::string prefix;
  json extra = json::object();
  std::exception_ptr exc = exc_in;
  try {
    std::rethrow_exception(exc_in);
  } catch (const Failed &f) {
    prefix = f.prefix;
    extra = f.extra;
    exc = f.cause;
  } catch (...) {
  }
  auto rec = userfaults::friendly(named(_translate_legacy(httpapp::_account_refusal(exc))));
  int status = 500;
  if (rec.contains("status") && rec["status"].is_number_integer())
    status = rec["status"].get<int>();
  // The status travels in the HTTP reply and in Payload, not in the body.
  rec.erase("status");
  if (!prefix.empty())
    rec["error"] = prefix + rec.value("error", "");
  // Added last, so an extra field replaces one of the same name, even the prefixed error.
  for (auto &[k, v] : extra.items())
    rec[k] = v;
  return {std::move(rec), status, exc};
}

bool is_expected_code(std::string_view code) { return contains(EXPECTED_CODES, code); }

// An HttpError, bare or directly inside a Failed, goes to _handle_http with its own status, and
// the prefix and extra fields are then dropped. Everything else falls through the empty catches to
// the JSON reply.
void _handle_any(httpapp::Call &call, const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const httpapp::HttpError &e) {
    httpapp::_handle_http(call, e.status);
    return;
  } catch (const Failed &f) {
    try {
      std::rethrow_exception(f.cause);
    } catch (const httpapp::HttpError &e) {
      httpapp::_handle_http(call, e.status);
      return;
    } catch (...) {
    }
  } catch (...) {
  }
  auto p = _error_payload(error);
  const auto &m = call.req.method;
  const auto &path = call.req.path;
  auto code = p.body.value("code", "");
  auto msg = p.body.value("error", "");
  // The code is tested before the status, so an expected code stays at debug even with a status of
  // 500 or more.
  if (is_expected_code(code))
    app_log().debug("%s %s → %s：%s", m.c_str(), path.c_str(), code.c_str(), msg.c_str());
  else if (p.status < 500)
    app_log().info("%s %s → %d %s：%s", m.c_str(), path.c_str(), p.status, code.c_str(),
                   msg.c_str());
  else
    app_log().exception(logsetup::Level::ERROR, p.cause, "%s %s 失败：%s", m.c_str(), path.c_str(),
                        msg.c_str());
  httpapp::reply_json(call.res, p.body, p.status);
}

json _json_body(const httplib::Request &req) {
  auto type = text::ascii_lower(header(req, "Content-Type"));
  // Cuts parameters off: "application/json; charset=utf-8" has its semicolon at 16 and leaves
  // "application/json". With none, find gives npos and substr keeps the whole text. Types such as
  // "application/ld+json" pass the suffix test below.
  auto semi = type.find(';');
  type = text::strip(type.substr(0, semi));
  if (type != "application/json" && !(type.rfind("application/", 0) == 0 && type.size() > 5 &&
                                      type.compare(type.size() - 5, 5, "+json") == 0))
    return json::object();
  // Refused rather than read as empty: a value this deep is never one of ours.
  if (qbl::json::deeper_than(req.body))
    throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
  auto v = qbl::json::parse_or_discarded(req.body);
  // Broken JSON and a top-level array or number read as an empty object, so handlers see missing
  // fields rather than a parse error.
  if (v.is_discarded() || !v.is_object())
    return json::object();
  return v;
}

Guard::Guard(Deps deps) : deps_(std::move(deps)) {}

double Guard::now() const {
  return deps_.clock ? deps_.clock->monotonic() : clock::real().monotonic();
}

bool Guard::_is_loopback(const httplib::Request &req) const {
  return httpapp::is_loopback_addr(req.remote_addr);
}

// The header is preferred to the query parameter. A blank header therefore yields an empty token,
// which _token_ok refuses, even when the query carries a good one.
std::string Guard::_presented_token(const httplib::Request &req) {
  // A header that is there wins even when it holds nothing (the server drops its blanks).
  if (req.has_header("X-QBL-Token"))
    return text::strip(header(req, "X-QBL-Token"));
  return req.has_param("token") ? text::strip(req.get_param_value("token")) : std::string();
}

bool Guard::_token_ok(const std::string &presented) const {
  std::string expected = deps_.pair_token ? deps_.pair_token() : std::string();
  if (expected.empty() || presented.empty())
    return false;
  // Constant time: every byte of the longer text is looked at, whatever matches.
  std::size_t n = std::max(expected.size(), presented.size());
  // Starts from the length difference, since missing bytes are read as 0 and a text with trailing
  // zero bytes would otherwise match. For lengths 3 and 4 it starts at 7, and as the loop only
  // sets bits it can never return to 0.
  unsigned diff = expected.size() ^ presented.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = i < expected.size() ? expected[i] : 0;
    unsigned char b = i < presented.size() ? presented[i] : 0;
    diff |= a ^ b;
  }
  return diff == 0;
}

// Decides from browser headers, strongest first. Any Sec-Fetch-Site other than same-origin or none
// is foreign, "same-site" included. Without an Origin the call counts as local, as programs that
// are not browsers send neither header.
bool Guard::_cross_site(const httplib::Request &req) const {
  auto site = text::ascii_lower(text::strip(header(req, "Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin" && site != "none")
    return true;
  auto origin = text::ascii_lower(text::strip(header(req, "Origin")));
  if (origin.empty())
    return false;
  int port = deps_.port ? deps_.port() : 0;
  // Port 0 means not bound yet, so no origin can be built from it and only the Host comparison
  // below can accept one.
  if (port != 0)
    for (auto h : httpapp::_LOOPBACK_HOSTS)
      if (origin == "http://" + std::string(h) + ":" + std::to_string(port))
        return false;
  auto host = text::ascii_lower(text::strip(header(req, "Host")));
  const auto name = host_name(host);
  // The Host must itself be a loopback name. Comparing Origin with Host alone would accept a
  // foreign name that resolves to this PC, since its page sends that name in both.
  if (name && contains(httpapp::_LOOPBACK_HOSTS, *name) && origin == "http://" + host)
    return false;
  return true;
}

bool Guard::_host_ok(const httplib::Request &req) const {
  auto host = text::ascii_lower(text::strip(header(req, "Host")));
  if (host.empty())
    return true; // no browser leaves it out
  const auto name = host_name(host);
  if (!name)
    return false;
  if (contains(httpapp::_LOOPBACK_HOSTS, *name) || *name == "[::ffff:127.0.0.1]")
    return true;
  // Covers this PC's browser opening the page by its LAN address. An unknown address matches
  // nothing.
  auto lan = deps_.lan_address ? deps_.lan_address() : std::string();
  return !lan.empty() && *name == lan;
}

// Access comes before replay, so a stored reply reaches only a caller who may make the request.
bool Guard::before(httpapp::Call &call) {
  if (call.route && call.route->handler == "static")
    return false;
  check_access(call);
  return replay(call);
}

// Runs as the head check and again from before, so it must stay repeatable for one request.
// Loopback callers skip the token and the mirror gate, which is why their Origin and Host are
// examined instead.
void Guard::check_access(httpapp::Call &call) {
  const auto &req = call.req;
  if (call.route && call.route->handler == "static")
    return;
  const std::string &path = req.path;
  bool safe = contains(httpapp::_SAFE_METHODS, req.method);
  bool loopback = _is_loopback(req);
  bool loopback_only = contains(httpapp::_LOOPBACK_ONLY(), path);
  // Writes through 127.0.0.1 from another site's page are refused on every route.
  if (!safe && (loopback_only || loopback) && _cross_site(req))
    throw Forbidden("这个操作只能在 Quorbel 窗口里进行", "到电脑上的 Quorbel 窗口里操作",
                    "cross_site");
  if (loopback && !_host_ok(req))
    throw Forbidden("这个操作只能在 Quorbel 窗口里进行", "到电脑上的 Quorbel 窗口里操作",
                    "cross_site");
  if (!loopback) {
    if (loopback_only)
      throw Forbidden("这个操作只能在电脑本机进行", "到电脑的 Quorbel 窗口里操作", "loopback_only");
    // Public paths skip the whole block: no token, no LAN sighting, no mirror gate.
    if (!contains(httpapp::_PUBLIC_PATHS, path)) {
      if (!_token_ok(_presented_token(req)))
        throw Unauthorized("这台设备还没有和电脑配对",
                           "在电脑上打开「扫码连接」，用平板重新扫一次");
      // Recorded before the mirror gate, so a paired tablet refused with mirror_off still counts
      // as seen.
      lan_seen_.store(now());
      if (deps_.on_lan_seen)
        deps_.on_lan_seen();
      if (httpapp::is_mirror_gated(path) && !(deps_.mirror_enabled ? deps_.mirror_enabled() : true))
        throw Forbidden("电脑上关闭了平板同屏", "在电脑的 Quorbel 窗口里打开「平板同屏」",
                        "mirror_off");
    }
  }
}

// The caller holds idem_lock_. Keys are collected first and erased at the end, because erasing
// inside the loops would invalidate their iterators.
void Guard::prune(double t) {
  std::vector<std::string> gone;
  for (const auto &[k, e] : idem_)
    if (e->done && t - e->t > _IDEMPOTENT_TTL)
      gone.push_back(k);
  // Over the bounds: the oldest finished entries go first; running ones always stay.
  if (idem_.size() - gone.size() >= IDEMPOTENT_MAX_ENTRIES || idem_bytes_ > IDEMPOTENT_MAX_BYTES) {
    std::vector<std::pair<double, std::string>> finished;
    for (const auto &[k, e] : idem_)
      if (e->done && std::find(gone.begin(), gone.end(), k) == gone.end())
        finished.emplace_back(e->t, k);
    std::sort(finished.begin(), finished.end());
    std::size_t count = idem_.size() - gone.size(), bytes = idem_bytes_;
    for (const auto &[t0, k] : finished) {
      // Stops one below the entry limit to leave room for the claim that follows: with 512 live
      // entries, one finished entry goes and 511 remain.
      if (count < IDEMPOTENT_MAX_ENTRIES && bytes <= IDEMPOTENT_MAX_BYTES)
        break;
      const auto &e = idem_[k];
      bytes -= e->resp ? e->resp->body.size() : 0;
      --count;
      gone.push_back(k);
    }
  }
  for (const auto &k : gone) {
    auto it = idem_.find(k);
    // Must subtract exactly what store added, or the byte total drifts. Erasing drops only the
    // map's share, so a repeat still waiting on the entry keeps it alive.
    idem_bytes_ -= it->second->resp ? it->second->resp->body.size() : 0;
    idem_.erase(it);
  }
}

// Returns true only when it has filled in the reply. On false the handler runs, with t_idem_key
// set if this request claimed the id.
bool Guard::replay(httpapp::Call &call) {
  const auto &req = call.req;
  // Request threads are reused, so an id left by an earlier request must not be taken for this
  // one's.
  t_idem_key.reset();
  if (req.method != "POST" || !contains(httpapp::_IDEMPOTENT_PATHS(), req.path))
    return false;
  auto id = text::strip(header(req, "X-QBL-Request-Id"));
  // The limit counts characters. Bytes are never fewer than characters, so the decoding is needed
  // only past 128 bytes: 50 Chinese characters take 150 bytes and stay whole.
  if (id.size() > REQUEST_ID_LIMIT) {
    auto cps = text::decode(id);
    if (cps.size() > REQUEST_ID_LIMIT)
      id = text::encode(std::u32string_view(cps).substr(0, REQUEST_ID_LIMIT));
  }
  if (id.empty())
    return false;
  // Keyed by the id alone: a tablet that resends over another link (the relay or the cable
  // after Wi-Fi) is the same request. Ids are random per tap, so no caller meets another's.
  const std::string &key = id;
  std::shared_ptr<Entry> entry;
  std::unique_lock lock(idem_lock_);
  prune(now());
  auto it = idem_.find(key);
  if (it == idem_.end()) {
    // prune has already dropped finished entries to get under the limit, so a full map here holds
    // only running ones. No id is claimed, and store and release then do nothing.
    if (idem_.size() >= IDEMPOTENT_MAX_ENTRIES)
      return false; // full of running writes: this one runs unguarded rather than not at all
    auto e = std::make_shared<Entry>();
    e->t = now();
    idem_.emplace(key, e);
    t_idem_key = key;
    return false;
  }
  // The shared pointer is needed because the wait lets go of the lock, and prune may erase the
  // entry from the map meanwhile.
  entry = it->second;
  entry->cv.wait_for(lock, std::chrono::duration<double>(deps_.idempotent_wait),
                     [&] { return entry->done; });
  // Tests resp, not done: it is empty after a timeout, but also when the first run ended without a
  // reply that could be stored.
  if (!entry->resp)
    throw Busy("同一个请求还在处理中", "等它做完再点", "duplicate_in_flight");
  // Copied under the lock, so the response is filled in without holding up other requests.
  auto stored = *entry->resp;
  lock.unlock();
  call.res.status = stored.status;
  call.res.set_content(stored.body, stored.content_type);
  call.res.set_header("X-QBL-Replayed", "1");
  return true;
}

void Guard::store(httpapp::Call &call) {
  auto key = std::move(t_idem_key);
  // Moving from an optional leaves it engaged, so it needs the reset. With the id gone, the later
  // release finds nothing to do.
  t_idem_key.reset();
  if (!key)
    return;
  std::lock_guard lock(idem_lock_);
  auto it = idem_.find(*key);
  if (it == idem_.end())
    return;
  auto &e = *it->second;
  auto type = call.res.get_header_value("Content-Type");
  type = text::strip(type.substr(0, type.find(';')));
  // Only plain JSON is kept. A reply with a content provider produces its bytes while sending, so
  // there is no finished body to copy.
  if (type == "application/json" && !call.res.content_provider_) {
    e.resp = StoredReply{call.res.body, call.res.status, type};
    idem_bytes_ += call.res.body.size();
  }
  // The 60 seconds count from the end of the run, not from the claim, so a long write is not
  // forgotten as soon as it ends.
  e.t = now();
  e.done = true;
  e.cv.notify_all();
}

// Acts only when store has not taken the id, for instance after a failure on the way. Without it
// the entry would stay running forever, since prune never removes those, and repeats would wait
// out their full time.
void Guard::release(httpapp::Call &) {
  auto key = std::move(t_idem_key);
  t_idem_key.reset();
  if (!key)
    return;
  std::lock_guard lock(idem_lock_);
  auto it = idem_.find(*key);
  if (it != idem_.end()) {
    it->second->done = true;
    it->second->cv.notify_all();
  }
}

// Includes finished entries past their time, since prune runs only when a request with an id
// arrives.
std::size_t Guard::idempotent_entries() const {
  std::lock_guard lock(idem_lock_);
  return idem_.size();
}

// Accepts loosely typed settings: 0, null, an empty text and an empty list or object mean off. Any
// other number or text means on, whatever the text says.
bool _mirror_enabled() {
  auto s = config::load();
  if (!s.contains("mirror_enabled"))
    return true;
  const auto &v = s["mirror_enabled"];
  if (v.is_boolean())
    return v.get<bool>();
  if (v.is_number())
    return v.get<double>() != 0;
  if (v.is_string())
    return !v.get<std::string>().empty();
  return !v.is_null() && !v.empty();
}

// The arguments count only on the first call, which builds the guard. Later calls return the same
// one and ignore theirs.
Guard &process_guard(std::function<int()> port, std::function<void()> on_lan_seen,
                     std::function<std::string()> lan_address) {
  // Every request goes through it, also one that finishes while the process exits.
  static thread::NoDestructor<Guard> guard([&] {
    Deps d;
    d.pair_token = [] { return config::pair_token(); };
    d.mirror_enabled = _mirror_enabled;
    d.port = std::move(port);
    d.on_lan_seen = std::move(on_lan_seen);
    d.lan_address = std::move(lan_address);
    return d;
  }());
  return guard.get();
}

// The hooks keep a reference to the guard, so it must outlive the App's last request. store has to
// run before release, which would otherwise consume the id and leave nothing to replay.
void install(httpapp::App &app, Guard &guard) {
  app.set_before([&guard](httpapp::Call &c) { return guard.before(c); });
  app.set_head_check([&guard](httpapp::Call &c) { guard.check_access(c); });
  app.set_after([&guard](httpapp::Call &c) { guard.store(c); });
  app.set_teardown([&guard](httpapp::Call &c) { guard.release(c); });
  app.set_http_error_handler(httpapp::_handle_http);
  app.set_any_error_handler(_handle_any);
}

} // namespace qbl::apiguard
