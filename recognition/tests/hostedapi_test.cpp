/*
 * Checks the client of the online service against a stub server on this machine, with a fake clock
 * so that a wait of a minute takes no real time. Tests that upload point the base address at the
 * stub through the environment, then look at the reply, the error or the requests the stub
 * recorded. The clock and the upload window belong to the process, not to a test, so the fixture
 * sets both before a test and restores them afterwards.
 */
#include "recognition/hostedapi.h"

#include <gtest/gtest.h>

#include <functional>

#include "recognition/tests/service_fixture.h"
#include "support/errors.h"

using namespace qbl;
using hostedapi::OfficialError;
using testing_support::StubService;

namespace {

class HostedApi : public testing_support::SettingsHome {
protected:
  void SetUp() override {
    SettingsHome::SetUp();
    hostedapi::set_clock(clock_);
    hostedapi::reset_rate_limit();
  }
  void TearDown() override {
    // The real clock goes back in before clock_ is destroyed with the fixture, so the limiter is
    // not left with a dead one.
    hostedapi::set_clock(clock::real());
    hostedapi::reset_rate_limit();
    SettingsHome::TearDown();
  }
  // The extra "//" makes each upload through the stub depend on base_url() trimming it.
  void point_at(const StubService &s) {
    setenv("QBL_OFFICIAL_BASE", (s.url("/quorbel") + "//").c_str(), 1);
  }
  OfficialError refusal(StubService &s, int status, const std::string &body) {
    s.reply(status, body);
    try {
      hostedapi::recognize("png", "image/png");
    } catch (const OfficialError &e) {
      return e;
    }
    // FAIL() returns without a value and cannot be used in a function that returns one, so the
    // failure is recorded and a dummy error handed back.
    ADD_FAILURE() << "no error for " << body;
    return OfficialError("");
  }
  clock::FakeClock clock_;
};

} // namespace

TEST_F(HostedApi, BaseAddressComesFromEnvironmentThenSettingThenDefault) {
  setenv("QBL_OFFICIAL_BASE", "  https://a.example/x//  ", 1);
  EXPECT_EQ(hostedapi::base_url(), "https://a.example/x");
  // A variable of blanks only counts as unset, and the setting takes over.
  setenv("QBL_OFFICIAL_BASE", "   ", 1);
  config::save({{"official_base", " https://b.example/q/ "}});
  EXPECT_EQ(hostedapi::base_url(), "https://b.example/q");
  config::save({{"official_base", ""}});
  EXPECT_EQ(hostedapi::base_url(), hostedapi::DEFAULT_BASE);
  EXPECT_TRUE(std::string(hostedapi::DEFAULT_BASE).ends_with("/quorbel"));
}

TEST_F(HostedApi, ClientHeaderNamesPlatformAndVersion) {
  hostedapi::set_app_version("");
  EXPECT_EQ(hostedapi::client_header(), hostedapi::platform_tag() + "/0.0.0");
  hostedapi::set_app_version("1.4.2");
  EXPECT_EQ(hostedapi::client_header(), "other/1.4.2");
}

TEST_F(HostedApi, UploadCarriesHeaderAndOneImagePartAndReturnsReplyWhole) {
  StubService s("maker_service");
  point_at(s);
  hostedapi::set_app_version("2.0.1");
  s.reply(200, R"({"ok":true,"text":"\\frac{a}{b}","ms":12})");
  json::Json r = hostedapi::recognize(std::string(10, 'x'), "image/jpeg");
  EXPECT_EQ(r.dump(), R"({"ok":true,"text":"\\frac{a}{b}","ms":12})");
  hostedapi::recognize("y", "image/webp");
  auto req = s.requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0]["client"], "other/2.0.1");
  EXPECT_EQ(req[0]["accept"], "application/json");
  EXPECT_EQ(req[0]["parts"], 1);
  EXPECT_EQ(req[0]["filename"], "formula.jpg");
  EXPECT_EQ(req[0]["content_type"], "image/jpeg");
  EXPECT_EQ(req[0]["size"], 10);
  // The file name does not follow the type here: a WebP upload is still called formula.png, while
  // its content type stays image/webp.
  EXPECT_EQ(req[1]["filename"], "formula.png");
  EXPECT_EQ(req[1]["content_type"], "image/webp");
}

TEST_F(HostedApi, TooLargeImageIsRefusedBeforeAnythingIsSent) {
  StubService s("maker_service");
  point_at(s);
  try {
    hostedapi::recognize(std::string(hostedapi::MAX_IMAGE_BYTES + 1, 'x'));
    FAIL();
  } catch (const userfaults::BadInput &e) {
    EXPECT_EQ(e.code(), "bad_image");
    EXPECT_EQ(e.message(), "图片太大，在线识别收不了");
    EXPECT_EQ(e.status(), 400);
  }
  EXPECT_EQ(s.requests().size(), 0u);
  // No slot was taken either: 28 uploads still go at once.
  for (int i = 0; i < 27; ++i)
    hostedapi::_take_slot();
  // Exactly the limit is still accepted, and with the 27 slots above this is the 28th upload, the
  // last to go without a wait.
  hostedapi::recognize(std::string(hostedapi::MAX_IMAGE_BYTES, 'x'));
  EXPECT_EQ(clock_.slept(), 0);
  EXPECT_EQ(s.requests().size(), 1u);
}

// A known code brings its own status whatever HTTP said: "rate_limited" sent with 500 becomes 429.
// An unknown code keeps an HTTP error status, as 418 does, but gets 502 when HTTP said 200.
// Without a code, 200 means bad input and 500 a bad reply. Texts sent by the service replace those
// of the table.
TEST_F(HostedApi, RefusalsMapThroughTheTextTable) {
  StubService s("maker_service");
  point_at(s);
  struct Case {
    int http;
    std::string body, code, message, hint;
    int status;
  } cases[] = {
      {200, R"({"ok":false})", "bad_input", "在线识别收到的内容不对", "重新写一次再试", 400},
      {200, R"({"ok":false,"error":"自己的话"})", "bad_input", "自己的话", "重新写一次再试", 400},
      {500, R"({"ok":false})", "official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502},
      {418, R"({"code":"teapot"})", "teapot", "在线识别服务出了问题", "稍后再试", 418},
      {500, R"({"code":"rate_limited"})", "rate_limited", "在线识别用得太快了", "等一分钟再试",
       429},
      {200, R"({"code":"client_too_old"})", "client_too_old", "电脑端版本太旧，在线识别用不了",
       "到官网下载新版本", 426},
      {503, R"({"ok":0,"code":"not_configured"})", "not_configured", "在线识别服务还没准备好",
       "稍后再试", 503},
      {200, R"({"ok":false,"code":7})", "7", "在线识别服务出了问题", "稍后再试", 502},
      {400, R"({"code":"upstream_failed","error":"E","hint":"H"})", "upstream_failed", "E", "H",
       502},
  };
  for (const Case &c : cases) {
    OfficialError e = refusal(s, c.http, c.body);
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
    EXPECT_EQ(e.hint(), c.hint) << c.body;
    EXPECT_EQ(e.status(), c.status) << c.body;
  }
  // Fields the error has no place for end up in data in the order they came, while code, ok and
  // hint are taken out.
  OfficialError extra = refusal(s, 400, R"({"z":1,"code":"x","ok":false,"a":[2],"hint":"h"})");
  EXPECT_EQ(extra.data.dump(), R"({"z":1,"a":[2]})");
  for (const char *body : {"[1,2]", "", "<html>oops</html>"}) {
    OfficialError e = refusal(s, 502, body);
    EXPECT_EQ(e.code(), "official_bad_reply");
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.data.dump(), R"({"http_status":502})");
  }
  EXPECT_TRUE(
      logged("qbl.official WARNING 在线识别服务器回的不是 JSON（HTTP 502，/api/v1/recognize）"));
}

TEST_F(HostedApi, UnreachableServiceIsOffline) {
  int port;
  {
    StubService s("maker_service");
    port = std::stoi(s.url().substr(17));
  }
  setenv("QBL_OFFICIAL_BASE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  try {
    hostedapi::recognize("png");
    FAIL();
  } catch (const OfficialError &e) {
    EXPECT_EQ(e.code(), "official_offline");
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_TRUE(logged("在线识别服务器连不上：ConnectionError"));
}

TEST_F(HostedApi, LimiterLetsTwentyEightGoThenWaitsForTheWindow) {
  for (int i = 0; i < 28; ++i)
    hostedapi::_take_slot();
  EXPECT_EQ(clock_.slept(), 0);
  const double start = clock_.monotonic();
  hostedapi::_take_slot(); // alone in the queue: waits in steps of at most 1 s
  // The first 28 slots were taken at the start, so the next one frees when they leave the 60 s
  // window; the range allowed is 59.95 to 60.15 s.
  EXPECT_NEAR(clock_.monotonic() - start, 60.05, 0.1);
  // After a reset the next 28 go at once.
  hostedapi::reset_rate_limit();
  const double before = clock_.slept();
  for (int i = 0; i < 28; ++i)
    hostedapi::_take_slot();
  EXPECT_EQ(clock_.slept(), before);
}

namespace {
// A clock on which other callers grab every freed slot while this one sleeps.
class CrowdedClock : public clock::Clock {
public:
  double monotonic() override { return t; }
  double wall() override { return t; }
  // Calls the limiter from inside its own sleep, which would hang if it slept with a plain mutex
  // held. The flag is set before the loop so that a nested sleep does not start another crowd.
  // Slots taken near t = 60 free only near 120, far beyond the 65 s a caller may wait.
  void sleep(double s) override {
    t += s;
    if (t >= 59.5 && !crowded) {
      crowded = true;
      for (int i = 0; i < 28; ++i)
        hostedapi::_take_slot();
    }
  }
  double t = 0;
  bool crowded = false;
};
} // namespace

TEST_F(HostedApi, LimiterGivesUpAtOnceWhenNoSlotCanFreeInTime) {
  CrowdedClock c;
  hostedapi::set_clock(c);
  for (int i = 0; i < 28; ++i)
    hostedapi::_take_slot();
  try {
    hostedapi::_take_slot();
    FAIL();
  } catch (const OfficialError &e) {
    EXPECT_EQ(e.code(), "rate_limited");
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.message(), "在线识别用得太快了");
  }
  EXPECT_LT(c.t, 62); // gave up when it saw the crowd, not at its 65 s deadline
  EXPECT_TRUE(logged("在线识别本机排队太久（1 分钟内已发 28 次），这次不发"));
  // c ends with this function, before TearDown runs, so the limiter is moved off it here.
  hostedapi::set_clock(clock_);
}
