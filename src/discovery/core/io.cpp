// What the core is given of an interface.
#include "discovery/core/io.hpp"

namespace discovery::core {

const IpAddress* first_address(const Interface& itf, Family family) {
  for (const Subnet& s : itf.subnets) {
    if (s.address.family == family) {
      return &s.address;
    }
  }
  return nullptr;
}

}  // namespace discovery::core
