#include "api/login.h"

#include "util/text.h"

#include "api/envelope.h"
#include "api/signing.h"
#include "platform/random.h"
#include "tolvaren/build_settings.h"
#include "util/encoding.h"
#include "util/wipe.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace tolvaren::api {

LoginData::~LoginData()
{
    for (auto* text : { &kBackend, &kBackendEnc })
        if (*text)
            util::wipe_string(**text);
}

namespace details {

namespace {

// A failure of a primitive on well-formed input is a broken invariant, not a user error.
[[noreturn]] void crypto_failed()
{
    std::fputs("cryptographic primitive failed\n", stderr);
    std::abort();
}

std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

} // namespace

std::array<std::uint8_t, 32> x25519_public_key(std::span<std::uint8_t const, 32> secret)
{
    // OpenSSL clamps the scalar as RFC 7748 prescribes.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!key)
        crypto_failed();
    std::array<std::uint8_t, 32> pub {};
    std::size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 || length != pub.size())
        crypto_failed();
    return pub;
}

void hkdf_sha256(std::span<std::uint8_t const> ikm, std::span<std::uint8_t const> salt,
    std::span<std::uint8_t const> info, std::span<std::uint8_t, 32> out)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        crypto_failed();
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!context)
        crypto_failed();
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    auto derived = EVP_KDF_derive(context, out.data(), out.size(), params);
    EVP_KDF_CTX_free(context); // clears its copies of the key material
    if (derived != 1)
        crypto_failed();
}

void login_key(
    std::string_view key, std::string_view client_instance_id, std::string_view ts, std::span<std::uint8_t, 32> out)
{
    std::string info = "qab:login:v1:";
    info.append(ts);
    hkdf_sha256(bytes_of(key), bytes_of(client_instance_id), bytes_of(info), out);
}

std::string login_body(std::string_view key, std::string_view hwid, std::string_view device_pubkey_base64)
{
    // Sized up front so that no growth leaves an unwiped copy of the Key behind; a JSON escape is
    // at most six bytes for one input byte.
    std::string body;
    body.reserve(std::max<std::size_t>(128, 6 * (key.size() + hwid.size()) + device_pubkey_base64.size() + 128));
    body.append(R"({"apiKey":)");
    util::json::append_quoted(body, key);
    body.append(R"(,"hwid":)");
    util::json::append_quoted(body, hwid);
    body.append(R"(,"devicePubkey":)");
    util::json::append_quoted(body, device_pubkey_base64);
    body.append(R"(,"client":{"ver":)");
    util::json::append_quoted(body, kClientVersion);
    body.append(R"(,"platform":"windows","engineVer":)");
    body.append(std::to_string(ENGINE_VERSION));
    body.append("}}");
    return body;
}

} // namespace details

namespace {

using details::bytes_of;
using details::crypto_failed;

// Zeroes a fixed-size secret when the scope ends.
template<std::size_t N> struct WipedArray {
    std::array<std::uint8_t, N> bytes {};
    WipedArray() = default;
    WipedArray(WipedArray const&) = delete;
    WipedArray& operator=(WipedArray const&) = delete;
    ~WipedArray() { util::wipe_array(bytes); }
    std::uint8_t* data() { return bytes.data(); }
    std::uint8_t const* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

// Decoded base64 that is wiped when released.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() { util::wipe_bytes(bytes); }
};

std::optional<WipedBytes> decode_base64(std::optional<std::string> const& text)
{
    // An absent member counts as the empty text.
    auto decoded = util::base64_decode(text ? std::string_view(*text) : std::string_view());
    if (!decoded)
        return std::nullopt;
    WipedBytes out;
    out.bytes = std::move(*decoded);
    return out;
}

bool x25519_shared_secret(std::span<std::uint8_t const, 32> secret, std::span<std::uint8_t const> peer_public,
    std::span<std::uint8_t, 32> out)
{
    details::Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    details::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!own || !peer)
        crypto_failed();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_derive_init(context.get()) != 1
        || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
        crypto_failed();
    std::size_t length = out.size();
    // OpenSSL refuses a peer key of small order, whose shared secret would be all zeros.
    return EVP_PKEY_derive(context.get(), out.data(), &length) == 1 && length == out.size();
}

// Opens ciphertext||tag with AES-256-GCM and no additional data. False when the tag does not verify
// (OpenSSL compares it in constant time) or the input is shorter than the tag.
bool aes_256_gcm_open(std::span<std::uint8_t const, 32> key, std::span<std::uint8_t const> nonce,
    std::span<std::uint8_t const> sealed, util::SecretBuffer& plaintext)
{
    constexpr std::size_t tag_size = 16;
    if (sealed.size() < tag_size)
        return false;
    auto ciphertext = sealed.first(sealed.size() - tag_size);
    auto tag = sealed.last(tag_size);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context)
        crypto_failed();
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        crypto_failed();
    plaintext.resize(ciphertext.size() + tag_size);
    int written = 0;
    if (!ciphertext.empty()
        && EVP_DecryptUpdate(
               context.get(), plaintext.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size()))
            != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(
            context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), const_cast<std::uint8_t*>(tag.data()))
        != 1)
        crypto_failed();
    int final_written = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &final_written) != 1) {
        plaintext.clear();
        return false;
    }
    plaintext.resize(static_cast<std::size_t>(written + final_written));
    return true;
}

Result<void> sealed_backend_key(LoginData const& data, DeviceSecret const& device_secret, WipedArray<32>& backend_key)
{
    auto sealed = decode_base64(data.kBackendEnc);
    auto ephemeral = decode_base64(data.kBackendEphemeralPub);
    auto nonce = decode_base64(data.kBackendNonce);
    if (!sealed || !ephemeral || !nonce || ephemeral->bytes.size() != 32 || nonce->bytes.size() != 12)
        return fail(kLoginKeyDataInvalidText);

    WipedArray<32> shared;
    if (!x25519_shared_secret(device_secret.bytes, ephemeral->bytes, shared.bytes))
        return fail(kLoginKeyDecryptFailedText);
    WipedArray<32> kek;
    std::array<std::uint8_t, 32> const no_salt {}; // RFC 5869: HashLen zero bytes
    details::hkdf_sha256(shared.bytes, no_salt, bytes_of("qab:ecies:kek:v1"), kek.bytes);

    util::SecretBuffer plaintext;
    if (!aes_256_gcm_open(kek.bytes, nonce->bytes, sealed->bytes, plaintext))
        return fail(kLoginKeyDecryptFailedText);
    if (plaintext.size() != backend_key.size())
        return fail(kLoginKeyLengthInvalidText);
    std::copy(plaintext.data(), plaintext.data() + plaintext.size(), backend_key.bytes.begin());
    return {};
}

Result<void> plain_backend_key(LoginData const& data, WipedArray<32>& backend_key)
{
    auto decoded = decode_base64(data.kBackend);
    if (!decoded)
        return fail(kLoginKeyDataInvalidText);
    if (decoded->bytes.size() != backend_key.size())
        return fail(kLoginKeyLengthInvalidText);
    std::copy(decoded->bytes.begin(), decoded->bytes.end(), backend_key.bytes.begin());
    return {};
}

void engine_mask(WipedArray<32>& mask)
{
    WipedArray<32> constant;
    auto hex = util::hex_decode(build::ENGINE_CONSTANT_HEX);
    if (!hex || hex->size() != constant.size())
        crypto_failed(); // the build refuses anything but the hex of 32 bytes
    std::copy(hex->begin(), hex->end(), constant.bytes.begin());
    util::wipe_bytes(*hex);
    std::string info(build::ENGINE_MASK_INFO_PREFIX);
    info.append(std::to_string(ENGINE_VERSION));
    details::hkdf_sha256(constant.bytes, bytes_of(build::ENGINE_MASK_SALT), bytes_of(info), mask.bytes);
}

// Offsets of the character starts in `text`. The text is valid UTF-8 when it comes from the JSON
// reader or the secret store; a byte of an ill-formed sequence counts as one character of its own.
std::vector<std::size_t> character_starts(std::string_view text)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        auto decoded = util::decode_utf8(text.substr(at));
        at += decoded.valid ? decoded.length : 1;
    }
    return starts;
}

} // namespace

std::string_view trim_key(std::string_view key)
{
    return util::trim_white_space(key);
}

std::string mask_key(std::string_view key)
{
    auto trimmed = trim_key(key);
    auto starts = character_starts(trimmed);
    if (starts.size() <= 8)
        return "****";
    std::string masked(trimmed.substr(0, starts[4]));
    masked.append("****");
    masked.append(trimmed.substr(starts[starts.size() - 4]));
    return masked;
}

std::string owner_scope(std::string_view key)
{
    std::string input = "tolvaren:account-scope:v1:";
    input.reserve(input.size() + key.size());
    input.append(key);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(input.data()), input.size(), digest.data());
    util::wipe_string(input);
    return util::hex_encode(digest);
}

namespace {

std::optional<LoginData> read_login_data_record(util::json::Value const& value)
{
    static MemberReader<LoginData> const members[] = {
        { "sessionId", [](LoginData& d, json::Value const* v) { return read_string(v, d.sessionId); } },
        { "expireAt", [](LoginData& d, json::Value const* v) { return read_i64(v, d.expireAt); } },
        { "kBackend", [](LoginData& d, json::Value const* v) { return read_opt_string(v, d.kBackend); } },
        { "kBackendEnc", [](LoginData& d, json::Value const* v) { return read_opt_string(v, d.kBackendEnc); } },
        { "kBackendEphemeralPub",
            [](LoginData& d, json::Value const* v) { return read_opt_string(v, d.kBackendEphemeralPub); } },
        { "kBackendNonce", [](LoginData& d, json::Value const* v) { return read_opt_string(v, d.kBackendNonce); } },
        { "engineVer", [](LoginData& d, json::Value const* v) { return read_opt_int(v, d.engineVer); } },
    };
    return read_record(value, members);
}

} // namespace

std::optional<LoginData> read_login_data(util::json::Value const& data)
{
    return read_login_data_record(data);
}

Result<LoginData> read_login_envelope(HttpResponse const& response)
{
    return read_api_response<LoginData>(response, &read_login_data_record);
}

Result<SharedSession> derive_session(
    LoginData data, std::shared_ptr<DeviceSecret const> device_secret, std::string masked_key, std::string owner_scope)
{
    if (data.engineVer && *data.engineVer != ENGINE_VERSION)
        return fail(kEngineMismatchText);

    WipedArray<32> backend_key;
    if (data.kBackendEnc) {
        // The sealed form wins whenever it is present, even beside a plain key.
        TRY(sealed_backend_key(data, *device_secret, backend_key));
    } else if (data.kBackend) {
        TRY(plain_backend_key(data, backend_key));
    } else {
        return fail(kLoginKeyMissingText);
    }

    WipedArray<32> mask;
    engine_mask(mask);
    WipedArray<32> session_key;
    for (std::size_t i = 0; i < session_key.size(); ++i)
        session_key.bytes[i] = backend_key.bytes[i] ^ mask.bytes[i];

    auto session = std::make_shared<Session>();
    details::hkdf_sha256(session_key.bytes, bytes_of(data.sessionId), bytes_of("qab:sign:v1"), session->signing_key);
    session->session_id = std::move(data.sessionId);
    session->masked_key = std::move(masked_key);
    session->owner_scope = std::move(owner_scope);
    session->device_secret = std::move(device_secret);
    session->expires_at = data.expireAt;
    return SharedSession(std::move(session));
}

boost::asio::awaitable<Result<SharedSession>> login_request(std::string_view key, ApiClient const& client)
{
    // 1. The device key pair. This login's hold on the secret ends with this coroutine, on every path.
    auto device_secret = std::make_shared<DeviceSecret>();
    platform::fill_random(device_secret->bytes.data(), device_secret->bytes.size());
    auto device_public = details::x25519_public_key(device_secret->bytes);
    auto device_public_text = util::base64_encode(device_public);

    // 2. The body; it holds the Key and is wiped over its whole capacity when this coroutine ends.
    std::string body = details::login_body(key, client.client_instance_id, device_public_text);
    util::WipeOnExit wipe_body(body);

    // 3-5. Signed under a key derived from the Key; the login key lives only for the signature.
    auto stamp = new_timestamp_nonce();
    std::string signature;
    {
        WipedArray<32> login_key;
        details::login_key(key, client.client_instance_id, stamp.ts, login_key.bytes);
        CanonicalRequest canonical { "POST", "/api/auth/login", stamp.ts, stamp.nonce, body, kClientVersion };
        signature = sign_request(std::span<std::uint8_t const, 32>(login_key.bytes), canonical);
    }

    // 6-7.
    auto url = CO_TRY(api_url(client, "/api/auth/login"));
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    // One at a time into room made up front: an initializer list would leave a copy of the Key in its
    // own array, released unwiped, and a growing vector could leave one in the storage it gives up.
    request.headers.reserve(7);
    request.headers.push_back({ "Content-Type", "application/json" });
    request.headers.push_back({ "X-Qab-Key", std::string(key) });
    request.headers.push_back({ "X-Qab-Hwid", client.client_instance_id });
    request.headers.push_back({ "X-Qab-Ts", stamp.ts });
    request.headers.push_back({ "X-Qab-Nonce", stamp.nonce });
    request.headers.push_back({ "X-Qab-Sig", signature });
    request.headers.push_back({ "X-Qab-Ver", kClientVersion });
    // Moved, not copied: the transport holds the one remaining buffer with the Key for the exchange.
    request.body = std::move(body);
    auto sent = co_await send_http(*client.http, std::move(request));
    if (!sent)
        co_return fail(kLoginConnectFailedText);

    // 8.
    auto data = read_login_envelope(*sent);
    util::wipe_string(sent->body); // it may carry a plain backend key
    auto login_data = CO_TRY(std::move(data));

    // 9-10.
    auto session = derive_session(std::move(login_data), device_secret, mask_key(key), owner_scope(key));
    co_return session;
}

} // namespace tolvaren::api
