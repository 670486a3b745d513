#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace discovery::core {

enum class Family : std::uint8_t { v4, v6 };

// An IP address without any socket library: 4 or 16 bytes, and the scope (interface index) of a
// link-local IPv6 address.
struct IpAddress {
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  std::uint32_t scope_id = 0;

  static IpAddress v4(std::array<std::uint8_t, 4> b);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b, std::uint32_t scope = 0);
  bool is_link_local() const;  // 169.254/16 or fe80::/10
  bool is_mdns_group() const;  // 224.0.0.251 or ff02::fb
  // Dotted decimal for IPv4; RFC 5952 text for IPv6, without scope.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The mDNS group of a family: 224.0.0.251 or ff02::fb.
IpAddress mdns_group(Family family);

struct Subnet {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  bool contains(const IpAddress& a) const;
};

}  // namespace discovery::core
