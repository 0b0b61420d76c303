#include "api/http_client.h"

#include "api/details/idle_pool.h"
#include "api/details/proxy.h"
#include "api/details/tls_connect.h"
#include "util/ascii.h"
#include "util/wipe.h"
#include "util/compiler.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>

namespace tolvaren::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;

namespace {

constexpr char kHttpClientBuildFailedText[] = "网络组件初始化失败";
constexpr auto as_result = net::as_tuple(net::use_awaitable);
constexpr std::size_t kBodyChunkSize = 64 * 1024;

using details::Connection;
using details::Origin;
using details::Proxy;
using WipedStringBody = http::basic_string_body<char, std::char_traits<char>, util::WipingAllocator<char>>;

struct Target {
    Origin origin;
    std::string path_and_query;
};

std::optional<Target> parse_https_url(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return std::nullopt;
    auto const& url = *parsed;
    if (!util::ascii_iequals(url.scheme(), "https") || !url.has_authority() || url.encoded_host().empty())
        return std::nullopt;
    Target target;
    auto host_type = url.host_type();
    target.origin.host_is_ip = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6;
    target.origin.host = host_type == boost::urls::host_type::name ? util::ascii_lowercased(url.host())
                                                                   : std::string(url.host_address());
    if (host_type == boost::urls::host_type::ipvfuture)
        return std::nullopt;
    target.origin.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
    target.origin.host_header = std::string(url.encoded_host_and_port());
    target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) {
        target.path_and_query.push_back('?');
        target.path_and_query.append(url.encoded_query());
    }
    return target;
}

bool valid_header(HttpHeader const& header)
{
    return util::is_http_token(header.name) && util::is_http_field_value(header.value);
}

std::atomic<std::uint64_t> g_next_client_id { 1 };

} // namespace

class HttpClient {
public:
    explicit HttpClient(HttpClientSettings s)
        : settings(std::move(s))
    {
    }

    // Part of every pool key: a connection verified against one client's roots is never handed to
    // another client, even one that later occupies the same address.
    std::uint64_t const id { g_next_client_id.fetch_add(1) };
    HttpClientSettings settings;
    ssl::context tls { ssl::context::tls_client };
    std::optional<Proxy> proxy;
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (auto const& h : headers)
        if (util::ascii_iequals(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientSettings settings)
{
    auto client = std::make_shared<HttpClient>(std::move(settings));
    auto* context = client->tls.native_handle();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return fail(kHttpClientBuildFailedText);
    // Only the given roots: a store of our own, never OpenSSL's default paths.
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return fail(kHttpClientBuildFailedText);
    SSL_CTX_set_cert_store(context, store);
    auto const& pem = client->settings.root_certificates_pem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return fail(kHttpClientBuildFailedText);
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, certificate) == 1)
            ++added;
        X509_free(certificate);
    }
    BIO_free(bio);
    if (added == 0)
        return fail(kHttpClientBuildFailedText);
    client->tls.set_verify_mode(ssl::verify_peer);
    client->proxy = details::read_proxy_settings();
    return client;
}

HttpClientSettings const& client_settings(HttpClient const& client)
{
    return client.settings;
}

namespace {

// The addresses of `host`, or nullopt when the lookup fails or `deadline` passes first. The stream's
// own timeout starts with the connection; the lookup before it is bounded by a timer that cancels the
// resolver. The timer holds it weakly: it may fire after this frame is gone.
net::awaitable<std::optional<details::Endpoints>> resolve_before(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await net::this_coro::executor;
    auto resolver = std::make_shared<net::ip::tcp::resolver>(executor);
    net::steady_timer lookup_limit(executor);
    lookup_limit.expires_at(deadline);
    lookup_limit.async_wait([weak = std::weak_ptr(resolver)](boost::system::error_code error) {
        if (auto alive = weak.lock(); alive && !error)
            alive->cancel();
    });
    auto [resolve_error, endpoints] = co_await resolver->async_resolve(host, port, as_result);
    lookup_limit.cancel();
    if (resolve_error || std::chrono::steady_clock::now() >= deadline)
        co_return std::nullopt;
    co_return endpoints;
}

// Opens a TLS connection to `origin`, through the proxy's CONNECT tunnel when one is given. Null on
// any failure.
net::awaitable<std::unique_ptr<Connection>> open_connection(
    HttpClient& client, Origin const& origin, Proxy const* proxy, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await net::this_coro::executor;
    auto connection = std::make_unique<Connection>(executor, client.tls);
    auto endpoints
        = co_await resolve_before(proxy ? proxy->host : origin.host, proxy ? proxy->port : origin.port, deadline);
    if (!endpoints)
        co_return nullptr;
    details::BeforeHandshake before_handshake = [&]() -> net::awaitable<bool> {
        beast::get_lowest_layer(connection->stream).socket().set_option(net::ip::tcp::no_delay(true));
        if (!proxy)
            co_return true;
        auto tunnelled = co_await details::open_tunnel(*connection, *proxy, origin, client.settings.user_agent);
        co_return tunnelled;
    };
    bool connected = co_await details::connect_tls(
        connection->stream, std::move(*endpoints), origin.host, deadline, before_handshake);
    if (!connected)
        co_return nullptr;
    co_return connection;
}

// Request texts may carry secrets (the login's Key and its signature material): every copy the
// exchange holds is wiped when it ends, however it ends. A class, not an aggregate: g++ 12 mishandles
// aggregates that a coroutine brace-initialises.
class RequestWipe {
public:
    RequestWipe(HttpRequest& request, http::request<http::string_body>& message)
        : m_request(request)
        , m_message(message)
    {
    }
    ~RequestWipe()
    {
        for (auto& header : m_request.headers)
            util::wipe_string(header.value);
        if (m_request.body)
            util::wipe_string(*m_request.body);
        util::wipe_string(m_message.body());
        for (auto const& field : m_message) {
            auto value = field.value();
            OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
        }
    }

private:
    HttpRequest& m_request;
    http::request<http::string_body>& m_message;
};

// The whole request, head and body, laid out in one buffer of our own that is wiped when it goes.
// Written as that one piece, it reaches the TLS layer as it is: a request written in several pieces
// would be copied into the TLS stream's write-coalescing buffer, which is neither wiped nor freed
// before the connection itself ends. Nullopt when the request cannot be serialised.
std::optional<util::SecretBuffer> serialize_request(http::request<http::string_body>& message)
{
    std::size_t estimate = 64 + message.target().size() + message.body().size();
    for (auto const& field : message)
        estimate += field.name_string().size() + field.value().size() + 4;
    util::SecretBuffer wire(estimate);
    http::serializer<true, http::string_body> serializer(message);
    boost::system::error_code error;
    while (!error && !serializer.is_done()) {
        serializer.next(error, [&](boost::system::error_code&, auto const& buffers) {
            std::size_t taken = 0;
            for (auto const piece : beast::buffers_range_ref(buffers)) {
                wire.append(std::string_view(static_cast<char const*>(piece.data()), piece.size()));
                taken += piece.size();
            }
            serializer.consume(taken);
        });
    }
    if (error)
        return std::nullopt;
    return wire;
}

// The URL's target, or nullopt when the URL, the method or a header (the user agent included) cannot
// be sent.
std::optional<Target> checked_target(HttpClient const& client, HttpRequest const& request)
{
    auto target = parse_https_url(request.url);
    if (!target || request.method.empty())
        return std::nullopt;
    for (auto const& header : request.headers)
        if (!valid_header(header))
            return std::nullopt;
    if (!util::is_http_field_value(client.settings.user_agent))
        return std::nullopt;
    return target;
}

// Host and User-Agent first, then the request's headers in order; the body moves into the message.
// A body-less request other than GET and HEAD declares a length of 0.
void build_message(
    HttpClient const& client, HttpRequest& request, Target const& target, http::request<http::string_body>& message)
{
    message.version(11);
    message.method_string(request.method);
    message.target(target.path_and_query);
    message.set(http::field::host, target.origin.host_header);
    message.set(http::field::user_agent, client.settings.user_agent);
    for (auto const& header : request.headers)
        message.insert(header.name, header.value);
    if (request.body) {
        message.body() = std::move(*request.body);
        message.prepare_payload();
    } else if (request.method != "GET" && request.method != "HEAD") {
        message.content_length(0);
    }
    message.keep_alive(true);
}

// Hands each piece of a 2xx body to `on_chunk` as it arrives. Gives whether the connection can carry
// another request.
net::awaitable<bool> read_streamed_body(Connection& connection, http::response_parser<http::empty_body>& head,
    BodyChunkHandler& on_chunk, HttpResponse& response)
{
    http::response_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(boost::none);
    std::vector<char> chunk(kBodyChunkSize);
    bool stopped = false;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [read_error, read] = co_await http::async_read(connection.stream, connection.buffer, parser, as_result);
        (void)read;
        if (read_error && read_error != http::error::need_buffer)
            break;
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got == 0)
            continue;
        bool go_on = co_await on_chunk(std::string_view(chunk.data(), got));
        if (!go_on) {
            stopped = true;
            break;
        }
    }
    response.body_complete = !stopped && parser.is_done();
    co_return response.body_complete&& parser.get().keep_alive();
}

// Collects the body into `response.body`, up to `body_limit` bytes. Gives whether the connection can
// carry another request.
net::awaitable<bool> read_whole_body(Connection& connection, http::response_parser<http::empty_body>& head,
    std::uint64_t body_limit, HttpResponse& response)
{
    if (auto declared = head.content_length(); declared && *declared > body_limit) {
        // Refused before a byte of it is read; the connection goes with the unread body.
        response.body_complete = false;
        co_return false;
    }
    // The body grows as it arrives; each growth and the final release wipe what they let go of.
    // The parser counts a chunked or closed-delimited body against the limit as it arrives.
    http::response_parser<WipedStringBody> parser(std::move(head));
    parser.body_limit(body_limit);
    auto [read_error, read] = co_await http::async_read(connection.stream, connection.buffer, parser, as_result);
    (void)read;
    response.body_complete = parser.is_done();
    response.body.assign(parser.get().body());
    co_return !read_error && response.body_complete && parser.get().keep_alive();
}

// Sends the request on a pooled or a new connection and reads the answer's head, then its body
// streamed (a 2xx with a handler) or whole. A connection whose answer was read whole and that the
// server keeps open goes back to the pool.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<HttpResponse>> exchange(HttpClient& client, HttpRequest request, BodyChunkHandler* on_chunk)
{
    http::request<http::string_body> message;
    RequestWipe wipe(request, message);
    auto deadline = std::chrono::steady_clock::now() + client.settings.total_timeout;
    auto target = checked_target(client, request);
    if (!target)
        co_return fail(kRequestFailedText);

    auto const& origin = target->origin;
    Proxy const* proxy = client.proxy && !details::bypasses_proxy(*client.proxy, origin) ? &*client.proxy : nullptr;
    std::string key = std::to_string(client.id) + "|" + origin.host + "|" + origin.port + (proxy ? "|proxy" : "");

    auto executor = co_await net::this_coro::executor;
    auto& pool = details::idle_pool(executor);
    auto connection = pool.take(key);
    if (!connection) {
        connection = co_await open_connection(client, origin, proxy, deadline);
        if (!connection)
            co_return fail(kRequestFailedText);
    }
    beast::get_lowest_layer(connection->stream).expires_at(deadline);

    build_message(client, request, *target, message);
    auto wire = serialize_request(message);
    if (!wire)
        co_return fail(kRequestFailedText);
    auto [write_error, written]
        = co_await net::async_write(connection->stream, net::buffer(wire->data(), wire->size()), as_result);
    if (write_error)
        co_return fail(kRequestFailedText);

    // Beast reads at most the buffer's free capacity at a time (at least 512 bytes): a roomy buffer
    // keeps large bodies from being read a few hundred bytes per TLS read.
    connection->buffer.reserve(kBodyChunkSize);
    http::response_parser<http::empty_body> head;
    head.body_limit(boost::none);
    auto [head_error, head_read]
        = co_await http::async_read_header(connection->stream, connection->buffer, head, as_result);
    if (head_error)
        co_return fail(kRequestFailedText);

    HttpResponse response;
    response.status = head.get().result_int();
    for (auto const& field : head.get())
        response.headers.push_back({ std::string(field.name_string()), std::string(field.value()) });
    bool keep_alive = false;
    if (on_chunk && response.status >= 200 && response.status <= 299)
        keep_alive = co_await read_streamed_body(*connection, head, *on_chunk, response);
    else
        keep_alive = co_await read_whole_body(*connection, head, request.body_limit, response);
    if (keep_alive && connection->buffer.size() == 0)
        pool.put(key, std::move(connection));
    co_return response;
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace

net::awaitable<Result<HttpResponse>> send_http(HttpClient& client, HttpRequest request)
{
    auto result = co_await exchange(client, std::move(request), nullptr);
    co_return result;
}

net::awaitable<Result<HttpResponse>> send_http_streaming(
    HttpClient& client, HttpRequest request, BodyChunkHandler on_chunk)
{
    auto result = co_await exchange(client, std::move(request), &on_chunk);
    co_return result;
}

} // namespace tolvaren::api
