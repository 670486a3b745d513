#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

// TXT record of a service: key bytes -> value bytes. A key written without '=' has no value
// (std::nullopt), which differs from an empty value. The first occurrence of a key wins.
// Keys are matched exactly (byte for byte).
using TxtRecord = std::map<std::string, std::optional<std::string>, std::less<>>;

// A resolved DNS-SD service instance.
struct ServiceInfo {
  std::string
      name;  // full instance name, "<instance label>._http._tcp.local.", label bytes as received
  std::string server;  // SRV target host name, dotted, with the trailing dot
  std::uint16_t port = 0;
  // Text form of every address of the target: IPv4 first, then IPv6. Within a family, those
  // inside a subnet of the interface they came on first (for IPv6 a global or unique-local
  // prefix, not link-local), then the device's own in the order received, the one it sent from
  // first; a link-local IPv6 address carries "%<interface name>".
  std::vector<std::string> addresses;
  TxtRecord txt;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

}  // namespace discovery
