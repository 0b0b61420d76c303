#include "updater/details/transfer.h"

#include "api/details/tls_connect.h"
#include "tolvaren/build_settings.h"
#include "updater/details/run_here.h"
#include "util/compiler.h"
#include "util/result.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolvaren::updater::details {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);

// Where a response body goes. `start` sees the final status and declared length; false stops.
struct BodySink {
    virtual ~BodySink() = default;
    virtual bool start(unsigned status, std::optional<std::uint64_t> total) = 0;
    virtual bool write(char const* data, std::size_t size) = 0;
};

struct Target {
    std::string host;
    std::string port;
    std::string host_header;
    std::string path;
};

std::expected<Target, TransferError> https_target(urls::url_view const& url)
{
    if (url.scheme_id() != urls::scheme::https)
        return std::unexpected(TransferError::NotHttps);
    if (!url.has_authority() || url.host().empty() || url.has_userinfo())
        return std::unexpected(TransferError::BadUrl);
    Target target;
    target.host
        = url.host_type() == urls::host_type::ipv6 ? std::string(url.encoded_host_address()) : std::string(url.host());
    target.port = url.has_port() ? std::string(url.port()) : "443";
    target.host_header = std::string(url.encoded_host_and_port());
    target.path = std::string(url.encoded_path());
    if (target.path.empty())
        target.path = "/";
    if (url.has_query())
        target.path += "?" + std::string(url.encoded_query());
    return target;
}

bool is_redirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
    unsigned status { 0 };
    std::string location; // set for a redirect
};

using api::details::Endpoints;
using Clock = std::chrono::steady_clock;

// What the lookup's thread shares with the waiting coroutine; the thread may outlive the coroutine.
// `timer` points into the coroutine's frame while the coroutine waits, and is null once it no longer
// does; both sides touch it under the mutex only.
struct PendingLookup {
    std::mutex mutex;
    std::optional<Endpoints> endpoints;
    bool answered { false };
    net::steady_timer* timer { nullptr };
};

// However the waiting frame ends, the thread must not reach into it afterwards.
class StopWaiting {
public:
    explicit StopWaiting(std::shared_ptr<PendingLookup> pending)
        : m_pending(std::move(pending))
    {
    }
    ~StopWaiting()
    {
        std::lock_guard lock(m_pending->mutex);
        m_pending->timer = nullptr;
    }
    StopWaiting(StopWaiting const&) = delete;
    StopWaiting& operator=(StopWaiting const&) = delete;

private:
    std::shared_ptr<PendingLookup> m_pending;
};

// Resolves on a detached thread of its own and wakes the waiting timer on `executor`, unless the
// waiter has gone. False when no thread can be had.
bool start_lookup_thread(
    std::string host, std::string port, std::shared_ptr<PendingLookup> pending, net::any_io_executor executor)
{
    try {
        std::thread([host = std::move(host), port = std::move(port), pending, executor] {
            net::io_context context;
            net::ip::tcp::resolver resolver(context);
            boost::system::error_code error;
            auto endpoints = resolver.resolve(host, port, error);
            std::lock_guard lock(pending->mutex);
            if (!pending->timer)
                return;
            pending->answered = true;
            if (!error)
                pending->endpoints = std::move(endpoints);
            // The timer belongs to the coroutine's executor: it is woken there, not from here.
            net::post(executor, [pending] {
                std::lock_guard lock(pending->mutex);
                if (pending->timer)
                    pending->timer->cancel();
            });
        }).detach();
    } catch (std::system_error const&) {
        return false;
    }
    return true;
}

// getaddrinfo cannot be interrupted, so the lookup runs on a thread of its own and the coroutine
// waits for it on a timer set to the connection limit: when the limit passes first, the transfer fails
// then and there, and the thread is left to finish by itself. The wait holds no thread.
net::awaitable<std::optional<Endpoints>> look_up(std::string host, std::string port, Clock::time_point until)
{
    auto executor = co_await net::this_coro::executor;
    net::steady_timer timer(executor);
    timer.expires_at(until);
    auto pending = std::make_shared<PendingLookup>();
    pending->timer = &timer;
    StopWaiting stop(pending);
    if (!start_lookup_thread(std::move(host), std::move(port), pending, executor))
        co_return std::nullopt;
    // Woken early by the answer, or at the limit.
    auto [woken] = co_await timer.async_wait(as_result);
    (void)woken;
    std::lock_guard lock(pending->mutex);
    pending->timer = nullptr;
    if (!pending->answered)
        co_return std::nullopt;
    co_return std::move(pending->endpoints);
}

using Stream = api::details::TlsStream;
using Parser = http::response_parser<http::buffer_body>;

// Sends the GET, asking for the connection to close after the answer, and reads the answer's head.
net::awaitable<std::expected<void, TransferError>> send_get_and_read_head(Stream& stream, beast::flat_buffer& buffer,
    Parser& parser, Target const& target, std::string const& accept, TransferSettings const& settings)
{
    http::request<http::empty_body> request(http::verb::get, target.path, 11);
    request.set(http::field::host, target.host_header);
    request.set(http::field::accept, accept);
    request.set(http::field::user_agent, settings.user_agent);
    request.set(http::field::connection, "close");
    auto [write_error, written] = co_await http::async_write(stream, request, as_result);
    (void)written;
    if (write_error)
        co_return std::unexpected(TransferError::Network);
    parser.body_limit(settings.size_limit);
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, as_result);
    (void)header_bytes;
    if (header_error)
        co_return std::unexpected(
            header_error == http::error::body_limit ? TransferError::TooLarge : TransferError::Network);
    co_return std::expected<void, TransferError> {};
}

// Reads the body after its head into `sink`, refusing more than the limit.
net::awaitable<std::expected<void, TransferError>> read_body(
    Stream& stream, beast::flat_buffer& buffer, Parser& parser, TransferSettings const& settings, BodySink& sink)
{
    std::vector<char> chunk(1 << 16);
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, as_result);
        (void)read_bytes;
        if (read_error == http::error::need_buffer)
            read_error = {};
        if (read_error)
            co_return std::unexpected(
                read_error == http::error::body_limit ? TransferError::TooLarge : TransferError::Network);
        auto got = chunk.size() - parser.get().body().size;
        received += got;
        if (received > settings.size_limit)
            co_return std::unexpected(TransferError::TooLarge);
        if (got > 0 && !sink.write(chunk.data(), got))
            co_return std::unexpected(TransferError::File);
    }
    co_return std::expected<void, TransferError> {};
}

// We asked for the connection to close after the response, so whatever comes after its end is more
// than the server declared: the response is refused, not cut to fit. A server that keeps the
// connection open anyway gets the connection limit to close it.
net::awaitable<std::expected<void, TransferError>> expect_nothing_after(
    Stream& stream, beast::flat_buffer const& buffer, TransferSettings const& settings, Clock::time_point deadline)
{
    if (buffer.size() > 0)
        co_return std::unexpected(TransferError::TooLarge);
    beast::get_lowest_layer(stream).expires_at(std::min(deadline, Clock::now() + settings.connect_timeout));
    char extra = 0;
    auto [after_error, after_bytes] = co_await stream.async_read_some(net::buffer(&extra, 1), as_result);
    if (!after_error && after_bytes > 0)
        co_return std::unexpected(TransferError::TooLarge);
    co_return std::expected<void, TransferError> {};
}

// A redirect's target, or the refusal of a final status or length; success starts the sink.
std::expected<Hop, TransferError> read_status(Parser const& parser, TransferSettings const& settings, BodySink& sink)
{
    Hop hop;
    hop.status = parser.get().result_int();
    if (is_redirect(hop.status)) {
        auto location = parser.get().find(http::field::location);
        if (location == parser.get().end())
            return std::unexpected(TransferError::Status);
        hop.location = std::string(location->value());
        return hop;
    }
    std::optional<std::uint64_t> total;
    if (auto length = parser.content_length())
        total = *length;
    if (total && *total > settings.size_limit)
        return std::unexpected(TransferError::TooLarge);
    if (hop.status < 200 || hop.status > 299)
        return std::unexpected(TransferError::Status);
    if (!sink.start(hop.status, total))
        return std::unexpected(TransferError::File);
    return hop;
}

// One exchange: connect (within `connect_until`), send the GET and read the answer, all before
// `deadline`.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<std::expected<Hop, TransferError>> one_hop(net::ssl::context& tls, Target target, std::string accept,
    TransferSettings const& settings, BodySink& sink, Endpoints endpoints, Clock::time_point connect_until,
    Clock::time_point deadline)
{
    auto executor = co_await net::this_coro::executor;
    Stream stream(executor, tls);
    bool connected = co_await api::details::connect_tls(stream, std::move(endpoints), target.host, connect_until);
    if (!connected)
        co_return std::unexpected(TransferError::Network);

    beast::get_lowest_layer(stream).expires_at(deadline);
    beast::flat_buffer buffer;
    Parser parser;
    auto head = co_await send_get_and_read_head(stream, buffer, parser, target, accept, settings);
    CO_TRY(std::move(head));
    auto hop = CO_TRY(read_status(parser, settings, sink));
    if (!hop.location.empty())
        co_return hop;
    auto body = co_await read_body(stream, buffer, parser, settings, sink);
    CO_TRY(std::move(body));
    auto after = co_await expect_nothing_after(stream, buffer, settings, deadline);
    CO_TRY(std::move(after));
    co_return hop;
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

// The roots the downloads trust: the given ones only, or the system store and the built-in roots.
bool trust_roots(net::ssl::context& tls, TransferSettings const& settings)
{
    boost::system::error_code tls_error;
    if (settings.trust_pem.empty()) {
        tls.set_default_verify_paths(tls_error);
        tls_error = {};
        tls.add_certificate_authority(
            net::buffer(build::BUILT_IN_ROOTS_PEM.data(), build::BUILT_IN_ROOTS_PEM.size()), tls_error);
    } else {
        tls.add_certificate_authority(net::buffer(settings.trust_pem), tls_error);
    }
    return !tls_error;
}

// Where a redirect leads, resolved against the URL that answered with it.
std::expected<urls::url, TransferError> redirect_target(urls::url const& current, std::string_view location)
{
    auto reference = urls::parse_uri_reference(location);
    if (!reference)
        return std::unexpected(TransferError::BadUrl);
    urls::url next;
    if (!urls::resolve(current, *reference, next))
        return std::unexpected(TransferError::BadUrl);
    return next;
}

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<std::expected<void, TransferError>> run_get(
    std::string url_text, std::string accept, TransferSettings settings, BodySink& sink)
{
    auto parsed = urls::parse_uri(url_text);
    if (!parsed)
        co_return std::unexpected(TransferError::BadUrl);
    urls::url current = *parsed;
    net::ssl::context tls(net::ssl::context::tls_client);
    if (!trust_roots(tls, settings))
        co_return std::unexpected(TransferError::Network);

    for (unsigned redirects = 0;; ++redirects) {
        auto target = CO_TRY(https_target(current));
        // Each exchange of a redirect chain has the whole request deadline to itself, and its
        // connection, the host lookup included, has the connection limit within that. The stream's
        // own timer holds every step of the exchange to those two times.
        auto started = Clock::now();
        auto deadline = started + settings.request_deadline;
        auto connect_until = std::min(deadline, started + settings.connect_timeout);
        auto endpoints = co_await look_up(target.host, target.port, connect_until);
        if (!endpoints)
            co_return std::unexpected(TransferError::Network);
        auto outcome = co_await one_hop(
            tls, std::move(target), accept, settings, sink, std::move(*endpoints), connect_until, deadline);
        auto hop = CO_TRY(std::move(outcome));
        if (hop.location.empty())
            co_return std::expected<void, TransferError> {};
        if (redirects >= settings.redirect_limit)
            co_return std::unexpected(TransferError::TooManyRedirects);
        current = CO_TRY(redirect_target(current, hop.location));
    }
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

struct MemorySink final : BodySink {
    bool start(unsigned status, std::optional<std::uint64_t>) override
    {
        response.status = status;
        return true;
    }
    bool write(char const* data, std::size_t size) override
    {
        response.body.append(data, size);
        return true;
    }
    MemoryResponse response;
};

struct FileSink final : BodySink {
    FileSink(std::filesystem::path const& path, TransferProgress const& progress)
        : path(path)
        , progress(progress)
    {
    }
    bool start(unsigned, std::optional<std::uint64_t> declared) override
    {
        file.reset(std::fopen(path.c_str(), "wb"));
        created = file != nullptr;
        total = declared;
        if (progress)
            progress(0, total);
        return file != nullptr;
    }
    bool write(char const* data, std::size_t size) override
    {
        if (std::fwrite(data, 1, size, file.get()) != size)
            return false;
        written += size;
        if (progress)
            progress(written, total);
        return true;
    }
    bool finish() { return file && std::fclose(file.release()) == 0; }

    std::filesystem::path path;
    TransferProgress const& progress;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file { nullptr, std::fclose };
    std::optional<std::uint64_t> total;
    std::uint64_t written { 0 };
    bool created { false };
};

} // namespace

net::awaitable<std::expected<MemoryResponse, TransferError>> fetch_to_memory_async(
    std::string url, std::string accept, TransferSettings settings)
{
    MemorySink sink;
    auto outcome = co_await run_get(std::move(url), std::move(accept), std::move(settings), sink);
    CO_TRY(std::move(outcome));
    co_return std::move(sink.response);
}

std::expected<MemoryResponse, TransferError> fetch_to_memory(
    std::string_view url, std::string_view accept, TransferSettings const& settings)
{
    return run_on_this_thread(fetch_to_memory_async(std::string(url), std::string(accept), settings));
}

std::expected<std::uint64_t, TransferError> download_to_file(std::string_view url, std::string_view accept,
    std::filesystem::path const& destination, TransferSettings const& settings, TransferProgress const& progress)
{
    FileSink sink(destination, progress);
    auto outcome = run_on_this_thread(run_get(std::string(url), std::string(accept), settings, sink));
    if (outcome && !sink.finish())
        outcome = std::unexpected(TransferError::File);
    if (!outcome) {
        // Nothing of a refused or broken body is kept.
        sink.file.reset();
        std::error_code ignored;
        if (sink.created)
            std::filesystem::remove(destination, ignored);
        return std::unexpected(outcome.error());
    }
    return sink.written;
}

} // namespace tolvaren::updater::details
