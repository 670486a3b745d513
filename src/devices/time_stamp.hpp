#pragma once

#include <ctime>
#include <string>

namespace devices {

// "%Hh:%Mmins:%Ssec" of a broken-down time: 9:05:07 gives "09h:05mins:07sec".
std::string format_time_stamp(const std::tm& time);

// The local wall clock read now, formatted as above.
std::string local_time_stamp();

}  // namespace devices
