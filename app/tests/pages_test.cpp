// The pages, the pairing codes and /api/info over a real loopback server behind the request
// guard; 127.0.0.2 plays the LAN caller, the adapters come from a fake platform.
#include "app/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/apiguard.h"
#include "app/tests/raw_http.h"
#include "foundation/config.h"
#include "support/process.h"

using namespace qbl;
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using testhttp::raw;
using testhttp::Reply;

namespace {

// The cases fix the placeholder grammar: two braces, then one name with optional spaces or tabs
// around it. An unknown name becomes empty text, while a form that doesn't match, such as one with
// two words or a newline inside, passes through unchanged.
TEST(Render, PlaceholdersAndWhatIsNotOne) {
  const pages::Values values = {{"a", "x"},
                                {"b", true},
                                {"c", false},
                                {"mark", "<i a=\"1\" b='2'>&amp;</i>"},
                                {"nested", "{{ a }}"}};
  struct Case {
    const char *tmpl;
    const char *out;
  } cases[] = {
      {"{{a}}|{{ a }}|{{  a\t}}", "x|x|x"},
      {"{{ b }} {{c}}", "true false"},
      {"[{{ unknown }}]", "[]"},
      {"{{ mark }}", "&lt;i a=&quot;1&quot; b=&#39;2&#39;&gt;&amp;amp;&lt;/i&gt;"},
      {"{{ nested }}", "{{ a }}"}, // values are inserted, never rendered again
      {"{{{a}}}", "{x}"},
      {"{{ a b }} {{}} {{ }} { {a} } {{a} {{-a}} {{a\n}}",
       "{{ a b }} {{}} {{ }} { {a} } {{a} {{-a}} {{a\n}}"},
      {"{{ a }", "{{ a }"},
      {"no braces & <b>", "no braces & <b>"}, // the template itself is not escaped
      {"{{", "{{"},
      {"中文{{a}}中文", "中文x中文"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pages::render(c.tmpl, values), c.out) << c.tmpl;
  // The ampersand has to be handled without touching the entities made for the other characters.
  // Replacing it last would turn `&lt;` into `&amp;lt;`.
  EXPECT_EQ(pages::html_escape("&<>\"'z"), "&amp;&lt;&gt;&quot;&#39;z");
}

// Builds a platform with one wireless adapter, up and running, for each IPv4 address given. An
// empty list stands for a machine without a LAN.
lanpick::Platform adapters(std::vector<std::array<int, 4>> ips) {
  std::vector<lanpick::AdapterAddresses> list;
  for (auto ip : ips) {
    lanpick::AdapterAddresses a;
    a.FriendlyName = "WLAN";
    a.Description = "Wireless";
    a.IfType = lanpick::IF_TYPE_IEEE80211;
    a.OperStatus = lanpick::OPER_STATUS_UP;
    lanpick::SockAddr sa;
    sa.sa_family = lanpick::AF_INET_;
    for (int i = 0; i < 4; ++i)
      sa.sa_data[2 + i] = static_cast<std::uint8_t>(ip[i]);
    a.unicast.push_back({sa});
    list.push_back(a);
  }
  lanpick::Platform p;
  // The list is captured by value because the callback outlives this function. The size argument
  // is left alone, and 0 is the call's success result.
  p.get_adapters_addresses = [list](std::uint32_t &, std::vector<lanpick::AdapterAddresses> &out) {
    out = list;
    return 0ul;
  };
  p.probe_target = "127.0.0.1"; // the route probe then only finds loopback
  return p;
}

const std::string TOKEN = std::string(64, 'c');
const std::string LAN = "192.168.1.20";
// Goes into the relay address as a fragment in one test and as a query in another. The expected
// pairing links end after the room, so this key must not show up in them.
const std::string KEY = "k3y_ABCDEFGHIJKLMNOP";
const std::string ROOM = "room_1234";

// Templates that print every value they are given, one per line.
const char *INDEX_FIXTURE = "version={{version}}\nlan_ip={{lan_ip}}\nlan_url={{lan_url}}\n"
                            "pair_url={{pair_url}}\nmirror_url={{mirror_url}}\n"
                            "no_lan_hint={{no_lan_hint}}\nusb_mirror_url={{usb_mirror_url}}\n";
const char *PAIR_FIXTURE = "lan_ip={{lan_ip}}\nno_lan_hint={{no_lan_hint}}\npair_url={{pair_url}}\n"
                           "usb_pair_url={{usb_pair_url}}\nrelay_pair_url={{relay_pair_url}}\n"
                           "relay_enabled={{relay_enabled}}\nbase_url={{base_url}}\n";

// Gives each test its own home folder, settings file, fake adapter and running server. Settings,
// adapters and templates can be changed while the server runs, and the next request is expected to
// show the change.
class Pages : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep test programs running side by side out of each other's
    // folders.
    home = fs::temp_directory_path() /
           ("qbl-pages-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home / "tpl");
    setenv("QBL_HOME", home.c_str(), 1);
    settings({{"pair_token", TOKEN}});
    std::ofstream(home / "tpl" / "index.html") << INDEX_FIXTURE;
    std::ofstream(home / "tpl" / "pair.html") << PAIR_FIXTURE;
    pages::_set_lan_platform(adapters({{192, 168, 1, 20}}));

    apiguard::Deps d;
    d.pair_token = [] { return config::pair_token(); };
    d.mirror_enabled = [] { return true; };
    // Reads the member at call time. The port is still 0 here and is known only after the bind
    // below, so a copy taken now would stay 0.
    d.port = [this] { return port; };
    d.lan_address = pages::_local_ip;
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    pages::attach(app, [this] { return port; });
    server = std::make_unique<httpapp::Server>(app);
    // Port 0 lets the system pick a free one. It is stored before the server starts, so no handler
    // can see the 0.
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
  }
  void TearDown() override {
    // The server stops first, so that no request is still running when the overrides are dropped
    // and the folder is deleted. The overrides sit outside the fixture and would otherwise carry
    // over into the next test.
    server->stop();
    pages::_set_lan_platform(std::nullopt);
    pages::_set_template_dir(std::nullopt);
    fs::remove_all(home);
  }
  // Replaces the whole file, so a call must repeat each setting it wants to keep. The temporary
  // stream closes at the end of the statement, so the file is complete when the next request reads
  // it.
  void settings(const J &j) { std::ofstream(home / "config.json") << j.dump(); }
  void no_lan() { pages::_set_lan_platform(adapters({})); }
  // Switches to the two small templates written in SetUp. A test that doesn't call this gets the
  // shipped pages.
  void fixtures() { pages::_set_template_dir((home / "tpl").string()); }

  Reply get(const std::string &path, const char *from = "127.0.0.1",
            const std::string &extra = {}) {
    return raw(port,
               "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nConnection: close\r\n" + extra + "\r\n",
               from);
  }
  // An empty token sends no token header at all, which is a different case from sending a wrong
  // one.
  Reply lan_get(const std::string &path, const std::string &token = TOKEN) {
    return get(path, "127.0.0.2", token.empty() ? "" : "X-QBL-Token: " + token + "\r\n");
  }
  std::string base() const { return "http://" + LAN + ":" + std::to_string(port); }

  // The text the QR code of a reply holds, read back by a scanner program.
  std::string scan(const Reply &r) {
    auto file = home / "code.png";
    std::ofstream(file, std::ios::binary) << r.body;
    process::Spec spec;
    // With --raw the scanner prints only the payload, without the code type in front, so the
    // output can be compared directly once the line end is cut off.
    spec.argv = {"zbarimg", "--quiet", "--raw", file.string()};
    spec.timeout = 20;
    auto res = process::run(spec);
    // A failed scan is recorded without leaving the function, because the ASSERT macros can't be
    // used in a function that returns a value.
    EXPECT_EQ(res.returncode, 0) << res.err;
    auto out = res.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return out;
  }

  fs::path home;
  int port = 0;
  // Members are destroyed in reverse order, so the server goes before the guard and the app it was
  // built on. Keep it declared last.
  httpapp::App app;
  std::unique_ptr<apiguard::Guard> guard;
  std::unique_ptr<httpapp::Server> server;
};

// The line break in front makes the name match only at the start of a header line. The 4 added to
// its length skips that break and the colon with its space: 16 characters for Content-Type. A
// missing header gives an empty string.
std::string header_of(const Reply &r, const std::string &name) {
  auto at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  at += name.size() + 4;
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

TEST_F(Pages, DesktopAndPairingPagesGetTheirValues) {
  fixtures();
  settings(
      {{"pair_token", TOKEN}, {"relay_url", "https://relay.example.com/r/" + ROOM + "#pc=" + KEY}});
  auto index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(header_of(index, "Content-Type"), "text/html; charset=utf-8");
  // The pairing page link uses loopback, since that page is refused to LAN callers, while the
  // tablet and mirror links carry the LAN address and the token. The USB link has a fixed port,
  // not the server's.
  EXPECT_EQ(index.body, "version=1.4.2\nlan_ip=" + LAN + "\nlan_url=" + base() + "/tablet?token=" +
                            TOKEN + "\npair_url=http://127.0.0.1:" + std::to_string(port) +
                            "/pair\nmirror_url=" + base() + "/mirror?token=" + TOKEN +
                            "\nno_lan_hint=" + pages::_NO_LAN_HINT +
                            "\nusb_mirror_url=http://127.0.0.1:52700/mirror\n");
  auto pair = get("/pair");
  EXPECT_EQ(pair.status, 200);
  EXPECT_EQ(pair.body, "lan_ip=" + LAN + "\nno_lan_hint=" + pages::_NO_LAN_HINT +
                           "\npair_url=" + base() + "/tablet?token=" + TOKEN +
                           "\nusb_pair_url=http://127.0.0.1:52700/tablet\nrelay_pair_url="
                           "https://relay.example.com/r/" +
                           ROOM + "\nrelay_enabled=true\nbase_url=" + base() + "\n");

  // Without a LAN address and a relay: the addresses are empty, the hint is there.
  no_lan();
  settings({{"pair_token", TOKEN}});
  EXPECT_EQ(get("/").body,
            std::string("version=1.4.2\nlan_ip=\nlan_url=\npair_url=http://127.0.0.1:") +
                std::to_string(port) + "/pair\nmirror_url=\nno_lan_hint=" + pages::_NO_LAN_HINT +
                "\nusb_mirror_url=http://127.0.0.1:52700/mirror\n");
  EXPECT_EQ(get("/pair").body, std::string("lan_ip=\nno_lan_hint=") + pages::_NO_LAN_HINT +
                                   "\npair_url=\nusb_pair_url=http://127.0.0.1:52700/tablet\n"
                                   "relay_pair_url=quorbel://relay-not-configured\n"
                                   "relay_enabled=false\nbase_url=\n");
}

TEST_F(Pages, MarkupInTheTokenOrTheAddressSettingCannotReachThePage) {
  fixtures();
  const std::string evil = "<script>alert('x')</script>\"&";
  settings({{"pair_token", evil}, {"lan_ip", "<img src=x onerror=alert(1)>"}});
  auto body = get("/").body;
  // The fixture templates contain no angle bracket, so one found here could only have come from a
  // setting.
  EXPECT_EQ(body.find('<'), std::string::npos) << body;
  EXPECT_NE(body.find("lan_ip=" + LAN + "\n"), std::string::npos) << body; // not an adapter's
  // Markup is no token: a new one is made in its place.
  EXPECT_NE(body.find("token=" + config::pair_token() + "\n"), std::string::npos) << body;
  EXPECT_EQ(get("/pair").body.find('<'), std::string::npos);
}

TEST_F(Pages, ShippedPairingPageShowsCodesOrTheHint) {
  auto with_lan = get("/pair");
  EXPECT_EQ(with_lan.status, 200);
  EXPECT_NE(with_lan.body.find("data-lan-ip=\"" + LAN + "\""), std::string::npos);
  EXPECT_NE(with_lan.body.find(base() + "/tablet?token=" + TOKEN), std::string::npos);
  EXPECT_NE(with_lan.body.find("data-relay-enabled=\"false\""), std::string::npos);
  EXPECT_NE(with_lan.body.find("quorbel://relay-not-configured"), std::string::npos);
  EXPECT_EQ(with_lan.body.find("{{"), std::string::npos);
  // The search starts at the first script tag because the markup before it may rightly hold http
  // addresses, such as the tablet link.
  EXPECT_EQ(with_lan.body.find("http://", with_lan.body.find("<script")), std::string::npos)
      << "no outside address in the script";

  no_lan();
  auto without = get("/pair");
  EXPECT_NE(without.body.find("data-lan-ip=\"\""), std::string::npos);
  EXPECT_NE(without.body.find(pages::_NO_LAN_HINT), std::string::npos);
  EXPECT_EQ(without.body.find("token="), std::string::npos);
  auto index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(header_of(index, "Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Pages, QrCodesScanBackToTheirPayloads) {
  settings({{"pair_token", TOKEN},
            {"relay_url", "https://relay.example.com/r/" + ROOM + "?pc_key=" + KEY}});
  struct Case {
    std::string query;
    std::string text;
  } cases[] = {
      {"", "qbl://pair?base=" + base() + "&token=" + TOKEN + "&v=2"},
      {"?kind=wifi", "qbl://pair?base=" + base() + "&token=" + TOKEN + "&v=2"},
      {"?kind=usb", "qbl://pair?base=http://127.0.0.1:52700&v=2"},
      {"?kind=relay", "https://relay.example.com/r/" + ROOM},
  };
  for (const auto &c : cases) {
    auto r = get("/pair_qr.png" + c.query);
    // Stops here on a failure, so that an error reply is never handed to the scanner as an image.
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(header_of(r, "Content-Type"), "image/png");
    // The WiFi code contains the token, so a cached picture would go on showing the old one after
    // a renewal.
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-store");
    EXPECT_EQ(scan(r), c.text) << c.query;
  }
  EXPECT_EQ(pages::_pair_payload("usb"), "qbl://pair?base=http://127.0.0.1:52700&v=2");
  settings({{"pair_token", TOKEN}});
  EXPECT_EQ(scan(get("/pair_qr.png?kind=relay")), "quorbel://relay-not-configured");
}

TEST_F(Pages, QrCodeFailures) {
  // Kinds are matched exactly, including case and a trailing space. An empty value is refused too,
  // although leaving the parameter out means wifi.
  for (const char *kind : {"USB", "", "Wifi", "wifi%20"}) {
    auto r = get(std::string("/pair_qr.png?kind=") + kind);
    EXPECT_EQ(r.status, 400) << kind;
    EXPECT_EQ(r.j(),
              J::parse(R"({"ok":false,"error":"不认识的二维码类型","hint":"","code":"bad_input"})"))
        << kind << r.body;
  }
  no_lan();
  for (const char *q : {"", "?kind=wifi"}) {
    auto r = get(std::string("/pair_qr.png") + q);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.j(), (J{{"ok", false},
                        {"error", "没找到局域网地址，生成不了 WiFi 配对码"},
                        {"hint", pages::_NO_LAN_HINT},
                        {"code", "no_lan"}}));
  }
  // These two payloads contain no LAN address, so they still work without one.
  for (const char *kind : {"usb", "relay"}) {
    auto r = get(std::string("/pair_qr.png?kind=") + kind);
    EXPECT_EQ(r.status, 200) << kind;
    EXPECT_EQ(header_of(r, "Content-Type"), "image/png");
  }
}

TEST_F(Pages, AccessOfEachPage) {
  struct Case {
    std::string path;
    std::string token;
    int status;
    std::string code;
  } cases[] = {
      {"/tablet", "", 200, ""},
      {"/mirror", "", 200, ""},
      {"/tablet", "wrong", 200, ""},
      {"/", "", 401, "unauthorized"},
      {"/api/info", "", 401, "unauthorized"},
      {"/", TOKEN, 200, ""},
      {"/pair", TOKEN, 403, "loopback_only"},
      {"/pair_qr.png?kind=usb", TOKEN, 403, "loopback_only"},
  };
  for (const auto &c : cases) {
    auto r = lan_get(c.path, c.token);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Only refusals are JSON with a code; the successful rows return HTML pages, so there is no
    // code to read.
    if (!c.code.empty()) {
      EXPECT_EQ(r.code(), c.code) << c.path;
    }
  }
  auto tablet = lan_get("/tablet", "");
  EXPECT_EQ(header_of(tablet, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(tablet.body.find("平板"), std::string::npos);
  EXPECT_NE(lan_get("/mirror", "").body.find("同屏"), std::string::npos);
}

TEST_F(Pages, InfoRecordShortForTheLanFullForLoopback) {
  const std::string caps =
      R"("capabilities":{"protocol":2,"auth":"token","actions":["recognize","ppt","word","latex","markdown"],"features":["mirror","doc","ppt"]})";
  auto lan = lan_get("/api/info");
  EXPECT_EQ(lan.status, 200);
  // Compared as text, so the order of the fields is fixed as well. The LAN record lacks the
  // addresses, the USB port and the mirror setting that loopback gets.
  EXPECT_EQ(lan.body, R"({"ok":true,"name":"Quorbel","version":"1.4.2",)" + caps +
                          R"(,"frontmost":"other"})");
  auto local = get("/api/info");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body,
            R"({"ok":true,"name":"Quorbel","version":"1.4.2",)" + caps + R"(,"base_url":")" +
                base() + R"(","lan_ip":")" + LAN +
                R"(","actions":["recognize","ppt","word","latex","markdown"])"
                R"(,"features":["mirror","doc","ppt"],"usb_port":52700,"mirror_enabled":true)"
                R"(,"frontmost":"other"})");
  no_lan();
  // Changes only what the record reports: the guard's own mirror switch was fixed to true in
  // SetUp.
  settings({{"pair_token", TOKEN}, {"mirror_enabled", false}});
  auto j = get("/api/info").j();
  EXPECT_EQ(j["base_url"], "");
  EXPECT_EQ(j["lan_ip"], "");
  EXPECT_EQ(j["mirror_enabled"], false);
  EXPECT_EQ(lan_get("/api/info").body, R"({"ok":true,"name":"Quorbel","version":"1.4.2",)" + caps +
                                           R"(,"frontmost":"other"})");
}

TEST_F(Pages, RenewedTokenShowsEverywhere) {
  fixtures();
  // Scanned before the renewal, so the test can show that the code itself changes and not only the
  // links.
  auto old_code = scan(get("/pair_qr.png?kind=wifi"));
  auto fresh = config::regenerate_pair_token();
  ASSERT_NE(fresh, TOKEN);
  EXPECT_NE(get("/").body.find("lan_url=" + base() + "/tablet?token=" + fresh + "\n"),
            std::string::npos);
  EXPECT_NE(get("/pair").body.find("pair_url=" + base() + "/tablet?token=" + fresh + "\n"),
            std::string::npos);
  auto code = scan(get("/pair_qr.png?kind=wifi"));
  EXPECT_EQ(code, "qbl://pair?base=" + base() + "&token=" + fresh + "&v=2");
  EXPECT_NE(code, old_code);
  // The guard asks for the token through a callback, so the old one stops working at once, without
  // a restart.
  EXPECT_EQ(lan_get("/", TOKEN).status, 401);
  EXPECT_EQ(lan_get("/", fresh).status, 200);
}

TEST_F(Pages, UnreadableTemplateGivesAFailureReply) {
  pages::_set_template_dir((home / "nothing-here").string());
  auto r = get("/tablet");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.j(), (J{{"ok", false},
                      {"error", "找不到文件：tablet.html"},
                      {"hint", "重新安装可以补回缺失的文件"},
                      {"code", "missing_file"}}));
  // A folder of that name exists but can't be read as a file, which gives a different message from
  // a missing file under the same code.
  fs::create_directories(home / "tpl" / "tablet.html"); // a folder in its place
  fixtures();
  EXPECT_EQ(get("/tablet").j(), (J{{"ok", false},
                                   {"error", "页面文件读不出来：tablet.html"},
                                   {"hint", "重新安装可以补回缺失的文件"},
                                   {"code", "missing_file"}}));
  EXPECT_EQ(get("/mirror").status, 500); // no such file in the fixtures either
  // A failed template affects only its own page; the index still loads from the same folder.
  EXPECT_EQ(get("/").status, 200);
}

} // namespace
