// Which datagrams are used.
#include "discovery/core/acceptance.hpp"

#include <algorithm>

namespace discovery::core {

bool on_link(const Interface& itf, const Datagram& d) {
  if (d.destination && d.destination->is_mdns_group()) {
    return true;
  }
  if (d.source.family == Family::v6 && d.source.is_link_local()) {
    return true;
  }
  return std::any_of(itf.subnets.begin(), itf.subnets.end(),
                     [&](const Subnet& net) { return net.contains(d.source); });
}

bool accept_response(const wire::Header& header, const Interface& itf, const Datagram& d,
                     bool unicast_expected) {
  const bool to_unicast = d.destination && !d.destination->is_mdns_group();
  return header.is_response() && header.opcode() == 0 && header.rcode() == 0 &&
         d.source_port == kMdnsPort && (!to_unicast || unicast_expected) && on_link(itf, d);
}

bool accept_query(const wire::Header& header, const Datagram& d) {
  return !header.is_response() && header.opcode() == 0 && header.rcode() == 0 &&
         !header.truncated() && d.source_port == kMdnsPort && d.destination &&
         d.destination->is_mdns_group();
}

}  // namespace discovery::core
