/*
 * Records a message box, logs it, prints it to standard error and answers IDOK at once, without
 * waiting for anyone.
 */
#include "platform/win/msgbox.h"

#include <cstdio>
#include <mutex>

#include "foundation/logsetup.h"
#include "platform/win/state.h"

namespace qbl::win {

int MessageBoxW(HWND owner, std::string_view text, std::string_view caption, UINT type) {
  if (detail::enter("MessageBoxW", owner))
    return 0;
  std::string t(text), c(caption);
  {
    auto &s = detail::state();
    std::lock_guard lock(s.mu);
    s.message_boxes.push_back({owner, t, c, type});
  }
  // The mask drops the other flags: MB_ICONERROR with MB_TOPMOST is 0x40010, which still leaves
  // 0x10.
  auto level = (type & 0xF0) == MB_ICONERROR ? logsetup::Level::ERROR : logsetup::Level::INFO;
  logsetup::get("qbl.win").log(level, "消息框「%s」：%s", c.c_str(), t.c_str());
  // The box a user on this desktop gets to see.
  std::fprintf(stderr, "%s\n%s\n", c.c_str(), t.c_str());
  return IDOK;
}

} // namespace qbl::win
