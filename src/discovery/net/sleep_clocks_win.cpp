// The system's clocks on Windows: the unbiased interrupt time leaves out the time spent asleep
// (it is the core's clock, core::AwakeClock), the tick count does not.
// clang-format off
#include <windows.h>
#include <realtimeapiset.h>
// clang-format on

#include <cstdint>

#include "discovery/core/clock.hpp"
#include "discovery/net/sleep_clocks.hpp"

namespace discovery {
namespace {

using ReadUnbiased = VOID(WINAPI*)(PULONGLONG);

// QueryUnbiasedInterruptTimePrecise (Windows 10 and later, exported by kernelbase) reads the
// performance counter less the time spent asleep. Where it is missing (Wine),
// QueryUnbiasedInterruptTime: the same time, but it moves at the system's timer tick only.
ReadUnbiased precise_reader() {
  const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
  if (kernelbase == nullptr) return nullptr;
  const FARPROC proc = ::GetProcAddress(kernelbase, "QueryUnbiasedInterruptTimePrecise");
  // Through void(*)(), the type that converts to any function pointer without a warning.
  return reinterpret_cast<ReadUnbiased>(reinterpret_cast<void (*)()>(proc));
}

// In 100 ns units since boot.
ULONGLONG unbiased_interrupt_time() {
  static const ReadUnbiased precise = precise_reader();
  ULONGLONG t = 0;
  if (precise != nullptr) {
    precise(&t);
  } else {
    ::QueryUnbiasedInterruptTime(&t);  // never fails with a valid pointer
  }
  return t;
}

}  // namespace

core::AwakeClock::time_point core::AwakeClock::now() noexcept {
  return time_point(
      std::chrono::nanoseconds(static_cast<std::int64_t>(unbiased_interrupt_time()) * 100));
}

namespace net {

ClockReading system_clocks() {
  ClockReading r;
  r.awake = core::Clock::now().time_since_epoch();
  r.with_sleep = std::chrono::milliseconds(static_cast<std::int64_t>(::GetTickCount64()));
  return r;
}

}  // namespace net
}  // namespace discovery
