#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/net/mdns_socket.hpp"
#include "discovery/net/membership_plan.hpp"
#include "discovery/net/membership_sockets.hpp"

namespace discovery::net {

// The interfaces the engine uses and their group memberships, one per interface and family
// (MembershipPlan: on as many sockets as they need, each kept while its interface is listed, and
// joined again every `renewal`). refresh() re-enumerates: new interfaces (or families) are
// joined, gone ones left; a join that fails disables that interface and family only, and is
// tried again at every refresh until it succeeds.
class InterfaceSet {
 public:
  // `names`: only these interfaces (empty: all). `one_shot`: the families whose socket is on an
  // ephemeral port (one-shot queries); it joins no group, and the family counts as usable on an
  // interface when it has an address there.
  struct OneShot {
    bool v4 = false;
    bool v6 = false;
  };
  InterfaceSet(std::vector<std::string> names, OneShot one_shot,
               core::Duration renewal = core::Duration::zero());
  InterfaceSet(const InterfaceSet&) = delete;
  InterfaceSet& operator=(const InterfaceSet&) = delete;

  // Sockets may be null (family not open). Returns true when usable() changed.
  bool refresh(MdnsSocket* v4, MdnsSocket* v6);
  bool refresh(MdnsSocket* v4, MdnsSocket* v6, std::vector<core::Interface> listed);
  // Joins again the memberships that are due (MembershipPlan::renew). Returns true when usable()
  // changed (a membership that could not be joined again).
  bool renew(core::TimePoint now);
  std::optional<core::TimePoint> next_renewal() const { return plan_.next_renewal(); }

  // Interfaces with at least one usable family; has_v4/has_v6 say which. An interface that was
  // usable stays listed, with no usable family, while the OS still lists it without an address to
  // use (its only address being replaced) or with its joins failing, and with link_up false while
  // its link is down (no carrier, or set down); one whose link is down is not taken up.
  const std::vector<core::Interface>& usable() const { return usable_; }
  const core::Interface* find(std::uint32_t index) const;
  // Those of usable() with at least one usable family.
  std::size_t in_use() const;
  // Group joins that failed, since the start.
  std::uint64_t join_failures() const { return plan_.failures(); }
  // The socket holding the family's membership there (0: the mDNS socket), for tests.
  std::optional<std::size_t> holder(core::Family family, std::uint32_t index) const {
    return plan_.holder(family, index);
  }

 private:
  // has_v4/has_v6 of an interface as listed: the family has an address there and its membership
  // is held (or the family polls from an ephemeral port, which joins nothing).
  void apply_memberships(core::Interface* itf) const;

  std::vector<std::string> names_;
  OneShot one_shot_;
  MembershipSockets sockets_;
  MembershipPlan plan_;
  bool open_v4_ = false;  // the sockets given to the last refresh
  bool open_v6_ = false;
  std::vector<core::Interface> usable_;
};

}  // namespace discovery::net
