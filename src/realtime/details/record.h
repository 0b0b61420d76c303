// A strict reader for the records the service sends on the realtime side: members looked up by
// exact key, undeclared keys skipped, a declared key twice, a missing required member or a wrong
// type refused, null accepted only where a member is optional, and the array form in declaration
// order accepted as well.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvaren::realtime::details {

enum class Presence { Required, Optional, RequiredNullable };

struct FieldSpec {
    std::string_view key;
    Presence presence;
};

// The value of each declared member in declaration order (nullptr when absent or null and allowed),
// or nullopt when the record breaks a rule of presence or repetition. Types are the caller's check.
std::optional<std::vector<util::json::Value const*>> record_fields(
    util::json::Value const& record, std::span<FieldSpec const> fields);

// An integer without fraction or exponent within the given range, else nullopt.
std::optional<std::int64_t> read_integer(util::json::Value const&, std::int64_t min, std::int64_t max);

} // namespace tolvaren::realtime::details
