#pragma once
// The settings routes of the desktop page: the settings view and its partial save, the mirror
// switch, the renewal of the pairing token, the key test, the consent answer and the fixed
// pages of the maker's web site.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/httpapp.h"

namespace qbl::settingsroutes {

inline constexpr double KEY_TEST_TIMEOUT = 20;
// A models list is a few kilobytes; only its status is read.
inline constexpr std::size_t KEY_TEST_MAX_REPLY = 1 << 20;
inline constexpr const char *PRIVACY_URL = "https://www.quorbel.app/qbl/privacy.html";
// What a stored relay address that no URL parser reads is shown as.
inline constexpr const char *UNREADABLE_RELAY = "<中继地址无法解析>";

// (accepted, reason) of a relay address; an address the URL split refuses is refused with the
// format reason instead of failing.
std::pair<bool, std::string> _check_relay(std::string_view address);
// The public form of a stored relay address: without its PC key, "" for none, and
// UNREADABLE_RELAY for one that cannot be split.
std::string _relay_public(std::string_view address);
// The address a site page key opens, "" for an unknown key (compared exactly).
std::string _site_page(std::string_view page);
// Hands the address to the default browser.
void _open_in_browser(const std::string &address);

// What the routes read of the application core.
struct Core {
  std::string version;                       // the program version
  std::function<std::string()> local_reason; // why local recognition cannot run now, or ""
};

// Attaches get_config, set_config, set_mirror_enabled, regenerate_pair_token, test_key,
// api_online_consent and api_open_site.
void attach(httpapp::App &app, Core core);

} // namespace qbl::settingsroutes
