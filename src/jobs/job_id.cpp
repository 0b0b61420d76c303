/*
 * Checks the text of a job id before the history commands use it: is_uuid_text accepts the bare
 * 32-digit form or the hyphenated one, and strips braces or the "urn:uuid:" prefix to reuse the
 * hyphenated check.
 */
#include "jobs/job_id.h"

#include "util/ascii.h"

namespace tolvaren::jobs {

namespace {

bool is_simple(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (util::hex_digit_value(c) < 0)
            return false;
    return true;
}

bool is_hyphenated(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8-4-4-4-12 digits put the hyphens at indexes 8, 8+1+4=13, 18 and 23.
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : util::hex_digit_value(text[i]) < 0)
            return false;
    }
    return true;
}

} // namespace

bool is_uuid_text(std::string_view text)
{
    if (is_simple(text) || is_hyphenated(text))
        return true;
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return is_hyphenated(text.substr(1, 36));
    // 45 is the 9-character prefix plus the 36-character hyphenated form; the prefix match is
    // case-sensitive.
    if (text.size() == 45 && text.starts_with("urn:uuid:"))
        return is_hyphenated(text.substr(9));
    return false;
}

} // namespace tolvaren::jobs
