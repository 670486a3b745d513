#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/net/mdns_socket.hpp"

namespace discovery::net {

// The interfaces the engine uses and their group memberships, one per interface and family.
// refresh() re-enumerates: new interfaces (or families) are joined, gone ones left; a join that
// fails disables that interface and family only, and is tried again at every refresh until it
// succeeds.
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

  // Interfaces with at least one usable family; has_v4/has_v6 say which. An interface that was
  // usable stays listed, with no usable family, while the OS still lists it without an address to
  // use (its only address being replaced) or with its joins failing, and with link_up false while
  // its link is down (no carrier, or set down); one whose link is down is not taken up.
  const std::vector<core::Interface>& usable() const { return usable_; }
  const core::Interface* find(std::uint32_t index) const;
  // Those of usable() with at least one usable family.
  std::size_t in_use() const;
  // Group joins that failed, since the start.
  std::uint64_t join_failures() const { return join_failures_; }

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
  std::uint64_t join_failures_ = 0;
};

}  // namespace discovery::net
