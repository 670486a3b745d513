// Resolution: at once from the cache, otherwise one query for what is missing, and a time-out
// that counts from when the instance first appeared.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/core/query_builder.hpp"
#include "sim.hpp"

namespace kdtest {
namespace {

const std::string kHost = "device.local.";

TEST(Resolve, CompleteRecordAnswersAtOnceWithoutAPacket) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  sim.deliver(response(announcement("device", kHost, {169, 254, 7, 7})));
  sim.sent.clear();
  const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  auto result = sim.querier().poll_resolve();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, id);
  ASSERT_TRUE(result->info);
  EXPECT_EQ(result->info->server, kHost);
  EXPECT_FALSE(sim.querier().poll_transmit());
}

TEST(Resolve, QueriesOnlyWhatIsMissingAndAnswersWhenItArrives) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  sim.deliver(response({ptr("device"), srv("device", kHost), txt("device", {"mac=1"})}));
  sim.sent.clear();
  sim.add(Device().answer({{kHost, kA}}, {a(kHost, {169, 254, 7, 7})})).delay = 50ms;
  const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  sim.run_for(1s);
  ASSERT_TRUE(sim.resolved.count(id));
  ASSERT_TRUE(sim.resolved[id]);
  EXPECT_EQ(sim.resolved[id]->addresses, std::vector<std::string>{"169.254.7.7"});
  ASSERT_FALSE(sim.sent.empty());
  const Sent& first = sim.sent.front();
  EXPECT_TRUE(first.asks(kHost, kA));
  EXPECT_TRUE(first.asks(kHost, kAaaa));
  EXPECT_FALSE(first.asks(instance_name("device"), kSrv));
  EXPECT_FALSE(first.asks(instance_name("device"), kTxt));
  EXPECT_LE(sim.resolved_at[id] - first.at, 100ms);
}

TEST(Resolve, GivesUpThreeSecondsAfterThePtrArrivedNotAfterTheAsk) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  const TimePoint appeared = sim.now();
  sim.deliver(response({ptr("device")}));
  sim.run_for(2s);
  // It has been asking for the SRV and TXT since the PTR came, with back-off.
  const auto asked = sim.queries_for(instance_name("device"), kSrv);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_LE(asked.front()->at - appeared, 120ms);
  EXPECT_TRUE(asked.front()->asks(instance_name("device"), kTxt));
  const auto id = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  sim.run_for(5s);
  ASSERT_TRUE(sim.resolved.count(id));
  EXPECT_FALSE(sim.resolved[id]);
  EXPECT_GE(sim.resolved_at[id] - appeared, 3s);
  EXPECT_LE(sim.resolved_at[id] - appeared, 3s + 10ms);
  // Asking again with nothing new learnt: nothing, at once.
  const auto again = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  sim.drain();
  ASSERT_TRUE(sim.resolved.count(again));
  EXPECT_FALSE(sim.resolved[again]);
  // Something new was learnt: a fresh attempt, which completes.
  sim.deliver(response({srv("device", kHost), txt("device", {"mac=1"})}));
  const auto third = sim.querier().start_resolve(kType, instance_name("device"), sim.now());
  sim.drain();
  EXPECT_FALSE(sim.resolved.count(third));
  sim.deliver(response({a(kHost, {169, 254, 7, 7})}));
  ASSERT_TRUE(sim.resolved.count(third));
  EXPECT_TRUE(sim.resolved[third]);
}

TEST(Resolve, ManyUnresolvableInstancesGiveUpTogether) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  const TimePoint appeared = sim.now();
  std::vector<wire::ResourceRecord> batch;
  for (int i = 0; i < 300; ++i) {
    batch.push_back(ptr(numbered("broken-", i)));
    if (batch.size() == 50) {
      sim.deliver(response(batch));
      batch.clear();
    }
  }
  // Their adds are held back until their attempts give up, all together; then the listener, one
  // event at a time, resolves each and gets nothing at once.
  sim.run_until(appeared + 3s);
  ASSERT_EQ(sim.events.size(), 300u);
  for (const auto& seen : sim.events) {
    EXPECT_EQ(seen.at, appeared + 3s);
    EXPECT_TRUE(seen.event.answers_nothing);
    const auto id = sim.querier().start_resolve(kType, seen.event.name, sim.now());
    sim.drain();
    ASSERT_TRUE(sim.resolved.count(id));
    EXPECT_FALSE(sim.resolved[id]);
  }
}

TEST(Resolve, UnknownInstanceIsAskedForAtOnce) {
  Sim sim;
  sim.browse();
  sim.add(Device().answer(
              {{instance_name("stranger"), kSrv}},
              {srv("stranger", kHost), txt("stranger", {"x=1"}), a(kHost, {169, 254, 7, 7})}))
      .delay = 20ms;
  const auto id = sim.querier().start_resolve(kType, instance_name("stranger"), sim.now());
  sim.drain();
  ASSERT_FALSE(sim.sent.empty());
  EXPECT_EQ(sim.sent.front().at, sim.start());
  sim.run_for(500ms);
  ASSERT_TRUE(sim.resolved.count(id));
  EXPECT_TRUE(sim.resolved[id]);
  EXPECT_TRUE(sim.events.empty());  // resolving is not browsing
}

// An add handed out without a record tells the listener that its resolve answers nothing at once;
// a resolve made then does so, and never starts a new attempt to wait on. Something learnt after
// the attempt gave up, before the add was taken, starts that attempt at once, and the add waits
// for it as a resolve would.
TEST(Resolve, AnAddWithoutARecordMeansItsResolveAnswersNothingAtOnce) {
  struct Row {
    const char* what;
    bool srv_after_giving_up;  // at 3.5 s, before the add is taken
    bool address_at_4s;
    bool record;
    Duration at;  // when the add is taken, from the PTR
  };
  const Row rows[] = {
      {"nothing learnt after it gave up", false, false, false, 3500ms},
      {"its SRV after it gave up, then its address", true, true, true, 4s},
      {"its SRV after it gave up, never its address", true, false, false, 6500ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sim sim;
    sim.resolve_added = every_instance;
    sim.resolve_from_event = true;
    sim.browse();
    sim.run_for(1s);
    const TimePoint t0 = sim.now();
    sim.poll_events = false;  // the listener is busy: the add waits in the querier
    sim.deliver(response({ptr("late")}));
    sim.run_until(t0 + 3500ms);
    if (row.srv_after_giving_up) {
      sim.deliver(response({srv("late", kHost), txt("late", {"mac=1"})}));
    }
    if (row.address_at_4s) {
      sim.deliver_at(t0 + 4s, response({a(kHost, {169, 254, 7, 7})}));
    }
    sim.poll_events = true;
    for (TimePoint t = sim.now(); t <= t0 + 10s; t += 100ms) {
      sim.run_until(t);
      sim.drain();
      for (const Seen& seen : sim.events) {
        if (!seen.event.answers_nothing || seen.at != sim.now()) continue;
        const auto id = sim.querier().start_resolve(kType, seen.event.name, sim.now());
        sim.drain();
        ASSERT_TRUE(sim.resolved.count(id)) << "the resolve waits";
        EXPECT_FALSE(sim.resolved[id]);
      }
    }
    ASSERT_EQ(sim.events.size(), 1u);
    EXPECT_EQ(sim.events[0].event.kind, EventKind::added);
    EXPECT_EQ(sim.events[0].event.record.has_value(), row.record);
    EXPECT_EQ(sim.events[0].event.answers_nothing, !row.record);
    EXPECT_EQ(sim.events[0].at - t0, row.at);
  }
}

TEST(Resolve, InstanceCompletingAfterTheListenerGaveUpIsUpdated) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  sim.deliver(response({ptr("late")}));
  EXPECT_TRUE(sim.events.empty());  // held back while a resolve would wait
  sim.run_for(4s);
  ASSERT_EQ(sim.events.size(), 1u);
  EXPECT_TRUE(sim.events[0].event.answers_nothing);  // it gave up: the listener gets nothing
  sim.deliver(response({srv("late", kHost), txt("late", {"mac=1"}), a(kHost, {169, 254, 7, 7})}));
  EXPECT_EQ(sim.events_of(EventKind::updated).size(), 1u);
}

TEST(Resolve, CancelledResolveGivesNoResult) {
  Sim sim;
  sim.browse();
  const auto id = sim.querier().start_resolve(kType, instance_name("nobody"), sim.now());
  sim.querier().cancel_resolve(id);
  sim.run_for(5s);
  EXPECT_FALSE(sim.resolved.count(id));
  EXPECT_EQ(sim.querier().stats().instances, 0u);
}

TEST(Resolve, InstanceFirstResolvedThenBrowsedReportsTheBrowsedType) {
  Sim sim;
  sim.browse();
  sim.querier().start_resolve("_HTTP._tcp.local", instance_name("device"), sim.now());
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 7})));
  ASSERT_EQ(sim.events.size(), 1u);
  EXPECT_EQ(sim.events[0].event.type, kType);
}

TEST(Resolve, InstanceLabelWithDotsResolvesByItsEventName) {
  Sim sim;
  sim.browse();
  wire::Name instance;
  instance.append_label("Room.2 mic");
  instance.append(wire::Name::dotted(kType));
  auto records = announcement("x", "h.local.", {169, 254, 7, 7});
  std::get<wire::PtrData>(records[0].data).target = instance;
  records[1].name = instance;
  records[2].name = instance;
  sim.deliver(response(records));
  ASSERT_EQ(sim.events.size(), 1u);
  EXPECT_EQ(sim.events[0].event.name, "Room.2 mic._http._tcp.local.");
  const auto id = sim.querier().start_resolve(kType, sim.events[0].event.name, sim.now());
  sim.drain();
  ASSERT_TRUE(sim.resolved[id]);
  EXPECT_EQ(sim.resolved[id]->name, "Room.2 mic._http._tcp.local.");
}

// A responder that answers a burst in small packets, most PTRs without their SRV/TXT/A, and whose
// answers to the instance's own questions are lost for a while: the instance is asked for again
// and again (never with its PTR as a known answer) until it completes, and the listener is told.
TEST(Resolve, IncompleteInstanceKeepsBeingAskedUntilItCompletes) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  Device& device = sim.add(
      Device().answer({{instance_name("late"), kSrv}},
                      {srv("late", kHost), txt("late", {"mac=1"}), a(kHost, {169, 254, 7, 7})}));
  device.on = false;  // its answers are lost for a while
  const TimePoint appeared = sim.now();
  sim.deliver(response({ptr("late")}));
  const auto id = sim.querier().start_resolve(kType, instance_name("late"), sim.now());
  sim.run_for(3min);
  ASSERT_TRUE(sim.resolved.count(id));
  EXPECT_FALSE(sim.resolved[id]);  // the listener's resolve gave up after 3 s

  // Asked again after the attempt, at intervals of at least 1 s that at least double (§5.2).
  std::vector<TimePoint> asked;
  for (const Sent* s : sim.queries_for(instance_name("late"), kSrv)) {
    if (s->transmit.family == discovery::core::Family::v4 && s->at > appeared + 3s) {
      asked.push_back(s->at);
    }
  }
  ASSERT_GE(asked.size(), 4u);
  Duration previous{};
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const Duration interval = asked[i] - asked[i - 1];
    EXPECT_GE(interval, 1s);
    EXPECT_GE(interval, 2 * previous) << "query " << i;
    previous = interval;
  }
  // Its PTR is never listed as a known answer while it is incomplete.
  for (const Sent* s : sim.queries_for(kType, kPtr)) {
    EXPECT_TRUE(s->message.answers.empty());
  }

  device.on = true;
  sim.run_for(130s);  // past the next query, 128 s after the one before
  const auto updated = sim.events_of(EventKind::updated);
  ASSERT_EQ(updated.size(), 1u);  // the add found nothing: the listener resolves again
  ASSERT_TRUE(sim.resolve_now("late"));
  const std::size_t queries = sim.queries_for(instance_name("late"), kSrv).size();
  sim.run_for(30s);  // well before the SRV's own maintenance query at 80 % of 120 s
  EXPECT_EQ(sim.queries_for(instance_name("late"), kSrv).size(), queries);  // complete: no more
  // Now complete, its PTR is a known answer again (in the next browse query, at 511 s).
  sim.run_for(3min);
  EXPECT_FALSE(sim.queries_for(kType, kPtr).back()->message.answers.empty());
}

// The back-off the README gives: the missing records are asked for 20-120 ms after the PTR came,
// again 1 s later, then at intervals that double (§5.2).
TEST(Resolve, MissingRecordsAreAskedAfterASecondThenDoubling) {
  Sim sim;
  sim.browse();
  sim.run_for(1s);
  const TimePoint appeared = sim.now();
  sim.deliver(response({ptr("late")}));
  sim.resolve_now("late");  // a client wants it: it is asked for past the first attempt
  sim.run_for(40s);
  std::vector<TimePoint> asked;
  for (const Sent* s : sim.queries_for(instance_name("late"), kSrv)) {
    if (s->transmit.family == discovery::core::Family::v4) asked.push_back(s->at);
  }
  ASSERT_GE(asked.size(), 5u);
  EXPECT_GE(asked[0] - appeared, 20ms);
  EXPECT_LE(asked[0] - appeared, 120ms);
  Duration expected = 1s;
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(asked[i] - asked[i - 1], expected) << "query " << i;
    expected *= 2;
  }
}

// RFC 6762 §5.2 as a property of resolution: for an instance that a client wants and that never
// completes, whatever part of it is missing, the first two queries about it are at least 1 s
// apart, each interval at least doubles the one before, and the first hour holds at most 15.
TEST(Resolve, RetriesKeepTheRfcIntervals) {
  const std::vector<wire::ResourceRecord> shapes[] = {
      {ptr("late")},                                // its SRV and TXT are asked for
      {ptr("late"), srv("late", kHost, 80, 7200)},  // ... its TXT and the host's addresses
      {ptr("late"), txt("late", {"mac=1"}, 7200)},  // ... its SRV
  };
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    for (std::size_t shape = 0; shape < std::size(shapes); ++shape) {
      discovery::core::QuerierConfig config;
      config.seed = seed;
      Sim sim(config);
      sim.resolve_added = every_instance;
      sim.browse();
      sim.run_for(1s);
      sim.deliver(response(shapes[shape]));
      sim.run_for(1h);
      std::vector<TimePoint> asked;
      for (const Sent& s : sim.sent) {
        const bool about_it = std::any_of(s.message.questions.begin(), s.message.questions.end(),
                                          [](const wire::Question& q) {
                                            const std::string name = q.name.to_dotted();
                                            return name == instance_name("late") || name == kHost;
                                          });
        if (about_it && s.transmit.family == discovery::core::Family::v4) {
          asked.push_back(s.at);
        }
      }
      const std::string what = "seed " + std::to_string(seed) + ", shape " + std::to_string(shape);
      ASSERT_GE(asked.size(), 3u) << what;
      EXPECT_LE(asked.size(), 15u) << what;
      EXPECT_GE(asked[1] - asked[0], 1s) << what;
      for (std::size_t i = 2; i < asked.size(); ++i) {
        EXPECT_GE(asked[i] - asked[i - 1], 2 * (asked[i - 1] - asked[i - 2]))
            << what << ", query " << i;
      }
    }
  }
}

// Very simple responders that do not announce: one looks only at a query's first question, one
// answers only queries of one question, and neither adds any record to its answer. Three of
// them, found by the browse query alone, are complete within 5 s: once such a device is heard
// from and its records still miss, each question goes in a packet of its own. The packets stay
// within the resolution rounds: at most one round every 0.5 s, of a bounded number of packets.
TEST(Resolve, SimpleRespondersAreCompleteWithinFiveSeconds) {
  for (const auto simple : {Device::Simple::first_question, Device::Simple::one_question_queries}) {
    const char* what =
        simple == Device::Simple::first_question ? "first question only" : "one question only";
    Sim sim;
    sim.resolve_added = every_instance;
    for (int i = 1; i <= 3; ++i) {
      const std::string label = numbered("mic", i);
      Device d = Device::answering_all(announcement(label, numbered("mic", i, ".local."),
                                                    {169, 254, 7, static_cast<std::uint8_t>(i)}));
      d.simple = simple;
      d.source = IpAddress::v4({169, 254, 7, static_cast<std::uint8_t>(i)});
      sim.add(d);
    }
    sim.browse();
    sim.run_for(5s);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(sim.resolve_now(numbered("mic", i))) << what << ": mic" << i;
    }
    std::vector<TimePoint> rounds;
    for (const Sent& s : sim.sent) {
      const auto& qs = s.message.questions;
      if (s.transmit.family != discovery::core::Family::v4 ||
          std::all_of(qs.begin(), qs.end(),
                      [](const wire::Question& q) { return q.type == kPtr; })) {
        continue;  // the browse queries
      }
      if (rounds.empty() || rounds.back() != s.at) {
        EXPECT_TRUE(rounds.empty() || s.at - rounds.back() >= 500ms) << what;
        rounds.push_back(s.at);
      }
    }
    for (TimePoint round : rounds) {
      const auto packets = std::count_if(sim.sent.begin(), sim.sent.end(), [&](const Sent& s) {
        return s.at == round && s.transmit.family == discovery::core::Family::v4;
      });
      EXPECT_LE(static_cast<std::size_t>(packets), discovery::core::kMaxAlonePackets + 1) << what;
    }
  }
}

// Questions about an instance go only to the links that hold its PTR: on another link it is not
// there, or another device of the same name is. Both its resolution questions and the refresh of
// its records (here a copy of its SRV and address that came on eth1 without a PTR).
TEST(Resolve, QuestionsAboutAnInstanceGoWhereItsPtrIs) {
  Sim sim({}, {eth0(), eth1()});
  sim.browse();
  sim.run_for(1s);
  sim.deliver(response({ptr("device"), txt("device", {"mac=1"})}), 1, peer_v4());
  sim.deliver(response({srv("device", "device.local."), a("device.local.", {169, 254, 7, 7})}), 2,
              IpAddress::v4({198, 51, 100, 7}));
  sim.run_for(3min);
  const auto srv_questions = sim.queries_for(instance_name("device"), kSrv);
  ASSERT_FALSE(srv_questions.empty());
  const auto address_questions = sim.queries_for("device.local.", kA);
  for (const auto* questions : {&srv_questions, &address_questions}) {
    for (const Sent* s : *questions) {
      EXPECT_EQ(s->transmit.interface, 1u);
    }
  }
}

}  // namespace
}  // namespace kdtest
