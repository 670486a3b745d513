#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "discovery/core/ip_address.hpp"

namespace discovery::net {

// Platform-specific datagram I/O on a socket's native handle, where Asio has no portable way:
// receiving with the arrival interface (IP_PKTINFO / IPV6_RECVPKTINFO with recvmsg on POSIX,
// WSARecvMsg on Windows). Implemented in packet_io_posix.cpp and packet_io_win.cpp.

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Asks the OS to report the arrival interface of every datagram on this socket.
std::error_code enable_packet_info(NativeSocket socket, core::Family family);

struct Received {
  std::size_t size = 0;
  std::uint32_t interface = 0;  // 0 when the OS did not say
  core::IpAddress source;
  std::uint16_t source_port = 0;
  std::optional<core::IpAddress> destination;  // from packet info: the group or our address
  bool truncated = false;                      // larger than the buffer: to be dropped
};

// Non-blocking receive of one datagram. Returns would_block when none is queued.
std::error_code receive_packet(NativeSocket socket, core::Family family,
                               std::span<std::uint8_t> buffer, Received* out);

}  // namespace discovery::net
