// The mDNS group's membership options on a native socket.

#include "discovery/net/group_membership.hpp"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace discovery::net {
namespace {

std::error_code last_error() {
#ifdef _WIN32
  return {::WSAGetLastError(), std::system_category()};
#else
  return {errno, std::system_category()};
#endif
}

template <typename Request>
std::error_code set(NativeSocket socket, int level, int option, const Request& request) {
#ifdef _WIN32
  const int rc = ::setsockopt(static_cast<SOCKET>(socket), level, option,
                              reinterpret_cast<const char*>(&request), sizeof request);
#else
  const int rc = ::setsockopt(socket, level, option, &request, sizeof request);
#endif
  return rc == 0 ? std::error_code{} : last_error();
}

std::error_code membership_v4(NativeSocket socket, bool add, std::uint32_t index,
                              const core::IpAddress* address) {
  const core::IpAddress group = core::mdns_group(core::Family::v4);
  const int option = add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
#ifdef __linux__
  ip_mreqn request{};
  std::memcpy(&request.imr_multiaddr, group.bytes.data(), 4);
  if (address != nullptr) {
    std::memcpy(&request.imr_address, address->bytes.data(), 4);
  } else {
    request.imr_ifindex = static_cast<int>(index);
  }
  return set(socket, IPPROTO_IP, option, request);
#else
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, group.bytes.data(), 4);
  if (address != nullptr) {
    std::memcpy(&request.imr_interface, address->bytes.data(), 4);
  } else {
#ifdef _WIN32
    request.imr_interface.s_addr = htonl(index);  // "0.0.0.<index>": the interface by its index
#else
    (void)index;
    return std::make_error_code(std::errc::operation_not_supported);
#endif
  }
  return set(socket, IPPROTO_IP, option, request);
#endif
}

std::error_code membership_v6(NativeSocket socket, bool add, std::uint32_t index) {
  const core::IpAddress group = core::mdns_group(core::Family::v6);
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group.bytes.data(), 16);
  request.ipv6mr_interface = index;
  return set(socket, IPPROTO_IPV6, add ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, request);
}

}  // namespace

std::error_code join_group(NativeSocket socket, core::Family family, std::uint32_t index,
                           const core::IpAddress* address) {
  return family == core::Family::v4 ? membership_v4(socket, true, index, address)
                                    : membership_v6(socket, true, index);
}

std::error_code leave_group(NativeSocket socket, core::Family family, std::uint32_t index,
                            const core::IpAddress* address) {
  return family == core::Family::v4 ? membership_v4(socket, false, index, address)
                                    : membership_v6(socket, false, index);
}

JoinResult join_result(const std::error_code& e) {
  if (!e) return JoinResult::joined;
  if (e.category() != std::system_category()) return JoinResult::failed;
#ifdef _WIN32
  if (e.value() == WSAEADDRINUSE) return JoinResult::joined;
  if (e.value() == WSAENOBUFS) return JoinResult::socket_full;
#else
  if (e.value() == EADDRINUSE) return JoinResult::joined;
  if (e.value() == ENOBUFS || e.value() == ENOMEM) return JoinResult::socket_full;
#endif
  return JoinResult::failed;
}

}  // namespace discovery::net
