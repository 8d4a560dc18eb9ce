#include "shell/dpi.h"

#include "platform/win/screen.h"
#include "platform/win/win.h"
#include "support/errors.h"

namespace qbl::dpi {
namespace {

constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2;
constexpr long E_ACCESSDENIED = static_cast<long>(0x80070005);

} // namespace

void make_process_dpi_aware() {
  long hr = win::SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE);
  // Access denied means the awareness was declared before (the manifest, an earlier call).
  if (hr == 0 || hr == E_ACCESSDENIED)
    return;
  if (!win::SetProcessDPIAware())
    throw errors::Win32Error(win::GetLastError(), "SetProcessDPIAware", "DPI 感知设置失败");
}

} // namespace qbl::dpi
