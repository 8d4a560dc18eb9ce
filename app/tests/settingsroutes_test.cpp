// The settings, status and maintenance routes of the built program over HTTP, against our stub
// services in tools/ on loopback: the chat service for the key test, the file server for the
// release manifest and the model files, PowerShell's stand-in for the event-log query.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "app/tests/closed_services.h"
#include "app/tests/raw_http.h"
#include "recognition/glyphserver.h"
#include "recognition/tests/service_fixture.h"
#include "recognition/weightpull.h"
#include "support/http.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qbl::testing_support::StubService;

namespace {

const std::string BIN = std::string(QBL_BINARY_DIR);
const std::string PROGRAM = BIN + "/bin/Quorbel";
// A service base on loopback where nothing listens: the relay thread fails there at once.
const std::string SERVICE_BASE = "https://127.0.0.1:1/quorbel";

// Reads the bytes unchanged, with no newline conversion. A file that cannot be opened gives an
// empty string and no error, which start() relies on while the program has not yet created its
// output file.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members of a ZIP archive in order: (name, content).
std::vector<std::pair<std::string, std::string>> unzip(const std::string &path) {
  // A failed open is reported with EXPECT, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. The caller then gets an empty list.
  int err = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path;
  std::vector<std::pair<std::string, std::string>> out;
  if (!z)
    return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // The buffer gets its full uncompressed size first, since zip_fread writes into it directly
    // and does not grow it.
    std::string data(st.size, '\0');
    zip_file_t *f = zip_fopen_index(z, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // The name is copied into a std::string here, because st.name points into memory that belongs
    // to the open archive and is gone after zip_close.
    out.emplace_back(st.name, data);
  }
  zip_close(z);
  return out;
}

// Gives a test its own home directory and a real child process that is reached through HTTP. A
// test may prepare files in home first, then calls start(), and may call program.reset() and
// start() again to go on with the same home under other settings.
class Program : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs apart, for example
    // qbl-settings-4711-ConsentAnswerAndSitePages.
    home = fs::temp_directory_path() /
           ("qbl-settings-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory with the same name, and its config.json
    // would spoil the defaults that the tests expect.
    fs::remove_all(home);
    fs::create_directories(home / "logs");
    fs::create_directories(home / "files");
  }
  void TearDown() override {
    // The child goes before its home, so that it is not still writing files into a directory that
    // is being removed.
    program.reset();
    fs::remove_all(home);
  }
  // Starts the program with its own home and waits for its ready line.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    const char *path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> all = qbl::testprogram::closed_services_and(
        {{"QBL_HOME", home.string()},
         {"QBL_OFFICIAL_BASE", SERVICE_BASE},
         {"QBL_LLAMA_SERVER", (home / "no-llama-server").string()},
         {"DEEPSEEK_API_KEY", ""},
         {"QBL_POWERSHELL_LOG", (home / "powershell.txt").string()},
         {"QBL_SIM_EVENT_LOG", "1"},
         {"PATH", BIN + "/tools/powershell-stub:" + (path ? path : "/usr/bin:/bin")}});
    // A variable given by the test replaces the default of the same name, so no name stands twice
    // with two values. QBL_OFFICIAL_BASE from a test, for instance, takes the place of
    // SERVICE_BASE; a name not in the list yet is appended.
    for (auto &e : env) {
      auto same = std::find_if(all.begin(), all.end(), [&](auto &a) { return a.first == e.first; });
      if (same != all.end())
        same->second = e.second;
      else
        all.push_back(e);
    }
    auto out = home / "program.txt";
    // After a restart in the same home the old output would still hold a ready line, and the loop
    // below would take the port of the previous process from it.
    fs::remove(out);
    program.emplace(qbl::process::Spec{.argv = {PROGRAM},
                                       .env = all,
                                       .output = qbl::process::Output::File,
                                       .output_file = out.string()});
    const std::string ready = "Quorbel: http://127.0.0.1:";
    // Waits up to about a minute, 600 rounds of 100 ms, and looks at the whole output again each
    // time.
    for (int i = 0; i < 600; ++i) {
      auto text = slurp(out);
      if (auto at = text.find(ready); at != std::string::npos) {
        // The program picks the port and prints it. stoi stops at the first character that is no
        // digit, so text after the number does no harm.
        port = std::stoi(text.substr(at + ready.size()));
        return;
      }
      // A program that has already ended will not print the line any more, so the wait is cut
      // short here and shows what it printed.
      ASSERT_FALSE(program->poll()) << "the program ended at start: " << text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "no ready line: " << slurp(out);
  }
  // Needs the port that start() has read; until then it is 0.
  std::string url(const std::string &route) const {
    return "http://127.0.0.1:" + std::to_string(port) + route;
  }
  qbl::http::Response get(const std::string &route) { return qbl::http::get(url(route)); }
  qbl::http::Response post(const std::string &route, const Json &body = Json::object()) {
    return qbl::http::post_json(url(route), body);
  }
  // Parses the body whatever the status is, so an error reply comes back as JSON too. A body that
  // is not JSON throws and fails the test.
  Json get_json(const std::string &route) { return Json::parse(get(route).body); }
  Json post_json(const std::string &route, const Json &body = Json::object()) {
    return Json::parse(post(route, body).body);
  }
  // Reads the file from disk and not through the program, so a test can compare what was stored
  // with what the routes show.
  Json settings() { return Json::parse(slurp(home / "config.json")); }
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before a following start() reads it. The content replaces the whole file.
  void write_settings(const Json &j) { std::ofstream(home / "config.json") << j.dump(); }
  // What the simulated shell was asked to open, one record per line.
  std::vector<Json> shell_requests() {
    std::vector<Json> out;
    // If nothing was opened the file does not exist, the loop does not run and the list is empty.
    std::ifstream in(home / "run" / "shell.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(Json::parse(line));
    return out;
  }
  // Everything a caller or an archive may see must hold none of these.
  void expect_no_secret(const std::string &text, const std::string &where) {
    // The secrets are taken from the settings as they stand now, so this must be called while the
    // secret in question is still stored.
    auto cfg = settings();
    for (const char *key : {"pair_token", "deepseek_api_key"}) {
      std::string secret = cfg.value(key, "");
      // A short value could turn up in the text by chance, and an empty one is found in any text
      // at position 0, so values under 8 characters are not searched for.
      if (secret.size() >= 8) {
        EXPECT_EQ(text.find(secret), std::string::npos) << key << " in " << where;
      }
    }
    std::string relay = cfg.value("relay_url", "");
    if (auto at = relay.find("#pc="); at != std::string::npos) {
      // The key is what follows the four characters of "#pc=". The part in front of it may be
      // shown and is not searched for here.
      EXPECT_EQ(text.find(relay.substr(at + 4)), std::string::npos) << "relay key in " << where;
    }
  }

  fs::path home;
  int port = 0;
  std::optional<qbl::process::Child> program;
};

TEST_F(Program, SettingsViewSavesTheEngineKeyAndMirrorAndNeverShowsTheKey) {
  start();
  // No settings were written before the start, so these are the defaults of a fresh home.
  auto view = get_json("/config");
  EXPECT_EQ(view["engine"], "official");
  EXPECT_EQ(view["relay_url"], "");
  EXPECT_EQ(view["has_relay"], false);
  EXPECT_EQ(view["has_key"], false);
  EXPECT_EQ(view["mirror_enabled"], true);
  EXPECT_EQ(view["online_consent"], false);
  EXPECT_EQ(view["version"], "1.4.2");
  EXPECT_EQ(view["log_dir"], (home / "logs").string());
  // The pairing token is left out of the view altogether, while the stored API key is at least
  // announced by has_key.
  EXPECT_FALSE(view.contains("pair_token"));

  auto saved = post_json("/config", {{"engine", "deepseek"},
                                     {"deepseek_api_key", "  sk-test1234567890  "},
                                     {"mirror_enabled", false},
                                     {"online_consent", true}});
  EXPECT_EQ(saved, Json({{"ok", true}}));
  // The blanks around the key are cut before it is stored.
  EXPECT_EQ(settings()["deepseek_api_key"], "sk-test1234567890");
  // This route does not take consent: the true sent above is ignored without an error.
  // /api/online_consent is the route that changes it.
  EXPECT_EQ(settings()["online_consent"], false);
  struct stat st {};
  ASSERT_EQ(::stat((home / "config.json").c_str(), &st), 0);
  // The file holds the token and the key in plain text, so its owner alone may read and write it.
  // The mask leaves out the file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The raw body is kept as well, so that the search for secrets covers the text as sent and not
  // just the fields known here.
  auto body = get("/config").body;
  view = Json::parse(body);
  EXPECT_EQ(view["engine"], "deepseek");
  EXPECT_EQ(view["has_key"], true);
  EXPECT_EQ(view["mirror_enabled"], false);
  expect_no_secret(body, "GET /config");

  // Values that fail their condition change nothing; a blank key never erases the stored one.
  EXPECT_EQ(post_json("/config", {{"engine", "Local"},
                                  {"deepseek_api_key", "   "},
                                  {"mirror_enabled", "true"},
                                  {"relay_url", 5}}),
            Json({{"ok", true}}));
  // "Local" fails on its capital letter, the string "true" is no boolean and 5 is no string. The
  // reply is ok all the same, so the stored file is what proves that nothing changed.
  EXPECT_EQ(settings()["engine"], "deepseek");
  EXPECT_EQ(settings()["deepseek_api_key"], "sk-test1234567890");
  EXPECT_EQ(settings()["mirror_enabled"], false);

  // This route is stricter than /config: a value that is no boolean, here the number 1, gets a
  // 400.
  auto r = post("/api/mirror_enabled", {{"enabled", 1}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"], "缺少 enabled 参数");
  EXPECT_EQ(post_json("/api/mirror_enabled", {{"enabled", true}}),
            Json({{"ok", true}, {"enabled", true}}));
  EXPECT_EQ(settings()["mirror_enabled"], true);
}

TEST_F(Program, RefusedRelayAddressSavesNothingAtAll) {
  start();
  // The first address has the wrong scheme, the second an IPv6 bracket that is never closed, so it
  // cannot even be taken apart as a URL.
  for (const char *bad : {"http://relay.example/r/abcdefgh#pc=0123456789abcdef",
                          "https://[::1/r/abcdefgh#pc=0123456789abcdef"}) {
    auto r = post("/config", {{"engine", "local"}, {"relay_url", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    auto reply = Json::parse(r.body);
    EXPECT_EQ(reply["code"], "bad_relay_url") << bad;
    // rfind with position 0 tests for a prefix. The text after the prefix, which gives the reason,
    // is left open.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("中继地址格式不对：", 0), 0u) << reply;
    EXPECT_EQ(reply["hint"], "在「连接平板 → 中继」里点「开启中继」，地址会自动生成");
    // The engine in the same request was valid, yet it is not stored either: the address is
    // checked before any field is saved.
    EXPECT_EQ(get_json("/config")["engine"], "official") << bad;
  }
  const std::string good = "https://relay.example/quorbel/r/abcdefgh12#pc=0123456789abcdefXYZ";
  // Blanks around the address are cut, as with the key.
  EXPECT_EQ(post_json("/config", {{"relay_url", "  " + good + " "}}), Json({{"ok", true}}));
  EXPECT_EQ(settings()["relay_url"], good);
  auto view = get_json("/config");
  // The view cuts the address at "#pc=", so the room is shown and the key is not; the line above
  // checks that the stored one is whole.
  EXPECT_EQ(view["relay_url"], "https://relay.example/quorbel/r/abcdefgh12");
  EXPECT_EQ(view["has_relay"], true);
  // A blank address clears the stored one. A blank API key, in contrast, leaves the stored key as
  // it is.
  EXPECT_EQ(post_json("/config", {{"relay_url", "   "}}), Json({{"ok", true}}));
  EXPECT_EQ(settings()["relay_url"], "");
}

TEST_F(Program, HandEditedRelayAddressShowsAsUnreadable) {
  // Written to disk before the start, so the address gets past the check that /config would make.
  write_settings({{"relay_url", "https://[::1/r/abcdefgh12#pc=0123456789abcdefXYZ"}});
  start();
  auto r = get("/config");
  ASSERT_EQ(r.status, 200) << r.body;
  auto view = Json::parse(r.body);
  EXPECT_EQ(view["relay_url"], "<中继地址无法解析>");
  // The address counts as present although it cannot be read, so the view does not pretend that no
  // relay is set.
  EXPECT_EQ(view["has_relay"], true);
  // With no way to tell where the key begins, the view shows a fixed text in place of any part of
  // the address.
  EXPECT_EQ(r.body.find("0123456789abcdefXYZ"), std::string::npos);
  // The export goes through too, and shows the address the same way.
  auto exported = post("/api/diag/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  for (const auto &[name, data] : unzip(Json::parse(exported.body)["path"])) {
    EXPECT_EQ(data.find("0123456789abcdefXYZ"), std::string::npos) << name;
    if (name == "config.redacted.json") {
      EXPECT_EQ(Json::parse(data)["relay_url"], "<中继地址无法解析>");
    }
  }
  // Switching the relay on replaces it with an address of the service.
  auto on = post_json("/api/relay/enable");
  EXPECT_EQ(on["ok"], true) << on;
  // An address that is set but cannot be used does not count as an existing one to keep, so a new
  // one is built from the service base.
  EXPECT_EQ(settings()["relay_url"].get<std::string>().rfind(SERVICE_BASE + "/r/", 0), 0u);
}

TEST_F(Program, RenewedPairingTokenLocksOutTheOldOne) {
  start();
  auto old = settings()["pair_token"].get<std::string>();
  auto lan = [&](const std::string &token) {
    return qbl::testhttp::raw(port, "GET /api/info?token=" + token + " HTTP/1.0\r\n\r\n",
                              "127.0.0.2");
  };
  EXPECT_EQ(lan(old).status, 200);
  // The token in the body is ignored: the new one has 64 characters and is not "mine".
  auto r = post("/api/pair_token/regenerate", {{"token", "mine"}});
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto now = settings()["pair_token"].get<std::string>();
  EXPECT_NE(now, old);
  EXPECT_EQ(now.size(), 64u);
  // The old token fails on the very next request, with no restart in between.
  EXPECT_EQ(lan(old).code(), "unauthorized");
  EXPECT_EQ(lan(now).status, 200);
}

TEST_F(Program, SettingsRoutesAreForThisPcOnly) {
  start();
  for (const char *route :
       {"/config", "/api/relay_status", "/api/update/status", "/api/local_model/status"}) {
    // These routes look at the address of the caller and answer loopback_only to anything but this
    // PC.
    auto r =
        qbl::testhttp::raw(port, std::string("GET ") + route + " HTTP/1.0\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(r.code(), "loopback_only") << route;
  }
  // The requests below carry the valid token, so the refusal comes from the address and not from a
  // missing login.
  auto token = settings()["pair_token"].get<std::string>();
  for (const char *route : {"/api/pair_token/regenerate", "/api/relay/enable", "/api/diag/export",
                            "/api/mirror_enabled", "/test_key", "/api/local_model/download"}) {
    auto r =
        qbl::testhttp::raw(port,
                           std::string("POST ") + route + " HTTP/1.0\r\nX-QBL-Token: " + token +
                               "\r\nContent-Length: 0\r\n\r\n",
                           "127.0.0.2");
    EXPECT_EQ(r.code(), "loopback_only") << route;
  }
  // The refused requests must also have had no effect: the token was not renewed and no relay
  // address was built.
  EXPECT_EQ(settings()["pair_token"], token);
  EXPECT_EQ(settings().value("relay_url", ""), "");
  // The counterpart: a route that a paired device may use answers the same address and token with
  // 200.
  auto usb = qbl::testhttp::raw(
      port, "GET /api/usb_status HTTP/1.0\r\nX-QBL-Token: " + token + "\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(usb.status, 200);
  // A write from a page of another origin is refused before it runs.
  auto cross = qbl::testhttp::raw(
      port,
      "POST /api/diag/export HTTP/1.0\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(cross.code(), "cross_site");
}

TEST_F(Program, KeyTestAsksTheProviderWithTheSavedKey) {
  StubService chat("chat_service");
  start({{"QBL_DEEPSEEK_BASE", chat.url()}});
  // The saved engine is still the official one, but the body names deepseek, so the answer is
  // about the missing key.
  auto no_key = post("/test_key", {{"engine", "deepseek"}});
  EXPECT_EQ(no_key.status, 409);
  EXPECT_EQ(Json::parse(no_key.body)["error"], "还没有设置 API Key");
  // With no engine in the body the saved one counts, and the official service uses no key.
  auto official = post("/test_key");
  EXPECT_EQ(official.status, 409);
  EXPECT_EQ(Json::parse(official.body)["error"], "官方在线识别不需要 Key");
  // Both refusals were decided inside the program, without asking the provider.
  EXPECT_EQ(chat.requests().size(), 0u);

  post("/config", {{"engine", "deepseek"}, {"deepseek_api_key", "sk-abcdef123456"}});
  // The answer must be set before the request that will use it.
  chat.reply(200, R"({"data":[]})");
  // The body names the official engine, but deepseek is saved by now, and its key is tested all
  // the same.
  EXPECT_EQ(post_json("/test_key", {{"engine", "official"}}), Json({{"ok", true}}));
  auto seen = chat.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/models");
  // The body held no key, so this one can only come from the settings.
  EXPECT_EQ(seen[0]["authorization"], "Bearer sk-abcdef123456");

  // What the provider answers, and the status, code and text that the program makes of it.
  struct Case {
    int provider;
    int status;
    const char *code, *error;
  };
  // 401 and 403 both mean a bad key and become a 400. Another failure such as 429 says nothing
  // about the key and becomes a 502 that names the provider's status.
  for (auto c : {Case{403, 400, "bad_key", "DeepSeek Key 无效或未授权"},
                 Case{401, 400, "bad_key", "DeepSeek Key 无效或未授权"},
                 Case{429, 502, "cloud_error", "云端服务返回 429"}}) {
    chat.reply(c.provider, "{}");
    auto r = post("/test_key");
    EXPECT_EQ(r.status, c.status) << c.provider;
    auto reply = Json::parse(r.body);
    EXPECT_EQ(reply["code"], c.code);
    EXPECT_EQ(reply["error"], c.error);
    expect_no_secret(r.body, "the key test reply");
  }
  post("/config", {{"engine", "local"}});
  EXPECT_EQ(Json::parse(post("/test_key").body)["error"], "本地识别不需要 Key");
}

TEST_F(Program, KeyTestThatCannotReachTheProviderSaysSo) {
  // Nothing listens on port 1, so the connection is refused at once. That gives 503 and the code
  // network, apart from the cases where the provider did answer.
  start({{"QBL_DEEPSEEK_BASE", "http://127.0.0.1:1"}});
  post("/config", {{"engine", "deepseek"}, {"deepseek_api_key", "sk-abcdef123456"}});
  auto r = post("/test_key");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Json::parse(r.body)["code"], "network");
}

TEST_F(Program, ConsentAnswerAndSitePages) {
  start();
  // An empty body changes nothing and just reports the current state.
  EXPECT_EQ(post_json("/api/online_consent"),
            Json({{"ok", true}, {"online_consent", false}, {"engine", "official"}}));
  // Only real booleans count: the string "true" and the number 1 are both ignored, without an
  // error.
  EXPECT_EQ(post_json("/api/online_consent", {{"agree", "true"}, {"use_local", 1}}),
            Json({{"ok", true}, {"online_consent", false}, {"engine", "official"}}));
  // When both are true, consent is stored and the engine stays official, so agree goes before
  // use_local.
  EXPECT_EQ(post_json("/api/online_consent", {{"agree", true}, {"use_local", true}}),
            Json({{"ok", true}, {"online_consent", true}, {"engine", "official"}}));
  // Choosing local recognition switches the engine but does not take back the consent given
  // before.
  EXPECT_EQ(post_json("/api/online_consent", {{"use_local", true}}),
            Json({{"ok", true}, {"online_consent", true}, {"engine", "local"}}));

  auto opened = post_json("/api/open_site", {{"page", "download"}});
  EXPECT_EQ(opened["ok"], true);
  EXPECT_EQ(opened["url"], "https://www.quorbel.app/qbl/#download");
  // The page is a name from a fixed list and must match exactly, case and blanks included. It is
  // not a URL, so the caller cannot have any other site opened.
  for (const char *page : {"Download", " download", "", "https://evil.example"}) {
    auto r = post("/api/open_site", {{"page", page}});
    EXPECT_EQ(r.status, 400) << page;
    EXPECT_EQ(Json::parse(r.body)["error"], "不认识的页面");
  }
  EXPECT_EQ(post_json("/api/open_site", {{"page", "privacy"}})["url"],
            "https://www.quorbel.app/qbl/privacy.html");
  auto asked = shell_requests();
  // Two pages were accepted and four refused, and a refused one must not reach the shell.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["call"], "ShellExecuteW");
  EXPECT_EQ(asked[0]["operation"], "open");
  EXPECT_EQ(asked[0]["file"], "https://www.quorbel.app/qbl/#download");
  EXPECT_EQ(asked[1]["file"], "https://www.quorbel.app/qbl/privacy.html");
}

TEST_F(Program, UpdateBannerChecksDismissesAndSkips) {
  // The stream closes at the end of the statement, so the manifest is complete before the file
  // server is asked for it.
  std::ofstream(home / "files" / "update.json")
      << R"({"channels": {"other": {"latest": "9.9.9", "min_supported": "1.0.0",
            "notes": "更好用了", "published": "2026-12-01"}}})";
  StubService files("file_server", {(home / "files").string()});
  start({{"QBL_UPDATE_URL", files.url("/ok/update.json")}});
  // Asking for the status does not itself start a check: there is no info yet and the time of the
  // last check is 0.
  auto before = get_json("/api/update/status");
  EXPECT_EQ(before["info"], nullptr);
  EXPECT_EQ(before["show"], false);
  EXPECT_EQ(before["checked_at"], 0.0);
  EXPECT_EQ(before["error"], "");

  auto checked = post_json("/api/update/check");
  EXPECT_EQ(checked["checked"], true) << checked;
  EXPECT_EQ(checked["check_error"], "");
  EXPECT_EQ(checked["info"]["latest"], "9.9.9");
  // 9.9.9 is newer than the 1.4.2 of the running program, so the banner is due.
  EXPECT_EQ(checked["show"], true);

  // An empty version and an action in the wrong case are both refused. The action has to match
  // exactly, though blanks around the version are accepted further down.
  for (Json bad : {Json{{"version", ""}, {"action", "dismiss"}},
                   Json{{"version", "9.9.9"}, {"action", "Dismiss"}}}) {
    auto r = post("/api/update/ack", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["error"], "参数不对");
  }
  // Reporting the banner as shown records the version as prompted but does not hide the banner;
  // dismiss does that.
  EXPECT_EQ(post_json("/api/update/ack", {{"version", "9.9.9"}, {"action", "shown"}})["show"],
            true);
  EXPECT_EQ(settings()["update_last_prompt"]["version"], "9.9.9");
  EXPECT_EQ(post_json("/api/update/ack", {{"version", "9.9.9"}, {"action", "dismiss"}})["show"],
            false);
  EXPECT_EQ(post_json("/api/update/ack", {{"version", " 9.9.9 "}, {"action", "skip"}})["show"],
            false);
  // Skip stores the version itself, without the blanks it was sent with.
  EXPECT_EQ(settings()["update_skip_version"], "9.9.9");
}

TEST_F(Program, UpdateCheckWithoutTheServerIsNoFailedRequest) {
  // No update address is given here, so the check runs into the closed default and cannot reach a
  // server.
  start();
  auto r = post("/api/update/check");
  EXPECT_EQ(r.status, 200);
  auto reply = Json::parse(r.body);
  // ok says that the request was handled; whether the check got through is told by checked and
  // check_error.
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["checked"], false);
  EXPECT_EQ(reply["check_error"], "连不上服务器");
}

TEST_F(Program, RelaySwitchBuildsKeepsAndDropsTheAddress) {
  start();
  auto usb = get_json("/api/usb_status");
  EXPECT_EQ(usb["connected"], false);
  EXPECT_EQ(usb["model"], "");
  EXPECT_TRUE(usb["hint"].is_string());
  EXPECT_EQ(usb.size(), 4u) << usb;

  auto on = post_json("/api/relay/enable");
  std::string stored = settings()["relay_url"];
  auto at = stored.find("#pc=");
  ASSERT_NE(at, std::string::npos);
  // The room stands between "/r/" and "#pc=". SERVICE_BASE has 27 characters, so the room begins
  // at 30; with 24 characters it ends at 54, where "#pc=" begins.
  std::string room = stored.substr(SERVICE_BASE.size() + 3, at - SERVICE_BASE.size() - 3);
  EXPECT_EQ(stored.rfind(SERVICE_BASE + "/r/", 0), 0u);
  EXPECT_EQ(room.size(), 24u);
  // What is left after "#pc=" is the key: a stored length of 90 gives 90 - 54 - 4 = 32.
  EXPECT_EQ(stored.size() - at - 4, 32u);
  // The reply holds the address without the key, the same form that GET /config shows.
  EXPECT_EQ(on, Json({{"ok", true}, {"relay_url", stored.substr(0, at)}, {"has_relay", true}}));
  // Switching on again keeps the address. A new one would cut off the devices that were paired
  // with the old one.
  EXPECT_EQ(post_json("/api/relay/enable"), on);
  EXPECT_EQ(settings()["relay_url"], stored);
  auto log = slurp(home / "logs" / "quorbel.log");
  // The log names the room by its first four characters, and the next check makes sure that the
  // whole room is nowhere in it.
  EXPECT_NE(log.find("已开启中继（新房间 " + room.substr(0, 4) + "****）"), std::string::npos);
  EXPECT_EQ(log.find(room), std::string::npos);

  auto status = get("/api/relay_status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(Json::parse(status.body)["state"].is_string());
  expect_no_secret(status.body, "the relay status");

  EXPECT_EQ(post_json("/api/relay/disable"), Json({{"ok", true}, {"has_relay", false}}));
  EXPECT_EQ(settings()["relay_url"], "");
  post("/api/relay/enable");
  // Switching off forgets the address for good, so switching on again draws a new one.
  EXPECT_NE(settings()["relay_url"], stored);
}

TEST_F(Program, RelaySwitchRefusesAServiceBaseThatBuildsNoRelayAddressAndSavesNothing) {
  // The first base would give a plain http address, the second has an open IPv6 bracket; /config
  // refuses addresses of both kinds too.
  for (const char *base : {"http://127.0.0.1:1/quorbel", "https://[::1/quorbel"}) {
    // The base comes from the environment of the process, so each one needs a fresh start, and the
    // settings are written anew so that the rounds do not affect each other.
    program.reset();
    write_settings({{"engine", "official"}});
    start({{"QBL_OFFICIAL_BASE", base}});
    auto r = post("/api/relay/enable");
    EXPECT_EQ(r.status, 409) << base << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["code"], "bad_relay_base") << base;
    // The key may be missing from the file altogether, so value() with a default is used instead
    // of operator[].
    EXPECT_EQ(settings().value("relay_url", ""), "") << base;
    EXPECT_EQ(get_json("/api/relay_status")["state"], "off") << base;
  }
}

TEST_F(Program, LogFolderThatIsGoneIsSaidSo) {
  start();
  // The folder the log lived in is gone. A plain removal would not last: the program's next
  // log line, which its own threads may write before the request is served, makes it again.
  // Where a link to a removed folder stands, no folder can be made.
  fs::remove_all(home / "logs");
  fs::create_directory_symlink(home / "logs-gone", home / "logs");
  auto r = post("/api/logs/open");
  EXPECT_EQ(r.status, 500) << r.body;
  auto reply = Json::parse(r.body);
  EXPECT_EQ(reply["code"], "missing_file");
  // The error names the folder as the program knows it, not the target of the link.
  EXPECT_EQ(reply["error"], "找不到文件：" + (home / "logs").string());
  // The folder is checked before the shell is asked, so Explorer is not started on a path that is
  // not there.
  EXPECT_TRUE(shell_requests().empty());
}

// The two model files served from home/files, and the download settings that name them.
struct ModelFiles {
  // The two sizes differ, so the files cannot be mistaken for each other, and a total of 420000
  // bytes shows that both were counted.
  std::string model = std::string(300000, 'm'), proj = std::string(120000, 'p');
  std::unique_ptr<StubService> files;
  std::vector<std::pair<std::string, std::string>> env(const fs::path &home,
                                                       const std::string &mode) {
    // Both files must be written and closed before entry() below takes their digests from disk.
    std::ofstream(home / "files" / qbl::glyphserver::MODEL_NAME) << model;
    std::ofstream(home / "files" / qbl::glyphserver::MMPROJ_NAME) << proj;
    auto entry = [&](const char *name, std::size_t size) {
      return Json{{"name", name},
                  {"size", size},
                  {"sha256", qbl::weightpull::_sha256((home / "files" / name).string())}};
    };
    Json list = Json::array({entry(qbl::glyphserver::MODEL_NAME, model.size()),
                             entry(qbl::glyphserver::MMPROJ_NAME, proj.size())});
    // The server is started once and kept, so a second call in the same test changes the mode but
    // not the server.
    if (!files)
      files = std::make_unique<StubService>("file_server",
                                            std::vector<std::string>{(home / "files").string()});
    // The mode is the first part of the URL path and tells the file server how to behave, as in
    // /ok/{name}. The program puts the file name in for {name}.
    return {{"QBL_MODEL_FILES", list.dump()},
            {"QBL_MODEL_SOURCES",
             Json::array({{{"label", "本地"}, {"pattern", files->url("/" + mode + "/{name}")}}})
                 .dump()}};
  }
};

TEST_F(Program, LocalModelDownloadNeedsTheRuntimeThenRunsToTheEnd) {
  ModelFiles m;
  const std::string &model = m.model, &proj = m.proj;
  auto env = m.env(home, "ok");
  start(env);
  auto idle = get_json("/api/local_model/status");
  EXPECT_EQ(idle["download"]["state"], "idle");
  EXPECT_EQ(idle["local"]["model"], false);
  // start() points QBL_LLAMA_SERVER at a path that does not exist. Without the runtime the model
  // files would be of no use, so the download is refused before it begins.
  auto refused = post("/api/local_model/download");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.body)["error"], "本地识别程序没有装好");
  // The refusal leaves no trace in the state, and a cancel with nothing running is accepted and
  // changes nothing.
  EXPECT_EQ(get_json("/api/local_model/status")["download"]["state"], "idle");
  EXPECT_EQ(post_json("/api/local_model/cancel")["download"]["state"], "idle");

  program.reset();
  // Takes the place of the missing path that start() sets by default.
  env.emplace_back("QBL_LLAMA_SERVER", BIN + "/bin/llama_stub");
  start(env);
  auto started = post_json("/api/local_model/download");
  EXPECT_EQ(started["ok"], true) << started;
  Json last;
  // The download runs in the background while the request returns at once, so the test asks for
  // the state until it is final, for up to about a minute.
  for (int i = 0; i < 600; ++i) {
    last = get_json("/api/local_model/status");
    if (last["download"]["state"] == "done" || last["download"]["state"] == "error")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(last["download"]["state"], "done") << last;
  // The count runs over both files: 300000 + 120000 = 420000 bytes.
  EXPECT_EQ(last["download"]["done"], model.size() + proj.size());
  EXPECT_EQ(last["local"]["model"], true);
}

TEST_F(Program, LocalModelDownloadSaysWhyItFailedAndStopsWhenCancelled) {
  ModelFiles m;
  // Keeps asking until the condition holds and returns the last status. When the time runs out it
  // returns that status too, and the checks after the call report what was wrong with it.
  auto until = [&](auto done) {
    Json last;
    for (int i = 0; i < 600 && !done(last = get_json("/api/local_model/status")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return last;
  };
  auto env = m.env(home, "missing");
  env.emplace_back("QBL_LLAMA_SERVER", BIN + "/bin/llama_stub");
  start(env);
  EXPECT_EQ(post_json("/api/local_model/download")["ok"], true);
  // Any state other than downloading ends the wait, so an unexpected one fails the check below at
  // once instead of after a minute.
  auto failed = until([](const Json &s) { return s["download"]["state"] != "downloading"; });
  EXPECT_EQ(failed["download"]["state"], "error") << failed;
  EXPECT_NE(failed["download"]["error"], "") << failed;
  EXPECT_EQ(failed["local"]["model"], false);
  EXPECT_EQ(failed["local"]["gpu"], nullptr);
  EXPECT_TRUE(failed["local"]["reason"].is_string()) << failed;

  // Held at the first file's half, cancelled there: it stops once the bytes flow again.
  program.reset();
  // The same file server is used again, now in the mode that stops in the middle of a file.
  env = m.env(home, "hold");
  env.emplace_back("QBL_LLAMA_SERVER", BIN + "/bin/llama_stub");
  start(env);
  EXPECT_EQ(post_json("/api/local_model/download")["ok"], true);
  // Waits for the first bytes, so that the cancel hits a running transfer and not one that is
  // about to start.
  auto midway = until([](const Json &s) { return s["download"]["done"].get<double>() > 0; });
  EXPECT_EQ(midway["download"]["state"], "downloading") << midway;
  EXPECT_EQ(post_json("/api/local_model/cancel")["ok"], true);
  // The .go files release the held transfer. They come after the cancel: released earlier, the
  // download could be finished before the cancel arrives.
  for (const char *name : {qbl::glyphserver::MODEL_NAME, qbl::glyphserver::MMPROJ_NAME})
    std::ofstream(home / "files" / (std::string(name) + ".go"));
  auto cancelled = until([](const Json &s) { return s["download"]["state"] != "downloading"; });
  EXPECT_EQ(cancelled["download"]["state"], "cancelled") << cancelled;
  EXPECT_EQ(cancelled["local"]["model"], false);
}

// The built-in file list knows no digests: the right bytes from a source are then taken on
// their size, and the log says that no digest was checked. A digest that is listed is checked,
// and the file that fails it does not stay.
TEST_F(Program, LocalModelDownloadWithoutDigestsChecksTheSizeAndAListedDigestStillCounts) {
  ModelFiles m;
  // Applies the edit to both entries of the file list inside the environment variable; the
  // reference in the loop makes the change reach env itself.
  auto with_digests = [&](const std::function<void(Json &)> &edit) {
    auto env = m.env(home, "ok");
    for (auto &[name, value] : env)
      if (name == "QBL_MODEL_FILES") {
        Json list = Json::parse(value);
        for (Json &entry : list)
          edit(entry);
        value = list.dump();
      }
    env.emplace_back("QBL_LLAMA_SERVER", BIN + "/bin/llama_stub");
    return env;
  };
  // Waits through verifying as well as downloading, since the result stands only after the files
  // have been checked.
  auto finished = [&] {
    Json last;
    for (int i = 0; i < 600; ++i) {
      last = get_json("/api/local_model/status");
      if (last["download"]["state"] != "downloading" && last["download"]["state"] != "verifying")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  };
  const fs::path models = home / "models" / "glm-ocr";
  struct Case {
    const char *what;
    std::function<void(Json &)> edit;
  };
  // A digest can be unknown in two ways, as an empty value or as a missing key, and both must lead
  // to the same result.
  const Case unlisted[] = {
      {"an empty sha256", [](Json &e) { e["sha256"] = ""; }},
      {"no sha256 key", [](Json &e) { e.erase("sha256"); }},
  };
  for (const Case &c : unlisted) {
    // The program stops first, then the models of the previous round go. Files left in place could
    // satisfy the second round without a download.
    program.reset();
    fs::remove_all(home / "models");
    start(with_digests(c.edit));
    const Json started = post_json("/api/local_model/download");
    EXPECT_EQ(started["ok"], true) << c.what << ": " << started;
    // A download that did not start has no result to wait for, so the next case goes on.
    if (started["ok"] != true)
      continue;
    const Json last = finished();
    EXPECT_EQ(last["download"]["state"], "done") << c.what << ": " << last;
    EXPECT_EQ(last["download"]["error"], "") << c.what;
    // With no digest to go by, the test itself compares the content byte by byte.
    EXPECT_EQ(slurp(models / qbl::glyphserver::MODEL_NAME), m.model) << c.what;
    EXPECT_EQ(slurp(models / qbl::glyphserver::MMPROJ_NAME), m.proj) << c.what;
    const std::string log = slurp(home / "logs" / "quorbel.log");
    EXPECT_NE(
        log.find(std::string(qbl::glyphserver::MODEL_NAME) + " 没有已知的 SHA-256，只核对了大小"),
        std::string::npos)
        << c.what << ": " << log;
  }

  program.reset();
  fs::remove_all(home / "models");
  // A digest of the right length that the served bytes do not have. Their size is correct, so the
  // digest is the one thing that can fail.
  start(with_digests([](Json &e) { e["sha256"] = std::string(64, '0'); }));
  ASSERT_EQ(post_json("/api/local_model/download")["ok"], true);
  const Json last = finished();
  EXPECT_EQ(last["download"]["state"], "error") << last;
  EXPECT_EQ(last["download"]["error"],
            "几个下载源都没下成功。本地：文件校验没通过（下到的内容不对）")
      << last;
  EXPECT_EQ(last["local"]["model"], false);
  // Empty folders may stay behind, but no file, not even a partial one under another name.
  for (const auto &e : fs::recursive_directory_iterator(home / "models"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// A source that goes on past the file's size is cut there: what it sent is no copy of the file,
// and its bytes past the size never reach the disk.
TEST_F(Program, LocalModelDownloadFromASourceThatDoesNotStopEndsAtTheFilesSize) {
  ModelFiles m;
  auto env = m.env(home, "overlong");
  env.emplace_back("QBL_LLAMA_SERVER", BIN + "/bin/llama_stub");
  start(env);
  EXPECT_EQ(post_json("/api/local_model/download")["ok"], true);
  Json last;
  for (int i = 0; i < 600; ++i) {
    last = get_json("/api/local_model/status");
    if (last["download"]["state"] != "downloading")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(last["download"]["state"], "error") << last;
  const std::string error = last["download"]["error"];
  // The message has the form "没下完（received/300000 字节）". Start and end are fixed and the received
  // count is read from between them.
  const std::string lead = "几个下载源都没下成功。本地：没下完（";
  const std::string tail = "/" + std::to_string(m.model.size()) + " 字节）";
  ASSERT_EQ(error.rfind(lead, 0), 0u) << error;
  ASSERT_TRUE(error.ends_with(tail)) << error;
  // stoull starts right after the lead and stops at the slash. The received count is above 300000,
  // which shows that the source was cut for sending too much and did not simply end early.
  EXPECT_GT(std::stoull(error.substr(lead.size())), m.model.size()) << error;
  // The progress, unlike the count in the message, stays within the size of the file.
  EXPECT_LE(last["download"]["done"].get<std::uint64_t>(), m.model.size()) << last;
  for (const auto &e : fs::recursive_directory_iterator(home / "models")) {
    // A partial file may stay under another name, but nothing may carry the final name, which
    // would pass it off as the finished model.
    EXPECT_NE(e.path().filename(), qbl::glyphserver::MODEL_NAME) << e.path();
    if (e.is_regular_file()) {
      EXPECT_LE(e.file_size(), m.model.size()) << e.path();
    }
  }
}

TEST_F(Program, DiagnosticsArchiveKeepsTheCrashLogTailAsWrittenWithTheSecretsMasked) {
  start();
  const std::string token = settings()["pair_token"];
  // A run of 36 hex digits looks much like a token but is no secret, and whoever reads the crash
  // log needs it, so it must come through unmasked.
  const std::string hash = "0123456789abcdef0123456789abcdef0123"; // a module's build id
  std::string body = " segfault in module " + hash + " after token=" + token + "\n";
  const std::size_t tail = 2097152; // the newest 2 MiB
  // Fills the body up to 2097152 - 2 = 2097150 bytes. With the X and the three bytes of the
  // character in front, the file has 2097154.
  body += std::string(tail - 2 - body.size(), 'z');
  // the file is two bytes longer than the tail, so the tail begins inside the character 中
  std::ofstream(home / "logs" / "crash.log", std::ios::binary) << "X\xE4\xB8\xAD" << body;

  auto r = post("/api/diag/export");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string crash;
  for (const auto &[name, data] : unzip(Json::parse(r.body)["path"]))
    if (name == "logs/crash.log")
      crash = data;
  std::string masked = body;
  masked.replace(masked.find(token), token.size(), "***");
  // The tail is cut first and masked after, so the result is shorter by what the token loses when
  // it becomes three asterisks.
  EXPECT_EQ(crash.size(), 2 + masked.size());
  // Compared with EXPECT_TRUE because EXPECT_EQ would print both strings of 2 MiB on a failure.
  // The broken character at the start must stay as it is, neither dropped nor replaced.
  EXPECT_TRUE(crash == "\xB8\xAD" + masked) << crash.substr(0, 120);
}

TEST_F(Program, DiagnosticsArchiveCopiesTheLogFilesAsTheyStandButForTheHeldSecrets) {
  start();
  // The key is saved before the export, because masking goes by the values the program holds and
  // not by how a word looks.
  post("/config", {{"engine", "deepseek"}, {"deepseek_api_key", "sk-diagsecret123"}});
  const std::string token = settings()["pair_token"];
  // bytes that are no UTF-8, a 32-digit hex word and a key the program does not hold stay
  const std::string before = "2026-12-01 10:00:00,000 INFO [x] qbl.app: \xFF\xFE old "
                             "0123456789abcdef0123456789abcdef key sk-notours12345 ";
  const std::string after = "\n";
  std::ofstream(home / "logs" / "quorbel.log.1", std::ios::binary)
      << before << "token=" << token << " sk-diagsecret123" << after;
  auto r = post("/api/diag/export");
  ASSERT_EQ(r.status, 200) << r.body;
  // Tells a member that is missing from the archive apart from one that is empty.
  std::optional<std::string> older;
  for (const auto &[name, data] : unzip(Json::parse(r.body)["path"]))
    if (name == "logs/quorbel.log.1")
      older = data;
  ASSERT_TRUE(older);
  EXPECT_TRUE(*older == before + "token=*** ***" + after) << *older;
}

// A relay address the relay refuses (plain http, as an older version or a hand-edited file has
// it) still holds its room and key: no member of the archive shows either.
TEST_F(Program, DiagnosticsArchiveMasksTheRoomAndKeyOfARelayAddressOfAnyScheme) {
  const std::string room = "classroom4242", key = "SeCrEtPcKeY_0123456789";
  // Room and key stand here as bare words, not inside an address, so they can only be found by
  // their values.
  std::ofstream(home / "files" / "events.txt")
      << "2026-12-01 10:00:00 [1000] room " << room << " key " << key << "\n";
  // The key is given once after "#pc=" and once as the query value pc_key, and both forms have to
  // be recognised.
  for (const std::string &address : {"http://127.0.0.1:1/quorbel/r/" + room + "#pc=" + key,
                                     "ws://127.0.0.1:1/r/" + room + "?pc_key=" + key}) {
    program.reset();
    // The address goes straight into the file before the start, as /config would refuse it.
    write_settings({{"relay_url", address}});
    std::ofstream(home / "logs" / "quorbel.log.1")
        << "an older line: room " << room << ", key " << key << "\n";
    start({{"QBL_POWERSHELL_OUT", (home / "files" / "events.txt").string()}});
    auto r = post("/api/diag/export");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto &[name, data] : unzip(Json::parse(r.body)["path"])) {
      EXPECT_EQ(data.find(room), std::string::npos) << address << ": room in " << name;
      EXPECT_EQ(data.find(key), std::string::npos) << address << ": key in " << name;
      if (name == "windows_crashes.txt") {
        // Both words are masked where they stand and the rest of the line stays readable. The line
        // break at the end is gone.
        EXPECT_EQ(data, "2026-12-01 10:00:00 [1000] room *** key ***");
      }
    }
  }
}

TEST_F(Program, DiagnosticsArchiveHoldsTheLogsMaskedAndNoSecret) {
  std::ofstream(home / "files" / "events.txt")
      << "2026-12-01 10:00:00 [1000] 错误应用程序名称: wps.exe | 模块: x.dll\n";
  start({{"QBL_POWERSHELL_OUT", (home / "files" / "events.txt").string()}});
  post("/config", {{"engine", "deepseek"}, {"deepseek_api_key", "sk-diagsecret123"}});
  post("/api/relay/enable");
  auto token = settings()["pair_token"].get<std::string>();
  std::string pc_key = settings()["relay_url"];
  // Takes the key alone, without the rest of the address, so that the crash log below holds it
  // with nothing around it to mark it as a key.
  pc_key = pc_key.substr(pc_key.find("#pc=") + 4);
  // The crash dump is not masked when written; the archive masks it.
  std::ofstream(home / "logs" / "crash.log", std::ios::app)
      << "crash with token=" << token << " key " << pc_key << " sk-diagsecret123\n";
  std::ofstream(home / "logs" / "quorbel.log.1") << "an older line " << token << "\n";

  auto r = post("/api/diag/export");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = Json::parse(r.body)["path"];
  EXPECT_EQ(fs::path(path).parent_path(), home);
  EXPECT_EQ(fs::path(path).filename().string().rfind("Quorbel诊断_", 0), 0u);
  auto members = unzip(path);
  std::vector<std::string> names;
  for (const auto &[name, data] : members) {
    names.push_back(name);
    expect_no_secret(data, name);
    // Checked against the literal as well, so this does not depend on what the settings file
    // holds.
    EXPECT_EQ(data.find("sk-diagsecret123"), std::string::npos) << name;
  }
  // The order of the members is fixed, and the checks below reach into the list by these
  // positions.
  EXPECT_EQ(names,
            (std::vector<std::string>{"logs/quorbel.log", "logs/quorbel.log.1", "logs/crash.log",
                                      "windows_crashes.txt", "config.redacted.json", "info.json"}));
  EXPECT_EQ(members[3].second,
            "2026-12-01 10:00:00 [1000] 错误应用程序名称: wps.exe | 模块: x.dll");
  auto cfg = Json::parse(members[4].second);
  // A secret that is set shows as a marker, so the reader learns that it exists but not what it
  // is.
  EXPECT_EQ(cfg["deepseek_api_key"], "<已设置>");
  EXPECT_EQ(cfg["pair_token"], "<已设置>");
  // The relay address keeps its base, which helps to find a fault, and loses both the room and the
  // key.
  EXPECT_EQ(cfg["relay_url"], SERVICE_BASE + "/r/***");
  auto info = Json::parse(members[5].second);
  EXPECT_EQ(info["app"], "Quorbel");
  EXPECT_EQ(info["port"], port);
  EXPECT_EQ(info["wps"], "未检测到 WPS Office");
  EXPECT_FALSE(info["relay"].contains("room_masked"));
  // The archive holds one field less about USB than the four that /api/usb_status returns.
  EXPECT_EQ(info["usb"].size(), 3u);

  // The query ran with the PowerShell arguments and the process list.
  auto args = slurp(home / "powershell.txt");
  EXPECT_EQ(args.rfind("-NoProfile\n-NonInteractive\n-Command\n[Console]::OutputEncoding", 0), 0u)
      << args;
  EXPECT_NE(args.find("Quorbel\\.exe|"), std::string::npos);

  // A second export in the same second gets a name of its own; Explorer selects each.
  std::string second = post_json("/api/diag/export")["path"];
  EXPECT_NE(second, path);
  // The first archive must still be there: the second export may not overwrite it.
  EXPECT_TRUE(fs::exists(path) && fs::exists(second));
  auto asked = shell_requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked.back()["call"], "CreateProcessW");
  EXPECT_EQ(asked.back()["parameters"], "explorer /select," + second);
  // No temporary file may be left beside the finished archives.
  for (const auto &entry : fs::directory_iterator(home))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();

  auto logs = post_json("/api/logs/open");
  EXPECT_EQ(logs, Json({{"ok", true}, {"path", (home / "logs").string()}}));
  EXPECT_EQ(shell_requests().back()["file"], (home / "logs").string());
}

// A system that is not Windows has no event log to read: the archive says so, and no query
// tool is started, whatever the search path holds.
TEST_F(Program, DiagnosticsArchiveOnASystemWithoutWindowsSaysItHasNoEventLog) {
  // Replaces the "1" that start() sets by default, which makes the program act as if it could read
  // an event log.
  start({{"QBL_SIM_EVENT_LOG", ""}});
  auto r = post("/api/diag/export");
  ASSERT_EQ(r.status, 200) << r.body;
  bool seen = false;
  for (const auto &[name, data] : unzip(Json::parse(r.body)["path"]))
    if (name == "windows_crashes.txt") {
      // Without this flag the loop would also pass for an archive that lacks the member.
      seen = true;
      EXPECT_EQ(data, "这台电脑不是 Windows，没有 Windows 事件日志");
    }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(home / "powershell.txt"));
}

} // namespace
