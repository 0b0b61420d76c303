/*
 * Table tests for the release identity line and for the comparison made against it. Each row of
 * the first table builds a line from valid defaults with one field changed, and checks the status
 * that parse_release_identity reports for it. A second test checks that a valid line's fields come
 * back as parsed values, with the numbers as integers. The last table feeds expectations that
 * disagree in chosen fields to first_difference and checks which field it names first.
 */
#include "updater/details/identity.h"

#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

// Sixty-four lower-case hex characters, the digest form the parser accepts; the 63-character row
// and the upper-case row below are both Malformed.
std::string const kB3 = std::string(64, 'a');

// Joins the eight fields with single spaces in the order the parser requires, each after its key
// and colon. The arguments are positional, so a row that changes a later field must restate the
// earlier ones; rows use short valid values such as "a" and "r" for that.
std::string line(std::string tag = "delta-v1", std::string app = "com.tolvaren.client", std::string v = "0.2.0",
    std::string plat = "linux-x86_64", std::string rep = "opaque-v1", std::string b3 = kB3, std::string sz = "1000",
    std::string ts = "1765000000")
{
    return tag + " app:" + app + " v:" + v + " plat:" + plat + " rep:" + rep + " b3:" + b3 + " sz:" + sz + " ts:" + ts;
}

TEST(ReleaseIdentity, ReadsEachFieldByItsRule)
{
    struct Row {
        std::string name;
        std::string comment;
        IdentityStatus status;
    };
    // The boundaries pinned here: an app of 155 characters passes and one of 156 fails. An sz of
    // 18446744073709551615 (2^64 − 1) passes while one more does not, so sz must fit an unsigned
    // 64-bit integer. sz may not be 0 but ts may. Neither number takes a sign or a leading zero. A
    // separator is exactly one space, and nothing may follow ts.
    Row const rows[] = {
        { "well formed", line(), IdentityStatus::Valid },
        { "plain comment", "timestamp:1765000000\tfile:installer", IdentityStatus::None },
        { "unknown protocol", line("delta-v2"), IdentityStatus::UnknownTag },
        { "app of 155", line("delta-v1", std::string(155, 'a')), IdentityStatus::Valid },
        { "app of 156", line("delta-v1", std::string(156, 'a')), IdentityStatus::Malformed },
        { "app with slash", line("delta-v1", "com/tolvaren"), IdentityStatus::Malformed },
        { "v not canonical", line("delta-v1", "a", "v0.2.0"), IdentityStatus::Malformed },
        { "v leading zero", line("delta-v1", "a", "0.02.0"), IdentityStatus::Malformed },
        { "v pre-release", line("delta-v1", "a", "0.2.0-rc.1"), IdentityStatus::Valid },
        { "plat upper case", line("delta-v1", "a", "0.2.0", "Linux-x86_64"), IdentityStatus::Malformed },
        { "plat without arch", line("delta-v1", "a", "0.2.0", "linux"), IdentityStatus::Malformed },
        { "plat three parts", line("delta-v1", "a", "0.2.0", "linux-x86-64"), IdentityStatus::Malformed },
        { "rep of 65", line("delta-v1", "a", "0.2.0", "linux-x86_64", std::string(65, 'r')),
            IdentityStatus::Malformed },
        { "rep upper case", line("delta-v1", "a", "0.2.0", "linux-x86_64", "Opaque"), IdentityStatus::Malformed },
        { "b3 upper case", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", std::string(64, 'A')),
            IdentityStatus::Malformed },
        { "b3 of 63", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", std::string(63, 'a')),
            IdentityStatus::Malformed },
        { "size zero", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "0"), IdentityStatus::Malformed },
        { "size leading zero", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "012"),
            IdentityStatus::Malformed },
        { "size with sign", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "+12"),
            IdentityStatus::Malformed },
        { "size above 64 bits", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "18446744073709551616"),
            IdentityStatus::Malformed },
        { "size at 64 bits", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "18446744073709551615"),
            IdentityStatus::Valid },
        { "time zero", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "1", "0"), IdentityStatus::Valid },
        { "time leading zero", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "1", "00"),
            IdentityStatus::Malformed },
        { "double space", "delta-v1  app:a v:0.2.0 plat:linux-x86_64 rep:r b3:" + kB3 + " sz:1 ts:1",
            IdentityStatus::Malformed },
        { "trailing space", line() + " ", IdentityStatus::Malformed },
        { "ninth field", line() + " x:1", IdentityStatus::Malformed },
        { "fields out of order", "delta-v1 v:0.2.0 app:a plat:linux-x86_64 rep:r b3:" + kB3 + " sz:1 ts:1",
            IdentityStatus::Malformed },
        { "tab separator", "delta-v1\tapp:a v:0.2.0 plat:linux-x86_64 rep:r b3:" + kB3 + " sz:1 ts:1",
            IdentityStatus::Malformed },
        { "non-ASCII", line("delta-v1", "a", "0.2.0", "linux-x86_64", "r", kB3, "1", "1") + "\xc3\xa9",
            IdentityStatus::Malformed },
        { "over 512 bytes", line("delta-v1", std::string(155, 'a'), "0.2.0-" + std::string(300, 'x')),
            IdentityStatus::Malformed },
    };
    // SCOPED_TRACE puts the row's name on any failure, and EXPECT_EQ does not stop the loop, so
    // one run reports every row that fails.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_release_identity(row.comment).status, row.status);
    }
}

TEST(ReleaseIdentity, KeepsTheSignedValues)
{
    // The default line, whose sz:1000 and ts:1765000000 must come back as numbers and whose other
    // fields must come back unchanged.
    auto parsed = parse_release_identity(line());
    // ASSERT stops the test here, so the field checks never read an identity that failed to parse.
    ASSERT_EQ(parsed.status, IdentityStatus::Valid);
    EXPECT_EQ(parsed.identity.app, "com.tolvaren.client");
    EXPECT_EQ(parsed.identity.version, "0.2.0");
    EXPECT_EQ(parsed.identity.plat, "linux-x86_64");
    EXPECT_EQ(parsed.identity.rep, "opaque-v1");
    EXPECT_EQ(parsed.identity.b3, kB3);
    EXPECT_EQ(parsed.identity.size, 1000u);
    EXPECT_EQ(parsed.identity.ts, 1765000000u);
}

TEST(ReleaseIdentity, ReportsTheFirstDifferenceInComparisonOrder)
{
    // The parsed default line, which KeepsTheSignedValues shows is Valid; each expectation below
    // is compared against it.
    auto identity = parse_release_identity(line()).identity;
    auto const upper = std::string(64, 'A');
    struct Row {
        std::string name;
        IdentityExpectation expected;
        IdentityField field;
    };
    // Each expectation lists app, version, plat, b3 and size in that order; rep and ts are not
    // part of it. "app before the rest" differs in every field yet yields App, which shows the
    // comparison order. The digest row uses the same hex in upper case and still counts as
    // different, so b3 is compared as text, not as a number.
    Row const rows[] = {
        { "all agree", { "com.tolvaren.client", "0.2.0", "linux-x86_64", kB3, 1000 }, IdentityField::None },
        { "app before the rest", { "other", "0.3.0", "windows-x86_64", upper, 1 }, IdentityField::App },
        { "version", { "com.tolvaren.client", "0.2.1", "windows-x86_64", kB3, 1000 }, IdentityField::Version },
        { "platform", { "com.tolvaren.client", "0.2.0", "windows-x86_64", kB3, 1000 }, IdentityField::Plat },
        { "digest compared as text", { "com.tolvaren.client", "0.2.0", "linux-x86_64", upper, 1000 },
            IdentityField::B3 },
        { "size", { "com.tolvaren.client", "0.2.0", "linux-x86_64", kB3, 999 }, IdentityField::Size },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(first_difference(identity, row.expected), row.field);
    }
}

} // namespace
} // namespace tolvaren::updater::details
