// How long records live: cache-flush, maintenance queries, passive observation of failures,
// and the cache limit.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

const std::string kHost = "device.local.";

void announce(Sim& sim) { sim.deliver(response(announcement("device", kHost, {169, 254, 7, 7}))); }

TEST(CacheFlush, OlderRecordsOfTheNameAndTypeGoOneSecondLater) {
  Sim sim;
  sim.browse();
  announce(sim);
  sim.run_for(5s);
  // Two addresses in one packet, both with the bit: neither flushes the other; the old one goes.
  sim.deliver(response({a(kHost, {169, 254, 7, 8}), a(kHost, {169, 254, 7, 9})}));
  EXPECT_EQ(sim.resolve_now()->addresses, (std::vector<std::string>{"169.254.7.8", "169.254.7.9"}));
  EXPECT_EQ(sim.querier().stats().cache_records, 6u);  // the old one is still there...
  sim.run_for(1100ms);
  EXPECT_EQ(sim.querier().stats().cache_records, 5u);  // ...for one second
  EXPECT_EQ(sim.events_of(EventKind::updated).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
}

// The device answers maintenance queries or not; either way the queries come at 80-97 % of the
// TTL, and a device that stays silent is removed when its SRV expires.
// A device announced at `arrival`, running for 130 s; when `answers`, it answers the maintenance
// queries for its SRV and address. Returns the IPv4 SRV queries' times after arrival.
std::vector<Duration> run_maintenance(Sim& sim, bool answers, TimePoint* arrival) {
  sim.resolve_added = every_instance;  // only what a client resolved is maintained
  sim.browse();
  sim.run_for(500ms);
  *arrival = sim.now();
  announce(sim);
  if (answers) {
    sim.on_sent = [&sim](const Sent& s) {  // each record asked for is answered
      if (s.asks(instance_name("device"), kSrv)) {
        sim.deliver_at(s.at + 30ms, response({srv("device", kHost)}));
      }
      if (s.asks(kHost, kA)) {
        sim.deliver_at(s.at + 30ms, response({a(kHost, {169, 254, 7, 7})}));
      }
    };
  }
  sim.run_for(130s);
  std::vector<Duration> at;
  for (const Sent* s : sim.queries_for(instance_name("device"), kSrv)) {
    if (s->transmit.family == discovery::core::Family::v4) {
      at.push_back(s->at - *arrival);
    }
  }
  return at;
}

TEST(Maintenance, SilentDeviceIsQueriedAtEightyToNinetyFivePercentThenRemovedAtExpiry) {
  Sim sim;
  TimePoint arrival;
  const auto at = run_maintenance(sim, false, &arrival);
  ASSERT_EQ(at.size(), 4u);
  for (std::size_t i = 0; i < at.size(); ++i) {
    const Duration low = 96s + 6s * static_cast<int>(i) - 100ms;  // 80 % + 5 % steps
    EXPECT_GE(at[i], low) << i;
    EXPECT_LE(at[i], low + 2400ms + 100ms) << i;  // + up to 2 %
  }
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_GE(removed[0].at - arrival, 120s);
  EXPECT_LE(removed[0].at - arrival, 120s + 100ms);
}

TEST(Maintenance, AnsweringDeviceStaysWithoutUpdates) {
  Sim sim;
  TimePoint arrival;
  const auto at = run_maintenance(sim, true, &arrival);
  ASSERT_GE(at.size(), 1u);
  EXPECT_GE(at[0], 96s - 100ms);
  EXPECT_LE(at[0], 98400ms + 100ms);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  sim.run_for(10min);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  EXPECT_TRUE(sim.events_of(EventKind::updated).empty());
}

TEST(Maintenance, AllAddressesExpiringUnansweredRemoveTheInstance) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  sim.deliver(response({ptr("device"), srv("device", kHost, 80, 4500), txt("device", {"a=1"}),
                        a(kHost, {169, 254, 7, 7}, 30), a(kHost, {169, 254, 7, 8}, 60, false)}));
  sim.run_for(40s);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  EXPECT_EQ(sim.events_of(EventKind::updated).size(), 1u);  // one address left
  sim.run_for(30s);
  EXPECT_EQ(sim.events_of(EventKind::removed).size(), 1u);
}

// A Wi-Fi dip after an hour of running: the device's maintenance queries go unanswered and it is
// removed, but it is still there. The browse query is brought forward (its schedule starts again
// at 1 s), so the device is listed again within seconds of the network healing, not at the next
// hourly browse query. A device that said goodbye does not bring the browse query forward.
TEST(Maintenance, RemovalForUnansweredQueriesBringsTheBrowseQueryForward) {
  for (const bool goodbye : {false, true}) {
    Sim sim;
    sim.resolve_added = every_instance;
    sim.browse();
    bool reachable = true;
    sim.on_sent = [&](const Sent& s) {
      if (reachable && s.asks(kType, kPtr)) {
        sim.deliver_at(s.at + 30ms, response(announcement("device", kHost, {169, 254, 7, 7})));
      }
      if (reachable && (s.asks(instance_name("device"), kSrv) || s.asks(kHost, kA))) {
        sim.deliver_at(s.at + 30ms, response({srv("device", kHost), a(kHost, {169, 254, 7, 7})}));
      }
    };
    sim.run_for(2h);
    ASSERT_EQ(sim.events_of(EventKind::added).size(), 1u);
    if (goodbye) {
      auto records = announcement("device", kHost, {169, 254, 7, 7});
      for (auto& rr : records) rr.ttl = 0;
      sim.deliver(response(records));
    } else {
      reachable = false;  // the network drops everything from now on
    }
    sim.run_for(3min);
    const auto removed = sim.events_of(EventKind::removed);
    ASSERT_EQ(removed.size(), 1u);
    const auto browses_after = [&](TimePoint from) {
      std::vector<TimePoint> at;
      for (const Sent* s : sim.queries_for(kType, kPtr)) {
        if (s->at > from && s->transmit.family == discovery::core::Family::v4) at.push_back(s->at);
      }
      return at;
    };
    const auto asked = browses_after(removed[0].at);
    if (goodbye) {
      EXPECT_TRUE(asked.empty());  // the hourly schedule goes on
      continue;
    }
    ASSERT_GE(asked.size(), 3u);
    EXPECT_LE(asked[0] - removed[0].at, 1s + 100ms);
    EXPECT_GE(asked[1] - asked[0], 2s - 100ms);  // then doubling again
    reachable = true;                            // healed
    const TimePoint healed = sim.now();
    sim.run_for(5min);
    const auto added = sim.events_of(EventKind::added);
    ASSERT_EQ(added.size(), 2u);
    // 3 min after the removal the interval has grown to 64 s at most.
    EXPECT_LE(added[1].at - healed, 65s);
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

// Which queries count at all (OPCODE, RCODE, TC, source port, destination): the table in
// acceptance_test.cpp.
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

TEST(CacheLimit, FullCacheEvictsUnneededRecordsThenRefuses) {
  discovery::core::QuerierConfig config;
  config.cache_limit_per_interface = 12;
  Sim sim(config);
  sim.resolve_added = every_instance;  // listed devices
  sim.browse();
  auto device = [](int i) {
    return response(announcement(numbered("d", i), numbered("h", i, ".local."),
                                 {169, 254, 8, static_cast<std::uint8_t>(i)}));
  };
  for (int i = 0; i < 3; ++i) {
    sim.deliver(device(i));
  }
  EXPECT_EQ(sim.querier().stats().cache_records, 12u);
  sim.deliver(device(3));
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 3u);
  EXPECT_EQ(sim.querier().stats().cache_refused, 1u);
  // d0 says goodbye: its records are on their way out and make room at once.
  sim.deliver(response({ptr("d0", 0), srv("d0", "h0.local.", 80, 0), txt("d0", {"mac=1"}, 0),
                        a("h0.local.", {169, 254, 8, 0}, 0)}));
  sim.deliver(device(3));
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 4u);
  EXPECT_EQ(sim.events_of(EventKind::removed).size(), 1u);
  for (int i = 4; i < 200; ++i) {
    sim.deliver(device(i));
    ASSERT_LE(sim.querier().stats().cache_records, 12u);
  }
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 4u);
  EXPECT_LE(sim.querier().stats().instances, 12u);
}

// A flood of new names (instances that never complete, with goodbyes among them) takes the room
// of records nobody needs and of other incomplete instances, never of a listed microphone; once
// it ends, a new microphone is found.
TEST(CacheLimit, FloodNeverPushesOutListedDevices) {
  discovery::core::QuerierConfig config;
  config.cache_limit_per_interface = 64;
  Sim sim(config);
  sim.resolve_added = [](const std::string& name) { return name.rfind("mic", 0) == 0; };
  sim.browse();
  auto device = [](int i) {
    return response(announcement(numbered("mic", i), numbered("h", i, ".local."),
                                 {169, 254, 8, static_cast<std::uint8_t>(i)}));
  };
  for (int i = 0; i < 5; ++i) {
    sim.deliver(device(i));
  }
  for (int i = 0; i < 3000; ++i) {
    sim.deliver(response({ptr(numbered("flood-", i))}));
    if (i % 10 == 9) {
      sim.deliver(response({ptr(numbered("flood-", i - 5), 0)}));
    }
    if (i % 100 == 99) {
      sim.run_for(1s);
    }
    ASSERT_LE(sim.querier().stats().cache_records, 64u);
  }
  sim.run_for(5s);
  sim.deliver(device(9));  // plugged in after the flood
  std::size_t mics_added = 0;
  for (const Seen& e : sim.events_of(EventKind::added)) {
    mics_added += e.event.name.rfind("mic", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(mics_added, 6u);
  for (const Seen& e : sim.events_of(EventKind::removed)) {
    EXPECT_NE(e.event.name.rfind("mic", 0), 0u) << e.event.name;
  }
  for (int i : {0, 1, 2, 3, 4, 9}) {
    EXPECT_TRUE(sim.resolve_now(numbered("mic", i))) << i;
  }
}

TEST(CacheLimit, RecordsPerNameAreBounded) {
  Sim sim;
  sim.browse();
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 0})));
  std::vector<wire::ResourceRecord> many;
  for (int i = 1; i < 200; ++i) {
    many.push_back(a("device.local.", {169, 254, 7, static_cast<std::uint8_t>(i)}, 120, false));
  }
  sim.deliver(response(many));
  const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  sim.drain();
  ASSERT_TRUE(sim.resolved[id]);
  EXPECT_EQ(sim.resolved[id]->addresses.size(), 16u);
  EXPECT_EQ(sim.querier().stats().cache_refused, 199u - 15u);
}

}  // namespace
}  // namespace kdtest
