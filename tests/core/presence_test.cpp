// A link that goes away and comes back, and a machine that sleeps: what was learnt there is kept,
// and reconfirmed when the link is back (RFC 6762 §10.3, §10.4).
#include <algorithm>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::Family;

// Microphones on eth0 with the usual TTLs (SRV and addresses 120 s, PTR and TXT 75 min). A
// device that is on answers a browse query, 20 ms later, unless the query lists its PTR as a
// known answer (§7.1), and answers any question about its own records; nothing reaches us while
// our link is down.
struct Room {
  struct Mic {
    std::string label;
    std::uint8_t n;
    bool on;
  };
  std::vector<Mic> mics;
  bool link_up = true;

  static std::string host(const Mic& m) { return m.label + ".local."; }
  std::vector<wire::ResourceRecord> records(const Mic& m) const {
    return {ptr(m.label), srv(m.label, host(m), 80, 120), txt(m.label, {"mac=" + m.label}, 4500),
            a(host(m), {169, 254, 8, m.n}, 120)};
  }
  void answer(Sim& sim, const Sent& s) const {
    for (const Mic& m : mics) {
      if (!m.on || !link_up) continue;
      const bool known = std::any_of(
          s.message.answers.begin(), s.message.answers.end(), [&](const wire::ResourceRecord& rr) {
            return rr.type == kPtr && rr == ptr(m.label) && rr.ttl * 2 > 4500;
          });
      const bool asked = (s.asks(kType, kPtr) && !known) || s.asks(instance_name(m.label), kSrv) ||
                         s.asks(instance_name(m.label), kTxt) || s.asks(host(m), kA);
      if (asked) sim.deliver_at(s.at + 20ms, response(records(m)));
    }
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
  Duration away{};     // the link is down this long (0: it stays up)
  bool sleep = false;  // the machine sleeps instead (its clock stands still) and wakes
  bool old_go_silent = false;
  bool new_one_appears = false;
  bool removed_by_ttl = false;  // away longer than the records live
  bool flaps = false;           // back for 3 s in the middle of it, away again before answers
};

TEST(LinkChanges, LinkLostIsNotDeviceLost) {
  const Row rows[] = {
      {"carrier lost 8 s, same devices", false, 8s},
      {"admin down 8 s, same devices", true, 8s},
      {"carrier lost 10 s, moved to another room", false, 10s, false, true, true},
      {"admin down 10 s, moved to another room", true, 10s, false, true, true},
      {"carrier lost longer than the records live", false, 300s, false, true, false, true},
      {"carrier back for a moment that answers nothing, lost again", false, 20s, false, false,
       false, false, true},
      {"wake after an hour asleep, same devices", false, 0s, true},
      {"wake, the devices are gone", false, 0s, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sim sim;
    sim.resolve_added = every_instance;  // the listener resolves every microphone
    sim.resolve_from_event = true;
    Room room;
    room.mics = {{"mic-1", 1, true}, {"mic-2", 2, true}, {"mic-3", 3, true}};
    sim.on_sent = [&](const Sent& s) { room.answer(sim, s); };
    sim.browse();
    sim.run_for(10s);
    ASSERT_EQ(sim.events_of(EventKind::added).size(), 3u);
    const std::size_t events_before = sim.events.size();

    TimePoint back;
    if (row.sleep) {
      if (row.old_go_silent) {
        for (auto& m : room.mics) m.on = false;
      }
      back = sim.now();
      sim.querier().woke(sim.now());
    } else {
      room.link_up = false;
      sim.querier().set_interfaces({eth0_down(row.admin)}, sim.now());
      std::size_t sent_before = sim.sent.size();
      sim.run_for(row.away / 2);
      if (row.flaps) {  // back, but what is asked there now goes unanswered; gone again
        sim.querier().set_interfaces({eth0()}, sim.now());
        sim.run_for(3s);
        sim.querier().set_interfaces({eth0_down(row.admin)}, sim.now());
        sent_before = sim.sent.size();
      }
      if (row.old_go_silent) {
        for (auto& m : room.mics) m.on = false;
      }
      if (row.new_one_appears) room.mics.push_back({"mic-4", 4, true});  // announced unheard
      sim.run_for(row.away - row.away / 2);
      EXPECT_EQ(sim.sent.size(), sent_before) << "nothing is sent into a link that is down";
      room.link_up = true;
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
TEST(LinkChanges, ReconfirmationIsOneBrowseQueryWithoutDoubtedAnswers) {
  Sim sim;
  sim.resolve_added = every_instance;
  sim.resolve_from_event = true;
  Room room;
  for (std::uint8_t n = 1; n <= 20; ++n) room.mics.push_back({numbered("mic-", n), n, true});
  sim.on_sent = [&](const Sent& s) { room.answer(sim, s); };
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

}  // namespace
}  // namespace kdtest
