// Storing a received record in one link's cache: what a goodbye, the cache-flush bit, a renewal,
// the bound per name and type and a full cache change, as RecordCache::store reports it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/core/cache.hpp"
#include "discovery/core/random.hpp"
#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::CachedRecord;
using discovery::core::LifetimePolicy;
using discovery::core::Need;
using discovery::core::Random;
using discovery::core::RecordCache;
using discovery::core::Stored;

const std::string kHost = "device.local.";
const std::string kOther = "other.local.";

// A cache that stores as the querier does: a record to be added goes in after its victim.
struct Store {
  explicit Store(std::size_t limit = 64) : cache(limit, 0) {}
  RecordCache cache;
  Random rng{7};
  TimePoint t0 = TimePoint{} + std::chrono::hours(1000);

  Stored put(const wire::ResourceRecord& rr, Duration at) {
    Stored stored = cache.store(rr, peer_v4(), t0 + at, LifetimePolicy{}, rng);
    if (stored.to_add) {
      if (stored.victim != nullptr) {
        cache.erase(stored.victim);
      }
      cache.add(rr, peer_v4(), t0 + at, LifetimePolicy{}, rng);
    }
    return stored;
  }
};

wire::ResourceRecord with_ttl(wire::ResourceRecord rr, std::uint32_t ttl) {
  rr.ttl = ttl;
  return rr;
}
wire::ResourceRecord with_flush(wire::ResourceRecord rr) {
  rr.cache_flush = true;
  return rr;
}

struct Arrival {
  wire::ResourceRecord rr;
  Duration at;
};

TEST(RecordCacheStore, GoodbyeFlushAndRenewalReportWhatChanged) {
  // Without the cache-flush bit unless a case sets it.
  const auto a1 = a(kHost, {169, 254, 7, 1}, 120, false);
  const auto a2 = a(kHost, {169, 254, 7, 2}, 120, false);
  const auto a3 = a(kHost, {169, 254, 7, 3}, 120, false);
  const auto other = a(kOther, {169, 254, 7, 1}, 120, false);
  const auto v6 = aaaa(kHost, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 120, false);
  struct Case {
    const char* what;
    std::vector<Arrival> before;  // stored first, in this order
    Arrival last;
    std::vector<int> ended;  // indices into `before`, in the order reported
    int renewed;             // index into `before`, or -1
    bool revived;
    bool to_add;
  };
  const Case cases[] = {
      {"a goodbye ends the cached record",
       {{a1, -5s}},
       {with_ttl(a1, 0), 0s},
       {0},
       -1,
       false,
       false},
      {"a goodbye of a record not held changes nothing",
       {{a1, -5s}},
       {with_ttl(a2, 0), 0s},
       {},
       -1,
       false,
       false},
      {"a second goodbye changes nothing",
       {{a1, -5s}, {with_ttl(a1, 0), -500ms}},
       {with_ttl(a1, 0), 0s},
       {},
       -1,
       false,
       false},
      {"the flush bit ends the name and type's records received over 1 s before",
       {{a1, -5s}, {a2, -1001ms}, {other, -5s}, {v6, -5s}},
       {with_flush(a3), 0s},
       {0, 1},
       -1,
       false,
       true},
      {"records received within the last second stay",
       {{a2, -5s}, {a1, -1s}},
       {with_flush(a3), 0s},
       {0},
       -1,
       false,
       true},
      {"a record without the bit ends nothing", {{a1, -5s}}, {a2, 0s}, {}, -1, false, true},
      {"a renewal with the bit ends the others, not itself",
       {{a1, -5s}, {a2, -5s}},
       {with_flush(a1), 0s},
       {1},
       0,
       false,
       false},
      {"a PTR record's bit is not honoured (a service type shares them)",
       {{ptr("one"), -5s}},
       {with_flush(ptr("two")), 0s},
       {},
       -1,
       false,
       true},
      {"a record received again after its goodbye is valid again",
       {{a1, -5s}, {with_ttl(a1, 0), -500ms}},
       {a1, 0s},
       {},
       0,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    for (const Arrival& arrival : c.before) {
      s.put(arrival.rr, arrival.at);
    }
    std::vector<const CachedRecord*> before;
    for (const Arrival& arrival : c.before) {
      before.push_back(s.cache.find(arrival.rr));
    }
    const Stored stored = s.put(c.last.rr, c.last.at);
    std::vector<const CachedRecord*> ended;
    for (int i : c.ended) {
      ended.push_back(before[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(std::vector<const CachedRecord*>(stored.ended.begin(), stored.ended.end()), ended);
    EXPECT_EQ(stored.renewed,
              c.renewed < 0 ? nullptr : before[static_cast<std::size_t>(c.renewed)]);
    EXPECT_EQ(stored.revived, c.revived);
    EXPECT_EQ(stored.to_add, c.to_add);
    EXPECT_FALSE(stored.refused);
    for (const CachedRecord* r : stored.ended) {
      EXPECT_TRUE(r->life.ending());
    }
    if (stored.renewed != nullptr) {
      EXPECT_FALSE(stored.renewed->life.ending());
    }
  }
}

// At most 16 records per name and type (a flood of addresses for one host), and PTR records of a
// service type are bounded by the cache limit only.
TEST(RecordCacheStore, RecordsPerNameAndTypeAreBounded) {
  Store s;
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(s.put(a(kHost, {10, 0, 0, static_cast<std::uint8_t>(i)}), 0s).to_add);
  }
  const Stored refused = s.put(a(kHost, {10, 0, 0, 99}), 0s);
  EXPECT_TRUE(refused.refused);
  EXPECT_FALSE(refused.to_add);
  EXPECT_TRUE(s.put(aaaa(kHost, {0xfe, 0x80}), 0s).to_add);            // another type
  EXPECT_TRUE(s.put(a(kHost, {10, 0, 0, 1}), 1s).renewed != nullptr);  // a renewal is no new one
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(s.put(ptr(numbered("device-", i)), 0s).to_add);
  }
}

// A full cache gives up the record ranked least needed, oldest first; when only records of
// instances a client resolved are left, the new one is refused.
TEST(RecordCacheStore, FullCacheNamesItsVictimOrRefuses) {
  Store s(3);
  const auto a1 = a(kHost, {169, 254, 7, 1});
  const auto a2 = a(kHost, {169, 254, 7, 2});
  const auto a3 = a(kHost, {169, 254, 7, 3});
  for (const auto& rr : {a1, a2, a3}) {
    s.put(rr, 0s);
  }
  s.cache.rank(s.cache.find(a1), Need::listed, true, s.rng);
  s.cache.rank(s.cache.find(a2), Need::unclaimed, false, s.rng);
  s.cache.rank(s.cache.find(a3), Need::none, false, s.rng);
  const auto a4 = a(kHost, {169, 254, 7, 4});
  const Stored first = s.cache.store(a4, peer_v4(), s.t0, LifetimePolicy{}, s.rng);
  EXPECT_TRUE(first.to_add);
  EXPECT_EQ(first.victim, s.cache.find(a3));
  s.cache.rank(s.cache.find(a2), Need::listed, true, s.rng);
  s.cache.rank(s.cache.find(a3), Need::listed, true, s.rng);
  const Stored second = s.cache.store(a4, peer_v4(), s.t0, LifetimePolicy{}, s.rng);
  EXPECT_TRUE(second.refused);
  EXPECT_FALSE(second.to_add);
  EXPECT_EQ(second.victim, nullptr);
  EXPECT_EQ(s.cache.size(), 3u);
}

}  // namespace
}  // namespace kdtest
