// One-shot queries: port 5353 could not be bound for a family; the PTR is polled there and answers
// come by unicast.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::Family;

// Port 5353 could not be had for these families.
discovery::core::QuerierConfig one_shot(bool v4, bool v6) {
  discovery::core::QuerierConfig config;
  config.one_shot_v4 = v4;
  config.one_shot_v6 = v6;
  return config;
}

// A device that answers only polls over IPv4, 20 ms later, with its records and short TTLs.
Device polled_device() {
  Device d;
  d.family = Family::v4;
  d.delay = 20ms;
  d.answer({{kType, kPtr}}, legacy_records("device"));
  return d;
}

// Polls back off like browse queries (1 s, doubling), but only up to every 32 s: two missed in a
// row are what removes a device heard only through them.
TEST(OneShot, PollsBackOffAndRemoveAfterTwoMissedPolls) {
  Sim sim(one_shot(true, true));
  sim.browse();
  Device& device = sim.add(polled_device());
  sim.run_for(5min);
  const auto polls = sim.queries_for(kType, kPtr);
  std::vector<TimePoint> v4_polls;
  for (const Sent* s : polls) {
    if (s->transmit.family == Family::v4) {
      v4_polls.push_back(s->at);
      EXPECT_TRUE(s->message.answers.empty());  // no known answers in one-shot queries
    }
  }
  ASSERT_GE(v4_polls.size(), 10u);
  Duration expected = 1s;
  for (std::size_t i = 1; i < v4_polls.size(); ++i) {
    EXPECT_EQ(v4_polls[i] - v4_polls[i - 1], expected) << "poll " << i;
    expected = std::min<Duration>(expected * 2, 32s);
  }
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  sim.drain();
  ASSERT_TRUE(sim.resolved[id]);

  device.on = false;
  sim.run_for(3min);
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  const TimePoint last_answer = device.answers[0].last_answered;
  EXPECT_GT(removed[0].at - last_answer, 64s);  // two polls in a row went unanswered
  EXPECT_LE(removed[0].at - last_answer, 97s);
}

TEST(OneShot, OneLostAnswerIsNotARemoval) {
  Sim sim(one_shot(true, true));
  sim.browse();
  int poll = 0;
  // The device answers every poll, and the network loses the answer to the third: a lost packet,
  // which no scripted device describes.
  sim.on_sent = [&](const Sent& s) {
    if (s.asks(kType, kPtr) && s.transmit.family == Family::v4 && ++poll != 3) {
      sim.deliver_at(s.at + 20ms, response(legacy_records("device")));
    }
  };
  sim.run_for(80s);
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
}

// A responder that answers the poll with the PTR alone: the SRV, TXT and address learnt once
// outlive their lifetime and are asked for again; the instance stays.
TEST(OneShot, ExpiredRecordsOfAPolledInstanceAreAskedForAgain) {
  Sim sim(one_shot(true, true));
  sim.resolve_added = every_instance;  // asked for again only when a client wants it
  sim.browse();
  int answers = 0;
  // Its answer to the polls changes after the first, and it answers a poll or a question about
  // its records, never both: hand-written.
  sim.on_sent = [&](const Sent& s) {
    if (s.transmit.family != Family::v4) {
      return;
    }
    if (s.asks(kType, kPtr)) {
      sim.deliver_at(s.at + 20ms, response(answers++ == 0 ? legacy_records("device")
                                                          : std::vector{ptr("device", 10)}));
    } else if (s.asks(instance_name("device"), kSrv) || s.asks("d.local.", kA)) {
      sim.deliver_at(s.at + 20ms, response(legacy_records("device", false)));
    }
  };
  sim.run_for(120s);
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  EXPECT_TRUE(sim.events_of(EventKind::updated).empty());
  EXPECT_FALSE(sim.queries_for(instance_name("device"), kSrv).empty());
}

// A resolve that comes exactly when the poll that counts the second miss is due: the removal that
// poll produces is delivered, not lost.
TEST(OneShot, ResolveAtThePollKeepsTheRemovalItProduces) {
  Sim sim(one_shot(true, true));
  sim.browse();
  Device& device = sim.add(polled_device());
  sim.run_for(20s);
  ASSERT_EQ(sim.events_of(EventKind::added).size(), 1u);
  device.on = false;
  // Two polls go unanswered (the second counts the first miss); stop just before the third.
  std::optional<TimePoint> poll;
  for (int polls = 0; polls < 2;) {
    poll = sim.querier().next_wakeup();
    ASSERT_TRUE(poll);
    const std::size_t before = sim.queries_for(kType, kPtr).size();
    sim.run_until(*poll);
    if (sim.queries_for(kType, kPtr).size() > before) ++polls;
  }
  poll = sim.querier().next_wakeup();
  ASSERT_TRUE(poll);
  ASSERT_EQ(*poll - sim.now(), 32s);
  // Another listener resolves at that very moment: the poll it sends counts the second miss.
  const std::size_t polls_before = sim.queries_for(kType, kPtr).size();
  sim.querier().start_resolve(kType, instance_name("other"), *poll);
  sim.drain();
  ASSERT_GT(sim.queries_for(kType, kPtr).size(), polls_before);
  sim.run_for(100ms);
  EXPECT_EQ(sim.events_of(EventKind::removed).size(), 1u);
}

// Port 5353 held for one family only: that family polls, the other goes on querying continuously.
// A device heard on both stays listed when the polls go unanswered; one heard only through the
// polls goes after two missed polls.
TEST(OneShot, OnlyTheFamilyWithoutThePortIsPolled) {
  for (const Family polled : {Family::v4, Family::v6}) {
    SCOPED_TRACE(polled == Family::v4 ? "IPv4 polled" : "IPv6 polled");
    const Family continuous = polled == Family::v4 ? Family::v6 : Family::v4;
    const IpAddress polled_peer = polled == Family::v4 ? peer_v4() : peer_v6();
    const IpAddress continuous_peer = polled == Family::v4 ? peer_v6() : peer_v4();
    Sim sim(one_shot(polled == Family::v4, polled == Family::v6));
    sim.browse();
    // "both" answers on both families (the same records, with short TTLs and no cache-flush bit
    // in answers to polls); "polled" answers polls only.
    const auto both_records = [](std::uint32_t ttl) {
      const bool flush = ttl > 10;
      return std::vector{ptr("both", ttl), srv("both", "b.local.", 80, std::min(ttl, 120u), flush),
                         txt("both", {"mac=2"}, ttl, flush),
                         a("b.local.", {169, 254, 8, 8}, std::min(ttl, 120u), flush)};
    };
    const auto on = [](Family family, IpAddress source, Duration delay) {
      Device d;
      d.family = family;
      d.source = source;
      d.delay = delay;
      return d;
    };
    Device& both_polled =
        sim.add(on(polled, polled_peer, 20ms).answer({{kType, kPtr}}, both_records(10)));
    Device& polled_only =
        sim.add(on(polled, polled_peer, 30ms).answer({{kType, kPtr}}, legacy_records("polled")));
    sim.add(on(continuous, continuous_peer, 20ms)
                .answer({{kType, kPtr}, {instance_name("both"), kSrv}, {"b.local.", kA}},
                        both_records(4500)));
    sim.run_for(60s);
    std::vector<TimePoint> polls;
    std::vector<TimePoint> queries;
    for (const Sent* s : sim.queries_for(kType, kPtr)) {
      if (s->transmit.family == polled) {
        polls.push_back(s->at);
        EXPECT_TRUE(s->message.answers.empty());  // no known answers in one-shot queries
      } else {
        queries.push_back(s->at);
        if (queries.size() > 1) {  // the device answered the first: its PTR is a known answer
          EXPECT_EQ(s->message.answers.size(), 1u);
        }
      }
    }
    ASSERT_GE(polls.size(), 6u);
    for (std::size_t i = 2; i < polls.size(); ++i) {
      EXPECT_EQ(polls[i] - polls[i - 1], 2 * (polls[i - 1] - polls[i - 2]));
    }
    ASSERT_GE(queries.size(), 5u);
    EXPECT_GE(queries[1] - queries[0], 1s);
    for (std::size_t i = 2; i < queries.size(); ++i) {
      EXPECT_GE(queries[i] - queries[i - 1], 2 * (queries[i - 1] - queries[i - 2]));
    }
    EXPECT_EQ(sim.events_of(EventKind::added).size(), 2u);
    EXPECT_TRUE(sim.events_of(EventKind::updated).empty());

    both_polled.on = polled_only.on = false;
    const TimePoint silence = sim.now();
    sim.run_for(300s);
    const auto removed = sim.events_of(EventKind::removed);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].event.name, instance_name("polled"));
    EXPECT_LE(removed[0].at - silence, 97s);
    const auto both = sim.resolve_now("both");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->addresses, std::vector<std::string>{"169.254.8.8"});
  }
}

// IPv4 polled, IPv6 continuous. The device stops answering over IPv6 but still answers over IPv4,
// its polls with the PTR alone: the records it gave over IPv6 are asked for again over IPv4 as
// they run out, and it stays listed without flapping.
TEST(OneShot, DeviceHeardOnlyThroughThePollsAfterItsOtherFamilyWentQuiet) {
  Sim sim(one_shot(true, false));
  sim.resolve_added = every_instance;
  sim.browse();
  Device over_v6;
  over_v6.family = Family::v6;
  over_v6.source = peer_v6();
  over_v6.delay = 20ms;
  over_v6.answer({{kType, kPtr}}, announcement("device", "d.local.", {169, 254, 7, 7}));
  Device& v6 = sim.add(over_v6);
  // Over IPv4 it answers polls with its PTR alone, and questions about its other records.
  Device over_v4;
  over_v4.family = Family::v4;
  over_v4.delay = 20ms;
  over_v4.answer({{kType, kPtr}}, {ptr("device", 10)})
      .answer({{instance_name("device"), kSrv}, {instance_name("device"), kTxt}, {"d.local.", kA}},
              legacy_records("device", false));
  sim.add(over_v4);
  sim.run_for(30s);
  ASSERT_EQ(sim.events_of(EventKind::added).size(), 1u);
  v6.on = false;
  sim.run_for(600s);
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  EXPECT_TRUE(sim.resolve_now());
}

}  // namespace
}  // namespace kdtest
