// The engine on links set up the way venues are: microphones on another subnet of the link, a
// laptop renumbered while it runs, interfaces that appear while it runs, devices that share one
// host name, very simple responders. Each test makes its own namespaces; every wait is a poll
// with a deadline.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/engine.hpp"
#include "discovery/wire/message.hpp"
#include "netns_socket.hpp"
#include "recording_listener.hpp"
#include "test_network.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using kd::nettest::eventually;
using kd::nettest::ForeignSocket;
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

// The queries a peer host sees on its link: who sent each, and whether it asked for more than
// the browse PTR (a maintenance or resolve query, which only the records' refresh sends).
class QueryWatch {
 public:
  explicit QueryWatch(const PeerHost& host)
      : socket_(host.ns(), AF_INET, 5353, "eth0"), reader_([this] { read(); }) {}
  ~QueryWatch() {
    stop_ = true;
    reader_.join();
  }
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

  // Queries from `source` received after `since` that ask for a SRV, TXT or address record.
  int maintenance_from(const std::string& source, std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Query& q) {
      return q.source == source && q.maintenance && q.at >= since;
    }));
  }
  // Every query's sender and kind, one a line, for failure messages.
  std::string describe(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    for (const Query& q : seen_) {
      out << "  +" << std::chrono::duration_cast<std::chrono::milliseconds>(q.at - since).count()
          << " ms query from " << q.source << (q.maintenance ? " (maintenance)" : " (browse)")
          << "\n";
    }
    return out.str();
  }

 private:
  struct Query {
    std::string source;
    bool maintenance = false;
    std::chrono::steady_clock::time_point at;
  };

  void read() {
    std::vector<std::uint8_t> buffer(9000);
    wire::Message message;
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0 || wire::parse_message({buffer.data(), static_cast<std::size_t>(n)}, &message) !=
                        wire::ParseError::none) {
        continue;
      }
      if (message.header.is_response()) continue;
      Query q;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      q.source = text;
      q.maintenance = std::any_of(
          message.questions.begin(), message.questions.end(),
          [](const wire::Question& question) { return question.type != wire::RrType::PTR; });
      q.at = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(q));
    }
  }

  ForeignSocket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Query> seen_;
  std::thread reader_;
};

// One way the laptop's IPv4 address is replaced under the running program (DHCP renumbering,
// link-local to DHCP): shell commands run one after the other, and the address it ends with.
struct Renumbering {
  const char* name;
  const char* commands;
  const char* new_address;
  friend void PrintTo(const Renumbering& r, std::ostream* out) { *out << r.name; }
};

class RenumberedLaptop : public testing::TestWithParam<Renumbering> {};

// Our side of the link is IPv4 only, so no IPv6 query can hide a failure to send on IPv4, and its
// only address is replaced while three microphones are listed. Their records live 4 s and are
// kept only by our maintenance queries: those keep leaving from the new address, and the
// microphones stay listed throughout, never removed.
TEST_P(RenumberedLaptop, KeepsItsMicrophones) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdrn", 62, "rn0");  // our side: 169.254.62.1/16
  ASSERT_EQ(kd::nettest::run("sysctl -q -w net.ipv6.conf.rn0.disable_ipv6=1"), 0);
  // As systemd sets it on most distributions: without it, deleting the first address of a subnet
  // deletes every other address of that subnet with it (the kernel's default), and no IPv4
  // address is left to query from.
  ASSERT_EQ(kd::nettest::run("sysctl -q -w net.ipv4.conf.rn0.promote_secondaries=1"), 0);
  ScriptedResponder responder(
      peer, {"--address", peer.address(), "--prefix", "kambelin-rn", "--count", "3", "--ttl", "4"});
  QueryWatch queries(peer);
  EngineOptions options;
  options.interface_names = {"rn0"};  // one interface: nothing else resets the outgoing one
  auto engine = MdnsEngine::create(options);
  RecordingListener listener;
  const auto start = std::chrono::steady_clock::now();
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return listener.count(Kind::added, "kambelin-rn") == 3; }, 5s));

  ASSERT_EQ(kd::nettest::run(GetParam().commands), 0);
  const auto changed = std::chrono::steady_clock::now();
  // Three record lifetimes: without maintenance answers the microphones would be gone.
  EXPECT_FALSE(eventually([&] { return listener.count(Kind::removed, "kambelin-rn") > 0; }, 12s))
      << listener.describe(start) << queries.describe(start);
  EXPECT_EQ(listener.count(Kind::added, "kambelin-rn"), 3) << listener.describe(start);
  // Still refreshing from the new address a lifetime after the change, not just once.
  EXPECT_GT(queries.maintenance_from(GetParam().new_address, changed + 4s), 0)
      << queries.describe(start);
  engine->close();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RenumberedLaptop,
    testing::Values(
        Renumbering{"FlushThenAddOnAnotherSubnet",
                    "ip addr flush dev rn0 && ip addr add 192.0.2.7/24 dev rn0", "192.0.2.7"},
        Renumbering{"AddThenDelete",
                    "ip addr add 169.254.62.77/16 dev rn0 && ip addr del 169.254.62.1/16 dev rn0",
                    "169.254.62.77"},
        Renumbering{"DeleteThenAdd",
                    "ip addr del 169.254.62.1/16 dev rn0 && ip addr add 169.254.62.77/16 dev rn0",
                    "169.254.62.77"},
        // Without any IPv4 address for longer than the rescan waits for changes to settle.
        Renumbering{"DeleteThenAddASecondLater",
                    "ip addr del 169.254.62.1/16 dev rn0 && sleep 1 && "
                    "ip addr add 169.254.62.77/16 dev rn0",
                    "169.254.62.77"},
        // Both addresses for a while (more than a record lifetime), the old one first.
        Renumbering{"SecondAddressThenFirstRemovedLater",
                    "ip addr add 169.254.62.77/16 dev rn0 && sleep 6 && "
                    "ip addr del 169.254.62.1/16 dev rn0",
                    "169.254.62.77"},
        // About when the rescan acts on the first change: it may list both addresses and find the
        // old one gone when it joins or sends.
        Renumbering{"OldAddressGoesAsTheRescanActs",
                    "ip addr add 169.254.62.77/16 dev rn0 && sleep 0.1 && "
                    "ip addr del 169.254.62.1/16 dev rn0",
                    "169.254.62.77"},
        // Two replacements within the time the rescan waits for changes to settle.
        Renumbering{"TwoChangesWithinTheRescanDelay",
                    "ip addr add 169.254.62.77/16 dev rn0 && ip addr del 169.254.62.1/16 dev rn0 "
                    "&& sleep 0.05 && ip addr add 169.254.62.78/16 dev rn0 && "
                    "ip addr del 169.254.62.77/16 dev rn0",
                    "169.254.62.78"}),
    [](const testing::TestParamInfo<Renumbering>& info) { return std::string(info.param.name); });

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

// One link with several hosts on it, as a switch makes it: a bridge in the test's namespace
// holds our address (169.254.70.1/16), and each peer's veth is a port of it; peer i (from 1) has
// the address 169.254.<70 + i>.2/16.
class OneLink {
 public:
  explicit OneLink(int hosts) {
    kd::nettest::run("ip link del kdlink0 2>/dev/null");
    if (kd::nettest::run("ip link add kdlink0 type bridge mcast_snooping 0") != 0) {
      throw std::runtime_error("cannot make the bridge");
    }
    for (int i = 1; i <= hosts; ++i) {
      const std::string port = "kdlp" + std::to_string(i);
      hosts_.push_back(std::make_unique<PeerHost>("kdol", 70 + i, port, "-"));
      kd::nettest::run("ip link set " + port + " master kdlink0");
    }
    kd::nettest::run("ip addr add 169.254.70.1/16 dev kdlink0 && ip link set kdlink0 up");
    // Microphones are on the link before the program starts: the bridge forwards first.
    if (!eventually(
            [] {
              return kd::nettest::output_of("ip -o link show kdlink0").find("state UP") !=
                     std::string::npos;
            },
            5s)) {
      throw std::runtime_error("the bridge does not come up");
    }
  }
  ~OneLink() {
    // Our ends go first (and the pairs with them): a namespace is deleted in the background.
    for (const auto& host : hosts_) kd::nettest::run("ip link del " + host->local_if());
    hosts_.clear();
    kd::nettest::run("ip link del kdlink0 2>/dev/null");
  }
  OneLink(const OneLink&) = delete;
  OneLink& operator=(const OneLink&) = delete;

  const PeerHost& host(int i) const { return *hosts_.at(static_cast<std::size_t>(i - 1)); }

 private:
  std::vector<std::unique_ptr<PeerHost>> hosts_;
};

// A scripted microphone on each of the first three hosts of `link`, instance `prefix`-N for host
// N, with the further arguments `more(N)` gives.
std::vector<std::unique_ptr<ScriptedResponder>> three_devices(
    const OneLink& link, const std::string& prefix,
    const std::function<std::vector<std::string>(const std::string&)>& more) {
  std::vector<std::unique_ptr<ScriptedResponder>> devices;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    std::vector<std::string> args{"--address", link.host(i).address(), "--prefix", prefix + n};
    for (std::string& arg : more(n)) args.push_back(std::move(arg));
    devices.push_back(std::make_unique<ScriptedResponder>(link.host(i), args));
  }
  return devices;
}

// The instances starting with `prefix` that an event showed with a record, and the first address
// each was last shown with.
std::vector<std::pair<std::string, std::string>> shown(const RecordingListener& listener,
                                                       const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : listener.events()) {
    if (e.name.rfind(prefix, 0) != 0 || !e.info || e.info->addresses.empty()) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.first == e.name; });
    if (it == out.end()) {
      out.emplace_back(e.name, e.info->addresses.front());
    } else {
      it->second = e.info->addresses.front();
    }
  }
  return out;
}

// Prints the time to all of them listed and the address of each, for the figures of a run.
void print_listing(const char* what, std::chrono::steady_clock::duration took,
                   const std::vector<std::pair<std::string, std::string>>& lines) {
  std::printf(
      "[ figures  ] %s: all %zu listed after %lld ms:", what, lines.size(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (const auto& [name, address] : lines) std::printf(" %s=%s", name.c_str(), address.c_str());
  std::printf("\n");
}

// Three microphones on three hosts of one link ship with one factory host name, each with its
// own instance, MAC and serial, and announce an A record of that name (cache-flush set) for its
// own address. Each is listed with its own address, and stays so when one of them announces
// again (as after a link bounce): the others' lines do not change.
TEST(EngineInTheField, DevicesSharingAHostNameShowTheirOwnAddresses) {
  REQUIRE_ISOLATED();
  OneLink link(3);
  auto devices = three_devices(link, "kambelin-shared-", [](const std::string& n) {
    return std::vector<std::string>{"--host", "kambelin.local.",
                                    "--txt",  "mac=00:1b:66:00:0a:0" + n,
                                    "--txt",  "serial=KB-SHARED-" + n};
  });
  const auto start = std::chrono::steady_clock::now();
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  ASSERT_TRUE(eventually([&] { return shown(listener, "kambelin-shared-").size() == 3; }, 8s))
      << listener.describe(start);
  print_listing("shared host name", std::chrono::steady_clock::now() - start,
                shown(listener, "kambelin-shared-"));
  auto expect_own_addresses = [&](const char* when) {
    for (int i = 1; i <= 3; ++i) {
      const auto info =
          engine->resolve(kType, "kambelin-shared-" + std::to_string(i) + "." + kType);
      ASSERT_TRUE(info) << when;
      ASSERT_FALSE(info->addresses.empty()) << when;
      EXPECT_EQ(info->addresses.front(), link.host(i).address()) << when << "\n"
                                                                 << listener.describe(start);
    }
  };
  expect_own_addresses("listed");

  // Past the second after which a cache-flush replaces records, the first one announces again;
  // a TXT change of the third marks that it has been handled (events come in packet order).
  std::this_thread::sleep_for(1500ms);
  devices[0]->command("announce");
  devices[2]->command("txt serial=KB-SHARED-3B");
  ASSERT_TRUE(
      eventually([&] { return listener.count(Kind::updated, "kambelin-shared-3") == 1; }, 5s))
      << listener.describe(start);
  std::this_thread::sleep_for(1500ms);  // a record ended by that announcement would be gone
  expect_own_addresses("after one announced again");
  EXPECT_EQ(listener.count(Kind::updated, "kambelin-shared-1"), 0) << listener.describe(start);
  EXPECT_EQ(listener.count(Kind::updated, "kambelin-shared-2"), 0) << listener.describe(start);
  EXPECT_EQ(listener.count(Kind::removed, "kambelin-shared-"), 0) << listener.describe(start);
  engine->close();
}

// Three very simple microphones that do not announce: one kind answers only a query's first
// question, the other only queries of one question, and neither adds any record to an answer
// (a PTR question gets the PTR alone). Each is listed within seconds.
class SimpleResponders : public testing::TestWithParam<const char*> {};

TEST_P(SimpleResponders, AreListed) {
  REQUIRE_ISOLATED();
  OneLink link(3);
  const auto devices =
      three_devices(link, "kambelin-simple-", [kind = GetParam()](const std::string& n) {
        return std::vector<std::string>{"--simple", kind, "--txt", "mac=00:1b:66:00:0b:0" + n};
      });
  const auto start = std::chrono::steady_clock::now();
  auto engine = MdnsEngine::create();
  RecordingListener listener;
  engine->browse(kType, listener);
  // Before these responders were asked one question per packet: never listed (one question
  // only) or after 11.8 s (first question only).
  ASSERT_TRUE(eventually([&] { return shown(listener, "kambelin-simple-").size() == 3; }, 8s))
      << listener.describe(start);
  const auto lines = shown(listener, "kambelin-simple-");
  print_listing(GetParam(), std::chrono::steady_clock::now() - start, lines);
  for (int i = 1; i <= 3; ++i) {
    const auto info = engine->resolve(kType, "kambelin-simple-" + std::to_string(i) + "." + kType);
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->addresses.empty());
    EXPECT_EQ(info->addresses.front(), link.host(i).address());
  }
  engine->close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimpleResponders, testing::Values("first", "single"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "first" ? "FirstQuestionOnly"
                                                                     : "OneQuestionQueriesOnly";
                         });

}  // namespace
}  // namespace discovery
