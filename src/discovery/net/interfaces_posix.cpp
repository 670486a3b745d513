// Interface enumeration on POSIX with getifaddrs.

#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "discovery/net/interfaces.hpp"

namespace discovery::net {
namespace {

// Builds one core::Interface for each usable interface out of the getifaddrs list, which names an
// interface again for each address it has. list_interfaces filters the entries by their flags,
// merges them by interface index and adds an IPv4 or IPv6 subnet for each address, its length
// counted from the netmask. An interface that is down stays in the list with link_up false. The
// result is sorted by index, and it is empty both when nothing qualifies and when getifaddrs
// fails.
std::uint8_t prefix_length(const sockaddr* mask, std::size_t bytes) {
  if (mask == nullptr) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(
      mask->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr));
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint8_t b = p[i];
    while (b & 0x80) {
      ++bits;
      b = static_cast<std::uint8_t>(b << 1);
    }
    if (p[i] != 0xff) break;
  }
  return bits;
}

bool usable(unsigned flags) {
  return (flags & IFF_MULTICAST) != 0 && (flags & IFF_POINTOPOINT) == 0;
}

// Administratively up and with carrier: IFF_RUNNING is the operational state (Linux clears it
// when the carrier is lost, the far end of a veth is down, or the link is dormant).
bool link_up(unsigned flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

}  // namespace

std::vector<core::Interface> list_interfaces() {
  std::vector<core::Interface> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;

  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || !usable(ifa->ifa_flags)) continue;
    const unsigned index = ::if_nametoindex(ifa->ifa_name);
    if (index == 0) continue;
    auto it = std::find_if(result.begin(), result.end(),
                           [&](const core::Interface& i) { return i.index == index; });
    if (it == result.end()) {
      core::Interface itf;
      itf.index = index;
      itf.name = ifa->ifa_name;
      itf.scope = itf.name;
      itf.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      itf.link_up = link_up(ifa->ifa_flags);
      result.push_back(std::move(itf));
      it = result.end() - 1;
    }
    if (ifa->ifa_addr == nullptr) continue;
    core::Subnet subnet;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
      subnet.address.family = core::Family::v4;
      std::memcpy(subnet.address.bytes.data(), &sin.sin_addr, 4);
      subnet.prefix_length = prefix_length(ifa->ifa_netmask, 4);
      it->has_v4 = true;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ifa->ifa_addr, sizeof sin6);
      subnet.address.family = core::Family::v6;
      std::memcpy(subnet.address.bytes.data(), &sin6.sin6_addr, 16);
      subnet.address.scope_id = sin6.sin6_scope_id;
      subnet.prefix_length = prefix_length(ifa->ifa_netmask, 16);
      it->has_v6 = true;
    } else {
      continue;
    }
    it->subnets.push_back(subnet);
  }
  ::freeifaddrs(list);
  std::sort(result.begin(), result.end(),
            [](const core::Interface& a, const core::Interface& b) { return a.index < b.index; });
  return result;
}

}  // namespace discovery::net
