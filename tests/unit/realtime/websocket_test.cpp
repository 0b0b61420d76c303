// The realtime WebSocket against a WebSocket server of Beast's over real TLS on loopback
// (support/websocket_server.h), which writes exactly the bytes a case needs and reports every frame
// it receives: the Close frame reaches the service even while the read is writing a Pong, a close
// ends within its bound and ends the read with it whatever frame that read has just met, and small
// frames leave without waiting for the peer's acknowledgement of earlier ones.
#include "realtime/details/websocket.h"

#include "support/service.h"
#include "support/websocket_server.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvaren::testing {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using realtime::details::Frame;
using realtime::details::WebSocket;

class RealtimeWebSocket : public ::testing::Test {
protected:
    void SetUp() override { trust_development_ca(); }
    LoopbackWebSocketServer m_server;
};

// Far above every bound a case gives its close: only a case that hangs meets it.
constexpr auto kWatchdog = 30s;

// Runs one case on an io_context of its own until it ends; nullopt when it has not ended within
// `watchdog`. What a hung case leaves behind is destroyed with its context, which closes its sockets,
// so that the server's side of it ends too.
template<typename T> std::optional<T> run_or_give_up(net::awaitable<T> body, std::chrono::seconds watchdog)
{
    net::io_context context;
    auto ended = net::co_spawn(context, std::move(body), net::use_future);
    auto const deadline = std::chrono::steady_clock::now() + watchdog;
    while (ended.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline
        && context.run_one_until(deadline) > 0) {
    }
    if (ended.wait_for(0s) != std::future_status::ready)
        return std::nullopt;
    return ended.get();
}

// Where the read behind the first frame begins: at once, or at the executor's next turn, as the
// connection's frame producer does once the loop has taken the frame before (the taking rings the
// producer's doorbell, which posts its wake-up).
enum class NextRead { AtOnce, Posted };

// Reads until the connection ends, as the connection's frame producer does; then sets `done`.
net::awaitable<void> read_to_the_end(WebSocket& socket, NextRead start, bool& done)
{
    auto executor = co_await net::this_coro::executor;
    if (start == NextRead::Posted)
        co_await net::post(executor, net::use_awaitable);
    for (;;) {
        auto frame = co_await socket.read();
        if (frame.ends_connection())
            break;
    }
    done = true;
}

// How the client side of one case went.
struct ClientSide {
    bool connected { false };
    std::string first_frame;
    std::optional<WebSocket::CloseEnd> closed;
};

// Reads the first frame, starts the next read as `start` says, lets `turns` turns of the executor
// pass, then closes, allowing the service `bound` to answer. Lets go once the read has ended as well,
// which nothing but the close ends.
net::awaitable<ClientSide> read_then_close(
    std::string url, NextRead start, int turns, std::chrono::milliseconds bound)
{
    ClientSide side;
    auto executor = co_await net::this_coro::executor;
    auto connected = co_await WebSocket::connect(executor, std::move(url));
    if (!connected)
        co_return side;
    side.connected = true;
    auto& socket = **connected;
    auto first = co_await socket.read();
    side.first_frame = first.kind == Frame::Kind::Text ? "text:" + first.data : "other";
    bool reader_done = false;
    net::co_spawn(executor, read_to_the_end(socket, start, reader_done), net::detached);
    for (int turn = 0; turn < turns; ++turn)
        co_await net::post(executor, net::use_awaitable);
    side.closed = co_await socket.close(bound);
    while (!reader_done)
        co_await net::post(executor, net::use_awaitable);
    socket.abort();
    co_return side;
}

// The service's text and its Ping arrive in one TLS record: the read that hands over the text leaves
// the Ping in its buffer, and the next read answers it with a Pong while the attempt, having read the
// text, closes. The close is asked for at each of the first ten turns of the executor after that
// read began, so that it falls before, during and after the Pong's write.
TEST_F(RealtimeWebSocket, TheCloseFrameReachesTheServiceWhileAPongIsBeingWritten)
{
    for (int turns = 0; turns < 10; ++turns) {
        SCOPED_TRACE(::testing::Message() << "close after " << turns << " turns");
        auto received = m_server.serve_one(server_frame(0x1, "hello") + server_frame(0x9, "p"));
        auto side = run_or_give_up(read_then_close(m_server.url(), NextRead::AtOnce, turns, 10s), kWatchdog);
        ASSERT_TRUE(side) << "the close or the read behind it never ended";
        ASSERT_TRUE(side->connected);
        EXPECT_EQ(side->first_frame, "text:hello");
        ASSERT_EQ(received.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(received.get().frames, (std::vector<std::string> { "pong:p", "close" }));
        EXPECT_EQ(side->closed, WebSocket::CloseEnd::Answered);
    }
}

// Behind the service's text, in the same TLS record, a frame that fails the connection: the read that
// follows the text finds it in its buffer at once. That read is posted, as the frame producer's is,
// and the close is asked for at each of the first few turns of the executor after the post. At the
// first, the close writes its frame before the read has run; the read then meets the frame and
// waits for its turn to write its own Close frame while the close waits for its turn to read, neither
// of them on the socket. At the later turns the read fails the connection first, and the close has
// nothing left to write. The server never
// answers, so only the bound can end the close: whichever way, close() returns, and the read ends
// with it. The service sees one Close frame: the client's own, or the one with which Beast failed the
// connection, never both (a Close frame is the last frame an endpoint sends).
TEST_F(RealtimeWebSocket, CloseEndsWithinItsBoundAndEndsTheReadWhateverBrokenFrameTheReadHasMet)
{
    struct Row {
        std::string_view name;
        std::string frame;
        unsigned fails_with; // the code of the Close frame with which Beast fails the connection
    };
    Row const rows[] = {
        { "reserved data opcode", server_frame_with_first_byte(0x83, "x"), 1002 },
        { "reserved control opcode", server_frame_with_first_byte(0x8b, "x"), 1002 },
        { "RSV1 set without an extension that uses it", server_frame_with_first_byte(0xc1, "x"), 1002 },
        { "RSV2 set", server_frame_with_first_byte(0xa1, "x"), 1002 },
        { "RSV3 set", server_frame_with_first_byte(0x91, "x"), 1002 },
        { "text that is not UTF-8", server_frame(0x1, "\xff\xfe"), 1007 },
        { "Ping without FIN", server_frame_with_first_byte(0x09, "p"), 1002 },
        { "message over the read limit", server_frame_head(0x82, std::uint64_t(1) << 30), 1009 },
    };
    constexpr auto bound = 100ms;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        int client_close_first = 0;
        for (int turns = 0; turns < 5; ++turns) {
            SCOPED_TRACE(::testing::Message() << "close after " << turns << " turns");
            auto received = m_server.serve_without_answering(server_frame(0x1, "hello") + row.frame);
            auto side = run_or_give_up(read_then_close(m_server.url(), NextRead::Posted, turns, bound), kWatchdog);
            ASSERT_TRUE(side) << "the close or the read behind it never ended";
            ASSERT_TRUE(side->connected);
            EXPECT_EQ(side->first_frame, "text:hello");
            EXPECT_EQ(side->closed, WebSocket::CloseEnd::Unconfirmed);
            ASSERT_EQ(received.wait_for(15s), std::future_status::ready);
            auto const frames = received.get().frames;
            std::vector<std::string> const clients_own { "close" };
            std::vector<std::string> const failing { "close:" + std::to_string(row.fails_with) };
            EXPECT_TRUE(frames == clients_own || frames == failing) << ::testing::PrintToString(frames);
            client_close_first += frames == clients_own;
        }
        // Otherwise the table would not have met the order in which the two wait for each other.
        EXPECT_GE(client_close_first, 1) << "the client's Close frame never left before the read met the frame";
    }
}

// Reads once in a coroutine of its own from a server that sends nothing, and cancels that coroutine:
// the frame the read gave.
net::awaitable<std::optional<Frame>> read_until_cancelled(std::string url)
{
    auto executor = co_await net::this_coro::executor;
    auto connected = co_await WebSocket::connect(executor, std::move(url));
    if (!connected)
        co_return std::nullopt;
    auto& socket = **connected;
    std::optional<Frame> read;
    net::cancellation_signal cancel;
    auto read_once = [&socket, &read]() -> net::awaitable<void> { read = co_await socket.read(); };
    net::co_spawn(executor, read_once(), net::bind_cancellation_slot(cancel.slot(), net::detached));
    co_await net::post(executor, net::use_awaitable);
    cancel.emit(net::cancellation_type::terminal);
    while (!read)
        co_await net::post(executor, net::use_awaitable);
    socket.abort();
    co_return read;
}

// The read listens to a signal of the connection's own, which the close emits at its bound; the
// caller's cancellation still reaches it, as the frame producer's stop relies on.
TEST_F(RealtimeWebSocket, AReadEndsWhenItsCoroutineIsCancelled)
{
    auto received = m_server.serve_without_answering("");
    auto read = run_or_give_up(read_until_cancelled(m_server.url()), kWatchdog);
    ASSERT_TRUE(read) << "the cancelled read never ended";
    ASSERT_TRUE(*read) << "no connection";
    EXPECT_EQ((*read)->kind, Frame::Kind::Failed);
    EXPECT_EQ(received.wait_for(15s), std::future_status::ready);
}

// TCP_NODELAY of the client's socket of its connection to `port`.
std::optional<int> no_delay_of_socket_to(std::uint16_t port)
{
    int const fd = client_socket_to(port);
    int value = -1;
    socklen_t size = sizeof value;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0)
        return std::nullopt;
    return value;
}

net::awaitable<std::optional<int>> connect_and_read_no_delay(std::string url, std::uint16_t port)
{
    auto executor = co_await net::this_coro::executor;
    auto connected = co_await WebSocket::connect(executor, std::move(url));
    if (!connected)
        co_return std::nullopt;
    auto value = no_delay_of_socket_to(port);
    (*connected)->abort();
    co_return value;
}

// Acknowledgements leave one after the other: without TCP_NODELAY each one behind the first would wait
// for the service's delayed ACK of it.
TEST_F(RealtimeWebSocket, SmallFramesLeaveWithoutWaitingForThePeersAcknowledgement)
{
    auto received = m_server.serve_one("");
    auto no_delay = run_awaitable(connect_and_read_no_delay(m_server.url(), m_server.port()));
    ASSERT_TRUE(no_delay.has_value()) << "no connection to the server found";
    EXPECT_NE(*no_delay, 0);
    EXPECT_EQ(received.wait_for(15s), std::future_status::ready);
}

} // namespace
} // namespace tolvaren::testing
