// Which responses the querier uses (RFC 6762 §6, §11, §18).
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

std::vector<std::uint8_t> device() {
  return response(announcement("device", "device.local.", {169, 254, 7, 7}));
}

TEST(Acceptance, ResponsesUsedOrIgnored) {
  const std::uint16_t kQrAa = wire::kFlagQr | wire::kFlagAa;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t interface;
    IpAddress source;
    std::uint16_t port;
    bool used;
    bool counted = true;  // a message taken as a query is not a dropped response
  } cases[] = {
      {"valid", device(), 1, peer_v4(), 5353, true},
      {"from an ephemeral port", device(), 1, peer_v4(), 40000, false},
      {"from port 0", device(), 1, peer_v4(), 0, false},
      {"QR clear", response(announcement("device", "device.local.", {169, 254, 7, 7}), {}, 0), 1,
       peer_v4(), 5353, false, false},
      {"rcode 3",
       response(announcement("device", "device.local.", {169, 254, 7, 7}), {}, kQrAa | 3), 1,
       peer_v4(), 5353, false},
      {"opcode 2",
       response(announcement("device", "device.local.", {169, 254, 7, 7}), {}, kQrAa | (2 << 11)),
       1, peer_v4(), 5353, false},
      {"unknown interface", device(), 9, peer_v4(), 5353, false},
      {"only additional records",
       response({}, announcement("device", "device.local.", {169, 254, 7, 7})), 1, peer_v4(), 5353,
       true},
      {"SRV, TXT and A in additionals",
       response({ptr("device")}, {srv("device", "device.local."), txt("device", {"mac=1"}),
                                  a("device.local.", {169, 254, 7, 7})}),
       1, peer_v4(), 5353, true},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.browse();
    sim.deliver(c.bytes, c.interface, c.source, c.port);
    EXPECT_EQ(sim.events_of(EventKind::added).size(), c.used ? 1u : 0u) << c.what;
    const auto stats = sim.querier().stats();
    EXPECT_EQ(stats.dropped_not_accepted, c.used || !c.counted ? 0u : 1u) << c.what;
    if (c.used) {
      const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
      sim.drain();
      ASSERT_TRUE(sim.resolved.count(id)) << c.what;
      EXPECT_TRUE(sim.resolved[id].has_value()) << c.what;
    }
  }
}

// On-link test (§11): what was sent to the mDNS group is from the link whatever its source, so a
// device on another subnet of the same link (a DHCP laptop among microphones that fell back to
// 169.254/16) is found. What was sent to our unicast address is used only as the answer to a
// one-shot query of ours sent within 2 s (§6: other unicast responses are ignored; continuous
// queries never ask for unicast answers), and must come from the interface's subnet or from an
// IPv6 link-local address.
TEST(Acceptance, OnLinkByDestinationAndSource) {
  Interface dhcp = eth0();
  dhcp.subnets = {{IpAddress::v4({192, 0, 2, 10}), 24},
                  {IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64}};
  const IpAddress group_v4 = discovery::core::mdns_group(discovery::core::Family::v4);
  const IpAddress group_v6 = discovery::core::mdns_group(discovery::core::Family::v6);
  const IpAddress own_v4 = dhcp.subnets[0].address;
  const IpAddress own_v6 = dhcp.subnets[1].address;
  struct Source {
    const char* what;
    IpAddress address;
    bool used_by_unicast;
  } sources[] = {
      {"own subnet", IpAddress::v4({192, 0, 2, 7}), true},
      {"other subnet", IpAddress::v4({198, 51, 100, 9}), false},
      {"IPv4 link-local", IpAddress::v4({169, 254, 7, 7}), false},
      {"IPv6 link-local", peer_v6(), true},
  };
  enum class To { group, unicast, unicast_after_one_shot, unicast_long_after_one_shot };
  for (const Source& source : sources) {
    const bool v4 = source.address.family == discovery::core::Family::v4;
    for (const To to :
         {To::group, To::unicast, To::unicast_after_one_shot, To::unicast_long_after_one_shot}) {
      discovery::core::QuerierConfig config;
      config.one_shot_v4 = config.one_shot_v6 =
          to == To::unicast_after_one_shot || to == To::unicast_long_after_one_shot;
      Sim sim(config, {dhcp});
      sim.browse();
      // One-shot polls leave at 20-120 ms, then 1 s, 3 s, 7 s after it.
      sim.run_for(to == To::unicast_long_after_one_shot ? 6s : 200ms);
      const IpAddress destination =
          to == To::group ? (v4 ? group_v4 : group_v6) : (v4 ? own_v4 : own_v6);
      sim.deliver(device(), 1, source.address, 5353, destination);
      const bool used =
          to == To::group || (to == To::unicast_after_one_shot && source.used_by_unicast);
      EXPECT_EQ(sim.events_of(EventKind::added).size(), used ? 1u : 0u)
          << source.what << " sent " << static_cast<int>(to);
      if (used) {  // the device's own IPv4 address is shown, not only what fits our subnet
        EXPECT_EQ(sim.resolve_now()->addresses, std::vector<std::string>{"169.254.7.7"});
      }
    }
  }
}

TEST(Acceptance, QuestionsInAResponseAreIgnoredNotFatal) {
  wire::Message m;
  m.header.flags = wire::kFlagQr | wire::kFlagAa;
  wire::Question q;
  wire::Name::from_dotted(kType, &q.name);
  q.type = kPtr;
  m.questions.push_back(q);
  m.answers = announcement("device", "device.local.", {169, 254, 7, 7});
  Sim sim;
  sim.browse();
  sim.deliver(wire::build_message(m));
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
}

TEST(Acceptance, MalformedMessageIsDroppedWholeAndCounted) {
  Sim sim;
  sim.browse();
  std::vector<std::uint8_t> bytes = device();
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    sim.deliver(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut));
  }
  EXPECT_TRUE(sim.events.empty());
  EXPECT_EQ(sim.querier().stats().cache_records, 0u);
  EXPECT_EQ(sim.querier().stats().dropped_malformed, bytes.size());
}

TEST(Acceptance, OnlyWhatABrowseOrResolveNeedsIsCached) {
  Sim sim;
  sim.browse();
  sim.deliver(response({ptr("other", 4500, "_ipp._tcp.local."), srv("stranger", "s.local."),
                        a("s.local.", {169, 254, 9, 9}),
                        // a PTR of the browsed type that does not name an instance of it
                        [] {
                          auto r = ptr("x");
                          wire::Name::from_dotted("x.elsewhere.local.",
                                                  &std::get<wire::PtrData>(r.data).target);
                          return r;
                        }()}));
  EXPECT_EQ(sim.querier().stats().cache_records, 0u);
  sim.deliver(device());
  EXPECT_EQ(sim.querier().stats().cache_records, 4u);
}

}  // namespace
}  // namespace kdtest
