// Maintenance: the refresh questions for cached records (from 80 % of their TTL), asked only for
// the instances a client resolved, and the ranking of records by their owners' need that decides
// which of them are kept when the cache is full.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

// The listener resolves microphones only, as the program does after its name test.
bool microphone(const std::string& name) { return name.rfind("mic-", 0) == 0; }

bool names_other_maker(const wire::Question& q) {
  const std::string name = q.name.to_dotted();
  return name.rfind("other-", 0) == 0 || name.rfind("o-", 0) == 0;
}

std::array<std::uint8_t, 4> address_of(int i) {
  return {169, 254, static_cast<std::uint8_t>(10 + i / 200), static_cast<std::uint8_t>(i % 200)};
}

// 100 services of another maker and 3 microphones, for 10 minutes. The microphones answer the
// maintenance queries for their SRV and address until they go silent at 6 minutes; the other
// services would answer only while they are first resolved (every tenth announces no address),
// but the client does not want them, so no question ever names them, and their records that run out
// unmaintained remove nothing; the microphones are refreshed at 80-97 % of the TTL as ever and
// removed when their SRV or address ran out unanswered and 8 s of asking again brought nothing.
TEST(Maintenance, OnlyResolvedInstancesAreMaintained) {
  Sim sim;
  sim.resolve_added = microphone;
  sim.browse();
  sim.run_for(500ms);
  const TimePoint arrival = sim.now();
  std::vector<Device*> others;
  for (int i = 0; i < 100; ++i) {
    const std::string host = numbered("o-", i, ".local.");
    others.push_back(&sim.add(Device().answer({{host, kA}}, {a(host, address_of(i))})));
  }
  // Each microphone's answers: its SRV, then its address.
  std::map<std::string, Device*> mics;
  for (int i = 0; i < 3; ++i) {
    const std::string label = numbered("mic-", i);
    const std::string host = numbered("m-", i, ".local.");
    mics[label] = &sim.add(Device()
                               .answer({{instance_name(label), kSrv}}, {srv(label, host)})
                               .answer({{host, kA}}, {a(host, address_of(100 + i))}));
  }
  for (int i = 0; i < 100; ++i) {
    const std::string label = numbered("other-", i);
    const std::string host = numbered("o-", i, ".local.");
    if (i % 10 == 0) {
      sim.deliver(response({ptr(label), srv(label, host), txt(label, {"x=1"})}));
    } else {
      sim.deliver(response(announcement(label, host, address_of(i))));
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string label = numbered("mic-", i);
    sim.deliver(response(announcement(label, numbered("m-", i, ".local."), address_of(100 + i))));
    for (Device::Answer& answer : mics[label]->answers) answer.last_answered = sim.now();
  }
  sim.run_for(5s);  // the first resolution of every instance is over
  for (int i = 0; i < 100; i += 10) {
    // The client does not want them: what they lack is never asked for.
    ASSERT_TRUE(sim.queries_for(numbered("o-", i, ".local."), kA).empty()) << i;
  }
  ASSERT_EQ(sim.resolved.size(), 3u);
  for (const auto& [id, info] : sim.resolved) {
    EXPECT_TRUE(info);
  }
  const TimePoint resolved = sim.now();
  for (Device* other : others) other->on = false;
  sim.run_until(arrival + 6min);
  for (auto& [label, mic] : mics) mic->on = false;
  sim.run_until(arrival + 10min);

  for (const Sent& s : sim.sent) {
    if (s.at < resolved) {
      continue;
    }
    for (const wire::Question& q : s.message.questions) {
      ASSERT_FALSE(names_other_maker(q))
          << q.name.to_dotted() << " asked " << (s.at - arrival) / 1ms << " ms after arrival";
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string label = numbered("mic-", i);
    std::vector<Duration> srv_at;
    for (const Sent* s : sim.queries_for(instance_name(label), kSrv)) {
      if (s->transmit.family == discovery::core::Family::v4) {
        srv_at.push_back(s->at - arrival);
      }
    }
    // At least a refresh per TTL while it answers (6 min), then four before its SRV runs out.
    ASSERT_GE(srv_at.size(), 3u + 4u) << label;
    EXPECT_GE(srv_at[0], 96s - 100ms) << label;
    EXPECT_LE(srv_at[0], 98400ms + 100ms) << label;
  }
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 3u);
  for (const Seen& e : removed) {
    const std::string label = e.event.name.substr(0, e.event.name.find('.'));
    ASSERT_TRUE(microphone(label)) << e.event.name;
    // Whichever of its SRV and address ran out first.
    const TimePoint last_heard =
        std::min(mics[label]->answers[0].last_answered, mics[label]->answers[1].last_answered);
    EXPECT_GE(e.at - last_heard, 128s) << label;
    EXPECT_LE(e.at - last_heard, 128s + 100ms) << label;
  }
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 103u);
}

// An added event carries the complete record of its instance, and handing it out counts as a
// resolve of an instance the client wants (nothing is asked of the querier): the microphone is
// maintained while it answers, and its removal carries that record; the other maker's service,
// which the client does not want, is not maintained.
TEST(Maintenance, ARecordHandedWithItsAddedEventIsMaintainedAsAResolvedOne) {
  Sim sim;
  sim.resolve_added = microphone;
  sim.resolve_from_event = true;
  sim.browse();
  sim.run_for(500ms);
  Device& mic = sim.add(Device()
                            .answer({{instance_name("mic-0"), kSrv}}, {srv("mic-0", "m-0.local.")})
                            .answer({{"m-0.local.", kA}}, {a("m-0.local.", address_of(100))}));
  const TimePoint arrival = sim.now();
  sim.deliver(response(announcement("mic-0", "m-0.local.", address_of(100))));
  sim.deliver(response(announcement("other-0", "o-0.local.", address_of(0))));
  sim.run_until(arrival + 4min);
  mic.on = false;
  sim.run_until(arrival + 8min);

  const auto added = sim.events_of(EventKind::added);
  ASSERT_EQ(added.size(), 2u);
  for (const Seen& e : added) {
    ASSERT_TRUE(e.event.record) << e.event.name;
    EXPECT_EQ(e.event.record->name, e.event.name);
    EXPECT_FALSE(e.event.record->addresses.empty()) << e.event.name;
  }
  EXPECT_TRUE(sim.resolved.empty());  // nothing asked the querier
  // Refreshed at 80-97 % of the TTL while it answers: at least once per TTL.
  EXPECT_GE(sim.queries_for(instance_name("mic-0"), kSrv).size(), 2u);
  EXPECT_TRUE(sim.queries_for(instance_name("other-0"), kSrv).empty());
  std::vector<Seen> mic_removed;
  for (const Seen& e : sim.events_of(EventKind::removed)) {
    if (e.event.name == instance_name("mic-0")) mic_removed.push_back(e);
  }
  ASSERT_EQ(mic_removed.size(), 1u);
  const Seen& mic_added = added[0].event.name == instance_name("mic-0") ? added[0] : added[1];
  ASSERT_TRUE(mic_removed[0].event.record);
  EXPECT_EQ(*mic_removed[0].event.record, *mic_added.event.record);
}

// A full cache, then a flood of complete services of another maker that no client resolves: they
// take the room of one another, never that of a listed microphone nor of an instance still
// incomplete, and a microphone plugged in during the flood gets in and is listed.
TEST(Maintenance, FloodOfUnresolvedServicesLeavesRoomForAResolvedOne) {
  discovery::core::QuerierConfig config;
  config.cache_bytes = kSmallCache;
  Sim sim(config);
  sim.resolve_added = microphone;
  sim.browse();
  for (int i = 0; i < 3; ++i) {
    sim.deliver(response(
        announcement(numbered("mic-", i), numbered("m-", i, ".local."), address_of(100 + i))));
  }
  sim.deliver(response({ptr("pending")}));  // never answers its resolution
  sim.run_for(5s);
  auto flood = [&sim](int from, int to) {
    for (int i = from; i < to; ++i) {
      sim.deliver(response(
          announcement(numbered("other-", i), numbered("o-", i, ".local."), address_of(i % 100))));
      if (i % 50 == 49) {
        sim.run_for(1s);
      }
      ASSERT_LE(sim.querier().stats().cache_bytes, kSmallCache);
    }
  };
  flood(0, 300);
  EXPECT_LT(sim.querier().stats().instances, 100u);  // most of the flood was given up again
  sim.deliver(response(announcement("mic-new", "m-new.local.", address_of(150))));
  flood(300, 600);
  sim.run_for(5s);

  std::vector<std::string> mics_added;
  for (const Seen& e : sim.events_of(EventKind::added)) {
    if (microphone(e.event.name)) mics_added.push_back(e.event.name);
  }
  EXPECT_EQ(mics_added.size(), 4u);
  ASSERT_EQ(sim.resolved.size(), 4u);
  for (const auto& [id, info] : sim.resolved) {
    EXPECT_TRUE(info) << id;
  }
  for (const Seen& e : sim.events_of(EventKind::removed)) {
    EXPECT_FALSE(microphone(e.event.name)) << e.event.name;
    EXPECT_NE(e.event.name, instance_name("pending"));
  }
  for (const char* label : {"mic-0", "mic-1", "mic-2", "mic-new"}) {
    EXPECT_TRUE(sim.resolve_now(label)) << label;
  }
}

// A client resolves an instance long after its first resolution: at 100 s, when its SRV and
// address (TTL 120 s) are still cached but past their first refresh point, and at 130 s, when
// they have run out unmaintained (the PTR is still there). Either way it is maintained at once:
// the records it lacks or that are due are asked for within the aggregation window, the resolve
// is answered, and while the device answers it stays listed.
TEST(Maintenance, InterestThatStartsLateIsMaintainedAtOnce) {
  for (const Duration late : {Duration(100s), Duration(130s)}) {
    Sim sim;
    // The client wants nothing until the late resolve.
    sim.browse(kType, [](std::string_view) { return false; });
    Device& device =
        sim.add(Device()
                    .answer({{instance_name("device"), kSrv}}, {srv("device", "d.local.")})
                    .answer({{"d.local.", kA}}, {a("d.local.", {169, 254, 7, 7})}));
    device.on = false;  // from the resolve on
    sim.deliver(response(announcement("device", "d.local.", {169, 254, 7, 7})));
    sim.run_for(late);
    EXPECT_TRUE(sim.queries_for(instance_name("device"), kSrv).empty());
    EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
    device.on = true;
    const TimePoint resolve_at = sim.now();
    const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
    sim.drain();
    sim.run_for(1s);
    const auto asked = sim.queries_for(instance_name("device"), kSrv);
    ASSERT_FALSE(asked.empty()) << late / 1s;
    EXPECT_LE(asked[0]->at - resolve_at, 150ms) << late / 1s;
    ASSERT_TRUE(sim.resolved[id]) << late / 1s;
    sim.run_for(10min);
    EXPECT_TRUE(sim.events_of(EventKind::removed).empty()) << late / 1s;
    // Refreshed over IPv4 only, the family the device answers on.
    EXPECT_GE(sim.queries_for(instance_name("device"), kSrv).size(), 5u) << late / 1s;
  }
}

const std::string kHost = "device.local.";

void announce(Sim& sim) { sim.deliver(response(announcement("device", kHost, {169, 254, 7, 7}))); }

// The device answers maintenance queries or not; either way the queries come at 80-97 % of the
// TTL, and a device that stays silent is asked for again once its SRV ran out, and removed 8 s
// later.
// A device announced at `arrival`, running for 130 s; when `answers`, it answers the maintenance
// queries for its SRV and address. Returns the IPv4 SRV queries' times after arrival.
std::vector<Duration> run_maintenance(Sim& sim, bool answers, TimePoint* arrival) {
  sim.resolve_added = every_instance;  // only what a client resolved is maintained
  sim.browse();
  sim.run_for(500ms);
  *arrival = sim.now();
  announce(sim);
  if (answers) {  // each record asked for is answered
    sim.add(Device()
                .answer({{instance_name("device"), kSrv}}, {srv("device", kHost)})
                .answer({{kHost, kA}}, {a(kHost, {169, 254, 7, 7})}));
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

TEST(Maintenance, SilentDeviceIsQueriedAtEightyToNinetyFivePercentThenRemovedAfterExpiry) {
  Sim sim;
  TimePoint arrival;
  const auto at = run_maintenance(sim, false, &arrival);
  ASSERT_EQ(at.size(), 4u + 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Duration low = 96s + 6s * static_cast<int>(i) - 100ms;  // 80 % + 5 % steps
    EXPECT_GE(at[i], low) << i;
    EXPECT_LE(at[i], low + 2400ms + 100ms) << i;  // + up to 2 %
  }
  const Duration tries[] = {121s, 122s, 123s, 124500ms, 126500ms};  // after it ran out at 120 s
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    EXPECT_EQ(at[4 + i], tries[i]) << i;
  }
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].at - arrival, 128s);
}

// A microphone whose SRV and address (TTL 20 s) ran out with every refresh answer lost: what the
// questions asked again after that (one packet for both records each time) and what else happens
// in those seconds make of it. Any answer keeps it as it is (no event); a goodbye still ends it 1 s
// later; other hosts' queries left unanswered (§10.5) shorten nothing, and before it ran out they
// end it at its expiry, unasked again, as ever.
TEST(Maintenance, RecordThatRanOutUnansweredIsAskedAgainBeforeItsInstanceGoes) {
  const std::string host = "mic.local.";
  const std::vector<wire::ResourceRecord> records = {
      ptr("mic"), srv("mic", host, 80, 20), txt("mic", {"mac=1"}), a(host, {169, 254, 7, 7}, 20)};
  const IpAddress other_querier = IpAddress::v4({169, 254, 9, 9});
  struct Case {
    const char* what;
    int answered_try;                 // 1-based; 0: none
    std::optional<Duration> goodbye;  // after it ran out
    std::vector<Duration>
        others_ask;  // another host asks for the SRV, unanswered (after it ran out)
    std::optional<Duration> removed;  // after it ran out; unset: kept
    std::vector<Duration> asked;      // query packets asking for the SRV or address since
  };
  const std::vector<Duration> every_try = {1s, 2s, 3s, 4500ms, 6500ms};
  const Case cases[] = {
      {"answered at the 1st try", 1, {}, {}, {}, {1s}},
      {"answered at the 3rd try", 3, {}, {}, {}, {1s, 2s, 3s}},
      {"answered at the last try", 5, {}, {}, {}, every_try},
      {"nothing answered", 0, {}, {}, 8s, every_try},
      {"goodbye after the 2nd try", 0, 2500ms, {}, 3500ms, {1s, 2s, 3s}},
      {"others' queries unanswered meanwhile", 0, {}, {1500ms, 2500ms}, 8s, every_try},
      {"others' queries unanswered before", 0, {}, {-6s, -5s}, 0s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim;
    sim.resolve_added = every_instance;
    sim.browse();
    sim.run_for(500ms);
    sim.deliver(response(records));  // then every answer is lost
    const TimePoint ran_out = sim.now() + 20s;
    int tries = 0;
    sim.on_sent = [&](const Sent& s) {
      if (s.at >= ran_out && s.asks(instance_name("mic"), kSrv) && ++tries == c.answered_try) {
        sim.deliver_at(s.at + 30ms, response({records[1], records[3]}));
      }
    };
    for (Duration d : c.others_ask) {
      sim.deliver_at(ran_out + d, query(instance_name("mic"), kSrv), 1, other_querier);
    }
    if (c.goodbye) {
      sim.deliver_at(ran_out + *c.goodbye, response({srv("mic", host, 80, 0)}));
    }
    sim.run_until(ran_out + 10s);

    std::vector<Duration> asked;
    for (const Sent& s : sim.sent) {
      if (s.at >= ran_out && (s.asks(instance_name("mic"), kSrv) || s.asks(host, kA))) {
        asked.push_back(s.at - ran_out);
        EXPECT_TRUE(s.asks(host, kA)) << (s.at - ran_out) / 1ms;  // the address in the same one
      }
    }
    EXPECT_EQ(asked, c.asked);
    const auto removed = sim.events_of(EventKind::removed);
    if (c.removed) {
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].at - ran_out, *c.removed);
    } else {
      EXPECT_TRUE(removed.empty());
      EXPECT_TRUE(sim.resolve_now("mic"));
    }
    EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
    EXPECT_TRUE(sim.events_of(EventKind::updated).empty());
  }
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

// A flood of new names (instances that never complete, with goodbyes among them) takes the room
// of records nobody needs and of other incomplete instances, never of a listed microphone; once
// it ends, a new microphone is found.
TEST(Maintenance, FloodNeverPushesOutListedDevices) {
  discovery::core::QuerierConfig config;
  config.cache_bytes = kSmallCache;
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
    ASSERT_LE(sim.querier().stats().cache_bytes, kSmallCache);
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

// A complete microphone that comes while a flood of new names, still incomplete, fills the cache
// keeps its records until its add is taken, however long the listener is busy: an instance the
// client wants ranks, once complete, as a listed one, never as another maker's service that no
// client resolves (the first records a full cache gives up).
TEST(Maintenance, ANewMicrophoneKeepsItsRecordsUntilItsAddIsTakenInAFlood) {
  discovery::core::QuerierConfig config;
  config.cache_bytes = kSmallCache;
  Sim sim(config);
  sim.resolve_added = microphone;
  sim.resolve_from_event = true;
  sim.browse();
  auto flood = [&sim](int from, int to) {
    for (int i = from; i < to; ++i) {
      sim.deliver(response({ptr(numbered("mic-flood-", i))}));
      ASSERT_LE(sim.querier().stats().cache_bytes, kSmallCache);
    }
  };
  flood(0, 100);
  sim.poll_events = false;  // the listener is busy with earlier events
  sim.deliver(response(announcement("mic-new", "m-new.local.", address_of(150))));
  flood(100, 400);
  sim.poll_events = true;
  sim.drain();
  const auto added = sim.events_of(EventKind::added);
  const auto found = std::find_if(added.begin(), added.end(), [](const Seen& e) {
    return e.event.name == instance_name("mic-new");
  });
  ASSERT_NE(found, added.end());
  EXPECT_TRUE(found->event.record);
}

}  // namespace
}  // namespace kdtest
