// What a new set of interfaces changes to the links in use (diff_links): links gone, new ones, and
// per kept link whether it gained a family or address, came back or went away.
#include "discovery/core/link.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

using discovery::core::diff_links;
using discovery::core::Link;
using discovery::core::LinkChange;
using discovery::core::LinkDiff;
using discovery::core::Links;
using discovery::core::Subnet;

const Subnet kGlobalV6{IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
                       64};
const Subnet kOtherLinkLocal{IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
                             64};

Links links_of(const std::vector<Interface>& interfaces) {
  static discovery::core::CacheBudget budget(1 << 20);
  Links links;
  for (const Interface& i : interfaces) {
    links.emplace(i.index, std::make_unique<Link>(i, budget, TimePoint{}, 0));
  }
  return links;
}

// The change of eth0 (in use as eth0()) when it is given as `after`.
LinkChange change_of(const Interface& after) {
  const LinkDiff diff = diff_links(links_of({eth0()}), {after});
  EXPECT_TRUE(diff.removed.empty());
  EXPECT_EQ(diff.changes.size(), 1u);
  return diff.changes.at(0);
}

TEST(LinkDiff, WhatAKeptLinkGained) {
  struct Case {
    const char* what;
    void (*edit)(Interface*);
    bool gained_v4, gained_v6, back, gone;
  };
  const Case cases[] = {
      {"the same", [](Interface*) {}, false, false, false, false},
      {"a new IPv4 address",
       [](Interface* i) {
         i->subnets[0] = {IpAddress::v4({192, 0, 2, 10}), 24};
       },
       true, false, false, false},
      {"a global IPv6 address more", [](Interface* i) { i->subnets.push_back(kGlobalV6); }, false,
       false, false, false},
      {"another IPv6 link-local address",
       [](Interface* i) { i->subnets.push_back(kOtherLinkLocal); }, false, true, false, false},
      {"IPv4 no longer usable, with a new address",
       [](Interface* i) {
         i->has_v4 = false;
         i->subnets[0] = {IpAddress::v4({192, 0, 2, 10}), 24};
       },
       false, false, false, false},
      {"its link down", [](Interface* i) { i->link_up = false; }, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Interface after = eth0();
    c.edit(&after);
    const LinkChange change = change_of(after);
    EXPECT_FALSE(change.added);
    EXPECT_EQ(change.gained_v4, c.gained_v4);
    EXPECT_EQ(change.gained_v6, c.gained_v6);
    EXPECT_EQ(change.back, c.back);
    EXPECT_EQ(change.gone, c.gone);
  }
  // A family that becomes usable is gained; a link that comes back is back.
  Interface before = eth0();
  before.has_v6 = false;
  before.link_up = false;
  const LinkDiff diff = diff_links(links_of({before}), {eth0()});
  EXPECT_TRUE(diff.changes.at(0).gained_v6);
  EXPECT_FALSE(diff.changes.at(0).gained_v4);
  EXPECT_TRUE(diff.changes.at(0).back);
}

// Links no longer given are removed (by index); new ones are added, in the order given; an index
// given twice is new once, then compared with what was given before it.
TEST(LinkDiff, RemovedAddedAndGivenTwice) {
  Interface third = eth1();
  third.index = 3;
  Interface renumbered = third;
  renumbered.subnets[0] = {IpAddress::v4({192, 0, 2, 10}), 24};
  const std::vector<Interface> given{third, eth0(), renumbered};
  const LinkDiff diff = diff_links(links_of({eth0(), eth1()}), given);
  EXPECT_EQ(diff.removed, (std::vector<std::uint32_t>{2}));
  ASSERT_EQ(diff.changes.size(), 3u);
  EXPECT_TRUE(diff.changes[0].added);
  EXPECT_EQ(diff.changes[0].given, &given[0]);
  EXPECT_FALSE(diff.changes[1].added);
  EXPECT_FALSE(diff.changes[1].gained_v4);
  EXPECT_FALSE(diff.changes[2].added);
  EXPECT_TRUE(diff.changes[2].gained_v4);
}

}  // namespace
}  // namespace kdtest
