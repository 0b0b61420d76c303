// The async runtime: one worker per processor for task commands and the realtime task, and a small
// separate pool for blocking file work. Both are created on first use and live until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace tolvaren::shell {

boost::asio::thread_pool& async_runtime();

// A new io_context served by a thread of its own, both living until the process ends: for work whose
// many short hand-offs would each wake another worker of the pool.
boost::asio::io_context& io_context_on_own_thread();

// Work posted here runs to its end without waiting for other work of this pool: with every thread
// waiting, nothing queued behind them would ever run. A long job is a chain of short posts.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on a thread of the blocking pool and resumes the awaiting coroutine on its own executor
// once the work has ended. The awaiting thread is free meanwhile: work that blocks for as long as a
// file system takes to answer holds a pool thread, never one of the async runtime's.
// (`co_await post(blocking_pool(), use_awaitable)` does not do this: its completion, and so the
// coroutine, runs on the coroutine's own executor.)
boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> work);

// The same for work with a result, which the coroutine is resumed with.
template<typename Work> boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work)
{
    std::optional<std::invoke_result_t<Work&>> outcome;
    // The frame, and with it `work` and `outcome`, lives until the coroutine is resumed.
    std::move_only_function<void()> step = [&work, &outcome] { outcome.emplace(work()); };
    co_await run_on_blocking_pool(std::move(step));
    co_return std::move(*outcome);
}

// For tests: while the guard lives, blocking_pool() is a pool of `threads` threads of its own, joined
// when the guard goes. No blocking work may be in flight across either swap.
class ScopedBlockingPool {
public:
    explicit ScopedBlockingPool(std::size_t threads);
    ~ScopedBlockingPool();
    ScopedBlockingPool(ScopedBlockingPool const&) = delete;
    ScopedBlockingPool& operator=(ScopedBlockingPool const&) = delete;

private:
    boost::asio::thread_pool* m_pool;
    boost::asio::thread_pool* m_previous;
};

} // namespace tolvaren::shell
