/*
 * Answers the settings calls of the desktop page. Handlers load the stored configuration or check
 * a JSON body, save what passed, and reply through httpapp or formularoutes; a refusal leaves as a
 * userfaults exception carrying its message, hint and code. The helpers at the end of the
 * namespace turn relay addresses and site page keys into something the handlers can use without a
 * parser's exception reaching the page. attach has to run before the first request, since it
 * stores the Core that the settings view reads.
 */
#include "app/settingsroutes.h"

#include "app/apiguard.h"
#include "app/formularoutes.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "links/tunnelpeer.h"
#include "platform/win/shell.h"
#include "recognition/recognizer.h"
#include "shell/releasewatch.h"
#include "support/http.h"
#include "support/qbl_paths.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::settingsroutes {
namespace {

using J = json::Json;

auto &log() { return logsetup::get("qbl.app"); }

// Filled once by attach before the routes are registered. get_config reads it without a lock, so
// it must not be replaced while requests are running.
Core &core() {
  static thread::NoDestructor<Core> c; // request threads may outlive the exit
  return c.get();
}

// address is a function and not a text, so the base address is asked for at each test instead of
// while static objects are built. The two refusal texts are used when the service answers 401 or
// 403.
struct KeyTest {
  std::string_view engine;
  std::string (*address)();
  const char *refusal;
  const char *refusal_hint;
};
// An engine missing from this table counts as one that needs no key: test_key then answers
// NotReady and sends nothing.
const KeyTest _KEY_TEST[] = {
    {"deepseek", [] { return recognizer::deepseek_base() + "/models"; },
     "DeepSeek Key 无效或未授权", "检查 Key 是否复制完整、DeepSeek 开放平台账户是否还有余额"},
};

struct SitePage {
  std::string_view key;
  const char *address;
};
// api_open_site takes a key from the request and not an address, so only the addresses listed here
// can be opened through it.
constexpr SitePage _SITE_PAGES[] = {
    {"download", releasewatch::DOWNLOAD_URL},
    {"privacy", PRIVACY_URL},
};

const char *const RELAY_HINT = "在「连接平板 → 中继」里点「开启中继」，地址会自动生成";

// An absent key and a value that is not text both give "", so callers cannot tell them apart and
// treat both as not set.
std::string text_of(const J &obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The type check comes first because get_ref throws on a value that is not text.
bool is_engine(const J &v) {
  if (!v.is_string())
    return false;
  for (auto e : config::ENGINES)
    if (v.get_ref<const std::string &>() == e)
      return true;
  return false;
}

// The pointer leads into the static table and stays valid for the whole run; nullptr means there
// is no key test for this engine.
const KeyTest *key_test_of(std::string_view engine) {
  for (const auto &t : _KEY_TEST)
    if (t.engine == engine)
      return &t;
  return nullptr;
}

void get_config(httpapp::Call &call) {
  auto cfg = config::load();
  auto relay = text::strip(text_of(cfg, "relay_url"));
  auto engine = cfg.value("engine", J("official"));
  auto engine_text = engine.is_string() ? engine.get<std::string>() : "";
  // Stored keys leave only as yes-or-no flags and the relay only in its public form. The engine
  // goes out as stored, even when it is not text; the key check then gets "" for it.
  J view{{"ok", true},
         {"engine", engine},
         {"relay_url", _relay_public(relay)},
         {"has_relay", !relay.empty()},
         {"has_key", formularoutes::_has_engine_key(cfg, engine_text)},
         {"has_deepseek_key", formularoutes::_has_engine_key(cfg, "deepseek")},
         {"mirror_enabled", json::truthy(cfg.value("mirror_enabled", J(true)))},
         {"online_consent", json::truthy(cfg.value("online_consent", J(false)))},
         {"local_reason", core().local_reason ? core().local_reason() : ""},
         {"version", core().version},
         {"log_dir", qbl_paths::log_dir()}};
  httpapp::reply_json(call.res, view);
}

// Every check runs before the one save, so a refused relay address saves nothing at all.
void set_config(httpapp::Call &call) {
  auto body = apiguard::_json_body(call.req);
  J updates = J::object();
  // An unknown engine is skipped silently, unlike a malformed relay address below, which refuses
  // the whole request.
  if (body.contains("engine") && is_engine(body["engine"]))
    updates["engine"] = body["engine"];
  if (body.contains("relay_url") && body["relay_url"].is_string()) {
    auto relay = text::strip(body["relay_url"].get<std::string>());
    // An empty relay text skips the format check and is still put into the updates, which is how
    // the page clears the stored address.
    if (!relay.empty()) {
      auto [accepted, reason] = _check_relay(relay);
      if (!accepted)
        throw userfaults::BadInput(reason.empty() ? "中继地址格式不对"
                                                  : "中继地址格式不对：" + reason,
                                   RELAY_HINT, "bad_relay_url");
    }
    updates["relay_url"] = relay;
  }
  for (auto [engine, field] : formularoutes::_ENGINE_KEY_FIELD) {
    // A blank key is left out of the updates, so a page that sends its key field empty does not
    // wipe the stored key.
    auto key = text::strip(text_of(body, field));
    if (!key.empty())
      updates[std::string(field)] = key;
  }
  if (body.contains("mirror_enabled") && body["mirror_enabled"].is_boolean())
    updates["mirror_enabled"] = body["mirror_enabled"];
  config::save(updates);
  formularoutes::_ok(call.res, J::object());
}

void set_mirror_enabled(httpapp::Call &call) {
  auto body = apiguard::_json_body(call.req);
  // Here the flag is the whole request, so a missing or non-boolean one is refused, where
  // set_config would just pass over it.
  if (!body.contains("enabled") || !body["enabled"].is_boolean())
    throw userfaults::BadInput("缺少 enabled 参数", "", "bad_input");
  bool enabled = body["enabled"].get<bool>();
  config::save({{"mirror_enabled", enabled}});
  log().info("平板同屏已%s", enabled ? "打开" : "关闭");
  formularoutes::_ok(call.res, {{"enabled", enabled}});
}

void regenerate_pair_token(httpapp::Call &call) {
  config::regenerate_pair_token();
  formularoutes::_ok(call.res, J::object());
}

// Tests the saved key, not one sent in the body, with a single request whose status decides the
// answer. The engine asked for counts only if it has a key test; otherwise the stored one is used,
// and "official" when none is stored. With "deepseek" stored, a body asking for "local" therefore
// still tests the DeepSeek key.
void test_key(httpapp::Call &call) {
  auto cfg = config::load();
  auto body = apiguard::_json_body(call.req);
  auto asked = text_of(body, "engine");
  std::string engine = key_test_of(asked) ? asked : text_of(cfg, "engine");
  if (engine.empty())
    engine = "official";
  const KeyTest *test = key_test_of(engine);
  if (!test)
    throw userfaults::NotReady(std::string(engine == "official" ? "官方在线识别" : "本地识别") +
                                   "不需要 Key",
                               "要测 Key，先在上面选「我自己的 DeepSeek Key」", "no_key");
  auto key = text::strip(text_of(cfg, formularoutes::_key_field(engine)));
  if (key.empty())
    throw userfaults::NotReady("还没有设置 API Key", "先在上面填入 Key 并保存，再点「测试」",
                               "no_key");
  http::Request request;
  request.url = test->address();
  request.headers = {{"Authorization", "Bearer " + key}};
  request.timeouts = {KEY_TEST_TIMEOUT, KEY_TEST_TIMEOUT, KEY_TEST_TIMEOUT};
  request.max_body = KEY_TEST_MAX_REPLY;
  // The status is the whole answer: a models list past the bound is not read, and still says
  // the key was taken.
  request.past_bound = http::Request::PastBound::KeepStatus;
  auto r = http::send(request);
  if (r.status == 200)
    return formularoutes::_ok(call.res, J::object());
  // Only these two statuses blame the key. Any other, such as 429 or 500, says nothing certain
  // about it and is reported as a cloud error with its number.
  if (r.status == 401 || r.status == 403)
    throw userfaults::UserFacingError(test->refusal, test->refusal_hint, "bad_key", 400);
  throw userfaults::UserFacingError("云端服务返回 " + std::to_string(r.status), "稍后再试",
                                    "cloud_error", 502);
}

void api_online_consent(httpapp::Call &call) {
  auto body = apiguard::_json_body(call.req);
  // Only a JSON true counts; 1 or the text "true" does not. When both answers are true, agree
  // wins.
  auto is_true = [&](const char *k) { return body.contains(k) && body[k] == J(true); };
  J updates = J::object();
  if (is_true("agree"))
    updates["online_consent"] = true;
  else if (is_true("use_local"))
    updates["engine"] = "local";
  if (!updates.empty()) {
    config::save(updates);
    log().info("在线识别同意框：%s", updates.contains("online_consent") ? "同意" : "改用本地识别");
  }
  // Runs even when neither answer was given, so closing the box also ends the pending question. It
  // follows the save, so if saving throws, the question stays pending.
  recognizer::clear_consent_wanted();
  // Loaded again so that the reply shows what is stored now, not what was asked for.
  auto cfg = config::load();
  formularoutes::_ok(call.res, {{"online_consent", json::truthy(cfg.value("online_consent", J()))},
                                {"engine", cfg.value("engine", J("official"))}});
}

void api_open_site(httpapp::Call &call) {
  auto body = apiguard::_json_body(call.req);
  std::string page;
  // A page that is not text is compared in its JSON form: 5 becomes "5", matches no key and is
  // refused as an unknown page.
  if (body.contains("page") && json::truthy(body["page"]))
    page = body["page"].is_string() ? body["page"].get<std::string>() : json::dumps(body["page"]);
  auto address = _site_page(page);
  if (address.empty())
    throw userfaults::BadInput("不认识的页面", "", "bad_input");
  _open_in_browser(address);
  formularoutes::_ok(call.res, {{"url", address}});
}

} // namespace

std::pair<bool, std::string> _check_relay(std::string_view address) {
  try {
    return tunnelpeer::validate_url(address);
  } catch (const std::exception &) {
    return {false, std::string("中继地址格式不对，") + tunnelpeer::FORMAT_HINT};
  }
}

// Catching the parser's failure keeps get_config working with a damaged stored address, so the
// settings view still opens.
std::string _relay_public(std::string_view address) {
  try {
    return tunnelpeer::public_url(address);
  } catch (const std::exception &) {
    return UNREADABLE_RELAY;
  }
}

std::string _site_page(std::string_view page) {
  for (const auto &p : _SITE_PAGES)
    if (p.key == page)
      return p.address;
  return "";
}

void _open_in_browser(const std::string &address) {
  win::ShellExecuteW(0, "open", address, "", "", win::SW_SHOWNORMAL);
}

void attach(httpapp::App &app, Core c) {
  core() = std::move(c);
  app.attach("get_config", get_config);
  app.attach("set_config", set_config);
  app.attach("set_mirror_enabled", set_mirror_enabled);
  app.attach("regenerate_pair_token", regenerate_pair_token);
  app.attach("test_key", test_key);
  app.attach("api_online_consent", api_online_consent);
  app.attach("api_open_site", api_open_site);
}

} // namespace qbl::settingsroutes
