#pragma once

#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/link.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

// One-shot polling: where port 5353 could not be bound for a family, its queries are one-shot
// queries from an ephemeral port (RFC 6762 §5.1, §6.7), answered by unicast. There:
//   - the PTR of each browsed type is polled rather than asked continuously (Cadence::poll in the
//     browse schedule), and another host's queries there are not observed;
//   - the answers live past the polls that decide presence, and get no maintenance queries
//     (LifetimePolicy in record_lifetime), and are not listed as known answers (query_builder);
//   - an instance known only from such answers is present for as long as the polls bring its
//     PTR (below; Instance::missed_polls counts the polls it missed).

// The families that query one-shot.
struct OneShotFamilies {
  bool v4 = false;
  bool v6 = false;

  bool on(Family family) const { return family == Family::v4 ? v4 : v6; }
  bool any() const { return v4 || v6; }
  bool all() const { return v4 && v6; }
};

// An instance known only from answers to one-shot queries is gone when it is missing from this
// many polls in a row.
constexpr int kOneShotMisses = 2;

// The instance is known only from answers to one-shot queries: no link keeps a PTR record of it
// maintained by continuous querying. Its presence is decided by the polls.
bool known_only_from_polls(const Instance& in, const Links& links, OneShotFamilies one_shot);

// A poll of a browsed type is about to leave: each instance of the type known only from polls
// counts a miss when its PTR did not come back since the previous poll (`last_poll`), and starts
// again from none when it did. The instances that missed kOneShotMisses polls in a row: gone.
std::vector<Instance*> count_poll_misses(InstanceTable& instances, const wire::Name& type_name,
                                         TimePoint last_poll, const Links& links,
                                         OneShotFamilies one_shot);

}  // namespace discovery::core
