/*
 * Reads the HTTPS proxy from the environment and opens CONNECT tunnels through it.
 * read_proxy_settings builds a Proxy from https_proxy or HTTPS_PROXY, with bypass entries from
 * no_proxy or NO_PROXY, reading the environment again on each call. bypasses_proxy then decides,
 * per origin, whether to connect directly. open_tunnel asks the proxy for a tunnel to that origin.
 */
#include "api/details/proxy.h"

#include "api/details/idle_pool.h"
#include "util/ascii.h"
#include "util/encoding.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

namespace tolvaren::api::details {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Completion token that returns the error code alongside the result instead of throwing, so each
// failed step becomes a false return.
constexpr auto as_result = net::as_tuple(net::use_awaitable);

// The lower-case variable wins unless it is unset or empty; an empty value counts as unset, so the
// result is either null or non-empty.
char const* first_env(char const* lower, char const* upper)
{
    char const* value = std::getenv(lower);
    if (!value || !*value)
        value = std::getenv(upper);
    return value && *value ? value : nullptr;
}

// The comma-separated entries, trimmed of blanks and leading dots, lower-cased; empty ones dropped.
std::vector<std::string> read_no_proxy(std::string_view list)
{
    std::vector<std::string> entries;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto entry = list.substr(0, comma);
        // With no comma left, the rest is the last entry; for example " .Example.com, ,x" gives
        // "example.com" and "x".
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        while (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (!entry.empty())
            entries.push_back(util::ascii_lowercased(entry));
    }
    return entries;
}

} // namespace

std::optional<Proxy> read_proxy_settings()
{
    char const* setting = first_env("https_proxy", "HTTPS_PROXY");
    if (!setting)
        return std::nullopt;
    std::string text(setting);
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    // Anything but a plain-HTTP proxy is treated as no proxy.
    if (!parsed || !util::ascii_iequals(parsed->scheme(), "http") || parsed->encoded_host().empty())
        return std::nullopt;
    Proxy proxy;
    auto host_type = parsed->host_type();
    proxy.host
        = host_type == boost::urls::host_type::name ? std::string(parsed->host()) : std::string(parsed->host_address());
    proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "1080";
    if (parsed->has_userinfo())
        proxy.authorization = "Basic " + util::base64_encode(parsed->user() + ":" + parsed->password());
    if (char const* bypass = first_env("no_proxy", "NO_PROXY"))
        proxy.no_proxy = read_no_proxy(bypass);
    return proxy;
}

bool bypasses_proxy(Proxy const& proxy, Origin const& origin)
{
    for (auto const& entry : proxy.no_proxy) {
        if (entry == "*")
            return true;
        std::string_view name = entry;
        std::string_view port;
        // Only an entry with exactly one colon is split into host and port, so a bare IPv6 address
        // such as "::1" stays whole.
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
        // Suffix match on a label boundary, for names only: "example.com" covers "api.example.com"
        // but not "badexample.com".
        if (!origin.host_is_ip && host.size() > name.size() && host.ends_with(name)
            && host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

net::awaitable<bool> open_tunnel(
    Connection& connection, Proxy const& proxy, Origin const& origin, std::string user_agent)
{
    // The CONNECT exchange runs on the plain TCP layer, before any TLS handshake on the stream.
    auto& tcp = beast::get_lowest_layer(connection.stream);
    // IPv6 literals are bracketed: host ::1 with port 443 gives "[::1]:443".
    std::string authority = origin.host_is_ip && origin.host.find(':') != std::string::npos
        ? "[" + origin.host + "]:" + origin.port
        : origin.host + ":" + origin.port;
    http::request<http::empty_body> connect { http::verb::connect, authority, 11 };
    connect.set(http::field::host, authority);
    connect.set(http::field::user_agent, user_agent);
    if (proxy.authorization)
        connect.set(http::field::proxy_authorization, *proxy.authorization);
    auto [write_error, written] = co_await http::async_write(tcp, connect, as_result);
    (void)written;
    if (write_error)
        co_return false;
    http::response_parser<http::empty_body> reply;
    reply.skip(true); // a successful CONNECT answer has no body: the tunnel starts after its head
    auto [read_error, read] = co_await http::async_read(tcp, connection.buffer, reply, as_result);
    (void)read;
    // Besides a non-2xx status, any bytes read past the answer's head count as failure, since they
    // would belong to the tunnel and never reach the TLS layer reading the socket.
    co_return !read_error && reply.get().result_int() / 100 == 2 && connection.buffer.size() == 0;
}

} // namespace tolvaren::api::details
