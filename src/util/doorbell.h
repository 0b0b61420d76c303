// The one wake-up primitive of the core: a doorbell that wakes one waiting coroutine. The realtime
// handle's channels ring it from any thread; a connection's loop and its producers ring theirs on
// the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tolvaren::util {

// Wakes one waiting coroutine. A ring while nobody waits is kept for the next wait; several rings
// before a wait count as one. Waiters look at their own state again after every wake. Any thread may
// ring. The waiter resumes on its own executor: a ring from the waiter's own strand is a post onto
// that strand, not a trip through a timer queue and another pool thread.
class Doorbell {
public:
    // `executor` is where a pending wait counts as outstanding work.
    explicit Doorbell(boost::asio::any_io_executor executor);
    ~Doorbell();
    Doorbell(Doorbell const&) = delete;
    Doorbell& operator=(Doorbell const&) = delete;

    void ring();
    // False when the waiting coroutine was cancelled (it lost a race of awaitable operators): the
    // caller must then take nothing from its channel, or the taken item would be lost.
    boost::asio::awaitable<bool> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tolvaren::util
