/*
 * Checks the text form of IPv4 and IPv6 addresses, the link-local test and subnet membership, all
 * on fixed values. IPv6 inputs are written as eight 16-bit groups, which a helper turns into the
 * sixteen bytes an address is built from. The tests share no state, so they can run in any order.
 */
#include "discovery/core/ip_address.hpp"

#include <gtest/gtest.h>

namespace {

using discovery::core::IpAddress;
using discovery::core::Subnet;

std::array<std::uint8_t, 16> v6(std::array<std::uint16_t, 8> groups) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first, as in network order: 0xfe80 becomes 0xfe, 0x80.
    b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return b;
}

TEST(IpAddressText, Ipv4DottedDecimal) {
  EXPECT_EQ(IpAddress::v4({0, 0, 0, 0}).to_string(), "0.0.0.0");
  EXPECT_EQ(IpAddress::v4({169, 254, 10, 255}).to_string(), "169.254.10.255");
}

TEST(IpAddressText, Ipv6Rfc5952) {
  struct Case {
    std::array<std::uint16_t, 8> groups;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe80, 0, 0, 0, 0x0211, 0x22ff, 0xfe33, 0x4455}, "fe80::211:22ff:fe33:4455"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},     // first of equal runs
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},             // longest run wins
      {{0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0}, "2001:db8:abcd::"},  // lower case, run at end
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 0, 1, 2, 3, 4, 5, 6}, "::1:2:3:4:5:6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IpAddress::v6(v6(c.groups)).to_string(), c.text);
  }
}

TEST(IpAddressText, LinkLocalAndSubnets) {
  EXPECT_TRUE(IpAddress::v4({169, 254, 3, 4}).is_link_local());
  EXPECT_FALSE(IpAddress::v4({169, 253, 3, 4}).is_link_local());
  EXPECT_TRUE(IpAddress::v6(v6({0xfebf, 0, 0, 0, 0, 0, 0, 1})).is_link_local());
  // fe80::/10 ends with febf, so fec0 is the first group outside it.
  EXPECT_FALSE(IpAddress::v6(v6({0xfec0, 0, 0, 0, 0, 0, 0, 1})).is_link_local());

  // A 23-bit prefix leaves the third byte's lowest bit free: 100 and 101 match, 102 does not. The
  // host part .1 must not count.
  const Subnet net{IpAddress::v4({198, 51, 100, 1}), 23};
  EXPECT_TRUE(net.contains(IpAddress::v4({198, 51, 101, 200})));
  EXPECT_FALSE(net.contains(IpAddress::v4({198, 51, 102, 1})));
  EXPECT_FALSE(net.contains(IpAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}))));
  const Subnet all{IpAddress::v4({1, 2, 3, 4}), 0};
  EXPECT_TRUE(all.contains(IpAddress::v4({9, 9, 9, 9})));
}

}  // namespace
