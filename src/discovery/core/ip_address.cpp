// IP address text and subnet membership.
#include "discovery/core/ip_address.hpp"

#include <cstdio>

namespace discovery::core {

// The other twelve bytes stay zero from the member initialiser. The defaulted == compares all
// sixteen, so equal IPv4 addresses rely on that.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> b) {
  IpAddress a;
  a.family = Family::v4;
  for (std::size_t i = 0; i < b.size(); ++i) {
    a.bytes[i] = b[i];
  }
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b, std::uint32_t scope) {
  IpAddress a;
  a.family = Family::v6;
  a.bytes = b;
  a.scope_id = scope;
  return a;
}

bool IpAddress::is_link_local() const {
  if (family == Family::v4) {
    return bytes[0] == 169 && bytes[1] == 254;
  }
  // Only the top two bits of the second byte belong to the /10, so fe80 to febf match: 0xbf & 0xc0
  // gives 0x80, while 0xc0 & 0xc0 does not.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddress::is_mdns_group() const {
  IpAddress group = mdns_group(family);
  // == compares the scope too, and mdns_group leaves it 0, so ff02::fb with an interface scope
  // would not match without this copy.
  group.scope_id = scope_id;
  return *this == group;
}

IpAddress mdns_group(Family family) {
  IpAddress a;
  a.family = family;
  if (family == Family::v4) {
    a.bytes[0] = 224;
    a.bytes[3] = 251;
  } else {
    a.bytes[0] = 0xff;
    a.bytes[1] = 0x02;
    a.bytes[15] = 0xfb;
  }
  return a;
}

std::string IpAddress::to_string() const {
  char text[48];
  if (family == Family::v4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }
  // The longest run of two or more zero groups is written as "::"; the first one on ties.
  int best_start = -1;
  // Starting at 1 makes a lone zero group fail the > test below, so it is printed as 0.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) {
      ++j;
    }
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i makes the last step. For fe80::1 the run starts at 1 with length 6: i
      // becomes 6, then 7.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    std::snprintf(text, sizeof text, "%x", groups[static_cast<std::size_t>(i)]);
    out += text;
  }
  return out;
}

bool Subnet::contains(const IpAddress& a) const {
  if (a.family != address.family) {
    return false;
  }
  const unsigned width = a.family == Family::v4 ? 32 : 128;
  // A prefix longer than the address counts as its full width, which keeps the reads below inside
  // the array.
  const unsigned bits = prefix_length > width ? width : prefix_length;
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a.bytes[i] != address.bytes[i]) {
      return false;
    }
  }
  const unsigned rest = bits % 8;
  // This return also guards the read below: for a /128, whole is 16, one past the last byte.
  if (rest == 0) {
    return true;
  }
  // For a /20, rest is 4: 0xff << 4 is 0xff0, and the cast keeps 0xf0, the upper four bits.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace discovery::core
