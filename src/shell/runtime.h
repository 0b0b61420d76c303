// The async runtime: one worker per processor for task commands and the realtime task, and a separate
// pool for blocking work (files, the installation) that grows while its threads are held. Both are
// created on first use and live until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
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

// The blocking pool. Work there may block for as long as a file system takes to answer, and a hung
// network mount may never answer: so a piece of work never waits in the queue behind held threads
// while the pool may still grow. A piece of work posted while every thread is busy gets a new thread;
// threads beyond `kept` that stay idle for `idle_retirement` end, so a burst of held work leaves
// nothing behind once it is over.
//
// At the bound: once `max_threads` threads are all busy, further work waits in the queue, in posting
// order, for the first thread that comes free. That is where the pool's promise ends: the bound keeps
// a runaway (hundreds of downloads into one hung folder) from taking every thread the process may
// have. A download holds at most one piece of work at a time and an installation one, so the queue
// is reached only with that many of them stuck at once. A thread that cannot be started counts as
// the bound too. With no thread at all (none running, none to be started) the work is refused: it
// never runs, and its end is told so at once, as if the work had thrown.
struct BlockingPoolSize {
    std::size_t kept { 4 }; // made as work comes, like the others, but never ended for idleness
    std::size_t max_threads { 256 };
    std::chrono::milliseconds idle_retirement { std::chrono::seconds(60) };
};

// Runs `work` on a thread of the blocking pool, then `ended` on the same thread with whatever
// escaped `work` (null when nothing did). `ended` must not throw: it is where a failure goes. Work
// that no thread can take is not run, and `ended` is called at once on the posting thread with a
// std::system_error.
void post_to_blocking_pool(
    std::move_only_function<void()> work, std::move_only_function<void(std::exception_ptr)> ended);

// Whether the calling thread is one of the blocking pool's.
bool running_on_blocking_pool();

// Runs `work` on a thread of the blocking pool and resumes the awaiting coroutine on its own executor
// once the work has ended. The awaiting thread is free meanwhile: work that blocks for as long as a
// file system takes to answer holds a pool thread, never one of the async runtime's. An exception
// escaping `work` is rethrown in the awaiting coroutine.
// (`co_await post(other, use_awaitable)` does not do this: its completion, and so the coroutine, runs
// on the coroutine's own executor.)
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

// The same for work that fails as a value (a Result): an exception escaping it, or work that no
// thread could take, is the failure `otherwise`, as if the work had returned it.
template<typename Work, typename Failure>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work, Failure otherwise)
{
    std::optional<std::invoke_result_t<Work&>> outcome;
    try {
        outcome.emplace(co_await on_blocking_pool(std::move(work)));
    } catch (...) {
        // What the work threw, or the refusal of work that no thread could take, which never ran.
    }
    if (!outcome)
        co_return std::unexpected(std::move(otherwise));
    co_return std::move(*outcome);
}

// For tests: what the blocking pool holds at this moment.
struct BlockingPoolLoad {
    std::size_t threads { 0 };
    std::size_t busy { 0 };
    std::size_t queued { 0 };
};
BlockingPoolLoad blocking_pool_load();

// For tests: while the guard lives, the blocking pool is a pool of this size of its own; the guard's
// end waits for its threads to end. No blocking work may be in flight across either swap.
class ScopedBlockingPool {
public:
    explicit ScopedBlockingPool(BlockingPoolSize size);
    ~ScopedBlockingPool();
    ScopedBlockingPool(ScopedBlockingPool const&) = delete;
    ScopedBlockingPool& operator=(ScopedBlockingPool const&) = delete;

    struct State; // the pool itself, which only runtime.cpp knows

private:
    std::shared_ptr<State> m_pool;
    State* m_previous;
};

} // namespace tolvaren::shell
