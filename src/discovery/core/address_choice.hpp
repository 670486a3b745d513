#pragma once

#include <cstdint>
#include <vector>

#include "discovery/core/cache.hpp"
#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/service_info.hpp"

namespace discovery::core {

// Which of an instance's addresses its line shows: the first of them, which the user types into
// a browser to open the device's page. A device may publish addresses the laptop cannot reach
// (a second subnet on its link, or an IPv6 link-local address, which a browser will not open
// with its zone), so the ones it can reach come first.

// Whether `address` lies inside one of the interface's subnets as the OS reports them now. For
// IPv6 only its routable prefixes count (global or unique-local): a link-local address, and the
// link-local prefix, do not.
bool in_interface_subnet(const Interface& itf, const IpAddress& address);

// Puts first, keeping their order, the addresses of one family (as ordered so far: the device's
// own, the one it sent from first) that lie inside a subnet of the interface they came on; the
// others follow in their order. So when none or several are inside one, the order stays.
void reachable_first(std::vector<const CachedRecord*>* addresses, const Interface& itf);

// The links whose own subnets changed in one change of the interfaces (the laptop renumbered: a
// DHCP lease after link-local). Which address an instance there shows may move with them, and a
// moved address is a change the listener is told of at once, where otherwise the order of the
// same addresses is none.
class RenumberedLinks {
 public:
  // Notes the link when its subnets differ between the two; true when they do.
  bool note(const Interface& before, const Interface& after);
  // Whether an instance shown from `source`, whose record was `before` and is `now`, shows
  // another first address because of it.
  bool moved(std::uint32_t source, const ServiceInfo& before, const ServiceInfo& now) const;
  void clear() { links_.clear(); }

 private:
  std::vector<std::uint32_t> links_;
};

}  // namespace discovery::core
