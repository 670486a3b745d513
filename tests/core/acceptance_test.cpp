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

// Another host's query is learnt from twice: two of them for a record that nobody answers flush it
// 10 s later (passive failure observation, §10.5), and one that asks our browse question just
// before ours is due counts as ours (duplicate question suppression, §7.3). Only a query the whole
// link saw counts: sent to the mDNS group, from port 5353, OPCODE and RCODE 0, and not truncated
// (TC: its known answers go on in another packet, so it may list the very record, or records we
// would not list). A probe (records in its authority section, §8.1) is no query to learn from.
TEST(Acceptance, QueriesThatCountAndQueriesThatDoNot) {
  const IpAddress other_host = IpAddress::v4({169, 254, 9, 9});
  const IpAddress own_address = eth0().subnets[0].address;
  struct Case {
    const char* what;
    std::uint16_t flags;
    std::uint16_t port;
    std::optional<IpAddress> destination;  // unset: the mDNS group
    bool counts;
    bool probe = false;
  } cases[] = {
      {"to the group", 0, 5353, std::nullopt, true},
      {"OPCODE 2", 2 << 11, 5353, std::nullopt, false},
      {"RCODE 3", 3, 5353, std::nullopt, false},
      {"TC set", wire::kFlagTc, 5353, std::nullopt, false},
      {"from an ephemeral port", 0, 40000, std::nullopt, false},
      {"to our unicast address", 0, 5353, own_address, false},
      {"a probe", 0, 5353, std::nullopt, false, true},
  };
  const auto with_flags = [](std::vector<std::uint8_t> bytes, std::uint16_t flags) {
    bytes[2] = static_cast<std::uint8_t>(flags >> 8);
    bytes[3] = static_cast<std::uint8_t>(flags & 0xff);
    return bytes;
  };
  const auto as = [&](const Case& c, std::vector<std::uint8_t> bytes) {
    if (c.probe) {  // the prober's proposed record, in the authority section
      wire::Message m = parse(bytes);
      m.authorities.push_back(srv("device", "prober.local."));
      bytes = wire::build_message(m);
    }
    return with_flags(std::move(bytes), c.flags);
  };
  for (const Case& c : cases) {
    {  // §10.5: queries for the device's SRV, nobody answers (two are enough; a third does not
       // make one that must not count count)
      Sim sim;
      sim.resolve_added = every_instance;  // only what a client resolved is maintained
      sim.browse();
      sim.deliver(device());
      sim.run_for(5s);
      for (int i = 0; i < 3; ++i) {
        sim.deliver(as(c, query(instance_name("device"), kSrv)), 1, other_host, c.port,
                    c.destination);
        sim.run_for(2s);
      }
      sim.run_for(15s);  // within the SRV's TTL: only a flush removes it
      EXPECT_EQ(sim.events_of(EventKind::removed).size(), c.counts ? 1u : 0u)
          << c.what << ": passive failure observation";
    }
    {  // §7.3: the same browse question just before ours is due (at about 1.07 s)
      Sim sim;
      sim.browse();
      sim.run_for(500ms);
      sim.deliver(device());
      sim.run_for(200ms);
      sim.sent.clear();
      sim.deliver(as(c, query(kType, kPtr, {ptr("device")})), 1, other_host, c.port, c.destination);
      sim.run_for(1s);
      std::size_t ours = 0;
      for (const Sent* s : sim.queries_for(kType, kPtr)) {
        ours += s->transmit.family == discovery::core::Family::v4 ? 1 : 0;
      }
      EXPECT_EQ(ours, c.counts ? 0u : 1u) << c.what << ": duplicate question suppression";
    }
  }
}

// Passive observation per IP family (§10.5 speaks of queries the record's owner would have
// answered): a query counts only against records heard over its family. Two queries for the
// device's SRV, 2 s apart, by another host; the device was heard over IPv4, IPv6 or both; each
// query lists the SRV as a known answer or not. Also the shape of a querier with one cache per
// family (avahi): each time, its IPv4 query lists the record and its IPv6 query, sent at the same
// moment, cannot.
TEST(Acceptance, PassiveObservationCountsOnlyQueriesOverAFamilyTheRecordWasHeardOn) {
  using discovery::core::Family;
  enum class Asked { v4, v6, both_v4_listing };
  struct Heard {
    const char* what;
    bool v4;
    bool v6;
  } heard_cases[] = {
      {"heard on v4", true, false}, {"heard on v6", false, true}, {"heard on both", true, true}};
  struct Query {
    const char* what;
    Asked asked;
    bool listed;
  } query_cases[] = {
      {"v4 queries", Asked::v4, false},
      {"v4 queries listing it", Asked::v4, true},
      {"v6 queries", Asked::v6, false},
      {"v6 queries listing it", Asked::v6, true},
      {"avahi's shape", Asked::both_v4_listing, false},
  };
  const IpAddress other_v4 = IpAddress::v4({169, 254, 9, 9});
  const IpAddress other_v6 =
      IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x99});
  for (const Heard& h : heard_cases) {
    for (const Query& q : query_cases) {
      Sim sim;
      sim.resolve_added = every_instance;
      sim.browse();
      if (h.v4) sim.deliver(device(), 1, peer_v4());
      if (h.v6) sim.deliver(device(), 1, peer_v6());
      sim.run_for(5s);
      const auto known = std::vector<wire::ResourceRecord>{srv("device", "device.local.")};
      const auto listing = query(instance_name("device"), kSrv, known);
      const auto not_listing = query(instance_name("device"), kSrv);
      for (int i = 0; i < 2; ++i) {
        switch (q.asked) {
          case Asked::v4:
            sim.deliver(q.listed ? listing : not_listing, 1, other_v4);
            break;
          case Asked::v6:
            sim.deliver(q.listed ? listing : not_listing, 1, other_v6);
            break;
          case Asked::both_v4_listing:
            sim.deliver(listing, 1, other_v4);
            sim.deliver(not_listing, 1, other_v6);
            break;
        }
        sim.run_for(2s);
      }
      sim.run_for(15s);  // well within the SRV's TTL of 120 s: only a flush removes it
      const bool heard_on_query_family = q.asked == Asked::v4   ? h.v4
                                         : q.asked == Asked::v6 ? h.v6
                                                                : h.v6;  // v6 lists not
      const bool flushed = heard_on_query_family && !q.listed;
      EXPECT_EQ(sim.events_of(EventKind::removed).size(), flushed ? 1u : 0u)
          << h.what << ", " << q.what;
    }
    // The SRV's refresh questions (from 80 % of its TTL) go only over the families it was heard
    // on.
    Sim sim;
    sim.resolve_added = every_instance;
    sim.browse();
    if (h.v4) sim.deliver(device(), 1, peer_v4());
    if (h.v6) sim.deliver(device(), 1, peer_v6());
    sim.run_for(2min);
    const auto refreshes = sim.queries_for(instance_name("device"), kSrv);
    ASSERT_FALSE(refreshes.empty()) << h.what;
    for (const Sent* r : refreshes) {
      EXPECT_TRUE(r->transmit.family == Family::v4 ? h.v4 : h.v6) << h.what;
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
