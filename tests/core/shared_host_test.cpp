// Devices that share one host name, and the address each instance is shown by: its own device's,
// the one its records were sent from first; a device that changes its address is shown by the
// new one at once.
#include "discovery/core/shared_host.hpp"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

using Address = std::array<std::uint8_t, 4>;

constexpr const char* kShared = "kambelin.local.";

Address at(std::uint8_t last) { return {169, 254, 7, last}; }
std::string text(std::uint8_t last) { return "169.254.7." + std::to_string(last); }

// A device's announcement: its instance, with an A record (cache-flush set) of `host` for each
// of `addresses`.
std::vector<wire::ResourceRecord> device(const std::string& label, const std::string& host,
                                         const std::vector<Address>& addresses) {
  std::vector<wire::ResourceRecord> records = {ptr(label), srv(label, host),
                                               txt(label, {"mac=" + label})};
  for (const Address& address : addresses) {
    records.push_back(a(host, address));
  }
  return records;
}

struct Step {
  Duration after;  // since the step before
  std::vector<wire::ResourceRecord> records;
  std::uint8_t from;  // the last byte of its source address, 169.254.7.x
};

// Three devices announce, 100 ms apart, each from its own address.
std::vector<Step> three(const std::string& host1, const std::string& host2,
                        const std::string& host3) {
  return {{0ms, device("mic1", host1, {at(2)}), 2},
          {100ms, device("mic2", host2, {at(3)}), 3},
          {100ms, device("mic3", host3, {at(4)}), 4}};
}

std::vector<Step> operator+(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(SharedHostName, EachInstanceShowsItsOwnDevicesAddressFirst) {
  const std::vector<wire::ResourceRecord> renumbered_a = {a(kShared, at(5))};
  struct Row {
    const char* what;
    std::vector<Step> steps;
    std::map<std::string, std::vector<std::string>> shown;  // label -> its addresses
  } rows[] = {
      {"one device per host name",
       three("h1.local.", "h2.local.", "h3.local."),
       {{"mic1", {text(2)}}, {"mic2", {text(3)}}, {"mic3", {text(4)}}}},
      {"three devices sharing one, each SRV from its own source",
       three(kShared, kShared, kShared),
       {{"mic1", {text(2)}}, {"mic2", {text(3)}}, {"mic3", {text(4)}}}},
      {"... and one announces again (a link bounce)",
       three(kShared, kShared, kShared) +
           std::vector<Step>{{5s, device("mic1", kShared, {at(2)}), 2}},
       {{"mic1", {text(2)}}, {"mic2", {text(3)}}, {"mic3", {text(4)}}}},
      {"... and one answers a question for the name with its address alone",
       three(kShared, kShared, kShared) + std::vector<Step>{{5s, {a(kShared, at(3))}, 3}},
       {{"mic1", {text(2)}}, {"mic2", {text(3)}}, {"mic3", {text(4)}}}},
      {"... and one changes its address, announcing from the new one",
       three(kShared, kShared, kShared) +
           std::vector<Step>{{5s, device("mic2", kShared, {at(5)}), 5}},
       {{"mic1", {text(2)}}, {"mic2", {text(5)}}, {"mic3", {text(4)}}}},
      {"... and one moves, announcing only its address from the new one: the others keep "
       "theirs, it keeps its old one until its SRV comes from the new address",
       three(kShared, kShared, kShared) + std::vector<Step>{{5s, renumbered_a, 5}},
       {{"mic1", {text(2)}}, {"mic2", {text(3)}}, {"mic3", {text(4)}}}},
      {"a multi-homed device answering from one address with two A records",
       {{0ms, device("mic1", "h1.local.", {{10, 0, 0, 2}, at(2)}), 2}},
       {{"mic1", {text(2), "10.0.0.2"}}}},
      {"one device per name changes its address, announcing it alone from the new one",
       three("h1.local.", kShared, "h3.local.") + std::vector<Step>{{5s, renumbered_a, 5}},
       {{"mic1", {text(2)}}, {"mic2", {text(5)}}, {"mic3", {text(4)}}}},
  };
  for (const Row& row : rows) {
    Sim sim;
    sim.browse();
    for (const Step& step : row.steps) {
      sim.run_for(step.after);
      sim.deliver(response(step.records), 1, IpAddress::v4(at(step.from)));
    }
    sim.run_for(10ms);  // what each instance shows at once
    for (const auto& [label, addresses] : row.shown) {
      const auto info = sim.resolve_now(label);
      ASSERT_TRUE(info) << row.what << ": " << label;
      EXPECT_EQ(info->addresses, addresses) << row.what << ": " << label;
    }
    sim.run_for(3s);  // and once records ended by a cache-flush are gone
    for (const auto& [label, addresses] : row.shown) {
      const auto info = sim.resolve_now(label);
      ASSERT_TRUE(info) << row.what << ": " << label;
      EXPECT_EQ(info->addresses, addresses) << row.what << ": " << label << ", 3 s later";
    }
    EXPECT_TRUE(sim.events_of(EventKind::removed).empty()) << row.what;
  }
}

// The check a cache-flush of an address makes, from the senders of the SRV records naming its
// host as they are counted while those records come, end and go: whether the older address
// record and one from `source` belong to separate devices sharing the name.
TEST(SharedHostName, SendersOfTheHostsSrvRecordsTellItsDevicesApart) {
  using discovery::core::CachedRecord;
  using discovery::core::HostSenders;
  using discovery::core::RecordLifetime;
  const TimePoint t{std::chrono::seconds(100)};
  const auto v4 = [](std::uint8_t last) { return IpAddress::v4(at(last)); };
  const auto v6 = [](std::uint8_t last) {
    return IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, 2);
  };
  struct Sent {
    std::vector<IpAddress> by;  // the record's senders (one per family at most)
    std::uint32_t link = 1;
    bool goes = false;  // erased before the check
    bool ends = false;  // a goodbye before the check
  };
  struct Row {
    const char* what;
    std::vector<Sent> srvs;
    std::vector<IpAddress> older_by;  // the older address record's senders
    IpAddress source;                 // the newer one's
    bool separate;
  } rows[] = {
      {"one device, moved to a new address", {{{v4(2)}}}, {v4(2)}, v4(3), false},
      {"two devices, each its SRV", {{{v4(2)}}, {{v4(3)}}}, {v4(2)}, v4(3), true},
      {"the newer one's SRV went", {{{v4(2)}}, {{v4(3)}, 1, true}}, {v4(2)}, v4(3), false},
      {"the newer one's SRV said goodbye",
       {{{v4(2)}}, {{v4(3)}, 1, false, true}},
       {v4(2)},
       v4(3),
       false},
      {"the newer one's SRV is on another link", {{{v4(2)}}, {{v4(3)}, 2}}, {v4(2)}, v4(3), false},
      {"the older one was sent by the newer one's source",
       {{{v4(2)}}, {{v4(3)}}},
       {v4(3)},
       v4(3),
       false},
      {"one dual-stack device: an SRV from both", {{{v4(3), v6(2)}}}, {v6(2)}, v4(3), false},
      {"a shared name, the newer one no SRV of its own",
       {{{v4(2)}}, {{v4(4)}}},
       {v4(2)},
       v4(5),
       true},
      {"one sender common to all, the newer one no SRV",
       {{{v4(2), v6(7)}}, {{v4(4), v6(7)}}},
       {v4(2)},
       v4(5),
       false},
      // Every two share a sender with the first, but not with each other: shared all the same.
      {"no sender common to all",
       {{{v4(2), v6(7)}}, {{v4(2), v6(8)}}, {{v4(9), v6(7)}}},
       {v4(9)},
       v4(5),
       true},
  };
  // Each row both ways: the host's SRV records looked up when asked, and counted as they change.
  for (const std::size_t walked : {std::size_t{100}, std::size_t{0}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (walked == 0 ? ", counted" : ", looked up"));
      discovery::core::InstanceTable instances(1);
      HostSenders senders(instances, 1, walked);
      discovery::core::CacheBudget budget(std::size_t{1} << 20);
      std::array<discovery::core::RecordCache, 2> caches{
          discovery::core::RecordCache(budget, 1, 1), discovery::core::RecordCache(budget, 2, 1)};
      discovery::core::Random rng(1);
      std::vector<CachedRecord*> srvs;
      for (std::size_t i = 0; i < row.srvs.size(); ++i) {
        const Sent& sent = row.srvs[i];
        auto& cache = caches.at(sent.link - 1);
        const std::string label = "mic" + std::to_string(i);
        instances.make(wire::Name::dotted(instance_name(label)), kType);
        CachedRecord* r = cache.add(srv(label, kShared), sent.by.front(), t, {}, rng);
        for (const IpAddress& by : sent.by) {
          r->heard_from(by, t);
        }
        instances.srv_cached(r->rr);
        senders.update(sent.link, cache, *r);
        senders.update(sent.link, cache, *r);  // renewed: counted once
        srvs.push_back(r);
      }
      for (std::size_t i = 0; i < row.srvs.size(); ++i) {
        auto& cache = caches.at(row.srvs[i].link - 1);
        if (row.srvs[i].goes) {
          senders.remove(*srvs[i]);
          instances.srv_uncached(srvs[i]->rr);
          cache.erase(srvs[i]);
        }
        if (row.srvs[i].ends) {
          cache.end(srvs[i], RecordLifetime::State::goodbye, t);
          senders.update(row.srvs[i].link, cache, *srvs[i]);
        }
      }
      CachedRecord older;
      older.rr = a(kShared, at(2));
      for (const IpAddress& by : row.older_by) {
        older.heard_from(by, t);
      }
      EXPECT_EQ(senders.separate_devices(1, caches[0], older, row.source), row.separate);
    }
  }
}

}  // namespace
}  // namespace kdtest
