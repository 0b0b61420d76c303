#include "util/time.h"

#include <string_view>

namespace tolvaren::util {

namespace {

// `count` digits of `value` (0 <= value < 10^count), zero-padded, written at `out`; the end.
char* put_digits(char* out, long long value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + count;
}

} // namespace

// Every event's write stamps its rows with this text, so it is built digit by digit rather than by
// snprintf, whose format parsing cost more than the rest of it.
std::string format_rfc3339(SystemNanoseconds time)
{
    using namespace std::chrono;
    auto const day = floor<days>(time);
    year_month_day const date { day };
    hh_mm_ss const clock { floor<seconds>(time - day) };
    auto const nanos = (time - floor<seconds>(time)).count();
    // Nanoseconds in 64 bits reach from 1677 to 2262: the year always has four digits.
    char text[40];
    char* end = put_digits(text, static_cast<int>(date.year()), 4);
    *end++ = '-';
    end = put_digits(end, static_cast<unsigned>(date.month()), 2);
    *end++ = '-';
    end = put_digits(end, static_cast<unsigned>(date.day()), 2);
    *end++ = 'T';
    end = put_digits(end, clock.hours().count(), 2);
    *end++ = ':';
    end = put_digits(end, clock.minutes().count(), 2);
    *end++ = ':';
    end = put_digits(end, clock.seconds().count(), 2);
    if (nanos != 0) {
        *end++ = '.';
        if (nanos % 1'000'000 == 0)
            end = put_digits(end, nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0)
            end = put_digits(end, nanos / 1'000, 6);
        else
            end = put_digits(end, nanos, 9);
    }
    for (char const c : std::string_view("+00:00"))
        *end++ = c;
    return std::string(text, static_cast<std::size_t>(end - text));
}

std::string now_rfc3339()
{
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

} // namespace tolvaren::util
