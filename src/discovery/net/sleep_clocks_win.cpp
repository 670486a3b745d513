// The two clocks for sleep detection on Windows: the unbiased interrupt time leaves out the time
// spent asleep, the tick count does not.
// clang-format off
#include <windows.h>
#include <realtimeapiset.h>
// clang-format on

#include <cstdint>

#include "discovery/net/sleep_clocks.hpp"

namespace discovery::net {

ClockReading system_clocks() {
  ClockReading r;
  ULONGLONG unbiased = 0;  // 100 ns units
  if (::QueryUnbiasedInterruptTime(&unbiased)) {
    r.awake = std::chrono::nanoseconds(static_cast<std::int64_t>(unbiased) * 100);
    r.with_sleep = std::chrono::milliseconds(static_cast<std::int64_t>(::GetTickCount64()));
  }
  return r;  // both zero when the unbiased time cannot be read: no sleep is seen
}

}  // namespace discovery::net
