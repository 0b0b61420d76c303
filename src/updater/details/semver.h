// Semantic versions as the update manifest writes them: strict parsing (no leading "v", no leading
// zeros in numeric parts) and an ordering in which pre-release and build parts both take part.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::updater::details {

struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre; // dot-separated identifiers, without the "-"; empty for a release
    std::string build; // dot-separated identifiers, without the "+"; empty when absent
};

// nullopt for anything that is not a semantic version 2.0.0 text.
std::optional<SemVer> parse_semver(std::string_view text);
std::string to_string(SemVer const&);
// True when the text parses and its rendering is the text itself.
bool is_canonical_semver(std::string_view text);

// A release is above its pre-releases; pre-release identifiers compare numerically when both are
// numeric, a numeric one is below an alphanumeric one, a longer list wins a common prefix. Build
// metadata orders last, an absent one lowest.
std::strong_ordering compare(SemVer const&, SemVer const&);

} // namespace tolvaren::updater::details
