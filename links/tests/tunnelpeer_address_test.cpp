/*
 * Checks the relay address functions and the small pure helpers of the relay client without a
 * network or a relay thread. Table rows pair an address with the exact reason shown to the user,
 * so both the verdict and the order of the checks are pinned. Further tests follow one address
 * into its target parts, its key-free public form and its masked room. The status test replaces
 * the clock through the hooks, resets the shared module state and then steps the time by hand.
 */
#include <gtest/gtest.h>

#include "links/tunnelpeer.h"
#include "support/errors.h"

using namespace qbl::tunnelpeer;

namespace {
const std::string KEY = "k3y_ABCDEFGHIJKLMNOP"; // 20 characters
const std::string ROOM = "room_1234";
const std::string FORMAT = std::string("中继地址格式不对，") + _FORMAT_HINT;
const std::string ROOM_REASON = "房间码只能是 8～80 位字母、数字、-、_";
const std::string NO_KEY = "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）";
const std::string BAD_KEY = "电脑端密钥只能是 16～128 位字母、数字、-、_";
const std::string BAD_HOST = "中继地址的域名格式不对";
} // namespace

// When an address breaks several rules, the reason must be that of the first check that fails:
// scheme, domain, host form, path form, room, then key. For example "/r/room%201234" has a bad
// room and no key, and the room is what gets reported.
TEST(RelayAddress, ValidationReasons) {
  struct Case {
    std::string address;
    std::string reason; // "" = valid
  } cases[] = {
      {"", ""},
      {"  \t\u3000", ""},
      {"https://relay.example.com/quorbel/r/" + ROOM + "#pc=" + KEY, ""},
      {"HTTPS://relay.example.com/r/" + ROOM + "#pc=" + KEY, ""},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=" + KEY, ""},
      {"https://relay.example.com//quorbel//r/" + ROOM + "/#pc=" + KEY, ""},
      {"http://relay.example.com/r/" + ROOM + "#pc=" + KEY,
       "中继地址必须以 https:// 开头（不接受 http://）"},
      {"ftp://relay.example.com/r/" + ROOM + "#pc=" + KEY,
       "中继地址必须以 https:// 开头（不接受 http://）"},
      {"https:///r/" + ROOM + "#pc=" + KEY, "中继地址缺少域名"},
      // The authority is a host and a port, nothing else: it goes into the public address.
      {"https://relay.example.com:8443/r/" + ROOM + "#pc=" + KEY, ""},
      {"https://[2001:db8::1]:443/r/" + ROOM + "#pc=" + KEY, ""},
      {"https://user@relay.example.com/r/" + ROOM + "#pc=" + KEY, BAD_HOST},
      {"https://relay.example.com&pc_key=" + KEY + "/r/" + ROOM + "#pc=" + KEY, BAD_HOST},
      {std::string("https://relay\0x.example.com/r/", 30) + ROOM + "#pc=" + KEY, BAD_HOST},
      {"https://relay\xff.example.com/r/" + ROOM + "#pc=" + KEY, BAD_HOST},
      {"https://relay .example.com/r/" + ROOM + "#pc=" + KEY, BAD_HOST},
      {"https://relay.example.com:99999/r/" + ROOM + "#pc=" + KEY, BAD_HOST},
      {"https://relay.example.com:/r/" + ROOM + "#pc=" + KEY, BAD_HOST},
      {"https://relay.example.com/R/" + ROOM + "#pc=" + KEY, FORMAT},
      {"https://relay.example.com/r/" + ROOM + "/more#pc=" + KEY, FORMAT},
      {"https://relay.example.com/" + ROOM + "#pc=" + KEY, FORMAT},
      {"https://relay.example.com/r/abc1234#pc=" + KEY, ROOM_REASON},
      {"https://relay.example.com/r/" + std::string(81, 'a') + "#pc=" + KEY, ROOM_REASON},
      {"https://relay.example.com/r/room%201234", ROOM_REASON}, // room tested before the key
      {"https://relay.example.com/r/room.1234#pc=" + KEY, ROOM_REASON},
      {"https://relay.example.com/r/" + ROOM, NO_KEY},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=" + KEY + "#pc=", NO_KEY},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=" + KEY + "#PC=abc", ""},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=" + KEY + "#other", ""},
      {"https://relay.example.com/r/" + ROOM + "#pc=" + std::string(15, 'k'), BAD_KEY},
      {"https://relay.example.com/r/" + ROOM + "#pc=" + std::string(129, 'k'), BAD_KEY},
      {"https://relay.example.com/r/" + ROOM + "#pc=" + std::string(128, 'k'), ""},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=abcdefgh+ijklmnopq", BAD_KEY},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=short&pc_key=" + KEY, BAD_KEY},
      {"https://relay.example.com/r/" + ROOM + "?pc_key=" + KEY + "&pc_key=short", ""},
  };
  // An empty reason stands for a valid address, so the flag and the text must agree in each row. A
  // blank address counts as valid because it means that no relay is configured.
  for (const auto &c : cases) {
    const auto [ok, reason] = validate_url(c.address);
    EXPECT_EQ(ok, c.reason.empty()) << c.address;
    EXPECT_EQ(reason, c.reason) << c.address;
  }
}

// Blanks around the address and after "#pc=" are stripped before the parts are built. Every field
// is compared, the port included, as it belongs to the host and to both URLs.
TEST(RelayAddress, ParseGivesTheTargetParts) {
  const auto t =
      parse_relay_url("  https://relay.example.com:8443/quorbel/r/" + ROOM + "#pc= " + KEY + " ");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (RelayTarget{"https://relay.example.com:8443/quorbel/r/" + ROOM,
                             "https://relay.example.com:8443/quorbel/api/pc", ROOM, KEY,
                             "relay.example.com:8443"}));
  // The scheme comes out in lower case while the host keeps its spelling. Empty path segments
  // vanish, and since only "r" and the room remain, there is no prefix: the API root sits directly
  // under the host.
  const auto bare = parse_relay_url("HTTPS://Relay.Example.com//r//" + ROOM + "//?pc_key=" + KEY);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->public_url, "https://Relay.Example.com/r/" + ROOM);
  EXPECT_EQ(bare->api_root, "https://Relay.Example.com/api/pc");
  EXPECT_EQ(parse_relay_url(""), std::nullopt);
  EXPECT_EQ(parse_relay_url("   "), std::nullopt);
  EXPECT_EQ(parse_relay_url("https://relay.example.com/r/" + ROOM), std::nullopt);
}

// The public form is built without validating the address, so text that is no relay address comes
// back too. What must go is the fragment and each "pc_key" of the query.
TEST(RelayAddress, PublicFormDropsTheKeyOnly) {
  EXPECT_EQ(public_url(""), "");
  EXPECT_EQ(public_url("https://relay.example.com/quorbel/r/" + ROOM + "#pc=" + KEY),
            "https://relay.example.com/quorbel/r/" + ROOM);
  EXPECT_EQ(public_url("HTTPS://relay.example.com/r/" + ROOM + "/"),
            "https://relay.example.com/r/" + ROOM);
  // Repeated names are grouped at their first appearance: a=1, b, a=2 becomes a=1, a=2, b. The
  // doubled slashes inside the path stay, unlike in parse_relay_url, which rebuilds the path from
  // its segments.
  EXPECT_EQ(public_url("https://relay.example.com//x//r/" + ROOM + "?a=1&pc_key=" + KEY +
                       "&b=%E4%B8%AD+x&a=2#frag"),
            "https://relay.example.com//x//r/" + ROOM + "?a=1&a=2&b=%E4%B8%AD+x");
  EXPECT_EQ(public_url("not a url at all"), "not a url at all");
  // An unbalanced bracket is an exception rather than a reason text, and all three functions share
  // it because they parse through the same helper.
  for (const std::string &bad : {"https://[::1/r/" + ROOM, "https://::1]/r/" + ROOM}) {
    EXPECT_THROW(validate_url(bad), qbl::errors::BadValueError);
    EXPECT_THROW(parse_relay_url(bad), qbl::errors::BadValueError);
    EXPECT_THROW(public_url(bad), qbl::errors::BadValueError);
  }
}

// Lengths count characters, not bytes: the five Chinese characters keep their first four. A room
// of one to four characters is hidden whole, since showing four would reveal it.
TEST(RelayAddress, MaskRoom) {
  EXPECT_EQ(mask_room("abcd"), "****");
  EXPECT_EQ(mask_room("abcde"), "abcd****");
  EXPECT_EQ(mask_room("a"), "****");
  EXPECT_EQ(mask_room(""), "");
  EXPECT_EQ(mask_room(std::nullopt), "");
  EXPECT_EQ(mask_room("房间码一二"), "房间码一****");
}

TEST(RelayStatusRecord, SetKeepsSinceForTheSameStateAndTheRoomWhenNotGiven) {
  double now = 100;
  Hooks h;
  // The clock hook has to be in place before _reset, which stamps the fresh status with it; that
  // is where the 100 below comes from.
  h.wall = [&] { return now; };
  _set_hooks(h);
  _reset();
  EXPECT_EQ(status(), (RelayStatus{"off", "未配置中继地址", "", 100}));
  now = 200;
  // The state stays "off", so the time stays 100 although the clock says 200. Only a change of
  // state, as in the next call, moves it.
  _set("off", "另一句", "abcd****");
  EXPECT_EQ(status(), (RelayStatus{"off", "另一句", "abcd****", 100}));
  now = 300;
  _set("error", "x");
  EXPECT_EQ(status(), (RelayStatus{"error", "x", "abcd****", 300}));
  // An omitted room keeps the old one, as the call before shows, whereas an empty text clears it.
  _set("error", "x", "");
  EXPECT_EQ(status().room_masked, "");
  RelayStatus copy = status();
  copy.detail = "changed";
  EXPECT_EQ(status().detail, "x");
  EXPECT_EQ(status().to_json().dump(),
            R"({"state":"error","detail":"x","room_masked":"","since":300.0})");
  _set_hooks({});
}

// The base is 5 * 2^(fails - 1) capped at 60: four failures give 40, five would give 80 and so
// give 60. Zero counts as one failure, and the huge counts show that no shift runs out of range.
TEST(RelayBackoff, DoublesToTheCapWithJitter) {
  const std::pair<long long, double> bases[] = {
      {0, 5}, {1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 60}, {6, 60}, {1000, 60}, {1LL << 62, 60}};
  for (auto [fails, base] : bases) {
    EXPECT_DOUBLE_EQ(_backoff(fails, [] { return 0.0; }), 0.8 * base) << fails;
    EXPECT_DOUBLE_EQ(_backoff(fails, [] { return 0.5; }), base) << fails;
    const double hi = _backoff(fails, [] { return 0.999999; });
    EXPECT_LT(hi, 1.2 * base);
    // Without a generator the jitter is random, so only its range can be checked: for a base of 20
    // that is 16 up to 24.
    const double any = _backoff(fails);
    EXPECT_GE(any, 0.8 * base);
    EXPECT_LT(any, 1.2 * base);
  }
  EXPECT_EQ(LOCAL_TIMEOUTS("mobile_action"), 150);
  EXPECT_EQ(LOCAL_TIMEOUTS("photo"), 145);
  EXPECT_EQ(_local_api(8123, "/api/info"), "http://127.0.0.1:8123/api/info");
}

// Only a JSON object with a non-empty "error" yields text; a number is written out, and an HTML
// page or an array gives nothing.
TEST(RelayServerText, ErrorMemberOnly) {
  EXPECT_EQ(_server_error_text(R"({"error": "room full"})"), "room full");
  EXPECT_EQ(_server_error_text(R"({"error": 42})"), "42");
  EXPECT_EQ(_server_error_text(R"({"error": ""})"), "");
  EXPECT_EQ(_server_error_text(R"({"error": null})"), "");
  EXPECT_EQ(_server_error_text("<html>502 Bad Gateway</html>"), "");
  EXPECT_EQ(_server_error_text(R"(["error"])"), "");
}
