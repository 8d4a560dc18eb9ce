/*
 * Serves the desktop page's status polls and switches from the state the background parts hold: a
 * handler asks one part, turns its answer into JSON fields and sends them beside "ok". Requests
 * that can't be met leave as userfaults exceptions, before anything is changed. The relay handlers
 * also write settings: the stored relay_url is itself the switch, "" meaning off, and the tunnel
 * is kicked after the save so that it finds the new value. attach binds the handlers to their
 * route names.
 */
#include "app/statusroutes.h"

#include <openssl/rand.h>

#include "app/apiguard.h"
#include "app/formularoutes.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "links/cabletether.h"
#include "links/tunnelpeer.h"
#include "recognition/glyphserver.h"
#include "recognition/hostedapi.h"
#include "recognition/weightpull.h"
#include "shell/releasewatch.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/text.h"

namespace qbl::statusroutes {
namespace {

using J = json::Json;

auto &log() { return logsetup::get("qbl.app"); }

// RAND_bytes reports success as 1; anything else throws, so a room code or key is never built from
// a buffer left at zeros.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), int(bytes)) != 1)
    throw errors::OsError(0, "the secure random source failed");
  return base64::encode_urlsafe(raw, false);
}

// A missing or non-string setting reads as "", the same value that api_relay_disable stores, so
// both count as no relay.
std::string stored_relay() {
  auto cfg = config::load();
  auto it = cfg.find("relay_url");
  return it != cfg.end() && it->is_string() ? text::strip(it->get<std::string>()) : "";
}

// The fields of a record beside "ok".
void ok_with(httplib::Response &res, const J &fields) { formularoutes::_ok(res, fields); }

void api_update_status(httpapp::Call &call) { ok_with(call.res, releasewatch::view()); }

// The check runs before the view is read, so the reply shows what the check found. A check that
// reports failure still gets an ok reply, with the failure in "checked" and "check_error".
void api_releasewatch(httpapp::Call &call) {
  auto result = releasewatch::check_now(true);
  J fields{{"checked", result.ok}, {"check_error", result.error}};
  fields.update(releasewatch::view());
  ok_with(call.res, fields);
}

constexpr std::string_view BANNER_ACTIONS[] = {"shown", "dismiss", "skip"};

// The version may arrive as a JSON number: 2 is dumped to "2" and then parsed like text. A missing
// or falsy version stays "" and goes to the same parse test. The action must match a table name
// exactly, case included.
void api_update_ack(httpapp::Call &call) {
  auto body = apiguard::_json_body(call.req);
  std::string version;
  if (body.contains("version") && json::truthy(body["version"]))
    version = text::strip(body["version"].is_string() ? body["version"].get<std::string>()
                                                      : json::dumps(body["version"]));
  auto action = body.contains("action") && body["action"].is_string()
                    ? body["action"].get<std::string>()
                    : std::string();
  bool known = false;
  for (auto a : BANNER_ACTIONS)
    known = known || a == action;
  if (!releasewatch::parse_version(version) || !known)
    throw userfaults::BadInput("参数不对", "", "bad_input");
  // The last branch takes whatever passed the table test, so a new name in BANNER_ACTIONS without
  // its own branch here would count as a skip.
  if (action == "shown")
    releasewatch::mark_shown(version);
  else if (action == "dismiss")
    releasewatch::dismiss(version);
  else
    releasewatch::skip(version);
  ok_with(call.res, releasewatch::view());
}

void api_usb_status(httpapp::Call &call) { ok_with(call.res, _usb_view()); }

void api_relay_status(httpapp::Call &call) { ok_with(call.res, tunnelpeer::status().to_json()); }

// An address already on the service is kept, so enabling twice changes neither room nor key. An
// empty or foreign one is replaced by a new address, which is saved only after it parsed as a
// relay target.
void api_relay_enable(httpapp::Call &call) {
  auto address = stored_relay();
  if (!_relay_is_ours(address)) {
    address = _new_relay_address();
    std::optional<tunnelpeer::RelayTarget> target;
    try {
      target = tunnelpeer::parse_relay_url(address);
    } catch (const std::exception &) {
      // A service base whose authority the URL split refuses builds no address either.
    }
    // A base the relay check refuses (plain http, say) would store an address that never works.
    if (!target)
      throw userfaults::NotReady("在线服务地址不能用来开中继", "中继要用 https 的服务地址",
                                 "bad_relay_base");
    config::save({{"relay_url", address}});
    // Only the masked room is logged, since the whole address also carries the PC key.
    log().info("已开启中继（新房间 %s）", tunnelpeer::mask_room(target->room).c_str());
  }
  tunnelpeer::kick();
  ok_with(call.res, {{"relay_url", tunnelpeer::public_url(address)}, {"has_relay", true}});
}

// Saving "" forgets room and key together, so a later enable makes a new pair instead of bringing
// the old address back.
void api_relay_disable(httpapp::Call &call) {
  config::save({{"relay_url", ""}});
  tunnelpeer::kick();
  log().info("已关闭中继");
  ok_with(call.res, {{"has_relay", false}});
}

void api_local_model_status(httpapp::Call &call) {
  // The page's record has null where the engine's own status says "" (no device, no reason).
  auto local = glyphserver::status();
  for (const char *field : {"gpu", "reason"})
    if (local[field] == "")
      local[field] = nullptr;
  ok_with(call.res, {{"local", local}, {"download", weightpull::state().to_json()}});
}

void api_local_model_download(httpapp::Call &call) {
  if (!glyphserver::SUPPORTED)
    throw userfaults::NotReady("这个下载只在 Windows 上用", "", "unsupported");
  if (!glyphserver::server_binary())
    throw userfaults::NotReady("本地识别程序没有装好", "重新安装本软件", "no_runtime");
  ok_with(call.res, {{"download", weightpull::start().to_json()}});
}

void api_local_model_cancel(httpapp::Call &call) {
  weightpull::cancel();
  ok_with(call.res, {{"download", weightpull::state().to_json()}});
}

} // namespace

// The fields are picked by name, so a field added to the link's status does not reach the page by
// itself.
J _usb_view() {
  auto s = cabletether::status();
  return {{"connected", s.connected}, {"model", s.model}, {"hint", s.hint}};
}

bool _relay_is_ours(std::string_view address) {
  std::optional<tunnelpeer::RelayTarget> target;
  try {
    target = tunnelpeer::parse_relay_url(address);
  } catch (const std::exception &) {
    return false; // an address the URL split refuses lies nowhere
  }
  // The parsed form is compared, not the typed text, and the "/r/" after the base keeps a host
  // that merely begins with the same characters from matching.
  return target && target->public_url.starts_with(hostedapi::base_url() + "/r/");
}

// Room and key are two independent random tokens. The key stands after "#", the part of a URL that
// HTTP clients do not send to the server.
std::string _new_relay_address() {
  return hostedapi::base_url() + "/r/" + random_token(ROOM_BYTES) +
         "#pc=" + random_token(PC_KEY_BYTES);
}

void attach(httpapp::App &app) {
  app.attach("api_update_status", api_update_status);
  app.attach("api_releasewatch", api_releasewatch);
  app.attach("api_update_ack", api_update_ack);
  app.attach("api_usb_status", api_usb_status);
  app.attach("api_relay_status", api_relay_status);
  app.attach("api_relay_enable", api_relay_enable);
  app.attach("api_relay_disable", api_relay_disable);
  app.attach("api_local_model_status", api_local_model_status);
  app.attach("api_local_model_download", api_local_model_download);
  app.attach("api_local_model_cancel", api_local_model_cancel);
}

} // namespace qbl::statusroutes
