/*
 * Checks that ServiceTable keeps entries in the order of their first store, keyed by the exact MAC
 * text. Each test fills a fresh table and compares its whole iteration order, flattened to
 * "mac=serial" strings, so a wrong place and a wrong value both show.
 */
#include "devices/service_table.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace devices {
namespace {

// Only the serial varies between calls for one MAC, so it marks which store an entry came from.
Service service_with_serial(const std::string& mac, const std::string& serial) {
  return Service{"host.local.", "169.254.1.1", mac, " ", serial, "09h:05mins:07sec"};
}

std::vector<std::string> listed(const ServiceTable& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.push_back(entry.mac + "=" + entry.service.serial);
  return out;
}

TEST(ServiceTable, KeepsOrderOfFirstInsertionAndReplacesInPlace) {
  ServiceTable table;
  table.store("aa", service_with_serial("aa", "1"));
  table.store("bb", service_with_serial("bb", "2"));
  table.store("cc", service_with_serial("cc", "3"));
  // Storing "aa" again swaps serial 1 for 4 but keeps the entry ahead of "bb".
  table.store("aa", service_with_serial("aa", "4"));
  EXPECT_EQ(listed(table), (std::vector<std::string>{"aa=4", "bb=2", "cc=3"}));
}

TEST(ServiceTable, RemovedKeyThatComesBackGoesToTheEnd) {
  ServiceTable table;
  table.store("aa", service_with_serial("aa", "1"));
  table.store("bb", service_with_serial("bb", "2"));
  table.remove("aa");
  table.remove("zz");  // absent: nothing happens
  EXPECT_EQ(listed(table), (std::vector<std::string>{"bb=2"}));
  table.store("aa", service_with_serial("aa", "3"));
  EXPECT_EQ(listed(table), (std::vector<std::string>{"bb=2", "aa=3"}));
}

TEST(ServiceTable, KeysAreExactText) {
  ServiceTable table;
  table.store("aa:bb", service_with_serial("aa:bb", "1"));
  table.store("AA:BB", service_with_serial("AA:BB", "2"));
  table.store("aabb", service_with_serial("aabb", "3"));
  EXPECT_EQ(listed(table), (std::vector<std::string>{"aa:bb=1", "AA:BB=2", "aabb=3"}));
  // Differs from each stored key in case or colons, so nothing may be removed.
  table.remove("Aa:bb");
  EXPECT_EQ(table.size(), 3u);
  ASSERT_NE(table.find("AA:BB"), nullptr);
  EXPECT_EQ(table.find("AA:BB")->serial, "2");
}

}  // namespace
}  // namespace devices
