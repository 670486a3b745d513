#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/net/packet_io.hpp"

namespace discovery::net {

// Receive buffer asked of the OS (SO_RCVBUFFORCE, then SO_RCVBUF, which the OS may clamp):
// a burst of answers from hundreds of devices must not overflow it.
inline constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;
inline constexpr int kMulticastHops = 255;
using core::kMdnsPort;

// The bind failed because another program holds the port without sharing it. On Windows an
// exclusive holder makes the bind fail with WSAEACCES rather than WSAEADDRINUSE.
bool port_held(const std::error_code& e);

// One UDP socket of one IP family on the wildcard address, shared by every interface: the arrival
// interface of each datagram comes from packet info, the outgoing interface is chosen per send.
class MdnsSocket {
 public:
  MdnsSocket(asio::io_context& io, core::Family family);

  // Opens and binds with address and port reuse (never exclusive), multicast hops 255, loopback
  // on, packet info on, a large receive buffer, non-blocking.
  std::error_code open(std::uint16_t port);
  bool is_open() const { return socket_.is_open(); }
  void close();
  core::Family family() const { return family_; }
  std::uint16_t local_port() const;
  int receive_buffer_size() const;

  // Joins the mDNS group of this family on the interface, by its index (where the OS refuses
  // that for IPv4, by the interface's first IPv4 address). Joining a group already joined
  // counts as success. The engine's memberships go through MembershipPlan instead.
  std::error_code join(const core::Interface& itf);

  NativeSocket native_handle() { return socket_.native_handle(); }

  // Sends on the transmit's interface; `itf` is that interface as it is now (its IPv4 address,
  // where the OS chooses the outgoing interface by address). After a failure the interface is
  // set again before the next send.
  std::error_code send(const core::Transmit& transmit, const core::Interface& itf);

  // Waits until a datagram is queued; then receive() until it says would_block.
  template <typename Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(asio::ip::udp::socket::wait_read, std::forward<Handler>(handler));
  }
  std::error_code receive(std::span<std::uint8_t> buffer, Received* out);

 private:
  asio::ip::udp::socket socket_;
  core::Family family_;
  // The outgoing interface last set with IP(V6)_MULTICAST_IF (index 0: none), and the IPv4
  // address it was set by where the OS takes an address: a renumbered interface is set again.
  std::uint32_t outbound_interface_ = 0;
  core::IpAddress outbound_address_;
  std::error_code set_outbound(const core::Interface& itf);
};

}  // namespace discovery::net
