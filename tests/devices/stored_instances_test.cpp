// The instances the listener stored, by the MAC each was stored with last.
#include "devices/stored_instances.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> names(const std::vector<devices::StoredInstances::Instance>& instances) {
  std::vector<std::string> out;
  out.reserve(instances.size());
  for (const auto& in : instances) out.push_back(in.name);
  return out;
}

// The latest stored first; storing again moves an instance to the front under its new MAC, and a
// removed one is carried by none.
TEST(StoredInstances, CarryingGivesThoseStoredWithTheMacLatestFirst) {
  devices::StoredInstances stored;
  stored.stored("_http._tcp.local.", "a", "m1");
  stored.stored("_http._tcp.local.", "b", "m2");
  stored.stored("_http._tcp.local.", "c", "m1");
  stored.stored("_http._tcp.local.", "d", "m1");
  stored.removed("c");
  stored.stored("_http._tcp.local.", "a", "m1");
  stored.stored("_http._tcp.local.", "b", "m1");  // b's MAC changed
  stored.removed("nobody");
  EXPECT_EQ(names(stored.carrying("m1")), (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_TRUE(stored.carrying("m2").empty());
  EXPECT_TRUE(stored.carrying("m3").empty());
  stored.removed("a");
  stored.removed("b");
  stored.removed("d");
  EXPECT_TRUE(stored.carrying("m1").empty());
}

}  // namespace
