#include "links/tunnelpeer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "support/base64.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/http.h"
#include "support/json.h"
#include "support/memaccount.h"
#include "support/numbers.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::tunnelpeer {
namespace {

const logsetup::Logger &log() { return logsetup::get("qbl.relay"); }

const regex::Regex &room_re() {
  // Built on first use and then shared; C++ makes the initialisation of a local static
  // thread-safe.
  static const regex::Regex re(ROOM_RE);
  return re;
}
const regex::Regex &pc_key_re() {
  static const regex::Regex re(PC_KEY_RE);
  return re;
}

struct LocalTimeout {
  std::string_view kind;
  double seconds;
};
// Seconds per kind of task. The three photo tasks share the "photo" entry, and a kind that is not
// listed makes LOCAL_TIMEOUTS throw.
constexpr LocalTimeout _LOCAL_TIMEOUTS[] = {
    {"mobile_action", 150}, {"text_action", 60}, {"info", 10}, {"photo", 145}};

// Empty pieces are dropped, so "/a//r/x/" gives a, r, x. That is why doubled and trailing slashes
// do not matter to validation.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The last segment of a path ".../r/<room>", if the path has that form.
std::optional<std::string> room_of(const url::Parts &p) {
  // The "r" must match in lower case and stand directly before the last segment, so "/r/room/more"
  // and "/R/room" have no room.
  const std::vector<std::string> segs = segments(p.path);
  if (segs.size() < 2 || segs[segs.size() - 2] != "r")
    return std::nullopt;
  return segs.back();
}

// The URL parser refuses an authority with an unbalanced bracket.
url::Parts parse_address(std::string_view address) {
  url::Parts p = url::parse(address);
  const bool open = p.netloc.find('[') != std::string::npos;
  const bool close = p.netloc.find(']') != std::string::npos;
  // Compares only whether each kind of bracket occurs: "[::1" has one without the other and is
  // refused.
  if (open != close)
    throw errors::BadValueError("Invalid IPv6 URL");
  return p;
}

using thread::Event;

// The poll context of one run of the relay thread. The HTTP client keeps no sessions; it
// follows the environment's proxy for the relay and never uses one for 127.0.0.1.
struct Ctx {
  int port = 0;
  Readiness ready;
  // Failures in a row. It drives the backoff and decides between a warning and a debug line; a
  // good poll, a new address or a cleared one sets it back to 0.
  long long fails = 0;
  // The public address last logged, or "<invalid>" after a bad one; empty until the first round
  // with an address. It keeps the same message from being logged in each round.
  std::optional<std::string> last_public;
};

// status_lock guards the status, thread_lock the thread and its context, hooks_mu the hooks. The
// two events are used without these locks.
struct Module {
  std::mutex status_lock;
  RelayStatus status;
  std::mutex thread_lock;
  std::shared_ptr<thread::Daemon> thread;
  std::shared_ptr<Ctx> ctx;
  // stop stays set until the next start or reset, while wake is cleared after each wait. A wake
  // that comes during a round is therefore kept and makes the next wait end at once.
  Event stop, wake;
  std::mutex hooks_mu;
  Hooks hooks;
};

double wall_now(const Hooks &h) { return h.wall ? h.wall() : clock::real().wall(); }

// Never destroyed: the relay thread is a daemon that may still run while the process exits.
Module &mod() {
  static Module *const m = [] {
    auto *made = new Module;
    // Reads the real clock directly: going through hooks() would call mod() again while this
    // static is still being initialised.
    made->status = RelayStatus{STATE_OFF, "未配置中继地址", "", clock::real().wall()};
    return made;
  }();
  return *m;
}

// Returns a copy, so a hook is called without the lock held and may be replaced meanwhile.
Hooks hooks() {
  std::lock_guard lock(mod().hooks_mu);
  return mod().hooks;
}

} // namespace

double LOCAL_TIMEOUTS(std::string_view kind) {
  for (const LocalTimeout &t : _LOCAL_TIMEOUTS)
    if (t.kind == kind)
      return t.seconds;
  throw errors::KeyMissingError(std::string(kind));
}

std::string mask_room(std::optional<std::string_view> room) {
  // Decoded first, so that the cut falls between characters and not inside a multi-byte one.
  const std::u32string cps = text::decode(room.value_or(""));
  if (cps.empty())
    return "";
  if (cps.size() <= 4)
    return "****";
  return text::encode(cps.substr(0, 4)) + "****";
}

// The fragment takes precedence even when its value is empty: "?pc_key=K#pc=" gives no key.
// Otherwise the first "pc_key" of the query counts and later ones are ignored.
std::string _extract_pc_key(const url::Parts &parsed) {
  if (parsed.fragment.rfind("pc=", 0) == 0)
    return text::strip(parsed.fragment.substr(3));
  for (const auto &[name, value] : url::parse_form(parsed.query))
    if (name == "pc_key")
      return text::strip(value);
  return "";
}

namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A value, and when it holds other characters too, each run of them as long as a room: what a
// relay that read the value another way would take for the secret.
void add_held(std::vector<std::string> &to, std::string_view value) {
  // Skips empty values and those already listed, so each secret appears once, in the order found.
  const auto add = [&to](std::string v) {
    if (!v.empty() && std::find(to.begin(), to.end(), v) == to.end())
      to.push_back(std::move(v));
  };
  const std::string whole = text::strip(value);
  add(whole);
  constexpr std::size_t MIN_RUN = 8;
  // For "abcdefgh+ijklmnopq" the list gets the whole value, then "abcdefgh" and "ijklmnopq". A run
  // that makes up the entire value is not added again.
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = at;
    while (end < whole.size() && key_char(whole[end]))
      ++end;
    if (end - at >= MIN_RUN && end - at < whole.size())
      add(whole.substr(at, end - at));
    at = end + 1;
  }
}

} // namespace

HeldSecrets held_secrets(std::string_view address) {
  HeldSecrets held;
  // Parsed without the bracket check of parse_address, so an address refused there does not fail
  // here for that reason.
  const url::Parts p = url::parse(text::strip(address));
  // The relay's room is the last segment after "r"; an address it refuses may hold one after
  // any "r" (in either case), or spelled with encoded slashes: each is taken for a room.
  std::string path = p.path + (p.params.empty() ? "" : ";" + p.params);
  // Looks at the path as written, then decoded once and twice. "/r%252Fabcdefgh" turns into
  // "/r%2Fabcdefgh" and then "/r/abcdefgh", where the room shows up. It ends early once decoding
  // changes nothing.
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::string> segs = segments(path);
    for (std::size_t i = 0; i + 1 < segs.size(); ++i)
      if (segs[i] == "r" || segs[i] == "R")
        add_held(held.rooms, segs[i + 1]);
    std::string decoded = url::unquote(path);
    if (decoded == path)
      break;
    path = std::move(decoded);
  }
  // Every key of the address: the fragment's "pc=" and each "pc_key" of the query (or of the
  // fragment), whatever the case of the name, however often it is repeated.
  if (text::ascii_lower(p.fragment.substr(0, 3)) == "pc=")
    add_held(held.pc_keys, p.fragment.substr(3));
  for (const std::string *part : {&p.query, &p.fragment})
    for (const auto &[name, value] : url::parse_form(*part)) {
      const std::string n = text::ascii_lower(text::strip(name));
      if (n == "pc_key" || n == "pc")
        add_held(held.pc_keys, value);
    }
  return held;
}

// An empty reason means that the parsed parts and the room are set; with a reason they are not.
// The key may be missing or malformed even on success, as validate_url checks it. An unbalanced
// bracket throws BadValueError instead.
SplitResult _split(std::string_view address) {
  const url::Parts p = parse_address(text::strip(address));
  if (p.scheme != "https")
    return {std::nullopt, "", "", "中继地址必须以 https:// 开头（不接受 http://）"};
  if (p.netloc.empty())
    return {std::nullopt, "", "", "中继地址缺少域名"};
  // Only a host and a port: the authority goes into the public address the tablets open.
  if (!url::strict_host(p.netloc))
    return {std::nullopt, "", "", "中继地址的域名格式不对"};
  const std::optional<std::string> room = room_of(p);
  if (!room)
    return {std::nullopt, "", "", std::string("中继地址格式不对，") + _FORMAT_HINT};
  return {p, *room, _extract_pc_key(p), ""};
}

// The room is tested before the key, and a missing key before a malformed one, so the user hears
// about one problem at a time in a fixed order.
std::pair<bool, std::string> validate_url(std::string_view address) {
  if (text::is_blank(address))
    return {true, ""};
  const SplitResult s = _split(address);
  if (!s.reason.empty())
    return {false, s.reason};
  if (!room_re().fullmatch(s.room))
    return {false, "房间码只能是 8～80 位字母、数字、-、_"};
  if (s.pc_key.empty())
    return {false, "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）"};
  if (!pc_key_re().fullmatch(s.pc_key))
    return {false, "电脑端密钥只能是 16～128 位字母、数字、-、_"};
  return {true, ""};
}

std::optional<RelayTarget> parse_relay_url(std::string_view address) {
  if (text::is_blank(address) || !validate_url(address).first)
    return std::nullopt;
  const SplitResult s = _split(address);
  const std::vector<std::string> segs = segments(s.parsed->path);
  std::string prefix;
  // Takes the segments before the last two: quorbel, r, room gives "/quorbel", and r, room gives
  // an empty prefix. The API root and the public address both hang under it.
  for (size_t i = 0; i + 2 < segs.size(); ++i)
    prefix += "/" + segs[i];
  const std::string base = s.parsed->scheme + "://" + s.parsed->netloc + prefix;
  std::string api_root = base + "/api/pc";
  while (!api_root.empty() && api_root.back() == '/')
    api_root.pop_back();
  return RelayTarget{base + "/r/" + s.room, api_root, s.room, s.pc_key, s.parsed->netloc};
}

std::string public_url(std::string_view address) {
  const std::string trimmed = text::strip(address);
  if (trimmed.empty())
    return "";
  url::Parts p = parse_address(trimmed);
  // Names in the order of first appearance, each with all its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  // Holds positions rather than pointers, because the vector moves its entries as it grows.
  std::unordered_map<std::string, std::size_t> place; // a name's entry in grouped
  for (auto &[name, value] : url::parse_form(p.query)) {
    if (name == "pc_key")
      continue;
    const auto [it, added] = place.try_emplace(name, grouped.size());
    if (added)
      grouped.push_back({name, {}});
    grouped[it->second].second.push_back(std::move(value));
  }
  url::Fields fields;
  for (const auto &[name, values] : grouped)
    for (const std::string &v : values)
      fields.emplace_back(name, v);
  p.query = url::form_encode(fields);
  // The entire fragment goes, whatever it holds, since that is where the key normally stands.
  p.fragment.clear();
  while (!p.path.empty() && p.path.back() == '/')
    p.path.pop_back();
  return url::unparse(p);
}

json::Json RelayStatus::to_json() const {
  return json::Json{
      {"state", state}, {"detail", detail}, {"room_masked", room_masked}, {"since", since}};
}

void _set(const std::string &state, const std::string &detail,
          std::optional<std::string> room_masked) {
  // The clock is read before the status lock is taken, so a clock hook does not run while the
  // status is locked.
  const double now = wall_now(hooks());
  std::lock_guard lock(mod().status_lock);
  RelayStatus &s = mod().status;
  // Compared before the state is overwritten: "since" tells when the present state began, and a
  // new detail text does not move it.
  if (state != s.state)
    s.since = now;
  s.state = state;
  s.detail = detail;
  // No value keeps the room shown so far, while an empty text clears it.
  if (room_masked)
    s.room_masked = *room_masked;
}

RelayStatus status() {
  std::lock_guard lock(mod().status_lock);
  return mod().status;
}

double _backoff(long long fails, const std::function<double()> &rng) {
  const long long n = std::max<long long>(fails, 1);
  // 5 * 2^(n-1) passes 60 from n = 5 on; no power is taken beyond that.
  const double base =
      n >= 5 ? BACKOFF_MAX : std::min<double>(BACKOFF_MIN * (1LL << (n - 1)), BACKOFF_MAX);
  double r;
  if (rng) {
    r = rng();
  } else {
    // One generator per thread, so callers need no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  // Spreads the wait from 0.8 to 1.2 times the base, so a base of 20 gives 16 to 24 seconds and
  // clients that failed together do not all return together.
  return base * (0.8 + 0.4 * r);
}

// Settings that cannot be read are logged and then look the same as no address, so the loop goes
// idle and tries again later instead of ending.
std::string _current_relay_url() {
  try {
    const json::Json settings = config::load();
    if (!settings.is_object())
      throw errors::BadValueError("settings are not a map");
    if (!settings.contains("relay_url"))
      return "";
    const json::Json &v = settings["relay_url"];
    // Null, false, 0 and empty values count as "not set". Another value that is not text is an
    // error and gets logged.
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
        (v.is_string() && v.get<std::string>().empty()) ||
        ((v.is_array() || v.is_object()) && v.empty()))
      return "";
    if (!v.is_string())
      throw errors::BadValueError("relay_url is not text");
    return text::strip(v.get<std::string>());
  } catch (const errors::OsError &e) {
    log().warning("读取配置失败：%s", e.what());
  } catch (const errors::BadValueError &e) {
    log().warning("读取配置失败：%s", e.what());
  } catch (const nlohmann::json::exception &e) {
    log().warning("读取配置失败：%s", e.what());
  }
  return "";
}

std::string _local_api(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

namespace {

// Python-like emptiness of a JSON value: null, "", 0, false, [] and {}.
bool empty_value(const json::Json &v) {
  if (v.is_null())
    return true;
  if (v.is_string())
    return v.get_ref<const std::string &>().empty();
  if (v.is_boolean())
    return !v.get<bool>();
  // Compared as a floating-point number, so 0 and 0.0 are both empty.
  if (v.is_number())
    return v.get<double>() == 0;
  if (v.is_array() || v.is_object())
    return v.empty();
  return false;
}

// Text comes back without quotes, the number 7 as "7", and other values as their JSON form.
std::string text_of(const json::Json &v) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned())
    return v.dump();
  if (v.is_number_float())
    return json::float_repr(v.get<double>());
  return v.dump();
}

// The pointer leads into the given object and must not outlive it. Null means that the member is
// missing or that the value is no object, so callers need not test for that first.
const json::Json *member(const json::Json &obj, const char *name) {
  if (!obj.is_object())
    return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The image of a task. Base64 text with stray characters skipped; a value that is present but
// not text is refused like broken Base64, so the tablet gets an answer for it.
std::string image_bytes(const json::Json &task) {
  const json::Json *v = member(task, "image_b64");
  // A missing or empty value gives an empty image, not an error; that includes 0 and false.
  if (!v || empty_value(*v))
    return "";
  if (!v->is_string())
    throw errors::BadValueError("image_b64 is not Base64 text");
  return base64::decode_lenient(v->get_ref<const std::string &>());
}

std::string boxes_text(const json::Json &task) {
  const json::Json *v = member(task, "boxes");
  if (!v || empty_value(*v))
    return "[]";
  // Text is passed on as it stands, on the assumption that it is JSON already; serialising it
  // would wrap it in quotes.
  if (v->is_string())
    return v->get<std::string>();
  return json::dumps(*v);
}

std::string first_chars(const std::string &body, size_t n) {
  // Counts characters rather than bytes, so the cut cannot leave half a UTF-8 sequence.
  const std::u32string cps = text::decode(body);
  return text::encode(std::u32string_view(cps).substr(0, n));
}

double local_timeout(std::string_view kind) {
  const Hooks h = hooks();
  return h.local_timeout ? *h.local_timeout : LOCAL_TIMEOUTS(kind);
}

// The whole reply within the time to connect and to read: a relay that trickles its answer
// past that has not answered in time.
http::Timeouts as_http(Timeouts t) { return http::Timeouts{t.connect, t.read, t.connect + t.read}; }

std::string remote(const std::string &url) {
  const Hooks h = hooks();
  return h.remote_url ? h.remote_url(url) : url;
}

// The local request of one task; nullopt for an unknown type.
std::optional<http::Request> local_request(int port, const std::string &type,
                                           const json::Json &task) {
  const json::Json *action = member(task, "action");
  // The default applies to a missing member; an explicit null is kept and passed on.
  const json::Json action_value = action ? *action : json::Json("recognize");
  http::Request r;
  r.method = "POST";
  // Names the entry of the timeout table. A new task type must either use an existing kind or add
  // one, or the lookup at the end throws.
  std::string kind = type;
  if (type == "mobile_action") {
    r.url = _local_api(port, "/api/mobile_action");
    // May throw BadValueError for a bad image, which _execute_task turns into a failure result
    // before anything has been sent.
    const std::string image = image_bytes(task);
    r.parts = {{"action", text_of(action_value), "", ""},
               {"image", image, "formula.png", "image/png"}};
  } else if (type == "text_action") {
    r.url = _local_api(port, "/api/text_action");
    const json::Json *latex = member(task, "latex");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json::dumps(
        json::Json{{"action", action_value}, {"latex", latex ? *latex : json::Json("")}});
  } else if (type == "info") {
    r.method = "GET";
    r.url = _local_api(port, "/api/info");
  } else if (type == "photo_detect") {
    kind = "photo";
    r.url = _local_api(port, "/api/photo/detect");
    r.parts = {{"image", image_bytes(task), "photo.jpg", "image/jpeg"}};
  } else if (type == "photo_recognize") {
    kind = "photo";
    r.url = _local_api(port, "/api/photo/recognize");
    const std::string image = image_bytes(task);
    r.parts = {{"boxes", boxes_text(task), "", ""}, {"image", image, "photo.jpg", "image/jpeg"}};
  } else if (type == "shotplace") {
    kind = "photo";
    r.url = _local_api(port, "/api/photo/insert");
    const json::Json *body = member(task, "body");
    r.headers = {{"Content-Type", "application/json"}};
    // A body that is missing or no object is replaced by {}, so the local route receives an object
    // in any case.
    r.body = json::dumps(body && body->is_object() ? *body : json::Json::object());
  } else {
    // Leaves before the timeout lookup, which would throw for a type it does not know.
    return std::nullopt;
  }
  const double t = local_timeout(kind);
  r.timeouts = http::Timeouts{t, t, t};
  return r;
}

// A JSON object is passed through, other JSON becomes a fixed error, and text that is not JSON
// becomes the error message itself, shortened.
json::Json local_result(const http::Response &resp) {
  const json::Json parsed = json::parse_or_discarded(resp.body);
  if (parsed.is_discarded())
    return json::Json{
        {"ok", false}, {"error", first_chars(resp.body, 1000)}, {"status_code", resp.status}};
  if (!parsed.is_object())
    return json::Json{
        {"ok", false}, {"error", "电脑端返回了意外的内容"}, {"status_code", resp.status}};
  json::Json out = parsed;
  // The local API may state its own code, which then takes precedence over the HTTP status.
  if (!out.contains("status_code"))
    out["status_code"] = resp.status;
  return out;
}

// Both callers use this inside a catch handler, while the exception is still the current one.
std::string friendly_error_text() { return userfaults::friendly().value("error", std::string()); }

} // namespace

// Client, value and system errors become a result with a readable message, so the tablet gets an
// answer. Other exceptions leave the function and end the round in loop().
json::Json _execute_task(int port, const json::Json &task) {
  const json::Json *type_v = member(task, "type");
  const std::string type = type_v && type_v->is_string() ? type_v->get<std::string>() : "";
  // Keeps the exception beyond its handler, so that the three handlers can share the logging and
  // the conversion below.
  std::exception_ptr failure;
  try {
    const std::optional<http::Request> request = local_request(port, type, task);
    if (!request)
      return json::Json{{"ok", false},
                        {"error", "电脑端不认识这种中继任务"},
                        {"hint", "更新电脑端和平板 App 到匹配的版本"},
                        {"code", "bad_input"}};
    return local_result(http::send(*request));
  } catch (const errors::HttpClientError &) {
    failure = std::current_exception();
  } catch (const errors::BadValueError &) {
    failure = std::current_exception();
  } catch (const errors::OsError &) {
    failure = std::current_exception();
  }
  log().warning("执行中继任务失败（%s）：%s", type.c_str(), errors::what_of(failure).c_str());
  return userfaults::friendly(failure);
}

std::string _server_error_text(std::string_view body) {
  const json::Json v = json::parse_or_discarded(body);
  if (v.is_discarded() || !v.is_object())
    return "";
  const json::Json *err = member(v, "error");
  if (!err || empty_value(*err))
    return "";
  return text_of(*err);
}

namespace {

// Makes one attempt. False covers both a failed request and a status other than 200, even another
// 2xx such as 201; the caller shows that in the status and moves on.
bool post_result(const RelayTarget &target, const std::string &task_id, const json::Json &result) {
  const Hooks h = hooks();
  const json::Json body{
      {"room", target.room}, {"id", task_id}, {"result", result}, {"pc_key", target.pc_key}};
  http::Response resp;
  try {
    resp =
        http::post_json(remote(target.api_root + "/result"), body, {{PC_KEY_HEADER, target.pc_key}},
                        as_http(h.result_timeout.value_or(RESULT_TIMEOUT)), MAX_RESULT_REPLY);
  } catch (const errors::HttpClientError &) {
    log().warning("回传结果失败：%s", friendly_error_text().c_str());
    return false;
  }
  if (resp.status != 200) {
    log().warning("回传结果被拒绝：HTTP %ld", resp.status);
    return false;
  }
  return true;
}

std::string with_retry(const std::string &lead, double wait) {
  return lead + "（" + std::to_string(static_cast<long long>(numbers::round_half_even(wait))) +
         " 秒后重试）";
}

double fail(Ctx &ctx, const std::string &reason, const std::string &room_masked) {
  // Counted before the backoff is computed, so the first failure is number 1 with a base of 5
  // seconds. The wait is returned, not slept here, and passes through step() to loop().
  ++ctx.fails;
  const double wait = _backoff(ctx.fails, hooks().rng);
  _set(STATE_ERROR, with_retry(reason, wait), room_masked);
  // Every round shows "connecting" while it polls, so the run of failures is counted instead
  // of read from the state: one warning, then debug lines.
  if (ctx.fails == 1)
    log().warning("中继连接失败：%s", reason.c_str());
  else
    log().debug("中继连接仍失败（第 %lld 次）：%s", ctx.fails, reason.c_str());
  return wait;
}

double step(Ctx &ctx) {
  // Read afresh in each round, so a changed address takes effect without restarting the thread;
  // kick() merely brings that round forward.
  const std::string address = _current_relay_url();
  if (address.empty()) {
    if (status().state != STATE_OFF)
      log().info("中继地址已清空，停止轮询");
    _set(STATE_OFF, "未配置中继地址", "");
    ctx.fails = 0;
    ctx.last_public.reset();
    return NO_URL_SECONDS;
  }
  const auto [ok, reason] = validate_url(address);
  if (!ok) {
    _set(STATE_ERROR, "中继地址格式不对：" + reason, "");
    if (ctx.last_public != "<invalid>") {
      log().warning("中继地址格式不对：%s", reason.c_str());
      ctx.last_public = "<invalid>";
    }
    return NO_URL_SECONDS;
  }
  // Dereferenced without a test: parse_relay_url returns nothing for blank or invalid addresses,
  // and both were handled above.
  const RelayTarget target = *parse_relay_url(address);
  const std::string room = mask_room(target.room);
  // The public address does not contain the key, so a change of key alone neither logs the
  // configuration again nor resets the failures.
  if (ctx.last_public != target.public_url) {
    log().info("中继配置：%s 房间 %s", target.host.c_str(), room.c_str());
    ctx.last_public = target.public_url;
    ctx.fails = 0;
  }
  // An established connection stays "online" during the next poll; otherwise the status would flip
  // to "connecting" in each round.
  if (status().state != STATE_ONLINE)
    _set(STATE_CONNECTING, "正在连接中继服务器…", room);

  // A task (its picture) is a job of the memory account, from the poll's reply to its result.
  memaccount::Job job;
  memaccount::Scope in_job(job);
  const Hooks h = hooks();
  http::Response resp;
  try {
    resp = http::get(remote(target.api_root + "/poll?room=" + url::quote(target.room, "")),
                     {{PC_KEY_HEADER, target.pc_key}},
                     as_http(h.poll_timeout.value_or(POLL_TIMEOUT)), MAX_POLL_REPLY);
  } catch (const errors::HttpClientError &e) {
    if (e.kind == errors::HttpClientError::Kind::TooLarge) // no task is that long
      return fail(ctx, "中继服务器返回了无法解析的内容", room);
    return fail(ctx, friendly_error_text(), room);
  } catch (const memaccount::AccountFullError &) {
    return fail(ctx, "电脑端正忙，暂时收不下中继的任务", room);
  }
  if (resp.status == 403)
    return fail(ctx, "中继拒绝了电脑端密钥（这个房间已绑定了另一台电脑，或密钥填错了）", room);
  if (resp.status == 429)
    return fail(ctx, "中继限制了请求频率", room);
  if (resp.status != 200) {
    std::string why = "中继服务器返回 " + std::to_string(resp.status);
    const std::string extra = _server_error_text(resp.body);
    if (!extra.empty())
      why += "：" + extra;
    return fail(ctx, why, room);
  }
  const json::Json reply = json::parse_or_discarded(resp.body);
  if (reply.is_discarded())
    return fail(ctx, "中继服务器返回了无法解析的内容", room);
  const json::Json *okv = member(reply, "ok");
  // "ok" has to be present and non-empty. A reply that is an array has no members, so it falls
  // back to the general text.
  if (!reply.is_object() || !okv || empty_value(*okv)) {
    const json::Json *err = member(reply, "error");
    const std::string why = err && !empty_value(*err) ? text_of(*err) : "中继服务器拒绝了轮询";
    return fail(ctx, why, room);
  }
  // Tested before the counter and the state are updated, so the message appears when the
  // connection comes up and not after each good poll.
  if (ctx.fails > 0 || status().state != STATE_ONLINE)
    log().info("中继已连接（房间 %s）", room.c_str());
  ctx.fails = 0;
  _set(STATE_ONLINE, "已连接中继服务器", room);

  const json::Json *task = member(reply, "task");
  const json::Json *id = task ? member(*task, "id") : nullptr;
  // Without a usable id a result could not be matched to its task, so a task whose id is missing,
  // 0 or "" is dropped unexecuted.
  if (!task || !task->is_object() || !id || empty_value(*id))
    return IDLE_SECONDS;
  // Runs on the relay thread, so the next poll waits until this task is finished and its result
  // has been sent.
  const json::Json result = _execute_task(ctx.port, *task);
  if (post_result(target, text_of(*id), result)) {
    const json::Json *type = member(*task, "type");
    const json::Json *rok = member(result, "ok");
    log().debug("中继任务完成：%s ok=%s", type ? text_of(*type).c_str() : "",
                rok ? rok->dump().c_str() : "null");
  } else {
    // The state stays online because the poll itself worked. The note remains until the next good
    // poll replaces it.
    _set(STATE_ONLINE, "已连接，但上一次回传结果失败（平板那边会显示超时）", room);
  }
  // Zero makes the loop poll again at once, as more tasks may be waiting.
  return 0;
}

// Gives false when a stop arrives first. Without callbacks it is ready immediately, and when both
// are given, wait takes precedence over ready.
bool wait_ready(Ctx &ctx) {
  Module &m = mod();
  if (!ctx.ready.wait && !ctx.ready.ready)
    return true;
  while (!m.stop.is_set()) {
    if (ctx.ready.wait) {
      if (ctx.ready.wait(READY_POLL_SECONDS))
        return true;
      continue;
    }
    if (ctx.ready.ready())
      return true;
    // Sleeps on the wake event, so stop() ends it at once. With the wait callback a stop is
    // noticed only after that callback returns.
    m.wake.wait(READY_POLL_SECONDS);
    m.wake.clear();
  }
  return false;
}

void loop(const std::shared_ptr<Ctx> &ctx) {
  Module &m = mod();
  // The status is left alone here; stop(), which caused this exit, writes the final text itself
  // after joining.
  if (!wait_ready(*ctx))
    return;
  while (!m.stop.is_set()) {
    double wait;
    // An exception from one round must not end the thread. It is logged and counted like a failed
    // poll, and the loop backs off and carries on.
    try {
      wait = step(*ctx);
    } catch (...) {
      log().exception(logsetup::Level::ERROR, std::current_exception(), "中继线程出现未预期的错误");
      ++ctx->fails;
      wait = _backoff(ctx->fails, hooks().rng);
      _set(STATE_ERROR, with_retry("中继出现内部错误", wait));
    }
    // Stop is tested again because it may have arrived during the round; a wait of 0 skips
    // sleeping altogether.
    if (wait > 0 && !m.stop.is_set()) {
      const Hooks h = hooks();
      m.wake.wait(h.wait ? h.wait(wait) : wait);
      // A kick that lands just before this is not lost, since the next round reads the settings
      // anyway, and a stop shows in the loop condition.
      m.wake.clear();
    }
  }
  _set(STATE_OFF, "中继已停止");
}

} // namespace

void start(int port, Readiness ready) {
  Module &m = mod();
  std::lock_guard guard(m.thread_lock);
  // While the thread lives, a second start changes nothing: its port and readiness are ignored.
  if (m.thread && m.thread->alive())
    return;
  // A previous stop leaves both events set, and the new thread would end at once if they were not
  // cleared.
  m.stop.clear();
  m.wake.clear();
  auto ctx = std::make_shared<Ctx>();
  ctx->port = port;
  ctx->ready = std::move(ready);
  m.ctx = ctx;
  // Set before the thread is created, so the caller sees a fitting status right away and a later
  // one from the thread is not overwritten.
  if (!_current_relay_url().empty())
    _set(STATE_CONNECTING, "正在启动中继…");
  else
    _set(STATE_OFF, "未配置中继地址", "");
  // The lambda shares ownership of the context, which therefore lives as long as the thread even
  // if the module drops it.
  m.thread = thread::Daemon::start("QuorbelRelay", [ctx] { loop(ctx); });
}

// Returns true when no thread runs any more. False means that the time ran out: the events stay
// set, so the thread ends after its current round, and a further call can join it.
bool stop(double join_timeout) {
  Module &m = mod();
  std::shared_ptr<thread::Daemon> box;
  {
    std::lock_guard guard(m.thread_lock);
    // Set before wake, so that a thread which wakes up finds the stop already there.
    m.stop.set();
    m.wake.set();
    // The handle is copied so that the lock is released before the join, which may take the full
    // timeout.
    box = m.thread;
  }
  if (!box) {
    _set(STATE_OFF, "中继已停止");
    return true;
  }
  if (box->join(join_timeout)) {
    _set(STATE_OFF, "中继已停止");
    return true;
  }
  log().debug("中继线程仍在等待服务器响应，进程退出时会自动结束");
  return false;
}

void kick() { mod().wake.set(); }

void _set_hooks(Hooks h) {
  std::lock_guard lock(mod().hooks_mu);
  mod().hooks = std::move(h);
}

// Expects the thread to be stopped already: it joins nothing, drops the handle and clears the stop
// event.
void _reset() {
  Module &m = mod();
  {
    std::lock_guard lock(m.status_lock);
    m.status = RelayStatus{STATE_OFF, "未配置中继地址", "", wall_now(hooks())};
  }
  std::lock_guard guard(m.thread_lock);
  m.thread.reset();
  m.ctx.reset();
  m.stop.clear();
  m.wake.clear();
}

} // namespace qbl::tunnelpeer
