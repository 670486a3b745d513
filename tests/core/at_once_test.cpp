// Browse queries asked outside the schedule (a new interface, family or address, a link back,
// sends that failed): their delay, their spacing and their back-off.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

TEST(AtOnce, NewInterfaceOrFamilyIsAskedAtOnce) {
  Sim sim;
  sim.browse();
  sim.run_for(500ms);
  sim.deliver(response({ptr("one")}));
  sim.run_for(10s);
  sim.sent.clear();
  const TimePoint added = sim.now();
  sim.querier().set_interfaces({eth0(), eth1()}, sim.now());
  sim.run_for(150ms);
  ASSERT_EQ(sim.sent.size(), 2u);  // eth1, both families; eth0 keeps its own schedule
  for (const Sent& s : sim.sent) {
    EXPECT_GE(s.at - added, 20ms);  // as every other host that saw the change: 20-120 ms (§5.2)
    EXPECT_LE(s.at - added, 120ms);
    EXPECT_EQ(s.transmit.interface, 2u);
    EXPECT_TRUE(s.asks(kType, kPtr));
    EXPECT_TRUE(s.message.answers.empty());
  }
  // eth0 gets IPv4 back after losing it: asked at once on IPv4 only.
  Interface without_v4 = eth0();
  without_v4.has_v4 = false;
  sim.querier().set_interfaces({without_v4, eth1()}, sim.now());
  sim.run_for(150ms);
  sim.sent.clear();
  sim.querier().set_interfaces({eth0(), eth1()}, sim.now());
  sim.run_for(150ms);
  ASSERT_EQ(sim.sent.size(), 1u);
  EXPECT_EQ(sim.sent[0].transmit.interface, 1u);
  EXPECT_EQ(sim.sent[0].transmit.family, discovery::core::Family::v4);
  EXPECT_TRUE(sim.sent[0].asks(kType, kPtr));
}

// A rescan at the instant a scheduled query is nearly due, finding a new interface and a new
// address on the old one, while the network layer also asks again after a failed send: each
// interface and family is asked once 20-120 ms later, and the scheduled query that was due about
// then counts as sent there, so queries on every interface and family stay at least a second
// apart (§5.2).
TEST(AtOnce, OneQueryPerInterfaceAndFamilyAtAnInstantAndASecondBeforeTheNext) {
  using discovery::core::Family;
  Sim sim;
  sim.browse();
  sim.run_for(3s);  // queries at 20-120 ms and 1 s later; the next is due 3.02-3.12 s
  ASSERT_EQ(browse_queries(sim).size(), 2u);
  Interface renumbered = eth0();
  renumbered.subnets[0] = {IpAddress::v4({169, 254, 1, 2}), 16};
  sim.querier().set_interfaces({renumbered, eth1()}, sim.now());
  sim.querier().ask_again(1, Family::v4, sim.now());
  sim.querier().ask_again(2, Family::v4, sim.now());
  sim.querier().ask_again(2, Family::v6, sim.now());
  sim.drain();
  const TimePoint rescan = sim.now();
  sim.run_for(30s);
  for (const auto& [interface, family] :
       {std::pair{1u, Family::v4}, {1u, Family::v6}, {2u, Family::v4}, {2u, Family::v6}}) {
    const auto queries = browse_queries(sim, interface, family);
    ASSERT_GE(queries.size(), 3u);
    EXPECT_EQ(std::count_if(
                  queries.begin(), queries.end(),
                  [&](const Sent* s) { return s->at >= rescan + 20ms && s->at <= rescan + 120ms; }),
              1)  // on eth0 IPv6, unchanged, the scheduled query
        << "interface " << interface;
    for (std::size_t i = 1; i < queries.size(); ++i) {
      EXPECT_GE(queries[i]->at - queries[i - 1]->at, 1s)
          << "interface " << interface << ", query " << i;
    }
  }
}

// A renumbered interface (DHCP, or link-local to DHCP) is asked at once on its new address.
TEST(AtOnce, NewAddressOnAnInterfaceIsAskedAtOnce) {
  Sim sim;
  sim.browse();
  sim.run_for(10s);
  sim.sent.clear();
  Interface renumbered = eth0();
  renumbered.subnets[0] = {IpAddress::v4({192, 0, 2, 10}), 24};
  sim.querier().set_interfaces({renumbered}, sim.now());
  sim.run_for(150ms);
  ASSERT_EQ(sim.sent.size(), 1u);
  EXPECT_EQ(sim.sent[0].transmit.family, discovery::core::Family::v4);
  EXPECT_TRUE(sim.sent[0].asks(kType, kPtr));
}

// Queries asked at once (a new address, a link back, sends that failed, the network back) wait
// 20-120 ms like every other host that saw the change, stay a second apart from any other query
// there, and back off when the triggers keep coming; a quiet spell starts afresh.
TEST(AtOnce, QueriesAskedAtOnceWaitAndBackOff) {
  using discovery::core::Family;
  Sim sim;
  sim.browse();
  sim.run_for(40s);  // the schedule is at 32 s intervals by now
  sim.sent.clear();
  const TimePoint first = sim.now();
  for (int i = 0; i < 600; ++i) {  // a trigger every 100 ms for a minute
    sim.querier().ask_again(1, Family::v4, sim.now());
    sim.run_for(100ms);
  }
  const auto storm = browse_queries(sim);
  ASSERT_GE(storm.size(), 2u);
  EXPECT_GE(storm[0]->at - first, 20ms);
  EXPECT_LE(storm[0]->at - first, 120ms);
  for (std::size_t i = 1; i < storm.size(); ++i) {
    EXPECT_GE(storm[i]->at - storm[i - 1]->at, 1s) << i;
  }
  EXPECT_LE(storm.size(), 9u);  // 1, 2, 4, 8, 16, 32 s apart, with the schedule's own among them
  // After a quiet spell, once more 20-120 ms.
  sim.run_for(5min);
  sim.sent.clear();
  const TimePoint calm = sim.now();
  sim.querier().ask_again(1, Family::v4, sim.now());
  sim.run_for(150ms);
  ASSERT_EQ(browse_queries(sim).size(), 1u);
  EXPECT_GE(browse_queries(sim)[0]->at - calm, 20ms);
}

// Only what changes the link counts as gained: for IPv6 a new link-local address, not a global or
// temporary one.
TEST(AtOnce, OnlyANewLinkLocalAddressIsAGainForIPv6) {
  using discovery::core::Family;
  const std::array<std::uint8_t, 16> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0, 9};
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                0,    0,    0, 0, 0, 0, 0, 9};
  for (const bool is_link_local : {false, true}) {
    Sim sim;
    sim.browse();
    sim.run_for(40s);
    sim.sent.clear();
    Interface renumbered = eth0();
    renumbered.subnets.push_back({IpAddress::v6(is_link_local ? link_local : global, 1), 64});
    sim.querier().set_interfaces({renumbered}, sim.now());
    sim.run_for(2s);
    EXPECT_EQ(browse_queries(sim, 1, Family::v6).size(), is_link_local ? 1u : 0u);
    EXPECT_TRUE(browse_queries(sim, 1, Family::v4).empty());
  }
}

}  // namespace
}  // namespace kdtest
