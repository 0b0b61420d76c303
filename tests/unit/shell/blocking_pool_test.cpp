// The blocking pool: work held as on a hung file system never keeps other work waiting while the pool
// may grow; at its bound work waits in turn; idle threads beyond the kept ones end; and what the work
// throws reaches the coroutine that awaits it.
#include "shell/runtime.h"
#include "util/result.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace shell = tolvaren::shell;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = std::chrono::seconds(30); // generous: the machine may be busy

// Pieces of work that wait, as on a file system that stops answering, until the gate opens.
class Gate {
public:
    void hold_on_pool()
    {
        shell::post_to_blocking_pool([this] { wait_here(); }, [this](std::exception_ptr) { note_ended(); });
    }
    bool wait_until_waiting(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_waiting >= count; });
    }
    bool wait_until_ended(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_ended >= count; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int most_at_once()
    {
        std::lock_guard lock(m_mutex);
        return m_most;
    }
    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    ~Gate() { open(); }

private:
    void wait_here()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_most = std::max(m_most, m_waiting);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void note_ended()
    {
        std::lock_guard lock(m_mutex);
        ++m_ended;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open { false };
    int m_waiting { 0 };
    int m_most { 0 };
    int m_ended { 0 };
};

// Held work that never lets go cannot be unwound: the process ends so that the failure shows at once.
[[noreturn]] void fail_hung(char const* what)
{
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::_Exit(1);
}

// Runs `body` as a task of the async runtime, on a strand as task commands are, and waits for it.
template<typename Body> void run_as_task(Body body, char const* hung)
{
    std::promise<void> ended;
    auto strand = net::make_strand(shell::async_runtime());
    net::co_spawn(strand, body(strand), [&ended](std::exception_ptr error) {
        if (error)
            ended.set_exception(error);
        else
            ended.set_value();
    });
    auto future = ended.get_future();
    if (future.wait_for(kBound) != std::future_status::ready)
        fail_hung(hung);
    future.get();
}

using Strand = net::strand<net::thread_pool::executor_type>;

// The exception `thrown` holds, when it is an `E`; null otherwise. The object lives as long as `thrown`.
template<typename E> E const* thrown_as(std::exception_ptr const& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (E const& error) {
        return &error;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// More held work than the old fixed pool had threads, and than the pool keeps: every piece is held
// at once, and work posted meanwhile still runs at once.
TEST(BlockingPool, HeldWorkNeverKeepsOtherWorkWaiting)
{
    struct Row {
        char const* name;
        std::optional<shell::BlockingPoolSize> size; // none: the program's own pool
        int held;
    };
    Row const rows[] = {
        { "the program's pool", std::nullopt, 24 },
        { "two kept threads", shell::BlockingPoolSize { .kept = 2, .max_threads = 64 }, 24 },
        { "none kept", shell::BlockingPoolSize { .kept = 0, .max_threads = 64 }, 9 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<shell::ScopedBlockingPool> pool;
        if (row.size)
            pool.emplace(*row.size);
        Gate gate;
        for (int i = 0; i < row.held; ++i)
            gate.hold_on_pool();
        if (!gate.wait_until_waiting(row.held))
            fail_hung("held work waits behind other held work");

        run_as_task(
            [](Strand strand) -> net::awaitable<void> {
                auto on_pool = co_await shell::on_blocking_pool([] { return shell::running_on_blocking_pool(); });
                EXPECT_TRUE(on_pool);
                EXPECT_TRUE(strand.running_in_this_thread()) << "resumed on its own strand";
                EXPECT_FALSE(shell::running_on_blocking_pool());
            },
            "other work waits behind the held work");
        auto load = shell::blocking_pool_load();
        EXPECT_GE(load.threads, static_cast<std::size_t>(row.held));
        EXPECT_EQ(load.queued, 0u);

        gate.open();
        EXPECT_TRUE(gate.wait_until_ended(row.held));
    }
}

// At the bound the pool grows no more: further work waits in the queue for the first thread that
// comes free, and all of it runs once the held work lets go.
TEST(BlockingPool, AtItsBoundWorkWaitsForTheFirstThreadThatComesFree)
{
    shell::ScopedBlockingPool pool(shell::BlockingPoolSize { .kept = 1, .max_threads = 3 });
    Gate gate;
    for (int i = 0; i < 5; ++i)
        gate.hold_on_pool();
    ASSERT_TRUE(gate.wait_until_waiting(3));
    auto load = shell::blocking_pool_load();
    EXPECT_EQ(load.threads, 3u);
    EXPECT_EQ(load.busy, 3u);
    EXPECT_EQ(load.queued, 2u);
    EXPECT_EQ(gate.waiting(), 3);
    gate.open();
    ASSERT_TRUE(gate.wait_until_ended(5));
    EXPECT_EQ(gate.most_at_once(), 3);
}

// After a burst the pool goes back to the threads it keeps, and grows again for the next one.
TEST(BlockingPool, IdleThreadsBeyondTheKeptOnesEnd)
{
    shell::ScopedBlockingPool pool(shell::BlockingPoolSize { .kept = 2, .max_threads = 32, .idle_retirement = 20ms });
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE(burst);
        Gate gate;
        for (int i = 0; i < 10; ++i)
            gate.hold_on_pool();
        ASSERT_TRUE(gate.wait_until_waiting(10));
        EXPECT_GE(shell::blocking_pool_load().threads, 10u);
        gate.open();
        ASSERT_TRUE(gate.wait_until_ended(10));
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (shell::blocking_pool_load().threads > 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(shell::blocking_pool_load().threads, 2u) << "the idle threads beyond the kept ones have ended";
    }
}

// What the work throws is rethrown in the awaiting coroutine, on its own strand, and the pool goes on;
// work that fails as a value gets its failure instead.
TEST(BlockingPool, WhatTheWorkThrowsReachesTheAwaitingCoroutine)
{
    struct Row {
        char const* name;
        std::function<void()> work;
        std::function<bool(std::exception_ptr)> is_it;
    };
    auto is_runtime_error = [](std::exception_ptr thrown) {
        auto const* error = thrown_as<std::runtime_error>(thrown);
        return error && std::string_view(error->what()) == "the disk went away";
    };
    auto is_bad_alloc = [](std::exception_ptr thrown) { return thrown_as<std::bad_alloc>(thrown) != nullptr; };
    Row const rows[] = {
        { "an error", [] { throw std::runtime_error("the disk went away"); }, is_runtime_error },
        { "out of memory", [] { throw std::bad_alloc(); }, is_bad_alloc },
    };
    shell::ScopedBlockingPool pool(shell::BlockingPoolSize { .kept = 1, .max_threads = 1 });
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        run_as_task(
            [&row](Strand strand) -> net::awaitable<void> {
                std::exception_ptr caught;
                try {
                    co_await shell::run_on_blocking_pool(row.work);
                } catch (...) {
                    caught = std::current_exception();
                }
                EXPECT_TRUE(caught && row.is_it(caught));
                EXPECT_TRUE(strand.running_in_this_thread()) << "resumed on its own strand";

                tolvaren::UserMessage otherwise { "what the work failed with" }; // named: a g++ 12 bug
                auto failed = co_await shell::on_blocking_pool(
                    [&row]() -> tolvaren::Result<int> {
                        row.work();
                        return 1;
                    },
                    std::move(otherwise));
                EXPECT_FALSE(failed);
                if (!failed) {
                    EXPECT_EQ(failed.error().text, "what the work failed with");
                }
                // The one thread of the pool survived both.
                auto value = co_await shell::on_blocking_pool([] { return 7; });
                EXPECT_EQ(value, 7);
            },
            "a throwing piece of work never came back");
    }
}

// A pool that can have no thread at all refuses work at once: the work never runs, its end is told
// with a std::system_error on the posting thread, the awaiting coroutine gets that error, and work
// that fails as a value gets its failure. Nothing waits for a thread that can never come.
TEST(BlockingPool, WorkThatNoThreadCanTakeIsRefusedAtOnce)
{
    shell::ScopedBlockingPool none(shell::BlockingPoolSize { .kept = 0, .max_threads = 0 });
    bool ran = false;
    std::exception_ptr told;
    bool ended = false;
    shell::post_to_blocking_pool([&ran] { ran = true; },
        [&](std::exception_ptr escaped) {
            ended = true;
            told = escaped;
        });
    ASSERT_TRUE(ended) << "the work was left waiting for a thread";
    EXPECT_FALSE(ran);
    auto is_system_error = [](std::exception_ptr thrown) { return thrown_as<std::system_error>(thrown) != nullptr; };
    EXPECT_TRUE(told && is_system_error(told));
    EXPECT_EQ(shell::blocking_pool_load().queued, 0u);

    run_as_task(
        [&](Strand strand) -> net::awaitable<void> {
            std::exception_ptr caught;
            try {
                co_await shell::run_on_blocking_pool([&ran] { ran = true; });
            } catch (...) {
                caught = std::current_exception();
            }
            EXPECT_TRUE(caught && is_system_error(caught));
            EXPECT_TRUE(strand.running_in_this_thread()) << "resumed on its own strand";
            tolvaren::UserMessage otherwise { "no thread for it" }; // named: a g++ 12 bug
            auto failed = co_await shell::on_blocking_pool([]() -> tolvaren::Result<int> { return 1; }, std::move(otherwise));
            EXPECT_FALSE(failed);
            if (!failed) {
                EXPECT_EQ(failed.error().text, "no thread for it");
            }
            EXPECT_FALSE(ran);
        },
        "work that no thread can take was left waiting");
}
