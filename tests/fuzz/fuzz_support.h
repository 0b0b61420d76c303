// Shared pieces of the fuzz targets: a check that survives release builds, and small views of the
// fuzzer's bytes.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tolvaren::fuzz {

// Reports the broken promise with its place and ends the run, so that libFuzzer keeps the input.
[[noreturn]] void check_failed(char const* condition, char const* file, int line);

inline std::string_view as_text(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// Two JSON values are the same document: same kinds, texts, numbers as written, members in order.
bool same_json(util::json::Value const& a, util::json::Value const& b);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Splits the input at its first NUL byte: the text before it and the text after it (empty when
// there is none), so that one input carries two texts.
std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input);

// An independent statement of the service's record rules, to hold a reader's verdict against: keys
// byte for byte, undeclared keys skipped, a declared key twice, a missing required member or a wrong
// type refused, null only for optional members, integers without fraction or exponent within their
// width, and the array form holding every member's value in declaration order.
enum class Field { String, OptString, Bool, Int32, Int64, OptInt64, OptUint32, OptAny, AnyOrNull, OptRecord };
struct FieldRule {
    std::string_view key;
    Field kind;
    std::span<FieldRule const> nested {}; // OptRecord only
};
bool record_readable(util::json::Value const& record, std::span<FieldRule const> rules);

// The member of an object under `key` (the first), or the element at `index` of the array form.
util::json::Value const* field_value(util::json::Value const& record, std::string_view key, std::size_t index);

} // namespace tolvaren::fuzz

#define FUZZ_CHECK(condition) ((condition) ? void() : ::tolvaren::fuzz::check_failed(#condition, __FILE__, __LINE__))
