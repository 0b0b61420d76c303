#include "util/time.h"

#include <cstdio>

namespace tolvaren::util {

std::string format_rfc3339(SystemNanoseconds time)
{
    using namespace std::chrono;
    auto const day = floor<days>(time);
    year_month_day const date { day };
    hh_mm_ss const clock { floor<seconds>(time - day) };
    auto const nanos = (time - floor<seconds>(time)).count();

    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<long long>(clock.seconds().count()));
    if (nanos % 1'000'000 == 0 && nanos != 0)
        length
            += std::snprintf(text + length, sizeof text - length, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0 && nanos != 0)
        length += std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(nanos / 1'000));
    else if (nanos != 0)
        length += std::snprintf(text + length, sizeof text - length, ".%09lld", static_cast<long long>(nanos));
    return std::string(text, static_cast<std::size_t>(length)) + "+00:00";
}

std::string now_rfc3339()
{
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

} // namespace tolvaren::util
