#include "api/details/idle_pool.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tolvaren::api::details {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// An idle connection older than this is closed rather than reused: servers drop idle keep-alive
// connections on their own schedule, and a request sent into a dead one would be lost.
constexpr std::chrono::seconds kIdleLifetime { 30 };
constexpr std::size_t kIdlePerOrigin = 4;

// True when an idle connection can carry another request: the peer has neither closed it nor sent
// anything (a TLS alert, stray bytes) while it sat in the pool.
bool still_quiet(Connection& connection)
{
    auto& socket = beast::get_lowest_layer(connection.stream).socket();
    if (!socket.is_open())
        return false;
    char probe = 0;
    auto got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace

Connection::Connection(net::any_io_executor const& executor, net::ssl::context& tls)
    : stream(net::make_strand(executor), tls)
{
}

IdlePool::IdlePool(net::execution_context& context)
    : net::execution_context::service(context)
{
}

std::unique_ptr<Connection> IdlePool::take(std::string const& key)
{
    std::lock_guard lock(m_mutex);
    auto found = m_idle.find(key);
    if (found == m_idle.end())
        return nullptr;
    auto& list = found->second;
    auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
        auto connection = std::move(list.back());
        list.pop_back();
        if (now - connection->idle_since < kIdleLifetime && still_quiet(*connection))
            return connection;
    }
    return nullptr;
}

void IdlePool::put(std::string const& key, std::unique_ptr<Connection> connection)
{
    beast::get_lowest_layer(connection->stream).expires_never();
    auto now = std::chrono::steady_clock::now();
    connection->idle_since = now;
    std::lock_guard lock(m_mutex);
    // Connections of clients that are gone, or of origins no longer asked for, age out here.
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        std::erase_if(it->second, [&](auto const& c) { return now - c->idle_since >= kIdleLifetime; });
        it = it->second.empty() ? m_idle.erase(it) : std::next(it);
    }
    auto& list = m_idle[key];
    if (list.size() >= kIdlePerOrigin)
        list.erase(list.begin());
    list.push_back(std::move(connection));
}

void IdlePool::shutdown()
{
    std::lock_guard lock(m_mutex);
    m_idle.clear();
}

IdlePool& idle_pool(net::any_io_executor const& executor)
{
    return net::use_service<IdlePool>(net::query(executor, net::execution::context));
}

} // namespace tolvaren::api::details
