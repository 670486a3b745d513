// What storing a record does to the cache: cache-flush, the bound per name, and the cache
// limit (what makes room, and what is refused).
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
