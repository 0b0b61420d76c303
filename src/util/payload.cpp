/*
 * Reads typed members from parsed payloads, giving fallbacks instead of failures. Every getter
 * goes through member, which scans from the back so that the last of duplicate keys counts.
 * Integers go through as_int64, which refuses "-0" and otherwise defers to json::parse_i64.
 */
#include "util/payload.h"

namespace tolvaren::util::payload {

json::Value const* member(json::Value const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    // Scanning in reverse makes the last of repeated keys win, unlike Value::find, which returns
    // the first.
    for (auto it = value.members.rbegin(); it != value.members.rend(); ++it)
        if (it->key == key)
            return &it->value;
    return nullptr;
}

std::optional<std::int64_t> as_int64(json::Value const& number)
{
    // parse_i64 reads "-0" as 0; here it stays a floating number, as every other signed zero would.
    if (!number.is_number() || number.text == "-0")
        return std::nullopt;
    return json::parse_i64(number.text);
}

std::string json_str_or(json::Value const& value, std::string_view key, std::string_view fallback)
{
    auto const* found = member(value, key);
    if (found && found->is_string())
        return found->text;
    return std::string(fallback);
}

std::optional<std::string> json_opt_str(json::Value const& value, std::string_view key)
{
    auto const* found = member(value, key);
    if (found && found->is_string())
        return found->text;
    return std::nullopt;
}

std::int64_t json_int_or(json::Value const& value, std::string_view key, std::int64_t fallback)
{
    // A member that is present but is not an integer gives the fallback, just as a missing one
    // does.
    return json_opt_int(value, key).value_or(fallback);
}

std::optional<std::int64_t> json_opt_int(json::Value const& value, std::string_view key)
{
    auto const* found = member(value, key);
    if (!found)
        return std::nullopt;
    return as_int64(*found);
}

std::optional<std::string> json_non_empty_str(json::Value const& value, std::string_view key)
{
    auto text = json_opt_str(value, key);
    // An empty string counts as absent, like a missing or mistyped member.
    if (text && text->empty())
        return std::nullopt;
    return text;
}

} // namespace tolvaren::util::payload
