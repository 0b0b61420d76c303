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

// One or more token characters of an HTTP field name.
bool is_header_name(std::string_view name);
// No byte below 0x20 but the tab, and no 0x7F; empty is allowed.
bool is_header_value(std::string_view value);

} // namespace tolvaren::jobs
