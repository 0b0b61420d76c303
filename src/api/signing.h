// Signed service requests: the canonical string and its HMAC-SHA256 signature, the request URL, the
// X-Qab- headers, and the ordinary send-and-read of a signed request. The login signs with its own
// key through the same canonical form, so new_timestamp_nonce, sign_request and api_url are public.
#pragma once

#include "api/api_client.h"
#include "api/http_client.h"
#include "api/session.h"
#include "util/json.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::api {

inline constexpr char kRequestPathInvalidText[] = "服务请求路径无效";
inline constexpr char kRequestBuildFailedText[] = "服务请求生成失败";

struct TimestampNonce {
    std::string ts; // whole Unix seconds in decimal
    std::string nonce; // 16 random bytes as 32 lower-case hex digits
};

// A fresh pair for every request.
TimestampNonce new_timestamp_nonce();

// The six signed items. Views: the caller keeps the texts alive for the call.
struct CanonicalRequest {
    std::string_view method;
    std::string_view path; // as the caller gave it, before any percent-encoding
    std::string_view ts;
    std::string_view nonce;
    std::string_view body; // the exact bytes sent; empty without a body
    std::string_view version { kClientVersion };
};

// Method in ASCII upper case, path, ts, nonce, lower-case hex SHA-256 of the body, version; joined
// by single line feeds, none after the last.
std::string signing_string(CanonicalRequest const& request);

// Lower-case hex HMAC-SHA256 of the signing string: 64 characters.
std::string sign_request(std::span<std::uint8_t const, 32> key, CanonicalRequest const& request);

// The base URL with its path replaced by `path`, percent-encoded by the URL standard's path rules.
// "服务请求路径无效" for an empty path or one not beginning with "/".
Result<std::string> api_url(ApiClient const& client, std::string_view path);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Borrowed for one call; the client and session must outlive it.
struct ApiRequest {
    ApiClient const& client;
    Session const& session;
    std::string method;
    std::string path; // begins with "/", holds no "?"; signed as it is
    std::optional<QueryPairs> query; // appended to the URL in this order; not signed
    std::optional<util::json::Value> body; // sent as compact JSON with keys in ascending byte order
    std::vector<HttpHeader> extra_headers; // set last, each replacing a header of the same name
};

// Checks the path, serialises the body once, signs, and lays out the URL and headers. Fails with
// "服务请求路径无效" or "服务请求生成失败"; nothing is sent either way.
Result<HttpRequest> build_signed_request(ApiRequest const& request);

// Builds, sends and reads the answer: the envelope's `data`, or the user message. A failure before a
// status arrives gives "服务请求失败，请稍后重试". No retry.
boost::asio::awaitable<Result<util::json::Value>> send_api_request(ApiRequest request);

// GET "/api/collection-jobs/" followed by the job id unchanged: the service's job detail.
boost::asio::awaitable<Result<util::json::Value>> fetch_job_detail(
    ApiClient const& client, Session const& session, std::string job_id);

} // namespace tolvaren::api
