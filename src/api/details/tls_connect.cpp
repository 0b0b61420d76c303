#include "api/details/tls_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tolvaren::api::details {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);

// Beast sends no SNI and checks no host name by itself. An IP address is not a host name: it is
// sent no SNI (RFC 6066 forbids it) and is matched against the certificate's IP addresses instead.
// Partial wildcards ("f*.example.com") match nothing.
bool check_peer(TlsStream& stream, std::string const& host)
{
    boost::system::error_code not_an_address;
    auto const address = net::ip::make_address(host, not_an_address);
    (void)address;
    bool const is_ip = !not_an_address;
    auto* native = stream.native_handle();
    if (!is_ip && SSL_set_tlsext_host_name(native, host.c_str()) != 1)
        return false;
    stream.set_verify_mode(net::ssl::verify_peer);
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int const set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    return set == 1;
}

} // namespace

net::awaitable<bool> connect_tls(TlsStream& stream, Endpoints endpoints, std::string host,
    std::optional<std::chrono::steady_clock::time_point> until, BeforeHandshake const& before_handshake)
{
    if (!check_peer(stream, host))
        co_return false;
    auto& tcp = beast::get_lowest_layer(stream);
    if (until)
        tcp.expires_at(*until);
    else
        tcp.expires_never();
    auto [connect_error, endpoint] = co_await tcp.async_connect(endpoints, as_result);
    (void)endpoint;
    if (connect_error)
        co_return false;
    if (before_handshake) {
        bool const tunnelled = co_await before_handshake();
        if (!tunnelled)
            co_return false;
    }
    auto [handshake_error] = co_await stream.async_handshake(net::ssl::stream_base::client, as_result);
    co_return !handshake_error;
}

} // namespace tolvaren::api::details
