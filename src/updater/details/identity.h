// The release identity: the signed trusted comment that names the application, version, platform,
// representation, installer digest and size of a release ("delta-v1 app:… v:… plat:… rep:… b3:…
// sz:… ts:…").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::updater::details {

struct ReleaseIdentity {
    std::string app;
    std::string version;
    std::string plat;
    std::string rep;
    std::string b3; // lower-case hex, as signed
    std::uint64_t size { 0 };
    std::uint64_t ts { 0 };
};

enum class IdentityStatus {
    None, // the comment does not begin with "delta-v": no identity
    Valid, // a well-formed delta-v1 identity
    Malformed, // begins with "delta-v" but breaks a field rule
    UnknownTag, // a well-formed line under a protocol tag other than delta-v1
};

struct IdentityParse {
    IdentityStatus status { IdentityStatus::None };
    ReleaseIdentity identity; // meaningful only when Valid
};

IdentityParse parse_release_identity(std::string_view trusted_comment);

// What an identity is checked against: the client's identifier, the release version, this
// platform, the installer digest (as text) and size.
struct IdentityExpectation {
    std::string_view app;
    std::string_view version;
    std::string_view plat;
    std::string_view b3;
    std::uint64_t size { 0 };
};

enum class IdentityField { None, App, Version, Plat, B3, Size };
// The first field, in the order app, v, plat, b3, sz, that differs; None when all agree.
IdentityField first_difference(ReleaseIdentity const&, IdentityExpectation const&);

} // namespace tolvaren::updater::details
