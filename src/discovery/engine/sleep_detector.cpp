// Sleep detection from the gap between two clocks.
#include "discovery/engine/sleep_detector.hpp"

#include <utility>

namespace discovery::engine {
namespace {

using namespace std::chrono_literals;

// The gap growing by more than this is a sleep: less is drift or coarse clock readings.
constexpr std::chrono::nanoseconds kSleepThreshold = 5s;

std::chrono::nanoseconds gap_of(const net::ClockReading& r) { return r.with_sleep - r.awake; }

}  // namespace

SleepDetector::SleepDetector(Source source) : source_(std::move(source)), gap_(gap_of(source_())) {}

bool SleepDetector::slept() {
  const std::chrono::nanoseconds gap = gap_of(source_());
  if (gap - gap_ > kSleepThreshold) {
    gap_ = gap;
    return true;
  }
  // Drift in either direction is followed, so it never adds up to a false sleep.
  gap_ = gap;
  return false;
}

}  // namespace discovery::engine
