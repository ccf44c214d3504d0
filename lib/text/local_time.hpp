// Local-time stamps: strftime patterns in the process's time zone (TZ),
// plus "%f" for the nanoseconds of the second as nine digits
// ("%Y%m%d_%H%M%S_%f" → 20260105_141502_004211903).
// Safe from any thread (localtime_r).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qy::text {

std::string local_stamp(std::chrono::system_clock::time_point t, std::string_view pattern);
std::string local_stamp_now(std::string_view pattern);

}  // namespace qy::text
