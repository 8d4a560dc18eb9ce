/*
 * Answers screen size, DPI, work area and registry queries from one scene that the set functions
 * fill under a lock. Lengths are stored in physical pixels and converted on each read according to
 * the process's current DPI awareness, so declaring awareness changes later answers without
 * touching the scene. Injected failures come either from flags in the scene or, for RegGetValueW,
 * from detail::enter.
 */
#include "platform/win/metrics.h"

#include <map>
#include <mutex>
#include <tuple>

#include "platform/win/screen.h"
#include "platform/win/state.h"
#include "support/errors.h"

namespace qbl::win {
namespace {

struct Scene {
  std::mutex mu;
  ScreenScene screen;
  std::map<std::tuple<std::string, std::string, std::string>, RegValue, std::less<>> registry;
};
Scene &scene() {
  static Scene s;
  return s;
}

// What a process unaware of the DPI sees of a physical length: the system scales it to 96 DPI,
// rounding as MulDiv does.
LONG seen(LONG physical, UINT dpi, bool aware) {
  // A DPI of 0 is a valid scene and must not reach the division below.
  if (aware || dpi == 0 || dpi == 96)
    return physical;
  // The wider type keeps the product from overflowing. Half the divisor is added away from zero:
  // 1366 at 144 DPI is 131136 + 72, divided by 144, giving 911, and -1366 gives -911.
  long long v = static_cast<long long>(physical) * 96;
  return static_cast<LONG>((v >= 0 ? v + dpi / 2 : v - dpi / 2) / static_cast<long long>(dpi));
}

bool aware() { return screen::dpi_awareness() != 0; }

[[noreturn]] void fail(const char *func) {
  throw errors::Win32Error(ERROR_INVALID_PARAMETER, func, "The parameter is incorrect.");
}

} // namespace

int GetSystemMetrics(int index) {
  // Read before the scene lock is taken, because dpi_awareness takes the lock of the screen state;
  // the two are not held together.
  bool a = aware();
  std::lock_guard lock(scene().mu);
  const auto &s = scene().screen;
  if (s.fail_metrics)
    fail("GetSystemMetrics");
  if (index == SM_CXSCREEN)
    return seen(s.width, s.dpi, a);
  if (index == SM_CYSCREEN)
    return seen(s.height, s.dpi, a);
  return 0;
}

UINT GetDpiForSystem() {
  bool a = aware();
  std::lock_guard lock(scene().mu);
  if (scene().screen.fail_dpi)
    fail("GetDpiForSystem");
  UINT dpi = scene().screen.dpi;
  // An unaware process gets 96 for a real DPI of 144, but a DPI of 0 is passed on to it as 0.
  return a || dpi == 0 ? dpi : 96;
}

int GetScaleFactorForDevice(int) {
  std::lock_guard lock(scene().mu);
  if (scene().screen.fail_scale)
    fail("GetScaleFactorForDevice");
  return scene().screen.scale_percent;
}

int SystemParametersInfoW(UINT action, UINT, RECT *rect, UINT) {
  bool a = aware();
  std::lock_guard lock(scene().mu);
  const auto &s = scene().screen;
  if (action != SPI_GETWORKAREA || !rect || s.fail_work_area)
    return 0;
  // The default is worked out in physical pixels and then scaled: 1920 by 1080 at 144 DPI gives a
  // bottom of 1032, which an unaware process sees as 688, with a right edge of 1280.
  RECT r = s.work_area.value_or(RECT{0, 0, s.width, s.height - 48});
  *rect = {seen(r.left, s.dpi, a), seen(r.top, s.dpi, a), seen(r.right, s.dpi, a),
           seen(r.bottom, s.dpi, a)};
  return 1;
}

std::optional<RegValue> RegGetValueW(std::string_view hive, const std::string &key,
                                     const std::string &name) {
  // An injected failure is thrown with the last error code, so nullopt means only that the value
  // is absent.
  if (detail::enter("RegGetValueW", 0))
    detail::raise_win32("RegGetValueW", GetLastError());
  std::lock_guard lock(scene().mu);
  auto it = scene().registry.find(std::make_tuple(std::string(hive), key, name));
  if (it == scene().registry.end())
    return std::nullopt;
  return it->second;
}

std::optional<RegValue> RegGetValueHKCU(const std::string &key, const std::string &name) {
  std::lock_guard lock(scene().mu);
  auto it = scene().registry.find(std::make_tuple(std::string(HKEY_CURRENT_USER), key, name));
  if (it == scene().registry.end())
    return std::nullopt;
  return it->second;
}

void set_screen(const ScreenScene &s) {
  std::lock_guard lock(scene().mu);
  // Replaces the whole screen scene, so failure flags not set in the new one are cleared. The
  // registry values stay.
  scene().screen = s;
}

void set_registry_value(std::string_view hive, const std::string &key, const std::string &name,
                        std::optional<RegValue> value) {
  std::lock_guard lock(scene().mu);
  auto at = std::make_tuple(std::string(hive), key, name);
  // No value means delete; deleting an absent entry does nothing.
  if (value)
    scene().registry[at] = *value;
  else
    scene().registry.erase(at);
}

void set_registry_value(const std::string &key, const std::string &name,
                        std::optional<RegValue> value) {
  set_registry_value(HKEY_CURRENT_USER, key, name, std::move(value));
}

} // namespace qbl::win
