/*
 * Checks the semantic-version reader and comparison. One table fixes which texts parse_semver
 * accepts, checks that is_canonical_semver agrees on each, and checks that every accepted text
 * prints back unchanged through to_string. A second table lists versions in strictly rising order,
 * and each neighbouring pair is compared both ways.
 */
#include "updater/details/semver.h"

#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

TEST(SemVer, ParsesOnlyStrictVersionTexts)
{
    struct Row {
        std::string_view text;
        bool valid;
    };
    // "18446744073709551616" is 2^64, one above the largest 64-bit value, so an oversized major
    // number must be refused rather than wrapped.
    Row const rows[] = {
        { "0.1.4", true },
        { "1.4.0-rc.1", true },
        { "1.4.0-alpha-2.x", true },
        { "1.4.0+build.007", true }, // build identifiers may have leading zeros
        { "1.4.0-rc.1+b5", true },
        { "v1.4.0", false },
        { "1.4", false },
        { "1.4.0.1", false },
        { "01.4.0", false },
        { "1.04.0", false },
        { "1.4.0-01", false }, // a numeric pre-release identifier has no leading zero
        { "1.4.0-", false },
        { "1.4.0-rc..1", false },
        { "1.4.0+", false },
        { "1.4.0-rc_1", false },
        { " 1.4.0", false },
        { "18446744073709551616.0.0", false },
        { "", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = parse_semver(row.text);
        EXPECT_EQ(parsed.has_value(), row.valid);
        EXPECT_EQ(is_canonical_semver(row.text), row.valid);
        if (parsed) {
            // This exact round trip only holds because every accepted text is already canonical;
            // texts with a "v" prefix or a leading zero are refused before reaching here.
            EXPECT_EQ(to_string(*parsed), row.text);
        }
    }
}

// The order puts numeric identifiers below alphanumeric ones, and a shorter identifier list below
// a longer one that shares its prefix. A pre-release sorts below its release. In this compare,
// build identifiers also sort after the bare release and among themselves.
TEST(SemVer, OrdersPreReleasesAndBuilds)
{
    // Each version is strictly below the next.
    std::string_view const ascending[] = {
        "0.1.4",
        "0.1.5-0",
        "0.1.5-2",
        "0.1.5-10", // numeric identifiers compare as numbers
        "0.1.5-alpha",
        "0.1.5-alpha.1",
        "0.1.5-alpha.beta",
        "0.1.5-beta",
        "0.1.5-beta.2",
        "0.1.5-beta.11",
        "0.1.5-rc.1",
        "0.1.5",
        "0.1.5+1",
        "0.1.5+2",
        "0.1.5+build",
        "0.1.10",
        "0.2.0",
        "1.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
        auto lower = parse_semver(ascending[i]), upper = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lower && upper);
        // Each pair is also checked reversed and against itself, so compare must be antisymmetric
        // and reflexive, not just right in one direction.
        EXPECT_EQ(compare(*lower, *upper), std::strong_ordering::less);
        EXPECT_EQ(compare(*upper, *lower), std::strong_ordering::greater);
        EXPECT_EQ(compare(*lower, *lower), std::strong_ordering::equal);
    }
}

} // namespace
} // namespace tolvaren::updater::details
