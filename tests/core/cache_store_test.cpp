// Storing a received record in one link's cache: what a goodbye, the cache-flush bit, a renewal
// and the bound per name and type change, as RecordCache::store reports it; and what the budget
// gives up when a new record does not fit.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/core/cache.hpp"
#include "discovery/core/random.hpp"
#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::CacheBudget;
using discovery::core::CachedRecord;
using discovery::core::LifetimePolicy;
using discovery::core::Need;
using discovery::core::Random;
using discovery::core::RecordCache;
using discovery::core::Stored;

const std::string kHost = "device.local.";
const std::string kOther = "other.local.";

// A cache that stores as the querier does: a record to be added goes in once the budget's
// victims made room for it.
struct Store {
  explicit Store(std::size_t limit = 1 << 20, std::size_t per_source = 1 << 20)
      : budget(limit, per_source), cache(budget, 1, 0) {}
  CacheBudget budget;
  RecordCache cache;
  Random rng{7};
  TimePoint t0 = TimePoint{} + std::chrono::hours(1000);

  Stored put(const wire::ResourceRecord& rr, Duration at, const IpAddress& from = peer_v4()) {
    Stored stored = cache.store(rr, from, t0 + at, LifetimePolicy{}, rng);
    if (stored.to_add) {
      while (!budget.room_for(stored.cost, 1, from)) {
        CachedRecord* victim = budget.victim(stored.cost, 1, from);
        if (victim == nullptr) {
          return stored;
        }
        cache.erase(victim);
      }
      cache.add(rr, from, t0 + at, LifetimePolicy{}, rng);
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

// The record the budget gives up first for room: one of the source that holds the most bytes (not
// the most records), its least needed first and the oldest of those, listed or not. Every cost is
// counted in and out again.
TEST(RecordCacheStore, TheSourceHoldingTheMostYieldsItsLeastNeededFirst) {
  const IpAddress big = peer_v4();
  const IpAddress small = IpAddress::v4({169, 254, 9, 9});
  const auto a1 = a(kHost, {169, 254, 7, 1});
  const auto a2 = a(kHost, {169, 254, 7, 2});
  const auto a3 = a(kHost, {169, 254, 7, 3});
  const auto b1 = a(kOther, {169, 254, 9, 1});
  const auto long_txt = txt("other", {std::string(600, 'x')});
  struct Held {
    wire::ResourceRecord rr;
    bool from_small;
    Need need;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;  // stored in this order
    int victim;              // index into `held`
  };
  const Case cases[] = {
      {"a record nobody needs first, of the source holding the most",
       {{a1, false, Need::listed},
        {a2, false, Need::none},
        {a3, false, Need::listed},
        {b1, true, Need::none}},
       1},
      {"then its unclaimed before its incomplete and listed ones",
       {{a1, false, Need::listed},
        {a2, false, Need::incomplete},
        {a3, false, Need::unclaimed},
        {b1, true, Need::none}},
       2},
      {"the oldest of those first",
       {{a1, false, Need::incomplete}, {a2, false, Need::incomplete}, {b1, true, Need::unclaimed}},
       0},
      {"listed or not: before the smaller source's unclaimed records",
       {{a1, false, Need::listed}, {a2, false, Need::listed}, {b1, true, Need::unclaimed}},
       0},
      {"the most bytes, not the most records",
       {{a1, false, Need::unclaimed}, {a2, false, Need::unclaimed}, {long_txt, true, Need::listed}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    std::size_t costs = 0;
    for (const Held& h : c.held) {
      EXPECT_TRUE(s.put(h.rr, 0s, h.from_small ? small : big).to_add);
      CachedRecord* r = s.cache.find(h.rr);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->cost(), s.cache.cost_of(h.rr));
      EXPECT_GT(r->cost(), h.rr.name.labels_wire().size());
      costs += r->cost();
      s.cache.rank(r, h.need, h.need == Need::listed, s.rng);
    }
    EXPECT_EQ(s.budget.sources(), 2u);
    EXPECT_EQ(s.budget.held_by(1, big) + s.budget.held_by(1, small), s.budget.used());
    EXPECT_GT(s.budget.used(), costs);  // and each source's own entry
    const IpAddress newcomer = IpAddress::v4({169, 254, 3, 3});
    EXPECT_EQ(s.budget.victim(1, 1, newcomer),
              s.cache.find(c.held[static_cast<std::size_t>(c.victim)].rr));
    for (const Held& h : c.held) {
      s.cache.erase(s.cache.find(h.rr));
    }
    EXPECT_EQ(s.budget.used(), 0u);
    EXPECT_EQ(s.budget.sources(), 0u);
    EXPECT_EQ(s.budget.victim(1, 1, big), nullptr);
  }
}

// No source holds more than its share: beyond it, a source gives up its own records, however much
// room is left, and never another's.
TEST(RecordCacheStore, ASourceBeyondItsShareGivesUpItsOwn) {
  const IpAddress other = IpAddress::v4({169, 254, 9, 9});
  const auto a1 = a(kHost, {169, 254, 7, 1});
  const auto a2 = a(kHost, {169, 254, 7, 2});
  const auto b1 = a(kOther, {169, 254, 9, 1});
  std::size_t share = 0;
  {
    Store probe;
    probe.put(a1, 0s);
    share = probe.budget.held_by(1, peer_v4());  // one record's worth
  }
  Store s(1 << 20, share);
  s.put(b1, 0s, other);
  s.put(a1, 0s);
  s.cache.rank(s.cache.find(a1), Need::listed, true, s.rng);
  EXPECT_EQ(s.budget.victim(s.cache.cost_of(a2), 1, peer_v4()), s.cache.find(a1));
  EXPECT_TRUE(s.put(a2, 1s).to_add);
  EXPECT_EQ(s.cache.find(a1), nullptr);
  EXPECT_NE(s.cache.find(a2), nullptr);
  EXPECT_NE(s.cache.find(b1), nullptr);
  EXPECT_EQ(s.budget.held_by(1, peer_v4()), share);
}

// A record that does not fit goes in after what the budget gives up; every link's cache counts in
// the one budget, and one that goes gives back what its records cost.
TEST(RecordCacheStore, FullBudgetMakesRoomAcrossLinks) {
  Store s;
  const auto a1 = a(kHost, {169, 254, 7, 1});
  const auto a2 = a(kHost, {169, 254, 7, 2});
  s.put(a1, 0s);
  const std::size_t one = s.budget.used();
  {
    RecordCache second(s.budget, 2, 0);
    second.add(a2, peer_v4(), s.t0, LifetimePolicy{}, s.rng);
    EXPECT_EQ(s.budget.sources(), 2u);  // the same address on another link is another source
    // Of two equal sources, the later yields.
    EXPECT_EQ(s.budget.victim(1, 1, peer_v4()), second.find(a2));
    EXPECT_EQ(s.budget.victim(1, 1, peer_v4())->link, 2u);
  }
  EXPECT_EQ(s.budget.used(), one);
  Store tight(one);
  tight.put(a1, 0s);
  EXPECT_TRUE(tight.put(a2, 1s).to_add);
  EXPECT_EQ(tight.cache.find(a1), nullptr);
  EXPECT_NE(tight.cache.find(a2), nullptr);
  EXPECT_LE(tight.budget.used(), one);
  // One that could never fit gives nothing up.
  const auto huge = txt("device", {std::string(2000, 'x')});
  EXPECT_EQ(tight.budget.victim(tight.cache.cost_of(huge), 1, peer_v4()), nullptr);
}

}  // namespace
}  // namespace kdtest
