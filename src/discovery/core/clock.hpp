#pragma once

#include <chrono>

namespace discovery::core {

// The core's clock: every time in the core is a point of the steady clock, given by the caller.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace discovery::core
