// What other hosts' queries tell us: two for a record that nobody answers end it 10 s later
// (failure observation, RFC 6762 §10.5), and one that asks our browse question just before ours
// is due counts as ours (duplicate question suppression, §7.3).
#include <optional>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

const std::string kHost = "device.local.";

void announce(Sim& sim) { sim.deliver(response(announcement("device", kHost, {169, 254, 7, 7}))); }

std::vector<std::uint8_t> device() {
  return response(announcement("device", "device.local.", {169, 254, 7, 7}));
}

// Another host's query is learnt from twice: two of them for a record that nobody answers flush it
// 10 s later (passive failure observation, §10.5), and one that asks our browse question just
// before ours is due counts as ours (duplicate question suppression, §7.3). Only a query the whole
// link saw counts: sent to the mDNS group, from port 5353, OPCODE and RCODE 0, and not truncated
// (TC: its known answers go on in another packet, so it may list the very record, or records we
// would not list). A probe (records in its authority section, §8.1) is no query to learn from.
TEST(PassiveObservation, QueriesThatCountAndQueriesThatDoNot) {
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
TEST(PassiveObservation, CountsOnlyQueriesOverAFamilyTheRecordWasHeardOn) {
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

// Passive observation: another host asks twice for a record and nobody answers.
// Another host asks for the device's SRV twice within 10 s (copies on the other family count
// once); returns the time of the second query. When `answers`, the device answers it.
TimePoint ask_twice(Sim& sim, bool answers) {
  sim.resolve_added = every_instance;
  sim.browse();
  announce(sim);
  sim.run_for(5s);
  const IpAddress other_host = IpAddress::v4({169, 254, 9, 9});
  sim.deliver(query(instance_name("device"), kSrv), 1, other_host);
  sim.deliver(query(instance_name("device"), kSrv), 1, peer_v6());  // same query, IPv6: once
  sim.run_for(15s);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  sim.deliver(query(instance_name("device"), kSrv), 1, other_host);
  sim.run_for(1s);
  const TimePoint second = sim.now();
  sim.deliver(query(instance_name("device"), kSrv), 1, other_host);
  if (answers) {
    sim.deliver_at(sim.now() + 100ms, response({srv("device", kHost)}));
  }
  sim.run_for(20s);
  return second;
}

TEST(PassiveObservation, TwoUnansweredQueriesFlushTheRecordTenSecondsLater) {
  Sim sim;
  const TimePoint second = ask_twice(sim, false);
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_GE(removed[0].at - second, 10s);
  EXPECT_LE(removed[0].at - second, 10s + 100ms);
}

TEST(PassiveObservation, AnsweredQueriesFlushNothing) {
  Sim sim;
  ask_twice(sim, true);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
}

// Which queries count at all (OPCODE, RCODE, TC, source port, destination): the table above.
TEST(PassiveObservation, QueriesNamingTheRecordAsKnownAnswerDoNotCount) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  announce(sim);
  const IpAddress other_host = IpAddress::v4({169, 254, 9, 9});
  for (int i = 0; i < 3; ++i) {
    sim.deliver(query(kType, kPtr, {ptr("device")}), 1, other_host);
    sim.deliver(query(kHost, kA, {a(kHost, {169, 254, 7, 7})}), 1, other_host);
    sim.run_for(1s);
  }
  sim.run_for(30s);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
}

TEST(PassiveObservation, OurOwnLoopedBackQueriesDoNotCount) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  sim.on_sent = [&sim](const Sent& s) {  // multicast loopback: every query comes back to us
    sim.deliver_at(s.at + 1ms, s.transmit.bytes, s.transmit.interface,
                   IpAddress::v4({169, 254, 1, 1}), 5353);
  };
  sim.run_for(500ms);
  const TimePoint arrival = sim.now();
  announce(sim);  // SRV and A: TTL 120 s, maintenance from 96 s, nobody answers
  sim.run_for(130s);
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_GE(removed[0].at - arrival, 120s);  // expiry, not a flush after our own queries
}

// Another host asks our browse question just before ours is due, listing no known answer that
// we would not list ourselves: its answers serve us, so ours is not sent on that link (§7.3). A
// known answer we do not hold would hide an answer from us: then ours goes out.
TEST(PassiveObservation, AnotherHostsSameQuestionCountsAsOurs) {
  for (const bool unknown_known_answer : {false, true}) {
    Sim sim;
    sim.browse();
    sim.run_for(500ms);
    sim.deliver(response(announcement("mine", "mine.local.", {169, 254, 7, 7})));
    sim.run_for(200ms);  // our next browse query is due at about 1.07 s
    std::vector<wire::ResourceRecord> known = {ptr("mine")};
    if (unknown_known_answer) known.push_back(ptr("not-mine"));
    sim.sent.clear();
    sim.deliver(query(kType, kPtr, known), 1, IpAddress::v4({169, 254, 7, 9}));
    sim.run_for(1s);
    EXPECT_EQ(browse_queries(sim).size(), unknown_known_answer ? 1u : 0u);
    EXPECT_EQ(browse_queries(sim, 1, discovery::core::Family::v6).size(), 1u);  // other family
    sim.run_for(3s);  // the schedule goes on as if ours had been sent
    EXPECT_EQ(browse_queries(sim).size(), unknown_known_answer ? 2u : 1u);
  }
}

}  // namespace
}  // namespace kdtest
