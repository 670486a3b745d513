#pragma once

#include <chrono>

namespace discovery::net {

// Two readings of the system's time since boot: one clock that stands still while the machine
// is suspended (core::Clock, which the io thread's timers and the querier run on), and one that
// goes on counting. Linux: CLOCK_MONOTONIC and CLOCK_BOOTTIME; Windows: the unbiased interrupt
// time and GetTickCount64.
struct ClockReading {
  std::chrono::nanoseconds awake{};
  std::chrono::nanoseconds with_sleep{};
};

// The system's two clocks (sleep_clocks_*.cpp). Where the system has no clock that counts
// sleep, both are the same, and no sleep is ever seen.
ClockReading system_clocks();

}  // namespace discovery::net
