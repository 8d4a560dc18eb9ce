#include "platform/win/metrics.h"

#include <map>
#include <mutex>

#include "support/errors.h"

namespace qbl::win {
namespace {

struct Scene {
  std::mutex mu;
  ScreenScene screen;
  std::map<std::pair<std::string, std::string>, RegValue> registry;
};
Scene &scene() {
  static Scene s;
  return s;
}

[[noreturn]] void fail(const char *func) {
  throw errors::Win32Error(ERROR_INVALID_PARAMETER, func, "The parameter is incorrect.");
}

} // namespace

int GetSystemMetrics(int index) {
  std::lock_guard lock(scene().mu);
  const auto &s = scene().screen;
  if (s.fail_metrics)
    fail("GetSystemMetrics");
  if (index == SM_CXSCREEN)
    return s.width;
  if (index == SM_CYSCREEN)
    return s.height;
  return 0;
}

UINT GetDpiForSystem() {
  std::lock_guard lock(scene().mu);
  if (scene().screen.fail_dpi)
    fail("GetDpiForSystem");
  return scene().screen.dpi;
}

int GetScaleFactorForDevice(int) {
  std::lock_guard lock(scene().mu);
  if (scene().screen.fail_scale)
    fail("GetScaleFactorForDevice");
  return scene().screen.scale_percent;
}

int SystemParametersInfoW(UINT action, UINT, RECT *rect, UINT) {
  std::lock_guard lock(scene().mu);
  const auto &s = scene().screen;
  if (action != SPI_GETWORKAREA || !rect || s.fail_work_area)
    return 0;
  *rect = s.work_area.value_or(RECT{0, 0, s.width, s.height - 48});
  return 1;
}

std::optional<RegValue> RegGetValueHKCU(const std::string &key, const std::string &name) {
  std::lock_guard lock(scene().mu);
  auto it = scene().registry.find({key, name});
  if (it == scene().registry.end())
    return std::nullopt;
  return it->second;
}

void set_screen(const ScreenScene &s) {
  std::lock_guard lock(scene().mu);
  scene().screen = s;
}

void set_registry_value(const std::string &key, const std::string &name,
                        std::optional<RegValue> value) {
  std::lock_guard lock(scene().mu);
  if (value)
    scene().registry[{key, name}] = *value;
  else
    scene().registry.erase({key, name});
}

} // namespace qbl::win
