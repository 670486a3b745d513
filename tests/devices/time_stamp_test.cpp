#include "devices/time_stamp.hpp"

#include <ctime>
#include <regex>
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
  EXPECT_TRUE(std::regex_match(local_time_stamp(),
                               std::regex("([01][0-9]|2[0-3])h:[0-5][0-9]mins:[0-6][0-9]sec")));
}

}  // namespace
}  // namespace devices
