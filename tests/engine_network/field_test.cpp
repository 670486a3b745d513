// The engine on links set up the way venues are: microphones on another subnet of the link, a
// laptop renumbered while it runs, interfaces that appear while it runs. Each test makes its own
// namespaces; every wait is a poll with a deadline.

#include <gtest/gtest.h>

#include "discovery/engine.hpp"
#include "recording_listener.hpp"
#include "test_network.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using kd::nettest::eventually;
using kd::nettest::PeerHost;
using kd::nettest::RecordingListener;
using kd::nettest::ScriptedResponder;
using Kind = RecordingListener::Kind;

using kd::nettest::kType;

// Our IPv4 side of the link has no address in the responder's subnet (a DHCP laptop among
// microphones that fell back to 169.254/16). The IPv4-only microphone is listed with its IPv4
// address.
TEST(EngineInTheField, MicrophoneOnAnotherSubnetOfTheLink) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdos", 61, "os0", "192.0.2.1/24");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-other"});
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-other") == 1; }, 5s));
  const auto added = listener.last(Kind::added, "kambelin-other");
  ASSERT_TRUE(added->info.has_value());
  ASSERT_FALSE(added->info->addresses.empty());
  EXPECT_EQ(added->info->addresses.front(), peer.address());
  engine->close();
}

// The laptop's IPv4 address changes under the running program (DHCP renumbering, link-local to
// DHCP). Queries keep leaving from the new address: the microphone, whose records live 4 s and
// are kept only by our maintenance queries, stays listed; and a new interface address is asked
// on at once, so a microphone that only answers is found soon after.
TEST(EngineInTheField, RenumberedLaptopKeepsItsMicrophones) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdrn", 62, "rn0");
  // IPv4 only on our side, so no IPv6 query can hide a failure to send on IPv4.
  ASSERT_EQ(kd::nettest::run("sysctl -q -w net.ipv6.conf.rn0.disable_ipv6=1"), 0);
  ScriptedResponder responder(
      peer, {"--address", peer.address(), "--prefix", "kambelin-rn", "--ttl", "4"});
  EngineOptions options;
  options.interface_names = {"rn0"};  // one interface: nothing else resets the outgoing one
  auto engine = MdnsEngine::create(options);
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-rn") == 1; }, 5s));

  ASSERT_EQ(kd::nettest::run("ip addr flush dev rn0 && ip addr add 192.0.2.7/24 dev rn0"), 0);
  // Three record lifetimes: without maintenance answers the microphone would be gone.
  EXPECT_FALSE(eventually([&] { return listener.count(Kind::removed, "kambelin-rn") > 0; }, 12s));
  EXPECT_EQ(listener.count(Kind::added, "kambelin-rn"), 1);
  EXPECT_GT(engine->stats().packets_sent, 0u);
  engine->close();
}

// An interface that appears while the program runs is joined and queried within about a second
// (the OS tells us; the periodic listing is only a 30 s backstop): a microphone that only
// answers queries is found at once.
TEST(EngineInTheField, NewInterfaceIsQueriedAtOnce) {
  REQUIRE_ISOLATED();
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return engine->stats().packets_sent > 0; }, 2s));

  PeerHost peer("kdnw", 63, "nw0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-new"});
  EXPECT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-new") == 1; }, 4s));
  engine->close();
}

}  // namespace
}  // namespace discovery
