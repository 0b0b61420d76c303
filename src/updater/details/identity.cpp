/*
 * Parses and compares the signed release identity line. parse_release_identity first sorts a
 * comment by its prefix, then splits it on single spaces into exactly eight fields. parse_fields
 * checks those fields against fixed prefixes and per-field character rules before any value is
 * kept, and the protocol tag is judged only after every field passes. first_difference then
 * compares a parsed identity with what the caller expects, leaving rep and ts out of the
 * comparison.
 */
#include "updater/details/identity.h"

#include "updater/details/semver.h"
#include "util/ascii.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tolvaren::updater::details {

namespace {

bool is_lower_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template<typename Predicate> bool all_of(std::string_view text, Predicate predicate)
{
    return std::all_of(text.begin(), text.end(), predicate);
}

// Requires exactly one dash with a non-empty run of lower-case letters, digits or underscores on
// each side: "linux-x86_64" passes, while "linux-x86-64" and "linux-" fail.
bool valid_plat(std::string_view text)
{
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos)
        return false;
    auto os = text.substr(0, dash), arch = text.substr(dash + 1);
    auto part_ok = [](std::string_view part) {
        return !part.empty() && all_of(part, [](char c) { return is_lower_digit(c) || c == '_'; });
    };
    return part_ok(os) && part_ok(arch);
}

// Expects the eight fields of the split line; fields[0] is the tag and is skipped, so kPrefixes[i]
// is matched against fields[i + 1] in that fixed order. Values go into `identity` only after every
// check passes.
std::optional<ReleaseIdentity> parse_fields(std::vector<std::string_view> const& fields)
{
    static constexpr std::array<std::string_view, 7> kPrefixes = { "app:", "v:", "plat:", "rep:", "b3:", "sz:", "ts:" };
    std::array<std::string_view, 7> values;
    for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
        if (!fields[i + 1].starts_with(kPrefixes[i]))
            return std::nullopt;
        values[i] = fields[i + 1].substr(kPrefixes[i].size());
    }
    ReleaseIdentity identity;
    auto app = values[0];
    if (app.empty() || app.size() > 155 || !all_of(app, [](char c) {
            return (c >= 'A' && c <= 'Z') || is_lower_digit(c) || c == '.' || c == '_' || c == '-';
        }))
        return std::nullopt;
    if (!is_canonical_semver(values[1]) || !valid_plat(values[2]))
        return std::nullopt;
    auto rep = values[3];
    if (rep.empty() || rep.size() > 64
        || !all_of(rep, [](char c) { return is_lower_digit(c) || c == '-' || c == '.' || c == '_'; }))
        return std::nullopt;
    auto b3 = values[4];
    if (b3.size() != 64 || !all_of(b3, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    // Leading zeros are refused, so each number has a single spelling; a size of 0 is rejected
    // below, while any ts that parses is kept.
    auto size = util::parse_decimal(values[5], util::LeadingZeros::Refused);
    auto ts = util::parse_decimal(values[6], util::LeadingZeros::Refused);
    if (!size || *size == 0 || !ts)
        return std::nullopt;
    identity.app = std::string(app);
    identity.version = std::string(values[1]);
    identity.plat = std::string(values[2]);
    identity.rep = std::string(rep);
    identity.b3 = std::string(b3);
    identity.size = *size;
    identity.ts = *ts;
    return identity;
}

} // namespace

IdentityParse parse_release_identity(std::string_view comment)
{
    IdentityParse result;
    if (!comment.starts_with("delta-v"))
        return result;
    result.status = IdentityStatus::Malformed;
    // From here on, any failure reports Malformed; the 512-character cap and the printable-ASCII
    // rule apply before the line is split.
    if (comment.size() > 512 || !all_of(comment, [](char c) { return c >= 0x20 && c < 0x7f; }))
        return result;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Splits on every single space, so a doubled, leading or trailing space yields an empty field
    // that the check below rejects: "a  b" gives {"a", "", "b"}.
    while (true) {
        auto space = comment.find(' ', start);
        fields.push_back(
            comment.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (fields.size() != 8 || std::any_of(fields.begin(), fields.end(), [](auto f) { return f.empty(); }))
        return result;
    auto identity = parse_fields(fields);
    if (!identity)
        return result;
    // The tag is judged only after the fields parse, so "delta-v2" with valid fields is UnknownTag
    // but with a bad field is Malformed.
    if (fields[0] != "delta-v1") {
        result.status = IdentityStatus::UnknownTag;
        return result;
    }
    result.status = IdentityStatus::Valid;
    result.identity = std::move(*identity);
    return result;
}

IdentityField first_difference(ReleaseIdentity const& identity, IdentityExpectation const& expected)
{
    if (identity.app != expected.app)
        return IdentityField::App;
    if (identity.version != expected.version)
        return IdentityField::Version;
    if (identity.plat != expected.plat)
        return IdentityField::Plat;
    if (identity.b3 != expected.b3)
        return IdentityField::B3;
    if (identity.size != expected.size)
        return IdentityField::Size;
    return IdentityField::None;
}

} // namespace tolvaren::updater::details
