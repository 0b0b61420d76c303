#include "util/doorbell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvaren::util {

namespace net = boost::asio;

// A channel of one rather than a timer: a ring is a try_send, which completes a waiting receive
// through the waiter's own executor.
struct Doorbell::Impl {
    explicit Impl(net::any_io_executor executor)
        : channel(std::move(executor), 1)
    {
    }
    net::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell(net::any_io_executor executor)
    : m_impl(std::make_unique<Impl>(std::move(executor)))
{
}

Doorbell::~Doorbell() = default;

void Doorbell::ring()
{
    // A full channel already holds a ring for the next wait.
    (void)m_impl->channel.try_send(boost::system::error_code {});
}

net::awaitable<bool> Doorbell::wait()
{
    auto [error] = co_await m_impl->channel.async_receive(net::as_tuple(net::use_awaitable));
    // A wake that raced with a cancellation counts as cancelled too: the winner of the race has been
    // chosen already, and whatever this waiter took would be dropped with its result.
    auto cancelled = (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
    co_return !error && !cancelled;
}

} // namespace tolvaren::util
