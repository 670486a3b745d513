// Sleep seen from two clocks, one that stands still while the machine is suspended and one that
// counts on.
#include "discovery/engine/sleep_detector.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using discovery::engine::SleepDetector;
using discovery::net::ClockReading;

TEST(SleepDetector, AJumpBetweenTheClocksIsASleepAndDriftIsNot) {
  struct Step {
    std::chrono::nanoseconds awake;       // advance of the clock that stops while asleep
    std::chrono::nanoseconds with_sleep;  // advance of the one that counts sleep
    bool slept;
  };
  const Step steps[] = {
      {2s, 2s, false},         // awake
      {2s, 2s + 16ms, false},  // a coarse tick count
      {2s, 2s - 16ms, false},  //   ... either way
      {2s, 1h + 2s, true},     // an hour asleep
      {2s, 2s, false},         // once only
      {1ms, 20s, true},        // a short nap, seen right after waking
      {2s, 2s + 3s, false},    // a few seconds are no sleep ...
      {2s, 2s + 3s, false},    // ... nor do they add up
  };
  ClockReading now{1000s, 5000s};
  SleepDetector detector([&] { return now; });
  int i = 0;
  for (const Step& s : steps) {
    now.awake += s.awake;
    now.with_sleep += s.with_sleep;
    EXPECT_EQ(detector.slept(), s.slept) << "step " << i++;
  }
}

TEST(SleepDetector, TheSystemClocksShowNoSleepWhileAwake) {
  SleepDetector detector;
  EXPECT_FALSE(detector.slept());
}

}  // namespace
