// MdnsEngine end to end on real sockets, against avahi-daemon and the scripted responder in peer
// namespaces. Every wait is a poll with a deadline.

#include "discovery/engine.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <sys/socket.h>

#include <gtest/gtest.h>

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

std::vector<std::string> mic_txt(int i, const std::string& serial = "") {
  return {"mac=00:1b:66:00:00:0" + std::to_string(i),
          "serial=" + (serial.empty() ? "1000" + std::to_string(i) : serial), "con_type=ethernet"};
}

std::string mic_name(int i) { return "kambelin-mic-" + std::to_string(i); }

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Publishes one more service and waits until it is added. Events come in the order of the
// packets that caused them, so whatever avahi sent before has been delivered by then: a check
// that something did not happen needs no sleep.
::testing::AssertionResult publish_marker(Avahi& avahi, const RecordingListener& listener) {
  avahi.service("marker", "kambelin-marker", "_http._tcp", 80, {"mac=00:1b:66:00:00:99"});
  avahi.reload();
  if (eventually([&] { return listener.count(Kind::added, "kambelin-marker") == 1; }, 5s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the marker service was not added\n" << avahi.log();
}

struct FamilyCase {
  const char* description;
  bool v4;
  bool v6;
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.description; }

class AvahiDiscovery : public ::testing::TestWithParam<FamilyCase> {};

// Everything avahi publishes under the browsed type is added once and resolves to its SRV, TXT and
// addresses; other types are not reported.
TEST_P(AvahiDiscovery, AddsEachServiceOnceWithItsFullRecord) {
  REQUIRE_ISOLATED();
  const FamilyCase& c = GetParam();
  PeerHost peer("kdav", 51, "av0");
  Avahi avahi(peer);
  avahi.families(c.v4, c.v6);
  for (int i = 1; i <= 3; ++i)
    avahi.service(mic_name(i), mic_name(i), "_http._tcp", 80, mic_txt(i));
  avahi.service("router", "Router admin", "_http._tcp", 8080, {"path=/"});
  avahi.service("printer", "kambelin-printer", "_ipp._tcp", 631, {"rp=ipp"});
  avahi.start(5);

  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually(
      [&] {
        return listener.count(Kind::added, "kambelin-mic-") == 3 &&
               listener.count(Kind::added, "Router admin") == 1;
      },
      5s))
      << avahi.log();
  ASSERT_TRUE(publish_marker(avahi, listener));  // anything duplicated has arrived by then

  const std::string server = avahi.host_name() + ".local.";
  auto has_scoped_v6 = [](const ServiceInfo& info) {
    return std::any_of(info.addresses.begin(), info.addresses.end(), [](const std::string& a) {
      return starts_with(a, "fe80:") && a.size() > 4 && a.substr(a.size() - 4) == "%av0";
    });
  };
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(mic_name(i));
    EXPECT_EQ(listener.count(Kind::added, mic_name(i) + "."), 1);
    const auto seen = listener.last(Kind::added, mic_name(i) + ".");
    ASSERT_TRUE(seen && seen->info) << "resolved when added";
    // The addresses of both families may come in separate packets (an update then follows):
    // the record settles within moments.
    std::optional<ServiceInfo> settled;
    eventually(
        [&] {
          settled = engine->resolve(kType, seen->name);
          return settled && (!c.v6 || has_scoped_v6(*settled));
        },
        2s);
    ASSERT_TRUE(settled.has_value());
    const ServiceInfo& info = *settled;
    EXPECT_EQ(info.name, mic_name(i) + "._http._tcp.local.");
    EXPECT_EQ(info.server, server);
    EXPECT_EQ(info.port, 80);
    EXPECT_EQ(info.txt.at("mac"), "00:1b:66:00:00:0" + std::to_string(i));
    EXPECT_EQ(info.txt.at("serial"), "1000" + std::to_string(i));
    EXPECT_EQ(info.txt.at("con_type"), "ethernet");
    ASSERT_FALSE(info.addresses.empty());
    if (c.v4) {
      EXPECT_EQ(info.addresses.front(), "169.254.51.2");
    }
    if (c.v6) {
      EXPECT_TRUE(has_scoped_v6(info)) << info.addresses.front();
    }
  }
  for (const auto& e : listener.events()) {
    EXPECT_NE(e.kind, Kind::removed) << e.name;
    EXPECT_TRUE(e.name.size() > 18 && e.name.substr(e.name.size() - 18) == "._http._tcp.local.")
        << e.name;
  }
  engine->close();
}

INSTANTIATE_TEST_SUITE_P(Families, AvahiDiscovery,
                         ::testing::Values(FamilyCase{"ipv4", true, false},
                                           FamilyCase{"ipv6", false, true},
                                           FamilyCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.description); });

// A service file removed: avahi sends goodbyes; the instance is removed within about a second and
// the listener's resolve during the removal still returns the record.
TEST(EngineScenario, GoodbyeRemovesAndResolveDuringRemovalGivesTheLastRecord) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdgb", 52, "gb0");
  Avahi avahi(peer);
  for (int i = 1; i <= 2; ++i)
    avahi.service(mic_name(i), mic_name(i), "_http._tcp", 80, mic_txt(i));
  avahi.start(2);
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-mic-") == 2; }, 5s));

  avahi.unservice(mic_name(2));
  avahi.reload();
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::removed, mic_name(2)) == 1; }, 3s));
  const auto added = listener.last(Kind::added, mic_name(2));
  const auto removed = listener.last(Kind::removed, mic_name(2));
  ASSERT_TRUE(removed->info.has_value());
  EXPECT_EQ(removed->info, added->info);
  EXPECT_EQ(listener.count(Kind::removed, mic_name(1)), 0);
  engine->close();
}

// A TXT change announced the way a device does it (cache-flush set, no goodbye for the old
// content) is exactly one update, carrying the new content; announcing the same content again
// is no change. A change to a second instance, sent by the same responder after the refresh,
// marks that the refresh has been handled: events of one engine come in the order of the packets.
TEST(EngineScenario, TxtChangeIsOneUpdate) {
  REQUIRE_ISOLATED();
  const auto began = std::chrono::steady_clock::now();
  PeerHost peer("kdtx", 53, "tx0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-txt",
                                     "--count", "2", "--announce"});
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-txt-") == 2; }, 5s));

  responder.command("@0 txt fw=2");
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::updated, "kambelin-txt-0") >= 1; }, 3s));
  const auto updated = listener.last(Kind::updated, "kambelin-txt-0");
  ASSERT_TRUE(updated->info.has_value());
  EXPECT_EQ(updated->info->txt.at("fw"), "2");

  responder.command("@0 announce");
  responder.command("@1 txt fw=9");
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::updated, "kambelin-txt-1") == 1; }, 3s));
  EXPECT_EQ(listener.count(Kind::updated, "kambelin-txt-0"), 1) << listener.describe(began);
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-txt"), 0);
  engine->close();
}

// avahi-daemon re-reading a service file whose TXT changed does not announce a change: it
// withdraws the service (goodbyes for its PTR, SRV and TXT, with the PTR announced again at
// once), probes the name anew (a 0-250 ms delay, then 3 probes 250 ms apart) and announces the
// new records. That comes 750 to 1000 ms after the goodbyes, measured here, and slower on a
// loaded machine: within the goodbyes' second of grace (RFC 6762 §10.1) the instance is updated
// in place; after it, it was rightly removed and is added again. Either way each event carries a
// whole record, the old one until the new one is there, and nothing else happens.
TEST(EngineScenario, AvahiReloadedServiceIsUpdatedOrRemovedAndAddedAgain) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdat", 60, "at0");
  Avahi avahi(peer);
  // IPv4 only: each answer then holds the whole record (with both families the address set can
  // grow by one packet more, a legitimate update that is not what this test is about).
  avahi.families(true, false);
  avahi.service(mic_name(1), mic_name(1), "_http._tcp", 80, mic_txt(1));
  avahi.start(1);
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, mic_name(1)) == 1; }, 5s));
  const auto before = listener.last(Kind::added, mic_name(1));
  ASSERT_TRUE(before->info.has_value());

  const std::size_t from = listener.events().size();
  const auto reloaded_at = std::chrono::steady_clock::now();
  avahi.service(mic_name(1), mic_name(1), "_http._tcp", 80, mic_txt(1, "777"));
  avahi.reload();
  auto changed = [&] {
    const auto e = listener.events();
    return e.size() > from && e.back().kind != Kind::removed && e.back().info &&
           e.back().info->txt.count("serial") != 0 && e.back().info->txt.at("serial") == "777";
  };
  ASSERT_TRUE(eventually(changed, 5s)) << listener.describe(reloaded_at) << avahi.log();
  ASSERT_TRUE(publish_marker(avahi, listener));  // what the reload caused came before it

  std::vector<RecordingListener::Seen> seen;
  const auto all = listener.events();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (starts_with(all[i].name, mic_name(1) + ".")) seen.push_back(all[i]);
  }
  const std::string trace = listener.describe(reloaded_at);
  ServiceInfo after = *before->info;
  after.txt["serial"] = "777";
  ::testing::Test::RecordProperty("outcome", seen.size() == 1 ? "update" : "removal and add");
  if (seen.size() == 1) {
    EXPECT_EQ(seen[0].kind, Kind::updated) << trace;
    EXPECT_EQ(seen[0].info, after) << trace;
  } else {
    ASSERT_EQ(seen.size(), 2u) << trace;
    EXPECT_EQ(seen[0].kind, Kind::removed) << trace;
    EXPECT_EQ(seen[0].info, before->info) << trace;
    EXPECT_EQ(seen[1].kind, Kind::added) << trace;
    EXPECT_EQ(seen[1].info, after) << trace;
  }
  engine->close();
}

// A responder that disappears without goodbye: its instance goes when its records expired and
// were asked for again, unanswered, for 8 s.
TEST(EngineScenario, VanishedResponderIsRemovedWhenItsRecordsExpire) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdvn", 54, "vn0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-vanish",
                                     "--ttl", "3", "--announce"});
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-vanish") == 1; }, 5s));
  // While it answers the refresh queries, it stays.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-vanish"), 0);

  responder.vanish();
  ASSERT_TRUE(
      eventually([&] { return listener.count(Kind::removed, "kambelin-vanish") == 1; }, 14s));
  engine->close();
}

// avahi-daemon on the engine's own host: both bind port 5353 and both keep working.
TEST(EngineScenario, SharesPort5353WithAvahiOnTheSameHost) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdsh", 55, "sh0");
  const std::string own = PeerHost::name_own_namespace("kdself");
  struct Unname {
    std::string ns;
    ~Unname() { kd::nettest::run("ip netns del " + ns + " 2>/dev/null"); }
  } unname{own};
  Avahi remote(peer);
  remote.service("remote", "kambelin-remote", "_http._tcp", 80, mic_txt(1));
  remote.start(1);

  auto engine = MdnsEngine::create();  // first on the port
  const std::string dir = "/tmp/" + kd::nettest::unique_name("kd-avahi-local");
  kd::nettest::testnet("service " + dir + " local kambelin-local _http._tcp 80 serial=2");
  kd::nettest::testnet("avahi-start " + own + " " + dir + " sh0");
  struct StopLocal {
    std::string dir;
    ~StopLocal() {
      kd::nettest::run(std::string(KD_TESTNET) + " avahi-stop " + dir);
      kd::nettest::run("rm -rf " + dir);
    }
  } stop_local{dir};
  kd::nettest::testnet("avahi-wait " + dir + " 1");

  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually(
      [&] {
        return listener.count(Kind::added, "kambelin-remote") == 1 &&
               listener.count(Kind::added, "kambelin-local") == 1;
      },
      5s));
  EXPECT_TRUE(listener.last(Kind::added, "kambelin-local")->info.has_value());
  EXPECT_TRUE(listener.last(Kind::added, "kambelin-remote")->info.has_value());
  EXPECT_FALSE(engine->stats().one_shot_v4 || engine->stats().one_shot_v6);
  // The local daemon still runs and still answers: a second engine started later finds its
  // service from scratch.
  auto second = MdnsEngine::create();
  RecordingListener listener2;
  second->browse(kType, listener2);
  EXPECT_TRUE(eventually([&] { return listener2.count(Kind::added, "kambelin-local") == 1; }, 5s));
  second->close();
  engine->close();
}

// Port 5353 held by a socket without reuse: the engine falls back to one-shot queries from an
// ephemeral port and still discovers.
TEST(EngineScenario, FallsBackToOneShotQueriesWhenPort5353IsTaken) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdfb", 56, "fb0");
  Avahi avahi(peer);
  avahi.service("mic", "kambelin-fallback", "_http._tcp", 80, mic_txt(1));
  avahi.start(1);

  const kd::nettest::ExclusivePort holder4(AF_INET, 5353);
  const kd::nettest::ExclusivePort holder6(AF_INET6, 5353);
  ASSERT_TRUE(holder4.held() && holder6.held());

  auto engine = MdnsEngine::create();
  EXPECT_TRUE(engine->stats().one_shot_v4 && engine->stats().one_shot_v6);
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(
      eventually([&] { return listener.count(Kind::added, "kambelin-fallback") == 1; }, 5s));
  const auto added = listener.last(Kind::added, "kambelin-fallback");
  ASSERT_TRUE(added->info.has_value());
  EXPECT_EQ(added->info->txt.at("serial"), "10001");
  engine->close();
}

// An interface that appears after start is joined and queried at the next enumeration; when it
// goes away (no goodbye can reach us), the records learnt on it go with it.
TEST(EngineScenario, FollowsInterfacesThatComeAndGo) {
  REQUIRE_ISOLATED();
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  // Running, with the interfaces of the start enumerated: its first query has gone out.
  ASSERT_TRUE(eventually([&] { return engine->stats().packets_sent > 0; }, 5s));

  PeerHost peer("kdni", 57, "ni0");
  Avahi avahi(peer);
  avahi.service("mic", "kambelin-late", "_http._tcp", 80, mic_txt(1));
  avahi.start(1);
  // Announcements may have gone before we joined: found by the query on the new interface.
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-late") == 1; }, 7s));
  EXPECT_TRUE(listener.last(Kind::added, "kambelin-late")->info.has_value());

  ASSERT_EQ(kd::nettest::run("ip link del ni0"), 0);
  EXPECT_TRUE(eventually([&] { return listener.count(Kind::removed, "kambelin-late") == 1; }, 7s));
  engine->close();
}

// Malformed and unacceptable packets interleaved with real announcements change nothing: only
// the real instance is reported, and it is still followed afterwards.
TEST(EngineScenario, HostilePacketsHaveNoEffect) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdho", 58, "ho0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-real"});
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  for (int round = 0; round < 3; ++round) {
    responder.command("hostile");
    responder.command("announce");
  }
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-real") == 1; }, 5s));
  responder.command("hostile");
  responder.command("txt fw=3");
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::updated, "kambelin-real") == 1; }, 3s));
  responder.command("hostile");
  // Packets leave the responder in order: once this change is reported, the hostile ones before
  // it have been handled.
  responder.command("txt fw=4");
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::updated, "kambelin-real") == 2; }, 3s));
  EXPECT_EQ(listener.last(Kind::updated, "kambelin-real")->info->txt.at("fw"), "4");

  for (const auto& e : listener.events()) {
    EXPECT_TRUE(starts_with(e.name, "kambelin-real.")) << "unexpected instance " << e.name;
  }
  EXPECT_EQ(listener.count(Kind::removed, ""), 0);
  EXPECT_GT(engine->stats().packets_dropped, 0u);
  engine->close();
}

// A listener blocked in resolve (the instance never resolves): close() wakes it and returns
// promptly, and no handler runs afterwards. The listener says it wants none of them, so their
// adds are not held back for it, and then resolves them all the same: those resolves wait.
TEST(EngineScenario, CloseWakesABlockedResolveAndEndsDelivery) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdcl", 59, "cl0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-stuck",
                                     "--count", "3", "--ptr-only", "--announce"});
  struct BlockingListener : ServiceListener {
    std::atomic<int> entered{0};
    std::atomic<int> after_close{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> resolved_something{false};
    bool wants(std::string_view) const override { return false; }
    void handle(Engine& engine, const std::string& type, const std::string& name) {
      if (closed) ++after_close;
      ++entered;
      if (engine.resolve(type, name)) resolved_something = true;
    }
    void add_service(Engine& e, const std::string& t, const std::string& n) override {
      handle(e, t, n);
    }
    void update_service(Engine& e, const std::string& t, const std::string& n) override {
      handle(e, t, n);
    }
    void remove_service(Engine& e, const std::string& t, const std::string& n) override {
      handle(e, t, n);
    }
  } listener;

  EngineOptions options;
  options.resolve_timeout = 90s;  // a close that waited for it would not return in time
  auto engine = MdnsEngine::create(options);
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.entered >= 1; }, 5s));
  std::this_thread::sleep_for(100ms);  // inside resolve now

  auto closing = std::async(std::launch::async, [&] { engine->close(); });
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "close() waited for the resolve";
  listener.closed = true;
  EXPECT_FALSE(listener.resolved_something);
  engine->close();  // idempotent
  responder.command("announce");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener.after_close, 0);
  EXPECT_FALSE(engine->resolve(kType, "kambelin-stuck-0._http._tcp.local.").has_value());
}

// A handler that closes the engine: later events are not delivered, and destroying the engine
// from another thread afterwards waits for that handler.
TEST(EngineScenario, CloseFromInsideAHandlerEndsDelivery) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdch", 61, "ch0");
  ScriptedResponder responder(peer, {"--address", peer.address(), "--prefix", "kambelin-many",
                                     "--count", "5", "--announce"});
  struct ClosingListener : ServiceListener {
    MdnsEngine* engine = nullptr;
    std::atomic<int> calls{0};
    void add_service(Engine&, const std::string&, const std::string&) override {
      ++calls;
      engine->close();
      std::this_thread::sleep_for(50ms);  // still running while the destructor is called
    }
    void update_service(Engine&, const std::string&, const std::string&) override { ++calls; }
    void remove_service(Engine&, const std::string&, const std::string&) override { ++calls; }
  } listener;
  auto engine = MdnsEngine::create();
  listener.engine = engine.get();
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.calls >= 1; }, 5s));
  engine.reset();
  EXPECT_EQ(listener.calls, 1);
}

}  // namespace
}  // namespace discovery
