/*
 * Sends formula images to the hosted recognition service and turns each failure it handles into an
 * error carrying a user-facing message, a hint, a code and a status. A recognition passes the size
 * check, then waits for a slot in a sliding-window rate limit shared by the process's threads, and
 * only then goes out over HTTP. The reply comes back as the service's JSON object or is mapped
 * through one table of codes and texts. The version and the clock are process-wide state that
 * other code may set beforehand; without that, "0.0.0" and the real clock apply.
 */
#include "recognition/hostedapi.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::hostedapi {
namespace {

struct TextRow {
  std::string_view code, message, hint;
  int status;
};

constexpr TextRow TEXT[] = {
    {"bad_input", "在线识别收到的内容不对", "重新写一次再试", 400},
    {"rate_limited", "在线识别用得太快了", "等一分钟再试", 429},
    {"client_too_old", "电脑端版本太旧，在线识别用不了", "到官网下载新版本", 426},
    {"upstream_failed", "在线识别这次没成功", "稍后再试", 502},
    {"not_configured", "在线识别服务还没准备好", "稍后再试", 503},
    {"official_offline", "连不上在线识别服务器", "检查网络后再试", 503},
    {"official_timeout", "在线识别服务器太久没有回应", "检查网络后再试", 503},
    {"official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502},
};
// Supplies text and status for codes the table lacks. Its empty code is not used: the error keeps
// the code it was raised with.
constexpr TextRow FALLBACK = {"", "在线识别服务出了问题", "稍后再试", 502};

// The result points into the static table, so it stays valid; nullptr means an unknown code, which
// callers must handle.
const TextRow *row_of(std::string_view code) {
  for (const TextRow &r : TEXT)
    if (r.code == code)
      return &r;
  return nullptr;
}

logsetup::Logger &log() { return logsetup::get("qbl.official"); }

// Written once while the application core loads, read without a lock.
std::mutex version_mu;
// Recognitions read these until the process has ended.
thread::NoDestructor<std::string> app_version_slot("0.0.0");
std::string &APP_VERSION = app_version_slot.get();

std::mutex _rate_lock;
thread::NoDestructor<std::deque<double>> rate_sent;
std::deque<double> &_rate_sent = rate_sent.get();
// Null stands for the real clock.
std::atomic<clock::Clock *> _clock{nullptr};

clock::Clock &clk() {
  clock::Clock *c = _clock.load();
  return c ? *c : clock::real();
}

using text::strip;

// These names go only into the log. Timeouts and oversized replies are handled in _call before it
// asks for a name.
const char *kind_name(errors::HttpClientError::Kind k) {
  using K = errors::HttpClientError::Kind;
  switch (k) {
  case K::Proxy:
    return "ProxyError";
  case K::Timeout:
    return "Timeout";
  case K::ConnectTimeout:
    return "ConnectTimeout";
  case K::ReadTimeout:
    return "ReadTimeout";
  case K::Tls:
    return "SSLError";
  case K::TooLarge:
  case K::Other:
    break;
  }
  return "ConnectionError";
}

// Lets a reply carry a non-string where text is expected: the number 12 becomes "12", and null
// becomes empty.
std::string text_of(const json::Json &v) {
  if (v.is_null())
    return "";
  if (v.is_string())
    return v.get<std::string>();
  return json::dumps(v);
}

} // namespace

// Anything but an object is replaced by an empty object, so code reading data can rely on its
// type.
OfficialError::OfficialError(std::string message, std::string hint, std::optional<std::string> code,
                             std::optional<int> status, json::Json data_)
    : UserFacingError(std::move(message), std::move(hint), std::move(code), status),
      data(data_.is_object() ? std::move(data_) : json::Json::object()) {}

void set_app_version(std::string_view version) {
  std::lock_guard g(version_mu);
  APP_VERSION = version.empty() ? "0.0.0" : std::string(version);
}

std::string app_version() {
  std::lock_guard g(version_mu);
  return APP_VERSION;
}

std::string platform_tag() {
#ifdef _WIN32
  return "win";
#else
  utsname u{};
  // Linux, other systems and a failed uname all end as "other"; on Darwin, any machine but arm64
  // counts as "mac-intel".
  if (uname(&u) == 0 && std::string_view(u.sysname) == "Darwin")
    return std::string_view(u.machine) == "arm64" ? "mac-arm" : "mac-intel";
  return "other";
#endif
}

std::string client_header() { return platform_tag() + "/" + app_version(); }

// The environment variable wins over the configuration, which wins over the built-in default. A
// blank value counts as unset, and the configuration is loaded anew on each call that gets that
// far.
std::string base_url() {
  const char *env = std::getenv(ENV_BASE);
  std::string base = strip(env ? env : "");
  if (base.empty()) {
    json::Json cfg = config::load();
    const json::Json &v = cfg.contains("official_base") ? cfg["official_base"] : json::Json();
    base = strip(v.is_string() ? v.get<std::string>() : "");
  }
  if (base.empty())
    base = DEFAULT_BASE;
  // Paths passed to _call start with a slash, so one left here would be doubled.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

// Empty message or hint and a zero status mean "take it from the code's row". With "rate_limited"
// alone, the result has that row's texts and 429.
OfficialError _error(const std::string &code, const std::string &message, const std::string &hint,
                     json::Json data, int status) {
  const TextRow *row = row_of(code);
  if (!row)
    row = &FALLBACK;
  return OfficialError(message.empty() ? std::string(row->message) : message,
                       hint.empty() ? std::string(row->hint) : hint, code,
                       status ? status : row->status, std::move(data));
}

json::Json _call(const std::string &method, const std::string &path, Timeout timeout,
                 const std::vector<http::Part> &parts) {
  http::Request req;
  req.method = method;
  req.url = base_url() + path;
  req.headers = {{"X-QBL-Client", client_header()}, {"Accept", "application/json"}};
  req.parts = parts;
  // The whole reply within the time to connect and to read, however slowly it trickles.
  req.timeouts = {timeout.connect, timeout.read, timeout.connect + timeout.read};
  req.max_body = MAX_REPLY_BYTES;
  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const errors::HttpClientError &e) {
    using K = errors::HttpClientError::Kind;
    // The transport error stays nested inside the one thrown, so the cause can still be unwrapped.
    if (e.kind == K::Timeout || e.kind == K::ConnectTimeout || e.kind == K::ReadTimeout)
      std::throw_with_nested(_error("official_timeout"));
    if (e.kind == K::TooLarge) { // no reply object of the service's is that long
      log().warning("在线识别服务器回的不是 JSON（HTTP %ld，%s）", e.status, path.c_str());
      json::Json data = json::Json::object();
      data["http_status"] = e.status;
      std::throw_with_nested(_error("official_bad_reply", "", "", data));
    }
    log().info("在线识别服务器连不上：%s", kind_name(e.kind));
    std::throw_with_nested(_error("official_offline"));
  }
  json::Json obj;
  try {
    obj = json::parse(resp.body);
  } catch (const std::exception &) {
    // Unparsable bodies then share the path of valid JSON that is not an object, whatever the HTTP
    // status was.
    obj = nullptr;
  }
  if (!obj.is_object()) {
    log().warning("在线识别服务器回的不是 JSON（HTTP %ld，%s）", resp.status, path.c_str());
    json::Json data = json::Json::object();
    data["http_status"] = resp.status;
    throw _error("official_bad_reply", "", "", data);
  }
  // Success needs both an HTTP status below 400 and a truthy "ok"; a 200 with "ok" false is
  // treated as a refusal.
  if (resp.status < 400 && obj.contains("ok") && json::truthy(obj["ok"]))
    return obj;
  std::string code = obj.contains("code") && json::truthy(obj["code"]) ? text_of(obj["code"]) : "";
  // Without a code from the service, HTTP 500 and above blames the server and everything below
  // becomes "bad_input", even a 200.
  if (code.empty())
    code = resp.status >= 500 ? "official_bad_reply" : "bad_input";
  // The reply's remaining fields travel with the error as its data.
  json::Json extra = json::Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() != "ok" && it.key() != "code" && it.key() != "error" && it.key() != "hint")
      extra[it.key()] = it.value();
  log().info("在线识别服务器拒绝了 %s：HTTP %ld，%s", path.c_str(), resp.status, code.c_str());
  // A known code takes its table status over the HTTP one. An unknown code keeps an HTTP status
  // from 400 to 599, so 418 stays 418, while 200 becomes 502.
  int status = 502;
  if (const TextRow *row = row_of(code))
    status = row->status;
  else if (resp.status >= 400 && resp.status <= 599)
    status = int(resp.status);
  auto field = [&](const char *k) {
    return obj.contains(k) && json::truthy(obj[k]) ? text_of(obj[k]) : std::string();
  };
  throw _error(code, field("error"), field("hint"), extra, status);
}

// Blocks until fewer than RATE_LIMIT sends lie within the last RATE_WINDOW, then records this one.
// The slot stays used even if the request later fails.
void _take_slot() {
  clock::Clock &c = clk();
  const double deadline = c.monotonic() + RATE_MAX_WAIT;
  for (;;) {
    double now, wait;
    {
      std::lock_guard g(_rate_lock);
      // Reading the time under the lock keeps the queue in time order, so the front is the oldest
      // send.
      now = c.monotonic();
      while (!_rate_sent.empty() && now - _rate_sent.front() >= RATE_WINDOW)
        _rate_sent.pop_front();
      if (int(_rate_sent.size()) < RATE_LIMIT) {
        _rate_sent.push_back(now);
        return;
      }
      // Time until the oldest send leaves the window, plus a small margin: if it was 20 seconds
      // ago, RATE_WINDOW - 20 + 0.05.
      wait = RATE_WINDOW - (now - _rate_sent.front()) + 0.05;
    }
    // Gives up at once when the slot would come too late, instead of sleeping until the deadline
    // first.
    if (now + wait > deadline) {
      log().info("在线识别本机排队太久（1 分钟内已发 %d 次），这次不发", RATE_LIMIT);
      throw _error("rate_limited");
    }
    // Sleeps outside the lock in steps of at most one second, then checks again, since another
    // thread may have taken the freed slot.
    c.sleep(std::min(wait, 1.0));
  }
}

void reset_rate_limit() {
  std::lock_guard g(_rate_lock);
  _rate_sent.clear();
}

// Keeps only the address, so the clock must outlive its use here.
void set_clock(clock::Clock &c) { _clock = &c; }

json::Json recognize(std::string_view image_bytes, std::string_view mimetype) {
  // Checked before a slot is taken, so an oversized image does not count against the limit.
  if (image_bytes.size() > MAX_IMAGE_BYTES)
    throw userfaults::BadInput("图片太大，在线识别收不了", "框小一点再试", "bad_image");
  const std::string filename = std::string("formula.") + (mimetype == "image/jpeg" ? "jpg" : "png");
  _take_slot();
  // The two limits add up to 58 for the whole exchange; the wait for a slot comes on top.
  return _call("POST", "/api/v1/recognize", {8, 50},
               {{"image", std::string(image_bytes), filename, std::string(mimetype)}});
}

} // namespace qbl::hostedapi
