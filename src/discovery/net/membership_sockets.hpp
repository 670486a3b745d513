#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/net/mdns_socket.hpp"
#include "discovery/net/membership_plan.hpp"
#include "discovery/net/packet_io.hpp"

namespace discovery::net {

// Sockets per family that may hold memberships, the mDNS socket included: 16 × 20 IPv4
// memberships at Linux's default limit.
inline constexpr std::size_t kMaxMembershipSockets = 16;

// The sockets that hold the group memberships: socket 0 of a family is its mDNS socket. On Linux,
// where a socket bound to the wildcard address receives every group that any socket of the host
// joined (IP_MULTICAST_ALL, on by default; IPv6 alike), further sockets are opened as the ones
// before them fill up. They are never bound, so they receive nothing: no datagram reaches two
// sockets, and none is handed to them by port sharing. Elsewhere (Windows, the BSDs) a socket
// receives only the groups it joined itself, and the mDNS socket is the only one.
class MembershipSockets final : public MembershipBackend {
 public:
  MembershipSockets() = default;
  ~MembershipSockets() override;
  MembershipSockets(const MembershipSockets&) = delete;
  MembershipSockets& operator=(const MembershipSockets&) = delete;

  // The mDNS sockets (null: that family is not open).
  void use(MdnsSocket* v4, MdnsSocket* v6);

  std::size_t socket_limit(core::Family family) const override;
  JoinResult join(core::Family family, std::size_t socket, std::uint32_t index,
                  const core::IpAddress* address) override;
  void leave(core::Family family, std::size_t socket, std::uint32_t index,
             const core::IpAddress* address) override;

 private:
  static std::size_t slot(core::Family family) { return family == core::Family::v4 ? 0 : 1; }
  // The socket's handle, opened on first use; false when it cannot be had.
  bool handle(core::Family family, std::size_t socket, NativeSocket* out);

  std::array<MdnsSocket*, 2> mdns_{};
  std::array<std::vector<NativeSocket>, 2> extra_;  // sockets 1, 2, ... of each family
};

}  // namespace discovery::net
