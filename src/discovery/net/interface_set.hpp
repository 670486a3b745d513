#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "discovery/core/net_types.hpp"
#include "discovery/net/mdns_socket.hpp"

namespace discovery::net {

// The interfaces the engine uses and their group memberships. refresh() re-enumerates: new
// interfaces (or families) are joined, gone ones left; a join that fails disables that interface
// and family only, and is tried again at the next refresh.
class InterfaceSet {
 public:
  // `names`: only these interfaces (empty: all). `one_shot`: the families whose socket is on an
  // ephemeral port (one-shot queries); it joins no group, and the family counts as usable on an
  // interface when it has an address there.
  struct OneShot {
    bool v4 = false;
    bool v6 = false;
  };
  InterfaceSet(std::vector<std::string> names, OneShot one_shot);

  // Sockets may be null (family not open). Returns true when usable() changed.
  bool refresh(MdnsSocket* v4, MdnsSocket* v6);
  bool refresh(MdnsSocket* v4, MdnsSocket* v6, std::vector<core::Interface> listed);

  // Interfaces with at least one usable family; has_v4/has_v6 say which.
  const std::vector<core::Interface>& usable() const { return usable_; }
  const core::Interface* find(std::uint32_t index) const;

 private:
  struct Membership {
    std::string name;
    bool v4 = false;
    bool v6 = false;
    core::IpAddress v4_address;
  };
  std::vector<std::string> names_;
  OneShot one_shot_;
  std::map<std::uint32_t, Membership> joined_;
  std::vector<core::Interface> usable_;
};

}  // namespace discovery::net
