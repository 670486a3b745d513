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
      {"source off the link", device(), 1, IpAddress::v4({203, 0, 113, 9}), 5353, false},
      {"source in the other interface's subnet", device(), 1, IpAddress::v4({198, 51, 100, 9}),
       5353, false},
      {"IPv6 link-local source", device(), 1, peer_v6(), 5353, true},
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
