// LoginData of a login or refresh answer, and the session derived from it. The reader must agree with
// the record rules and keep every member's value; derive_session must end, for any readable record,
// in a session for that session id or in one of its fixed messages.
#include "fuzz_support.h"

#include "api/envelope.h"
#include "api/login.h"
#include "api/session.h"

#include <algorithm>
#include <array>

namespace {

using tolvaren::fuzz::Field;
using tolvaren::fuzz::FieldRule;
namespace api = tolvaren::api;

constexpr FieldRule kLoginData[] = {
    { "sessionId", Field::String },
    { "expireAt", Field::Int64 },
    { "kBackend", Field::OptString },
    { "kBackendEnc", Field::OptString },
    { "kBackendEphemeralPub", Field::OptString },
    { "kBackendNonce", Field::OptString },
    { "engineVer", Field::OptUint32 },
};

constexpr std::array<std::string_view, 5> kDeriveMessages = {
    api::kEngineMismatchText,
    api::kLoginKeyDataInvalidText,
    api::kLoginKeyDecryptFailedText,
    api::kLoginKeyLengthInvalidText,
    api::kLoginKeyMissingText,
};

std::optional<std::string> text_member(tolvaren::util::json::Value const& record, std::string_view key, std::size_t i)
{
    auto const* value = tolvaren::fuzz::field_value(record, key, i);
    if (!value || value->is_null())
        return std::nullopt;
    return value->text;
}

// The device secret whose public key the seeds' sealed backend keys are sealed to: 32 bytes 0x01..0x20.
std::shared_ptr<api::DeviceSecret const> device_secret()
{
    auto secret = std::make_shared<api::DeviceSecret>();
    for (std::size_t i = 0; i < secret->bytes.size(); ++i)
        secret->bytes[i] = static_cast<std::uint8_t>(i + 1);
    return secret;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const document = tolvaren::util::json::parse(tolvaren::fuzz::as_text(data, size));
    if (!document)
        return 0;
    auto login = api::read_login_data(*document);
    FUZZ_CHECK(login.has_value() == tolvaren::fuzz::record_readable(*document, kLoginData));
    if (!login)
        return 0;
    FUZZ_CHECK(login->sessionId == *text_member(*document, "sessionId", 0));
    FUZZ_CHECK(tolvaren::util::json::parse_i64(tolvaren::fuzz::field_value(*document, "expireAt", 1)->text)
        == login->expireAt);
    FUZZ_CHECK(login->kBackend == text_member(*document, "kBackend", 2));
    FUZZ_CHECK(login->kBackendEnc == text_member(*document, "kBackendEnc", 3));
    FUZZ_CHECK(login->kBackendEphemeralPub == text_member(*document, "kBackendEphemeralPub", 4));
    FUZZ_CHECK(login->kBackendNonce == text_member(*document, "kBackendNonce", 5));

    auto const session_id = login->sessionId;
    auto const expire_at = login->expireAt;
    auto const secret = device_secret();
    auto session = api::derive_session(std::move(*login), secret, "****", "scope");
    if (!session) {
        FUZZ_CHECK(std::ranges::find(kDeriveMessages, session.error().text) != kDeriveMessages.end());
        return 0;
    }
    auto const& derived = **session;
    FUZZ_CHECK(derived.session_id == session_id && derived.expires_at == expire_at);
    FUZZ_CHECK(derived.masked_key == "****" && derived.owner_scope == "scope" && derived.device_secret == secret);
    FUZZ_CHECK(std::ranges::any_of(derived.signing_key, [](std::uint8_t byte) { return byte != 0; }));
    return 0;
}
