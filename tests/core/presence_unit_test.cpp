// The loss detector on its own: which expired records make a device lost on a link, where its PTR
// then ends, and when the loss is noted on the link.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/core/browse_schedule.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/one_shot.hpp"
#include "discovery/core/presence.hpp"
#include "discovery/core/service_view.hpp"
#include "sim.hpp"

namespace {

using namespace discovery::core;
using kdtest::kType;
namespace wire = discovery::wire;
using wire::RrType;

// One device, "dev" on host "d.local.", cached on links 1 and 2 (link 1 its source).
struct Device {
  Device() : browses(true, false, rng) {
    for (std::uint32_t index : {1u, 2u}) {
      Interface i;
      i.index = index;
      i.has_v4 = true;
      links.emplace(index, std::make_unique<Link>(i, budget, now, 0));
      cache(index, kdtest::srv("dev", "d.local."));
      cache(index, kdtest::txt("dev", {"mac=1"}));
      cache(index, kdtest::a("d.local.", {169, 254, 1, 9}));
    }
    wire::Name name;
    EXPECT_TRUE(wire::Name::from_dotted(kdtest::instance_name("dev"), &name));
    in = instances.make(name, kType);
    in->ptr_cached(2, now);
    in->ptr_cached(1, now);
    settle();  // presence now remembers the complete view from link 1
    ended.clear();
  }

  void cache(std::uint32_t index, const wire::ResourceRecord& rr) {
    RecordCache& c = links.at(index)->cache;
    c.renew(c.insert(rr, kdtest::peer_v4()), rr.ttl, now, LifetimePolicy{false}, rng);
  }

  // The record of this name and type on the link reaches its expiry (after a goodbye, or
  // unanswered; maintained or not) and leaves the cache.
  void expire(std::uint32_t index, const std::string& name, RrType type, bool goodbye,
              bool maintained) {
    wire::Name n;
    ASSERT_TRUE(wire::Name::from_dotted(name, &n));
    RecordCache& c = links.at(index)->cache;
    const auto group = c.group(n, type);
    ASSERT_EQ(group.size(), 1u);
    CachedRecord* r = group.front();
    if (goodbye) {
      c.end(r, RecordLifetime::State::goodbye, now);
    }
    if (!maintained) {
      c.change(r, [&](RecordLifetime& life) { life.set_wanted(false, rng); });
    }
    in->presence.record_erased(index, r->life, true);
    c.erase(r);
  }

  bool settle() {
    in->set_source(choose_source(*in, links));
    View v = view_of(*in, links);
    const auto end_ptr = [&](std::uint32_t index) {
      ended.push_back(index);
      in->ptr_uncached(index);
      return true;
    };
    return settle_presence(*in, v, links, OneShotFamilies{}, browses, EndPtrOn(end_ptr), now);
  }

  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  Random rng{7};
  BrowseSchedule browses;
  discovery::core::CacheBudget budget{1 << 20};  // before the links, whose caches count in it
  Links links;
  InstanceTable instances{0};
  Instance* in = nullptr;
  std::vector<std::uint32_t> ended;  // the links where settling ended its PTR
};

TEST(PresenceUnit, WhichExpiriesMakeADeviceLostOnALink) {
  struct Case {
    const char* what;
    std::uint32_t link;  // where the record expires (link 1 is the source)
    RrType type;
    bool goodbye;
    bool maintained;
    bool lost;        // its PTR there ends
    bool loss_noted;  // ... and the link counts a loss nobody answered for
  };
  const Case cases[] = {
      {"SRV unanswered", 1, RrType::SRV, false, true, true, true},
      {"SRV said goodbye to", 1, RrType::SRV, true, true, true, false},
      {"SRV nobody maintained", 1, RrType::SRV, false, false, false, false},
      {"every address unanswered", 1, RrType::A, false, true, true, true},
      {"every address said goodbye to, unmaintained", 1, RrType::A, true, false, true, false},
      {"SRV unanswered on the other link", 2, RrType::SRV, false, true, true, true},
      {"every address unanswered on the other link", 2, RrType::A, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d;
    const std::string name = c.type == RrType::A ? "d.local." : kdtest::instance_name("dev");
    d.expire(c.link, name, c.type, c.goodbye, c.maintained);
    EXPECT_TRUE(d.settle());  // the other link still holds its PTR
    EXPECT_EQ(d.ended, c.lost ? std::vector<std::uint32_t>{c.link} : std::vector<std::uint32_t>{});
    EXPECT_EQ(d.links.at(c.link)->last_loss == d.now, c.loss_noted);
    // What was lost is remembered no longer: settling again ends nothing more.
    d.ended.clear();
    d.settle();
    EXPECT_TRUE(d.ended.empty());
  }
}

TEST(PresenceUnit, GoneWhenNoLinkHoldsItsPtr) {
  Device d;
  d.expire(1, kdtest::instance_name("dev"), RrType::SRV, false, true);
  d.expire(2, kdtest::instance_name("dev"), RrType::SRV, false, true);
  EXPECT_FALSE(d.settle());
  EXPECT_EQ(d.ended, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(d.in->has_ptr());
}

}  // namespace
