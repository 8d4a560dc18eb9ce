#pragma once
// DPI awareness of the process, declared once during loading so that the screen metrics the
// window geometry reads come in physical pixels.
namespace qbl::dpi {

// Declares per-monitor awareness (system awareness where that is refused); throws
// errors::Win32Error when the process cannot be made aware at all. Already declared is fine.
void make_process_dpi_aware();

} // namespace qbl::dpi
