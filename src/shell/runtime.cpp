#include "shell/runtime.h"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace tolvaren::shell {

namespace {

constexpr std::size_t kBlockingThreads = 4;

std::size_t worker_count()
{
    auto count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::atomic<boost::asio::thread_pool*> g_blocking_override { nullptr };

} // namespace

boost::asio::thread_pool& async_runtime()
{
    // Never destroyed: tasks still running when the process ends simply end with it.
    static auto* pool = new boost::asio::thread_pool(worker_count());
    return *pool;
}

boost::asio::io_context& io_context_on_own_thread()
{
    auto* context = new boost::asio::io_context(1);
    std::thread([context] {
        auto guard = boost::asio::make_work_guard(*context);
        context->run();
    }).detach();
    return *context;
}

boost::asio::thread_pool& blocking_pool()
{
    if (auto* replaced = g_blocking_override.load(std::memory_order_acquire))
        return *replaced;
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
}

boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> work)
{
    auto initiate = [](auto handler, std::move_only_function<void()> work) {
        // The handler's own executor is the awaiting coroutine's; the work guard keeps it running
        // while the work is away on the pool.
        auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(
            blocking_pool(), [handler = std::move(handler), work = std::move(work), home = std::move(home)]() mutable {
                work();
                auto executor = home.get_executor();
                boost::asio::post(executor, std::move(handler));
            });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        initiate, boost::asio::use_awaitable, std::move(work));
}

ScopedBlockingPool::ScopedBlockingPool(std::size_t threads)
    : m_pool(new boost::asio::thread_pool(threads))
    , m_previous(g_blocking_override.exchange(m_pool, std::memory_order_acq_rel))
{
}

ScopedBlockingPool::~ScopedBlockingPool()
{
    g_blocking_override.store(m_previous, std::memory_order_release);
    m_pool->join();
    delete m_pool;
}

} // namespace tolvaren::shell
