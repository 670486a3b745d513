#pragma once

#include <cstddef>

#include "discovery/net/packet_io.hpp"

namespace discovery::net {

// Fills out->source and out->source_port from the sender's socket address as the OS reported it
// (a sockaddr_in or sockaddr_in6 inside a sockaddr_storage of `length` valid bytes); leaves them
// unset for any other family or a short address. Shared by the POSIX and Windows receive paths.
void read_source(const void* storage, std::size_t length, Received* out);

// A link-local IPv6 source without a scope gets the arrival interface as its scope.
void scope_to_arrival_interface(Received* out);

// The destination address of the IP header, as packet info gives it (4 or 16 bytes).
core::IpAddress destination_v4(const void* in_addr_bytes);
core::IpAddress destination_v6(const void* in6_addr_bytes);

}  // namespace discovery::net
