// The sockets that hold the group memberships.

#include "discovery/net/membership_sockets.hpp"

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "discovery/net/group_membership.hpp"

namespace discovery::net {

MembershipSockets::~MembershipSockets() {
#ifdef __linux__
  for (const auto& sockets : extra_) {
    for (const NativeSocket s : sockets) ::close(s);
  }
#endif
}

void MembershipSockets::use(MdnsSocket* v4, MdnsSocket* v6) {
  mdns_[0] = v4;
  mdns_[1] = v6;
}

std::size_t MembershipSockets::socket_limit(core::Family family) const {
#ifdef __linux__
  return mdns_[slot(family)] != nullptr ? kMaxMembershipSockets : 1;
#else
  (void)family;
  return 1;
#endif
}

bool MembershipSockets::handle(core::Family family, std::size_t socket, NativeSocket* out) {
  MdnsSocket* mdns = mdns_[slot(family)];
  if (mdns == nullptr || !mdns->is_open()) return false;
  if (socket == 0) {
    *out = mdns->native_handle();
    return true;
  }
  if (socket >= socket_limit(family)) return false;
  auto& extra = extra_[slot(family)];
#ifdef __linux__
  while (extra.size() < socket) {
    const int s =
        ::socket(family == core::Family::v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    extra.push_back(s);
  }
#endif
  if (extra.size() < socket) return false;
  *out = extra[socket - 1];
  return true;
}

JoinResult MembershipSockets::join(core::Family family, std::size_t socket, std::uint32_t index,
                                   const core::IpAddress* address) {
  NativeSocket s{};
  if (!handle(family, socket, &s)) return JoinResult::failed;
  return join_result(join_group(s, family, index, address));
}

void MembershipSockets::leave(core::Family family, std::size_t socket, std::uint32_t index,
                              const core::IpAddress* address) {
  NativeSocket s{};
  if (handle(family, socket, &s)) (void)leave_group(s, family, index, address);
}

}  // namespace discovery::net
