#pragma once
// Opening the shared clipboard for writing, as OpenClipboard does: one process at a time holds
// it open (an exclusive lock beside the clipboard store); others fail with access denied.
#include <string>

#include "platform/win/clipboard.h"

namespace qbl::win {

// False with last error ERROR_ACCESS_DENIED while another holder has it open.
bool OpenClipboard(HWND owner);
// Puts one format on the clipboard that this thread opened (after EmptyClipboard).
bool SetClipboardData(UINT format, const std::string &data);
bool CloseClipboard();

namespace clipboard {
// Another program holding the clipboard open until the holder goes.
class Holder {
public:
  Holder();
  ~Holder();
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  void release();

private:
  int fd_ = -1;
};
} // namespace clipboard

} // namespace qbl::win
