// The engine's group memberships on laptops and switches as they come: more interfaces than one
// socket may join, the real link among the last of them, its address gone for a moment; a switch
// that snoops IGMP/MLD with no querier on the link. Each test makes its own namespaces; every
// wait is a poll with a deadline.

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/engine.hpp"
#include "netns_socket.hpp"
#include "recording_listener.hpp"
#include "test_network.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using kd::nettest::Avahi;
using kd::nettest::eventually;
using kd::nettest::ForeignSocket;
using kd::nettest::member_v4;
using kd::nettest::PeerHost;
using kd::nettest::RecordingListener;
using kd::nettest::ScriptedResponder;
using kd::nettest::Switch;
using kd::nettest::VirtualInterfaces;
using Kind = RecordingListener::Kind;

using kd::nettest::kType;

// A laptop with Docker, VMs or VPNs: 30 other interfaces (each an IPv4 /24 and an IPv6 link-local
// address) came up before the real link, so loopback and they fill the IPv4 memberships Linux
// grants one socket (20). Three dual-stack microphones on the real link are listed, by their
// IPv4 address. Then the link's address goes for 1.5 s and comes back (a DHCP renewal, a Wi-Fi
// reconnect) while another interface comes up: the link keeps its membership, and a serial
// change 2 s later is shown.
TEST(EngineMemberships, RealLinkAfterThirtyOtherInterfaces) {
  REQUIRE_ISOLATED();
  VirtualInterfaces extra("kdvx", 15, 82);
  PeerHost peer("kdml", 71, "ml0");
  Avahi avahi(peer);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    avahi.service("mic" + n, "kambelin-many-" + n, "_http._tcp", 80,
                  {"mac=00:1b:66:00:71:0" + n, "serial=71-" + n, "con_type=ethernet"});
  }
  avahi.start(3);
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  const auto start = std::chrono::steady_clock::now();
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-many") == 3; }, 5s))
      << listener.describe(start);
  for (int i = 1; i <= 3; ++i) {
    const auto added = listener.last(Kind::added, "kambelin-many-" + std::to_string(i));
    ASSERT_TRUE(added && added->info && !added->info->addresses.empty());
    EXPECT_EQ(added->info->addresses.front(), peer.address()) << listener.describe(start);
  }
  EXPECT_TRUE(member_v4("ml0"));
  EXPECT_EQ(engine->stats().join_failures, 0u);

  ASSERT_EQ(kd::nettest::run("ip addr del 169.254.71.1/16 dev ml0"), 0);
  VirtualInterfaces late("kdvy", 1, 83);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kd::nettest::run("ip addr add 169.254.71.1/16 dev ml0"), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(member_v4("ml0"));
  avahi.service("mic1", "kambelin-many-1", "_http._tcp", 80,
                {"mac=00:1b:66:00:71:01", "serial=71-1-B", "con_type=ethernet"});
  avahi.reload();
  // avahi withdraws a changed service and publishes it anew after probing (about a second): the
  // new record comes as an update, or as a removal and an add when it came after the goodbye's
  // second was over. Either way the new serial is shown, and the others stay as they were.
  const auto shows_new_serial = [&](Kind kind) {
    const auto e = listener.last(kind, "kambelin-many-1");
    return e && e->info && e->info->txt.count("serial") != 0 &&
           e->info->txt.at("serial") == "71-1-B";
  };
  EXPECT_TRUE(eventually(
      [&] { return shows_new_serial(Kind::updated) || shows_new_serial(Kind::added); }, 5s))
      << listener.describe(start);
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-many-2"), 0) << listener.describe(start);
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-many-3"), 0) << listener.describe(start);
  EXPECT_EQ(engine->stats().join_failures, 0u);
  engine->close();
}

// A switch that snoops IGMP and MLD, with no querier on the link, emulated with nftables on the
// bridge: it forwards the mDNS groups to the laptop's port only while the port has sent a
// membership report within the hold time. Counters: the reports from the laptop, and the mDNS
// frames towards it that were passed or dropped.
class SnoopingSwitch {
 public:
  SnoopingSwitch(Switch& network, std::chrono::seconds hold) : network_(network) {
    const std::string h = std::to_string(hold.count()) + "s";
    const std::string port = Switch::kLocalPort;
    const std::string rules =
        "table bridge kd_snoop {\n"
        "  counter reports4 {}\n  counter reports6 {}\n"
        "  counter dropped4 {}\n  counter dropped6 {}\n"
        "  counter passed4 {}\n  counter passed6 {}\n"
        "  set heard4 { type ifname; flags timeout; timeout " +
        h +
        "; }\n"
        "  set heard6 { type ifname; flags timeout; timeout " +
        h +
        "; }\n"
        "  chain forward {\n"
        "    type filter hook forward priority 0; policy accept;\n"
        "    iifname \"" +
        port +
        "\" igmp type { membership-report-v1, membership-report-v2, "
        "membership-report-v3 } update @heard4 { iifname } counter name reports4\n"
        "    iifname \"" +
        port +
        "\" icmpv6 type { mld-listener-report, mld2-listener-report } "
        "update @heard6 { iifname } counter name reports6\n"
        "    oifname \"" +
        port +
        "\" ether daddr 01:00:5e:00:00:fb oifname != @heard4 "
        "counter name dropped4 drop\n"
        "    oifname \"" +
        port +
        "\" ether daddr 33:33:00:00:00:fb oifname != @heard6 "
        "counter name dropped6 drop\n"
        "    oifname \"" +
        port +
        "\" ether daddr 01:00:5e:00:00:fb counter name passed4\n"
        "    oifname \"" +
        port +
        "\" ether daddr 33:33:00:00:00:fb counter name passed6\n"
        "  }\n"
        "}\n";
    if (network_.exec("nft -f - <<'EOF'\n" + rules + "EOF") != 0) {
      throw std::runtime_error("cannot load the snooping rules");
    }
  }
  // A counter's packets.
  long packets(const std::string& counter) const {
    const std::string out = network_.output_of("nft list counter bridge kd_snoop " + counter);
    const std::string key = "packets ";
    const std::size_t at = out.find(key);
    if (at == std::string::npos) return -1;
    const std::size_t digits = at + key.size();
    if (digits >= out.size() || std::isdigit(static_cast<unsigned char>(out[digits])) == 0) {
      return -1;
    }
    return std::stol(out.substr(digits));
  }

 private:
  Switch& network_;
};

// Sends one datagram to the mDNS group of the socket's family (IPv6: out of interface `scope`).
void beacon(const ForeignSocket& from, bool v6, std::uint32_t scope) {
  static const char text[] = "beacon";
  sockaddr_storage to{};
  socklen_t length = 0;
  if (!v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &a->sin_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(5353);
    a->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, "ff02::fb", &a->sin6_addr);
    length = sizeof *a;
  }
  ::sendto(from.fd(), text, sizeof text, 0, reinterpret_cast<sockaddr*>(&to), length);
}

// Beacons queued on the socket (among the rest of the group's traffic), read without waiting.
int drain(const ForeignSocket& socket) {
  char buffer[9000];
  int n = 0;
  for (ssize_t size = 0; (size = ::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
    if (std::string(buffer, static_cast<std::size_t>(size)) == std::string("beacon", 7)) ++n;
  }
  return n;
}

// The switch holds the groups for 10 s after a report; the engine renews its memberships every
// 4 s (on a real switch: about 260 s, and once a minute). Microphones whose records live 6 s,
// kept only by our refresh queries, stay listed for 30 s. Nothing towards the laptop is dropped:
// neither the microphones' answers nor a datagram the peer sends to each group twice a second,
// which a socket of the laptop (that joined nothing itself) receives, every one, over both
// families; and the laptop keeps reporting over both.
TEST(EngineMemberships, SnoopingSwitchWithoutQuerierKeepsForwarding) {
  REQUIRE_ISOLATED();
  Switch network("kdsn", 73, "sn0");
  SnoopingSwitch snooping(network, 10s);
  PeerHost peer("kdsm", network, 2);
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-snoop",
                                     "--count", "3", "--ttl", "6"});
  ForeignSocket to4(peer.ns(), AF_INET, 0, "");
  ForeignSocket to6(peer.ns(), AF_INET6, 0, "");
  const auto scope = static_cast<std::uint32_t>(std::stoul(
      kd::nettest::output_of("ip netns exec " + peer.ns() + " cat /sys/class/net/eth0/ifindex")));
  ForeignSocket heard4("", AF_INET, 5353, "");
  ForeignSocket heard6("", AF_INET6, 5353, "");

  EngineOptions options;
  options.interface_names = {"sn0"};
  options.membership_renewal = 4s;
  auto engine = MdnsEngine::create(options);
  RecordingListener listener;
  const auto start = std::chrono::steady_clock::now();
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-snoop") == 3; }, 5s))
      << listener.describe(start);

  int sent = 0;
  int received4 = 0;
  int received6 = 0;
  const auto listed = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - listed < 30s &&
         listener.count(Kind::removed, "kambelin-snoop") == 0) {
    beacon(to4, false, 0);
    beacon(to6, true, scope);
    ++sent;
    std::this_thread::sleep_for(500ms);
    received4 += drain(heard4);
    received6 += drain(heard6);
  }
  std::this_thread::sleep_for(200ms);
  received4 += drain(heard4);
  received6 += drain(heard6);
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-snoop"), 0) << listener.describe(start);
  EXPECT_EQ(snooping.packets("dropped4"), 0);
  EXPECT_EQ(snooping.packets("dropped6"), 0);
  EXPECT_EQ(received4, sent);
  EXPECT_EQ(received6, sent);
  EXPECT_GE(snooping.packets("reports4"), 7) << "one or more each 4 s";
  EXPECT_GE(snooping.packets("reports6"), 7) << "one or more each 4 s";
  EXPECT_GE(snooping.packets("passed4"), sent);
  engine->close();
}

}  // namespace
}  // namespace discovery
