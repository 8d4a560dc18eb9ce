#pragma once
// Choice of the LAN address that a tablet on the same Wi-Fi should use to reach this PC.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::lanpick {

inline constexpr int AF_INET_ = 2;
inline constexpr unsigned GAA_FLAG_SKIP_ANYCAST = 0x2;
inline constexpr unsigned GAA_FLAG_SKIP_MULTICAST = 0x4;
inline constexpr unsigned GAA_FLAG_SKIP_DNS_SERVER = 0x8;
inline constexpr int IF_TYPE_ETHERNET = 6;
inline constexpr int IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr int IF_TYPE_IEEE80211 = 71;
inline constexpr int OPER_STATUS_UP = 1;
inline constexpr unsigned long ERROR_BUFFER_OVERFLOW = 111;
inline constexpr std::uint32_t FIRST_BUFFER_SIZE = 15000;

// One IPv4 address of one adapter; built only by make_candidate.
struct LanCandidate {
  std::string ip;
  std::string adapter;
  std::string description;
  int if_type = 0;
  bool virtual_ = false; // "virtual" in the JSON form
  int score = 0;
  bool operator==(const LanCandidate &) const = default;
};

// The adapter-address records the enumeration walks, in the layout of the system's interface.
struct SockAddr {
  std::uint16_t sa_family = 0;
  std::array<std::uint8_t, 14> sa_data{};
};
struct UnicastAddress {
  std::optional<SockAddr> lpSockaddr; // null when absent
};
struct AdapterAddresses {
  std::optional<std::string> FriendlyName;
  std::optional<std::string> Description;
  int IfType = 0;
  int OperStatus = 0;
  std::vector<UnicastAddress> unicast; // FirstUnicastAddress .. Next
};

// What the choice needs of the system. get_adapters_addresses has the shape of the system
// call: it gets the buffer size (and writes back the size it needs on overflow) and returns
// the return code; probe_target is where the route probe connects (port 80).
struct Platform {
  std::function<unsigned long(std::uint32_t &size, std::vector<AdapterAddresses> &out)>
      get_adapters_addresses;
  std::string probe_target = "1.1.1.1";
};

// The system's adapters and route.
Platform system_platform();

// The virtual-name test of an adapter's friendly name or description.
bool _looks_virtual(std::optional<std::string_view> name);
// Score of an address by interface type, adapter name and address range.
int _score(std::string_view ip, std::string_view friendly, std::string_view desc, int if_type);
// One candidate with its derived fields.
LanCandidate make_candidate(std::string ip, std::string adapter = "", std::string description = "",
                            int if_type = 0);
// The PC's IPv4 addresses as candidates, highest score first.
std::vector<LanCandidate> candidates(const Platform &platform = system_platform());
// Local address of the outbound route (nothing is sent); nullopt on any error.
std::optional<std::string> _probe_ip(const Platform &platform = system_platform());
// The address to advertise among the candidates, or "".
std::string pick_ip(const std::vector<LanCandidate> &cands, std::string_view preferred = "",
                    const std::optional<std::string> &probed = std::nullopt);
// The address a tablet on the same network should use, or "" (then logged as a warning).
std::string lan_ip(std::string_view preferred = "", const Platform &platform = system_platform());

// The candidates as the diagnostic run prints them: objects with the six fields in order.
std::string candidates_json(const std::vector<LanCandidate> &cands);

} // namespace qbl::lanpick
