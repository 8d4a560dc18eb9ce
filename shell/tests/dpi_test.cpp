// DPI awareness as the screen metrics see it.
#include "shell/dpi.h"

#include <gtest/gtest.h>

#include "platform/win/metrics.h"
#include "platform/win/screen.h"

using namespace qbl;

namespace {

struct Seen {
  int width, height;
  win::UINT dpi;
  win::RECT work;
  bool operator==(const Seen &) const = default;
};

Seen seen() {
  win::RECT r;
  win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &r, 0);
  return {win::GetSystemMetrics(win::SM_CXSCREEN), win::GetSystemMetrics(win::SM_CYSCREEN),
          win::GetDpiForSystem(), r};
}

TEST(Dpi, AwareProcessSeesPhysicalPixelsWhereAnUnawareOneIsScaled) {
  // Awareness belongs to the process, so the test sets the unaware level itself and does not rely
  // on what ran before.
  win::screen::set_dpi_awareness(0);
  win::set_screen(
      {.width = 2880, .height = 1620, .dpi = 144, .work_area = win::RECT{0, 0, 2880, 1572}});
  // 144 dpi is 1.5 times 96, so an unaware process sees 2880 / 1.5 = 1920 by 1620 / 1.5 = 1080,
  // and a work area ending at 1572 / 1.5 = 1048.
  EXPECT_EQ(seen(), (Seen{1920, 1080, 96, {0, 0, 1920, 1048}}));
  dpi::make_process_dpi_aware();
  EXPECT_EQ(win::screen::dpi_awareness(), 2);
  EXPECT_EQ(seen(), (Seen{2880, 1620, 144, {0, 0, 2880, 1572}}));
  EXPECT_NO_THROW(dpi::make_process_dpi_aware()); // declared already: nothing changes
  EXPECT_EQ(win::screen::dpi_awareness(), 2);
  win::set_screen({});
}

// Level 1 must stay 1: the call neither raises it to 2 nor throws.
TEST(Dpi, AwarenessDeclaredBeforeIsKept) {
  win::screen::set_dpi_awareness(1);
  EXPECT_NO_THROW(dpi::make_process_dpi_aware());
  EXPECT_EQ(win::screen::dpi_awareness(), 1);
  win::screen::set_dpi_awareness(0);
}

} // namespace
