// The program's listener and device table on the real engine, in namespaces: what the lines say
// when a microphone is swapped for a spare under its name, when a device's MAC is corrected, and
// which address a line shows for a host with an address the laptop cannot reach. Every wait is a
// poll with a deadline; the times printed are the run's figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devices/listener.hpp"
#include "devices/service_table.hpp"
#include "discovery/engine.hpp"
#include "test_network.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using kd::nettest::eventually;
using kd::nettest::kType;
using kd::nettest::PeerHost;
using kd::nettest::ScriptedResponder;
using kd::nettest::Switch;

// One listed line: the MAC it is keyed by and the address it shows.
struct Line {
  std::string mac;
  std::string ip;
  friend bool operator==(const Line&, const Line&) = default;
  friend void PrintTo(const Line& l, std::ostream* out) { *out << l.mac << "@" << l.ip; }
};

// The device table and the program's listener that writes it; each redraw copies the lines for
// the test thread, in table order.
class Lines {
 public:
  devices::Listener& listener() { return listener_; }
  std::vector<Line> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // When the lines shown were drawn.
  std::chrono::steady_clock::time_point drawn() const {
    std::lock_guard lock(mutex_);
    return drawn_;
  }
  std::string describe() const {
    std::ostringstream out;
    for (const Line& l : shown()) out << "  " << l.mac << " " << l.ip << "\n";
    return out.str();
  }

 private:
  void redraw() {
    std::vector<Line> lines;
    for (const auto& entry : table_) lines.push_back({entry.mac, entry.service.ip_address});
    std::lock_guard lock(mutex_);
    if (lines != shown_) drawn_ = std::chrono::steady_clock::now();
    shown_ = std::move(lines);
  }

  devices::ServiceTable table_;  // written on the delivery thread only
  devices::Listener listener_{table_, [this] { redraw(); }, [] { return std::string("t"); }};
  mutable std::mutex mutex_;
  std::vector<Line> shown_;
  std::chrono::steady_clock::time_point drawn_;
};

long long ms_between(std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Three microphones on three hosts of one switch. One is unplugged without a goodbye and a
// spare given its instance name is plugged in on another host; then the MAC of another is
// corrected on the device (a new TXT record, no goodbye). Each time the new MAC is listed at the
// end and the old MAC's line is gone, and the list ends holding exactly the present ones.
TEST(LinesOnTheEngine, SwappedMicrophoneAndCorrectedMacLeaveNoLineBehind) {
  REQUIRE_ISOLATED();
  Switch network("kdsw", 87, "sw0");
  PeerHost first("kdsa", network, 2);
  PeerHost failing("kdsb", network, 3);
  PeerHost spare_host("kdsc", network, 4);
  const std::string mac1 = "00:1b:66:00:0c:01";
  const std::string mac2 = "00:1b:66:00:0c:02";
  const std::string spare_mac = "00:1b:66:00:0c:12";
  const std::string mac3 = "00:1b:66:00:0c:03";
  const std::string corrected_mac = "00:1b:66:00:0c:13";
  // SRV and address records live 20 s: the failed microphone's are still cached when the spare
  // comes.
  const std::vector<std::string> short_lived{"--ttl", "20", "--ptr-ttl", "4500"};
  auto args = [&](const PeerHost& host, const std::string& name, const std::string& mac) {
    std::vector<std::string> a{"--address", host.address(), "--prefix",
                               name,        "--txt",        "mac=" + mac};
    a.insert(a.end(), short_lived.begin(), short_lived.end());
    return a;
  };
  ScriptedResponder mic1(first, args(first, "kambelin-1", mac1));
  ScriptedResponder mic3(first, args(first, "kambelin-3", mac3));
  ScriptedResponder mic2(failing, args(failing, "kambelin-2", mac2));

  auto engine = MdnsEngine::create();
  Lines lines;
  engine->browse(kType, lines.listener());
  ASSERT_TRUE(eventually([&] { return lines.shown().size() == 3; }, 8s)) << lines.describe();
  std::vector<Line> listed = lines.shown();

  // Silence: the failed microphone is unplugged (no goodbye); a second later the spare announces.
  mic2.vanish();
  std::this_thread::sleep_for(1s);
  auto spare_args = args(spare_host, "kambelin-2", spare_mac);
  spare_args.emplace_back("--announce");
  const auto plugged = std::chrono::steady_clock::now();
  ScriptedResponder spare(spare_host, spare_args);
  std::erase(listed, Line{mac2, failing.address()});
  listed.push_back({spare_mac, spare_host.address()});
  EXPECT_TRUE(eventually([&] { return lines.shown() == listed; }, 10s)) << lines.describe();
  const long long swap_ms = ms_between(plugged, lines.drawn());

  const auto corrected = std::chrono::steady_clock::now();
  mic3.command("txt mac=" + corrected_mac);
  std::erase(listed, Line{mac3, first.address()});
  listed.push_back({corrected_mac, first.address()});
  EXPECT_TRUE(eventually([&] { return lines.shown() == listed; }, 10s)) << lines.describe();
  const long long correction_ms = ms_between(corrected, lines.drawn());
  std::printf(
      "[ figures  ] spare listed, old line gone after %lld ms; corrected MAC after %lld ms\n",
      swap_ms, correction_ms);

  // Past the second after which a cache-flush ends the records it replaced: nothing comes back.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(lines.shown(), (std::vector<Line>{{mac1, first.address()},
                                              {spare_mac, spare_host.address()},
                                              {corrected_mac, first.address()}}))
      << lines.describe();
  engine->close();
}

// A host with two IPv4 addresses on its one link, one in the laptop's subnet (169.254.50.20/24)
// and one in none of its subnets, publishes an A record for each, with three microphones. Every
// line shows the reachable one, in either order of the records and from either source address.
struct TwoAddresses {
  const char* name;
  bool reachable_first;  // in the records
  bool from_reachable;   // the packets' source
  friend void PrintTo(const TwoAddresses& t, std::ostream* out) { *out << t.name; }
};

class TwoAddressHost : public testing::TestWithParam<TwoAddresses> {};

TEST_P(TwoAddressHost, EveryLineShowsTheReachableAddress) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdta", 88, "ta0", "169.254.50.1/24");
  const std::string reachable = "169.254.50.20";
  const std::string unreachable = peer.address();  // 169.254.88.2/16
  ASSERT_EQ(peer.exec("ip addr add " + reachable + "/24 dev eth0"), 0);
  const TwoAddresses& c = GetParam();
  ScriptedResponder responder(
      peer, {"--prefix", "kambelin-ta", "--count", "3", "--host", "kambelin-ta.local.", "--address",
             c.reachable_first ? reachable : unreachable, "--more-address",
             c.reachable_first ? unreachable : reachable, "--source",
             c.from_reachable ? reachable : unreachable});
  const auto start = std::chrono::steady_clock::now();
  auto engine = MdnsEngine::create();
  Lines lines;
  engine->browse(kType, lines.listener());
  ASSERT_TRUE(eventually([&] { return lines.shown().size() == 3; }, 8s)) << lines.describe();
  std::printf("[ figures  ] %s: 3 listed after %lld ms:", c.name, ms_between(start, lines.drawn()));
  for (const Line& l : lines.shown()) std::printf(" %s=%s", l.mac.c_str(), l.ip.c_str());
  std::printf("\n");
  for (const Line& l : lines.shown()) EXPECT_EQ(l.ip, reachable) << lines.describe();
  engine->close();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TwoAddressHost,
    testing::Values(TwoAddresses{"UnreachableFirstSentFromIt", false, false},
                    TwoAddresses{"ReachableFirstSentFromTheOther", true, false},
                    TwoAddresses{"UnreachableFirstSentFromTheOther", false, true},
                    TwoAddresses{"ReachableFirstSentFromIt", true, true}),
    [](const testing::TestParamInfo<TwoAddresses>& info) { return std::string(info.param.name); });

// The laptop's address changes under the running program (a DHCP lease after link-local) from
// the subnet of the host's first address to that of its second: every line moves to the
// address it can now reach, without waiting for the microphones to change.
TEST(LinesOnTheEngine, LinesFollowTheLaptopsNewSubnet) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdtr", 89, "tr0", "169.254.89.1/24");
  const std::string second = "169.254.50.20";
  ASSERT_EQ(peer.exec("ip addr add " + second + "/24 dev eth0"), 0);
  ScriptedResponder responder(
      peer, {"--prefix", "kambelin-tr", "--count", "3", "--host", "kambelin-tr.local.", "--address",
             peer.address(), "--more-address", second});
  auto engine = MdnsEngine::create();
  Lines lines;
  engine->browse(kType, lines.listener());
  auto all_show = [&](const std::string& address) {
    const std::vector<Line> shown = lines.shown();
    return shown.size() == 3 &&
           std::all_of(shown.begin(), shown.end(), [&](const Line& l) { return l.ip == address; });
  };
  ASSERT_TRUE(eventually([&] { return all_show(peer.address()); }, 8s)) << lines.describe();

  const auto renumbered = std::chrono::steady_clock::now();
  ASSERT_EQ(kd::nettest::run("ip addr flush dev tr0 && ip addr add 169.254.50.1/24 dev tr0"), 0);
  EXPECT_TRUE(eventually([&] { return all_show(second); }, 5s)) << lines.describe();
  std::printf("[ figures  ] lines on the laptop's new subnet after %lld ms\n",
              ms_between(renumbered, lines.drawn()));
  engine->close();
}

}  // namespace
}  // namespace discovery
