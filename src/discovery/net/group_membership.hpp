#pragma once

#include <cstdint>
#include <system_error>

#include "discovery/core/ip_address.hpp"
#include "discovery/net/membership_plan.hpp"
#include "discovery/net/packet_io.hpp"

namespace discovery::net {

// Joins or drops the mDNS group of the family (224.0.0.251, ff02::fb) on a socket, on the
// interface named by its index, or for IPv4 by `address` when one is given. On Linux the IPv4
// index form is ip_mreqn's interface index; on Windows it is IP_ADD_MEMBERSHIP's documented
// "0.0.0.<index>" form (Wine refuses it: there the address form is used); elsewhere only the
// address form exists and the index form fails.
std::error_code join_group(NativeSocket socket, core::Family family, std::uint32_t index,
                           const core::IpAddress* address);
std::error_code leave_group(NativeSocket socket, core::Family family, std::uint32_t index,
                            const core::IpAddress* address);

// What a join's error means: "already a member" is a membership, "no room" (Linux grants a socket
// net.ipv4.igmp_max_memberships IPv4 memberships, and IPv6 ones within net.core.optmem_max)
// sends the join to another socket. Windows answers a second join of one interface with
// WSAEADDRNOTAVAIL, an error like any other.
JoinResult join_result(const std::error_code& e);

}  // namespace discovery::net
