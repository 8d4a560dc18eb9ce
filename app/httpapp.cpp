/*
 * Holds the route table and takes each request from matching to a JSON reply. Handlers are
 * attached by name into slots parallel to the table rows; dispatch matches path and method, runs
 * the before hook, then the handler, then the after and end-of-request hooks. Failures are thrown
 * and meet in App::fail, which sends an HttpError to the HTTP wording and the rest to the
 * user-fault wording. Attach handlers and hooks before requests are served, since nothing here
 * locks them.
 */
#include "app/httpapp.h"
#include "app/httpapp_internal.h"

#include <cerrno>
#include <mutex>

#include "foundation/userfaults.h"
#include "support/memaccount.h"
#include "support/thread.h"

namespace qbl::httpapp {
namespace {

constexpr Access T = Access::token, P = Access::public_, L = Access::loopback;
constexpr bool G = true, I = true, Q = true, _ = false;

// Request threads read the rows until the process has ended.
const thread::NoDestructor<std::vector<Route>> ROWS(std::initializer_list<Route>{
    {1, "/", "GET", "index", T, _, _, _},
    {2, "/tablet", "GET", "tablet", P, _, _, _},
    {3, "/mirror", "GET", "mirror_page", P, _, _, _},
    {4, "/pair", "GET", "pair", L, _, _, _},
    {5, "/pair_qr.png", "GET", "pair_qr", L, _, _, _},
    {6, "/api/info", "GET", "api_info", T, _, _, _},
    {7, "/api/usb_status", "GET", "api_usb_status", T, _, _, Q},
    {8, "/api/relay_status", "GET", "api_relay_status", L, _, _, Q},
    {9, "/api/relay/enable", "POST", "api_relay_enable", L, _, _, _},
    {10, "/api/relay/disable", "POST", "api_relay_disable", L, _, _, _},
    {11, "/api/window/mode", "POST", "api_window_mode", L, _, _, _},
    {12, "/api/ui_state", "GET", "api_ui_state", L, _, _, Q},
    {13, "/api/mobile_action", "POST", "api_mobile_action", T, G, I, _},
    {14, "/api/text_action", "POST", "api_text_action", T, _, I, _},
    {15, "/recognize_clipboard", "POST", "recognize_clipboard", L, _, _, _},
    {16, "/recognize", "POST", "recognize_upload", T, G, _, _},
    {17, "/clipboard", "POST", "to_clipboard", T, _, I, _},
    {18, "/insert", "POST", "insert_ppt", T, _, I, _},
    {19, "/insert_word", "POST", "insert_word", T, _, I, _},
    {20, "/copy_markdown", "POST", "copy_markdown", T, _, I, _},
    {21, "/copy_latex", "POST", "copy_latex", T, _, I, _},
    {22, "/history", "GET", "history", T, _, _, _},
    {23, "/history/delete", "POST", "delete_history", T, _, _, _},
    {24, "/history/clear", "POST", "clear_history", T, _, _, _},
    {25, "/tablet_insert", "POST", "tablet_insert", T, G, I, _},
    {26, "/api/mirror/meta", "GET", "mirror_meta", T, G, _, _},
    {27, "/api/mirror/frame", "GET", "mirror_frame", T, G, _, Q},
    {28, "/api/doc/model", "GET", "api_textmap", T, G, _, Q},
    {29, "/api/doc/image/<key>", "GET", "api_doc_image", T, G, _, _},
    {30, "/api/doc/locate", "POST", "api_doc_locate", T, G, _, _},
    {31, "/api/mirror/locate", "POST", "mirror_locate", T, G, _, _},
    {32, "/api/mirror/scroll", "POST", "mirror_scroll", T, G, _, _},
    {33, "/api/doc/scroll", "POST", "api_doc_scroll", T, G, _, Q},
    {34, "/api/doc/backspace", "POST", "api_doc_backspace", T, G, I, _},
    {35, "/api/mirror/insert", "POST", "mirror_insert", T, G, I, _},
    {36, "/api/mirror/replace", "POST", "mirror_replace", T, G, I, _},
    {37, "/api/mirror/undo", "POST", "mirror_undo", T, G, I, _},
    {38, "/api/ppt/state", "GET", "api_ppt_state", T, G, _, Q},
    {39, "/api/ppt/image", "GET", "api_ppt_image", T, G, _, _},
    {40, "/api/ppt/locate", "POST", "api_ppt_locate", T, G, _, _},
    {41, "/api/ppt/insert", "POST", "api_ppt_insert", T, G, I, _},
    {42, "/api/ppt/picture", "POST", "api_ppt_picture", T, G, _, _},
    {43, "/api/photo/detect", "POST", "api_photo_detect", T, _, _, _},
    {44, "/api/photo/recognize", "POST", "api_photo_recognize", T, _, _, _},
    {45, "/api/photo/insert", "POST", "api_shotplace", T, _, I, _},
    {46, "/api/ppt/resize", "POST", "api_ppt_resize", T, G, I, _},
    {47, "/api/ppt/undo", "POST", "api_ppt_undo", T, G, I, _},
    {48, "/api/ppt/shapes", "GET", "api_ppt_shapes", T, G, _, _},
    {49, "/api/ppt/move", "POST", "api_ppt_move", T, G, I, _},
    {50, "/api/ppt/delete", "POST", "api_ppt_delete", T, G, I, _},
    {51, "/api/ppt/goto", "POST", "api_ppt_goto", T, G, I, _},
    {52, "/config", "GET", "get_config", L, _, _, _},
    {53, "/config", "POST", "set_config", L, _, _, _},
    {54, "/api/mirror_enabled", "POST", "set_mirror_enabled", L, _, _, _},
    {55, "/api/pair_token/regenerate", "POST", "regenerate_pair_token", L, _, _, _},
    {56, "/test_key", "POST", "test_key", L, _, _, _},
    {57, "/api/online_consent", "POST", "api_online_consent", L, _, _, _},
    {58, "/api/open_site", "POST", "api_open_site", L, _, _, _},
    {59, "/api/update/status", "GET", "api_update_status", L, _, _, _},
    {60, "/api/update/check", "POST", "api_releasewatch", L, _, _, _},
    {61, "/api/update/ack", "POST", "api_update_ack", L, _, _, _},
    {62, "/api/local_model/status", "GET", "api_local_model_status", L, _, _, Q},
    {63, "/api/local_model/download", "POST", "api_local_model_download", L, _, _, _},
    {64, "/api/local_model/cancel", "POST", "api_local_model_cancel", L, _, _, _},
    {65, "/api/logs/open", "POST", "open_logs", L, _, _, _},
    {66, "/api/diag/export", "POST", "export_diagnostics", L, _, _, _},
});
// Positions in this table are also the indices of App::handlers_, so its order and size must not
// change while an App exists.
const std::vector<Route> &TABLE = ROWS.get();

struct HttpText {
  int status;
  const char *message;
  const char *code;
};
// A status without a row here gets the general message and the code "http_error".
constexpr HttpText HTTP_TEXT[] = {
    {400, "请求格式不对", "bad_request"},
    {404, "没有这个接口", "not_found"},
    {405, "这个接口不支持该请求方式", "method_not_allowed"},
    {413, "上传的内容太大（超过 16 MB）", "too_large"},
    {415, "请求内容类型不对", "unsupported_media_type"},
};
// 413 is left out, so an upload that is too large comes back with an empty hint.
constexpr int HINTED_STATUSES[] = {400, 404, 405, 415};

// The path of a row matches a request path; a trailing "<key>" takes one non-empty segment.
bool path_matches(std::string_view pattern, std::string_view path, std::string &key) {
  constexpr std::string_view PARAM = "<key>";
  // A pattern without the parameter has to equal the whole path, and key stays untouched.
  if (!pattern.ends_with(PARAM))
    return pattern == path;
  auto prefix = pattern.substr(0, pattern.size() - PARAM.size());
  if (!path.starts_with(prefix))
    return false;
  auto rest = path.substr(prefix.size());
  // An empty rest or a further slash does not match: "/api/doc/image/a" gives the key "a", but
  // "/api/doc/image/" and "/api/doc/image/a/b" are no match.
  if (rest.empty() || rest.find('/') != std::string_view::npos)
    return false;
  // The false keeps a plus sign as it is instead of turning it into a space.
  key = httplib::detail::decode_url(std::string(rest), false);
  return true;
}

// Only neighbouring repeats are dropped, so rows that share a path must stand next to each other:
// the GET and POST rows of "/config" give one entry. The views point into the table, which is
// never destroyed.
std::vector<std::string_view> paths_where(bool (*pred)(const Route &)) {
  std::vector<std::string_view> out;
  for (const auto &r : TABLE)
    if (pred(r) && (out.empty() || out.back() != r.path))
      out.push_back(r.path);
  return out;
}

auto &app_log() { return logsetup::get("qbl.app"); }

} // namespace

namespace detail {
// Set by dispatch on the request's own thread before matching, so a request that ends in a 404
// from here is marked as well.
thread_local bool t_routed = false;
}
using detail::t_routed;

const std::vector<Route> &ROUTES() { return TABLE; }

const std::vector<std::string_view> &_LOOPBACK_ONLY() {
  // Built from the table on first use and kept for the life of the process, so the returned
  // reference stays valid.
  static const thread::NoDestructor<std::vector<std::string_view>> v(
      paths_where([](const Route &r) { return r.access == Access::loopback; }));
  return v.get();
}

const std::vector<std::string_view> &_IDEMPOTENT_PATHS() {
  static const thread::NoDestructor<std::vector<std::string_view>> v(
      paths_where([](const Route &r) { return r.idempotent; }));
  return v.get();
}

// Prefixes cover whole groups of paths, while the second list needs an exact match.
bool is_mirror_gated(std::string_view path) {
  for (auto p : _MIRROR_GATED_PREFIXES)
    if (path.starts_with(p))
      return true;
  for (auto p : _MIRROR_GATED_PATHS)
    if (path == p)
      return true;
  return false;
}

void reply_json(httplib::Response &res, const nlohmann::ordered_json &body, int status) {
  res.status = status;
  // Bytes that are not valid UTF-8 are replaced; the default mode of dump would throw, and a reply
  // would be lost over one bad string.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

// The default wording for a bare HTTP status. It is also the last resort of App::fail.
void _handle_http(Call &call, int status) {
  // httplib leaves a status of -1 on a response until one is set, which must not go out as a reply
  // code.
  if (status <= 0)
    status = 500;
  std::string message = "请求失败（HTTP " + std::to_string(status) + "）";
  std::string code = "http_error";
  for (const auto &t : HTTP_TEXT)
    if (t.status == status) {
      message = t.message;
      code = t.code;
    }
  std::string hint;
  for (int s : HINTED_STATUSES)
    if (s == status)
      hint = "更新平板 App 到和电脑端匹配的版本";
  // Statuses below 500 are logged at debug level only, since they come from the request rather
  // than from a failure here.
  app_log().log(status >= 500 ? logsetup::Level::ERROR : logsetup::Level::DEBUG, "%s %s → HTTP %d",
                call.req.method.c_str(), call.req.path.c_str(), status);
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = message;
  body["hint"] = hint;
  body["code"] = code;
  reply_json(call.res, body, status);
}

// Rethrows the error to learn its type. A full account becomes a 503 that invites a retry; a
// request larger than its share becomes a 413, as waiting would not help. Another error is
// returned unchanged.
std::exception_ptr _account_refusal(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const memaccount::AccountFullError &) {
    return std::make_exception_ptr(
        userfaults::Busy("电脑端正忙，请稍后再试", "稍等几秒再试", "busy", 503));
  } catch (const memaccount::OverShareError &) {
    // A route that knows what was too large says so in its own words; this is the rest.
    return std::make_exception_ptr(userfaults::BadInput("要处理的内容太大，电脑端放不下",
                                                        "拆成几份小一点的再试", "too_large", 413));
  } catch (...) {
  }
  return error;
}

void _handle_any(Call &call, const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError &e) {
    // A status error keeps its own wording and must not reach friendly() below.
    _handle_http(call, e.status);
    return;
  } catch (...) {
  }
  auto rec = userfaults::friendly(_account_refusal(error));
  int status = rec.value("status", 500);
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = rec.value("error", "");
  body["hint"] = rec.value("hint", "");
  body["code"] = rec.value("code", "error");
  const auto &m = call.req.method;
  const auto &p = call.req.path;
  auto msg = body["error"].get<std::string>();
  // Server failures are logged with the original error, not the one reworded by _account_refusal,
  // so the log keeps the real cause. Lower statuses get one line without exception details.
  if (status >= 500)
    app_log().exception(logsetup::Level::ERROR, error, "%s %s 失败：%s", m.c_str(), p.c_str(),
                        msg.c_str());
  else
    app_log().info("%s %s → %d %s：%s", m.c_str(), p.c_str(), status,
                   body["code"].get<std::string>().c_str(), msg.c_str());
  reply_json(call.res, body, status);
}

bool _NoPollAccessLog::filter(const logsetup::Record &record) const {
  // Looks for the path anywhere in the message, so a longer path that contains a polled one is
  // filtered out too.
  for (auto p : _POLL_PATHS)
    if (record.message.find(p) != std::string::npos)
      return false;
  return true;
}

// Starts with one empty slot for each row; an empty slot is what not_built lists and run_route
// answers with 501.
App::App() : handlers_(TABLE.size()), on_http_(_handle_http), on_any_(_handle_any) {}

// The search goes on after a hit, so rows that share a handler name all get the handler. A name
// missing from the table throws, which makes a misspelling show up at start-up. Attaching again
// replaces the earlier handler.
void App::attach(std::string_view handler_name, Handler handler) {
  bool found = false;
  for (std::size_t i = 0; i < TABLE.size(); ++i)
    if (TABLE[i].handler == handler_name) {
      handlers_[i] = handler;
      found = true;
    }
  if (!found)
    throw std::invalid_argument("no route has the handler " + std::string(handler_name));
}

std::vector<std::string> App::not_built() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < TABLE.size(); ++i)
    if (!handlers_[i])
      out.emplace_back(TABLE[i].handler);
  return out;
}

// Turns an exception into a reply and lets none thrown by the error handlers out. Each handler
// runs in its own try, so its failure falls through to the plain 500 at the end.
void App::fail(Call &call, const std::exception_ptr &error) const {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError &e) {
    try {
      on_http_(call, e.status);
      return;
    } catch (...) {
    }
  } catch (...) {
    try {
      on_any_(call, error);
      return;
    } catch (...) {
    }
  }
  // An error handler that fails itself still leaves a reply.
  _handle_http(call, 500);
}

// Returns whether the path exists under some method; call.route is set only when the method fits
// too. That lets run_route tell 404 from 405. DELETE on "/config" matches the path of two rows but
// neither method, so it returns true with index left at TABLE.size().
bool App::match(Call &call, std::size_t &index) const {
  const auto &req = call.req;
  bool path_known = false;
  index = TABLE.size();
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    std::string k;
    if (!path_matches(TABLE[i].path, req.path, k))
      continue;
    path_known = true;
    // HEAD is matched against the GET rows, as the table has none of its own.
    auto method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    if (TABLE[i].method == method) {
      index = i;
      call.route = &TABLE[i];
      call.key = std::move(k);
      break;
    }
  }
  return path_known;
}

// When it returns false the refusal is already written to res, so the caller must not go on to run
// the route. The check also runs for an unknown path and then sees a null call.route.
bool App::admit_head(const httplib::Request &req, httplib::Response &res) const {
  Call call{req, res, nullptr, {}};
  try {
    std::size_t index;
    match(call, index);
    if (head_check_)
      head_check_(call);
    return true;
  } catch (...) {
    fail(call, std::current_exception());
  }
  return false;
}

void App::run_route(Call &call) const {
  std::size_t index;
  const bool path_known = match(call, index);
  // Runs before the 404 and 405 tests, so the hook also sees unmatched requests and must allow for
  // a null call.route. Returning true means it has answered and the handler is skipped.
  if (before_ && before_(call))
    return;
  if (!path_known)
    throw HttpError(404);
  if (!call.route)
    throw HttpError(405);
  // The index is in range here, because a set call.route means match found a row.
  const auto &handler = handlers_[index];
  if (!handler)
    throw userfaults::UserFacingError("这个功能还没有做好", "等新版本发布后再试", "not_built", 501);
  handler(call);
  // A handler that set no status still has httplib's -1, which means success at this point.
  if (call.res.status == -1)
    call.res.status = 200;
}

void App::dispatch(const httplib::Request &req, httplib::Response &res) const {
  t_routed = true;
  Call call{req, res, nullptr, {}};
  try {
    run_route(call);
  } catch (...) {
    fail(call, std::current_exception());
  }
  // Runs after a failure too, on the reply that fail has written. If the hook throws, it is logged
  // and that reply still goes out.
  if (after_) {
    try {
      after_(call);
    } catch (...) {
      app_log().exception(logsetup::Level::ERROR, std::current_exception(), "%s %s 失败：%s",
                          req.method.c_str(), req.path.c_str(), "after-request hook");
    }
  }
  // Stands outside the block above, so the end-of-request work is done even when the after hook
  // has thrown.
  if (teardown_) {
    try {
      teardown_(call);
    } catch (...) {
      app_log().exception(logsetup::Level::ERROR, std::current_exception(), "%s %s 失败：%s",
                          req.method.c_str(), req.path.c_str(), "end-of-request hook");
    }
  }
}

// Gives an error that httplib raised itself the same JSON form as the others, starting from the
// status already in res. No matching is done, so the error handlers and both hooks get a null
// call.route.
void App::framework_error(const httplib::Request &req, httplib::Response &res) const {
  Call call{req, res, nullptr, {}};
  fail(call, std::make_exception_ptr(HttpError(res.status)));
  if (after_) {
    try {
      after_(call);
    } catch (...) {
    }
  }
  if (teardown_) {
    try {
      teardown_(call);
    } catch (...) {
    }
  }
}

} // namespace qbl::httpapp
