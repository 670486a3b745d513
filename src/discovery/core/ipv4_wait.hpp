#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/service_view.hpp"

namespace discovery::core {

// A device on both IP families answers each family apart, and its answer over IPv6 may hold every
// record but its IPv4 address (avahi puts A records in IPv4 packets only); the IPv4 half comes
// within microseconds, or within a responder's 20-120 ms answer delay (§6). On a link that
// carries IPv4, an instance complete without an IPv4 address is shown (events, resolves) only
// after kIpv4Wait, unless one comes first, so it is never shown by its IPv6 address and changed
// to IPv4 a moment later. The instances with such a wait set (Instance::v4_wait_until).
class Ipv4Waits {
 public:
  // Whether a view of the instance waits for its IPv4 address before it is shown; starts the
  // wait when it is new, and ends it when the view no longer needs it.
  bool waits(Instance* in, const View& v, const Links& links, TimePoint now);
  // Waits that ended by now: their instances, to be settled again. Ended ones leave the list.
  std::vector<Instance*> end(TimePoint now);
  // The instance is about to go.
  void forget(Instance* in);
  // Its add or update waits until then (min: it does not wait).
  static TimePoint waiting_until(const Instance& in) {
    return in.v4_wait_until != TimePoint{} ? in.v4_wait_until : TimePoint::min();
  }
  TimePoint next_deadline() const;

 private:
  using Key = std::pair<TimePoint, std::uint64_t>;  // its end, then the order the waits began
  std::map<Key, Instance*> by_end_;
  std::unordered_map<const Instance*, Key> keys_;
  std::uint64_t begun_ = 0;
};

}  // namespace discovery::core
