#pragma once

#include <chrono>
#include <cstdint>

namespace discovery::core {

// The core's clock: every time in the core is a point of it, given by the caller. It stands
// still while the machine sleeps, so that what was learnt before a sleep is not all out of date
// at the first look after it: the wake is told to the core apart (Querier::woke), which then
// doubts and reconfirms what it holds.
#ifdef _WIN32
// Windows' steady_clock is the performance counter, which goes on counting in sleep. This one is
// the unbiased interrupt time (the interrupt time less the time spent asleep), in nanoseconds
// like steady_clock. now() is the operating system's side (net/sleep_clocks_win.cpp); the core
// itself never reads it.
struct AwakeClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<AwakeClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using Clock = AwakeClock;
#else
// Linux's CLOCK_MONOTONIC, which stands still in suspend.
using Clock = std::chrono::steady_clock;
#endif
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace discovery::core
