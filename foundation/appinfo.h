#pragma once
// The program's name and versions, which every layer may quote (pages, the online client,
// the log) without knowing the application core.
namespace qbl::appinfo {

inline constexpr const char *APP_NAME = "Quorbel";
inline constexpr const char *APP_VERSION = "1.4.2";
// The version of the API the pages and the tablet speak.
inline constexpr int PROTOCOL_VERSION = 2;

} // namespace qbl::appinfo
