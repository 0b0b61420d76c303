// The store's member rules over any JSON value: a member is the last one under its exact key, text
// members take only strings, integer members only integers without fraction or exponent within the
// signed 64-bit range ("-0" is not one), and anything else gives the default or none.
#include "fuzz_support.h"

#include "util/payload.h"

#include <charconv>
#include <string>

namespace {

namespace json = tolvaren::util::json;
namespace payload = tolvaren::util::payload;

json::Value const* last_member(json::Value const& value, std::string_view key)
{
    json::Value const* found = nullptr;
    if (value.is_object())
        for (auto const& member : value.members)
            if (member.key == key)
                found = &member.value;
    return found;
}

std::optional<std::int64_t> integer_of(json::Value const* value)
{
    if (!value || !value->is_number() || value->text == "-0")
        return std::nullopt;
    auto const& text = value->text;
    if (text.find_first_of(".eE") != std::string::npos)
        return std::nullopt;
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

void check_key(json::Value const& value, std::string_view key)
{
    auto const* found = last_member(value, key);
    FUZZ_CHECK(payload::member(value, key) == found);
    bool const is_text = found && found->is_string();
    FUZZ_CHECK(payload::json_str_or(value, key, "\x01") == (is_text ? found->text : std::string("\x01")));
    FUZZ_CHECK(payload::json_opt_str(value, key) == (is_text ? std::optional(found->text) : std::nullopt));
    FUZZ_CHECK(payload::json_non_empty_str(value, key)
        == (is_text && !found->text.empty() ? std::optional(found->text) : std::nullopt));
    auto const number = integer_of(found);
    FUZZ_CHECK(payload::json_opt_int(value, key) == number);
    FUZZ_CHECK(payload::json_int_or(value, key, -7) == number.value_or(-7));
    if (number)
        FUZZ_CHECK(std::to_string(*number) == found->text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const document = json::parse(tolvaren::fuzz::as_text(data, size));
    if (!document)
        return 0;
    for (std::string_view key : { "jobId", "status", "totalCount", "sizeBytes", "position", "title", "" })
        check_key(*document, key);
    for (auto const& member : document->members)
        check_key(*document, member.key);
    for (auto const& element : document->elements)
        check_key(element, "jobId");
    return 0;
}
