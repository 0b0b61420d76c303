#include "realtime/details/websocket.h"

#include "api/details/tls_connect.h"
#include "realtime/envelope.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace tolvaren::realtime::details {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Outside the coroutines: g++ 12 destroys aggregate temporaries made inside a coroutine twice.
Frame make_frame(Frame::Kind kind, std::string data = {})
{
    Frame frame;
    frame.kind = kind;
    frame.data = std::move(data);
    return frame;
}

struct WssTarget {
    std::string host; // without brackets for IPv6
    std::string port;
    std::string host_header; // host[:port] as the URL writes it
    std::string target; // the path, "/" when empty
};

Result<WssTarget> parse_wss_url(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != "wss" || parsed->host_address().empty())
        return fail(kConnectFailedText);
    WssTarget target;
    target.host = parsed->host_address();
    target.port = parsed->has_port() ? std::string(parsed->port()) : std::string("443");
    target.host_header = std::string(parsed->encoded_host_and_port());
    target.target = std::string(parsed->encoded_path());
    if (target.target.empty())
        target.target = "/";
    return target;
}

// The system store, not the API client's built-in roots: SSL_CERT_FILE / SSL_CERT_DIR apply.
Result<std::unique_ptr<net::ssl::context>> system_store_context()
{
    auto tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    boost::system::error_code setup_error;
    tls->set_default_verify_paths(setup_error);
    if (setup_error)
        return fail(kConnectFailedText);
    tls->set_verify_mode(net::ssl::verify_peer);
    return tls;
}

} // namespace

struct WebSocket::Impl {
    Impl(net::any_io_executor executor, std::unique_ptr<net::ssl::context> context)
        : tls(std::move(context))
        , stream(executor, *tls)
    {
    }
    std::unique_ptr<net::ssl::context> tls;
    Stream stream;
    beast::flat_buffer buffer;
    // What ends the read and the close wherever they wait inside Beast, also where no socket
    // operation of theirs is pending (see close()).
    net::cancellation_signal read_cancel;
    net::cancellation_signal close_cancel;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

WebSocket::~WebSocket() = default;

net::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(net::any_io_executor strand, std::string url)
{
    auto target = CO_TRY(parse_wss_url(url));
    auto tls = CO_TRY(system_store_context());
    auto impl = std::make_unique<Impl>(strand, std::move(tls));
    auto& stream = impl->stream;

    net::ip::tcp::resolver resolver(strand);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, as_result);
    if (resolve_error)
        co_return fail(kConnectFailedText);
    // No limit of ours on the connection and the TLS handshake: see the header.
    api::details::BeforeHandshake no_delay = [&stream]() -> net::awaitable<bool> {
        // A socket that refuses the option still carries every frame, only later.
        boost::system::error_code refused;
        beast::get_lowest_layer(stream).socket().set_option(net::ip::tcp::no_delay(true), refused);
        co_return true;
    };
    bool connected = co_await api::details::connect_tls(
        stream.next_layer(), std::move(endpoints), target.host, std::nullopt, no_delay);
    if (!connected)
        co_return fail(kConnectFailedText);
    // From here on the WebSocket keeps its own timers: the role's suggested ones.
    beast::get_lowest_layer(stream).expires_never();
    stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    auto [handshake_error] = co_await stream.async_handshake(target.host_header, target.target, as_result);
    if (handshake_error)
        co_return fail(kConnectFailedText);
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

net::awaitable<Result<void>> WebSocket::write_text(std::string text)
{
    auto& stream = m_impl->stream;
    stream.text(true);
    auto [error, written] = co_await stream.async_write(net::buffer(text), as_result);
    (void)written;
    if (error)
        co_return fail(kEnvelopeWriteFailedText);
    co_return Result<void> {};
}

net::awaitable<Frame> WebSocket::read()
{
    auto& stream = m_impl->stream;
    auto& buffer = m_impl->buffer;
    auto& read_cancel = m_impl->read_cancel;
    buffer.clear();
    // The read listens to the connection's own signal, which close() emits at its bound; the
    // caller's cancellation reaches it through that signal, forwarded until the read completes (the
    // coroutine clears its slot then).
    auto caller = (co_await net::this_coro::cancellation_state).slot();
    if (caller.is_connected())
        caller.assign([&read_cancel](net::cancellation_type type) { read_cancel.emit(type); });
    auto [error, size]
        = co_await stream.async_read(buffer, net::bind_cancellation_slot(read_cancel.slot(), as_result));
    (void)size;
    // A Close frame may also surface as another error when it raced with one of our writes; the
    // stream keeps the reason it received.
    if (error == websocket::error::closed || (error && stream.reason().code != websocket::close_code::none))
        co_return make_frame(Frame::Kind::Closed);
    if (error == net::error::eof || error == net::ssl::error::stream_truncated || error == net::error::connection_reset)
        co_return make_frame(Frame::Kind::Ended);
    if (error)
        co_return make_frame(Frame::Kind::Failed);
    auto frame = make_frame(
        stream.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer.data()));
    buffer.clear();
    co_return frame;
}

net::awaitable<WebSocket::CloseEnd> WebSocket::close(std::chrono::milliseconds answer_bound)
{
    // Beast's own close, because only it knows whether its read is writing a Pong at this moment: a
    // second write beside that one on the TLS stream would be reported done while its record stayed
    // behind in OpenSSL's buffer, to be thrown away with the socket. Its close then reads on until the
    // service answers, once the read behind it has let go of its turn to read.
    //
    // That read may never let go. When it has just taken from its buffer a frame that fails the
    // connection (a reserved opcode or bit, a text that is not UTF-8, a fragmented control frame, a
    // message over the read limit), it keeps its turn to read and waits for the turn to write, to send
    // a Close frame of its own; the close keeps the turn to write, having written its frame, and waits
    // for the turn to read. Neither waits on the socket, so closing the socket wakes neither, and
    // Beast's own closing timeout only closes it again. A wait for a turn ends only when it is
    // cancelled: at the bound both are, and then the socket is closed, which ends whatever still
    // waits on it.
    auto& impl = *m_impl;
    auto executor = co_await net::this_coro::executor;
    net::steady_timer bound(executor, answer_bound);
    std::optional<boost::system::error_code> closed;
    impl.stream.async_close(websocket::close_code::none,
        net::bind_cancellation_slot(impl.close_cancel.slot(), [&closed, &bound](boost::system::error_code error) {
            closed = error;
            bound.cancel();
        }));
    if (!closed)
        co_await bound.async_wait(as_result);
    if (!closed) {
        impl.close_cancel.emit(net::cancellation_type::terminal);
        impl.read_cancel.emit(net::cancellation_type::terminal);
        abort();
        // A close that waited for a turn has ended inside the cancellation; one that was writing or
        // reading ends as the closed socket's operation completes, which it always does.
        bound.expires_at(net::steady_timer::time_point::max());
        while (!closed)
            co_await bound.async_wait(as_result);
    }
    // A close that ended by itself handed both turns back as it ended, which ends a read that waited
    // for one.
    co_return *closed ? CloseEnd::Unconfirmed : CloseEnd::Answered;
}

void WebSocket::abort()
{
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(m_impl->stream).socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

} // namespace tolvaren::realtime::details
