#pragma once

#include <chrono>

#include "discovery/core/clock.hpp"
#include "discovery/core/random.hpp"

namespace discovery::core {

// The first query of a browse, or of a new instance's resolution, goes 20-120 ms after it starts
// (RFC 6762 §5.2), so that hosts started together do not all ask at once.
constexpr std::chrono::milliseconds kFirstQueryMin{20};
constexpr std::chrono::milliseconds kFirstQueryMax{120};

inline Duration first_query_delay(Random& rng) {
  return rng.millis_between(kFirstQueryMin.count(), kFirstQueryMax.count());
}

}  // namespace discovery::core
