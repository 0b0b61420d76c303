// Time texts that the client makes itself: UTC, RFC 3339, the shortest exact fraction.
#pragma once

#include <chrono>
#include <string>

namespace tolvaren::util {

using SystemNanoseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS", then ".fff", ".ffffff" or ".fffffffff" only when the time is not on a whole
// second (3 digits for whole milliseconds, 6 for whole microseconds, else 9), then "+00:00", never "Z".
std::string format_rfc3339(SystemNanoseconds time);

// The system clock read anew at every call, in the form above.
std::string now_rfc3339();

} // namespace tolvaren::util
