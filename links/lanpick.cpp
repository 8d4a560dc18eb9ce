/*
 * Finds the IPv4 address of this PC that a tablet on the local network should use. lan_ip drives
 * the work: candidates walks the adapter records that the Platform callback fills and scores each
 * address, _probe_ip asks the kernel which local address its outbound route uses, and pick_ip
 * weighs both against the address from the settings. The Linux enumeration translates its findings
 * into the Windows-style type and status numbers of the header, so the filtering and scoring need
 * no platform cases. Nothing is cached, so a call sees the adapters as they are at that moment.
 */
#include "links/lanpick.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/json.h"

namespace qbl::lanpick {
namespace {

const logsetup::Logger &log() { return logsetup::get("qbl.lanpick"); }

// Must be lower case, since _looks_virtual lowers the name and then searches it for these as
// substrings: "tun" matches "tun0" and also any longer name containing it.
constexpr std::array<std::string_view, 24> _VIRTUAL_HINTS = {
    "tun",     "tap",      "vethernet", "hyper-v",   "virtualbox", "vmware",
    "vmnet",   "docker",   "wsl",       "loopback",  "bluetooth",  "clash",
    "singbox", "sing-box", "openvpn",   "wireguard", "zerotier",   "tailscale",
    "npcap",   "teredo",   "isatap",    "pseudo",    "虚拟",       "环回"};

// Type weights first, then the first matching private range.
struct RangeWeight {
  std::string_view prefix;
  int weight;
};
// The dot at the end of each prefix matters: without it "10" would also match 100.1.2.3.
constexpr std::array<RangeWeight, 3> _RANGE_WEIGHTS = {
    {{"192.168.", 50}, {"10.", 40}, {"172.", 5}}};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Changes ASCII letters only, so the bytes of UTF-8 text stay intact and the Chinese hints still
// match.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Owns a socket descriptor; copying is deleted because two owners would close the same number
// twice.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close can be seen.
  bool close() {
    // Forgetting the descriptor before closing it keeps the destructor from closing the number
    // again, when it might already belong to another open file.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

private:
  int fd_;
};

struct IfaddrsOwner {
  ifaddrs *list = nullptr;
  ~IfaddrsOwner() {
    if (list)
      ::freeifaddrs(list);
  }
};

std::string read_first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (in)
    std::getline(in, line);
  return line;
}

// Linux has no interface-type field of the Windows kind: ARP hardware type 1 is Ethernet, a
// "wireless" folder marks Wi-Fi, 772 is loopback.
int linux_if_type(const std::string &name, unsigned flags) {
  // The order matters: Wi-Fi interfaces usually report ARP type 1 as well, so the wireless folder
  // has to be tested before the type file or they would count as Ethernet.
  if (flags & IFF_LOOPBACK)
    return IF_TYPE_SOFTWARE_LOOPBACK;
  const std::string base = "/sys/class/net/" + name;
  if (::access((base + "/wireless").c_str(), F_OK) == 0)
    return IF_TYPE_IEEE80211;
  const std::string type = read_first_line(base + "/type");
  if (type == "1")
    return IF_TYPE_ETHERNET;
  if (type == "772")
    return IF_TYPE_SOFTWARE_LOOPBACK;
  return 1; // "other"
}

// The driver's name stands in for the adapter description ("tun", "veth", "e1000e" ...).
std::string linux_description(const std::string &name) {
  char buf[512];
  const std::string link = "/sys/class/net/" + name + "/device/driver";
  // readlink adds no terminating zero, so the string is built from the returned length. A target
  // ending in "/drivers/e1000e" gives "e1000e"; an interface without this link gives "", and only
  // its name can then mark it as virtual.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
  }
  return "";
}

// getifaddrs returns one entry per address, so an interface can appear several times; index maps
// its name to its position in out, which stays valid when the vector grows. The buffer size is not
// used here, and failure is thrown rather than returned as a code.
unsigned long linux_adapters(std::uint32_t &, std::vector<AdapterAddresses> &out) {
  IfaddrsOwner owner;
  if (::getifaddrs(&owner.list) != 0)
    throw errors::OsError(errno, std::string("getifaddrs: ") + std::strerror(errno));
  std::map<std::string, size_t> index;
  for (ifaddrs *ifa = owner.list; ifa; ifa = ifa->ifa_next) {
    const std::string name = ifa->ifa_name ? ifa->ifa_name : "";
    auto it = index.find(name);
    if (it == index.end()) {
      AdapterAddresses a;
      a.FriendlyName = name;
      a.Description = linux_description(name);
      a.IfType = linux_if_type(name, ifa->ifa_flags);
      a.OperStatus =
          (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING) ? OPER_STATUS_UP : 2;
      it = index.emplace(name, out.size()).first;
      out.push_back(std::move(a));
    }
    // The adapter is already recorded at this point, so one without IPv4 stays in the list with no
    // addresses and yields no candidate. ifa_addr can be null.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
      continue;
    SockAddr sa;
    sa.sa_family = AF_INET;
    std::memcpy(sa.sa_data.data(), ifa->ifa_addr->sa_data, sa.sa_data.size());
    out[it->second].unicast.push_back(UnicastAddress{sa});
  }
  return 0;
}

std::string dotted(const SockAddr &sa) {
  return std::to_string(sa.sa_data[2]) + "." + std::to_string(sa.sa_data[3]) + "." +
         std::to_string(sa.sa_data[4]) + "." + std::to_string(sa.sa_data[5]);
}

// The stable sort keeps addresses with equal scores in enumeration order, so the first one listed
// wins a tie.
std::vector<LanCandidate> by_score(std::vector<LanCandidate> cands) {
  std::stable_sort(cands.begin(), cands.end(),
                   [](const LanCandidate &a, const LanCandidate &b) { return a.score > b.score; });
  return cands;
}

} // namespace

Platform system_platform() { return Platform{linux_adapters, "1.1.1.1"}; }

bool _looks_virtual(std::optional<std::string_view> name) {
  const std::string low = lower(name.value_or(""));
  return std::any_of(_VIRTUAL_HINTS.begin(), _VIRTUAL_HINTS.end(),
                     [&](std::string_view hint) { return low.find(hint) != std::string::npos; });
}

int _score(std::string_view ip, std::string_view friendly, std::string_view desc, int if_type) {
  int score = 0;
  if (if_type == IF_TYPE_IEEE80211)
    score += 120;
  else if (if_type == IF_TYPE_ETHERNET)
    score += 100;
  if (_looks_virtual(friendly) || _looks_virtual(desc))
    score -= 1000;
  for (const RangeWeight &r : _RANGE_WEIGHTS)
    if (starts_with(ip, r.prefix)) {
      score += r.weight;
      break;
    }
  if (starts_with(ip, "169.254."))
    score -= 800;
  return score;
}

LanCandidate make_candidate(std::string ip, std::string adapter, std::string description,
                            int if_type) {
  LanCandidate c;
  c.ip = std::move(ip);
  c.adapter = std::move(adapter);
  c.description = std::move(description);
  c.if_type = if_type;
  // Reads the fields of c, because the parameters have been moved from.
  c.virtual_ = _looks_virtual(c.adapter) || _looks_virtual(c.description);
  c.score = _score(c.ip, c.adapter, c.description, c.if_type);
  return c;
}

std::vector<LanCandidate> candidates(const Platform &platform) {
  std::uint32_t size = FIRST_BUFFER_SIZE;
  std::vector<AdapterAddresses> adapters;
  unsigned long code = platform.get_adapters_addresses(size, adapters);
  // On overflow the callback has written the needed size into size, so one retry follows with
  // partial results dropped. A second overflow is handled like any other error code.
  if (code == ERROR_BUFFER_OVERFLOW) {
    adapters.clear();
    code = platform.get_adapters_addresses(size, adapters);
  }
  if (code != 0) {
    log().warning("GetAdaptersAddresses 失败，返回码 %lu", code);
    return {};
  }
  std::vector<LanCandidate> out;
  for (const AdapterAddresses &a : adapters) {
    if (a.OperStatus != OPER_STATUS_UP || a.IfType == IF_TYPE_SOFTWARE_LOOPBACK)
      continue;
    for (const UnicastAddress &u : a.unicast) {
      if (!u.lpSockaddr || u.lpSockaddr->sa_family != AF_INET_)
        continue;
      std::string ip = dotted(*u.lpSockaddr);
      if (ip == "0.0.0.0")
        continue;
      out.push_back(make_candidate(std::move(ip), a.FriendlyName.value_or(""),
                                   a.Description.value_or(""), a.IfType));
    }
  }
  return by_score(std::move(out));
}

std::optional<std::string> _probe_ip(const Platform &platform) {
  const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0)
    return std::nullopt;
  // From here on each early return closes the socket through the destructor.
  Fd sock(raw);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (::inet_pton(AF_INET, platform.probe_target.c_str(), &to.sin_addr) != 1)
    return std::nullopt;
  // Connecting a datagram socket sends nothing; it only picks the route and the local address.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
    return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return std::nullopt;
  if (!sock.close())
    return std::nullopt;
  return std::string(text);
}

std::string pick_ip(const std::vector<LanCandidate> &cands, std::string_view preferred,
                    const std::optional<std::string> &probed) {
  // Holds pointers into cands, which must stay unchanged while the map is used; std::less<> allows
  // lookup by string_view.
  std::map<std::string, const LanCandidate *, std::less<>> by_ip;
  for (const LanCandidate &c : cands)
    by_ip[c.ip] = &c; // a later duplicate wins
  if (!preferred.empty()) {
    // An address from the settings wins whatever its score, even on a virtual adapter, as long as
    // this PC has it.
    if (by_ip.count(preferred))
      return std::string(preferred);
    log().debug("设置里指定的地址不在本机网卡上，改为自动挑选");
  }
  const std::string probe = probed.value_or("");
  if (!probe.empty()) {
    auto it = by_ip.find(probe);
    if (it != by_ip.end() && !it->second->virtual_ && it->second->score > 0)
      return probe;
  }
  const std::vector<LanCandidate> ranked = by_score(cands);
  if (!ranked.empty() && ranked.front().score > 0)
    return ranked.front().ip;
  // Last resort when no candidate scores above 0: the routed address is still accepted if it is
  // missing from the candidates or sits on a non-virtual adapter, but not if it is loopback.
  if (!probe.empty() && !starts_with(probe, "127.")) {
    auto it = by_ip.find(probe);
    if (it == by_ip.end() || !it->second->virtual_)
      return probe;
  }
  return "";
}

std::string lan_ip(std::string_view preferred, const Platform &platform) {
  std::vector<LanCandidate> cands;
  try {
    cands = candidates(platform);
  } catch (const errors::OsError &e) {
    log().warning("枚举网卡失败：%s", e.what());
  } catch (const errors::MissingMemberError &e) {
    log().warning("枚举网卡失败：%s", e.what());
  } catch (const errors::KeyMissingError &e) {
    log().warning("枚举网卡失败：%s", e.what());
  } catch (const errors::BadValueError &e) {
    log().warning("枚举网卡失败：%s", e.what());
  }
  // After a failed enumeration cands is empty, so the preferred address cannot be confirmed and
  // only the probe can supply a result.
  const std::string ip = pick_ip(cands, preferred, _probe_ip(platform));
  if (ip.empty())
    log().warning("没有找到可用的局域网地址（候选 %d 个，全部是虚拟网卡或自分配地址）",
                  static_cast<int>(cands.size()));
  return ip;
}

std::string candidates_json(const std::vector<LanCandidate> &cands) {
  json::Json list = json::Json::array();
  for (const LanCandidate &c : cands)
    list.push_back({{"ip", c.ip},
                    {"adapter", c.adapter},
                    {"description", c.description},
                    {"if_type", c.if_type},
                    {"virtual", c.virtual_},
                    {"score", c.score}});
  return list.dump(2);
}

} // namespace qbl::lanpick
