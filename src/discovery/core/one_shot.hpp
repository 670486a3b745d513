#pragma once

#include "discovery/core/net_types.hpp"

namespace discovery::core {

// The families whose port 5353 could not be bound: their queries are one-shot queries from an
// ephemeral port (RFC 6762 §5.1), answered by unicast. There the PTR of each browsed type is
// polled rather than asked continuously, its answers live past the polls that decide presence,
// and are not listed as known answers.
struct OneShotFamilies {
  bool v4 = false;
  bool v6 = false;

  bool on(Family family) const { return family == Family::v4 ? v4 : v6; }
  bool any() const { return v4 || v6; }
  bool all() const { return v4 && v6; }
};

}  // namespace discovery::core
