#include "shell/runtime.h"

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tolvaren::shell {

namespace {

std::size_t worker_count()
{
    auto count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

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

// The blocking pool's queue and its threads' count. Each thread holds the state, so a pool whose
// guard has gone stays valid until its last thread has left it.
//
// Invariants, under `mutex`: idle <= threads <= size.max_threads; a piece of work is queued with
// fewer idle threads than queued pieces only while `threads` is at the bound (or a thread could not
// be started), so nothing waits behind a held thread while the pool may grow.
struct ScopedBlockingPool::State : std::enable_shared_from_this<ScopedBlockingPool::State> {
    explicit State(BlockingPoolSize size_)
        : size(size_)
    {
    }

    struct Job {
        std::move_only_function<void()> work;
        std::move_only_function<void(std::exception_ptr)> ended;
    };

    BlockingPoolSize const size;
    std::mutex mutex;
    std::condition_variable work_ready; // a job is queued, or the pool is stopping
    std::condition_variable thread_left; // for the guard's end
    std::deque<Job> queue;
    std::size_t threads { 0 };
    std::size_t idle { 0 };
    bool stopping { false };
};

namespace {

using State = ScopedBlockingPool::State;

thread_local State const* t_pool = nullptr;

std::atomic<State*> g_blocking_override { nullptr };

State& current_pool()
{
    if (auto* replaced = g_blocking_override.load(std::memory_order_acquire))
        return *replaced;
    // Never destroyed, as the async runtime.
    static auto* pool = new std::shared_ptr<State>(std::make_shared<State>(BlockingPoolSize {}));
    return **pool;
}

void serve(std::shared_ptr<State> pool)
{
    t_pool = pool.get();
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (pool->queue.empty()) {
            if (pool->stopping)
                break;
            ++pool->idle;
            bool woken = pool->work_ready.wait_for(
                lock, pool->size.idle_retirement, [&pool] { return !pool->queue.empty() || pool->stopping; });
            --pool->idle;
            if (!woken && pool->threads > pool->size.kept)
                break; // idle for the whole period, and more threads than are kept
            continue;
        }
        auto job = std::move(pool->queue.front());
        pool->queue.pop_front();
        lock.unlock();
        std::exception_ptr escaped;
        try {
            job.work();
        } catch (...) {
            escaped = std::current_exception();
        }
        job.ended(escaped);
        job = {}; // what the work holds goes before the lock is taken again
        lock.lock();
    }
    --pool->threads;
    pool->thread_left.notify_all();
}

// Under the pool's lock, with the job already queued. False when no thread can take it at all: there
// is none, and none can be started (or the pool may have none).
bool grow_if_held(std::shared_ptr<State> const& pool)
{
    if (pool->queue.size() <= pool->idle) {
        pool->work_ready.notify_one();
        return true;
    }
    if (pool->threads < pool->size.max_threads) {
        ++pool->threads;
        try {
            std::thread(serve, pool).detach();
            return true;
        } catch (...) {
            --pool->threads; // no thread to be had: as at the bound
        }
    }
    // The work waits for one of the others. With none at all it would wait for ever.
    pool->work_ready.notify_one();
    return pool->threads > 0;
}

} // namespace

void post_to_blocking_pool(
    std::move_only_function<void()> work, std::move_only_function<void(std::exception_ptr)> ended)
{
    auto pool = current_pool().shared_from_this();
    std::optional<State::Job> refused;
    {
        std::lock_guard lock(pool->mutex);
        pool->queue.push_back(State::Job { std::move(work), std::move(ended) });
        if (!grow_if_held(pool)) {
            refused.emplace(std::move(pool->queue.back()));
            pool->queue.pop_back();
        }
    }
    if (refused)
        refused->ended(std::make_exception_ptr(std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again), "no thread of the blocking pool")));
}

bool running_on_blocking_pool()
{
    return t_pool != nullptr;
}

boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> work)
{
    auto initiate = [](auto handler, std::move_only_function<void()> work) {
        // The handler's own executor is the awaiting coroutine's; the work guard keeps it running
        // while the work is away on the pool.
        auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        post_to_blocking_pool(std::move(work),
            [handler = std::move(handler), home = std::move(home)](std::exception_ptr escaped) mutable {
                auto executor = home.get_executor();
                boost::asio::post(executor, boost::asio::append(std::move(handler), escaped));
            });
    };
    // use_awaitable rethrows a non-null exception_ptr in the coroutine.
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        initiate, boost::asio::use_awaitable, std::move(work));
}

BlockingPoolLoad blocking_pool_load()
{
    auto& pool = current_pool();
    std::lock_guard lock(pool.mutex);
    return { pool.threads, pool.threads - pool.idle, pool.queue.size() };
}

ScopedBlockingPool::ScopedBlockingPool(BlockingPoolSize size)
    : m_pool(std::make_shared<State>(size))
    , m_previous(g_blocking_override.exchange(m_pool.get(), std::memory_order_acq_rel))
{
}

ScopedBlockingPool::~ScopedBlockingPool()
{
    g_blocking_override.store(m_previous, std::memory_order_release);
    std::unique_lock lock(m_pool->mutex);
    m_pool->stopping = true;
    m_pool->work_ready.notify_all();
    m_pool->thread_left.wait(lock, [this] { return m_pool->threads == 0; });
}

} // namespace tolvaren::shell
