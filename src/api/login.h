// Signing in with the account Key: the login request (a fresh device key pair, a body signed with a
// key derived from the Key itself), the LoginData of the login and refresh answers, and
// derive_session, which recovers the backend key (plain, or sealed to the device key), removes the
// engine mask and derives the session's signing key. Also the two texts kept instead of the Key: the
// masked Key and the owner scope.
#pragma once

#include "api/api_client.h"
#include "api/http_client.h"
#include "api/session.h"
#include "util/json.h"
#include "util/result.h"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::api {

inline constexpr std::int64_t ENGINE_VERSION = 1;
inline constexpr std::size_t MAX_KEY_BYTES = 512;

inline constexpr char kLoginBuildFailedText[] = "登录请求生成失败";
inline constexpr char kLoginConnectFailedText[] = "无法连接服务，请检查网络";
inline constexpr char kEngineMismatchText[] = "客户端引擎版本不匹配，请更新客户端";
inline constexpr char kLoginKeyDataInvalidText[] = "登录密钥数据无效";
inline constexpr char kLoginKeyDecryptFailedText[] = "登录密钥解密失败";
inline constexpr char kLoginKeyLengthInvalidText[] = "登录密钥长度无效";
inline constexpr char kLoginKeyMissingText[] = "登录响应缺少会话密钥";

// The data of the login and refresh answers. Null counts as absent. The kBackend* texts are key
// material: derive_session wipes them.
struct LoginData {
    std::string sessionId;
    std::int64_t expireAt { 0 };
    std::optional<std::string> kBackend;
    std::optional<std::string> kBackendEnc;
    std::optional<std::string> kBackendEphemeralPub;
    std::optional<std::string> kBackendNonce;
    std::optional<std::uint32_t> engineVer;

    LoginData() = default;
    LoginData(LoginData&&) noexcept = default;
    LoginData& operator=(LoginData&&) noexcept = default;
    ~LoginData();
};

// The LoginData record by the service's reading rules; nullopt makes the answer unreadable.
std::optional<LoginData> read_login_data(util::json::Value const& data);

// The answer of a login or refresh request: LoginData, or the envelope's user message.
Result<LoginData> read_login_envelope(HttpResponse const& response);

// Builds the Session. Consumes the LoginData (its session id moves into the Session), the masked Key
// and the owner scope. Synchronous and pure; every intermediate secret is wiped on every path.
Result<SharedSession> derive_session(
    LoginData data, std::shared_ptr<DeviceSecret const> device_secret, std::string masked_key, std::string owner_scope);

// Sends the login for a Key of 1 to 512 bytes and derives the Session. Changes no shared state.
boost::asio::awaitable<Result<SharedSession>> login_request(std::string_view key, ApiClient const& client);

// The Key with every leading and trailing character of the Unicode White_Space property removed.
std::string_view trim_key(std::string_view key);
// First 4 characters, "****", last 4 (counted in Unicode scalar values, after trimming); "****" alone
// for 8 characters or fewer.
std::string mask_key(std::string_view key);
// Lower-case hex SHA-256 of "tolvaren:account-scope:v1:" followed by the Key.
std::string owner_scope(std::string_view key);

namespace details {

// The pieces of the derivation, exposed for their tests.
std::array<std::uint8_t, 32> x25519_public_key(std::span<std::uint8_t const, 32> secret);
// HKDF-SHA256 (RFC 5869) with a 32-byte output.
void hkdf_sha256(std::span<std::uint8_t const> ikm, std::span<std::uint8_t const> salt,
    std::span<std::uint8_t const> info, std::span<std::uint8_t, 32> out);
// Written into the caller's buffer, so that no temporary copy of the key is left on the stack.
void login_key(
    std::string_view key, std::string_view client_instance_id, std::string_view ts, std::span<std::uint8_t, 32> out);
// The login body in its fixed member order. It holds the Key: the caller wipes it.
std::string login_body(std::string_view key, std::string_view hwid, std::string_view device_pubkey_base64);

} // namespace details

} // namespace tolvaren::api
