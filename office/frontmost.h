#pragma once
// Which office component the user works with right now, judged by the foreground window's
// process and title alone (no COM), with a memory that ignores our own and unrelated windows.
#include <optional>
#include <string>
#include <string_view>

namespace qbl::frontmost {

inline constexpr std::string_view PPT = "ppt";
inline constexpr std::string_view WORD = "word";
inline constexpr std::string_view OTHER = "other";
inline constexpr std::string_view SELF = "self";

inline constexpr size_t _EXE_CACHE_MAX = 64;

// "ppt", "word" or "other" for a window of that executable (any case) with that title.
std::string_view classify_window(std::optional<std::string_view> exe,
                                 std::optional<std::string_view> title);
// The component in front now: "ppt", "word", "self" or "other"; failures answer "other".
std::string_view current();
// The last office component seen in front ("other" before any): never "self".
std::string_view sticky();
// Forgets the remembered component and the process-name cache.
void reset();

} // namespace qbl::frontmost
