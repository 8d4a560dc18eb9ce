#pragma once
// The named auto-reset event that carries the show signal between processes: a FIFO in the
// session's runtime directory. Opening needs a running instance holding it.
#include <string>

#include "platform/win/win.h"

namespace qbl::tray::detail {

inline constexpr win::DWORD WAIT_OBJECT_0 = 0, WAIT_TIMEOUT = 258, WAIT_FAILED = 0xFFFFFFFF;
inline constexpr win::DWORD EVENT_MODIFY_STATE = 2;

// A null handle on failure.
std::uintptr_t CreateEventW(void *security, bool manual_reset, bool initial_state,
                            const std::string &name);
std::uintptr_t OpenEventW(win::DWORD access, bool inherit, const std::string &name);
bool SetEvent(std::uintptr_t handle);
win::DWORD WaitForSingleObject(std::uintptr_t handle, win::DWORD timeout_ms);
bool CloseHandle(std::uintptr_t handle);

} // namespace qbl::tray::detail
