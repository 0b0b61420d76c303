// The derivation half of signing in: LoginData reading, derive_session with the vectors that the
// stand-in service's own code computes, every refusal of the derivation, and the texts made from
// the Key (masked Key, owner scope, trimming, the login body and login key).
#include "api/login.h"
#include "util/encoding.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace tolvaren::api {
namespace {

namespace json = util::json;

// The vectors of tests/service/login_vectors.py, computed once per process.
json::Value const& vectors()
{
    // Static local built once by an immediately called lambda, so the script runs at most once per
    // process. A failed popen or unparsable output falls back to an empty object. Every lookup
    // then finds nothing, and the tests stop at their "did not run" assertions instead of
    // comparing garbage.
    static json::Value const parsed = [] {
        // TOLVAREN_SOURCE_DIR must expand to a string literal, because it is joined to the
        // neighbouring literals at compile time.
        std::string command = "/usr/bin/python3 " TOLVAREN_SOURCE_DIR "/tests/service/login_vectors.py";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[1024];
            std::size_t got;
            // fread returns the count actually read, so short reads are appended exactly; it
            // returns 0 at end of stream or on error, which ends the loop.
            while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, got);
            // pclose waits for the script to exit; its exit status is ignored, so only what the
            // script printed counts.
            pclose(pipe);
        }
        auto value = json::parse(output);
        // A parse failure yields an empty object rather than an error, which keeps vectors()
        // usable by every test.
        return value ? *value : json::Value::object();
    }();
    return parsed;
}

std::string vector_text(std::string_view key)
{
    // A missing member or a non-string member both give an empty string, so callers test for
    // emptiness to detect that the script did not run.
    auto const* value = vectors().find(key);
    return value && value->is_string() ? value->text : std::string();
}

std::shared_ptr<DeviceSecret const> vector_device_secret()
{
    // If the hex does not decode to exactly 32 bytes, the secret is returned with its
    // default-constructed bytes and derivations using it will not match the vectors.
    auto secret = std::make_shared<DeviceSecret>();
    auto bytes = util::hex_decode(vector_text("deviceSecretHex"));
    if (bytes && bytes->size() == 32)
        std::copy(bytes->begin(), bytes->end(), secret->bytes.begin());
    return secret;
}

// The sealed answer of the vectors; rows then change one member.
LoginData sealed_data()
{
    LoginData data;
    // Every member comes from the script except expireAt and engineVer, so the sealed answer
    // decrypts only with the vector device secret.
    data.sessionId = vector_text("sessionId");
    // Fixed expiry that the derived Session must carry through unchanged.
    data.expireAt = 1'900'000'000'000;
    data.kBackendEnc = vector_text("kBackendEnc");
    data.kBackendEphemeralPub = vector_text("kBackendEphemeralPub");
    data.kBackendNonce = vector_text("kBackendNonce");
    data.engineVer = 1;
    return data;
}

LoginData plain_data()
{
    // engineVer is left unset here, which lets the same data cover the "absent engine version"
    // case.
    LoginData data;
    data.sessionId = vector_text("sessionId");
    data.expireAt = 1'900'000'000'000;
    data.kBackend = vector_text("kBackend");
    return data;
}

std::string signing_key_hex(Session const& session)
{
    // Hex text lets the key be compared directly with the script's signingKeyHex string.
    return util::hex_encode(session.signing_key);
}

TEST(DeriveSession, MatchesTheServiceVectors)
{
    // Stops here if the script failed, because an empty expected key would otherwise be compared
    // against a real one.
    ASSERT_FALSE(vector_text("signingKeyHex").empty()) << "the vector script did not run";
    auto expected = vector_text("signingKeyHex");

    auto secret = vector_device_secret();
    // The public key derived locally must equal the script's, or the sealed vector could not
    // decrypt with this secret.
    EXPECT_EQ(util::base64_encode(details::x25519_public_key(secret->bytes)), vector_text("devicePublicBase64"));

    // The masked key and owner scope are passed in, not derived, and must come back unchanged in
    // the Session.
    auto sealed = derive_session(sealed_data(), secret, "abcd****wxyz", "scope");
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_EQ(signing_key_hex(**sealed), expected);
    EXPECT_EQ((*sealed)->session_id, vector_text("sessionId"));
    EXPECT_EQ((*sealed)->masked_key, "abcd****wxyz");
    EXPECT_EQ((*sealed)->owner_scope, "scope");
    EXPECT_EQ((*sealed)->expires_at, 1'900'000'000'000);
    // This compares shared_ptr identity: the session holds the same DeviceSecret object, not an
    // equal copy.
    EXPECT_EQ((*sealed)->device_secret, secret);

    // The plain form gives the same signing key, so the sealed kBackendEnc decrypts to exactly the
    // plain kBackend vector.
    auto plain = derive_session(plain_data(), secret, "m", "s");
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(signing_key_hex(**plain), expected);

    // Both forms present: the sealed one is used, so a wrong plain key changes nothing.
    auto both = sealed_data();
    // Thirty-two bytes is a valid plain key length, so only the sealed form taking precedence
    // keeps the result equal to the vector.
    both.kBackend = util::base64_encode(std::string(32, 'x'));
    auto from_both = derive_session(std::move(both), secret, "m", "s");
    ASSERT_TRUE(from_both);
    EXPECT_EQ(signing_key_hex(**from_both), expected);

    // Another session id salts another signing key.
    auto other = plain_data();
    // Only the session id changes here, so a different key shows the id is an input to the
    // derivation.
    other.sessionId = "sess-vector-2";
    auto from_other = derive_session(std::move(other), secret, "m", "s");
    ASSERT_TRUE(from_other);
    EXPECT_NE(signing_key_hex(**from_other), expected);
}

TEST(DeriveSession, RefusesEveryBrokenAnswer)
{
    ASSERT_FALSE(vector_text("kBackendEnc").empty()) << "the vector script did not run";
    // Each row's expected text must match exactly, which pins which check fires first when several
    // could. The lambdas capture nothing, so they convert to the plain function pointer in make.
    struct Row {
        std::string_view name;
        LoginData (*make)();
        std::string_view message;
    };
    Row const rows[] = {
        { "engineVer 0",
            [] {
                auto d = sealed_data();
                d.engineVer = 0;
                return d;
            },
            kEngineMismatchText },
        { "engineVer 2",
            [] {
                auto d = plain_data();
                d.engineVer = 2;
                return d;
            },
            kEngineMismatchText },
        { "engine checked before the key",
            [] {
                // There are no key fields at all, yet the engine mismatch is reported, so the
                // engine check runs before the missing-key check.
                auto d = LoginData();
                d.sessionId = "s";
                d.engineVer = 2;
                return d;
            },
            kEngineMismatchText },
        { "sealed without ephemeral key",
            [] {
                auto d = sealed_data();
                d.kBackendEphemeralPub.reset();
                return d;
            },
            kLoginKeyDataInvalidText },
        { "sealed without nonce",
            [] {
                auto d = sealed_data();
                d.kBackendNonce.reset();
                return d;
            },
            kLoginKeyDataInvalidText },
        { "sealed not base64, plain valid",
            [] {
                auto d = sealed_data();
                // Dropping the last character breaks the base64. The valid plain kBackend beside
                // it is not used as a fallback: a broken sealed form refuses the whole answer.
                d.kBackendEnc->pop_back();
                d.kBackend = vector_text("kBackend");
                return d;
            },
            kLoginKeyDataInvalidText },
        { "sealed with white space",
            [] {
                auto d = sealed_data();
                // A space inside the text is refused, so the decoder does not skip white space.
                d.kBackendEnc->insert(4, " ");
                return d;
            },
            kLoginKeyDataInvalidText },
        { "ephemeral key of 31 bytes",
            [] {
                auto d = sealed_data();
                // X25519 public keys are 32 bytes, so 31 fails the data check before any
                // decryption is attempted.
                d.kBackendEphemeralPub = util::base64_encode(std::string(31, 'e'));
                return d;
            },
            kLoginKeyDataInvalidText },
        { "nonce of 11 bytes",
            [] {
                auto d = sealed_data();
                // A length check, not a decryption failure; the row below shows 12 bytes passes
                // this check.
                d.kBackendNonce = util::base64_encode(std::string(11, 'n'));
                return d;
            },
            kLoginKeyDataInvalidText },
        { "sealed key of no bytes",
            [] {
                auto d = sealed_data();
                // An empty string decodes without error to no bytes, so this passes the data check
                // and fails only at decryption.
                d.kBackendEnc = "";
                return d;
            },
            kLoginKeyDecryptFailedText },
        { "sealed key shorter than its tag",
            [] {
                auto d = sealed_data();
                // Fifteen bytes cannot hold the authentication tag, so this is a decryption
                // failure rather than a format error.
                d.kBackendEnc = util::base64_encode(std::string(15, 't'));
                return d;
            },
            kLoginKeyDecryptFailedText },
        { "tag that does not verify",
            [] {
                auto d = sealed_data();
                auto bytes = *util::base64_decode(*d.kBackendEnc);
                // Flipping the lowest bit of the last byte, which lies in the tag, makes
                // authentication fail.
                bytes.back() ^= 1;
                d.kBackendEnc = util::base64_encode(bytes);
                return d;
            },
            kLoginKeyDecryptFailedText },
        { "nonce of another seal",
            [] {
                auto d = sealed_data();
                // Twelve bytes passes the length check, but the seal was made with a different
                // nonce, so authentication fails.
                d.kBackendNonce = util::base64_encode(std::string(12, 'n'));
                return d;
            },
            kLoginKeyDecryptFailedText },
        { "valid tag over an empty ciphertext",
            [] {
                auto d = sealed_data();
                // This ciphertext authenticates but decrypts to 0 bytes, so the refusal comes from
                // the 32-byte length check, after decryption.
                d.kBackendEnc = vector_text("emptySealed");
                return d;
            },
            kLoginKeyLengthInvalidText },
        { "sealed key of 31 bytes",
            [] {
                auto d = sealed_data();
                d.kBackendEnc = vector_text("shortSealed");
                return d;
            },
            kLoginKeyLengthInvalidText },
        { "plain key of 43 characters without its =",
            [] {
                auto d = plain_data();
                // Base64 of 32 bytes is 44 characters ending in one '='. Removing it leaves 43
                // characters, which the decoder refuses, so padding is required.
                d.kBackend->pop_back();
                return d;
            },
            kLoginKeyDataInvalidText },
        { "plain key of 31 bytes",
            [] {
                auto d = plain_data();
                // Thirty-one and 33 bytes are both refused, so the plain key must be exactly 32
                // bytes.
                d.kBackend = util::base64_encode(std::string(31, 'p'));
                return d;
            },
            kLoginKeyLengthInvalidText },
        { "plain key of 33 bytes",
            [] {
                auto d = plain_data();
                d.kBackend = util::base64_encode(std::string(33, 'p'));
                return d;
            },
            kLoginKeyLengthInvalidText },
        { "no backend key",
            [] {
                auto d = plain_data();
                // With neither the sealed nor the plain form present, the missing-key text is
                // returned.
                d.kBackend.reset();
                return d;
            },
            kLoginKeyMissingText },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // make() builds a fresh LoginData per row, and each row gets its own secret read again
        // from the vectors.
        auto result = derive_session(row.make(), vector_device_secret(), "m", "s");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, row.message);
    }
}

TEST(DeriveSession, EngineVersionAbsentOrOnePasses)
{
    auto absent = plain_data();
    // plain_data leaves engineVer empty, so an absent version is accepted.
    EXPECT_TRUE(derive_session(std::move(absent), vector_device_secret(), "m", "s"));
    auto one = plain_data();
    one.engineVer = 1;
    EXPECT_TRUE(derive_session(std::move(one), vector_device_secret(), "m", "s"));
}

TEST(DeriveSession, ARefreshChainSharesTheDeviceSecretAndKeepsTheAccountTexts)
{
    auto secret = vector_device_secret();
    // This mirrors a refresh: the second derivation reuses the first session's secret pointer and
    // account texts, while new login data brings a new id and expiry.
    auto first = derive_session(plain_data(), secret, "abcd****wxyz", "scope-1");
    ASSERT_TRUE(first);
    auto refreshed_data = sealed_data();
    refreshed_data.sessionId = "sess-vector-refreshed";
    refreshed_data.expireAt = 1'900'000'600'000;
    auto second = derive_session(
        std::move(refreshed_data), (*first)->device_secret, (*first)->masked_key, (*first)->owner_scope);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->device_secret.get(), (*first)->device_secret.get());
    EXPECT_EQ((*second)->masked_key, "abcd****wxyz");
    EXPECT_EQ((*second)->owner_scope, "scope-1");
    EXPECT_EQ((*second)->session_id, "sess-vector-refreshed");
    EXPECT_EQ((*second)->expires_at, 1'900'000'600'000);
    // The new session id changes the salt, so a refreshed session never keeps the old signing key.
    EXPECT_NE((*second)->signing_key, (*first)->signing_key);
    // The three references are the local secret, the first session and the second session; no
    // other copy is held.
    EXPECT_EQ(secret.use_count(), 3);
    first->reset();
    second->reset();
    // Resetting both session pointers drops the count back to 1, so the sessions held the only
    // other references.
    EXPECT_EQ(secret.use_count(), 1);
}

TEST(LoginData, ReadingRules)
{
    struct Row {
        std::string_view json;
        bool readable;
    };
    // Unknown members and explicit nulls for optional members are ignored. An array is read by
    // position only in its full seven-slot form. expireAt must be a plain integer that fits in a
    // signed 64-bit value, so 2^63 is refused. engineVer must fit in 32 unsigned bits (4294967295
    // passes, 4294967296 fails). Duplicate keys and a null sessionId are refused.
    Row const rows[] = {
        { R"({"sessionId":"s","expireAt":1})", true },
        { R"({"sessionId":"s","expireAt":1,"kBackend":null,"engineVer":null,"extra":[1,{"a":2}]})", true },
        { R"({"sessionId":"s","expireAt":1,"engineVer":4294967295})", true },
        { R"(["s",1,null,null,null,null,1])", true },
        { R"(["s",1])", false },
        { R"({"expireAt":1})", false },
        { R"({"sessionId":"s","expireAt":"1"})", false },
        { R"({"sessionId":"s","expireAt":1.0})", false },
        { R"({"sessionId":"s","expireAt":1e3})", false },
        { R"({"sessionId":"s","expireAt":9223372036854775808})", false },
        { R"({"sessionId":"s","expireAt":1,"engineVer":-1})", false },
        { R"({"sessionId":"s","expireAt":1,"engineVer":1.0})", false },
        { R"({"sessionId":"s","expireAt":1,"engineVer":4294967296})", false },
        { R"({"sessionId":"s","expireAt":1,"kBackend":5})", false },
        { R"({"sessionId":"s","sessionId":"t","expireAt":1})", false },
        { R"({"sessionId":null,"expireAt":1})", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        auto value = json::parse(row.json);
        ASSERT_TRUE(value);
        EXPECT_EQ(read_login_data(*value).has_value(), row.readable);
    }
    // Reading checks types only: a negative expiry and engineVer 0 are kept here and judged later
    // by derive_session. The nonce stays as base64 text, not decoded.
    auto value = json::parse(R"({"sessionId":"s-1","expireAt":-5,"kBackendNonce":"bm9uY2U=","engineVer":0})");
    auto data = read_login_data(*value);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->sessionId, "s-1");
    EXPECT_EQ(data->expireAt, -5);
    EXPECT_EQ(data->kBackendNonce, "bm9uY2U=");
    EXPECT_EQ(data->engineVer, 0u);
    EXPECT_FALSE(data->kBackend);
}

TEST(LoginEnvelope, StatusesAndEnvelopes)
{
    struct Row {
        unsigned status;
        std::string body;
        std::optional<std::string> message; // nullopt: LoginData
    };
    // HTTP status and envelope shape both decide the text. ok:false on a 200 is refused with the
    // same text as a 401. A body that is not JSON with a 502 gets its own text, and a data member
    // with bad types gets the format text.
    Row const rows[] = {
        { 200, R"({"ok":true,"data":{"sessionId":"s","expireAt":1},"error":null})", std::nullopt },
        { 200, R"({"ok":true,"data":null})", "服务响应缺少数据" },
        { 200, R"({"ok":true,"data":{"sessionId":"s","expireAt":"1"}})", "服务响应格式无效" },
        { 200, R"({"ok":true,"data":{"sessionId":"s","expireAt":1,"engineVer":-1}})", "服务响应格式无效" },
        { 200, R"({"ok":false,"error":{"code":"AUTH_INVALID_KEY","message":"x"}})", "Key 无效或签名校验失败" },
        { 401, R"({"ok":false,"error":{"code":"AUTH_BAD_SIG"}})", "Key 无效或签名校验失败" },
        { 502, "<html>bad gateway</html>", "服务请求被拒绝，请稍后重试" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.body);
        HttpResponse response;
        response.status = row.status;
        response.body = row.body;
        // Marked complete so the envelope is read as a whole body.
        response.body_complete = true;
        auto data = read_login_envelope(response);
        // A value is expected exactly when the row names no message.
        ASSERT_EQ(data.has_value(), !row.message.has_value());
        if (row.message)
            EXPECT_EQ(data.error().text, *row.message);
        else
            EXPECT_EQ(data->sessionId, "s");
    }
}

TEST(KeyTexts, MaskedKeyCountsCharacters)
{
    struct Row {
        std::string_view key;
        std::string_view masked;
    };
    // The key is trimmed, then counted in characters, not bytes. Eight or fewer characters give
    // only "****"; otherwise the result is the first four, "****", then the last four. For
    // example, "123456789" has 9 characters and gives "1234****6789". Eight CJK characters are 24
    // bytes but still give "****". Characters outside the BMP each count as one.
    Row const rows[] = {
        { "", "****" },
        { "12345678", "****" },
        { "123456789", "1234****6789" },
        { "  123456789\n", "1234****6789" }, // trimmed first
        { "\u3000abcdefghij\u00a0", "abcd****ghij" }, // Unicode white space
        { "一二三四五六七八九", "一二三四****六七八九" }, // 9 characters, 27 bytes
        { "一二三四五六七八", "****" }, // 8 characters, 24 bytes
        { "🔑🔑🔑🔑x🔒🔒🔒🔒", "🔑🔑🔑🔑****🔒🔒🔒🔒" }, // outside the BMP
        { "sk-live-abcdefghijklmnop", "sk-l****mnop" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(mask_key(row.key), row.masked) << row.key;
}

TEST(KeyTexts, TrimRemovesUnicodeWhiteSpaceOnly)
{
    struct Row {
        std::string_view key;
        std::string_view trimmed;
    };
    // Only characters with the Unicode White_Space property are removed, and only at the two ends.
    // U+3000, U+2003, U+2028, U+205F and U+0085 all go, U+200B stays, and the inner space of "in
    // side" is kept. A key of white space only trims to empty.
    Row const rows[] = {
        { " \t\r\n key \n", "key" },
        { "\u2003\u2028key\u205f\u0085", "key" },
        { "in side", "in side" },
        { "\u200bkey", "\u200bkey" }, // zero-width space has no White_Space property
        { " \u3000 ", "" },
        { "", "" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(trim_key(row.key), row.trimmed) << row.key;
}

TEST(KeyTexts, OwnerScope)
{
    auto const* scope = vectors().find("ownerScope");
    ASSERT_TRUE(scope && scope->is_object()) << "the vector script did not run";
    // The script's key and its expected hex must match the C++ owner_scope exactly.
    EXPECT_EQ(owner_scope(scope->find("key")->text), scope->find("hex")->text);
    // 64 lower-case hex digits, the same for the same Key, different for a Key differing in case.
    auto scope_a = owner_scope("Account-Key");
    EXPECT_EQ(scope_a.size(), 64u);
    EXPECT_EQ(scope_a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(scope_a, owner_scope("Account-Key"));
    // The Key is not case-folded before hashing, so keys differing only in case get different
    // scopes.
    EXPECT_NE(scope_a, owner_scope("account-key"));
}

std::array<std::uint8_t, 32> login_key_of(std::string_view key, std::string_view hwid, std::string_view ts)
{
    // This wraps the out-parameter form of login_key so results can be compared as values.
    std::array<std::uint8_t, 32> out {};
    details::login_key(key, hwid, ts, out);
    return out;
}

TEST(LoginRequestParts, LoginKeyMatchesTheServiceAndFollowsTs)
{
    auto const* login = vectors().find("loginKey");
    ASSERT_TRUE(login && login->is_object()) << "the vector script did not run";
    auto key = login_key_of(login->find("key")->text, login->find("hwid")->text, login->find("ts")->text);
    EXPECT_EQ(util::hex_encode(key), login->find("hex")->text);
    EXPECT_EQ(login_key_of("k", "h", "1700000000"), login_key_of("k", "h", "1700000000"));
    // The timestamp is an input to the login key: one second apart gives a different key.
    EXPECT_NE(login_key_of("k", "h", "1700000000"), login_key_of("k", "h", "1700000001"));
}

TEST(LoginRequestParts, BodyListsItsMembersInOrder)
{
    // Members come out in a fixed order, embedded quotes are escaped, and non-ASCII text is kept
    // as raw UTF-8. The client member is constant and not taken from the arguments.
    auto body = details::login_body("key \"quoted\" 中", "tolv-client-x", "PUB=");
    EXPECT_EQ(body,
        R"({"apiKey":"key \"quoted\" 中","hwid":"tolv-client-x","devicePubkey":"PUB=",)"
        R"("client":{"ver":"0.1.4","platform":"windows","engineVer":1}})");
}

TEST(LoginRequestParts, DevicePublicKeyIs44Base64Characters)
{
    // Thirty-two bytes is ten full 3-byte groups plus 2 bytes left over. That gives 40 + 4 = 44
    // characters with exactly one '=' at the end, so index 42 is a data character for any fill.
    for (std::uint8_t fill : { 0, 1, 0x7f, 0xff }) {
        std::array<std::uint8_t, 32> secret;
        secret.fill(fill);
        auto text = util::base64_encode(details::x25519_public_key(secret));
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(text.back(), '=');
        EXPECT_NE(text[42], '=');
    }
}

} // namespace
} // namespace tolvaren::api
