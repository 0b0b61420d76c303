/*
 * Parses semantic version text into a SemVer, renders it back and orders two versions. Parsing
 * strips the build part after the first "+", then the pre-release after the first "-", and checks
 * both with valid_identifiers. It then needs exactly three numeric core parts. Both validation and
 * comparison work on the lists that split_dots yields. compare ranks the core numbers first, then
 * the pre-release part, then the build part, and ranks both of those through
 * compare_identifier_lists.
 */
#include "updater/details/semver.h"

#include "util/ascii.h"

#include <algorithm>
#include <vector>

namespace tolvaren::updater::details {

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always yields at least one part: empty text gives one empty part, and "a..b" gives an empty
// middle part, which valid_identifiers then refuses. "1.2.3" gives "1", "2", "3".
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// Pre-release identifiers: non-empty, [0-9A-Za-z-], and a numeric one has no leading zero.
// Build identifiers: the same characters, leading zeros allowed.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    for (auto part : split_dots(text)) {
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return false;
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
            return false;
    }
    return true;
}

// Compares digit strings of any length without converting them, so nothing can overflow. Leading
// zeros are trimmed, a shorter trimmed text is smaller, and equal lengths compare as text: "10"
// against "9" is sizes 2 to 1, greater. A tie falls back to the untrimmed length, so "01" ranks
// above "1" and only equal text compares equal.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b)
{
    auto trim = [](std::string_view text) {
        auto first = text.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view {} : text.substr(first);
    };
    auto ta = trim(a), tb = trim(b);
    if (auto order = ta.size() <=> tb.size(); order != 0)
        return order;
    if (auto order = ta.compare(tb) <=> 0; order != 0)
        return order;
    return a.size() <=> b.size();
}

// When one list is a prefix of the other, the longer list wins: "alpha" is below "alpha.1".
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b)
{
    auto left = split_dots(a), right = split_dots(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool ln = all_digits(left[i]), rn = all_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (ln && rn)
            order = compare_numeric_text(left[i], right[i]);
        else if (ln)
            return std::strong_ordering::less;
        else if (rn)
            return std::strong_ordering::greater;
        else
            order = left[i].compare(right[i]) <=> 0;
        if (order != 0)
            return order;
    }
    return left.size() <=> right.size();
}

} // namespace

// The build part must come off first, since it may itself contain "-" ("1.0.0+a-b"). The core has
// no "-", so the first one left starts the pre-release. "1.2.3-rc.1+b5" gives build "b5", pre
// "rc.1" and core 1, 2, 3. A trailing "-" or "+" leaves one empty identifier and is refused.
std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre, true))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    constexpr auto kNoLeadingZero = util::LeadingZeros::Refused;
    auto major = util::parse_decimal(core[0], kNoLeadingZero), minor = util::parse_decimal(core[1], kNoLeadingZero),
         patch = util::parse_decimal(core[2], kNoLeadingZero);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string to_string(SemVer const& version)
{
    auto text
        = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre.empty())
        text += "-" + version.pre;
    if (!version.build.empty())
        text += "+" + version.build;
    return text;
}

bool is_canonical_semver(std::string_view text)
{
    auto parsed = parse_semver(text);
    // Refuses any text whose parse does not render back byte for byte.
    return parsed && to_string(*parsed) == text;
}

std::strong_ordering compare(SemVer const& a, SemVer const& b)
{
    if (auto order = a.major <=> b.major; order != 0)
        return order;
    if (auto order = a.minor <=> b.minor; order != 0)
        return order;
    if (auto order = a.patch <=> b.patch; order != 0)
        return order;
    // A release ranks above its pre-releases: "1.0.0" is above "1.0.0-rc.1".
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.pre.empty())
        if (auto order = compare_identifier_lists(a.pre, b.pre); order != 0)
            return order;
    // An absent build ranks lowest, so "1.0.0" is below "1.0.0+b1". Two builds compare as
    // identifier lists, so "+5" is below "+10".
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.build.empty())
        return compare_identifier_lists(a.build, b.build);
    return std::strong_ordering::equal;
}

} // namespace tolvaren::updater::details
