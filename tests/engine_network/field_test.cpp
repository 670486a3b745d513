// The engine on links set up the way venues are: microphones on another subnet of the link, a
// laptop renumbered while it runs, interfaces that appear while it runs. Each test makes its own
// namespaces; every wait is a poll with a deadline.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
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

}  // namespace
}  // namespace discovery
