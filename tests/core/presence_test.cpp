// Presence: when an instance counts as lost (its records ran out unanswered, on every link that
// held it), the browse query brought forward after a loss and asked again when the network is
// back, and a link that goes away and comes back, or a machine that sleeps: what was learnt
// there is kept, and reconfirmed when the link is back (RFC 6762 §10.3, §10.4).
#include <algorithm>

#include <gtest/gtest.h>

#include "discovery/engine/sleep_detector.hpp"
#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::Family;
using discovery::engine::SleepDetector;
using discovery::net::ClockReading;

// Microphones on eth0 of `sim` with the usual TTLs (SRV and addresses 120 s, PTR and TXT 75 min).
// A device that is on answers any question about its own records, 20 ms later; nothing reaches us
// while our link is down.
struct Room {
  struct Mic {
    Device* device;
    bool on;
  };

  explicit Room(Sim& sim) : sim(sim) {}
  void add(const std::string& label, std::uint8_t n) {
    const std::string host = label + ".local.";
    Device mic =
        Device::answering_all({ptr(label), srv(label, host, 80, 120),
                               txt(label, {"mac=" + label}, 4500), a(host, {169, 254, 8, n}, 120)});
    mic.delay = 20ms;
    mics.push_back({&sim.add(mic), true});
    update();
  }
  void switch_off_all() {
    for (Mic& m : mics) m.on = false;
    update();
  }
  void set_link(bool up) {
    link_up = up;
    update();
  }

  Sim& sim;
  std::vector<Mic> mics;
  bool link_up = true;

 private:
  void update() {
    for (Mic& m : mics) m.device->on = m.on && link_up;
  }
};

// eth0 with its link down: by carrier (everything else as it was), or administratively (Linux
// then also drops the IPv6 link-local address).
Interface eth0_down(bool admin) {
  Interface i = eth0();
  i.link_up = false;
  if (admin) i.has_v6 = false;
  return i;
}

struct Row {
  const char* what;
  bool admin = false;
  Duration away{};  // the link is down this long (0: it stays up)
  // The machine sleeps this long and wakes: only the clock that counts sleep moves by it, the
  // core's clock stands still (on Linux CLOCK_MONOTONIC, on Windows the unbiased interrupt time),
  // and the sleep detector sees it, so the core is told it woke. With `away`, the link goes down
  // before the sleep, as network managers do, and is back `away` after the wake.
  Duration asleep{};
  bool old_go_silent = false;
  bool new_one_appears = false;
  bool removed_by_ttl = false;  // away longer than the records live
  bool flaps = false;           // back for 3 s in the middle of it, away again before answers
};

TEST(Presence, LinkLostIsNotDeviceLost) {
  const Row rows[] = {
      {"carrier lost 8 s, same devices", false, 8s},
      {"admin down 8 s, same devices", true, 8s},
      {"carrier lost 10 s, moved to another room", false, 10s, 0s, true, true},
      {"admin down 10 s, moved to another room", true, 10s, 0s, true, true},
      {"carrier lost longer than the records live", false, 300s, 0s, true, false, true},
      {"carrier back for a moment that answers nothing, lost again", false, 20s, 0s, false, false,
       false, true},
      {"wake after an hour asleep, same devices", false, 0s, 1h},
      {"wake after an hour asleep, the devices are gone", false, 0s, 1h, true},
      {"link down for a night asleep, back 15 s after the wake, same devices", true, 15s, 10h},
      {"link down for a night asleep, back 15 s after the wake, the devices are gone", true, 15s,
       10h, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sim sim;
    sim.resolve_added = every_instance;  // the listener resolves every microphone
    sim.resolve_from_event = true;
    Room room(sim);
    room.add("mic-1", 1);
    room.add("mic-2", 2);
    room.add("mic-3", 3);
    sim.browse();
    sim.run_for(10s);
    ASSERT_EQ(sim.events_of(EventKind::added).size(), 3u);
    const std::size_t events_before = sim.events.size();
    // The two clocks as the io thread's sleep detector reads them: the core's, and the one that
    // counts sleep, which alone moves while the machine sleeps.
    Duration slept{};
    SleepDetector detector([&] {
      return ClockReading{sim.now().time_since_epoch(), sim.now().time_since_epoch() + slept};
    });

    TimePoint back;
    if (row.asleep > 0s) {
      if (row.away > 0s) {
        room.set_link(false);
        sim.querier().set_interfaces({eth0_down(row.admin)}, sim.now());
      }
      if (row.old_go_silent) room.switch_off_all();
      slept = row.asleep;  // sim.now(), the core's clock, does not move
      ASSERT_TRUE(detector.slept());
      back = sim.now();
      sim.querier().woke(sim.now());
      if (row.away > 0s) {
        const std::size_t sent_before = sim.sent.size();
        sim.run_for(row.away);
        EXPECT_EQ(sim.sent.size(), sent_before) << "nothing is sent into a link that is down";
        room.set_link(true);
        back = sim.now();
        sim.querier().set_interfaces({eth0()}, sim.now());
      }
    } else {
      room.set_link(false);
      sim.querier().set_interfaces({eth0_down(row.admin)}, sim.now());
      std::size_t sent_before = sim.sent.size();
      sim.run_for(row.away / 2);
      if (row.flaps) {  // back, but what is asked there now goes unanswered; gone again
        sim.querier().set_interfaces({eth0()}, sim.now());
        sim.run_for(3s);
        sim.querier().set_interfaces({eth0_down(row.admin)}, sim.now());
        sent_before = sim.sent.size();
      }
      if (row.old_go_silent) room.switch_off_all();
      if (row.new_one_appears) room.add("mic-4", 4);  // announced unheard
      sim.run_for(row.away - row.away / 2);
      EXPECT_EQ(sim.sent.size(), sent_before) << "nothing is sent into a link that is down";
      room.set_link(true);
      back = sim.now();
      sim.querier().set_interfaces({eth0()}, sim.now());
    }
    sim.run_for(60s);

    std::vector<Seen> after(sim.events.begin() + static_cast<std::ptrdiff_t>(events_before),
                            sim.events.end());
    if (!row.old_go_silent && !row.new_one_appears) {
      EXPECT_TRUE(after.empty()) << "first: " << after[0].event.name;
      continue;
    }
    const auto added = std::count_if(
        after.begin(), after.end(), [](const Seen& s) { return s.event.kind == EventKind::added; });
    EXPECT_EQ(added, row.new_one_appears ? 1 : 0);
    for (const Seen& s : after) {
      if (s.event.kind == EventKind::added) {
        EXPECT_EQ(s.event.name, instance_name("mic-4"));
        EXPECT_LE(s.at - back, 2s);
        EXPECT_GE(s.at, back);
      } else {
        ASSERT_EQ(s.event.kind, EventKind::removed) << s.event.name;
        if (row.removed_by_ttl) {  // as records end: their SRV, 120 s after it was last heard
          EXPECT_LT(s.at, back);
          EXPECT_LE(s.at - sim.start(), 10s + 122s);
        } else {
          EXPECT_GE(s.at - back, 10s);
          EXPECT_LE(s.at - back, 12s);
        }
      }
    }
    EXPECT_EQ(after.size() - static_cast<std::size_t>(added), 3u);
  }
}

// When the link is back, the browse query asked at once leaves 20-120 ms later, on both families
// together, listing none of the PTRs it doubts, so every device still there answers it; what they
// answer is confirmed, and nothing more is asked for it.
TEST(Presence, ReconfirmationIsOneBrowseQueryWithoutDoubtedAnswers) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.resolve_from_event = true;
  Room room(sim);
  for (std::uint8_t n = 1; n <= 20; ++n) room.add(numbered("mic-", n), n);
  sim.browse();
  sim.run_for(20s);
  sim.querier().set_interfaces({eth0_down(false)}, sim.now());
  sim.run_for(5s);
  sim.sent.clear();
  const TimePoint back = sim.now();
  sim.querier().set_interfaces({eth0()}, sim.now());
  sim.run_for(12s);
  ASSERT_GE(sim.sent.size(), 2u);
  for (const Sent* s : {&sim.sent[0], &sim.sent[1]}) {
    EXPECT_GE(s->at - back, 20ms);
    EXPECT_LE(s->at - back, 120ms);
    EXPECT_EQ(s->message.questions.size(), 1u);
    EXPECT_TRUE(s->asks(kType, kPtr));
    EXPECT_TRUE(s->message.answers.empty());
  }
  EXPECT_NE(sim.sent[0].transmit.family, sim.sent[1].transmit.family);
  for (std::size_t i = 2; i < sim.sent.size(); ++i) {  // the series goes on, with known answers
    EXPECT_GE(sim.sent[i].at - back, 1s);
    EXPECT_EQ(sim.sent[i].message.answers.size(), 20u);
  }
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
}

const std::string kHost = "device.local.";

TEST(Presence, AllAddressesExpiringUnansweredRemoveTheInstance) {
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
TEST(Presence, RemovalForUnansweredQueriesBringsTheBrowseQueryForward) {
  for (const bool goodbye : {false, true}) {
    Sim sim;
    sim.resolve_added = every_instance;
    sim.browse();
    Device& device =
        sim.add(Device()
                    .answer({{kType, kPtr}}, announcement("device", kHost, {169, 254, 7, 7}))
                    .answer({{instance_name("device"), kSrv}, {kHost, kA}},
                            {srv("device", kHost), a(kHost, {169, 254, 7, 7})}));
    sim.run_for(2h);
    ASSERT_EQ(sim.events_of(EventKind::added).size(), 1u);
    if (goodbye) {
      auto records = announcement("device", kHost, {169, 254, 7, 7});
      for (auto& rr : records) rr.ttl = 0;
      sim.deliver(response(records));
    } else {
      device.on = false;  // the network drops everything from now on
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
    device.on = true;                            // healed
    const TimePoint healed = sim.now();
    sim.run_for(5min);
    const auto added = sim.events_of(EventKind::added);
    ASSERT_EQ(added.size(), 2u);
    // 3 min after the removal the interval has grown to 64 s at most.
    EXPECT_LE(added[1].at - healed, 65s);
  }
}

// A device seen on two links that goes silent on both: it is removed once, when the last link
// loses it, and only then is the browse query brought forward.
TEST(Presence, DeviceLostOnEveryLinkIsRemovedOnce) {
  Sim sim({}, {eth0(), eth1()});
  sim.resolve_added = every_instance;
  sim.browse();
  sim.run_for(20min);  // the browse schedule is at 17 min intervals by now
  const auto records = announcement("mic", "a.local.", {169, 254, 7, 7});
  sim.deliver(response(records), 1, peer_v4());
  sim.run_for(20s);  // eth1's copies are newer: they expire 20 s after eth0's
  const TimePoint on_eth1 = sim.now();
  sim.deliver(response(records), 2, IpAddress::v4({198, 51, 100, 7}));
  sim.run_for(5min);
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_GE(removed[0].at - on_eth1, 120s);                // when eth1's SRV expired, not eth0's
  EXPECT_TRUE(sim.events_of(EventKind::updated).empty());  // the same content on both links
  std::vector<TimePoint> asked;
  for (const Sent* s : sim.queries_for(kType, kPtr)) {
    if (s->at > removed[0].at - 1min && s->transmit.interface == 1 &&
        s->transmit.family == discovery::core::Family::v4) {
      asked.push_back(s->at);
    }
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_GT(asked[0], removed[0].at);  // not when eth0 alone lost it
  EXPECT_LE(asked[0] - removed[0].at, 1s);
}

// Devices whose SRV, TXT and address records live `ttl` seconds (their PTR the usual 75 min, so
// that no maintenance query for it asks the browse question), on the network of `sim`, that answer
// every question about them, 30 ms later, while they are on.
struct Devices {
  Devices(Sim& sim, int count, std::uint32_t ttl) : ttl(ttl) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
      each.push_back(&sim.add(Device::answering_all(records(k))));
    }
  }

  static std::string label(std::size_t k) { return numbered("mic-", static_cast<int>(k)); }
  static std::string host(std::size_t k) {
    return numbered("mic-", static_cast<int>(k), ".local.");
  }
  std::vector<wire::ResourceRecord> records(std::size_t k) const {
    const auto n = static_cast<std::uint8_t>(k);
    return {ptr(label(k)), srv(label(k), host(k), 80, ttl), txt(label(k), {"mac=1"}, ttl),
            a(host(k), {169, 254, 8, n}, ttl)};
  }
  void switch_all(bool on) {
    for (Device* d : each) d->on = on;
  }

  std::uint32_t ttl;
  std::vector<Device*> each;
};

// Devices switched off one by one, 1.5 s apart: each is lost unanswered, but only the first loss
// starts a new browse series; the later ones do not shorten it, so from the first removal on the
// intervals between browse queries at least double (§5.2).
TEST(Presence, LossesOneAfterAnotherStartOneSeries) {
  constexpr int kDevices = 40;
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  Devices devices(sim, kDevices, 8);
  sim.run_for(5s);
  for (std::size_t k = 0; k < kDevices; ++k) {
    sim.deliver(response(devices.records(k)));
  }
  sim.run_for(20s);
  ASSERT_EQ(sim.events_of(EventKind::added).size(), static_cast<std::size_t>(kDevices));
  for (std::size_t k = 0; k < kDevices; ++k) {
    devices.each[k]->on = false;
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
TEST(Presence, NetworkThatComesBackAfterAnOutageIsAskedAtOnce) {
  for (const bool chatter_stops : {true, false}) {
    Sim sim;
    sim.resolve_added = every_instance;
    sim.browse();
    Devices devices(sim, 3, 120);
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
    devices.switch_all(false);      // unreachable
    for (int i = 0; i < 90; ++i) {  // 3 min
      step(!chatter_stops);
    }
    ASSERT_EQ(sim.events_of(EventKind::removed).size(), 3u) << chatter_stops;
    devices.switch_all(true);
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

// After an outage that lost devices, a datagram from this host (another responder or browser
// here) is no sign that the network is back; one from another host is.
TEST(Presence, OwnDatagramsDoNotTellTheNetworkIsBack) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.browse();
  Devices devices(sim, 1, 8);
  sim.deliver(response(devices.records(0)));
  sim.run_for(5min);          // the series is far apart by now
  devices.switch_all(false);  // unreachable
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
