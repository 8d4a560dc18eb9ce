// The writer-window capture routes: the capture and binding self-tests with the mismatch
// warning, and the frame handshake over X-Frame-Hash.
#include "app/mirrorframe.h"

#include "app/apiguard.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/staqueue.h"
#include "support/numbers.h"
#include "support/url.h"

#include <algorithm>

namespace qbl::mirrorframe {

using J = nlohmann::ordered_json;

namespace {

constexpr int FRAME_W_DEFAULT = 1400, FRAME_W_MIN = 600, FRAME_W_MAX = 2000;

J state_json(const windowgrab::WindowState &s) {
  return J{{"left", s.left},           {"top", s.top},    {"width", s.width}, {"height", s.height},
           {"minimized", s.minimized}, {"title", s.title}};
}

// A missing key and a value that is not a string both read as "", so messages can be built from a
// partial reply without a type error.
std::string text_of(const J &v, const char *key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void mirror_meta(httpapp::Call &call) {
  J caps;
  try {
    // The probe runs through the COM queue, not directly on the request thread. Whatever it throws
    // is turned into an ok=false record with the reason, so the capture half of the reply is still
    // delivered.
    caps = staqueue::com_call([] { return anchorfind::probe(); });
  } catch (...) {
    auto payload = apiguard::_error_payload(std::current_exception());
    const std::string reason = text_of(payload.body, "error");
    logsetup::get("qbl.app").exception(logsetup::Level::DEBUG, std::current_exception(),
                                       "同屏能力探测失败：%s", reason.c_str());
    caps = J{{"ok", false}, {"reason", reason}};
  }
  J capture = capture_json(windowgrab::probe());
  const bool caps_ok = caps.value("ok", false) == true;
  std::string warning;
  auto match = caps.find("window_hwnd_match");
  // Only a flag that is present and true counts as a match: false, null or a missing key warns
  // too. After a failed probe there are no titles to compare, so the warning stays "".
  if (caps_ok && (match == caps.end() || *match != true))
    warning = "注意：平板上显示的是「" + text_of(caps, "mirrored_title") + "」，但公式会插进「" +
              text_of(caps, "editing_title") + "」。请关掉多余的 WPS 窗口，只留要写公式的那一个。";
  // The ok flag must stay ahead of the moves: the braces are evaluated left to right, and capture
  // is emptied by the next entry.
  J body{{"ok", capture["ok"] == true && caps_ok},
         {"capture", std::move(capture)},
         {"capabilities", std::move(caps)},
         {"warning", warning}};
  httpapp::reply_json(call.res, body);
}

void mirror_frame(httpapp::Call &call) {
  std::optional<std::string> since;
  // An empty since is treated like an absent one, so the grab gets no hash to compare with.
  if (auto s = call.req.get_param_value("since"); !s.empty())
    since = s;
  const int width = frame_width(call.req.get_param_value("w"));
  const auto prefer = anchorfind::preferred_frame_hwnd();
  auto frame = windowgrab::frame_jpeg(width, 72, since, prefer);
  if (!frame.ok)
    throw userfaults::Busy(frame.error && !frame.error->empty() ? *frame.error
                                                                : "抓不到 WPS 文字的画面",
                           "确认 WPS 文字打开着文档，窗口没有最小化", "no_frame");
  // Only an explicit false means unchanged; when the grab leaves changed unset, the full frame is
  // sent. The 304 repeats the hash but carries no picture or title.
  if (!frame.changed.value_or(true)) {
    call.res.status = 304;
    call.res.set_header("X-Frame-Hash", *frame.hash);
    return;
  }
  call.res.status = 200;
  call.res.set_header("X-Frame-Hash", *frame.hash);
  call.res.set_header("Cache-Control", "no-store");
  call.res.set_header("X-Doc-Title", doc_title_header(frame.state));
  call.res.set_content(*frame.data, "image/jpeg");
}

} // namespace

J capture_json(const windowgrab::CaptureProbe &p) {
  J out{{"ok", p.ok}};
  // The handle, state and grab time appear only when the probe has them, so readers must allow for
  // missing keys; ok and reason are written in either case.
  if (p.hwnd)
    out["hwnd"] = *p.hwnd;
  if (p.state)
    out["state"] = state_json(*p.state);
  if (p.grab_ms)
    out["grab_ms"] = *p.grab_ms;
  out["reason"] = p.reason;
  return out;
}

std::string doc_title_header(const std::optional<windowgrab::WindowState> &state) {
  // Window titles may hold Chinese text, which percent-encoding turns into plain ASCII for the
  // header. Without a state the header value is made from "".
  return url::quote(state ? state->title : std::string(), "/");
}

int frame_width(const std::string &w) {
  auto n = numbers::try_parse_int(w);
  if (!n)
    return FRAME_W_DEFAULT;
  // Clamping happens in long long before the cast, so 5000000000 becomes 2000 instead of wrapping
  // in an int; 300 becomes 600.
  return static_cast<int>(std::clamp<long long>(*n, FRAME_W_MIN, FRAME_W_MAX));
}

void attach(httpapp::App &app) {
  app.attach("mirror_meta", mirror_meta);
  app.attach("mirror_frame", mirror_frame);
}

} // namespace qbl::mirrorframe
