// The mDNS UDP socket: options, group membership, sending on a chosen interface.

#include "discovery/net/mdns_socket.hpp"

#include <cerrno>
#include <cstring>

#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>

#include "discovery/net/group_membership.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace discovery::net {
namespace {

// Runs one UDP socket of one IP family through its life: open sets the options and binds, join and
// leave manage the group per interface, send picks the outgoing interface, and receive passes the
// native handle to receive_packet. Joining, sending and receiving need a successful open first.
// Sends share a cached outgoing interface, so the socket option is set again only when the
// interface changes, a send has failed or, where the OS goes by address, the IPv4 address differs.
// Failures come back as std::error_code values rather than exceptions.
asio::ip::address to_asio(const core::IpAddress& a) {
  if (a.family == core::Family::v4) {
    return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  }
  asio::ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = a.bytes[i];
  return asio::ip::address_v6(b, a.scope_id);
}

// Asio reports OS errors in its own category; callers compare with std::errc.
std::error_code to_std(const asio::error_code& ec) {
  // Only OS errors are moved to the standard system category, with their number kept; success and
  // errors of other categories pass through as they are.
  if (ec && ec.category() == asio::error::get_system_category()) {
    return {ec.value(), std::system_category()};
  }
  return ec;
}

}  // namespace

bool port_held(const std::error_code& e) {
#ifdef _WIN32
  // Winsock's codes do not compare equal to the std::errc values there.
  if (e.category() == std::system_category() &&
      (e.value() == WSAEACCES || e.value() == WSAEADDRINUSE)) {
    return true;
  }
  // Counts as a held port on Windows only. Elsewhere a refused permission usually means a
  // privileged port, so it falls through to the comparison below and gives false.
  if (e == std::errc::permission_denied) return true;
#endif
  return e == std::errc::address_in_use;
}

MdnsSocket::MdnsSocket(asio::io_context& io, core::Family family) : socket_(io), family_(family) {}

std::error_code MdnsSocket::open(std::uint16_t port) {
  close();
  asio::error_code ec;
  const bool v4 = family_ == core::Family::v4;
  socket_.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return to_std(ec);
  auto fail = [&](std::error_code e) {
    asio::error_code ignored;
    socket_.close(ignored);
    return to_std(e);
  };
  if (!v4) {
    socket_.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail(ec);
  }
  socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
#if defined(SO_REUSEPORT) && !defined(_WIN32)
  {
    const int on = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
#endif
  // Ask for the largest receive buffer the OS grants; failures leave the default.
#if defined(SO_RCVBUFFORCE)
  {
    const int size = kReceiveBufferBytes;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) !=
        0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
    }
  }
#else
  socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
#endif
  ec.clear();

  const asio::ip::udp::endpoint local(v4 ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::address(asio::ip::address_v6::any()),
                                      port);
  socket_.bind(local, ec);
  if (ec) return fail(ec);

  socket_.set_option(asio::ip::multicast::hops(kMulticastHops), ec);
  if (ec) return fail(ec);
  socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return fail(ec);
  if (auto e = enable_packet_info(socket_.native_handle(), family_)) return fail(e);
#ifdef __linux__
  {
    // Every group any socket of the host joined is received here (Linux's default, said aloud):
    // memberships the socket has no room for are held by other sockets (MembershipSockets).
    const int on = 1;
    if (v4) {
      ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &on, sizeof on);
    } else {
      ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &on, sizeof on);
    }
  }
#endif
  socket_.non_blocking(true, ec);
  if (ec) return fail(ec);
  outbound_interface_ = 0;
  return {};
}

void MdnsSocket::close() {
  asio::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

// Gives the port really bound, which matters after open(0), where the OS picks one; 0 means the
// socket has no local endpoint to report.
std::uint16_t MdnsSocket::local_port() const {
  asio::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

int MdnsSocket::receive_buffer_size() const {
  asio::socket_base::receive_buffer_size option;
  asio::error_code ec;
  socket_.get_option(option, ec);
  return ec ? 0 : option.value();
}

std::error_code MdnsSocket::join(const core::Interface& itf) {
  std::error_code e = join_group(native_handle(), family_, itf.index, nullptr);
  const core::IpAddress* address = core::first_address(itf, core::Family::v4);
  if (join_result(e) == JoinResult::failed && family_ == core::Family::v4 && address != nullptr) {
    e = join_group(native_handle(), family_, itf.index, address);
  }
  return join_result(e) == JoinResult::joined ? std::error_code{} : e;
}

std::error_code MdnsSocket::set_outbound(const core::Interface& itf) {
  asio::error_code ec;
  if (family_ == core::Family::v6) {
    socket_.set_option(asio::ip::multicast::outbound_interface(itf.index), ec);
    return to_std(ec);
  }
#ifdef __linux__
  // By index: an address goes stale when the interface is renumbered, and Linux then fails every
  // send from the old one.
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(itf.index);
  if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request,
                   sizeof request) != 0) {
    return {errno, std::system_category()};
  }
  return {};
#else
  // By the interface's current address (the 0.0.0.<index> form is not understood everywhere).
  const core::IpAddress* address = core::first_address(itf, core::Family::v4);
  if (address == nullptr) return std::make_error_code(std::errc::address_not_available);
  socket_.set_option(asio::ip::multicast::outbound_interface(to_asio(*address).to_v4()), ec);
  // Remembered only on success, so that send compares with the address the socket really uses.
  if (!ec) outbound_address_ = *address;
  return to_std(ec);
#endif
}

std::error_code MdnsSocket::send(const core::Transmit& transmit, const core::Interface& itf) {
  asio::error_code ec;
#ifdef __linux__
  const bool renumbered = false;  // set by index, which a new address leaves valid
#else
  // Set by address: a new one must be set again.
  const core::IpAddress* address = core::first_address(itf, core::Family::v4);
  const bool renumbered =
      family_ == core::Family::v4 && address != nullptr && !(*address == outbound_address_);
#endif
  if (outbound_interface_ != itf.index || renumbered) {
    outbound_interface_ = 0;
    if (auto e = set_outbound(itf)) return e;
    outbound_interface_ = itf.index;
  }
  core::IpAddress destination = transmit.destination.value_or(core::mdns_group(family_));
  if (destination.family == core::Family::v6 && destination.scope_id == 0 &&
      (destination.is_link_local() || !transmit.destination)) {
    destination.scope_id = itf.index;
  }
  const asio::ip::udp::endpoint to(to_asio(destination), transmit.destination_port);
  socket_.send_to(asio::buffer(transmit.bytes), to, 0, ec);
  if (ec) outbound_interface_ = 0;  // set it again next time: the interface may have changed
  return to_std(ec);
}

std::error_code MdnsSocket::receive(std::span<std::uint8_t> buffer, Received* out) {
  return receive_packet(socket_.native_handle(), family_, buffer, out);
}

}  // namespace discovery::net
