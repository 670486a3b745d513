// Browse events: one instance across interfaces, updates on real changes only, removals, and a
// queue bounded by the number of instances.
#include <array>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

TEST(BrowseEvents, OneAddedAcrossInterfacesFamiliesAndNameCase) {
  Sim sim({}, {eth0(), eth1()});
  sim.browse();
  const auto records = announcement("Device", "device.local.", {169, 254, 7, 7});
  sim.deliver(response(records), 1, peer_v4());
  sim.deliver(response(records), 1, peer_v6());
  sim.deliver(response(announcement("DEVICE", "device.local.", {169, 254, 7, 7})), 2,
              IpAddress::v4({198, 51, 100, 7}));
  sim.run_for(10s);
  const auto added = sim.events_of(EventKind::added);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].event.name, "Device._http._tcp.local.");  // as first received
  EXPECT_EQ(added[0].event.type, kType);
  EXPECT_EQ(sim.events.size(), 1u);
}

TEST(BrowseEvents, ExactlyOneUpdatedPerRealChangeAndNoneForARefresh) {
  Sim sim;
  sim.browse();
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 7}, {"mac=1"})));
  struct Step {
    const char* what;
    std::vector<wire::ResourceRecord> records;
    std::size_t updates;
  } steps[] = {
      {"same records again (TTL refresh)",
       announcement("device", "device.local.", {169, 254, 7, 7}, {"mac=1"}), 0},
      {"TXT content changes", {txt("device", {"mac=2"})}, 1},
      {"the changed TXT again", {txt("device", {"mac=2"})}, 0},
      {"port changes", {srv("device", "device.local.", 8080)}, 1},
      {"a second address", {a("device.local.", {169, 254, 7, 8}, 120, false)}, 1},
      {"both addresses refreshed",
       {a("device.local.", {169, 254, 7, 7}, 120, false),
        a("device.local.", {169, 254, 7, 8}, 120, false)},
       0},
      {"one address replaces both (cache-flush)", {a("device.local.", {169, 254, 7, 9})}, 1},
  };
  for (const Step& step : steps) {
    sim.run_for(5s);
    const std::size_t before = sim.events_of(EventKind::updated).size();
    sim.deliver(response(step.records));
    sim.run_for(5s);
    EXPECT_EQ(sim.events_of(EventKind::updated).size() - before, step.updates) << step.what;
  }
  EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u);
  EXPECT_TRUE(sim.events_of(EventKind::removed).empty());
  const auto info = sim.resolve_now("device");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 8080);
  EXPECT_EQ(info->addresses, std::vector<std::string>{"169.254.7.9"});
  EXPECT_EQ(info->txt.at("mac"), "2");
}

TEST(BrowseEvents, GoodbyeRemovesOneSecondLaterWithTheLastKnownRecord) {
  Sim sim;
  sim.browse();
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 7})));
  sim.run_for(3s);
  const TimePoint goodbye = sim.now();
  sim.deliver(response({ptr("device", 0), srv("device", "device.local.", 80, 0),
                        txt("device", {"mac=1"}, 0), a("device.local.", {169, 254, 7, 7}, 0)}));
  sim.run_for(500ms);
  EXPECT_TRUE(sim.resolve_now("device"));  // still there during the second of grace
  sim.run_for(5s);
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_GE(removed[0].at - goodbye, 1s);
  EXPECT_LE(removed[0].at - goodbye, 1100ms);
  ASSERT_TRUE(removed[0].event.record);
  EXPECT_EQ(removed[0].event.record->name, "device._http._tcp.local.");
  EXPECT_EQ(removed[0].event.record->addresses, std::vector<std::string>{"169.254.7.7"});
  EXPECT_EQ(sim.querier().stats().cache_records, 0u);
  EXPECT_EQ(sim.querier().stats().instances, 0u);
}

TEST(BrowseEvents, GoneAndBackBeforeDeliveryGivesRemovedThenAdded) {
  Sim sim;
  sim.browse();
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 7})));
  ASSERT_EQ(sim.events.size(), 1u);
  sim.poll_events = false;
  sim.deliver(response({ptr("device", 0)}));
  sim.run_for(3s);
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 8})));
  sim.run_for(1s);
  EXPECT_EQ(sim.querier().stats().pending_events, 1u);
  sim.poll_events = true;
  sim.drain();
  ASSERT_EQ(sim.events.size(), 3u);
  EXPECT_EQ(sim.events[1].event.kind, EventKind::removed);
  EXPECT_EQ(sim.events[2].event.kind, EventKind::added);
}

// A removal finds what the listener last saw, so the MAC it drops is the one it listed: the
// newer content of an update merged into the removal, or of a return before the removal was
// delivered, was never shown.
TEST(BrowseEvents, RemovalCarriesTheRecordTheListenerLastSaw) {
  for (const bool comes_back : {false, true}) {
    Sim sim;
    sim.browse();
    sim.deliver(response(announcement("device", "old.local.", {169, 254, 7, 7}, {"mac=old"})));
    ASSERT_EQ(sim.events.size(), 1u);
    ASSERT_EQ(sim.resolve_now()->txt.at("mac"), "old");  // the listener handles the add
    sim.poll_events = false;
    sim.run_for(2s);
    sim.deliver(response({txt("device", {"mac=new"})}));  // an update, not delivered yet
    sim.run_for(2s);
    sim.deliver(response({ptr("device", 0)}));
    sim.run_for(2s);
    if (comes_back) {
      sim.deliver(response(announcement("device", "old.local.", {169, 254, 7, 7}, {"mac=new"})));
    }
    sim.poll_events = true;
    sim.drain();
    const auto removed = sim.events_of(EventKind::removed);
    ASSERT_EQ(removed.size(), 1u) << comes_back;
    ASSERT_TRUE(removed[0].event.record);
    EXPECT_EQ(removed[0].event.record->txt.at("mac"), "old") << comes_back;
    EXPECT_EQ(sim.events_of(EventKind::added).size(), comes_back ? 2u : 1u);
  }
}

// A removal resolves to the last complete record the querier held for the instance, whoever
// resolved it and whatever its name, so that a service carrying a listed microphone's MAC (its
// web page, say) removes that microphone when it goes; nothing only when it never was complete.
// The client resolves "kambelin" names only, answered from their events as the engine does.
TEST(BrowseEvents, ARemovalResolvesToTheLastCompleteRecordHeld) {
  struct Row {
    const char* what;
    const char* label;
    std::function<void(Sim&)> script;
    std::optional<std::string> mac;  // of the record the removal carries; unset: none
  };
  const auto whole = [](const std::string& label, std::uint32_t ttl) {
    return response({ptr(label, ttl), srv(label, label + ".local.", 80, ttl),
                     txt(label, {"mac=M1"}, ttl), a(label + ".local.", {169, 254, 7, 7}, ttl)});
  };
  const auto goodbye = [](const std::string& label) {
    return response({ptr(label, 0), srv(label, label + ".local.", 80, 0), txt(label, {"mac=M1"}, 0),
                     a(label + ".local.", {169, 254, 7, 7}, 0)});
  };
  const Row rows[] = {
      {"a resolved microphone's goodbye", "kambelin-1",
       [&](Sim& sim) {
         sim.deliver(whole("kambelin-1", 120));
         sim.run_for(5s);
         sim.deliver(goodbye("kambelin-1"));
       },
       "M1"},
      {"a never-resolved service's goodbye, announced whole", "webui-1",
       [&](Sim& sim) {
         sim.deliver(whole("webui-1", 120));
         sim.run_for(5s);
         sim.deliver(goodbye("webui-1"));
       },
       "M1"},
      {"a never-resolved service's goodbye, complete only after its add", "webui-1",
       [&](Sim& sim) {
         sim.deliver(response({ptr("webui-1")}));
         sim.run_for(1s);
         sim.deliver(response({srv("webui-1", "webui-1.local."), txt("webui-1", {"mac=M1"}),
                               a("webui-1.local.", {169, 254, 7, 7})}));
         sim.run_for(5s);
         sim.deliver(goodbye("webui-1"));
       },
       "M1"},
      {"a never-resolved service whose records ran out", "webui-1",
       [&](Sim& sim) { sim.deliver(whole("webui-1", 10)); }, "M1"},
      {"a resolved microphone whose records ran out (unplugged)", "kambelin-1",
       [&](Sim& sim) { sim.deliver(whole("kambelin-1", 10)); }, "M1"},
      {"an instance never complete", "kambelin-2",
       [&](Sim& sim) {
         sim.deliver(response({ptr("kambelin-2")}));
         sim.run_for(5s);
         sim.deliver(response({ptr("kambelin-2", 0)}));
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    Sim sim;
    sim.resolve_added = [](const std::string& name) { return name.starts_with("kambelin"); };
    sim.resolve_from_event = true;
    sim.browse();
    sim.run_for(2s);
    row.script(sim);
    sim.run_for(1min);
    const auto removed = sim.events_of(EventKind::removed);
    ASSERT_EQ(removed.size(), 1u) << row.what;
    EXPECT_EQ(removed[0].event.name, instance_name(row.label)) << row.what;
    const auto& record = removed[0].event.record;
    EXPECT_EQ(record.has_value(), row.mac.has_value()) << row.what;
    if (record && row.mac) {
      EXPECT_EQ(record->txt.at("mac"), *row.mac) << row.what;
      EXPECT_EQ(record->addresses, std::vector<std::string>{"169.254.7.7"}) << row.what;
    }
  }
}

// A dual-stack device answers each IP family apart, and its IPv6 answer holds every record but
// the IPv4 address (avahi's shape: A records only in IPv4 packets). The first add, and a resolve
// waiting for the instance, carry the IPv4 address first however the halves arrive; a device
// that never sends one is added with its IPv6 address a moment later.
TEST(BrowseEvents, ADualStackDeviceIsShownFirstByItsIpv4Address) {
  const std::array<std::uint8_t, 16> ll{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const auto v6_half = response(
      {ptr("mic"), txt("mic", {"mac=1"}), srv("mic", "mic.local."), aaaa("mic.local.", ll)});
  const auto v4_half = [](std::array<std::uint8_t, 4> address) {
    return response(
        {ptr("mic"), txt("mic", {"mac=1"}), srv("mic", "mic.local."), a("mic.local.", address)});
  };
  const IpAddress eth1_v4 = IpAddress::v4({198, 51, 100, 9});
  const IpAddress eth1_v6 =
      IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}, 2);
  struct Row {
    const char* what;
    Duration v4_after;  // from the IPv6 halves to the IPv4 ones
    bool both_links;
    bool ptr_first;  // the PTR alone came first: the add is held back, and a resolve waits
    bool has_v4;     // the device sends IPv4 at all
  };
  const Row rows[] = {
      {"two links, IPv6 of both, then IPv4 of both", 0ms, true, false, true},
      {"two links, IPv4 halves 100 ms later", 100ms, true, false, true},
      {"one link, IPv6 before IPv4", 0ms, false, false, true},
      {"two links, a resolve waiting since the PTR", 0ms, true, true, true},
      {"an IPv6-only device", 0ms, true, false, false},
  };
  for (const Row& row : rows) {
    Sim sim({}, {eth0(), eth1()});
    sim.resolve_added = every_instance;
    sim.resolve_from_event = true;
    sim.browse();
    sim.run_for(2s);
    std::optional<discovery::core::ResolveId> waiting;
    if (row.ptr_first) {
      sim.deliver(response({ptr("mic")}), 1, peer_v4());
      ASSERT_TRUE(sim.events.empty()) << row.what;
      waiting = sim.querier().start_resolve(kType, instance_name("mic"), sim.now());
      sim.drain();
    }
    const TimePoint start = sim.now();
    sim.deliver(v6_half, 1, peer_v6());
    if (row.both_links) sim.deliver(v6_half, 2, eth1_v6);
    sim.run_for(row.v4_after);
    if (row.has_v4) {
      sim.deliver(v4_half({169, 254, 7, 9}), 1, peer_v4());
      if (row.both_links) sim.deliver(v4_half({198, 51, 100, 9}), 2, eth1_v4);
    }
    sim.run_for(5s);

    const auto added = sim.events_of(EventKind::added);
    ASSERT_EQ(added.size(), 1u) << row.what;
    EXPECT_TRUE(sim.events_of(EventKind::updated).empty()) << row.what;
    const std::string first = row.has_v4 ? "169.254.7.9" : "fe80::9%eth0";
    std::vector<std::pair<std::optional<discovery::ServiceInfo>, TimePoint>> shown = {
        {added[0].event.record, added[0].at}};
    if (waiting) {
      ASSERT_TRUE(sim.resolved.count(*waiting)) << row.what;
      shown.emplace_back(sim.resolved[*waiting], sim.resolved_at[*waiting]);
    }
    for (const auto& [info, at] : shown) {
      ASSERT_TRUE(info) << row.what;
      ASSERT_FALSE(info->addresses.empty()) << row.what;
      EXPECT_EQ(info->addresses.front(), first) << row.what;
      EXPECT_LE(at - start, row.has_v4 ? row.v4_after : 200ms) << row.what;
    }
  }
}

// A PC on two links, each with a device of the same name: the instance is taken whole from the
// interface its PTR came on, never one device's address with the other's MAC. When that link
// loses it (a goodbye there, or that link going silent until its SRV expires), the other link,
// which answered throughout, still holds it: it is shown from there, as one update, never removed
// and added again.
TEST(BrowseEvents, SameNamedDevicesOnTwoLinksAreNeverMixed) {
  for (const bool goodbye : {true, false}) {
    const char* what = goodbye ? "PTR goodbye on the shown link" : "the shown link silent";
    Sim sim({}, {eth0(), eth1()});
    sim.browse();
    const IpAddress on_eth1 = IpAddress::v4({198, 51, 100, 7});
    const auto device_b = announcement("mic", "b.local.", {198, 51, 100, 7}, {"mac=B"});
    // Device B on eth1 answers every question asked there; device A on eth0 answers nothing.
    Device b;
    b.answer({{kType, kPtr}, {instance_name("mic"), kSrv}, {"b.local.", kA}}, device_b);
    b.interface = 2;
    b.source = on_eth1;
    sim.add(b);
    sim.deliver(response(announcement("mic", "a.local.", {169, 254, 7, 7}, {"mac=A"})), 1,
                peer_v4());
    sim.run_for(1s);
    // Newer copies of every record arrive on eth1, from the other device.
    sim.deliver(response(device_b), 2, on_eth1);
    sim.run_for(1s);
    auto info = sim.resolve_now("mic");
    ASSERT_TRUE(info) << what;
    EXPECT_EQ(info->server, "a.local.") << what;
    EXPECT_EQ(info->txt.at("mac"), "A") << what;
    EXPECT_EQ(info->addresses, std::vector<std::string>{"169.254.7.7"}) << what;
    EXPECT_TRUE(sim.events_of(EventKind::updated).empty()) << what;
    if (goodbye) {
      sim.deliver(response({ptr("mic", 0)}), 1, peer_v4());
    }
    sim.run_for(3min);  // past the 120 s TTL of device A's SRV and address on eth0
    EXPECT_TRUE(sim.events_of(EventKind::removed).empty()) << what;
    EXPECT_EQ(sim.events_of(EventKind::added).size(), 1u) << what;
    EXPECT_EQ(sim.events_of(EventKind::updated).size(), 1u) << what;
    info = sim.resolve_now("mic");
    ASSERT_TRUE(info) << what;
    EXPECT_EQ(info->server, "b.local.") << what;
    EXPECT_EQ(info->txt.at("mac"), "B") << what;
    EXPECT_EQ(info->addresses, std::vector<std::string>{"198.51.100.7"}) << what;
  }
}

// avahi-daemon re-reading a service file whose TXT changed, as captured on a test link: goodbyes
// for the PTR, SRV and old TXT (the address renewed in the same packet), the PTR announced again
// at once, then, after probing, the new records. Inside the goodbyes' second of grace that is one
// update to the new TXT; after it, the instance was gone (removed with its old record) and is
// added again with the new one.
struct ReloadCase {
  const char* description;
  Duration announced_after;
  bool updated_in_place;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.description; }

class AvahiReload : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(AvahiReload, IsOneUpdateWithinTheGraceAndARemovalThenAnAddAfterIt) {
  const ReloadCase& c = GetParam();
  Sim sim;
  sim.browse();
  const std::array<std::uint8_t, 4> address{169, 254, 7, 7};
  sim.deliver(response(announcement("mic", "host.local.", address, {"mac=1", "serial=1"})));
  sim.run_for(5s);
  ASSERT_EQ(sim.events.size(), 1u);
  ASSERT_TRUE(sim.resolve_now("mic"));  // the listener handles the add

  const TimePoint goodbye = sim.now();
  sim.deliver(response({ptr("mic", 0), srv("mic", "host.local.", 80, 0), a("host.local.", address),
                        txt("mic", {"mac=1", "serial=1"}, 0)}));
  sim.run_for(1ms);
  sim.deliver(response({ptr("mic")}));
  sim.run_until(goodbye + c.announced_after);
  sim.deliver(response({txt("mic", {"mac=1", "serial=2"}), ptr("mic"), srv("mic", "host.local."),
                        a("host.local.", address)}));
  sim.run_for(5s);

  const auto info = sim.resolve_now("mic");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->txt.at("serial"), "2");
  ASSERT_GE(sim.events.size(), 2u);
  if (c.updated_in_place) {
    ASSERT_EQ(sim.events.size(), 2u);
    EXPECT_EQ(sim.events[1].event.kind, EventKind::updated);
  } else {
    ASSERT_EQ(sim.events.size(), 3u);
    EXPECT_EQ(sim.events[1].event.kind, EventKind::removed);
    EXPECT_GE(sim.events[1].at - goodbye, 1s);
    EXPECT_LT(sim.events[1].at - goodbye, c.announced_after);
    ASSERT_TRUE(sim.events[1].event.record);
    EXPECT_EQ(sim.events[1].event.record->txt.at("serial"), "1");
    EXPECT_EQ(sim.events[2].event.kind, EventKind::added);
  }
}

INSTANTIATE_TEST_SUITE_P(Timing, AvahiReload,
                         ::testing::Values(ReloadCase{"announced_within_the_grace", 900ms, true},
                                           ReloadCase{"announced_after_the_grace", 1100ms, false}),
                         [](const auto& info) { return std::string(info.param.description); });

// What can be handled at once goes first: the add or update of an instance the client wants that
// is still incomplete, its attempt still running (its resolve would wait), is held back until it
// completes or gives up, and every other event goes ahead of it; and the questions about new
// names are shared between the sources that sent them. Each row: what happens at t0, behind a
// second-old backlog of 1,000 such names from one source or behind nothing, and the events of the
// instance watched, in order, with when each was handed out.
TEST(BrowseEvents, WhatCanBeHandledAtOnceGoesFirst) {
  const IpAddress flooder = IpAddress::v4({169, 254, 9, 9});
  using Act = std::function<void(Sim&, TimePoint t0)>;
  struct Expected {
    EventKind kind;
    Duration after;  // from t0 (at most, when the row waits for a question's answer)
    bool record;     // it carries the complete record (else it answers nothing, at once)
  };
  struct Row {
    const char* what;
    bool behind_flood;
    Act act;
    std::string label;
    std::vector<Expected> events;
    bool asked = false;  // its records come only when asked for
  };
  const auto mic = [](const std::string& label) {
    return response(announcement(label, label + ".local.", {169, 254, 7, 8}, {"mac=2"}));
  };
  const Row rows[] = {
      {"a complete new microphone from another source",
       true,
       [&](Sim& sim, TimePoint) { sim.deliver(mic("new"), 1, peer_v4()); },
       "new",
       {{EventKind::added, 0ms, true}}},
      {"a complete new microphone from the flooding source",
       true,
       [&](Sim& sim, TimePoint) { sim.deliver(mic("new"), 1, flooder); },
       "new",
       {{EventKind::added, 0ms, true}}},
      // Its PTR alone: it waits for a question, which takes one of the next round's places.
      {"an incomplete new microphone from another source",
       true,
       [](Sim& sim, TimePoint) {
         const IpAddress from = IpAddress::v4({169, 254, 8, 8});
         Device device;
         device.answer({{instance_name("asked"), kSrv}},
                       {srv("asked", "asked.local."), txt("asked", {"mac=4"}),
                        a("asked.local.", {169, 254, 8, 8})});
         device.source = from;
         sim.add(device);
         sim.deliver(response({ptr("asked")}), 1, from);
       },
       "asked",
       {{EventKind::added, 700ms, true}},
       true},
      {"a listed microphone's serial changes",
       true,
       [](Sim& sim, TimePoint) {
         sim.deliver(response({txt("real", {"mac=1", "serial=2"})}), 1, peer_v4());
       },
       "real",
       {{EventKind::updated, 0ms, true}}},
      {"a wanted instance that completes after 1 s",
       false,
       [](Sim& sim, TimePoint t0) {
         sim.deliver(response({ptr("slow")}), 1, peer_v4());
         sim.deliver_at(t0 + 1s,
                        response({srv("slow", "slow.local."), txt("slow", {"mac=3"}),
                                  a("slow.local.", {169, 254, 7, 9})}),
                        1, peer_v4());
       },
       "slow",
       {{EventKind::added, 1s, true}}},
      {"a wanted instance that never completes",
       false,
       [](Sim& sim, TimePoint) { sim.deliver(response({ptr("never")}), 1, peer_v4()); },
       "never",
       {{EventKind::added, 3s, false}}},
      // Its add was never told: its removal tells nothing either, and nothing waits for it.
      {"a held add whose instance says goodbye",
       false,
       [](Sim& sim, TimePoint t0) {
         sim.deliver(response({ptr("brief")}), 1, peer_v4());
         sim.deliver_at(t0 + 1s, response({ptr("brief", 0)}), 1, peer_v4());
       },
       "brief",
       {}},
  };
  for (const Row& row : rows) {
    Sim sim;
    sim.resolve_added = every_instance;
    sim.resolve_from_event = true;
    sim.browse();
    sim.deliver(response(announcement("real", "real.local.", {169, 254, 7, 7}, {"mac=1"})));
    sim.run_for(2s);
    ASSERT_EQ(sim.events.size(), 1u) << row.what;
    const TimePoint flood = sim.now();
    if (row.behind_flood) {
      std::vector<wire::ResourceRecord> batch;
      for (int i = 0; i < 1000; ++i) {
        batch.push_back(ptr(numbered("kambelin-junk-", i)));
        if (batch.size() == 50) {
          sim.deliver(response(batch), 1, flooder);
          batch.clear();
        }
      }
      sim.run_for(1s);
    }
    const TimePoint t0 = sim.now();
    const std::size_t before = sim.events.size();
    row.act(sim, t0);
    sim.run_for(5s);

    std::vector<const Seen*> watched;
    std::size_t junk = 0;
    for (std::size_t i = before; i < sim.events.size(); ++i) {
      const Seen& seen = sim.events[i];
      if (seen.event.name == instance_name(row.label)) {
        watched.push_back(&seen);
        continue;
      }
      // The backlog's adds come when their attempts give up, after what could go at once.
      ++junk;
      EXPECT_EQ(seen.event.kind, EventKind::added) << row.what;
      EXPECT_EQ(seen.at, flood + 3s) << row.what;
      EXPECT_TRUE(seen.event.answers_nothing) << row.what;
      EXPECT_TRUE(watched.size() == row.events.size()) << row.what << ": a junk add went first";
    }
    EXPECT_EQ(junk, row.behind_flood ? 1000u : 0u) << row.what;
    ASSERT_EQ(watched.size(), row.events.size()) << row.what;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      EXPECT_EQ(watched[i]->event.kind, row.events[i].kind) << row.what << " #" << i;
      if (row.asked) {
        EXPECT_LE(watched[i]->at - t0, row.events[i].after) << row.what << " #" << i;
      } else {
        EXPECT_EQ(watched[i]->at - t0, row.events[i].after) << row.what << " #" << i;
      }
      EXPECT_EQ(watched[i]->event.record.has_value(), row.events[i].record) << row.what;
      EXPECT_EQ(watched[i]->event.answers_nothing, !row.events[i].record) << row.what;
    }
  }
}

TEST(BrowseEvents, NothingForAnInstanceThatCameAndWentUnseen) {
  Sim sim;
  sim.browse();
  sim.poll_events = false;
  sim.deliver(response(announcement("device", "device.local.", {169, 254, 7, 7})));
  sim.deliver(response({ptr("device", 0)}));
  sim.run_for(3s);
  sim.poll_events = true;
  sim.drain();
  EXPECT_TRUE(sim.events.empty());
}

TEST(BrowseEvents, UpdateStormKeepsOneEventPerInstance) {
  Sim sim;
  sim.browse();
  constexpr int kInstances = 20;
  for (int i = 0; i < kInstances; ++i) {
    sim.deliver(response(announcement(numbered("d", i), numbered("h", i, ".local."),
                                      {169, 254, 8, static_cast<std::uint8_t>(i)})));
  }
  ASSERT_EQ(sim.events.size(), static_cast<std::size_t>(kInstances));
  sim.poll_events = false;
  for (int round = 0; round < 100; ++round) {  // within the SRV's TTL: nobody answers refreshes
    const int i = round % kInstances;
    sim.deliver(response({txt(numbered("d", i), {numbered("n=", round)})}));
    sim.run_for(1100ms);  // older than the cache-flush age: each TXT replaces the last
    ASSERT_LE(sim.querier().stats().pending_events, static_cast<std::uint64_t>(kInstances));
  }
  sim.poll_events = true;
  sim.drain();
  EXPECT_EQ(sim.events_of(EventKind::updated).size(), static_cast<std::size_t>(kInstances));
}

TEST(BrowseEvents, InterfaceGoneDropsItsRecords) {
  Sim sim({}, {eth0(), eth1()});
  sim.browse();
  const IpAddress on_eth1 = IpAddress::v4({198, 51, 100, 7});
  sim.deliver(response(announcement("only0", "h1.local.", {169, 254, 7, 7})), 1, peer_v4());
  sim.deliver(response(announcement("both", "h2.local.", {169, 254, 7, 8})), 1, peer_v4());
  sim.deliver(response(announcement("both", "h2.local.", {198, 51, 100, 8})), 2, on_eth1);
  ASSERT_EQ(sim.events_of(EventKind::added).size(), 2u);
  ASSERT_EQ(sim.resolve_now("both")->addresses, std::vector<std::string>{"169.254.7.8"});
  sim.querier().set_interfaces({eth1()}, sim.now());
  sim.drain();
  const auto removed = sim.events_of(EventKind::removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].event.name, instance_name("only0"));
  EXPECT_EQ(sim.querier().stats().cache_records, 4u);
  // What is left of the other one is on eth1: it is shown from there now.
  const auto updated = sim.events_of(EventKind::updated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].event.name, instance_name("both"));
  EXPECT_EQ(sim.resolve_now("both")->addresses, std::vector<std::string>{"198.51.100.8"});
}

TEST(BrowseEvents, RecordAsTheListenerSeesIt) {
  Sim sim({}, {eth0(), eth1()});
  sim.browse();
  const std::array<std::uint8_t, 16> ll{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const std::array<std::uint8_t, 16> ula{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  sim.deliver(response(
      {ptr("dev")},
      {srv("dev", "Host.local.", 8000),
       txt("dev", {"mac=aa", "flag", "=skipped", "", "mac=bb", "empty=", "bin=\x01\xff"}),
       aaaa("host.local.", ll, 120, false), a("host.local.", {169, 254, 7, 9}, 120, false),
       aaaa("host.local.", ula, 120, false), a("host.local.", {169, 254, 7, 3}, 120, false)}));
  sim.deliver(response({aaaa("host.local.", ll, 120, false), a("host.local.", {169, 254, 7, 9})}),
              2, peer_v6());
  const auto info = sim.resolve_now("dev");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "dev._http._tcp.local.");
  EXPECT_EQ(info->server, "Host.local.");
  EXPECT_EQ(info->port, 8000);
  // IPv4 before IPv6, each in the order received, and only from the interface the instance was
  // found on.
  EXPECT_EQ(info->addresses,
            (std::vector<std::string>{"169.254.7.9", "169.254.7.3", "fe80::7%eth0", "fd00::7"}));
  const discovery::TxtRecord expected{
      {"mac", "aa"}, {"flag", std::nullopt}, {"empty", ""}, {"bin", "\x01\xff"}};
  EXPECT_EQ(info->txt, expected);
}

// A link-local address is shown with the zone the system's own tools take after '%', whatever
// the interface is called: on Windows the index, not the adapter's name.
TEST(BrowseEvents, ALinkLocalAddressCarriesTheZoneThatPingTakes) {
  struct Case {
    const char* what;
    const char* name;
    const char* scope;
    const char* shown;
  };
  const Case cases[] = {
      {"Linux", "eth0", "eth0", "fe80::7%eth0"},
      {"Windows", "Ethernet 2", "12", "fe80::7%12"},
  };
  const std::array<std::uint8_t, 16> ll{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Interface itf = eth0();
    itf.name = c.name;
    itf.scope = c.scope;
    Sim sim({}, {itf});
    sim.browse();
    sim.deliver(response({ptr("dev")}, {srv("dev", "host.local.", 8000), txt("dev", {"mac=aa"}),
                                        aaaa("host.local.", ll)}),
                1, peer_v6());
    sim.run_for(1s);  // past the wait for an IPv4 address
    const auto info = sim.resolve_now("dev");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->addresses, std::vector<std::string>{c.shown});
  }
}

}  // namespace
}  // namespace kdtest
