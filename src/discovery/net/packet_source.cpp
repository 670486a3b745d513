/*
 * Turns the raw socket addresses and packet-info bytes of a receive call into core::IpAddress
 * values. read_source must run before scope_to_arrival_interface, which completes the source it
 * filled and also needs out->interface set. Address bytes stay in network order; only ports are
 * converted.
 */
#include "discovery/net/packet_source.hpp"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>

namespace discovery::net {

void read_source(const void* storage, std::size_t length, Received* out) {
  sockaddr_storage from{};
  // The copy spares the caller's buffer any alignment demand, and the cap keeps a large length
  // from overrunning the local.
  std::memcpy(&from, storage, std::min(length, sizeof from));
  if (from.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin{};
    std::memcpy(&sin, &from, sizeof sin);
    out->source.family = core::Family::v4;
    std::memcpy(out->source.bytes.data(), &sin.sin_addr, 4);
    out->source_port = ntohs(sin.sin_port);
  } else if (from.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &from, sizeof sin6);
    out->source.family = core::Family::v6;
    std::memcpy(out->source.bytes.data(), &sin6.sin6_addr, 16);
    out->source.scope_id = sin6.sin6_scope_id;
    out->source_port = ntohs(sin6.sin6_port);
  }
}

void scope_to_arrival_interface(Received* out) {
  // A scope the OS reported is kept; fe80::1 with scope 0 arriving on interface 3 gets scope 3.
  if (out->source.family == core::Family::v6 && out->source.scope_id == 0 &&
      out->source.is_link_local()) {
    out->source.scope_id = out->interface;
  }
}

core::IpAddress destination_v4(const void* in_addr_bytes) {
  core::IpAddress a;
  a.family = core::Family::v4;
  std::memcpy(a.bytes.data(), in_addr_bytes, 4);
  return a;
}

core::IpAddress destination_v6(const void* in6_addr_bytes) {
  core::IpAddress a;
  a.family = core::Family::v6;
  std::memcpy(a.bytes.data(), in6_addr_bytes, 16);
  return a;
}

}  // namespace discovery::net
