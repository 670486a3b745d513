#pragma once

#include <vector>

#include "discovery/core/io.hpp"

namespace discovery::net {

// Every interface that is multicast-capable and not point-to-point, loopback included when it has
// MULTICAST, with link_up telling whether it is up and has its link (IFF_UP and IFF_RUNNING;
// OperStatus up on Windows). getifaddrs on POSIX (interfaces_posix.cpp), GetAdaptersAddresses on
// Windows (interfaces_win.cpp). has_v4/has_v6 say whether the family has an address there; whether
// the group can be joined is decided by the caller.
std::vector<core::Interface> list_interfaces();

}  // namespace discovery::net
