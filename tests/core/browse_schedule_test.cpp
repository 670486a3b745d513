// When the querier asks, and what its queries carry.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

std::vector<const Sent*> browse_queries(
    const Sim& sim, std::uint32_t interface = 1,
    discovery::core::Family family = discovery::core::Family::v4) {
  std::vector<const Sent*> out;
  for (const Sent* s : sim.queries_for(kType, kPtr)) {
    if (s->transmit.interface == interface && s->transmit.family == family) {
      out.push_back(s);
    }
  }
  return out;
}

TEST(QuerySchedule, FirstQueryComesTwentyToOneHundredTwentyMsAfterBrowse) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    discovery::core::QuerierConfig config;
    config.seed = seed;
    Sim sim(config);
    sim.browse();
    sim.run_for(300ms);
    const auto queries = browse_queries(sim);
    ASSERT_EQ(queries.size(), 1u) << "seed " << seed;
    const Duration delay = queries[0]->at - sim.start();
    EXPECT_GE(delay, 20ms);
    EXPECT_LE(delay, 120ms);
    EXPECT_TRUE(queries[0]->message.answers.empty());
    EXPECT_FALSE(queries[0]->message.header.is_response());
    EXPECT_EQ(queries[0]->transmit.destination, std::nullopt);  // to the group
    EXPECT_EQ(queries[0]->transmit.destination_port, 5353);
  }
}

TEST(QuerySchedule, IntervalsDoubleFromOneSecondAndStopAtOneHour) {
  Sim sim;
  sim.browse();
  sim.run_for(5h);
  const auto queries = browse_queries(sim);
  ASSERT_GE(queries.size(), 14u);
  Duration expected = 1s;
  for (std::size_t i = 1; i < queries.size(); ++i) {
    const Duration interval = queries[i]->at - queries[i - 1]->at;
    EXPECT_EQ(interval, expected) << "interval " << i;
    expected = std::min<Duration>(expected * 2, 1h);
  }
  EXPECT_EQ(queries.back()->at - queries[queries.size() - 2]->at, 1h);
}

TEST(QuerySchedule, OnePacketPerInterfaceAndUsableFamily) {
  Interface v4_only = eth1();
  v4_only.has_v6 = false;
  Interface none = eth1();
  none.index = 3;
  none.has_v4 = none.has_v6 = false;
  Sim sim({}, {eth0(), v4_only, none});
  sim.browse();
  sim.run_for(500ms);
  std::vector<std::pair<std::uint32_t, discovery::core::Family>> sent;
  for (const Sent& s : sim.sent) {
    sent.emplace_back(s.transmit.interface, s.transmit.family);
  }
  using discovery::core::Family;
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, Family>>{
                      {1, Family::v4}, {1, Family::v6}, {2, Family::v4}}));
}

TEST(QuerySchedule, QuestionsDueWithinAHundredMsShareOnePacket) {
  Sim sim;
  sim.browse(kType);
  sim.browse("_printer._tcp.local.");
  sim.run_for(3s);
  const auto queries = browse_queries(sim);
  ASSERT_FALSE(queries.empty());
  for (const Sent* s : queries) {
    EXPECT_TRUE(s->asks("_printer._tcp.local.", kPtr));
    EXPECT_EQ(s->message.questions.size(), 2u);
  }
}

// A resolved device whose PTR has this TTL (its other records live long enough not to matter).
std::vector<wire::ResourceRecord> resolved_device(const std::string& label, std::uint32_t ptr_ttl) {
  const std::string host = label + ".local.";
  return {ptr(label, ptr_ttl), srv(label, host, 80, 4500), txt(label, {"mac=1"}),
          a(host, {169, 254, 7, 7}, 4500)};
}

TEST(QuerySchedule, KnownAnswersListedOnlyWhileOverHalfTheirTtl) {
  Sim sim;
  sim.browse();
  sim.run_for(500ms);
  const TimePoint arrival = sim.now();
  std::vector<wire::ResourceRecord> records;
  for (const auto& [label, ttl] : {std::pair{"one", 100}, {"two", 100}, {"three", 4500}}) {
    const auto device = resolved_device(label, ttl);
    records.insert(records.end(), device.begin(), device.end());
  }
  sim.deliver(response(records));
  sim.run_for(200s);
  int with = 0;
  int without = 0;
  for (const Sent* s : browse_queries(sim)) {
    if (s->at < arrival) {
      continue;
    }
    const auto& known = s->message.answers;
    const bool long_lived_listed =
        std::any_of(known.begin(), known.end(), [](const wire::ResourceRecord& rr) {
          return std::get<wire::PtrData>(rr.data).target.first_label() == "three";
        });
    EXPECT_TRUE(long_lived_listed);
    const std::size_t short_lived = known.size() - 1;
    if (s->at - arrival < 50s) {
      EXPECT_EQ(short_lived, 2u) << "at " << (s->at - arrival).count();
      ++with;
    } else {
      EXPECT_EQ(short_lived, 0u) << "at " << (s->at - arrival).count();
      ++without;
    }
    for (const auto& rr : known) {  // with the TTL that remains, over half the original
      EXPECT_EQ(rr.type, kPtr);
      const auto original = rr.ttl > 100 ? 4500 : 100;
      const auto remaining =
          original - std::chrono::duration_cast<std::chrono::seconds>(s->at - arrival).count();
      EXPECT_NEAR(rr.ttl, remaining, 1);
      EXPECT_GT(rr.ttl * 2, static_cast<std::uint32_t>(original));
    }
  }
  EXPECT_GT(with, 2);
  EXPECT_GT(without, 0);  // the 64 s query and the 80 % maintenance ones
}

TEST(QuerySchedule, KnownAnswersThatDoNotFitGoOnWithTheTcBit) {
  Sim sim;
  sim.browse();
  sim.run_for(500ms);
  constexpr int kInstances = 120;
  std::vector<wire::ResourceRecord> batch;
  for (int i = 0; i < kInstances; ++i) {
    const auto device = resolved_device(std::string(50, 'x') + std::to_string(1000 + i), 4500);
    batch.insert(batch.end(), device.begin(), device.end());
    if (batch.size() == 40) {
      sim.deliver(response(batch));
      batch.clear();
    }
  }
  sim.sent.clear();
  sim.run_for(1500ms);
  // The browse query and the packets that carry on its known answers (the instances' own
  // resolution questions may come before it, in packets of their own).
  std::vector<const Sent*> run;
  for (const Sent& s : sim.sent) {
    if (s.transmit.interface != 1 || s.transmit.family != discovery::core::Family::v4) {
      continue;
    }
    if (run.empty() ? s.asks(kType, kPtr) : run.back()->message.header.truncated()) {
      run.push_back(&s);
    }
  }
  ASSERT_GE(run.size(), 3u);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    EXPECT_LE(run[i]->transmit.bytes.size(), wire::kMaxQueryPayload);
    EXPECT_EQ(run[i]->message.header.truncated(), i + 1 < run.size()) << "packet " << i;
    if (i > 0) {
      EXPECT_TRUE(run[i]->message.questions.empty());
    }
    listed += run[i]->message.answers.size();
  }
  EXPECT_EQ(listed, static_cast<std::size_t>(kInstances));
}

TEST(QuerySchedule, NewInterfaceOrFamilyIsAskedAtOnce) {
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
TEST(QuerySchedule, OneQueryPerInterfaceAndFamilyAtAnInstantAndASecondBeforeTheNext) {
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

// Other questions (here: new instances being resolved, all the time) never pull a browse query
// forward: the first two are at least 1 s apart and each interval at least doubles.
TEST(QuerySchedule, BrowseQueriesNeverLeaveEarly) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    discovery::core::QuerierConfig config;
    config.seed = seed;
    Sim sim(config);
    sim.browse();
    for (int i = 0; i < 400; ++i) {
      sim.deliver_at(sim.start() + 25ms * i, response({ptr(numbered("new-", i))}));
    }
    sim.run_for(40s);
    const auto queries = browse_queries(sim);
    ASSERT_GE(queries.size(), 5u);
    Duration previous = 500ms;
    for (std::size_t i = 1; i < queries.size(); ++i) {
      const Duration interval = queries[i]->at - queries[i - 1]->at;
      EXPECT_GE(interval, 2 * previous) << "seed " << seed << ", query " << i;
      previous = interval;
    }
  }
}

// Devices whose SRV, TXT and address records live `ttl` seconds (their PTR the usual 75 min, so
// that no maintenance query for it asks the browse question), and that answer every question about
// them while they are up.
struct Devices {
  Devices(int count, std::uint32_t ttl) : ttl(ttl), up(static_cast<std::size_t>(count), true) {}

  static std::string label(std::size_t k) { return numbered("mic-", static_cast<int>(k)); }
  static std::string host(std::size_t k) {
    return numbered("mic-", static_cast<int>(k), ".local.");
  }
  std::vector<wire::ResourceRecord> records(std::size_t k) const {
    const auto n = static_cast<std::uint8_t>(k);
    return {ptr(label(k)), srv(label(k), host(k), 80, ttl), txt(label(k), {"mac=1"}, ttl),
            a(host(k), {169, 254, 8, n}, ttl)};
  }
  // Answers what the querier sent, 30 ms later, from every device that is up and asked about.
  void answer(Sim& sim, const Sent& s) const {
    for (std::size_t k = 0; k < up.size(); ++k) {
      if (up[k] && (s.asks(kType, kPtr) || s.asks(instance_name(label(k)), kSrv) ||
                    s.asks(instance_name(label(k)), kTxt) || s.asks(host(k), kA))) {
        sim.deliver_at(s.at + 30ms, response(records(k)));
      }
    }
  }

  std::uint32_t ttl;
  std::vector<bool> up;
};

// Devices switched off one by one, 1.5 s apart: each is lost unanswered, but only the first loss
// starts a new browse series; the later ones do not shorten it, so from the first removal on the
// intervals between browse queries at least double (§5.2).
TEST(QuerySchedule, LossesOneAfterAnotherStartOneSeries) {
  constexpr int kDevices = 40;
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  Devices devices(kDevices, 8);
  sim.on_sent = [&](const Sent& s) { devices.answer(sim, s); };
  sim.run_for(5s);
  for (std::size_t k = 0; k < kDevices; ++k) {
    sim.deliver(response(devices.records(k)));
  }
  sim.run_for(20s);
  ASSERT_EQ(sim.events_of(EventKind::added).size(), static_cast<std::size_t>(kDevices));
  for (std::size_t k = 0; k < kDevices; ++k) {
    devices.up[k] = false;
    sim.run_for(1500ms);
  }
  sim.run_for(3min);
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), static_cast<std::size_t>(kDevices));
  std::vector<TimePoint> asked;
  for (const Sent* s : browse_queries(sim)) {
    if (s->at >= removed[0].at) asked.push_back(s->at);
  }
  ASSERT_GE(asked.size(), 6u);
  EXPECT_LE(asked[0] - removed[0].at, 1s);  // the first loss brings the browse query forward
  for (std::size_t i = 2; i < asked.size(); ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], 2 * (asked[i - 1] - asked[i - 2])) << "query " << i;
  }
}

// A 3-minute outage catches devices with the usual TTLs at different points of them: they leave
// 40-120 s into it, and the browse series that the first loss started has backed off far by the
// time the network is back. Other hosts' traffic (here a query every 2 s) stopped with the outage;
// when it comes back, the network is back: the browse question is asked there at once, and the
// devices are listed again within a second. Where that traffic never stopped (only the devices
// went quiet), nothing tells the network came back, and the series goes on doubling.
TEST(QuerySchedule, NetworkThatComesBackAfterAnOutageIsAskedAtOnce) {
  for (const bool chatter_stops : {true, false}) {
    Sim sim;
    sim.resolve_added = every_instance;
    sim.browse();
    Devices devices(3, 120);
    bool devices_reachable = true;
    sim.on_sent = [&](const Sent& s) {
      if (devices_reachable) devices.answer(sim, s);
    };
    const IpAddress other_host = IpAddress::v4({169, 254, 9, 9});
    // The devices come up 40 s apart; then 10 min of normal running, with chatter.
    const auto step = [&](bool chatter) {
      if (chatter) sim.deliver(query("_other._tcp.local.", kPtr), 1, other_host);
      sim.run_for(2s);
    };
    for (int i = 0; i < 300; ++i) {
      if (i % 20 == 0 && i / 20 < 3) {
        sim.deliver(response(devices.records(static_cast<std::size_t>(i / 20))));
      }
      step(true);
    }
    ASSERT_EQ(sim.events_of(EventKind::added).size(), 3u);
    ASSERT_TRUE(sim.events_of(EventKind::removed).empty());
    devices_reachable = false;
    for (int i = 0; i < 90; ++i) {  // 3 min
      step(!chatter_stops);
    }
    ASSERT_EQ(sim.events_of(EventKind::removed).size(), 3u) << chatter_stops;
    devices_reachable = true;
    const TimePoint healed = sim.now();
    for (int i = 0; i < 5; ++i) {
      step(true);
    }
    std::vector<TimePoint> asked;
    for (const Sent* s : browse_queries(sim)) {
      if (s->at >= sim.events_of(EventKind::removed)[0].at) asked.push_back(s->at);
    }
    const auto next =
        std::find_if(asked.begin(), asked.end(), [&](const TimePoint& t) { return t >= healed; });
    if (chatter_stops) {
      ASSERT_NE(next, asked.end());
      EXPECT_LE(*next - healed, 1s);
      const auto added = sim.events_of(EventKind::added);
      ASSERT_EQ(added.size(), 6u);
      EXPECT_LE(added.back().at - healed, 1s);
    } else {
      ASSERT_GE(asked.size(), 4u);
      for (std::size_t i = 2; i < asked.size(); ++i) {
        EXPECT_GE(asked[i] - asked[i - 1], 2 * (asked[i - 1] - asked[i - 2])) << "query " << i;
      }
    }
  }
}

// Another host asks our browse question just before ours is due, listing no known answer that
// we would not list ourselves: its answers serve us, so ours is not sent on that link (§7.3). A
// known answer we do not hold would hide an answer from us: then ours goes out.
TEST(QuerySchedule, AnotherHostsSameQuestionCountsAsOurs) {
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

// A renumbered interface (DHCP, or link-local to DHCP) is asked at once on its new address.
TEST(QuerySchedule, NewAddressOnAnInterfaceIsAskedAtOnce) {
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
TEST(QuerySchedule, QueriesAskedAtOnceWaitAndBackOff) {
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
TEST(QuerySchedule, OnlyANewLinkLocalAddressIsAGainForIPv6) {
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

// After an outage that lost devices, a datagram from this host (another responder or browser
// here) is no sign that the network is back; one from another host is.
TEST(QuerySchedule, OwnDatagramsDoNotTellTheNetworkIsBack) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  Devices devices(1, 8);
  bool reachable = true;
  sim.on_sent = [&](const Sent& s) {
    if (reachable) devices.answer(sim, s);
  };
  sim.deliver(response(devices.records(0)));
  sim.run_for(5min);  // the series is far apart by now
  reachable = false;
  sim.run_for(30s);
  ASSERT_EQ(sim.events_of(EventKind::removed).size(), 1u);
  sim.run_for(1min);
  sim.sent.clear();
  const IpAddress ours = eth0().subnets[0].address;
  sim.deliver(query("_other._tcp.local.", kPtr), 1, ours);
  sim.run_for(1s);
  EXPECT_TRUE(browse_queries(sim).empty());
  sim.deliver(query("_other._tcp.local.", kPtr), 1, IpAddress::v4({169, 254, 9, 9}));
  sim.run_for(1s);
  EXPECT_EQ(browse_queries(sim).size(), 1u);
}

}  // namespace
}  // namespace kdtest
