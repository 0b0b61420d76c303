// The package token: what the service answers when a package may be downloaded, and the checks on
// the header it names before that header is sent.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::jobs {

struct PackageToken {
    std::string packageId;
    std::string fileName;
    std::optional<std::int64_t> sizeBytes;
    std::string sha256;
    std::string downloadUrl;
    std::string tokenHeader;
    std::string token;
};

// The record by the service's reading rules, as an object or as the array of its seven values.
std::optional<PackageToken> deserialize_package_token(util::json::Value const& data);

} // namespace tolvaren::jobs
