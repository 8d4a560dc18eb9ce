#pragma once
// The settings store: config.json read over its defaults and written atomically, and the
// pairing token kept in it. Every call sees the file as it is on disk; what was read last is
// kept until the file changes.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "support/json.h"

namespace qbl::config {

inline constexpr const char *CONFIG_NAME = "config.json";
inline constexpr int CONFIG_VERSION = 2;
// A larger settings file is unreadable, as a damaged one is: the settings take a few hundred
// bytes.
inline constexpr std::uintmax_t CONFIG_MAX_BYTES = 1u << 20;
inline constexpr std::array<std::string_view, 3> ENGINES = {"official", "deepseek", "local"};
inline constexpr const char *NEW_INSTALL_ENGINE = "official";

// The SettingsRecord defaults, keys in the record's order.
const json::Json &_DEFAULTS();

// The settings over their defaults; an empty DeepSeek key is filled from DEEPSEEK_API_KEY (in
// the result only). A file that is no JSON object is kept aside and config.json.bak restored
// when that reads; without one the defaults are used.
json::Json load();
// Merges the known keys of updates (an object) into the file's current content and writes it;
// returns the whole record as written. Throws the file layer's error when the write fails.
json::Json save(const json::Json &updates);
// True when no settings file exists yet.
bool is_new_install();
// Saves the engine of a first run and logs it.
void apply_new_install_defaults(std::string_view engine = NEW_INSTALL_ENGINE);

// The settings path, asked of qbl_paths on every call.
std::string _config_path();
// The record from the file without the environment key; the caller holds _lock().
json::Json _read_file();
// True when the raw file map holds a DeepSeek key that is more than white space.
bool _has_own_key(const json::Json &raw);
// The one re-entrant lock of the settings.
std::recursive_mutex &_lock();

// A fresh token: 64 lower-case hex digits from 32 bytes of the system's secure random source.
std::string _new_token();
// The stored token, made and saved first when there is none or the stored value is not of a
// token's form; throws when that save fails.
std::string ensure_pair_token();
// The same as ensure_pair_token.
std::string pair_token();
// Replaces the stored token and returns the new one; throws when the save fails.
std::string regenerate_pair_token();
// Compares a presented token with the stored one in constant time.
bool tokens_equal(std::string_view presented, std::string_view stored);

} // namespace qbl::config
