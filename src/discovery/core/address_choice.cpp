// Which of an instance's addresses comes first: one inside a subnet of the interface it came on.
#include "discovery/core/address_choice.hpp"

#include <algorithm>
#include <variant>

namespace discovery::core {
namespace {

IpAddress address_in(const CachedRecord& r) {
  if (r.rr.type == wire::RrType::A) {
    return IpAddress::v4(std::get<wire::AData>(r.rr.data).address);
  }
  return IpAddress::v6(std::get<wire::AaaaData>(r.rr.data).address);
}

}  // namespace

bool in_interface_subnet(const Interface& itf, const IpAddress& address) {
  const bool v6 = address.family == Family::v6;
  if (v6 && address.is_link_local()) {
    return false;
  }
  return std::any_of(itf.subnets.begin(), itf.subnets.end(), [&](const Subnet& net) {
    // A prefix of length 0 would hold every address: it tells nothing about this link.
    return net.prefix_length > 0 && !(v6 && net.address.is_link_local()) && net.contains(address);
  });
}

void reachable_first(std::vector<const CachedRecord*>* addresses, const Interface& itf) {
  if (addresses->size() < 2) {
    return;
  }
  std::stable_partition(addresses->begin(), addresses->end(), [&](const CachedRecord* r) {
    return in_interface_subnet(itf, address_in(*r));
  });
}

}  // namespace discovery::core
