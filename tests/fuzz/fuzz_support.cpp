/*
 * Holds the fuzz targets' helpers: an aborting check, structural JSON equality, a UTF-8 test, a
 * NUL split and an independent record checker. record_readable walks the rules in order, fetches
 * each member with field_value by key from an object or by position from an array, and
 * field_readable judges it by the rule's kind, recursing into record_readable for nested records.
 */
#include "fuzz_support.h"

#include "util/text.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace tolvaren::fuzz {

void check_failed(char const* condition, char const* file, int line)
{
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, condition);
    std::abort();
}

bool same_json(util::json::Value const& a, util::json::Value const& b)
{
    // Numbers compare by their text, so 1 and 1.0 differ; members compare in order, so reordered
    // objects differ.
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text)
        return false;
    if (a.elements.size() != b.elements.size() || a.members.size() != b.members.size())
        return false;
    for (std::size_t i = 0; i < a.elements.size(); ++i)
        if (!same_json(a.elements[i], b.elements[i]))
            return false;
    for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].key != b.members[i].key || !same_json(a.members[i].value, b.members[i].value))
            return false;
    return true;
}

bool is_utf8(std::string_view text)
{
    // to_valid_utf8 replaces ill-formed sequences, so any difference means the input was not
    // well-formed.
    return util::to_valid_utf8(text) == text;
}

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input)
{
    auto const nul = input.find('\0');
    if (nul == std::string_view::npos)
        return { input, {} };
    return { input.substr(0, nul), input.substr(nul + 1) };
}

namespace {

bool integer_text(std::string_view text)
{
    auto digits = text.starts_with('-') ? text.substr(1) : text;
    // Refuses leading zeros, fractions and exponents: "01", "1.5", "1e3" and "-" fail, while "0"
    // and "-7" pass.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    return true;
}

template<typename T> bool integer_fits(util::json::Value const& value)
{
    if (!value.is_number() || !integer_text(value.text))
        return false;
    // from_chars refuses a minus sign for unsigned types, so "-0" would otherwise fail the uint32
    // rule.
    if (value.text == "-0")
        return true; // the integer zero, in every width
    T number {};
    auto const* end = value.text.data() + value.text.size();
    // The value must fill the whole text and fit T, so 2147483648 fails the int32 rule.
    auto [ptr, error] = std::from_chars(value.text.data(), end, number);
    return error == std::errc() && ptr == end;
}

bool field_readable(util::json::Value const* value, FieldRule const& rule)
{
    // For optional kinds a missing member and an explicit null count alike; AnyOrNull accepts null
    // but not absence.
    bool const absent = !value || value->is_null();
    switch (rule.kind) {
    case Field::String:
        return value && value->is_string();
    case Field::OptString:
        return absent || value->is_string();
    case Field::Bool:
        return value && value->is_bool();
    case Field::Int32:
        return value && integer_fits<std::int32_t>(*value);
    case Field::Int64:
        return value && integer_fits<std::int64_t>(*value);
    case Field::OptInt64:
        return absent || integer_fits<std::int64_t>(*value);
    case Field::OptUint32:
        return absent || integer_fits<std::uint32_t>(*value);
    case Field::OptAny:
        return true;
    case Field::AnyOrNull:
        return value != nullptr;
    case Field::OptRecord:
        return absent || record_readable(*value, rule.nested);
    }
    return false;
}

} // namespace

util::json::Value const* field_value(util::json::Value const& record, std::string_view key, std::size_t index)
{
    if (record.is_array())
        return index < record.elements.size() ? &record.elements[index] : nullptr;
    return record.is_object() ? record.find(key) : nullptr;
}

bool record_readable(util::json::Value const& record, std::span<FieldRule const> rules)
{
    // The array form must hold exactly one element per rule.
    if (record.is_array() && record.elements.size() != rules.size())
        return false;
    if (!record.is_array() && !record.is_object())
        return false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // A declared key twice makes the whole record unreadable, even when both copies would
        // pass.
        if (record.is_object() && record.count(rules[i].key) > 1)
            return false;
        if (!field_readable(field_value(record, rules[i].key, i), rules[i]))
            return false;
    }
    return true;
}

} // namespace tolvaren::fuzz
