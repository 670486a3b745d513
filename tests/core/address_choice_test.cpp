// Which address an instance's line shows: within a family (IPv4 first), one inside a subnet of
// the interface its records came on goes first; for IPv6 a global or unique-local prefix of it,
// before a link-local address. Otherwise, and among several such, the device's own order holds:
// the one it sent from first.
#include "discovery/core/address_choice.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::Subnet;
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// The laptop's one interface: 169.254.50.1/24, fe80::1/64 and the unique-local fd00:50::1/64.
Interface laptop() {
  Interface i = eth0();
  i.subnets = {{IpAddress::v4({169, 254, 50, 1}), 24},
               {IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64},
               {IpAddress::v6({0xfd, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64}};
  return i;
}

constexpr V4 kReachable{169, 254, 50, 20};    // in the laptop's subnet
constexpr V4 kUnreachable{169, 254, 60, 2};   // in none of its subnets
constexpr V4 kUnreachable2{169, 254, 60, 3};  // another such
constexpr V4 kReachable2{169, 254, 50, 30};
constexpr V6 kLinkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr V6 kUniqueLocal{0xfd, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr V6 kOtherPrefix{0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

IpAddress from4(V4 a) { return IpAddress::v4(a); }
IpAddress from6(V6 a) { return IpAddress::v6(a, 1); }

// One address record of a host, A or AAAA.
struct Address {
  bool v6 = false;
  V4 v4{};
  V6 v6_bytes{};
  Address(V4 a) : v4(a) {}  // NOLINT(google-explicit-constructor): rows read as addresses
  Address(V6 a) : v6(true), v6_bytes(a) {}  // NOLINT(google-explicit-constructor)
};

std::vector<wire::ResourceRecord> device(const std::string& label, const std::string& host,
                                         const std::vector<Address>& addresses) {
  std::vector<wire::ResourceRecord> records = {ptr(label), srv(label, host),
                                               txt(label, {"mac=" + label})};
  for (const Address& address : addresses) {
    records.push_back(address.v6 ? aaaa(host, address.v6_bytes) : a(host, address.v4));
  }
  return records;
}

struct Step {
  Duration after;  // since the step before
  std::vector<wire::ResourceRecord> records;
  IpAddress from;
};

TEST(AddressChoice, ReachableAddressFirstWithinEachFamily) {
  const char* shared = "kambelin.local.";
  struct Row {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::vector<std::string>>> shown;  // label -> addresses
  } rows[] = {
      {"two IPv4, the reachable one second in the packet and sent from",
       {{0ms, device("mic", "h.local.", {kUnreachable, kReachable}), from4(kReachable)}},
       {{"mic", {"169.254.50.20", "169.254.60.2"}}}},
      {"two IPv4, the reachable one second in the packet, sent from the other",
       {{0ms, device("mic", "h.local.", {kUnreachable, kReachable}), from4(kUnreachable)}},
       {{"mic", {"169.254.50.20", "169.254.60.2"}}}},
      {"two IPv4, the reachable one first in the packet, sent from the other",
       {{0ms, device("mic", "h.local.", {kReachable, kUnreachable}), from4(kUnreachable)}},
       {{"mic", {"169.254.50.20", "169.254.60.2"}}}},
      {"... announced again from the reachable one: no change",
       {{0ms, device("mic", "h.local.", {kUnreachable, kReachable}), from4(kUnreachable)},
        {5s, device("mic", "h.local.", {kUnreachable, kReachable}), from4(kReachable)}},
       {{"mic", {"169.254.50.20", "169.254.60.2"}}}},
      {"none reachable: the one sent from first",
       {{0ms, device("mic", "h.local.", {kUnreachable, kUnreachable2}), from4(kUnreachable2)}},
       {{"mic", {"169.254.60.3", "169.254.60.2"}}}},
      {"both reachable: the one sent from first",
       {{0ms, device("mic", "h.local.", {kReachable, kReachable2}), from4(kReachable2)}},
       {{"mic", {"169.254.50.30", "169.254.50.20"}}}},
      {"IPv6 unique-local, then link-local, sent from the link-local one",
       {{0ms, device("mic", "h.local.", {kUniqueLocal, kLinkLocal}), from6(kLinkLocal)}},
       {{"mic", {"fd00:50::2", "fe80::2%eth0"}}}},
      {"IPv6 link-local, then unique-local, sent from the link-local one",
       {{0ms, device("mic", "h.local.", {kLinkLocal, kUniqueLocal}), from6(kLinkLocal)}},
       {{"mic", {"fd00:50::2", "fe80::2%eth0"}}}},
      {"IPv6 link-local alone: still shown",
       {{0ms, device("mic", "h.local.", {kLinkLocal}), from6(kLinkLocal)}},
       {{"mic", {"fe80::2%eth0"}}}},
      {"IPv6 in none of the interface's prefixes: the one sent from first",
       {{0ms, device("mic", "h.local.", {kOtherPrefix, kLinkLocal}), from6(kLinkLocal)}},
       {{"mic", {"fe80::2%eth0", "fd99::2"}}}},
      {"IPv4 first, reachable or not",
       {{0ms, device("mic", "h.local.", {kUniqueLocal, kUnreachable}), from4(kUnreachable)}},
       {{"mic", {"169.254.60.2", "fd00:50::2"}}}},
      {"three devices sharing a host name, one reachable: each its own address",
       {{0ms, device("mic1", shared, {kUnreachable}), from4(kUnreachable)},
        {100ms, device("mic2", shared, {kReachable}), from4(kReachable)},
        {100ms, device("mic3", shared, {kUnreachable2}), from4(kUnreachable2)}},
       {{"mic1", {"169.254.60.2"}}, {"mic2", {"169.254.50.20"}}, {"mic3", {"169.254.60.3"}}}},
  };
  for (const Row& row : rows) {
    Sim sim({}, {laptop()});
    sim.browse();
    for (const Step& step : row.steps) {
      sim.run_for(step.after);
      sim.deliver(response(step.records), 1, step.from);
    }
    sim.run_for(1500ms);  // past the wait for an IPv4 address of an IPv6-only device
    for (const auto& [label, addresses] : row.shown) {
      const auto info = sim.resolve_now(label);
      ASSERT_TRUE(info) << row.what << ": " << label;
      EXPECT_EQ(info->addresses, addresses) << row.what << ": " << label;
    }
    sim.run_for(3s);  // and once records ended by a cache-flush are gone
    for (const auto& [label, addresses] : row.shown) {
      const auto info = sim.resolve_now(label);
      ASSERT_TRUE(info) << row.what << ": " << label;
      EXPECT_EQ(info->addresses, addresses) << row.what << ": " << label << ", 3 s later";
    }
    EXPECT_TRUE(sim.events_of(EventKind::updated).empty()) << row.what;
    EXPECT_TRUE(sim.events_of(EventKind::removed).empty()) << row.what;
  }
}

// The laptop's own address changes (a DHCP lease after link-local): a line whose shown address
// moves into the new subnet is updated at once; one whose address stays is not.
TEST(AddressChoice, FollowsTheLaptopsNewSubnetAtOnce) {
  Interface before = laptop();
  before.subnets[0] = {IpAddress::v4({169, 254, 60, 1}), 24};
  Sim sim({}, {before});
  sim.browse();
  sim.deliver(response(device("mic", "h.local.", {kReachable, kUnreachable})), 1,
              from4(kReachable));
  sim.deliver(response(device("one", "one.local.", {kUnreachable2})), 1, from4(kUnreachable2));
  sim.run_for(1s);
  ASSERT_EQ(sim.resolve_now("mic")->addresses.front(), "169.254.60.2");
  ASSERT_TRUE(sim.events_of(EventKind::updated).empty());

  Interface renumbered = laptop();  // 169.254.50.1/24
  sim.querier().set_interfaces({renumbered}, sim.now());
  sim.run_for(10ms);
  const auto updated = sim.events_of(EventKind::updated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].event.name, instance_name("mic"));
  EXPECT_EQ(sim.resolve_now("mic")->addresses.front(), "169.254.50.20");
  EXPECT_EQ(sim.resolve_now("one")->addresses.front(), "169.254.60.3");

  sim.querier().set_interfaces({renumbered}, sim.now());  // the same again: nothing moves
  sim.run_for(3s);
  EXPECT_EQ(sim.events_of(EventKind::updated).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
}

TEST(AddressChoice, SubnetsThatCount) {
  const Interface itf = laptop();
  const struct {
    IpAddress address;
    bool inside = false;
  } cases[] = {
      {IpAddress::v4(kReachable), true},     {IpAddress::v4(kUnreachable), false},
      {IpAddress::v6(kUniqueLocal), true},   {IpAddress::v6(kOtherPrefix), false},
      {IpAddress::v6(kLinkLocal), false},  // the link-local prefix does not count
      {IpAddress::v6(kLinkLocal, 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::core::in_interface_subnet(itf, c.address), c.inside)
        << c.address.to_string();
  }
  Interface everything = itf;
  everything.subnets.push_back(Subnet{IpAddress::v4({0, 0, 0, 0}), 0});
  EXPECT_FALSE(discovery::core::in_interface_subnet(everything, IpAddress::v4(kUnreachable)));
}

}  // namespace
}  // namespace kdtest
