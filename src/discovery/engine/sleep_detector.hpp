#pragma once

#include <chrono>
#include <functional>

#include "discovery/net/sleep_clocks.hpp"

namespace discovery::engine {

// Tells that the machine slept: the clock that counts sleep has moved away from the one that does
// not by more than a few seconds since the last look. Needs no privilege and no power
// notification; the two clocks are read, not trusted to be notified. Slow drift between them
// (Windows' tick count is coarse) stays far below the threshold.
class SleepDetector {
 public:
  using Source = std::function<net::ClockReading()>;
  explicit SleepDetector(Source source = net::system_clocks);

  // True when the machine slept since the last call (or since construction).
  bool slept();

 private:
  Source source_;
  std::chrono::nanoseconds gap_{};
};

}  // namespace discovery::engine
