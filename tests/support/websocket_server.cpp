#include "support/websocket_server.h"

#include "util/compiler.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tolvaren::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A completion token that returns (error, …) tuples instead of throwing, so each step checks its
// error and ends the coroutine quietly.
constexpr auto as_result = net::as_tuple(net::use_awaitable);

using ServerStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string read_text_file(std::string const& path)
{
    // An unreadable file gives an empty text, which the PEM parse then rejects.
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
    // The leaf key is a fresh P-256 key on each call; only the CA's certificate and key come from
    // disk.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!ca || !ca_key || !key || !certificate)
        return {};
    // Version value 2 is X.509 v3, which the subjectAltName extension added below requires.
    X509_set_version(certificate.get(), 2);
    // The serial is the clock count masked to its low 31 bits, so it is never negative in a long.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()),
        long(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
    // Valid from 60 s before now until one day after.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
        reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    // The issuer name is the CA's subject, and the CA is also the issuer in the extension context,
    // so the chain verifies against ca.pem.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca.get()));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, ca.get(), certificate.get(), nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> names(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1"), X509_EXTENSION_free);
    if (!names || !X509_add_ext(certificate.get(), names.get(), -1)
        || !X509_sign(certificate.get(), ca_key.get(), EVP_sha256()))
        return {};
    // Writes into a memory BIO and copies its contents out; the BIO is freed on return.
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

// A frame of the client's, as it arrived (client frames are masked).
struct ClientFrame {
    std::uint8_t opcode { 0 };
    std::string payload;
};

// Takes the first whole frame off the front of `bytes`; nullopt while it has not all arrived.
std::optional<ClientFrame> take_client_frame(std::string& bytes)
{
    // Byte 0 carries the opcode in its low 4 bits. Byte 1 carries the mask bit and a 7-bit length,
    // where 126 and 127 announce a 2- or 8-byte big-endian length.
    auto const byte = [&bytes](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    if (bytes.size() < 2)
        return std::nullopt;
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t at = 2;
    // For a 300-byte masked frame, byte 1 is 0xFE: 126 means two length bytes, and 0x01 0x2C give
    // 300. Four mask bytes follow, so the payload starts at offset 8.
    std::size_t const extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extra)
        return std::nullopt;
    if (extra > 0) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            length = (length << 8) | byte(at + i);
        at += extra;
    }
    bool const masked = (byte(1) & 0x80) != 0;
    std::size_t const key_at = at;
    if (masked)
        at += 4;
    // Compared by subtraction, so a large 8-byte length does not wrap when added to `at`.
    if (bytes.size() < at || bytes.size() - at < length)
        return std::nullopt;
    ClientFrame frame;
    frame.opcode = byte(0) & 0x0f;
    frame.payload = bytes.substr(at, std::size_t(length));
    if (masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = char(frame.payload[i] ^ bytes[key_at + i % 4]);
    // Only this frame is removed; any bytes after it stay for the next call.
    bytes.erase(0, at + std::size_t(length));
    return frame;
}

std::string describe(ClientFrame const& frame)
{
    // FIN is not looked at, so a continuation frame shows as opcode:0.
    switch (frame.opcode) {
    case 0x1:
        return "text:" + frame.payload;
    case 0x9:
        return "ping:" + frame.payload;
    case 0xa:
        return "pong:" + frame.payload;
    case 0x8:
        if (frame.payload.size() < 2)
            return "close";
        // The close code is the payload's first two bytes, big-endian: 0x03 0xE8 gives close:1000.
        return "close:"
            + std::to_string((unsigned(std::uint8_t(frame.payload[0])) << 8) | std::uint8_t(frame.payload[1]));
    default:
        return "opcode:" + std::to_string(frame.opcode);
    }
}

} // namespace

void trust_development_ca()
{
    // SSL_CERT_FILE overrides OpenSSL's default trust file, so a client that loads the default
    // paths trusts the development CA. Any earlier value is replaced.
    setenv("SSL_CERT_FILE", TOLVAREN_DEV_CA_DIR "/ca.pem", 1);
}

std::string server_frame(std::uint8_t opcode, std::string const& payload)
{
    // 0x80 sets FIN for a whole, unfragmented frame: opcode 0x1 gives first byte 0x81.
    return server_frame_with_first_byte(std::uint8_t(0x80 | opcode), payload);
}

// The first byte is taken as given, so a test can send frames with FIN cleared or reserved bits
// set.
std::string server_frame_with_first_byte(std::uint8_t first_byte, std::string const& payload)
{
    return server_frame_head(first_byte, payload.size()) + payload;
}

// Server frames are unmasked, so the mask bit stays 0 and no key follows. Lengths below 126 fit in
// byte 1. Lengths up to 65535 take 126 plus 2 bytes, and larger ones take 127 plus 8 bytes,
// big-endian: 300 gives 0x7E 0x01 0x2C.
std::string server_frame_head(std::uint8_t first_byte, std::uint64_t length)
{
    std::string head { char(first_byte) };
    std::size_t extra = 0;
    if (length < 126) {
        head += char(length);
    } else if (length < 65536) {
        head += char(126);
        extra = 2;
    } else {
        head += char(127);
        extra = 8;
    }
    for (std::size_t i = extra; i > 0; --i)
        head += char((length >> (8 * (i - 1))) & 0xff);
    return head;
}

struct LoopbackWebSocketServer::Impl {
    // The acceptor binds to port 0 during construction, so port() is known before any serve call.
    Impl()
        : tls(net::ssl::context::tls_server)
        , acceptor(context, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
    {
        auto issued = issue_loopback_certificate();
        EXPECT_FALSE(issued.certificate_pem.empty()) << "no certificate for the loopback server";
        tls.use_certificate_chain(net::buffer(issued.certificate_pem));
        tls.use_private_key(net::buffer(issued.key_pem), net::ssl::context::pem);
        // The work guard keeps context.run() from returning while no coroutine is pending. The
        // destructor resets it so the thread can end.
        work.emplace(context.get_executor());
        thread = std::thread([this] { context.run(); });
    }

    // The next connection, through the TLS and the opening handshake; nullopt when one failed.
    net::awaitable<std::optional<ServerStream>> accept()
    {
        // Accepts one connection per call. Any failure gives nullopt, which the serve coroutines
        // turn into an empty result.
        auto [accept_error, socket] = co_await acceptor.async_accept(as_result);
        if (accept_error)
            co_return std::nullopt;
        // The server's own writes leave at once too, so that only the client's socket decides when
        // its answers arrive.
        boost::system::error_code refused;
        socket.set_option(net::ip::tcp::no_delay(true), refused);
        std::optional<ServerStream> ws(std::in_place, std::move(socket), tls);
        auto [tls_error] = co_await ws->next_layer().async_handshake(net::ssl::stream_base::server, as_result);
        if (tls_error)
            co_return std::nullopt;
        // async_accept reads the client's HTTP upgrade request and answers it.
        auto [upgrade_error] = co_await ws->async_accept(as_result);
        if (upgrade_error)
            co_return std::nullopt;
        co_return ws;
    }

    // `opening` goes straight to the TLS stream, below the WebSocket layer, so it must already be
    // framed, for example with server_frame.
    net::awaitable<Received> serve(std::string opening)
    {
        Received received;
        auto accepted = co_await accept();
        if (!accepted)
            co_return received;
        auto& ws = *accepted;
        // Beast answers pings and Close frames by itself. The callback records only pongs and
        // closes; the client's pings are not recorded.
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
            // Each whole message is recorded with a text: prefix, whatever its opcode.
            received.frames.push_back("text:" + beast::buffers_to_string(buffer.data()));
            buffer.clear();
        }
        co_return received;
    }

    TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
    net::awaitable<Received> serve_without_answering(std::string opening)
    {
        Received received;
        auto accepted = co_await accept();
        if (!accepted)
            co_return received;
        // Below the WebSocket: Beast's reads would answer a Close frame by themselves.
        auto& tls_stream = accepted->next_layer();
        auto [write_error, written] = co_await net::async_write(tls_stream, net::buffer(opening), as_result);
        (void)written;
        std::string bytes;
        std::array<char, 4096> chunk {};
        while (!write_error) {
            auto [read_error, size] = co_await tls_stream.async_read_some(net::buffer(chunk), as_result);
            // Appended before the error check, so bytes that arrive together with a final error
            // are still parsed; size is 0 when nothing came.
            bytes.append(chunk.data(), size);
            while (auto frame = take_client_frame(bytes))
                received.frames.push_back(describe(*frame));
            if (read_error)
                break; // the client's close_notify, or the connection's end
        }
        co_return received;
    }
    TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

    net::awaitable<BurstTimes> serve_bursts(BurstPlan plan)
    {
        BurstTimes times;
        auto accepted = co_await accept();
        if (!accepted)
            co_return times;
        auto& ws = *accepted;
        std::string burst;
        // Each event frame carries at most 125 bytes of 'e', so its length fits the one-byte form.
        // The whole burst goes out in one write per round.
        for (int event = 0; event < plan.events; ++event)
            burst += server_frame(0x1, std::string(std::min<std::size_t>(plan.event_size, 125), 'e'));
        beast::flat_buffer buffer;
        net::steady_timer pause(context);
        for (int round = 0; round < plan.bursts; ++round) {
            // Timed from just before the write until the last of the round's `events` answers has
            // been read.
            auto const sent = std::chrono::steady_clock::now();
            auto [write_error, written] = co_await net::async_write(ws.next_layer(), net::buffer(burst), as_result);
            (void)written;
            if (write_error)
                co_return times;
            for (int answer = 0; answer < plan.events; ++answer) {
                auto [read_error, size] = co_await ws.async_read(buffer, as_result);
                (void)size;
                if (read_error)
                    co_return times;
                buffer.clear();
            }
            times.last_answer_after.push_back(std::chrono::steady_clock::now() - sent);
            pause.expires_after(plan.pause);
            co_await pause.async_wait(as_result);
        }
        // The client lets go once it has read this, after every answer has arrived.
        auto const done = server_frame(0x1, "done");
        auto [done_error, done_written] = co_await net::async_write(ws.next_layer(), net::buffer(done), as_result);
        (void)done_written;
        // Reads on until the client closes or the connection ends, so the future becomes ready
        // only after the client is done.
        while (!done_error) {
            auto [read_error, size] = co_await ws.async_read(buffer, as_result);
            (void)size;
            if (read_error)
                break;
            buffer.clear();
        }
        co_return times;
    }

    net::io_context context;
    net::ssl::context tls;
    net::ip::tcp::acceptor acceptor;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
};

LoopbackWebSocketServer::LoopbackWebSocketServer()
    : m_impl(std::make_unique<Impl>())
{
}

LoopbackWebSocketServer::~LoopbackWebSocketServer()
{
    // Shutdown order: drop the work guard, then close the acceptor on the context's own thread,
    // which cancels a pending accept. The thread is joined once run() has nothing left to do.
    m_impl->work.reset();
    net::post(m_impl->context, [impl = m_impl.get()] { impl->acceptor.close(); });
    m_impl->thread.join();
}

std::uint16_t LoopbackWebSocketServer::port() const
{
    // The port actually bound, since the acceptor was opened on port 0.
    return m_impl->acceptor.local_endpoint().port();
}

std::string LoopbackWebSocketServer::url() const
{
    return "wss://127.0.0.1:" + std::to_string(port()) + "/ws";
}

std::future<Received> LoopbackWebSocketServer::serve_one(std::string opening)
{
    // Runs on the server's thread. The future gives the recorded frames once the connection has
    // ended, or an empty Received if the accept or a handshake failed.
    return net::co_spawn(m_impl->context, m_impl->serve(std::move(opening)), net::use_future);
}

std::future<Received> LoopbackWebSocketServer::serve_without_answering(std::string opening)
{
    return net::co_spawn(m_impl->context, m_impl->serve_without_answering(std::move(opening)), net::use_future);
}

std::future<BurstTimes> LoopbackWebSocketServer::serve_bursts(BurstPlan plan)
{
    return net::co_spawn(m_impl->context, m_impl->serve_bursts(plan), net::use_future);
}

namespace {

// A deleter type of its own: the type of &closedir would carry the function's attributes, which a
// template argument drops.
struct CloseDir {
    void operator()(DIR* directory) const { closedir(directory); }
};

} // namespace

int client_socket_to(std::uint16_t port)
{
    std::unique_ptr<DIR, CloseDir> fds(opendir("/proc/self/fd"));
    if (!fds)
        return -1;
    while (auto* entry = readdir(fds.get())) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.')
            continue;
        // getpeername fails for descriptors that are not connected sockets, such as the
        // directory's own descriptor, so those are passed over.
        int const fd = std::atoi(entry->d_name);
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

} // namespace tolvaren::testing
