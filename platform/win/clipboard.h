#pragma once
// The clipboard of the simulated desktop: one store shared by every process of the user (a file
// in the runtime directory), holding a set of formats at a time.
#include "platform/win/win.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qbl::win {

inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_DIB = 8;
inline constexpr UINT CF_UNICODETEXT = 13; // UTF-8 here

// The id of a named format; a name gives the same id in every process (0xC000 and up).
UINT RegisterClipboardFormatW(std::string_view name);
// Empties the clipboard and puts these formats on it, in one step.
void SetClipboardContent(const std::map<UINT, std::string> &formats);
// The most the store may be: one larger reads as an empty clipboard, unread (a bitmap of
// clip's largest picture, in base64, fits).
inline constexpr std::uintmax_t STORE_MAX_BYTES = std::uintmax_t(280) << 20;
// The bytes of one format, or nullopt when the clipboard does not hold it.
std::optional<std::string> GetClipboardData(UINT format);
bool IsClipboardFormatAvailable(UINT format);
void EmptyClipboard();

} // namespace qbl::win
