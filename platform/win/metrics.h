#pragma once
// Screen metrics, the display scale, the work area and registry values of the simulated
// desktop, with the control side that sets the scene. Values are process-wide.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/win/win.h"

namespace qbl::win {

inline constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1;
inline constexpr UINT SPI_GETWORKAREA = 48;

// A process that has not declared itself DPI aware (screen.h) is scaled by the system: it sees
// logical pixels and a DPI of 96. Once aware, the calls below report the physical screen.

// Pixels of the primary screen; throws Win32Error when made to fail.
int GetSystemMetrics(int index);
// The system DPI (96 at 100 %); throws Win32Error when made to fail.
UINT GetDpiForSystem();
// Scale percentage of the primary device, aware or not; throws Win32Error when made to fail.
int GetScaleFactorForDevice(int device);
// SPI_GETWORKAREA into rect (pixels as GetSystemMetrics counts them); 0 when it fails.
int SystemParametersInfoW(UINT action, UINT param, RECT *rect, UINT winini);

// A registry value: a DWORD or a text.
using RegValue = std::variant<DWORD, std::string>;
inline constexpr const char *HKEY_CURRENT_USER = "HKEY_CURRENT_USER";
inline constexpr const char *HKEY_LOCAL_MACHINE = "HKEY_LOCAL_MACHINE";
// A value by root key ("HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"), key path and name; nullopt
// when the key or the value is missing. Throws Win32Error when made to fail.
std::optional<RegValue> RegGetValueW(std::string_view hive, const std::string &key,
                                     const std::string &name);
// The same under HKEY_CURRENT_USER.
std::optional<RegValue> RegGetValueHKCU(const std::string &key, const std::string &name);

// Control side.
struct ScreenScene {
  int width = 1920, height = 1080; // physical pixels
  UINT dpi = 96;                   // 0: GetDpiForSystem answers 0
  int scale_percent = 100;         // GetScaleFactorForDevice
  std::optional<RECT> work_area{}; // physical; none: the screen less a 48-pixel taskbar
  bool fail_metrics = false, fail_dpi = false, fail_scale = false, fail_work_area = false;
};
void set_screen(const ScreenScene &scene);
// Under HKEY_CURRENT_USER, or under the given root key.
void set_registry_value(const std::string &key, const std::string &name,
                        std::optional<RegValue> value);
void set_registry_value(std::string_view hive, const std::string &key, const std::string &name,
                        std::optional<RegValue> value);

} // namespace qbl::win
