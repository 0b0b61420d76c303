// Reading members of service payloads (job details, job events, submission answers) by key.
// Unlike records, payloads never fail as a whole: an absent or mistyped member gives the caller's
// default. A key sent twice counts with its last value; a value that is not an object has no members.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::util::payload {

// The member under exactly `key` (last one wins), or nullptr; nullptr too when `value` is no object.
json::Value const* member(json::Value const& value, std::string_view key);

// A JSON number whose text has neither fraction nor exponent and lies in the signed 64-bit range.
// "-0", "3.0", "1e3" and anything above 2^63-1 are not such integers.
std::optional<std::int64_t> as_int64(json::Value const& number);

// Text member: the member's text when it is a JSON string (the empty string included), else `fallback`.
std::string json_str_or(json::Value const& value, std::string_view key, std::string_view fallback);
// Optional text member: as above, absent instead of a default.
std::optional<std::string> json_opt_str(json::Value const& value, std::string_view key);
// Integer member: the member's value when it is an integer as `as_int64` reads it, else `fallback`.
std::int64_t json_int_or(json::Value const& value, std::string_view key, std::int64_t fallback);
// Optional integer member: as above, absent instead of a default.
std::optional<std::int64_t> json_opt_int(json::Value const& value, std::string_view key);

// A member that must be a JSON string that is not empty (the job and item ids of the store).
std::optional<std::string> json_non_empty_str(json::Value const& value, std::string_view key);

} // namespace tolvaren::util::payload
