/*
 * Formats a broken-down time as text, and can first take that time from the system clock in the
 * local zone.
 */
#include "devices/time_stamp.hpp"

#include <array>
#include <chrono>

namespace devices {

std::string format_time_stamp(const std::tm& time) {
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Hh:%Mmins:%Ssec", &time);
  return std::string(text.data(), length);
}

std::string local_time_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  // Takes its arguments in the opposite order to localtime_r.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return format_time_stamp(local);
}

}  // namespace devices
