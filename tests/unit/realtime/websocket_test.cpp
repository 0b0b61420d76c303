// The realtime WebSocket against a WebSocket server of Beast's over real TLS on loopback
// (support/websocket_server.h), which writes exactly the bytes a case needs and reports every frame
// it receives: the Close frame reaches the service even while the read is writing a Pong, and small
// frames leave without waiting for the peer's acknowledgement of earlier ones.
#include "realtime/details/websocket.h"

#include "support/service.h"
#include "support/websocket_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Reads until the connection ends, as the connection's frame producer does; then sets `done`.
net::awaitable<void> read_to_the_end(WebSocket& socket, bool& done)
{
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

// Reads the first frame, starts the next read as the frame producer does at once, lets `turns` turns
// of the executor pass, then closes (allowing the service ten seconds to answer) and lets go.
net::awaitable<ClientSide> read_then_close(std::string url, int turns)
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
    net::co_spawn(executor, read_to_the_end(socket, reader_done), net::detached);
    for (int turn = 0; turn < turns; ++turn)
        co_await net::post(executor, net::use_awaitable);
    side.closed = co_await socket.close(10s);
    socket.abort();
    while (!reader_done)
        co_await net::post(executor, net::use_awaitable);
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
        auto side = run_awaitable(read_then_close(m_server.url(), turns));
        ASSERT_TRUE(side.connected);
        EXPECT_EQ(side.first_frame, "text:hello");
        ASSERT_EQ(received.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(received.get().frames, (std::vector<std::string> { "pong:p", "close" }));
        EXPECT_EQ(side.closed, WebSocket::CloseEnd::Answered);
    }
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
