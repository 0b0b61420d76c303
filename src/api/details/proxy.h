// The system's proxy for the API's https requests, read from the environment the way curl and most
// HTTP libraries read it (https_proxy before HTTPS_PROXY, no_proxy before NO_PROXY), and the HTTP
// CONNECT tunnel through it. Only a plain-HTTP proxy speaking CONNECT is supported.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::api::details {

struct Connection;

// Where a request goes: the server, not the proxy.
struct Origin {
    std::string host; // lower case for a name; without brackets for IPv6
    std::string port; // decimal
    std::string host_header; // host[:port] as the URL writes it
    bool host_is_ip { false };
};

struct Proxy {
    std::string host;
    std::string port;
    std::optional<std::string> authorization; // "Basic …" from user:password in the proxy URL
    std::vector<std::string> no_proxy; // lower case, without leading dot; "*" bypasses all
};

// Nullopt when no proxy is set, or the setting is not a plain-HTTP proxy URL (a bare host[:port] is
// read as one). Its port defaults to 1080.
std::optional<Proxy> read_proxy_settings();

// An entry matches the host itself or any name below it; "host:port" matches that port only.
bool bypasses_proxy(Proxy const& proxy, Origin const& origin);

// Asks the proxy, over the connection's open TCP layer, for a tunnel to `origin`. True once a 2xx
// answer's head has arrived with nothing after it; the TLS handshake with the origin follows.
boost::asio::awaitable<bool> open_tunnel(
    Connection& connection, Proxy const& proxy, Origin const& origin, std::string user_agent);

} // namespace tolvaren::api::details
