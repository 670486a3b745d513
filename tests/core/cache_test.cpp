// What storing a record does to the cache: cache-flush, the bound per name, and the bound on what
// every link's records cost (what makes room, and whose records give way).
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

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

// A full budget gives up records nobody needs first (a goodbye's), then the oldest of the source
// holding the most, listed or not: a device from the same host takes the place of the oldest one,
// which is removed, and memory never grows.
TEST(CacheLimit, FullCacheGivesUpUnneededRecordsThenTheOldest) {
  auto device = [](int i) {
    return response(announcement(numbered("d", i), numbered("h", i, ".local."),
                                 {169, 254, 8, static_cast<std::uint8_t>(i)}));
  };
  discovery::core::QuerierConfig config;
  {
    Sim probe;
    probe.browse();
    for (int i = 0; i < 3; ++i) {
      probe.deliver(device(i));
    }
    config.cache_bytes = probe.querier().stats().cache_bytes;  // three devices' worth
  }
  Sim sim(config);
  sim.resolve_added = every_instance;  // listed devices
  sim.browse();
  auto added = [&sim] {
    std::vector<std::string> names;
    for (const Seen& e : sim.events_of(EventKind::added)) names.push_back(e.event.name);
    return names;
  };
  auto removed = [&sim] {
    std::vector<std::string> names;
    for (const Seen& e : sim.events_of(EventKind::removed)) names.push_back(e.event.name);
    return names;
  };
  for (int i = 0; i < 3; ++i) {
    sim.deliver(device(i));
  }
  EXPECT_EQ(sim.querier().stats().cache_records, 12u);
  EXPECT_EQ(sim.querier().stats().cache_evicted, 0u);
  sim.deliver(device(3));
  EXPECT_EQ(added().size(), 4u);
  EXPECT_EQ(removed(), std::vector<std::string>{instance_name("d0")});
  EXPECT_FALSE(sim.resolve_now("d0"));
  // d1 says goodbye: its records are on their way out and make room first.
  sim.deliver(response({ptr("d1", 0), srv("d1", "h1.local.", 80, 0), txt("d1", {"mac=1"}, 0),
                        a("h1.local.", {169, 254, 8, 1}, 0)}));
  sim.deliver(device(4));
  EXPECT_EQ(removed(), (std::vector<std::string>{instance_name("d0"), instance_name("d1")}));
  for (int i : {2, 3, 4}) {
    EXPECT_TRUE(sim.resolve_now(numbered("d", i))) << i;
  }
  for (int i = 5; i < 200; ++i) {
    sim.deliver(device(i));
    ASSERT_LE(sim.querier().stats().cache_bytes, config.cache_bytes);
  }
  EXPECT_EQ(added().size(), 200u);
  EXPECT_TRUE(sim.resolve_now("d199"));
  EXPECT_LE(sim.querier().stats().instances, 3u);
  EXPECT_EQ(sim.querier().stats().cache_refused, 0u);
}

// A microphone as one announces itself: PTR, SRV, TXT, A and AAAA, a host name and MAC of its own.
std::vector<std::uint8_t> microphone_announcement(const std::string& label, int source, int n) {
  const std::string host = label + ".local.";
  char mac[32];
  std::snprintf(mac, sizeof mac, "mac=00:1b:66:%02x:%02x:%02x", source, (n >> 8) & 0xff, n & 0xff);
  std::vector<wire::ResourceRecord> records =
      announcement(label, host,
                   {10, static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n)},
                   {mac, numbered("serial=KB-100-", 100000 + n), "con_type=ethernet"});
  records.push_back(aaaa(host, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x66, 0xff, 0xfe,
                                static_cast<std::uint8_t>(source),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
  return response({records.front()}, {records.begin() + 1, records.end()});
}

// The bound over every link, fair by source: when it is reached, the source holding the most gives
// way (its least needed records first, listed or not), and no source holds more than its share.
// What is listed then, which source gave way, and that the records' cost stays within the bound
// and is all given back when they go.
TEST(CacheBudget, WhoGivesWayWhenTheBoundIsReached) {
  // `count` devices "<prefix><n>" announced by source `source` (169.254.50.<source + 1>), one
  // packet each; those named "kambelin-" are microphones the client lists.
  struct Wave {
    int source;
    const char* prefix;
    int count;
  };
  // What is listed of a wave at the end: all of it (none ever removed), its newest device with
  // some older ones removed (it gave way), or none of it.
  enum class Listed : std::uint8_t { all, newest, none };
  struct Case {
    const char* what;
    std::size_t bytes;  // 0: the default bound and share
    std::vector<Wave> waves;
    std::vector<Listed> listed;  // per wave
  };
  const std::size_t small =
      std::size_t{160} * 1024;  // some 36 devices, any of them from one source
  const Case cases[] = {
      {"5,000 devices on 5 sources all fit",
       0,
       {{0, "kambelin-mic-a-", 1000},
        {1, "kambelin-mic-b-", 1000},
        {2, "kambelin-mic-c-", 1000},
        {3, "kambelin-mic-d-", 1000},
        {4, "kambelin-mic-e-", 1000}},
       {Listed::all, Listed::all, Listed::all, Listed::all, Listed::all}},
      {"one source with 50,000 complete fakes gives up its own oldest; a new device on another "
       "source finds room",
       0,
       {{0, "kambelin-real-a-", 2},
        {1, "kambelin-real-b-", 2},
        {2, "kambelin-fake-", 25000},
        {3, "kambelin-late-", 1},
        {2, "kambelin-fake-more-", 25000}},
       {Listed::all, Listed::all, Listed::none, Listed::all, Listed::newest}},
      {"the bound reached by unlisted records only: they go first, even on the microphones' "
       "source",
       small,
       {{0, "kambelin-mic-", 10}, {0, "printer-", 200}, {0, "kambelin-late-", 1}},
       {Listed::all, Listed::newest, Listed::all}},
      {"a listed instance of the source holding the most is removed for another source's device",
       small,
       {{0, "kambelin-mic-a-", 5}, {1, "kambelin-mic-b-", 60}, {0, "kambelin-late-", 1}},
       {Listed::all, Listed::newest, Listed::all}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    discovery::core::QuerierConfig config;
    if (c.bytes != 0) {
      config.cache_bytes = config.cache_bytes_per_source = c.bytes;
    }
    Sim sim(config);
    sim.resolve_added = [](const std::string& name) { return name.rfind("kambelin-", 0) == 0; };
    sim.resolve_from_event = true;
    sim.browse();
    for (const Wave& w : c.waves) {
      const IpAddress from = IpAddress::v4({169, 254, 50, static_cast<std::uint8_t>(w.source + 1)});
      for (int n = 0; n < w.count; ++n) {
        sim.deliver(microphone_announcement(numbered(w.prefix, n), w.source, n), 1, from);
        ASSERT_LE(sim.querier().stats().cache_bytes, config.cache_bytes);
      }
    }
    std::set<std::string> listed;
    std::map<std::string, int> removed;  // by wave prefix
    for (const Seen& e : sim.events) {
      if (e.event.kind == EventKind::added) {
        listed.insert(e.event.name);
      } else if (e.event.kind == EventKind::removed) {
        EXPECT_TRUE(e.event.record) << e.event.name;  // its line goes
        listed.erase(e.event.name);
      }
    }
    for (std::size_t i = 0; i < c.waves.size(); ++i) {
      const Wave& w = c.waves[i];
      SCOPED_TRACE(w.prefix);
      int shown = 0;
      for (int n = 0; n < w.count; ++n) {
        shown += listed.count(instance_name(numbered(w.prefix, n))) != 0 ? 1 : 0;
      }
      const bool newest = listed.count(instance_name(numbered(w.prefix, w.count - 1))) != 0;
      switch (c.listed[i]) {
        case Listed::all:
          EXPECT_EQ(shown, w.count);
          break;
        case Listed::newest:
          EXPECT_TRUE(newest);
          EXPECT_LT(shown, w.count);
          break;
        case Listed::none:
          EXPECT_EQ(shown, 0);
          break;
      }
    }
    const auto stats = sim.querier().stats();
    EXPECT_EQ(stats.cache_refused, 0u);
    const bool all_fit =
        std::all_of(c.listed.begin(), c.listed.end(), [](Listed l) { return l == Listed::all; });
    EXPECT_EQ(stats.cache_evicted == 0, all_fit);
    // Everything it held is given back when the link goes.
    sim.querier().set_interfaces({}, sim.now());
    sim.drain();
    EXPECT_EQ(sim.querier().stats().cache_records, 0u);
    EXPECT_EQ(sim.querier().stats().cache_bytes, 0u);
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
