// The HTTPS transport under every service request: HTTP/1.1 over TLS that trusts only the roots it
// is given, one total deadline per request, idle connections kept for reuse, and the system proxy
// settings (https_proxy / no_proxy) followed through an HTTP CONNECT tunnel. No Beast or SSL type
// appears here; they live in http_client.cpp and api/details/.
#pragma once

#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::api {

// The one text of every transport failure. Callers with a text of their own (the login) replace it.
inline constexpr char kRequestFailedText[] = "服务请求失败，请稍后重试";

struct HttpClientSettings {
    std::string user_agent; // "Tolvaren-Client/0.1.4"
    std::chrono::milliseconds total_timeout; // per request: proxy, connect, TLS, sending and the whole answer
    std::string root_certificates_pem; // the only roots the client trusts (not the system store)
};

struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(HttpHeader const&, HttpHeader const&) = default;
};

// The most bytes of an answer's body collected in memory, whatever its status: far above any answer
// of the service (a list of 200 jobs with all their items is a few MiB), and far below what would
// exhaust memory. A streamed 2xx body is not collected and has no such bound here.
inline constexpr std::uint64_t kCollectedBodyLimit = 64ull * 1024 * 1024;

struct HttpRequest {
    std::string method; // sent as given: "GET", "POST"
    std::string url; // absolute https URL, already percent-encoded
    std::vector<HttpHeader> headers; // sent in this order after Host and User-Agent
    std::optional<std::string> body; // none: no body and no Content-Length on GET
    // A collected body that declares more is not read at all, one that delivers more is cut there:
    // either way it is not received whole (`body_complete` false) and its connection is not reused.
    std::uint64_t body_limit { kCollectedBodyLimit };
};

struct HttpResponse {
    unsigned status { 0 };
    std::vector<HttpHeader> headers; // as received, in order
    std::string body; // empty when the body was streamed to a handler
    // False when the status arrived but the body could not be received whole (connection lost,
    // deadline passed, a handler stopped it). Readers treat such a body as unreadable.
    bool body_complete { false };

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Opaque: the TLS context and the proxy settings live in http_client.cpp, the idle connection pool
// in api/details/idle_pool.
// Thread-safe: one client serves concurrent requests from any thread. Idle connections are kept inside
// the execution context that opened them and reused only by requests of the same client running there.
class HttpClient;

// Reads the proxy settings from the environment once, here. Fails with "网络组件初始化失败" when the
// TLS context or the roots cannot be set up.
Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientSettings settings);

// The settings the client was built with: every request it sends carries that user agent and that
// deadline.
HttpClientSettings const& client_settings(HttpClient const&);

// Sends one request and collects the whole answer. Fails with kRequestFailedText when no status was
// received: bad URL, a header name or value the HTTP layer refuses (a byte below 32 other than tab,
// or 127, in a value), proxy, connection or TLS failure (including an untrusted peer or a wrong host
// name), or the deadline passing first. There is no retry and no redirect.
boost::asio::awaitable<Result<HttpResponse>> send_http(HttpClient& client, HttpRequest request);

// Called with each piece of a 2xx body as it arrives; the piece stays valid until the handler's
// coroutine ends, and the next piece is read only then. Ending with false abandons the request.
using BodyChunkHandler = std::function<boost::asio::awaitable<bool>(std::string_view chunk)>;

// As send_http, but a 2xx body goes piece by piece to `on_chunk` instead of into memory; the body of
// any other status is collected as usual, so that its error envelope can be read.
boost::asio::awaitable<Result<HttpResponse>> send_http_streaming(
    HttpClient& client, HttpRequest request, BodyChunkHandler on_chunk);

} // namespace tolvaren::api
