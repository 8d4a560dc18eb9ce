/*
 * Checks how a LAN address is scored, chosen and enumerated, using made-up network adapters
 * instead of the machine's own. Small builders fill the structures that the Windows adapter query
 * would return, and a fake Platform hands them to the code along with chosen return codes. The
 * tests go from the score of one address, through the pick among candidates, to the full path with
 * its probe and log lines. The last one runs on the real system and checks only what holds on any
 * machine.
 */
#include "links/lanpick.h"

#include <gtest/gtest.h>

#include "foundation/tests/log_lines.h"
#include "support/errors.h"

using namespace qbl::lanpick;
using LogWatch = qbl::testing_support::LoggerLines;

namespace {

// Puts the address into bytes 2 to 5 of sa_data, as in an IPv4 socket address, where the first two
// bytes are the port.
SockAddr v4(int a, int b, int c, int d) {
  SockAddr sa;
  sa.sa_family = AF_INET_;
  sa.sa_data[2] = static_cast<std::uint8_t>(a);
  sa.sa_data[3] = static_cast<std::uint8_t>(b);
  sa.sa_data[4] = static_cast<std::uint8_t>(c);
  sa.sa_data[5] = static_cast<std::uint8_t>(d);
  return sa;
}

// The adapter is up unless the caller passes another status.
AdapterAddresses adapter(std::string name, std::string desc, int type, std::vector<SockAddr> addrs,
                         int status = OPER_STATUS_UP) {
  AdapterAddresses a;
  a.FriendlyName = std::move(name);
  a.Description = std::move(desc);
  a.IfType = type;
  a.OperStatus = status;
  for (auto &sa : addrs)
    a.unicast.push_back(UnicastAddress{sa});
  return a;
}

// A platform whose enumeration answers the given adapters; the probe connects on loopback.
Platform fake(std::vector<AdapterAddresses> adapters, std::vector<unsigned long> codes = {0}) {
  Platform p;
  // Shared, because the lambda may be copied along with the Platform; every copy then advances the
  // same count.
  auto calls = std::make_shared<size_t>(0);
  p.get_adapters_addresses = [adapters, codes, calls](std::uint32_t &size,
                                                      std::vector<AdapterAddresses> &out) {
    // Call n gets code n, and calls past the end repeat the last one: {ERROR_BUFFER_OVERFLOW, 0}
    // fails once and then succeeds. The list must not be empty, or size() - 1 would wrap around.
    const unsigned long code = codes[std::min(*calls, codes.size() - 1)];
    ++*calls;
    if (code == ERROR_BUFFER_OVERFLOW) {
      // Reports a needed size and leaves the adapters unset, as the real call does when the buffer
      // is too small.
      size = 40000;
      return code;
    }
    out = adapters;
    return code;
  };
  // Loopback is reachable without a network, so the probe gives the same answer on any machine.
  p.probe_target = "127.0.0.1";
  return p;
}

} // namespace

TEST(LanpickScore, FollowsTheWeightTable) {
  struct Case {
    const char *ip;
    int type;
    int score;
  } cases[] = {
      {"192.168.1.5", 71, 170},  {"10.0.0.5", 71, 160},    {"172.20.0.1", 71, 125},
      {"169.254.3.4", 71, -680}, {"8.8.4.4", 71, 120},     {"192.168.1.5", 6, 150},
      {"10.0.0.5", 6, 140},      {"172.200.1.1", 6, 105},  {"169.254.3.4", 6, -700},
      {"1.2.3.4", 6, 100},       {"192.168.1.5", 53, 50},  {"10.1.1.1", 0, 40},
      {"172.0.0.1", 0, 5},       {"169.254.0.1", 0, -800}, {"100.64.0.1", 6, 100},
      {"127.0.0.1", 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(_score(c.ip, "以太网", "Intel", c.type), c.score) << c.ip << " " << c.type;
  // A virtual hint in the name or the description costs 1000, far more than the table's best score
  // of 170, so such an adapter ends below zero.
  EXPECT_EQ(_score("192.168.1.5", "vEthernet (WSL)", "", 6), 150 - 1000);
  EXPECT_EQ(_score("10.0.0.5", "Wi-Fi", "TAP-Windows Adapter V9", 71), 160 - 1000);
}

// Hints are found anywhere in the text and in any case, but otherwise letter for letter: "Hyper-V"
// matches and "HyperV" does not. A missing text is not virtual.
TEST(LanpickScore, VirtualHintsMatchAnyCaseInsideWords) {
  EXPECT_TRUE(_looks_virtual("Meta TUNNEL"));
  EXPECT_TRUE(_looks_virtual("Hyper-V Virtual Ethernet"));
  EXPECT_FALSE(_looks_virtual("HyperV switch"));
  EXPECT_TRUE(_looks_virtual("本地连接* 虚拟"));
  EXPECT_FALSE(_looks_virtual(std::nullopt));
  EXPECT_FALSE(_looks_virtual("WLAN"));
  // One field is enough: here the description gives it away, in the next line the name.
  EXPECT_TRUE(make_candidate("10.0.0.2", "WLAN", "Clash Tunnel", 71).virtual_);
  EXPECT_TRUE(make_candidate("10.0.0.2", "OpenVPN Wintun", "Realtek", 6).virtual_);
}

TEST(LanpickPick, RulesInOrder) {
  // The scores behind the cases: wifi 170, eth 140, tap 140 - 1000 = -860, clash -1000 and link
  // 100 - 800 = -700.
  const auto wifi = make_candidate("192.168.1.20", "WLAN", "Intel Wi-Fi 6", 71);
  const auto eth = make_candidate("10.0.0.8", "以太网", "Realtek PCIe", 6);
  const auto tap = make_candidate("10.8.0.2", "以太网 2", "TAP-Windows Adapter", 6);
  const auto clash = make_candidate("198.18.0.1", "Clash", "Meta Tunnel", 0);
  const auto link = make_candidate("169.254.10.1", "以太网 3", "Realtek", 6);
  // A preferred address in the list wins whatever its score. Next comes a probed address on an
  // ordinary adapter, then the best score above zero, and last the probed address even if
  // self-assigned or unknown, but not if it is virtual or loopback. The preferred text is compared
  // as it stands, so a leading blank makes it match nothing.
  struct Case {
    const char *name;
    std::vector<LanCandidate> cands;
    std::string preferred;
    std::optional<std::string> probed;
    std::string want;
  } cases[] = {
      {"preferred virtual wins", {wifi, tap}, "10.8.0.2", "192.168.1.20", "10.8.0.2"},
      {"preferred negative wins", {wifi, link}, "169.254.10.1", std::nullopt, "169.254.10.1"},
      {"preferred with blanks ignored", {wifi, eth}, " 10.0.0.8", "10.0.0.8", "10.0.0.8"},
      {"probe on normal adapter", {wifi, eth}, "", "10.0.0.8", "10.0.0.8"},
      {"probe on tunnel passed over", {wifi, clash}, "", "198.18.0.1", "192.168.1.20"},
      {"probe on tap with no positive", {tap, clash}, "", "10.8.0.2", ""},
      {"probe self-assigned, best score", {eth, link}, "", "169.254.10.1", "10.0.0.8"},
      {"probe self-assigned as last resort", {link}, "", "169.254.10.1", "169.254.10.1"},
      {"unknown probe last resort", {}, "", "192.168.9.9", "192.168.9.9"},
      {"loopback probe never", {link}, "", "127.0.0.1", ""},
      {"no probe best score", {eth, wifi}, "", std::nullopt, "192.168.1.20"},
      {"nothing", {}, "", std::nullopt, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pick_ip(c.cands, c.preferred, c.probed), c.want) << c.name;
}

// With equal scores the first in the list wins, so the result depends on the order of adapters.
TEST(LanpickPick, EqualScoresKeepListOrderAndLaterDuplicateIsIndexed) {
  const auto a = make_candidate("192.168.1.2", "WLAN", "", 71);
  const auto b = make_candidate("192.168.1.3", "WLAN 2", "", 71);
  EXPECT_EQ(pick_ip({a, b}), "192.168.1.2");
  EXPECT_EQ(pick_ip({b, a}), "192.168.1.3");
  // The later record for one address decides whether a probe on it counts as virtual.
  const auto good = make_candidate("10.0.0.9", "以太网", "", 6);
  // Same address, but the name makes it virtual: 140 - 1000 = -860.
  const auto bad = make_candidate("10.0.0.9", "Tailscale", "", 6);
  EXPECT_EQ(pick_ip({good, bad}, "", "10.0.0.9"), "10.0.0.9"); // rule 3 still finds good
  EXPECT_EQ(pick_ip({bad, good}, "", "10.0.0.9"), "10.0.0.9");
  // Type 0 leaves only the 40 for a 10. address, which is still above zero and so enough for the
  // best-score rule.
  EXPECT_EQ(pick_ip({make_candidate("10.0.0.9", "x", "", 0), bad}, "", "10.0.0.9"), "10.0.0.9");
  EXPECT_EQ(
      pick_ip({make_candidate("10.0.0.9", "x", "", 0), make_candidate("10.0.0.9", "wsl", "", 0)},
              "", "10.0.0.9"),
      "10.0.0.9"); // score 40 on the first record wins rule 3
}

// A preferred address that no adapter has is not returned; the pick goes on by score and leaves a
// debug line.
TEST(LanpickPick, MissingPreferredLogsDebug) {
  LogWatch watch("qbl.lanpick");
  EXPECT_EQ(pick_ip({make_candidate("192.168.1.2", "WLAN", "", 71)}, "192.168.1.99"),
            "192.168.1.2");
  EXPECT_TRUE(watch.has("DEBUG 设置里指定的地址不在本机网卡上，改为自动挑选"));
}

TEST(LanpickCandidates, WalksUpAdaptersAndIpv4AddressesSortedByScore) {
  SockAddr v6;
  // Any family other than AF_INET_ has to be passed over.
  v6.sa_family = 23;
  auto nulladdr = adapter("以太网", "Realtek", 6, {v4(10, 0, 0, 7)});
  nulladdr.unicast.insert(nulladdr.unicast.begin(), UnicastAddress{std::nullopt});
  const Platform p = fake({
      adapter("Loopback Pseudo-Interface 1", "", IF_TYPE_SOFTWARE_LOOPBACK, {v4(127, 0, 0, 1)}),
      adapter("WLAN 2", "Down card", 71, {v4(192, 168, 5, 5)}, 2),
      adapter("vEthernet (WSL)", "Hyper-V", 6, {v4(172, 24, 0, 1)}),
      nulladdr,
      adapter("WLAN", "Intel", 71, {v4(0, 0, 0, 0), v6, v4(192, 168, 1, 9), v4(169, 254, 1, 1)}),
  });
  const auto cands = candidates(p);
  ASSERT_EQ(cands.size(), 4u);
  EXPECT_EQ(cands[0].ip, "192.168.1.9");
  EXPECT_EQ(cands[1].ip, "10.0.0.7");
  EXPECT_EQ(cands[2].ip, "169.254.1.1");
  EXPECT_EQ(cands[3].ip, "172.24.0.1");
  EXPECT_TRUE(cands[3].virtual_);
  // The exact text matters: two-space indents, this key order, and Chinese names written as they
  // are, not as escapes.
  EXPECT_EQ(
      candidates_json({cands[1]}),
      "[\n  {\n    \"ip\": \"10.0.0.7\",\n    \"adapter\": \"以太网\",\n    \"description\": "
      "\"Realtek\",\n    \"if_type\": 6,\n    \"virtual\": false,\n    \"score\": 140\n  }\n]");
}

// The first overflow leads to a second call with the larger size. If that overflows too, the list
// is empty and the code, 111, goes into the warning.
TEST(LanpickCandidates, OneRetryAfterBufferOverflow) {
  LogWatch watch("qbl.lanpick");
  const auto one = adapter("WLAN", "", 71, {v4(192, 168, 1, 9)});
  EXPECT_EQ(candidates(fake({one}, {ERROR_BUFFER_OVERFLOW, 0})).size(), 1u);
  EXPECT_TRUE(candidates(fake({one}, {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW})).empty());
  EXPECT_TRUE(watch.has("WARNING GetAdaptersAddresses 失败，返回码 111"));
}

TEST(LanpickEntry, ProbeAndFailures) {
  // The probe connects a datagram socket to loopback here: it answers 127.0.0.1, never chosen.
  EXPECT_EQ(_probe_ip(fake({})), "127.0.0.1");
  // A target that is not an address yields no value instead of an exception.
  Platform bad = fake({});
  bad.probe_target = "not an address";
  EXPECT_EQ(_probe_ip(bad), std::nullopt);

  LogWatch watch("qbl.lanpick");
  EXPECT_EQ(lan_ip("", fake({adapter("WLAN", "", 71, {v4(192, 168, 1, 9)})})), "192.168.1.9");
  EXPECT_TRUE(watch.lines().empty());
  // The address alone would score 40 and be chosen; the name marks it as virtual, which leaves one
  // candidate and no usable address.
  EXPECT_EQ(lan_ip("", fake({adapter("tun0", "", 1, {v4(10, 8, 0, 1)})})), "");
  EXPECT_TRUE(
      watch.has("WARNING 没有找到可用的局域网地址（候选 1 个，全部是虚拟网卡或自分配地址）"));

  Platform broken = fake({});
  broken.get_adapters_addresses = [](std::uint32_t &,
                                     std::vector<AdapterAddresses> &) -> unsigned long {
    throw qbl::errors::OsError(5, "Access is denied");
  };
  // The exception stops at the enumeration and counts as an empty list, so the second warning
  // speaks of 0 candidates.
  EXPECT_EQ(lan_ip("", broken), "");
  EXPECT_TRUE(watch.has("WARNING 枚举网卡失败：Access is denied"));
  EXPECT_TRUE(
      watch.has("WARNING 没有找到可用的局域网地址（候选 0 个，全部是虚拟网卡或自分配地址）"));
}

TEST(LanpickEntry, RealSystemAnswersWithoutRaising) {
  const auto cands = candidates();
  for (const auto &c : cands) {
    EXPECT_NE(c.ip.rfind("127.", 0), 0u);
    EXPECT_NE(c.ip, "0.0.0.0");
  }
  EXPECT_NO_THROW(pick_ip(cands));
}
