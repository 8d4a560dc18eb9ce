// Desktop window geometry from the screen, the display scale and the text size; size modes.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/apiguard.h"
#include "app/appcore.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "platform/win/metrics.h"
#include "support/errors.h"
#include "support/json.h"

namespace qbl::appcore {
namespace {

// Halves to the even neighbour, as the geometry's rounding asks.
int R(double v) { return static_cast<int>(std::nearbyint(v)); }

} // namespace

std::pair<int, int> _screen_size() {
  try {
    return {win::GetSystemMetrics(win::SM_CXSCREEN), win::GetSystemMetrics(win::SM_CYSCREEN)};
  } catch (const errors::Win32Error &) {
    return {1920, 1080};
  }
}

// Tries the system DPI first, where 96 is 100 %, so 144 gives 1.5; then the device's scale
// percentage, where 150 gives 1.5 too. A failure or a zero moves on to the next source, and the
// last resort is 1.0, so callers can divide by the result.
double _dpi_scale() {
  try {
    if (auto dpi = win::GetDpiForSystem(); dpi > 0)
      return dpi / 96.0;
  } catch (const errors::Win32Error &) {
  }
  try {
    if (auto pct = win::GetScaleFactorForDevice(0); pct > 0)
      return pct / 100.0;
  } catch (const errors::Win32Error &) {
  }
  return 1.0;
}

// Accepts the registry value as a number or as text, such as " 150 " for 1.5. Missing, blank or
// non-numeric text gives 1.0.
double _text_scale() {
  auto v = win::RegGetValueHKCU("Software\\Microsoft\\Accessibility", "TextScaleFactor");
  if (!v)
    return 1.0;
  long long pct = 0;
  if (auto *d = std::get_if<win::DWORD>(&*v)) {
    pct = *d;
  } else {
    const auto &t = std::get<std::string>(*v);
    auto b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    if (b == std::string::npos)
      return 1.0;
    auto s = t.substr(b, e - b + 1);
    std::size_t i = s[0] == '-' || s[0] == '+';
    // Rejects a lone sign and stray characters, and the limit of 9 characters keeps stoll from
    // overflowing.
    if (i == s.size() || s.size() > 9 ||
        !std::all_of(s.begin() + i, s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return 1.0;
    pct = std::stoll(s);
  }
  // Values outside the range are pulled to its ends: 80 gives 1.0 and 300 gives 2.25.
  return std::clamp<long long>(pct, 100, 225) / 100.0;
}

WorkArea _work_area() {
  win::RECT r;
  if (win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &r, 0) == 0) {
    auto [w, h] = _screen_size();
    return {0, 0, w, h};
  }
  double s = _dpi_scale();
  // Dividing by the scale turns pixels into the units the geometry uses: at 1.5, a work area 2880
  // pixels wide becomes 1920.
  return {R(r.left / s), R(r.top / s), R((r.right - r.left) / s), R((r.bottom - r.top) / s)};
}

// Depends on its arguments alone. The floors on the available size keep it positive on a tiny
// area, though the window may then be larger than the area.
Geometry geometry_for(std::string_view mode, const WorkArea &a, double ts) {
  int avail_w = std::max(a.width - 2 * _WINDOW_MARGIN, WINDOW_MIN_W);
  int avail_h = std::max(a.height - 2 * _WINDOW_MARGIN, 400);
  int w, h;
  if (mode == "large") {
    // With a width of 1920, text scale 1 and enough room, 62 % is 1190.4, rounded to 1190, and the
    // 16:9 height is 669 before its own minimum and limit apply. Larger text raises the minimum
    // width, but 1760 and the available width still cap it.
    w = std::min({std::max(R(a.width * 0.62), R(960 * ts)), 1760, avail_w});
    h = std::min(std::max((w * 9) / 16, R(WINDOW_LARGE_MIN_H * ts)), avail_h);
  } else {
    w = std::min(R(WINDOW_SMALL_W * ts), avail_w);
    h = std::min(R(WINDOW_SMALL_H * ts), avail_h);
  }
  // Centres the window in the work area: 1190 in 1920 leaves 365 on the left. A window larger than
  // the area starts at its top left corner instead of at a negative offset.
  return {w, h, a.x + std::max((a.width - w) / 2, 0), a.y + std::max((a.height - h) / 2, 0)};
}

Geometry window_geometry(std::string_view mode) {
  auto area = _work_area();
  return geometry_for(mode, area, _text_scale());
}

// On a small screen the usual minimum shrinks to what fits between the margins, with 320 and 360
// as floors for that fitted size.
std::pair<int, int> window_min_size() {
  auto a = _work_area();
  return {std::min(WINDOW_MIN_W, std::max(a.width - 2 * _WINDOW_MARGIN, 320)),
          std::min(WINDOW_MIN_H, std::max(a.height - 2 * _WINDOW_MARGIN, 360))};
}

void api_window_mode(httpapp::Call &call) {
  // Only a JSON body counts; another one, or none, is an empty object: a toggle.
  json::Json body = apiguard::_json_body(call.req);
  json::Json raw = body.contains("mode") ? body["mode"] : json::Json();
  // A missing mode, null or an empty string all mean toggle. A string of blanks is not empty here:
  // it is trimmed to nothing below and refused as bad input.
  const bool empty = !json::truthy(raw);
  std::string mode = "toggle";
  if (!empty) {
    if (!raw.is_string())
      throw std::invalid_argument("mode is not a text");
    mode = raw.get<std::string>();
    auto b = mode.find_first_not_of(" \t\r\n\f\v"), e = mode.find_last_not_of(" \t\r\n\f\v");
    mode = b == std::string::npos ? "" : mode.substr(b, e - b + 1);
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
  }
  auto settings = config::load();
  auto current = settings.value("window_mode", json::Json("large"));
  // Any stored value other than "large" toggles to "large", so an unknown setting ends up as a
  // valid one.
  if (mode == "toggle")
    mode = current == "large" ? "small" : "large";
  if (mode != "small" && mode != "large")
    throw userfaults::BadInput("窗口模式只能是 small 或 large", "更新电脑端后再试");
  auto g = window_geometry(mode);
  if (auto window = _desktop_window()) {
    window->resize(g.width, g.height);
    window->move(g.x, g.y);
  }
  // The mode is saved even when there is no window to resize, and only after it has passed the
  // check above.
  config::save({{"window_mode", mode}});
  logsetup::get("qbl.app").info("窗口模式 → %s（%d×%d @ %d,%d）", mode.c_str(), g.width, g.height,
                                g.x, g.y);
  httpapp::reply_json(call.res,
                      {{"ok", true}, {"mode", mode}, {"width", g.width}, {"height", g.height}});
}

} // namespace qbl::appcore
