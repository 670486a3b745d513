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

bool RenumberedLinks::note(const Interface& before, const Interface& after) {
  const auto same = [](const Subnet& x, const Subnet& y) {
    return x.address == y.address && x.prefix_length == y.prefix_length;
  };
  if (std::equal(before.subnets.begin(), before.subnets.end(), after.subnets.begin(),
                 after.subnets.end(), same)) {
    return false;
  }
  links_.push_back(after.index);
  return true;
}

bool RenumberedLinks::moved(std::uint32_t source, const ServiceInfo& before,
                            const ServiceInfo& now) const {
  if (std::find(links_.begin(), links_.end(), source) == links_.end()) {
    return false;
  }
  return !before.addresses.empty() && !now.addresses.empty() &&
         before.addresses.front() != now.addresses.front();
}

}  // namespace discovery::core
