// The socket layer on real sockets: packet info, port sharing, sending on a chosen interface,
// interface enumeration and group membership.

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "discovery/net/interface_set.hpp"
#include "discovery/net/interfaces.hpp"
#include "discovery/net/mdns_socket.hpp"
#include "discovery/net/packet_io.hpp"
#include "netns_socket.hpp"
#include "test_network.hpp"

namespace discovery::net {
namespace {

using kd::nettest::ForeignSocket;
using kd::nettest::member_v4;
using kd::nettest::member_v6;
using kd::nettest::PeerHost;
using kd::nettest::VirtualInterfaces;

// Sends `size` bytes from a fresh socket to host:port; returns the sender's port.
int send_from_new_socket(int family, const char* host, int port, std::size_t size) {
  const int fd = ::socket(family, SOCK_DGRAM, 0);
  std::vector<char> data(size, 'x');
  sockaddr_storage to{};
  socklen_t len = 0;
  // The address family decides which sockaddr layout fills the shared storage. len must be that
  // layout's size, since sendto needs the length of the actual family's address and not of
  // sockaddr_storage.
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    ::inet_pton(AF_INET, "127.0.0.1", &out.imr_address);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  }
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  // The socket is never bound explicitly: the kernel gives it a port when sendto runs. The port
  // can therefore be read only after the send, and before the close.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  const int sender_port = family == AF_INET
                              ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  ::close(fd);
  return sender_port;
}

// Receives with a bounded wait: the socket is non-blocking.
std::error_code receive_within(MdnsSocket& socket, std::span<std::uint8_t> buffer, Received* out) {
  // Keeps the result of the latest attempt. After two seconds without a datagram it is still
  // operation_would_block, which callers see as a failure, so the return value of eventually() is
  // not needed. Any other error ends the wait at once.
  std::error_code ec;
  kd::nettest::eventually(
      [&] {
        ec = socket.receive(buffer, out);
        return ec != std::errc::operation_would_block;
      },
      std::chrono::milliseconds(2000));
  return ec;
}

// One parameter set of ArrivalTest. The description also becomes the suffix of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct ArrivalCase {
  const char* description;
  core::Family family;
  const char* destination;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArrivalCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.description; }

class ArrivalTest : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivalTest, ReportsArrivalInterfaceSourceAndSize) {
  REQUIRE_ISOLATED();
  const ArrivalCase& c = GetParam();
  asio::io_context io;
  MdnsSocket socket(io, c.family);
  // An error_code converts to true when it holds an error, so ASSERT_FALSE here and below means
  // that the call succeeded.
  ASSERT_FALSE(socket.open(kMdnsPort));
  const auto lo = ::if_nametoindex("lo");
  // Only the v4_group case depends on the membership; it does no harm to v4_unicast. The IPv6 case
  // sends to ::1, which needs no group.
  if (c.family == core::Family::v4) {
    core::Interface itf{
        lo, "lo", {core::Subnet{core::IpAddress{core::Family::v4, {127, 0, 0, 1}}, 8}}};
    ASSERT_FALSE(socket.join(itf));
  }
  const int af = c.family == core::Family::v4 ? AF_INET : AF_INET6;
  // The socket is already open, and joined for IPv4, so the datagram waits in its queue until it
  // is read. The size of 321 differs from the 9000-byte buffer, so r.size must come from the
  // datagram and not from the buffer.
  const int sender_port = send_from_new_socket(af, c.destination, kMdnsPort, 321);

  std::vector<std::uint8_t> buffer(9000);
  Received r;
  ASSERT_FALSE(receive_within(socket, buffer, &r));
  EXPECT_EQ(r.size, 321u);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.interface, lo);
  EXPECT_EQ(r.source_port, sender_port);
  EXPECT_EQ(r.source.family, c.family);
  if (c.family == core::Family::v4) {
    EXPECT_EQ(r.source.bytes[0], 127);
  } else {
    EXPECT_EQ(r.source.bytes[15], 1);
  }
  // Nothing else queued.
  EXPECT_EQ(socket.receive(buffer, &r), std::errc::operation_would_block);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ArrivalTest,
                         ::testing::Values(ArrivalCase{"v4_unicast", core::Family::v4, "127.0.0.1"},
                                           ArrivalCase{"v4_group", core::Family::v4, "224.0.0.251"},
                                           ArrivalCase{"v6_unicast", core::Family::v6, "::1"}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST(PacketIo, DatagramLargerThanBufferIsReportedTruncated) {
  REQUIRE_ISOLATED();
  asio::io_context io;
  MdnsSocket socket(io, core::Family::v4);
  // Port 0 lets the kernel choose a free port, which local_port() then reports to the sender.
  ASSERT_FALSE(socket.open(0));
  // 9001 bytes against a buffer of 9000: one byte too many is the smallest overrun that must be
  // reported. The receive itself still succeeds, and only the truncated flag tells the difference.
  send_from_new_socket(AF_INET, "127.0.0.1", socket.local_port(), 9001);
  std::vector<std::uint8_t> buffer(9000);
  Received r;
  ASSERT_FALSE(receive_within(socket, buffer, &r));
  EXPECT_TRUE(r.truncated);
}

TEST(MdnsSocketTest, SharesPortWithOtherListenersAndEachGetsGroupTraffic) {
  REQUIRE_ISOLATED();
  asio::io_context io;
  MdnsSocket a(io, core::Family::v4);
  MdnsSocket b(io, core::Family::v4);
  MdnsSocket a6(io, core::Family::v6);
  ASSERT_FALSE(a.open(kMdnsPort));
  ASSERT_FALSE(b.open(kMdnsPort));
  ASSERT_FALSE(a6.open(kMdnsPort));  // IPv6-only beside IPv4 on the same port
  // Someone else with plain SO_REUSEADDR, like a system responder.
  ForeignSocket other("", AF_INET, kMdnsPort, "lo");
  core::Interface lo{::if_nametoindex("lo"),
                     "lo",
                     {core::Subnet{core::IpAddress{core::Family::v4, {127, 0, 0, 1}}, 8}}};
  ASSERT_FALSE(a.join(lo));
  ASSERT_FALSE(b.join(lo));
  // Linux answers a second join of the same group on the same interface with an error, so join()
  // has to count that answer as success.
  ASSERT_FALSE(a.join(lo)) << "joining twice is not an error";

  // A single datagram is sent. Linux copies multicast to each member socket on the port, whereas a
  // unicast datagram would reach just one of the sharing sockets, so the group address is
  // essential here.
  send_from_new_socket(AF_INET, "224.0.0.251", kMdnsPort, 40);
  std::vector<std::uint8_t> buffer(9000);
  Received r;
  EXPECT_FALSE(receive_within(a, buffer, &r));
  EXPECT_FALSE(receive_within(b, buffer, &r));
  char raw[100];
  EXPECT_EQ(other.receive(raw, sizeof raw, 2000), 40);
}

TEST(MdnsSocketTest, PortHeldWithoutReuseCannotBeBound) {
  REQUIRE_ISOLATED();
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address is the wildcard, and SO_REUSEADDR is not set on the holder. Both sides must
  // set that option to share a port, so the socket's own setting cannot help it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMdnsPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  asio::io_context io;
  MdnsSocket socket(io, core::Family::v4);
  EXPECT_EQ(socket.open(kMdnsPort), std::errc::address_in_use);
  EXPECT_FALSE(socket.is_open());
  // A failed open must leave the object reusable: the same socket then opens on a port of the
  // kernel's choice.
  EXPECT_FALSE(socket.open(0));
  EXPECT_NE(socket.local_port(), 0);
  ::close(holder);
}

TEST(MdnsSocketTest, ReceiveBufferIsRaisedBeyondTheDefault) {
  REQUIRE_ISOLATED();
  asio::io_context io;
  MdnsSocket socket(io, core::Family::v4);
  ASSERT_FALSE(socket.open(0));
  // Linux's default is 208 KiB; as root the full request is granted.
  EXPECT_GE(socket.receive_buffer_size(), kReceiveBufferBytes);
}

// Two peers on two links: a packet sent on one interface reaches that link only, for both
// families.
TEST(MdnsSocketTest, SendsOnTheChosenInterfaceOnly) {
  REQUIRE_ISOLATED();
  PeerHost left("kdl", 11, "left0");
  PeerHost right("kdr", 12, "right0");
  const auto interfaces = list_interfaces();
  // Returns a copy. A lambda that returns a value cannot use ASSERT, so a missing name records a
  // failure and yields a default Interface, and the test runs on.
  auto find = [&](const std::string& name) {
    for (const auto& i : interfaces) {
      if (i.name == name) return i;
    }
    ADD_FAILURE() << name << " not listed";
    return core::Interface{};
  };
  const core::Interface left_if = find("left0");
  const core::Interface right_if = find("right0");

  for (const core::Family family : {core::Family::v4, core::Family::v6}) {
    SCOPED_TRACE(family == core::Family::v4 ? "IPv4" : "IPv6");
    const int af = family == core::Family::v4 ? AF_INET : AF_INET6;
    // The receivers must exist before anything is sent, since a datagram that arrives with no
    // socket on the port is lost.
    ForeignSocket left_rx(left.ns(), af, kMdnsPort, "eth0");
    ForeignSocket right_rx(right.ns(), af, kMdnsPort, "eth0");
    asio::io_context io;
    MdnsSocket socket(io, family);
    ASSERT_FALSE(socket.open(kMdnsPort));
    for (const auto* itf : {&left_if, &right_if}) {
      core::Transmit t;
      t.interface = itf->index;
      t.family = family;
      // The length marks the link: 11 bytes for left0 and 22 for right0. A packet that went out on
      // the wrong interface would show up as the wrong size at the peer.
      t.bytes.assign(itf == &left_if ? 11 : 22, 0);
      ASSERT_FALSE(socket.send(t, *itf));
    }
    char raw[100];
    EXPECT_EQ(left_rx.receive(raw, sizeof raw, 2000), 11);
    EXPECT_EQ(right_rx.receive(raw, sizeof raw, 2000), 22);
    // With the expected packet already taken, another 200 ms must bring nothing. This catches a
    // packet that was sent on both links.
    EXPECT_EQ(left_rx.receive(raw, sizeof raw, 200), -1);
    EXPECT_EQ(right_rx.receive(raw, sizeof raw, 200), -1);
  }
}

TEST(Interfaces, ListsMulticastNonPointToPointInterfacesAndTheirLinkState) {
  REQUIRE_ISOLATED();
  PeerHost usable("kdu", 21, "usable0");
  PeerHost no_multicast("kdm", 22, "nomcast0");
  PeerHost down("kdd", 23, "down0");
  PeerHost no_carrier("kdc", 24, "nocarrier0");
  // Each peer but the first now has one property changed, so a wrong result points to a single
  // rule. For nocarrier0 the far end is set down: our side stays administratively up but loses its
  // carrier.
  ASSERT_EQ(kd::nettest::run("ip link set nomcast0 multicast off"), 0);
  ASSERT_EQ(kd::nettest::run("ip link set down0 down"), 0);
  ASSERT_EQ(no_carrier.exec("ip link set eth0 down"), 0);
  // Creating a tun device may be impossible here, so its check depends on this result. A tun
  // device is point-to-point yet has the multicast flag, so it tests the point-to-point rule
  // alone.
  const bool have_tun = kd::nettest::run(
                            "ip tuntap add kdtun0 mode tun 2>/dev/null && "
                            "ip link set kdtun0 up") == 0;

  const auto interfaces = list_interfaces();
  // The pointer refers into the interfaces vector and stays valid because the listing is not
  // changed afterwards. Null means not listed.
  auto listed = [&](const std::string& name) -> const core::Interface* {
    for (const auto& i : interfaces) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  ASSERT_NE(listed("lo"), nullptr);
  EXPECT_TRUE(listed("lo")->loopback);
  EXPECT_TRUE(listed("lo")->has_v4);
  const core::Interface* u = listed("usable0");
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->loopback);
  EXPECT_TRUE(u->has_v4);
  EXPECT_TRUE(u->has_v6);
  EXPECT_EQ(u->index, ::if_nametoindex("usable0"));
  bool found_v4 = false;
  for (const auto& s : u->subnets) {
    if (s.address.family == core::Family::v4) {
      found_v4 = true;
      EXPECT_EQ(s.prefix_length, 16);
      EXPECT_EQ(s.address.bytes[2], 21);
      EXPECT_EQ(s.address.bytes[3], 1);
    } else {
      EXPECT_EQ(s.prefix_length, 64);  // fe80::/64
    }
  }
  EXPECT_TRUE(found_v4);
  EXPECT_EQ(listed("nomcast0"), nullptr);
  EXPECT_TRUE(u->link_up);
  // Set down, or without carrier (the far end down): listed, with its link down.
  for (const char* name : {"down0", "nocarrier0"}) {
    ASSERT_NE(listed(name), nullptr) << name;
    EXPECT_FALSE(listed(name)->link_up) << name;
  }
  if (have_tun) {
    EXPECT_EQ(listed("kdtun0"), nullptr);
  }
  kd::nettest::run("ip link del kdtun0 2>/dev/null");
}

// Builds a listing entry by hand, so that refresh() can be given states the kernel is not in. The
// address 169.254.n.1/16 matches our side of a PeerHost made with the same n. link_up keeps its
// default, which the tests below rely on as up.
core::Interface fake_interface(std::uint32_t index, const std::string& name, std::uint8_t n) {
  core::Interface i;
  i.index = index;
  i.name = name;
  i.subnets.push_back(core::Subnet{core::IpAddress{core::Family::v4, {169, 254, n, 1}}, 16});
  i.has_v4 = true;
  return i;
}

TEST(InterfaceSetTest, FailedJoinDisablesOnlyThatInterfaceAndGoneOnesAreDropped) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdj", 31, "real0");
  asio::io_context io;
  MdnsSocket v4(io, core::Family::v4);
  ASSERT_FALSE(v4.open(kMdnsPort));
  InterfaceSet set({}, {});
  const core::Interface real = fake_interface(::if_nametoindex("real0"), "real0", 31);
  // An interface the kernel does not know: its join fails.
  const core::Interface ghost = fake_interface(4242, "ghost0", 99);

  // refresh() returns whether the usable set changed. The null pointer stands for having no IPv6
  // socket, so only IPv4 groups are joined.
  EXPECT_TRUE(set.refresh(&v4, nullptr, {real, ghost}));
  ASSERT_EQ(set.usable().size(), 1u);
  EXPECT_EQ(set.usable()[0].name, "real0");
  EXPECT_NE(set.find(real.index), nullptr);
  EXPECT_EQ(set.find(ghost.index), nullptr);
  EXPECT_EQ(set.join_failures(), 1u);

  // The same listing leaves the set unchanged, hence false, yet ghost0 is attempted again and the
  // running count of failures goes from 1 to 2.
  EXPECT_FALSE(set.refresh(&v4, nullptr, {real, ghost})) << "nothing changed";
  EXPECT_EQ(set.join_failures(), 2u) << "the failed join is tried again";
  EXPECT_TRUE(set.refresh(&v4, nullptr, {}));
  EXPECT_TRUE(set.usable().empty());
  EXPECT_TRUE(set.refresh(&v4, nullptr, {real})) << "back again: joined anew";
  EXPECT_EQ(set.usable().size(), 1u);
  // Its link goes down: it keeps its place, marked down; one that was never in use and is down
  // is not taken up.
  core::Interface real_down = real;
  real_down.link_up = false;
  core::Interface other_down = fake_interface(4343, "other0", 98);
  other_down.link_up = false;
  // Losing the link counts as a change, so the result is true. real0 stays with has_v4 still set,
  // while other0, down and not yet known, is left out.
  EXPECT_TRUE(set.refresh(&v4, nullptr, {real_down, other_down}));
  ASSERT_EQ(set.usable().size(), 1u);
  EXPECT_FALSE(set.usable()[0].link_up);
  EXPECT_TRUE(set.usable()[0].has_v4);
  EXPECT_TRUE(set.refresh(&v4, nullptr, {real}));
  EXPECT_TRUE(set.usable()[0].link_up);
}

// The interface's IPv4 address is replaced while it is in use. The membership is the
// interface's, not an address's: a listed address that has vanished by the time of the join (the
// listing raced a renumbering) does not cost the interface its IPv4 side; a moment without any
// IPv4 address keeps the interface in use and keeps its membership, on the same socket (no other
// interface can take its place meanwhile), and the new address needs no second join.
TEST(InterfaceSetTest, RenumberedInterfaceKeepsItsMembershipAndItsPlace) {
  REQUIRE_ISOLATED();
  PeerHost peer("kdrj", 32, "rj0");  // 169.254.32.1/16 on our side
  asio::io_context io;
  MdnsSocket v4(io, core::Family::v4);
  ASSERT_FALSE(v4.open(kMdnsPort));
  InterfaceSet set({}, {});
  const std::uint32_t index = ::if_nametoindex("rj0");
  ASSERT_TRUE(set.refresh(&v4, nullptr, {fake_interface(index, "rj0", 32)}));
  ASSERT_TRUE(member_v4("rj0"));

  core::Interface renumbered = fake_interface(index, "rj0", 32);
  renumbered.subnets[0].address.bytes[3] = 99;  // not on the interface: already gone again
  EXPECT_TRUE(set.refresh(&v4, nullptr, {renumbered}));
  ASSERT_NE(set.find(index), nullptr);
  EXPECT_TRUE(set.find(index)->has_v4);
  EXPECT_EQ(set.join_failures(), 0u);
  EXPECT_TRUE(member_v4("rj0"));

  core::Interface bare = renumbered;
  bare.subnets.clear();
  bare.has_v4 = false;
  EXPECT_TRUE(set.refresh(&v4, nullptr, {bare}));
  ASSERT_NE(set.find(index), nullptr) << "still up: what was learnt there is kept";
  EXPECT_FALSE(set.find(index)->has_v4);
  EXPECT_EQ(set.in_use(), 0u);
  EXPECT_TRUE(member_v4("rj0")) << "its place is kept for when an address is back";
  EXPECT_EQ(set.holder(core::Family::v4, index), 0u);

  EXPECT_TRUE(set.refresh(&v4, nullptr, {fake_interface(index, "rj0", 32)}));
  ASSERT_NE(set.find(index), nullptr);
  EXPECT_TRUE(set.find(index)->has_v4);
  EXPECT_EQ(set.in_use(), 1u);
  EXPECT_TRUE(member_v4("rj0"));
  EXPECT_EQ(set.join_failures(), 0u);

  EXPECT_TRUE(set.refresh(&v4, nullptr, {})) << "gone from the listing: dropped";
  EXPECT_TRUE(set.usable().empty());
  EXPECT_FALSE(member_v4("rj0"));
}

TEST(InterfaceSetTest, NamesRestrictTheSet) {
  REQUIRE_ISOLATED();
  PeerHost a("kda", 41, "one0");
  PeerHost b("kdb", 42, "two0");
  asio::io_context io;
  MdnsSocket v4(io, core::Family::v4);
  MdnsSocket v6(io, core::Family::v6);
  ASSERT_FALSE(v4.open(kMdnsPort));
  ASSERT_FALSE(v6.open(kMdnsPort));
  // A non-empty first argument limits the set to the names in it, whereas the empty one in the
  // tests above sets no such limit.
  InterfaceSet set({"two0"}, {});
  // No listing is passed, so the set has to obtain the interfaces itself. one0 is set up just like
  // two0, so only the name can keep it out. With both sockets given, two0 must come up for both
  // families.
  EXPECT_TRUE(set.refresh(&v4, &v6));
  ASSERT_EQ(set.usable().size(), 1u);
  EXPECT_EQ(set.usable()[0].name, "two0");
  EXPECT_TRUE(set.usable()[0].has_v4);
  EXPECT_TRUE(set.usable()[0].has_v6);
}

// Sends `text` from a socket of the peer to `to` (an IPv4 or IPv6 address; an IPv6 group goes out
// on the interface with index `scope`).
void send_text(const ForeignSocket& from, const char* to, std::uint32_t scope,
               const std::string& text) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (std::strchr(to, ':') == nullptr) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, to, &a->sin_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kMdnsPort);
    a->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, to, &a->sin6_addr);
    length = sizeof *a;
  }
  ::sendto(from.fd(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
}

// A laptop with more interfaces than one socket may join (Linux grants a socket 20 IPv4
// memberships, and IPv6 ones within net.core.optmem_max, made small here), the real link plugged
// in last. The memberships the mDNS socket has no room for are held by further sockets, which are
// never bound: every datagram of the link (multicast over both families, unicast to our address)
// arrives at the mDNS socket, and each exactly once.
TEST(InterfaceSetTest, MembershipsBeyondOneSocketArriveOnceAtTheMdnsSocket) {
  REQUIRE_ISOLATED();
  ASSERT_EQ(kd::nettest::run("sysctl -q -w net.core.optmem_max=1024"), 0);  // 18 for IPv6
  VirtualInterfaces extra("kdmx", 15, 81);  // 30 interfaces, and loopback
  PeerHost peer("kdmo", 34, "mo0");
  asio::io_context io;
  MdnsSocket v4(io, core::Family::v4);
  MdnsSocket v6(io, core::Family::v6);
  ASSERT_FALSE(v4.open(kMdnsPort));
  ASSERT_FALSE(v6.open(kMdnsPort));
  InterfaceSet set({}, {});
  set.refresh(&v4, &v6);
  const std::uint32_t index = ::if_nametoindex("mo0");
  ASSERT_NE(set.find(index), nullptr);
  EXPECT_TRUE(set.find(index)->has_v4);
  EXPECT_TRUE(set.find(index)->has_v6);
  EXPECT_GE(set.holder(core::Family::v4, index).value_or(0), 1u) << "not on the mDNS socket";
  EXPECT_GE(set.holder(core::Family::v6, index).value_or(0), 1u) << "not on the mDNS socket";
  EXPECT_EQ(set.join_failures(), 0u);
  EXPECT_TRUE(member_v4("mo0"));
  EXPECT_TRUE(member_v6("mo0"));
  int both = 0;
  for (const core::Interface& itf : set.usable()) both += itf.has_v4 && itf.has_v6 ? 1 : 0;
  EXPECT_GE(both, 31) << "the 30 and the link";

  ForeignSocket from4(peer.ns(), AF_INET, 0, "");
  ForeignSocket from6(peer.ns(), AF_INET6, 0, "");
  const auto scope = static_cast<std::uint32_t>(std::stoul(
      kd::nettest::output_of("ip netns exec " + peer.ns() + " cat /sys/class/net/eth0/ifindex")));
  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    send_text(from4, "224.0.0.251", 0, "m4-" + std::to_string(i));
    send_text(from4, "169.254.34.1", 0, "u4-" + std::to_string(i));
    send_text(from6, "ff02::fb", scope, "m6-" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::map<std::string, int> seen;
  std::vector<std::uint8_t> buffer(9000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (seen.size() < 3 * kEach && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (MdnsSocket* socket : {&v4, &v6}) {
      Received r;
      if (socket->receive(buffer, &r)) continue;
      any = true;
      if (r.interface == index) ++seen[std::string(buffer.begin(), buffer.begin() + r.size)];
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Late duplicates, if any, are queued by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (MdnsSocket* socket : {&v4, &v6}) {
    Received r;
    while (!socket->receive(buffer, &r)) {
      if (r.interface == index) ++seen[std::string(buffer.begin(), buffer.begin() + r.size)];
    }
  }
  for (const char* kind : {"m4-", "u4-", "m6-"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = kind + std::to_string(i);
      EXPECT_EQ(seen[tag], 1) << tag;
    }
  }
}

}  // namespace
}  // namespace discovery::net
