// Datagram receive with the arrival interface on POSIX: IP_PKTINFO / IPV6_RECVPKTINFO and recvmsg.

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "discovery/net/packet_io.hpp"
#include "discovery/net/packet_source.hpp"

namespace discovery::net {
namespace {

// Receives one datagram along with the control message that tells its arrival interface and
// destination address. enable_packet_info has to be called on the socket first, with the same
// family; otherwise receive_packet still delivers data, but the interface stays 0 and the
// destination empty. Each call resets the result, then fills in size, source and packet info in
// turn. Failures are returned as errno values in the system category, except that an empty queue
// becomes would_block.
std::error_code last_error() { return {errno, std::system_category()}; }

// Room for one IPv4 or IPv6 packet-info control message, with alignment to spare.
constexpr std::size_t kControlSize = 128;

}  // namespace

std::error_code enable_packet_info(NativeSocket socket, core::Family family) {
  const int on = 1;
  int rc = 0;
  if (family == core::Family::v4) {
    rc = ::setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    // IPV6_RECVPKTINFO is the switch; IPV6_PKTINFO is the name of the control message only.
    rc = ::setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  return rc == 0 ? std::error_code{} : last_error();
}

std::error_code receive_packet(NativeSocket socket, core::Family family,
                               std::span<std::uint8_t> buffer, Received* out) {
  *out = Received{};
  sockaddr_storage from{};
  iovec iov{};
  iov.iov_base = buffer.data();
  iov.iov_len = buffer.size();
  alignas(cmsghdr) unsigned char control[kControlSize];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;

  ssize_t n = 0;
  do {
    // MSG_DONTWAIT keeps this call from blocking whatever mode the socket is in.
    n = ::recvmsg(socket, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::make_error_code(std::errc::operation_would_block);
    }
    return last_error();
  }
  // Zero is a valid empty UDP datagram, not an end of stream, so it is returned as success.
  out->size = static_cast<std::size_t>(n);
  // The size counts only the bytes copied: 1500 bytes arriving in a 1000-byte buffer give size
  // 1000 and truncated true.
  out->truncated = (msg.msg_flags & MSG_TRUNC) != 0;

  read_source(&from, msg.msg_namelen, out);

  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (family == core::Family::v4 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because the control data need not be aligned for the structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out->interface = static_cast<std::uint32_t>(info.ipi_ifindex);
      out->destination = destination_v4(&info.ipi_addr);
    } else if (family == core::Family::v6 && c->cmsg_level == IPPROTO_IPV6 &&
               c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out->interface = static_cast<std::uint32_t>(info.ipi6_ifindex);
      out->destination = destination_v6(&info.ipi6_addr);
    }
  }
  // Comes last, once both the source and the arrival interface have been filled in.
  scope_to_arrival_interface(out);
  return {};
}

}  // namespace discovery::net
