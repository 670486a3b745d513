/*
 * Checks the text form of a time of day, first with fixed times and then with the local clock,
 * whose value cannot be predicted and so is checked by shape alone.
 */
#include "devices/time_stamp.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace devices {
namespace {

std::tm time_of_day(int hour, int minute, int second) {
  std::tm time{};
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(TimeStamp, FormatsHoursMinutesSecondsWithTwoDigits) {
  EXPECT_EQ(format_time_stamp(time_of_day(9, 5, 7)), "09h:05mins:07sec");
  EXPECT_EQ(format_time_stamp(time_of_day(0, 0, 0)), "00h:00mins:00sec");
  EXPECT_EQ(format_time_stamp(time_of_day(23, 59, 59)), "23h:59mins:59sec");
}

TEST(TimeStamp, LocalClockHasTheSameForm) {
  const std::string stamp = local_time_stamp();
  ASSERT_EQ(stamp.size(), 16u) << stamp;
  std::string shape = stamp;
  // Masks the six digit positions, so "09h:05mins:07sec" would become the expected pattern; the
  // size check above keeps these indexes in range.
  for (const std::size_t digit : {0, 1, 4, 5, 11, 12}) {
    EXPECT_TRUE(stamp[digit] >= '0' && stamp[digit] <= '9') << stamp;
    shape[digit] = '#';
  }
  EXPECT_EQ(shape, "##h:##mins:##sec");
}

}  // namespace
}  // namespace devices
