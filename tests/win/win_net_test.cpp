// The Windows network layer under Wine (or Windows): interface enumeration and receiving with the
// arrival interface. scripts/windows-test runs it inside a private network namespace with a veth
// link whose description it passes in KD_WIN_LINK_* (name, index, IPv4 address, prefix length)
// and an interface left down in KD_WIN_DOWN_IF; without them only the loopback cases run.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include "discovery/net/group_membership.hpp"
#include "discovery/net/interface_set.hpp"
#include "discovery/net/interfaces.hpp"
#include "discovery/net/mdns_socket.hpp"
#include "discovery/net/packet_io.hpp"

namespace discovery::net {
namespace {

using asio::ip::udp;

constexpr auto kReceiveWait = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// The veth link made by the test script, when there is one.
struct Link {
  std::string name;
  std::uint32_t index = 0;
  asio::ip::address_v4 v4;
  int prefix_length = 0;
};

std::optional<Link> link_from_environment() {
  const char* name = std::getenv("KD_WIN_LINK_IF");
  const char* index = std::getenv("KD_WIN_LINK_INDEX");
  const char* v4 = std::getenv("KD_WIN_LINK_V4");
  const char* prefix = std::getenv("KD_WIN_LINK_PREFIX");
  if (name == nullptr || index == nullptr || v4 == nullptr || prefix == nullptr) return {};
  return Link{name, static_cast<std::uint32_t>(std::strtoul(index, nullptr, 10)),
              asio::ip::make_address_v4(v4), std::atoi(prefix)};
}

const core::Interface* find(const std::vector<core::Interface>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const core::Interface& i) { return i.name == name; });
  return it == list.end() ? nullptr : &*it;
}

std::optional<core::Subnet> first_subnet(const core::Interface& itf, core::Family family) {
  for (const auto& s : itf.subnets) {
    if (s.address.family == family) return s;
  }
  return {};
}

bool same_v4(const core::IpAddress& a, const asio::ip::address_v4& b) {
  const auto bb = b.to_bytes();
  return a.family == core::Family::v4 && std::equal(bb.begin(), bb.end(), a.bytes.begin());
}

// Polls the non-blocking receive until a datagram is there or the wait is over.
std::error_code receive_within(udp::socket& socket, core::Family family,
                               std::span<std::uint8_t> buffer, Received* out) {
  const auto deadline = std::chrono::steady_clock::now() + kReceiveWait;
  for (;;) {
    const auto ec = receive_packet(socket.native_handle(), family, buffer, out);
    if (ec != std::errc::operation_would_block || std::chrono::steady_clock::now() > deadline) {
      return ec;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

// A receiving socket on the wildcard address, port chosen by the OS, packet info on.
udp::socket open_receiver(asio::io_context& io, udp protocol, std::uint16_t port = 0) {
  udp::socket s(io, protocol);
  if (protocol == udp::v6()) s.set_option(asio::ip::v6_only(true));
  s.set_option(asio::socket_base::reuse_address(true));
  s.bind(udp::endpoint(protocol, port));
  EXPECT_FALSE(enable_packet_info(s.native_handle(),
                                  protocol == udp::v4() ? core::Family::v4 : core::Family::v6));
  return s;
}

TEST(ListInterfaces, ReportsLoopbackWithItsAddress) {
  const auto list = list_interfaces();
  auto it =
      std::find_if(list.begin(), list.end(), [](const core::Interface& i) { return i.loopback; });
  ASSERT_NE(it, list.end());
  EXPECT_NE(it->index, 0u);
  EXPECT_FALSE(it->name.empty());
  EXPECT_TRUE(it->has_v4);
  const auto v4 = first_subnet(*it, core::Family::v4);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(same_v4(v4->address, asio::ip::address_v4::loopback()));
  EXPECT_EQ(v4->prefix_length, 8);
}

TEST(ListInterfaces, ReportsTheLinkWithTheSystemsIndexAndAddresses) {
  const auto link = link_from_environment();
  if (!link) GTEST_SKIP() << "no KD_WIN_LINK_* link (run through scripts/windows-test)";
  const auto list = list_interfaces();
  const core::Interface* itf = find(list, link->name);
  ASSERT_NE(itf, nullptr) << link->name << " missing";
  // The index must be the one packet info reports, i.e. the kernel's.
  EXPECT_EQ(itf->index, link->index);
  // Link-local addresses are shown with it as their zone, as Windows' ping takes it.
  EXPECT_EQ(itf->scope, std::to_string(link->index));
  EXPECT_FALSE(itf->loopback);
  EXPECT_TRUE(itf->has_v4);
  const auto v4 = first_subnet(*itf, core::Family::v4);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(same_v4(v4->address, link->v4));
  EXPECT_EQ(v4->prefix_length, link->prefix_length);
  // The kernel gives every veth an IPv6 link-local address.
  const auto v6 = first_subnet(*itf, core::Family::v6);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->address.bytes[0] == 0xfe && (v6->address.bytes[1] & 0xc0) == 0x80);
  EXPECT_EQ(v6->prefix_length, 64);
}

// An interface that is down is never listed as up: it is left out, or listed with its link down
// (an adapter whose OperStatus is not up), which only keeps the place of one already in use.
TEST(ListInterfaces, NeverListsAnInterfaceThatIsDownAsUp) {
  const char* down = std::getenv("KD_WIN_DOWN_IF");
  if (down == nullptr) GTEST_SKIP() << "no KD_WIN_DOWN_IF (run through scripts/windows-test)";
  const auto list = list_interfaces();
  if (const core::Interface* itf = find(list, down)) {
    EXPECT_FALSE(itf->link_up);
  }
  const auto link = link_from_environment();
  if (link) {
    const core::Interface* up = find(list, link->name);
    ASSERT_NE(up, nullptr);
    EXPECT_TRUE(up->link_up);
  }
}

TEST(ReceivePacket, SaysWouldBlockWhenNothingIsQueued) {
  asio::io_context io;
  auto rx = open_receiver(io, udp::v4());
  std::array<std::uint8_t, 64> buffer{};
  Received r;
  EXPECT_EQ(receive_packet(rx.native_handle(), core::Family::v4, buffer, &r),
            std::errc::operation_would_block);
}

// IPv4 datagrams, multicast and unicast, on loopback and (when present) on the veth link: each
// must come back with its source and the interface it arrived on.
TEST(ReceivePacket, ReportsSourceAndArrivalInterfaceOverIPv4) {
  const auto interfaces = list_interfaces();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                         [](const core::Interface& i) { return i.loopback; });
  ASSERT_NE(lo, interfaces.end());
  const auto group = asio::ip::make_address_v4("224.0.0.251");
  const auto loopback = asio::ip::address_v4::loopback();

  struct Case {
    const char* what;
    asio::ip::address_v4 via;          // sender's outgoing interface (its address)
    asio::ip::address_v4 destination;  // group or unicast
    std::uint32_t arrival;
  };
  std::vector<Case> cases = {
      {"group on loopback", loopback, group, lo->index},
      {"unicast to loopback", loopback, loopback, lo->index},
  };
  const auto link = link_from_environment();
  if (link) cases.push_back({"group on the link", link->v4, group, link->index});

  asio::io_context io;
  auto rx = open_receiver(io, udp::v4());
  rx.set_option(asio::ip::multicast::join_group(group, loopback));
  if (link) rx.set_option(asio::ip::multicast::join_group(group, link->v4));
  const std::uint16_t port = rx.local_endpoint().port();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udp::socket tx(io, udp::v4());
    tx.bind(udp::endpoint(c.via, 0));
    tx.set_option(asio::ip::multicast::outbound_interface(c.via));
    tx.set_option(asio::ip::multicast::enable_loopback(true));
    const std::array<std::uint8_t, 5> payload{1, 2, 3, 4, 5};
    tx.send_to(asio::buffer(payload), udp::endpoint(c.destination, port));

    std::array<std::uint8_t, 9000> buffer{};
    Received r;
    ASSERT_FALSE(receive_within(rx, core::Family::v4, buffer, &r));
    EXPECT_EQ(r.size, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.interface, c.arrival);
    EXPECT_TRUE(same_v4(r.source, c.via));
    EXPECT_EQ(r.source_port, tx.local_endpoint().port());
  }
}

TEST(ReceivePacket, ReportsLinkLocalSourceAndArrivalInterfaceOverIPv6) {
  // IPv6 multicast on loopback is dropped by Linux: this needs the veth link.
  const auto link = link_from_environment();
  if (!link) GTEST_SKIP() << "no KD_WIN_LINK_* link (run through scripts/windows-test)";
  const auto group = asio::ip::make_address_v6("ff02::fb");

  asio::io_context io;
  auto rx = open_receiver(io, udp::v6());
  rx.set_option(asio::ip::multicast::join_group(group, link->index));
  udp::socket tx(io, udp::v6());
  tx.set_option(asio::ip::v6_only(true));
  tx.bind(udp::endpoint(udp::v6(), 0));
  tx.set_option(asio::ip::multicast::outbound_interface(link->index));
  tx.set_option(asio::ip::multicast::enable_loopback(true));
  const std::array<std::uint8_t, 3> payload{7, 8, 9};
  auto scoped_group = group;
  scoped_group.scope_id(link->index);
  tx.send_to(asio::buffer(payload), udp::endpoint(scoped_group, rx.local_endpoint().port()));

  std::array<std::uint8_t, 9000> buffer{};
  Received r;
  ASSERT_FALSE(receive_within(rx, core::Family::v6, buffer, &r));
  EXPECT_EQ(r.size, payload.size());
  EXPECT_EQ(r.interface, link->index);
  EXPECT_EQ(r.source.family, core::Family::v6);
  EXPECT_TRUE(r.source.bytes[0] == 0xfe && (r.source.bytes[1] & 0xc0) == 0x80);
  EXPECT_EQ(r.source.scope_id, link->index);
  EXPECT_EQ(r.source_port, tx.local_endpoint().port());
}

TEST(ReceivePacket, FlagsADatagramLargerThanTheBuffer) {
  asio::io_context io;
  auto rx = open_receiver(io, udp::v4());
  udp::socket tx(io, udp::v4());
  const std::vector<std::uint8_t> payload(100, 0xab);
  tx.send_to(asio::buffer(payload),
             udp::endpoint(asio::ip::address_v4::loopback(), rx.local_endpoint().port()));

  std::array<std::uint8_t, 16> small{};
  Received r;
  ASSERT_FALSE(receive_within(rx, core::Family::v4, small, &r));
  EXPECT_TRUE(r.truncated);
  // The next datagram is unaffected.
  tx.send_to(asio::buffer(payload.data(), 8),
             udp::endpoint(asio::ip::address_v4::loopback(), rx.local_endpoint().port()));
  ASSERT_FALSE(receive_within(rx, core::Family::v4, small, &r));
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.size, 8u);
}

// The engine shares the mDNS port with the system's own responder: with SO_REUSEADDR (never an
// exclusive bind) two sockets on one port must both get every multicast datagram.
TEST(ReceivePacket, TwoSocketsSharingAPortBothGetGroupTraffic) {
  const auto group = asio::ip::make_address_v4("224.0.0.251");
  const auto loopback = asio::ip::address_v4::loopback();
  asio::io_context io;
  auto first = open_receiver(io, udp::v4());
  const std::uint16_t port = first.local_endpoint().port();
  auto second = open_receiver(io, udp::v4(), port);
  for (auto* s : {&first, &second}) s->set_option(asio::ip::multicast::join_group(group, loopback));

  udp::socket tx(io, udp::v4());
  tx.set_option(asio::ip::multicast::outbound_interface(loopback));
  const std::array<std::uint8_t, 1> payload{42};
  tx.send_to(asio::buffer(payload), udp::endpoint(group, port));
  for (auto* s : {&first, &second}) {
    std::array<std::uint8_t, 64> buffer{};
    Received r;
    ASSERT_FALSE(receive_within(*s, core::Family::v4, buffer, &r));
    EXPECT_EQ(r.size, 1u);
  }
}

// A bind that fails because another program has the port: WSAEACCES is what an exclusive holder
// (SO_EXCLUSIVEADDRUSE) gives, WSAEADDRINUSE one that does not share. Both mean one-shot queries.
TEST(PortHeld, ExclusiveAndUnsharedHoldersCountAsHeld) {
  EXPECT_TRUE(port_held({WSAEACCES, std::system_category()}));
  EXPECT_TRUE(port_held({WSAEADDRINUSE, std::system_category()}));
  EXPECT_FALSE(port_held({WSAENOBUFS, std::system_category()}));
  EXPECT_FALSE(port_held({}));
}

// Winsock's answers to a join: "already a member" is a membership, "no buffer space" a full
// socket; WSAEADDRNOTAVAIL (Windows' answer to a second join of one interface) is a failure.
TEST(GroupMembership, WinsockErrorsMeanWhatTheyMean) {
  EXPECT_EQ(join_result({}), JoinResult::joined);
  EXPECT_EQ(join_result({WSAEADDRINUSE, std::system_category()}), JoinResult::joined);
  EXPECT_EQ(join_result({WSAENOBUFS, std::system_category()}), JoinResult::socket_full);
  EXPECT_EQ(join_result({WSAEADDRNOTAVAIL, std::system_category()}), JoinResult::failed);
}

// The interface set on the link: both groups joined (IPv4 by the adapter's index where the OS
// takes it, by its address where it does not, as under Wine), and joined again at each renewal
// (dropped first) without a failure; the group's datagrams still arrive after it.
TEST(GroupMembership, LinkJoinedAndRenewedWithoutAFailure) {
  const auto link = link_from_environment();
  if (!link) GTEST_SKIP() << "no KD_WIN_LINK_* link (run through scripts/windows-test)";
  asio::io_context io;
  MdnsSocket v4(io, core::Family::v4);
  MdnsSocket v6(io, core::Family::v6);
  ASSERT_FALSE(v4.open(0));
  ASSERT_FALSE(v6.open(0));
  InterfaceSet set({link->name}, {}, std::chrono::milliseconds(1));
  set.refresh(&v4, &v6);
  ASSERT_NE(set.find(link->index), nullptr);
  EXPECT_TRUE(set.find(link->index)->has_v4);
  EXPECT_TRUE(set.find(link->index)->has_v6);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(set.renew(core::Clock::now()));
  }
  EXPECT_TRUE(set.find(link->index)->has_v4);
  EXPECT_EQ(set.join_failures(), 0u);

  udp::socket tx(io, udp::v4());
  tx.bind(udp::endpoint(link->v4, 0));
  tx.set_option(asio::ip::multicast::outbound_interface(link->v4));
  tx.set_option(asio::ip::multicast::enable_loopback(true));
  const std::array<std::uint8_t, 2> payload{5, 3};
  tx.send_to(asio::buffer(payload),
             udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), v4.local_port()));
  std::array<std::uint8_t, 64> buffer{};
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + kReceiveWait;
  std::error_code ec;
  while ((ec = v4.receive(buffer, &r)) == std::errc::operation_would_block &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
  }
  ASSERT_FALSE(ec);
  EXPECT_EQ(r.size, payload.size());
  EXPECT_EQ(r.interface, link->index);
}

}  // namespace
}  // namespace discovery::net
