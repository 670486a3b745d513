// Datagram receive with the arrival interface on Windows: IP_PKTINFO / IPV6_PKTINFO and
// WSARecvMsg, which Winsock only hands out as an extension function pointer.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
// clang-format on

#include <atomic>
#include <cstring>

#include "discovery/net/packet_io.hpp"
#include "discovery/net/packet_source.hpp"

namespace discovery::net {
namespace {

std::error_code wsa_error(int code) { return {code, std::system_category()}; }

// Room for one IPv4 or IPv6 packet-info control message, with alignment to spare.
constexpr std::size_t kControlSize = 128;

// The extension function is the same for every socket of the provider, so it is looked up once.
std::atomic<LPFN_WSARECVMSG> g_recvmsg{nullptr};

std::error_code recvmsg_function(SOCKET s, LPFN_WSARECVMSG* fn) {
  *fn = g_recvmsg.load(std::memory_order_acquire);
  if (*fn != nullptr) return {};
  GUID guid = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG found = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &found, sizeof found,
                 &bytes, nullptr, nullptr) == SOCKET_ERROR) {
    return wsa_error(::WSAGetLastError());
  }
  if (found == nullptr) return std::make_error_code(std::errc::function_not_supported);
  g_recvmsg.store(found, std::memory_order_release);
  *fn = found;
  return {};
}

}  // namespace

// Besides packet info, this puts the socket in non-blocking mode (Winsock has no per-call flag
// like MSG_DONTWAIT; overlapped and Asio's own operations are unaffected) and turns off the
// reporting of ICMP port-unreachable as WSAECONNRESET on the next receive, which a UDP socket
// that answers many peers does not want.
std::error_code enable_packet_info(NativeSocket socket, core::Family family) {
  const auto s = static_cast<SOCKET>(socket);
  const DWORD on = 1;
  int rc = 0;
  if (family == core::Family::v4) {
    rc = ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  } else {
    rc = ::setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  }
  if (rc == SOCKET_ERROR) return wsa_error(::WSAGetLastError());

  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) == SOCKET_ERROR) {
    return wsa_error(::WSAGetLastError());
  }
  BOOL report_reset = FALSE;
  DWORD bytes = 0;
  // Not every Winsock implements this one; the receive loop survives the error anyway.
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &bytes,
                   nullptr, nullptr);

  LPFN_WSARECVMSG fn = nullptr;
  return recvmsg_function(s, &fn);
}

std::error_code receive_packet(NativeSocket socket, core::Family family,
                               std::span<std::uint8_t> buffer, Received* out) {
  *out = Received{};
  const auto s = static_cast<SOCKET>(socket);
  LPFN_WSARECVMSG recvmsg = nullptr;
  if (auto ec = recvmsg_function(s, &recvmsg)) return ec;

  sockaddr_storage from{};
  WSABUF data{};
  data.buf = reinterpret_cast<char*>(buffer.data());
  data.len = static_cast<ULONG>(buffer.size());
  alignas(WSACMSGHDR) char control[kControlSize];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.buf = control;
  msg.Control.len = sizeof control;

  DWORD received = 0;
  if (recvmsg(s, &msg, &received, nullptr, nullptr) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
    if (error != WSAEMSGSIZE) return wsa_error(error);
    // Larger than the buffer: the caller drops it, so its contents do not matter.
    out->size = buffer.size();
    out->truncated = true;
    return {};
  }
  out->size = received;
  out->truncated = (msg.dwFlags & (MSG_TRUNC | MSG_PARTIAL)) != 0;

  read_source(&from, static_cast<std::size_t>(msg.namelen), out);

  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (family == core::Family::v4 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info{};
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      out->interface = static_cast<std::uint32_t>(info.ipi_ifindex);
      out->destination = destination_v4(&info.ipi_addr);
    } else if (family == core::Family::v6 && c->cmsg_level == IPPROTO_IPV6 &&
               c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info{};
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      out->interface = static_cast<std::uint32_t>(info.ipi6_ifindex);
      out->destination = destination_v6(&info.ipi6_addr);
    }
  }
  scope_to_arrival_interface(out);
  return {};
}

}  // namespace discovery::net
