#pragma once
// The web pages, the pairing QR codes and the capability record of the local API, with the
// page templates they are rendered from and the LAN address they are built on.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/httpapp.h"
#include "links/lanpick.h"

namespace qbl::pages {

// One value handed to a template: text (HTML-escaped where it is inserted) or a truth value.
struct Value {
  Value(std::string text) : v(std::move(text)) {}
  Value(const char *text) : v(std::string(text)) {}
  Value(bool truth) : v(truth) {}
  std::variant<std::string, bool> v;
};
using Values = std::map<std::string, Value, std::less<>>;

// & < > " ' as entities; everything else as it is.
std::string html_escape(std::string_view text);
// The template with every "{{ name }}" (blanks inside the braces optional) replaced by the
// value under that name: text escaped, a truth value as true/false, an unknown name as "".
std::string render(std::string_view tmpl, const Values &values);
// The template file of that name in the template folder, rendered. A missing file raises
// errors::FileNotFoundError, any other read failure a UserFacingError; both name the file.
std::string render_template(const std::string &name, const Values &values);

inline constexpr const char *_NO_LAN_HINT =
    "检查电脑是否连上了 WiFi 或网线；多网卡时可在 config.json 的 lan_ip 里指定";
inline constexpr std::string_view _ACTIONS[] = {"recognize", "ppt", "word", "latex", "markdown"};
inline constexpr std::string_view _FEATURES[] = {"mirror", "doc", "ppt"};
inline constexpr const char *RELAY_NOT_CONFIGURED = "quorbel://relay-not-configured";

// The LAN address of this PC, "" when there is none; never fails (a failure is logged).
std::string _local_ip();
// "http://<LAN address>:<port>", "" without a LAN address.
std::string _base_url();
// The text of a pairing QR code: "wifi" (also any other kind), "usb" or "relay". NotReady
// "no_lan" for Wi-Fi without a LAN address.
std::string _pair_payload(std::string_view kind = "wifi");
// {protocol, auth, actions, features}, made anew.
nlohmann::ordered_json _capabilities();

// The handlers of "/", "/tablet", "/mirror", "/pair", "/pair_qr.png" and "/api/info".
void index(httpapp::Call &call);
void tablet(httpapp::Call &call);
void mirror_page(httpapp::Call &call);
void pair(httpapp::Call &call);
void pair_qr(httpapp::Call &call);
void api_info(httpapp::Call &call);

// Attaches the handlers above; port gives the HTTP port in use.
void attach(httpapp::App &app, std::function<int()> port);

// Where the LAN address choice finds the adapters: the system's, or another platform
// (nullopt puts the system's back).
void _set_lan_platform(std::optional<lanpick::Platform> platform);
// The folder the templates are read from: the shipped one, or another (nullopt: shipped).
void _set_template_dir(std::optional<std::string> dir);

} // namespace qbl::pages
