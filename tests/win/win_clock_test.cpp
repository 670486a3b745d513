// The core's clock on Windows: the unbiased interrupt time, which leaves out the time the machine
// spent asleep (the performance counter, std::chrono::steady_clock here, counts it). Under Wine
// the two run together, so this pins the source and its units; only a real sleep tells them apart.
// clang-format off
#include <windows.h>
#include <realtimeapiset.h>
// clang-format on

#include <chrono>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "discovery/core/clock.hpp"
#include "discovery/net/sleep_clocks.hpp"

namespace discovery {
namespace {

using namespace std::chrono_literals;

// The interrupt time moves by a clock tick at a time: 15.625 ms unless a program asked for finer
// ticks. The precise reading lies between the tick before it and the next one.
constexpr std::chrono::nanoseconds kLongestTick = 15625us;

std::chrono::nanoseconds unbiased_interrupt_time() {
  ULONGLONG t = 0;
  EXPECT_TRUE(::QueryUnbiasedInterruptTime(&t));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(t) * 100);
}

TEST(WindowsClock, TheCoreAndTheSleepDetectorReadTheUnbiasedInterruptTime) {
  for (int i = 0; i < 100; ++i) {
    const auto before = unbiased_interrupt_time();
    const auto core_now = core::Clock::now().time_since_epoch();
    const auto awake = net::system_clocks().awake;
    const auto after = unbiased_interrupt_time();
    EXPECT_GE(core_now, before);
    EXPECT_LE(core_now, after + kLongestTick);
    EXPECT_GE(awake, core_now);
    EXPECT_LE(awake, after + kLongestTick);
  }
}

// The io thread's timers run on the core's clock: one expires when that clock has reached it.
TEST(WindowsClock, ATimerOnTheCoresClockEndsWhenItsDeadlineIsReached) {
  asio::io_context io;
  asio::basic_waitable_timer<core::Clock> timer(io);
  const core::TimePoint deadline = core::Clock::now() + 50ms;
  timer.expires_at(deadline);
  bool fired = false;
  timer.async_wait([&](const asio::error_code& ec) {
    EXPECT_FALSE(ec);
    EXPECT_GE(core::Clock::now(), deadline);
    fired = true;
  });
  io.run();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace discovery
