#include "api/http_client.h"
#include "util/wipe.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tolvaren::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;

namespace {

constexpr char kHttpClientBuildFailedText[] = "网络组件初始化失败";
constexpr auto as_result = net::as_tuple(net::use_awaitable);
// An idle connection older than this is closed rather than reused: servers drop idle keep-alive
// connections on their own schedule, and a request sent into a dead one would be lost.
constexpr std::chrono::seconds kIdleLifetime { 30 };
constexpr std::size_t kIdlePerOrigin = 4;
constexpr std::size_t kBodyChunkSize = 64 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Origin {
    std::string host; // without brackets for IPv6
    std::string port; // decimal
    std::string host_header; // host[:port] as the URL writes it
    bool host_is_ip { false };
};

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
    if (!equal_ignoring_case(url.scheme(), "https") || !url.has_authority() || url.encoded_host().empty())
        return std::nullopt;
    Target target;
    auto host_type = url.host_type();
    target.origin.host_is_ip = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6;
    target.origin.host
        = host_type == boost::urls::host_type::name ? ascii_lower(url.host()) : std::string(url.host_address());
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

bool is_token_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(HttpHeader const& header)
{
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        }))
        return false;
    return std::none_of(header.value.begin(), header.value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

// The system's proxy for https requests, read from the environment the way curl and most HTTP
// libraries read it: https_proxy before HTTPS_PROXY, no_proxy before NO_PROXY.
struct Proxy {
    std::string host;
    std::string port;
    std::optional<std::string> authorization; // "Basic …" from user:password in the proxy URL
    std::vector<std::string> no_proxy; // lower case, without leading dot; "*" bypasses all
};

char const* first_env(char const* lower, char const* upper)
{
    char const* value = std::getenv(lower);
    if (!value || !*value)
        value = std::getenv(upper);
    return value && *value ? value : nullptr;
}

std::string base64(std::string_view text)
{
    std::string out(4 * ((text.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<unsigned char const*>(text.data()),
        static_cast<int>(text.size()));
    return out;
}

std::optional<Proxy> read_proxy_settings()
{
    char const* setting = first_env("https_proxy", "HTTPS_PROXY");
    if (!setting)
        return std::nullopt;
    std::string text(setting);
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    // Only a plain-HTTP proxy speaking CONNECT is supported; anything else is treated as no proxy.
    if (!parsed || !equal_ignoring_case(parsed->scheme(), "http") || parsed->encoded_host().empty())
        return std::nullopt;
    Proxy proxy;
    auto host_type = parsed->host_type();
    proxy.host
        = host_type == boost::urls::host_type::name ? std::string(parsed->host()) : std::string(parsed->host_address());
    proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "1080";
    if (parsed->has_userinfo())
        proxy.authorization = "Basic " + base64(parsed->user() + ":" + parsed->password());

    if (char const* bypass = first_env("no_proxy", "NO_PROXY")) {
        std::string_view list(bypass);
        while (!list.empty()) {
            auto comma = list.find(',');
            auto entry = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
                entry.remove_prefix(1);
            while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
                entry.remove_suffix(1);
            while (!entry.empty() && entry.front() == '.')
                entry.remove_prefix(1);
            if (!entry.empty())
                proxy.no_proxy.push_back(ascii_lower(entry));
        }
    }
    return proxy;
}

// An entry matches the host itself or any name below it; "host:port" matches that port only.
bool bypasses_proxy(Proxy const& proxy, Origin const& origin)
{
    for (auto const& entry : proxy.no_proxy) {
        if (entry == "*")
            return true;
        std::string_view name = entry;
        std::string_view port;
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            name = std::string_view(entry).substr(0, colon);
            port = std::string_view(entry).substr(colon + 1);
        }
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        if (!port.empty() && port != origin.port)
            continue;
        std::string_view host = origin.host;
        if (host == name)
            return true;
        if (!origin.host_is_ip && host.size() > name.size() && host.ends_with(name)
            && host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WipedStringBody = http::basic_string_body<char, std::char_traits<char>, util::WipingAllocator<char>>;

struct Connection {
    // A strand of its own: on a multi-threaded pool the stream's timeout and its reads must not run at once.
    Connection(net::any_io_executor const& executor, ssl::context& tls)
        : stream(net::make_strand(executor), tls)
    {
    }
    TlsStream stream;
    // Answers may carry secrets (a login answer's backend key): whatever this buffer lets go of is wiped.
    beast::basic_flat_buffer<util::WipingAllocator<char>> buffer;
    std::chrono::steady_clock::time_point idle_since;
};

// True when an idle connection can carry another request: the peer has neither closed it nor sent
// anything (a TLS alert, stray bytes) while it sat in the pool.
bool still_quiet(Connection& connection)
{
    auto& socket = beast::get_lowest_layer(connection.stream).socket();
    if (!socket.is_open())
        return false;
    char probe = 0;
    auto got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle connections opened on one execution context. It lives inside that context as one of its
// services, so pooled sockets are closed when the context shuts down and can never outlive it.
class IdlePool : public net::execution_context::service {
public:
    static inline net::execution_context::id id;

    explicit IdlePool(net::execution_context& context)
        : net::execution_context::service(context)
    {
    }

    std::unique_ptr<Connection> take(std::string const& key)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_idle.find(key);
        if (found == m_idle.end())
            return nullptr;
        auto& list = found->second;
        auto now = std::chrono::steady_clock::now();
        while (!list.empty()) {
            auto connection = std::move(list.back());
            list.pop_back();
            if (now - connection->idle_since < kIdleLifetime && still_quiet(*connection))
                return connection;
        }
        return nullptr;
    }

    void put(std::string const& key, std::unique_ptr<Connection> connection)
    {
        beast::get_lowest_layer(connection->stream).expires_never();
        auto now = std::chrono::steady_clock::now();
        connection->idle_since = now;
        std::lock_guard lock(m_mutex);
        // Connections of clients that are gone, or of origins no longer asked for, age out here.
        for (auto it = m_idle.begin(); it != m_idle.end();) {
            std::erase_if(it->second, [&](auto const& c) { return now - c->idle_since >= kIdleLifetime; });
            it = it->second.empty() ? m_idle.erase(it) : std::next(it);
        }
        auto& list = m_idle[key];
        if (list.size() >= kIdlePerOrigin)
            list.erase(list.begin());
        list.push_back(std::move(connection));
    }

private:
    void shutdown() override
    {
        std::lock_guard lock(m_mutex);
        m_idle.clear();
    }

    std::mutex m_mutex;
    std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> m_idle;
};

IdlePool& idle_pool(net::any_io_executor const& executor)
{
    return net::use_service<IdlePool>(net::query(executor, net::execution::context));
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
        if (equal_ignoring_case(h.name, name))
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
    client->proxy = read_proxy_settings();
    return client;
}

HttpClientSettings const& client_settings(HttpClient const& client)
{
    return client.settings;
}

namespace {

// Opens a TLS connection to `origin`, through the proxy's CONNECT tunnel when one is given.
net::awaitable<std::unique_ptr<Connection>> open_connection(
    HttpClient& client, Origin const& origin, Proxy const* proxy, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await net::this_coro::executor;
    auto connection = std::make_unique<Connection>(executor, client.tls);
    auto& tcp = beast::get_lowest_layer(connection->stream);

    // The stream's own timeout starts with the connection; the name lookup before it is bounded by a
    // timer that cancels the resolver. The timer holds it weakly: it may fire after this frame is gone.
    auto resolver = std::make_shared<net::ip::tcp::resolver>(executor);
    net::steady_timer lookup_limit(executor);
    lookup_limit.expires_at(deadline);
    lookup_limit.async_wait([weak = std::weak_ptr(resolver)](boost::system::error_code error) {
        if (auto alive = weak.lock(); alive && !error)
            alive->cancel();
    });
    auto const& connect_host = proxy ? proxy->host : origin.host;
    auto const& connect_port = proxy ? proxy->port : origin.port;
    auto [resolve_error, endpoints] = co_await resolver->async_resolve(connect_host, connect_port, as_result);
    lookup_limit.cancel();
    if (resolve_error || std::chrono::steady_clock::now() >= deadline)
        co_return nullptr;
    tcp.expires_at(deadline);
    auto [connect_error, endpoint] = co_await tcp.async_connect(endpoints, as_result);
    if (connect_error)
        co_return nullptr;
    tcp.socket().set_option(net::ip::tcp::no_delay(true));

    if (proxy) {
        std::string authority = origin.host_is_ip && origin.host.find(':') != std::string::npos
            ? "[" + origin.host + "]:" + origin.port
            : origin.host + ":" + origin.port;
        http::request<http::empty_body> connect { http::verb::connect, authority, 11 };
        connect.set(http::field::host, authority);
        connect.set(http::field::user_agent, client.settings.user_agent);
        if (proxy->authorization)
            connect.set(http::field::proxy_authorization, *proxy->authorization);
        auto [write_error, written] = co_await http::async_write(tcp, connect, as_result);
        if (write_error)
            co_return nullptr;
        http::response_parser<http::empty_body> reply;
        reply.skip(true); // a successful CONNECT answer has no body: the tunnel starts after its head
        auto [read_error, read] = co_await http::async_read(tcp, connection->buffer, reply, as_result);
        if (read_error || reply.get().result_int() / 100 != 2 || connection->buffer.size() != 0)
            co_return nullptr;
    }

    // Beast sends no SNI and checks no host name by itself.
    auto* native = connection->stream.native_handle();
    if (!origin.host_is_ip && SSL_set_tlsext_host_name(native, origin.host.c_str()) != 1)
        co_return nullptr;
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = origin.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, origin.host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, origin.host.c_str(), origin.host.size());
    if (set != 1)
        co_return nullptr;
    auto [handshake_error] = co_await connection->stream.async_handshake(ssl::stream_base::client, as_result);
    if (handshake_error)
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

net::awaitable<Result<HttpResponse>> exchange(HttpClient& client, HttpRequest request, BodyChunkHandler* on_chunk)
{
    http::request<http::string_body> message;
    RequestWipe wipe(request, message);
    auto deadline = std::chrono::steady_clock::now() + client.settings.total_timeout;
    auto target = parse_https_url(request.url);
    if (!target || request.method.empty())
        co_return fail(kRequestFailedText);
    for (auto const& header : request.headers)
        if (!valid_header(header))
            co_return fail(kRequestFailedText);
    if (!valid_header({ "User-Agent", client.settings.user_agent }))
        co_return fail(kRequestFailedText);

    auto const& origin = target->origin;
    Proxy const* proxy = client.proxy && !bypasses_proxy(*client.proxy, origin) ? &*client.proxy : nullptr;
    std::string key = std::to_string(client.id) + "|" + origin.host + "|" + origin.port + (proxy ? "|proxy" : "");

    auto executor = co_await net::this_coro::executor;
    auto& pool = idle_pool(executor);
    auto connection = pool.take(key);
    if (!connection) {
        connection = co_await open_connection(client, origin, proxy, deadline);
        if (!connection)
            co_return fail(kRequestFailedText);
    }
    beast::get_lowest_layer(connection->stream).expires_at(deadline);

    message.version(11);
    message.method_string(request.method);
    message.target(target->path_and_query);
    message.set(http::field::host, origin.host_header);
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
    if (on_chunk && response.status >= 200 && response.status <= 299) {
        http::response_parser<http::buffer_body> parser(std::move(head));
        parser.body_limit(boost::none);
        std::vector<char> chunk(kBodyChunkSize);
        bool stopped = false;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [read_error, read]
                = co_await http::async_read(connection->stream, connection->buffer, parser, as_result);
            if (read_error && read_error != http::error::need_buffer)
                break;
            std::size_t got = chunk.size() - parser.get().body().size;
            if (got == 0)
                continue;
            bool go_on = co_await (*on_chunk)(std::string_view(chunk.data(), got));
            if (!go_on) {
                stopped = true;
                break;
            }
        }
        response.body_complete = !stopped && parser.is_done();
        keep_alive = response.body_complete && parser.get().keep_alive();
    } else if (auto declared = head.content_length(); declared && *declared > request.body_limit) {
        // Refused before a byte of it is read; the connection goes with the unread body.
        response.body_complete = false;
    } else {
        // The body grows as it arrives; each growth and the final release wipe what they let go of.
        // The parser counts a chunked or closed-delimited body against the limit as it arrives.
        http::response_parser<WipedStringBody> parser(std::move(head));
        parser.body_limit(request.body_limit);
        auto [read_error, read] = co_await http::async_read(connection->stream, connection->buffer, parser, as_result);
        response.body_complete = parser.is_done();
        response.body.assign(parser.get().body());
        keep_alive = !read_error && response.body_complete && parser.get().keep_alive();
    }

    if (keep_alive && connection->buffer.size() == 0)
        pool.put(key, std::move(connection));
    co_return response;
}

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
