// The realtime WebSocket against a WebSocket server of Beast's over real TLS on loopback, which writes
// exactly the bytes a case needs and reports every frame it receives: the Close frame reaches the
// service even while the read is writing a Pong, and small frames leave without waiting for the
// peer's acknowledgement of earlier ones.
#include "realtime/details/websocket.h"

#include "support/service.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using realtime::details::Frame;
using realtime::details::WebSocket;

constexpr auto as_result = net::as_tuple(net::use_awaitable);

std::string read_text_file(std::string const& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Issued {
    std::string certificate_pem;
    std::string key_pem;
};

// A certificate for 127.0.0.1 from the development CA, which the client trusts through SSL_CERT_FILE
// as it trusts the stand-in service. Empty on failure.
Issued issue_loopback_certificate()
{
    auto const ca_dir = std::string(TOLVAREN_DEV_CA_DIR);
    auto const ca_pem = read_text_file(ca_dir + "/ca.pem");
    auto const ca_key_pem = read_text_file(ca_dir + "/ca.key");
    std::unique_ptr<BIO, decltype(&BIO_free)> ca_bio(BIO_new_mem_buf(ca_pem.data(), int(ca_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(ca_key_pem.data(), int(ca_key_pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!ca || !ca_key || !key || !certificate)
        return {};
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()),
        long(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
        reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca.get()));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, ca.get(), certificate.get(), nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> names(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1"), X509_EXTENSION_free);
    if (!names || !X509_add_ext(certificate.get(), names.get(), -1)
        || !X509_sign(certificate.get(), ca_key.get(), EVP_sha256()))
        return {};
    auto const to_text = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
        write(out.get());
        char* data = nullptr;
        auto size = BIO_get_mem_data(out.get(), &data);
        return std::string(data, std::size_t(size));
    };
    Issued issued;
    issued.certificate_pem = to_text([&](BIO* out) { PEM_write_bio_X509(out, certificate.get()); });
    issued.key_pem
        = to_text([&](BIO* out) { PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return issued;
}

// One server-to-client frame as it goes on the wire: final, unmasked, a payload under 126 bytes.
std::string server_frame(std::uint8_t opcode, std::string const& payload)
{
    return std::string { char(0x80 | opcode), char(payload.size()) } + payload;
}

// What the server received on one connection: "text:<data>", "pong:<data>" and "close", in order.
struct Received {
    std::vector<std::string> frames;
};

// A WebSocket server over TLS on 127.0.0.1 (port 0), on a thread of its own.
class LoopbackServer {
public:
    LoopbackServer()
        : m_tls(net::ssl::context::tls_server)
        , m_acceptor(m_context, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
    {
        auto issued = issue_loopback_certificate();
        EXPECT_FALSE(issued.certificate_pem.empty());
        m_tls.use_certificate_chain(net::buffer(issued.certificate_pem));
        m_tls.use_private_key(net::buffer(issued.key_pem), net::ssl::context::pem);
        m_work.emplace(m_context.get_executor());
        m_thread = std::thread([this] { m_context.run(); });
    }
    ~LoopbackServer()
    {
        m_work.reset();
        net::post(m_context, [this] { m_acceptor.close(); });
        m_thread.join();
    }

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/ws"; }

    // Serves the next connection: after the opening handshake it writes `opening` in one write (one
    // TLS record), then reads until the connection ends.
    std::future<Received> serve_one(std::string opening)
    {
        return net::co_spawn(m_context, serve(std::move(opening)), net::use_future);
    }

private:
    net::awaitable<Received> serve(std::string opening)
    {
        Received received;
        auto [accept_error, socket] = co_await m_acceptor.async_accept(as_result);
        if (accept_error)
            co_return received;
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), m_tls);
        auto [tls_error] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, as_result);
        if (tls_error)
            co_return received;
        auto [upgrade_error] = co_await ws.async_accept(as_result);
        if (upgrade_error)
            co_return received;
        ws.control_callback([&received](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong)
                received.frames.push_back("pong:" + std::string(payload));
            else if (kind == websocket::frame_type::close)
                received.frames.push_back("close");
        });
        auto [write_error, written] = co_await net::async_write(ws.next_layer(), net::buffer(opening), as_result);
        (void)written;
        beast::flat_buffer buffer;
        while (!write_error) {
            auto [read_error, size] = co_await ws.async_read(buffer, as_result);
            (void)size;
            if (read_error)
                break; // the client's Close (answered by Beast), or the connection's end
            received.frames.push_back("text:" + beast::buffers_to_string(buffer.data()));
            buffer.clear();
        }
        co_return received;
    }

    net::io_context m_context;
    net::ssl::context m_tls;
    net::ip::tcp::acceptor m_acceptor;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work;
    std::thread m_thread;
};

class RealtimeWebSocket : public ::testing::Test {
protected:
    void SetUp() override { setenv("SSL_CERT_FILE", TOLVAREN_DEV_CA_DIR "/ca.pem", 1); }
    LoopbackServer m_server;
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

// TCP_NODELAY of this process's socket whose peer is 127.0.0.1:port, read through /proc/self/fd.
std::optional<int> no_delay_of_socket_to(std::uint16_t port)
{
    std::unique_ptr<DIR, decltype(&closedir)> fds(opendir("/proc/self/fd"), closedir);
    if (!fds)
        return std::nullopt;
    while (auto* entry = readdir(fds.get())) {
        int const fd = std::atoi(entry->d_name);
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        if (entry->d_name[0] == '.' || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0
            || peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        int value = -1;
        socklen_t size = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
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
