// The package token of the package-token answer. The reader must agree with the record rules and keep
// every member; the header checks must pass exactly what an HTTP field name and value may be.
#include "fuzz_support.h"

#include "jobs/package_token.h"
#include "util/ascii.h"

#include <string_view>

namespace {

using tolvaren::fuzz::Field;
using tolvaren::fuzz::FieldRule;

// Rules that record_readable checks the document against, in member order; each rule's position is
// the index later passed to field_value (packageId 0 through token 6), so reordering the rules
// means changing those indexes too. sizeBytes is the only optional member.
constexpr FieldRule kToken[] = {
    { "packageId", Field::String },
    { "fileName", Field::String },
    { "sizeBytes", Field::OptInt64 },
    { "sha256", Field::String },
    { "downloadUrl", Field::String },
    { "tokenHeader", Field::String },
    { "token", Field::String },
};

// An independent model of an HTTP field name to compare is_http_token against: at least one
// character, each a digit, an ASCII letter or one of the listed symbols. "X-Token" passes; "X
// Token" and "" fail.
bool field_name_ok(std::string_view name)
{
    constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                || kTokenSymbols.find(c) != std::string_view::npos))
            return false;
    return true;
}

// Model of an HTTP field value: refuses control bytes below 0x20 except tab, and DEL. Bytes from
// 0x80 up pass, as does an empty value.
bool field_value_ok(std::string_view value)
{
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const document = tolvaren::util::json::parse(tolvaren::fuzz::as_text(data, size));
    if (!document)
        return 0;
    auto const token = tolvaren::jobs::deserialize_package_token(*document);
    // The reader accepts a document exactly when the record rules do.
    FUZZ_CHECK(token.has_value() == tolvaren::fuzz::record_readable(*document, kToken));
    if (!token)
        return 0;
    // Used only after the reader accepted the record, which the check above ties to
    // record_readable, so each required member is expected to be present.
    auto const text = [&](std::string_view key, std::size_t i) -> std::string const& {
        return tolvaren::fuzz::field_value(*document, key, i)->text;
    };
    FUZZ_CHECK(token->packageId == text("packageId", 0) && token->fileName == text("fileName", 1));
    FUZZ_CHECK(token->sha256 == text("sha256", 3) && token->downloadUrl == text("downloadUrl", 4));
    FUZZ_CHECK(token->tokenHeader == text("tokenHeader", 5) && token->token == text("token", 6));
    // An absent or null sizeBytes must give no size; any other value must equal its text read as a
    // signed 64-bit integer.
    auto const* size_value = tolvaren::fuzz::field_value(*document, "sizeBytes", 2);
    if (!size_value || size_value->is_null())
        FUZZ_CHECK(!token->sizeBytes);
    else
        FUZZ_CHECK(token->sizeBytes == tolvaren::util::json::parse_i64(size_value->text));
    // Both outcomes count: the library checks must accept and refuse exactly what the models do.
    FUZZ_CHECK(tolvaren::util::is_http_token(token->tokenHeader) == field_name_ok(token->tokenHeader));
    FUZZ_CHECK(tolvaren::util::is_http_field_value(token->token) == field_value_ok(token->token));
    return 0;
}
