// The one way every transport of the client (the API's HTTPS, the realtime WebSocket, the updater's
// downloads) opens a TLS connection: TCP to one of the resolved endpoints, then the client handshake,
// with SNI sent and the peer's chain and host name verified. What differs between them stays with the
// caller: which roots the stream's context trusts, how long the connection may take, and the API's
// proxy tunnel between TCP and TLS. An internal header for the transports' .cpp files only: it names
// Beast's stream type, which no public header may.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvaren::api::details {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// Runs on the open TCP connection before the handshake (the API's CONNECT tunnel); false abandons.
using BeforeHandshake = std::function<boost::asio::awaitable<bool>()>;

// Connects `stream` to the first endpoint that answers and runs the client handshake. `host` is the
// name (or IP address, which gets no SNI) the peer's certificate must carry; the chain is verified
// against the roots of the stream's context. With `until`, the TCP connect, `before_handshake` and
// the handshake must all be done by then (the stream's timer stays set to it afterwards); without it
// none of them has a limit of ours. False on any failure, the cause dropped.
[[nodiscard]] boost::asio::awaitable<bool> connect_tls(TlsStream& stream, Endpoints endpoints, std::string host,
    std::optional<std::chrono::steady_clock::time_point> until, BeforeHandshake const& before_handshake = {});

} // namespace tolvaren::api::details
