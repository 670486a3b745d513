#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/core/ip_address.hpp"

namespace discovery::core {

// The mDNS port: queries go to it, and every response comes from it.
inline constexpr std::uint16_t kMdnsPort = 5353;

// A usable network interface, as the network layer enumerates it.
struct Interface {
  std::uint32_t index = 0;      // OS interface index
  std::string name;             // e.g. "eth0", or on Windows the adapter's name ("Ethernet 2")
  std::vector<Subnet> subnets;  // its addresses with prefix lengths (IPv4 and IPv6)
  bool has_v4 = false;          // IPv4 usable on it (an IPv4 address, group joined)
  bool has_v6 = false;          // IPv6 usable on it (group joined)
  bool loopback = false;
  // Its link is up: administratively up and with carrier. An interface whose link is down keeps
  // what was learnt there, and nothing is sent into it until the link is back.
  bool link_up = true;
  // The zone of its link-local IPv6 addresses as the system's own tools take it after '%'
  // (`ping fe80::1%eth0` on Linux, `ping fe80::1%12` on Windows): the name on Linux, the index on
  // Windows.
  std::string scope{};

  friend bool operator==(const Interface&, const Interface&) = default;
};

// The interface's first address of a family, or null.
const IpAddress* first_address(const Interface& itf, Family family);

// A datagram received on the mDNS socket.
struct Datagram {
  std::uint32_t interface = 0;  // arrival interface index
  IpAddress source;
  std::uint16_t source_port = 0;
  // Where it was sent: the mDNS group or one of our unicast addresses. Unset when the OS did not
  // say, which is treated like a unicast destination.
  std::optional<IpAddress> destination;
  std::span<const std::uint8_t> bytes;
};

// A datagram the core wants sent.
struct Transmit {
  std::uint32_t interface = 0;
  Family family = Family::v4;
  std::vector<std::uint8_t> bytes;
  // Unset: to the mDNS group of the family (224.0.0.251 / ff02::fb) on the given interface.
  std::optional<IpAddress> destination;
  std::uint16_t destination_port = kMdnsPort;
};

}  // namespace discovery::core
