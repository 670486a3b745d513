// The two clocks for sleep detection on POSIX: CLOCK_MONOTONIC stands still while the machine is
// suspended, CLOCK_BOOTTIME (Linux) goes on.
#include <time.h>

#include "discovery/net/sleep_clocks.hpp"

namespace discovery::net {
namespace {

std::chrono::nanoseconds read(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

ClockReading system_clocks() {
  ClockReading r;
  r.awake = read(CLOCK_MONOTONIC);
#ifdef CLOCK_BOOTTIME
  r.with_sleep = read(CLOCK_BOOTTIME);
#else
  r.with_sleep = r.awake;  // no clock that counts sleep: none is seen
#endif
  return r;
}

}  // namespace discovery::net
