#pragma once

#include <chrono>
#include <functional>

namespace discovery::net {

// Two readings of the system's time since boot: one clock that stands still while the machine
// is suspended (the one the io thread's timers and the querier run on), and one that goes on
// counting. Linux: CLOCK_MONOTONIC and CLOCK_BOOTTIME; Windows: QueryUnbiasedInterruptTime and
// GetTickCount64.
struct ClockReading {
  std::chrono::nanoseconds awake{};
  std::chrono::nanoseconds with_sleep{};
};

// The system's two clocks (sleep_clocks_*.cpp). Where the system has no clock that counts
// sleep, both are the same, and no sleep is ever seen.
ClockReading system_clocks();

// Tells that the machine slept: the clock that counts sleep has moved away from the one that does
// not by more than a few seconds since the last look. Needs no privilege and no power
// notification; the two clocks are read, not trusted to be notified. Slow drift between them
// (Windows' tick count is coarse) stays far below the threshold.
class SleepDetector {
 public:
  using Source = std::function<ClockReading()>;
  explicit SleepDetector(Source source = system_clocks);

  // True when the machine slept since the last call (or since construction).
  bool slept();

 private:
  Source source_;
  std::chrono::nanoseconds gap_{};
};

}  // namespace discovery::net
