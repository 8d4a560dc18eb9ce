/*
 * Serves the HTML pages, the pairing codes and the info record. A page handler gathers addresses,
 * token and flags into Values, and the template is read from disk and filled in on each request.
 * Addresses start from the LAN choice and the port callback; an empty string stands for "no
 * address" all the way through, and each caller decides whether that blanks a field or is an
 * error. The port callback, platform override and template folder sit in one mutex-guarded State
 * shared by the request threads. attach must run before links are built, since the port reads as 0
 * until then.
 */
#include "app/pages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/apiguard.h"
#include "foundation/appinfo.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "links/cabletether.h"
#include "links/tunnelpeer.h"
#include "office/frontmost.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/qbl_paths.h"
#include "support/qrpng.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::pages {
namespace {

using J = nlohmann::ordered_json;

using appinfo::APP_NAME;
using appinfo::APP_VERSION;
using appinfo::PROTOCOL_VERSION;

struct State {
  // Guards the three fields below. Readers copy a field out and let go of the lock before using
  // it, so no file read or adapter search happens while it is held.
  std::mutex mu;
  std::function<int()> port;
  std::optional<lanpick::Platform> platform;
  std::optional<std::string> template_dir;
};
State &state() {
  static thread::NoDestructor<State> s; // request threads may outlive the exit
  return s.get();
}

int port() {
  // The callback is copied under the lock and called after it is released: the mutex is not
  // recursive, so a callback that came back into this module would otherwise deadlock.
  std::function<int()> f;
  {
    std::lock_guard lock(state().mu);
    f = state().port;
  }
  return f ? f() : 0;
}

logsetup::Logger &log() { return logsetup::get("qbl.app"); }

// ASCII only, whatever the locale: the bytes of Chinese text in a template do not count as part of
// a name.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the placeholder at the start of text and its name, or 0 when it is none.
std::size_t placeholder(std::string_view text, std::string_view &name) {
  if (text.substr(0, 2) != "{{")
    return 0;
  std::size_t i = 2;
  while (i < text.size() && is_blank(text[i]))
    ++i;
  std::size_t start = i;
  while (i < text.size() && is_name_char(text[i]))
    ++i;
  // Braces with no name between them, such as "{{ }}", are not a placeholder and stay in the page
  // as text.
  if (i == start)
    return 0;
  // The name is a view into text and is set before the closing braces are checked, so the caller
  // must look at the returned length first.
  name = text.substr(start, i - start);
  while (i < text.size() && is_blank(text[i]))
    ++i;
  if (text.substr(i, 2) != "}}")
    return 0;
  // For "{{ ip }}" the name spans 3 to 5, the closing braces start at 6, and the result is 8, the
  // whole placeholder.
  return i + 2;
}

// A missing template is a missing file; any other read failure gets its own sentence, since
// the file table would word a refused read as a missing write permission.
[[noreturn]] void unreadable(int err, const std::string &path, const std::string &name) {
  if (err == ENOENT)
    throw errors::FileNotFoundError(err, "页面模板不存在：" + path, name);
  throw userfaults::UserFacingError("页面文件读不出来：" + name, "重新安装可以补回缺失的文件",
                                    "missing_file", 500);
}

std::string read_file(const std::string &path, const std::string &name) {
  std::optional<std::string> out;
  // Three kinds of failure meet here: an OS error keeps its own number, a file refused as
  // unreadable has none and is passed as EIO so that it is not reported as missing, and an empty
  // result means the file is absent.
  try {
    out = safewrite::read_file(path); // never a FIFO or a device in a page's place
  } catch (const errors::OsError &e) {
    unreadable(e.errnum, path, name);
  } catch (const safewrite::UnreadableFile &) {
    unreadable(EIO, path, name);
  }
  if (!out)
    unreadable(ENOENT, path, name);
  // unreadable does not return, so out holds a value here.
  return std::move(*out);
}

std::string text_setting(const J &settings, const char *key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : "";
}

// The relay's public address, "" when no relay is set.
std::string relay_public() {
  auto address = text_setting(config::load(), "relay_url");
  return address.empty() ? "" : tunnelpeer::public_url(address);
}

std::string base_of(const std::string &ip) {
  return ip.empty() ? "" : "http://" + ip + ":" + std::to_string(port());
}

void reply_page(httpapp::Call &call, const std::string &name, const Values &values = {}) {
  call.res.set_content(render_template(name, values), "text/html; charset=utf-8");
}

J list_of(const auto &table) {
  J out = J::array();
  for (auto v : table)
    out.push_back(std::string(v));
  return out;
}

} // namespace

std::string html_escape(std::string_view raw) {
  return text::escape_markup(raw, text::Markup::html);
}

std::string render(std::string_view tmpl, const Values &values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    std::string_view name;
    std::size_t len = placeholder(tmpl.substr(open), name);
    if (len == 0) {
      // Not a placeholder: the first brace stays, the search goes on from the next one.
      out += '{';
      // Moving on by one brace lets a placeholder start at the second: "{{{ip}}" fails at the
      // first brace, which is copied, and then matches "{{ip}}".
      i = open + 1;
      continue;
    }
    // The map's transparent comparison takes the view without building a string. An unknown name
    // adds nothing, but its placeholder is still skipped.
    if (auto it = values.find(name); it != values.end()) {
      if (auto *t = std::get_if<std::string>(&it->second.v))
        out += html_escape(*t);
      else
        out += std::get<bool>(it->second.v) ? "true" : "false";
    }
    // The search continues in the template, not in the output, so a value that itself contains
    // "{{name}}" is shown as text and not expanded.
    i = open + len;
  }
  return out;
}

std::string render_template(const std::string &name, const Values &values) {
  std::optional<std::string> dir;
  {
    std::lock_guard lock(state().mu);
    dir = state().template_dir;
  }
  auto path = dir.value_or(qbl_paths::resource("templates")) + "/" + name;
  return render(read_file(path, name), values);
}

void _set_lan_platform(std::optional<lanpick::Platform> platform) {
  std::lock_guard lock(state().mu);
  state().platform = std::move(platform);
}

void _set_template_dir(std::optional<std::string> dir) {
  std::lock_guard lock(state().mu);
  state().template_dir = std::move(dir);
}

std::string _local_ip() {
  // Loading the settings is inside the try as well, so a failure there also ends as "", which
  // callers treat like a PC without a LAN address.
  try {
    auto preferred = text_setting(config::load(), "lan_ip");
    std::optional<lanpick::Platform> platform;
    {
      std::lock_guard lock(state().mu);
      platform = state().platform;
    }
    return platform ? lanpick::lan_ip(preferred, *platform) : lanpick::lan_ip(preferred);
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(), "挑选局域网地址失败");
    return "";
  }
}

std::string _base_url() { return base_of(_local_ip()); }

// The app codes carry the base address and the protocol version, and only the Wi-Fi one adds the
// pairing token. The relay text is the public address alone, or the fixed not-configured marker.
std::string _pair_payload(std::string_view kind) {
  const std::string v = "&v=" + std::to_string(PROTOCOL_VERSION);
  if (kind == "usb")
    return "qbl://pair?base=" + cabletether::device_url() + v;
  if (kind == "relay") {
    auto pub = relay_public();
    return pub.empty() ? RELAY_NOT_CONFIGURED : pub;
  }
  auto base = _base_url();
  if (base.empty())
    throw userfaults::NotReady("没找到局域网地址，生成不了 WiFi 配对码", _NO_LAN_HINT, "no_lan");
  return "qbl://pair?base=" + base + "&token=" + config::pair_token() + v;
}

J _capabilities() {
  J caps;
  caps["protocol"] = PROTOCOL_VERSION;
  caps["auth"] = "token";
  caps["actions"] = list_of(_ACTIONS);
  caps["features"] = list_of(_FEATURES);
  return caps;
}

void index(httpapp::Call &call) {
  auto base = _base_url();
  auto token = config::pair_token();
  // Links built on the LAN address go blank without one, while the pair link uses loopback and the
  // USB link the cable address, so those two are filled in regardless.
  reply_page(call, "index.html",
             {{"version", APP_VERSION},
              {"lan_ip", _local_ip()},
              {"lan_url", base.empty() ? "" : base + "/tablet?token=" + token},
              {"pair_url", "http://127.0.0.1:" + std::to_string(port()) + "/pair"},
              {"mirror_url", base.empty() ? "" : base + "/mirror?token=" + token},
              {"no_lan_hint", _NO_LAN_HINT},
              {"usb_mirror_url", cabletether::device_url() + "/mirror"}});
}

void tablet(httpapp::Call &call) { reply_page(call, "tablet.html"); }

void mirror_page(httpapp::Call &call) { reply_page(call, "mirror.html"); }

// A QR code of a web address, for a camera app to open, as an image source of the page.
std::string qr_data_url(const std::string &text) {
  // Empty text gives an empty image source instead of a code that holds nothing.
  return text.empty() ? "" : "data:image/png;base64," + base64::encode(qrpng::encode(text));
}

void pair(httpapp::Call &call) {
  auto base = _base_url();
  auto token = config::pair_token();
  auto relay = relay_public();
  // Without a LAN address the two links and their QR images are blank. The Wi-Fi code is then not
  // requested below, because _pair_payload would throw NotReady and the USB and relay codes would
  // be lost with the page.
  const std::string tablet_url = base.empty() ? "" : base + "/tablet?token=" + token;
  const std::string mirror_url = base.empty() ? "" : base + "/mirror?token=" + token;
  // Beside the app's codes, the two pages' addresses as links and as codes any camera opens;
  // under each app code the text it holds, as the app reads it.
  reply_page(call, "pair.html",
             {{"lan_ip", _local_ip()},
              {"no_lan_hint", _NO_LAN_HINT},
              {"pair_url", tablet_url},
              {"wifi_pair_code", base.empty() ? "" : _pair_payload("wifi")},
              {"usb_pair_code", _pair_payload("usb")},
              {"usb_pair_url", cabletether::device_url() + "/tablet"},
              {"relay_pair_url", relay.empty() ? RELAY_NOT_CONFIGURED : relay},
              {"relay_enabled", !relay.empty()},
              {"base_url", base},
              {"mirror_pair_url", mirror_url},
              {"pair_url_qr", qr_data_url(tablet_url)},
              {"mirror_pair_url_qr", qr_data_url(mirror_url)}});
}

void pair_qr(httpapp::Call &call) {
  // Only an absent kind means Wi-Fi; "kind=" with nothing after it is refused below.
  std::string kind = call.req.has_param("kind") ? call.req.get_param_value("kind") : "wifi";
  // This check has to come first, since _pair_payload treats an unknown kind as Wi-Fi and would
  // answer a misspelt one with the wrong code.
  if (kind != "wifi" && kind != "usb" && kind != "relay")
    throw userfaults::BadInput("不认识的二维码类型", "", "bad_input");
  auto png = qrpng::encode(_pair_payload(kind));
  // The Wi-Fi image holds the pairing token and depends on the current address, so it must not be
  // stored by a cache.
  call.res.set_header("Cache-Control", "no-store");
  call.res.set_content(png, "image/png");
}

void api_info(httpapp::Call &call) {
  J body;
  body["ok"] = true;
  body["name"] = APP_NAME;
  body["version"] = APP_VERSION;
  body["capabilities"] = _capabilities();
  // Callers on this PC also get the addresses, the USB port and the mirror switch; other devices
  // get the name, version, capabilities and frontmost program.
  if (httpapp::is_loopback_addr(call.req.remote_addr)) {
    // The address is chosen once and used for both fields, so base_url and lan_ip agree within one
    // reply.
    auto ip = _local_ip();
    body["base_url"] = base_of(ip);
    body["lan_ip"] = ip;
    body["actions"] = list_of(_ACTIONS);
    body["features"] = list_of(_FEATURES);
    body["usb_port"] = cabletether::DEVICE_PORT;
    body["mirror_enabled"] = apiguard::_mirror_enabled();
  }
  // The mirror page shows the document or the slide of the office program last in front.
  body["frontmost"] = std::string(frontmost::sticky());
  httpapp::reply_json(call.res, body);
}

void attach(httpapp::App &app, std::function<int()> port_of) {
  {
    // The port callback is stored before the handlers are attached, so none of them can be reached
    // through the app while the port still reads as 0.
    std::lock_guard lock(state().mu);
    state().port = std::move(port_of);
  }
  app.attach("index", index);
  app.attach("tablet", tablet);
  app.attach("mirror_page", mirror_page);
  app.attach("pair", pair);
  app.attach("pair_qr", pair_qr);
  app.attach("api_info", api_info);
}

} // namespace qbl::pages
