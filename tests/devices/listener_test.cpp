#include "devices/listener.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devices/service_table.hpp"
#include "discovery/engine.hpp"

namespace devices {
namespace {

constexpr const char* http = "_http._tcp.local.";

// Resolves from a script of records; a name without a record does not resolve.
class FakeEngine : public discovery::Engine {
 public:
  std::optional<discovery::ServiceInfo> resolve(std::string_view type,
                                                std::string_view name) override {
    resolved.emplace_back(type, name);
    const auto found = records.find(std::string(name));
    if (found == records.end()) return std::nullopt;
    return found->second;
  }

  std::map<std::string, discovery::ServiceInfo> records;
  std::vector<std::pair<std::string, std::string>> resolved;
};

discovery::ServiceInfo microphone(const std::string& label, const std::string& mac) {
  discovery::ServiceInfo info;
  info.name = label + "." + http;
  info.server = label + ".local.";
  info.port = 80;
  info.addresses = {"169.254.10.2", "fe80::2%eth0"};
  info.txt = {{"mac", mac}, {"serial", "SN-" + label}, {"con_type", "ethernet"}};
  return info;
}

class ListenerTest : public ::testing::Test {
 protected:
  // Registers the record under its own name.
  std::string publish(const discovery::ServiceInfo& info) {
    engine.records[info.name] = info;
    return info.name;
  }
  void add(const std::string& name) { listener.add_service(engine, http, name); }
  void update(const std::string& name) { listener.update_service(engine, http, name); }
  void remove(const std::string& name) { listener.remove_service(engine, http, name); }

  std::vector<std::string> listed_macs() const {
    std::vector<std::string> out;
    for (const auto& entry : services) out.push_back(entry.mac);
    return out;
  }

  FakeEngine engine;
  ServiceTable services;
  int refreshes = 0;
  int clock_reads = 0;
  Listener listener{services, [this] { ++refreshes; },
                    [this] { return "t" + std::to_string(++clock_reads); }};
};

TEST_F(ListenerTest, AddStoresTheResolvedMicrophoneAndRedraws) {
  const std::string name = publish(microphone("kambelin-1", "00:11:22:33:44:55"));
  add(name);

  ASSERT_EQ(engine.resolved.size(), 1u);
  EXPECT_EQ(engine.resolved[0], (std::pair<std::string, std::string>{http, name}));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.begin()->mac, "00:11:22:33:44:55");
  EXPECT_EQ(services.begin()->service,
            (Service{"kambelin-1.local.", "169.254.10.2", "00:11:22:33:44:55", "ethernet",
                     "SN-kambelin-1", "t1"}));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(ListenerTest, OnlyNamesBeginningWithTheExactPrefixAreListed) {
  const struct {
    const char* label;
    bool listed;
  } cases[] = {
      {"kambelin", true},     {"kambelin-mic 7", true}, {"kambelinX", true},
      {"Kambelin-1", false},  {"KAMBELIN-1", false},    {"xkambelin-1", false},
      {" kambelin-1", false}, {"kambeli", false},       {"printer", false},
  };
  for (const auto& c : cases) {
    for (const bool as_update : {false, true}) {
      FakeEngine engine;
      ServiceTable table;
      int redraws = 0;
      Listener listener(
          table, [&] { ++redraws; }, [] { return "t"; });
      const auto info = microphone(c.label, "aa");
      engine.records[info.name] = info;
      if (as_update) {
        listener.update_service(engine, http, info.name);
      } else {
        listener.add_service(engine, http, info.name);
      }
      EXPECT_EQ(table.size(), c.listed ? 1u : 0u) << c.label << (as_update ? " update" : " add");
      EXPECT_EQ(redraws, c.listed ? 1 : 0) << c.label;
    }
  }
}

TEST_F(ListenerTest, UnresolvableAddOrUpdateIsDroppedWithoutRedraw) {
  add("kambelin-gone._http._tcp.local.");
  update("kambelin-gone._http._tcp.local.");
  EXPECT_TRUE(services.empty());
  EXPECT_EQ(refreshes, 0);
}

TEST_F(ListenerTest, UpdateRenewsTheTimeAndKeepsThePlace) {
  const std::string first = publish(microphone("kambelin-1", "m1"));
  const std::string second = publish(microphone("kambelin-2", "m2"));
  add(first);
  add(second);
  engine.records[first].txt["serial"] = "SN-new";
  update(first);

  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(services.find("m1")->serial, "SN-new");
  EXPECT_EQ(services.find("m1")->time, "t3");
  EXPECT_EQ(refreshes, 3);
}

TEST_F(ListenerTest, InstancesWithTheSameMacShareOneEntryInItsFirstPlace) {
  add(publish(microphone("kambelin-1", "m1")));
  add(publish(microphone("kambelin-2", "m2")));
  add(publish(microphone("kambelin-other", "m1")));

  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(services.find("m1")->hostname, "kambelin-other.local.");
}

TEST_F(ListenerTest, RemovalDropsTheEntryWithThatMacWhateverTheName) {
  add(publish(microphone("kambelin-1", "m1")));
  add(publish(microphone("kambelin-2", "m2")));
  // Not a microphone's name, but it carries a listed MAC.
  remove(publish(microphone("printer", "m1")));

  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(refreshes, 3);
}

TEST_F(ListenerTest, RemovedMicrophoneThatComesBackIsLast) {
  const std::string first = publish(microphone("kambelin-1", "m1"));
  add(first);
  add(publish(microphone("kambelin-2", "m2")));
  remove(first);
  add(first);
  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m2", "m1"}));
}

TEST_F(ListenerTest, UnresolvableRemovalKeepsTheEntryAndDoesNotRedraw) {
  const std::string name = publish(microphone("kambelin-1", "m1"));
  add(name);
  engine.records.erase(name);
  remove(name);
  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(ListenerTest, RemovalThatMatchesNoEntryStillRedraws) {
  add(publish(microphone("kambelin-1", "m1")));
  auto without_mac = microphone("kambelin-2", "unused");
  without_mac.txt.erase("mac");
  remove(publish(without_mac));  // looks for "no mac"
  remove(publish(microphone("kambelin-3", "m3")));

  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(refreshes, 3);
}

TEST_F(ListenerTest, RemovalWithoutMacKeyMatchesTheTextNoMac) {
  // "no mac" is ordinary text: a microphone that really carries it is dropped by such a removal.
  add(publish(microphone("kambelin-1", "no mac")));
  auto without_mac = microphone("kambelin-2", "unused");
  without_mac.txt.erase("mac");
  remove(publish(without_mac));
  EXPECT_TRUE(services.empty());
}

TEST_F(ListenerTest, TxtValuesBecomeTextAsDecided) {
  using Txt = discovery::TxtRecord;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* what;
    Txt txt;
    std::optional<Service> stored;  // mac, con_type and serial are checked
  } cases[] = {
      {"all present", Txt{{"mac", "m"}, {"con_type", "wifi"}, {"serial", "s1"}},
       Service{"", "", "m", "wifi", "s1", ""}},
      {"con_type absent", Txt{{"mac", "m"}, {"serial", "s1"}}, Service{"", "", "m", " ", "s1", ""}},
      {"serial absent", Txt{{"mac", "m"}, {"con_type", "wifi"}},
       Service{"", "", "m", "wifi", " ", ""}},
      {"keys without value",
       Txt{{"mac", "m"}, {"con_type", std::nullopt}, {"serial", std::nullopt}},
       Service{"", "", "m", "", "", ""}},
      {"empty values", Txt{{"mac", "m"}, {"con_type", ""}, {"serial", ""}},
       Service{"", "", "m", "", "", ""}},
      {"invalid UTF-8", Txt{{"mac", "m\xFF"}, {"con_type", "\xC3"}, {"serial", "s\x80"}},
       Service{"", "", "m" + r, r, "s" + r, ""}},
      {"keys differ in case", Txt{{"MAC", "m"}, {"Serial", "s"}}, std::nullopt},
      {"mac absent", Txt{{"con_type", "wifi"}, {"serial", "s1"}}, std::nullopt},
      {"mac without value", Txt{{"mac", std::nullopt}, {"serial", "s1"}}, std::nullopt},
      {"mac empty", Txt{{"mac", ""}, {"serial", "s1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    ServiceTable table;
    int redraws = 0;
    Listener listener(
        table, [&] { ++redraws; }, [] { return "t"; });
    auto info = microphone("kambelin-1", "");
    info.txt = c.txt;
    engine.records[info.name] = info;
    listener.add_service(engine, http, info.name);

    if (!c.stored) {
      EXPECT_TRUE(table.empty()) << c.what;
      EXPECT_EQ(redraws, 0) << c.what;
      continue;
    }
    ASSERT_EQ(table.size(), 1u) << c.what;
    const Service& got = table.begin()->service;
    EXPECT_EQ(table.begin()->mac, c.stored->mac) << c.what;
    EXPECT_EQ(got.mac, c.stored->mac) << c.what;
    EXPECT_EQ(got.con_type, c.stored->con_type) << c.what;
    EXPECT_EQ(got.serial, c.stored->serial) << c.what;
    EXPECT_EQ(redraws, 1) << c.what;
  }
}

}  // namespace
}  // namespace devices
