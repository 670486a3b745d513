// The engine through faults: work on the io thread that throws, a responder that restarts, a link
// that goes down and up, the only interface replaced, port 5353 held for one family. Each test
// makes its own namespaces; every wait is a poll with a deadline.

#include <atomic>
#include <new>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/engine.hpp"
#include "recording_listener.hpp"
#include "test_network.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using kd::nettest::Avahi;
using kd::nettest::eventually;
using kd::nettest::PeerHost;
using kd::nettest::RecordingListener;
using kd::nettest::ScriptedResponder;
using Kind = RecordingListener::Kind;

using kd::nettest::kType;

// Reading, timers and listing the interfaces each fail a few times (as an allocation could): the
// io thread goes on listening and the microphone, which only answers queries, is found.
TEST(EngineUnderFaults, IoThreadKeepsListeningWhenItsWorkThrows) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdft", 64, "ft0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-ft"});
  std::atomic<int> failures{0};
  EngineOptions options;
  options.io_work_hook = [&failures](std::string_view) {
    if (failures.fetch_add(1) < 6) throw std::bad_alloc();
  };
  auto engine = MdnsEngine::create(options);
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-ft") == 1; }, 10s));
  EXPECT_EQ(engine->stats().work_failures, 6u);
  EXPECT_TRUE(listener.last(Kind::added, "kambelin-ft")->info.has_value());
  engine->close();
}

// The responder restarts: its microphones go on its goodbyes and are back within 2 s of its
// announcing again.
TEST(EngineUnderFaults, RestartedResponderIsBackWithinTwoSeconds) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdrs", 65, "rs0");
  Avahi avahi(peer);
  avahi.service("mic", "kambelin-restart", "_http._tcp", 80,
                {"mac=00:1b:66:00:00:65", "serial=65", "con_type=ethernet"});
  avahi.start(1);
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-restart") == 1; }, 5s));
  avahi.stop();
  ASSERT_TRUE(
      eventually([&] { return listener.count(Kind::removed, "kambelin-restart") == 1; }, 5s));
  avahi.start(1);  // returns once its service is established, that is announced
  EXPECT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-restart") == 2; }, 2s));
  engine->close();
}

// The link goes away and comes back while the microphone stays: by carrier (the far end of the
// veth down and up, a cable pulled and plugged back) or administratively (our end set down and
// up, what a network manager does around sleep). A link lost is no device lost: what was learnt
// there is kept, and reconfirmed when it is back; the microphone answers, so nothing changes on
// the list (no removal, no second add), neither while the link is away nor after.
TEST(EngineUnderFaults, LinkDownAndUpWithTheDeviceStillThereIsNoEvent) {
  REQUIRE_ISOLATED();
  for (const bool carrier : {true, false}) {
    SCOPED_TRACE(carrier ? "carrier" : "admin");
    // Each pass has a link of its own: the kernel removes the last pass's veth only some time
    // after its namespace is gone, so the same name could still be taken.
    const std::string our_end = carrier ? "lc0" : "ld0";
    PeerHost peer(carrier ? "kdlc" : "kdld", 66, our_end);
    ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-ld"});
    auto engine = MdnsEngine::create();
    RecordingListener listener;
    engine->browse(kType, listener);
    ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-ld") == 1; }, 5s));
    const auto link = [&](const char* state) {
      return carrier ? peer.exec(std::string("ip link set eth0 ") + state)
                     : kd::nettest::run("ip link set " + our_end + " " + state);
    };
    ASSERT_EQ(link("down"), 0);
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(link("up"), 0);
    // Past the 10 s in which an unanswered record would be flushed, with a margin.
    std::this_thread::sleep_for(14s);
    EXPECT_EQ(listener.count(Kind::removed, "kambelin-ld"), 0);
    EXPECT_EQ(listener.count(Kind::added, "kambelin-ld"), 1);
    engine->close();
  }
}

// The only link is removed and another one appears (a USB adapter swapped): the microphone behind
// the new one is found at once.
TEST(EngineUnderFaults, OnlyInterfaceReplacedByANewOne) {
  REQUIRE_ISOLATED();
  auto first = std::make_unique<PeerHost>("kdo1", 67, "o1");
  auto responder1 = std::make_unique<ScriptedResponder>(
      *first, std::vector<std::string>{"--address", first->address(), "--prefix", "kambelin-o1"});
  EngineOptions options;
  options.interface_names = {"o1", "o2"};
  auto engine = MdnsEngine::create(options);
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-o1") == 1; }, 5s));
  responder1.reset();
  first.reset();  // the link goes with its namespace
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::removed, "kambelin-o1") == 1; }, 3s));
  EXPECT_EQ(engine->stats().interfaces, 0u);
  PeerHost second("kdo2", 68, "o2");
  ScriptedResponder responder2(second, {"--address", second.address(), "--prefix", "kambelin-o2"});
  EXPECT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-o2") == 1; }, 4s));
  engine->close();
}

// Port 5353 held for IPv4 only, by a program that does not share it: IPv4 falls back to polls
// from an ephemeral port and IPv6 goes on querying continuously. A microphone on both families
// and one on IPv4 only are both found; the first one's goodbye, which can reach us over IPv6
// only, removes it at once (the polls alone would take 16 s).
TEST(EngineUnderFaults, PortHeldForOneFamilyOnly) {
  REQUIRE_ISOLATED();
  const kd::nettest::ExclusivePort holder(AF_INET, 5353);
  ASSERT_TRUE(holder.held());
  PeerHost dual_host("kdpd", 69, "pd0");
  Avahi dual(dual_host);
  dual.service("mic", "kambelin-dual", "_http._tcp", 80,
               {"mac=00:1b:66:00:00:69", "serial=69", "con_type=ethernet"});
  dual.start(1);
  PeerHost v4_host("kdp4", 70, "p40");
  Avahi v4_only(v4_host);
  v4_only.families(true, false);
  v4_only.service("mic", "kambelin-v4only", "_http._tcp", 80,
                  {"mac=00:1b:66:00:00:70", "serial=70", "con_type=ethernet"});
  v4_only.start(1);

  auto engine = MdnsEngine::create();
  EXPECT_TRUE(engine->stats().one_shot_v4);
  EXPECT_FALSE(engine->stats().one_shot_v6);
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually(
      [&] {
        return listener.count(Kind::added, "kambelin-dual") == 1 &&
               listener.count(Kind::added, "kambelin-v4only") == 1;
      },
      10s));
  for (const char* name : {"kambelin-dual", "kambelin-v4only"}) {
    const auto added = listener.last(Kind::added, name);
    ASSERT_TRUE(added->info.has_value()) << name;
    EXPECT_EQ(added->info->txt.at("serial"), name == std::string("kambelin-dual") ? "69" : "70");
  }
  dual.stop();
  EXPECT_TRUE(eventually([&] { return listener.count(Kind::removed, "kambelin-dual") == 1; }, 3s));
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-v4only"), 0);
  engine->close();
}

}  // namespace
}  // namespace discovery
