#include "devices/listener.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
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
  // What the engine holds now: nothing for a name in `unheld`, whose resolve would wait and then
  // answer with its record.
  std::optional<discovery::ServiceInfo> look_up(std::string_view type,
                                                std::string_view name) override {
    if (unheld.count(std::string(name)) != 0) return std::nullopt;
    return resolve(type, name);
  }
  bool more_events_waiting() const override { return more; }

  std::map<std::string, discovery::ServiceInfo> records;
  std::set<std::string> unheld;
  std::vector<std::pair<std::string, std::string>> resolved;
  bool more = false;  // what the engine says: further events wait behind this one
};

// The label begins both names: "kambelin-1" gives the instance "kambelin-1._http._tcp.local." and
// the host "kambelin-1.local.". The IPv4 address is put before the IPv6 one, which matters to the
// address a test expects in the table.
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

  // Reads the keys in iteration order, so comparing the result checks the places of the entries as
  // well as which ones are present.
  std::vector<std::string> listed_macs() const {
    std::vector<std::string> out;
    for (const auto& entry : services) out.push_back(entry.mac);
    return out;
  }

  FakeEngine engine;
  ServiceTable services;
  int refreshes = 0;
  int clock_reads = 0;
  // Declared last because its callbacks use the counters, which must exist before it and outlive
  // it. The clock returns "t1", "t2" and so on, so a stored time shows which reading produced it.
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
  // The host comes from the record's server, the address is the first of the two, and "t1" is the
  // first clock reading.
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
  // Label "kambeli" gives "kambeli._http._tcp.local.", which has a dot where the prefix has its
  // last letter, so it is the nearest miss; "kambelinX" shows that no separator is needed after
  // the prefix.
  for (const auto& c : cases) {
    // An update for a microphone that is not listed yet stores it just as an add does, so both
    // kinds share one set of expectations.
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
      // Another maker's service costs no resolve, and the engine is told so.
      EXPECT_EQ(engine.resolved.size(), c.listed ? 1u : 0u) << c.label;
      EXPECT_EQ(listener.wants(info.name), c.listed) << c.label;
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
  // The two adds took "t1" and "t2", so "t3" shows that the update read the clock anew.
  EXPECT_EQ(services.find("m1")->time, "t3");
  EXPECT_EQ(refreshes, 3);
}

TEST_F(ListenerTest, InstancesWithTheSameMacShareOneEntryInItsFirstPlace) {
  add(publish(microphone("kambelin-1", "m1")));
  add(publish(microphone("kambelin-2", "m2")));
  add(publish(microphone("kambelin-other", "m1")));

  // The third add finds m1 already listed, so it replaces the data in the first place instead of
  // appending a third entry: the MAC is the key, not the instance name.
  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(services.find("m1")->hostname, "kambelin-other.local.");
}

TEST_F(ListenerTest, RemovalDropsTheEntryWithThatMacWhateverTheName) {
  const std::string first = publish(microphone("kambelin-1", "m1"));
  add(first);
  add(publish(microphone("kambelin-2", "m2")));
  // Gone quiet, so not stored again (Burst.RemovalStoresAgainAMicrophoneStillCarryingTheMac).
  engine.records.erase(first);
  // Not a microphone's name, but it carries a listed MAC.
  remove(publish(microphone("printer", "m1")));

  EXPECT_EQ(listed_macs(), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(refreshes, 3);
}

// The removal gives up the first place, so the list goes m1, then m1 m2, then m2, then m2 m1.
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
  // The removal event brings only a name, and the MAC to look up comes from the record, so without
  // a record the listener cannot tell which entry is meant.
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
  // One add and two removals: a removal redraws once its record resolves, whether or not an entry
  // went away.
  EXPECT_EQ(refreshes, 3);
}

TEST_F(ListenerTest, RemovalWithoutMacKeyMatchesTheTextNoMac) {
  // The rule kept here: a removal takes the MAC text from the resolved record, and when its "mac"
  // key is absent that text is "no mac", looked up like any other MAC (not skipped, not a
  // wildcard). So a microphone whose mac really is "no mac" is dropped by such a removal, while
  // one with another MAC stays (RemovalThatMatchesNoEntryStillRedraws).
  const std::string first = publish(microphone("kambelin-1", "no mac"));
  add(first);
  engine.records.erase(first);  // gone quiet, so not stored again
  auto without_mac = microphone("kambelin-2", "unused");
  without_mac.txt.erase("mac");
  remove(publish(without_mac));
  EXPECT_TRUE(services.empty());
}

// An absent con_type or serial is stored as a single space, while a key without a value and an
// empty value both give empty text. Invalid UTF-8 is replaced, so "m\xFF" is stored as "m"
// followed by U+FFFD. A mac that is absent, without value or empty gives nothing to key the entry
// by, and the record is dropped; so is one with "MAC", since case counts in keys.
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

// A scripted stream of events, handled either one at a time (the engine never says more wait) or
// as one burst (it says so for every event but the last). Each redraw records the table it shows.
class Burst : public ListenerTest {
 protected:
  enum Kind { added, updated, removed };
  struct Step {
    Kind kind;
    std::string name;
    std::function<void(FakeEngine&)> before = nullptr;  // changes the published records first
  };
  using Screen = std::vector<Service>;

  struct Run {
    std::vector<Screen> screens;  // one per redraw
    Screen table;                 // the table at the end
    int clock_reads = 0;          // the clock reads "t1", "t2", ...
  };

  static Run run(const std::vector<Step>& steps, bool as_burst) {
    Run result;
    FakeEngine engine;
    ServiceTable table;
    auto shown = [&] {
      Screen screen;
      for (const auto& entry : table) screen.push_back(entry.service);
      return screen;
    };
    Listener listener(
        table, [&] { result.screens.push_back(shown()); },
        [&] { return "t" + std::to_string(++result.clock_reads); });
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].before) steps[i].before(engine);
      engine.more = as_burst && i + 1 < steps.size();
      const std::string& name = steps[i].name;
      switch (steps[i].kind) {
        case added:
          listener.add_service(engine, http, name);
          break;
        case updated:
          listener.update_service(engine, http, name);
          break;
        case removed:
          listener.remove_service(engine, http, name);
          break;
      }
    }
    result.table = shown();
    return result;
  }

  // Unlike the fixture's publish, which it hides, this changes nothing yet: it returns an action
  // for Step::before. The record is captured by value because the action runs later, and once for
  // each run of the steps.
  static std::function<void(FakeEngine&)> publish(const discovery::ServiceInfo& info) {
    return [info](FakeEngine& engine) { engine.records[info.name] = info; };
  }
  static std::function<void(FakeEngine&)> unpublish(const std::string& label) {
    return [label](FakeEngine& engine) { engine.records.erase(label + "." + http); };
  }
  static std::string name(const std::string& label) { return label + "." + http; }

  // Three microphones added (kambelin-1, -4 and -5, MACs m1, m4 and m5), then STEPS.
  static std::vector<Step> after_three(const std::vector<Step>& steps) {
    std::vector<Step> all = {
        {added, name("kambelin-1"), publish(microphone("kambelin-1", "m1"))},
        {added, name("kambelin-4"), publish(microphone("kambelin-4", "m4"))},
        {added, name("kambelin-5"), publish(microphone("kambelin-5", "m5"))},
    };
    all.insert(all.end(), steps.begin(), steps.end());
    return all;
  }
  static std::vector<std::string> macs(const Screen& table) {
    std::vector<std::string> out;
    for (const auto& s : table) out.push_back(s.mac);
    return out;
  }
};

TEST_F(Burst, HandledWhileMoreWaitItEndsOnTheSameScreenAsOneByOneWithOneRedraw) {
  auto changed = microphone("kambelin-1", "m1");
  changed.txt["serial"] = "SN-changed";
  const std::vector<Step> steps = {
      {added, name("kambelin-1"), publish(microphone("kambelin-1", "m1"))},
      {added, name("kambelin-2"), publish(microphone("kambelin-2", "m2"))},
      {added, name("printer"), publish(microphone("printer", "m9"))},
      {added, name("kambelin-3"), publish(microphone("kambelin-3", "m3"))},
      {updated, name("kambelin-1"), publish(changed)},
      {removed, name("kambelin-2")},
      {added, name("kambelin-2"), publish(microphone("kambelin-2", "m2"))},
      {removed, name("kambelin-3"), unpublish("kambelin-3")},  // unresolvable: stays listed
  };
  const Run one_by_one = run(steps, false);
  const Run burst = run(steps, true);

  // Of the eight steps, the printer add and the removal that does not resolve draw nothing, which
  // leaves six.
  ASSERT_EQ(one_by_one.screens.size(), 6u);  // every change its own redraw
  // The last step is itself one that changes nothing, so this one redraw is owed to the steps
  // before it.
  ASSERT_EQ(burst.screens.size(), 1u);
  EXPECT_EQ(burst.screens.back(), one_by_one.screens.back());
  EXPECT_EQ(burst.screens.back(), burst.table);
  std::vector<std::string> macs;
  for (const auto& s : burst.table) macs.push_back(s.mac);
  // m2 was removed and added again, so it moved behind m3, while the update left m1 in place and
  // m3 outlived its failed removal.
  EXPECT_EQ(macs, (std::vector<std::string>{"m1", "m3", "m2"}));
}

// The last event of a burst may change nothing; the screen still ends on the table the earlier
// ones made, with one redraw.
TEST_F(Burst, WhoseLastEventDrawsNothingStillEndsOnTheCurrentTable) {
  const struct {
    const char* what;
    Step last;
  } cases[] = {
      {"another maker's service added",
       {added, name("printer"), publish(microphone("printer", "p"))}},
      {"a microphone that does not resolve", {added, name("kambelin-gone")}},
      {"an update without a mac",
       {updated, name("kambelin-1"),
        [](FakeEngine& e) { e.records[name("kambelin-1")].txt.erase("mac"); }}},
      {"a removal that does not resolve", {removed, name("kambelin-gone")}},
  };
  for (const auto& c : cases) {
    // The two adds run while more events are reported, so their redraw is still due when the last
    // step arrives and has to be made there.
    const std::vector<Step> steps = {
        {added, name("kambelin-1"), publish(microphone("kambelin-1", "m1"))},
        {added, name("kambelin-2"), publish(microphone("kambelin-2", "m2"))},
        c.last,
    };
    const Run burst = run(steps, true);
    ASSERT_EQ(burst.screens.size(), 1u) << c.what;
    EXPECT_EQ(burst.screens.back(), burst.table) << c.what;
    EXPECT_EQ(burst.table.size(), 2u) << c.what;
    EXPECT_EQ(run(steps, false).screens.size(), 2u) << c.what;  // one at a time: only the changes
  }
}

// A removal drops the entry of its MAC; a microphone instance that was stored and has not left,
// and still resolves to that MAC, is then stored again: at the end, with a new time, as one that
// left and came back. A rename comes either way round (the new name probes for up to a second,
// the old one's goodbye keeps its records for one); a device's web page carries its MAC too.
TEST_F(Burst, RemovalStoresAgainAMicrophoneStillCarryingTheMac) {
  auto renamed = microphone("kambelin-4-b", "m4");
  renamed.txt["serial"] = "SN-renamed";
  const Step renamed_added{added, name("kambelin-4-b"), publish(renamed)};
  const Step old_left{removed, name("kambelin-4")};
  const Step page_added{added, name("webui-1"), publish(microphone("webui-1", "m4"))};
  const Step page_left{removed, name("webui-1")};
  const Step page_left_mic_gone{removed, name("webui-1"), unpublish("kambelin-4")};
  const Step page_left_mic_unheld{removed, name("webui-1"), [](FakeEngine& engine) {
                                    engine.unheld.insert(name("kambelin-4"));
                                  }};
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> macs;
    const char* serial;  // of m4, when listed
  } cases[] = {
      {"renamed: the new name before the old one leaves",
       {renamed_added, old_left},
       {"m1", "m5", "m4"},
       "SN-renamed"},
      {"renamed: the new name after the old one left",
       {old_left, renamed_added},
       {"m1", "m5", "m4"},
       "SN-renamed"},
      {"the page leaves, the microphone stays",
       {page_added, page_left},
       {"m1", "m5", "m4"},
       "SN-kambelin-4"},
      {"two microphone names carry it, the page leaves: the one stored last comes back",
       {renamed_added, page_added, page_left},
       {"m1", "m5", "m4"},
       "SN-renamed"},
      {"the microphone leaves, the page stays", {page_added, old_left}, {"m1", "m5"}, nullptr},
      {"both leave, the page first", {page_added, page_left, old_left}, {"m1", "m5"}, nullptr},
      {"both leave, the microphone first",
       {page_added, old_left, page_left},
       {"m1", "m5"},
       nullptr},
      {"the page leaves, the microphone no longer resolves",
       {page_added, page_left_mic_gone},
       {"m1", "m5"},
       nullptr},
      {"the page leaves, the engine holds the microphone no more (a device unplugged): it is "
       "not asked for, so the removal does not wait",
       {page_added, page_left_mic_unheld},
       {"m1", "m5"},
       nullptr},
  };
  for (const auto& c : cases) {
    const std::vector<Step> steps = after_three(c.steps);
    const Run one_by_one = run(steps, false);

    EXPECT_EQ(macs(one_by_one.table), c.macs) << c.what;
    if (c.serial != nullptr) {
      EXPECT_EQ(one_by_one.table.back().serial, c.serial) << c.what;
      EXPECT_EQ(one_by_one.table.back().time, "t" + std::to_string(one_by_one.clock_reads))
          << c.what;
    }
    ASSERT_FALSE(one_by_one.screens.empty()) << c.what;
    EXPECT_EQ(one_by_one.screens.back(), one_by_one.table) << c.what;
    EXPECT_EQ(run(steps, true).table, one_by_one.table) << c.what;
  }
}

// An instance stored again under another MAC (a microphone swapped for a spare given its name, a
// MAC corrected on the device) leaves the entry of its old MAC behind: it goes unless another
// microphone instance the engine still holds carries that MAC. The new MAC is stored where
// storing puts it. Each change is one redraw.
TEST_F(Burst, InstanceStoredUnderAnotherMacDropsTheEntryItLeft) {
  auto swapped = [](const std::string& mac) {
    auto spare = microphone("kambelin-4", mac);
    spare.server = "spare.local.";
    spare.addresses = {"169.254.10.9"};
    spare.txt["serial"] = "SN-spare";
    return Step{updated, name("kambelin-4"), publish(spare)};
  };
  auto serial_changed = microphone("kambelin-4", "m4");
  serial_changed.txt["serial"] = "SN-changed";
  const Step renamed_added{added, name("kambelin-4-b"), publish(microphone("kambelin-4-b", "m4"))};
  const Step page_added{added, name("webui-1"), publish(microphone("webui-1", "m4"))};
  // (a removal that does not resolve: nothing changes, nothing is drawn)
  const Step renamed_unheld{removed, name("nothing"),
                            [](FakeEngine& engine) { engine.unheld.insert(name("kambelin-4-b")); }};
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> macs;
    int redraws;  // one at a time, after the three microphones' three
  } cases[] = {
      {"a spare under the same name: the old MAC carried by nobody",
       {swapped("m7")},
       {"m1", "m5", "m7"},
       1},
      {"the MAC corrected on the device, as an update with the same host",
       {{updated, name("kambelin-4"), publish(microphone("kambelin-4", "m7"))}},
       {"m1", "m5", "m7"},
       1},
      {"the old MAC still carried by another microphone name: it stays in its place",
       {renamed_added, swapped("m7")},
       {"m1", "m4", "m5", "m7"},
       2},
      {"... which the engine holds no more: it goes",
       {renamed_added, renamed_unheld, swapped("m7")},
       {"m1", "m5", "m7"},
       2},
      {"the old MAC carried by a device's web page only (not a microphone): it goes",
       {page_added, swapped("m7")},
       {"m1", "m5", "m7"},
       1},
      {"the new MAC already listed: replaced in its place, the old one gone",
       {swapped("m5")},
       {"m1", "m5"},
       1},
      {"a TXT change that keeps the MAC: replaced in place",
       {{updated, name("kambelin-4"), publish(serial_changed)}},
       {"m1", "m4", "m5"},
       1},
      {"swapped, then the first one back under its name: last again",
       {swapped("m7"), {updated, name("kambelin-4"), publish(microphone("kambelin-4", "m4"))}},
       {"m1", "m5", "m4"},
       2},
  };
  for (const auto& c : cases) {
    const std::vector<Step> steps = after_three(c.steps);
    const Run one_by_one = run(steps, false);

    EXPECT_EQ(macs(one_by_one.table), c.macs) << c.what;
    EXPECT_EQ(one_by_one.screens.size(), 3u + static_cast<std::size_t>(c.redraws)) << c.what;
    ASSERT_FALSE(one_by_one.screens.empty()) << c.what;
    EXPECT_EQ(one_by_one.screens.back(), one_by_one.table) << c.what;
    EXPECT_EQ(run(steps, true).table, one_by_one.table) << c.what;
  }
  // The stored record is the spare's, with the time of its update.
  const Run swap = run(
      {{added, name("kambelin-4"), publish(microphone("kambelin-4", "m4"))}, swapped("m7")}, false);
  ASSERT_EQ(swap.table.size(), 1u);
  EXPECT_EQ(swap.table.front().serial, "SN-spare");
  EXPECT_EQ(swap.table.front().ip_address, "169.254.10.9");
  EXPECT_EQ(swap.table.front().time, "t2");
}

}  // namespace
}  // namespace devices
