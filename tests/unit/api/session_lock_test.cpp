// The async read-write lock of the session, and the channels of a realtime handle: bounded command
// channel, one-shot replies and the shutdown watch. Run on a real thread pool.
#include "api/realtime_handle.h"
#include "api/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace tolvaren::api {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

template<typename T> T run_on(net::thread_pool& pool, net::awaitable<T> task)
{
    // This blocks the calling thread on the future, so it must be called from the test thread,
    // never from a pool thread. Each call spawns on a new strand of the pool.
    return net::co_spawn(net::make_strand(pool), std::move(task), net::use_future).get();
}

template<typename T> std::future<T> start_on(net::thread_pool& pool, net::awaitable<T> task)
{
    // An exception in the coroutine is rethrown by get() on the returned future.
    return net::co_spawn(net::make_strand(pool), std::move(task), net::use_future);
}

net::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    net::steady_timer timer(co_await net::this_coro::executor, duration);
    co_await timer.async_wait(net::use_awaitable);
}

template<typename T> bool finishes_within(std::future<T>& future, std::chrono::milliseconds limit)
{
    // This only waits; it does not call get(), so the value can still be read afterwards.
    return future.wait_for(limit) == std::future_status::ready;
}

// Waits until `count` requests are queued on the lock, so that the next one surely arrives after them.
bool queued(SessionLock& lock, std::size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls with yield instead of sleeping. The 30-second deadline makes a lock that never queues
    // fail the test rather than hang it.
    while (lock.waiting() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

SharedSession session_named(std::string id)
{
    auto session = std::make_shared<Session>();
    session->session_id = std::move(id);
    return session;
}

TEST(SessionLock, ReadersShareAndAWriterWaitsForThemWithoutBlockingAThread)
{
    net::thread_pool pool(1); // one thread: a blocking wait would dead-lock the test
    SessionLock lock;
    std::atomic<int> step { 0 };

    // Coroutine lambdas take what they use as parameters: captures would die with the lambda.
    auto reader = start_on(pool, [](SessionLock& lock, std::atomic<int>& step) -> net::awaitable<void> {
        // Both read guards are held by one coroutine at the same time; the second must not wait
        // for the first.
        auto first = co_await lock.lock_read();
        auto second = co_await lock.lock_read(); // a second reader gets in at once
        step = 1;
        co_await sleep_for(100ms);
        step = 2;
    }(lock, step));
    // The main thread spins until the reader holds both guards, so the writer surely arrives while
    // readers are inside.
    while (step.load() < 1)
        std::this_thread::yield();
    auto writer = start_on(pool, [](SessionLock& lock, std::atomic<int>& step) -> net::awaitable<int> {
        auto guard = co_await lock.lock_write();
        guard.value() = session_named("written");
        co_return step.load();
    }(lock, step));
    ASSERT_TRUE(finishes_within(writer, 5s));
    // Step 2 is set only after the 100 ms sleep, and the sleep's timer needs the single pool
    // thread. So the writer must have suspended while waiting, not blocked.
    EXPECT_EQ(writer.get(), 2); // the writer got in only after the readers left
    reader.get();
    // The write guard's assignment is the value current() returns after the guard is released.
    auto current = run_on(pool, lock.current());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->session_id, "written");
}

TEST(SessionLock, WaitersAreServedInArrivalOrder)
{
    net::thread_pool pool(2);
    SessionLock lock;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard guard(order_mutex);
        order.push_back(std::move(what));
    };

    // The promise is held in a unique_ptr; the coroutine receives a shared_future copy by value,
    // which stays valid for its whole life.
    auto holder = std::make_unique<std::promise<void>>();
    auto release = holder->get_future().share();
    std::atomic<bool> held { false };
    using Note = std::function<void(std::string)>;
    auto first_writer = start_on(pool,
        [](SessionLock& lock, std::atomic<bool>& held, std::shared_future<void> release,
            Note note) -> net::awaitable<void> {
            auto guard = co_await lock.lock_write();
            held = true;
            // Polls the future with 5 ms sleeps instead of blocking on it, so the pool threads
            // stay free for the other coroutines.
            while (release.wait_for(0s) != std::future_status::ready)
                co_await sleep_for(5ms);
            note("writer-1");
        }(lock, held, release, note));
    while (!held)
        std::this_thread::yield();
    auto reader = start_on(pool, [](SessionLock& lock, Note note) -> net::awaitable<void> {
        auto guard = co_await lock.lock_read();
        note("reader");
        co_await sleep_for(50ms);
    }(lock, note));
    // Each queued() wait fixes the arrival order: the reader first, then the second writer, then
    // the late reader.
    ASSERT_TRUE(queued(lock, 1));
    auto second_writer = start_on(pool, [](SessionLock& lock, Note note) -> net::awaitable<void> {
        auto guard = co_await lock.lock_write();
        note("writer-2");
    }(lock, note));
    ASSERT_TRUE(queued(lock, 2));
    // A reader that comes after a waiting writer does not overtake it.
    auto late_reader = start_on(pool, [](SessionLock& lock, Note note) -> net::awaitable<void> {
        auto guard = co_await lock.lock_read();
        note("late-reader");
    }(lock, note));
    ASSERT_TRUE(queued(lock, 3));
    holder->set_value();
    for (auto* future : { &first_writer, &reader, &second_writer, &late_reader })
        ASSERT_TRUE(finishes_within(*future, 5s));
    // Waiters are served first come, first served: the late reader waits behind writer-2 even
    // though a reader held the lock before writer-2.
    EXPECT_EQ(order, (std::vector<std::string> { "writer-1", "reader", "writer-2", "late-reader" }));
}

TEST(SessionLock, AReplacedSessionStaysValidForItsHolders)
{
    net::thread_pool pool(1);
    SessionLock lock;
    run_on(pool, [](SessionLock& lock) -> net::awaitable<void> {
        auto guard = co_await lock.lock_write();
        guard.value() = session_named("old");
    }(lock));
    // current() hands out a shared_ptr, so this copy keeps the old session alive after the lock is
    // cleared.
    auto held = run_on(pool, lock.current());
    run_on(pool, [](SessionLock& lock) -> net::awaitable<void> {
        auto guard = co_await lock.lock_write();
        // Storing nullptr leaves the lock with no session; current() then returns null.
        guard.value() = nullptr;
    }(lock));
    EXPECT_EQ(held->session_id, "old");
    EXPECT_EQ(run_on(pool, lock.current()), nullptr);
}

// Without a reply channel: the reply's value type is the store's record, which these tests do not
// need; how an unanswered reply closes is shown with the one-shot of its own test.
SubmitCommand command(std::string item)
{
    // The members are the item ids, the mode text and an empty reply slot.
    return SubmitCommand { { std::move(item) }, "STANDARD", {} };
}

TEST(RealtimeChannels, TheCommandChannelHoldsThirtyTwoAndThenMakesSendersWait)
{
    net::thread_pool pool(2);
    auto channels = make_realtime_channels();
    auto& sender = *channels.handle.commands;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(run_on(pool, sender.send(command(std::to_string(i)))));
    auto blocked = start_on(pool, sender.send(command("32")));
    // The 33rd send stays suspended while the buffer is full.
    EXPECT_FALSE(finishes_within(blocked, 200ms));
    auto first = run_on(pool, channels.commands.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item_ids.front(), "0");
    // One receive frees a slot and the blocked send completes. The later receives show first-in,
    // first-out order, 0 through 32.
    ASSERT_TRUE(finishes_within(blocked, 5s));
    EXPECT_TRUE(blocked.get());
    for (int i = 1; i <= 32; ++i) {
        auto next = run_on(pool, channels.commands.receive());
        ASSERT_TRUE(next);
        EXPECT_EQ(next->item_ids.front(), std::to_string(i));
    }
}

TEST(RealtimeChannels, ReleasingTheLastSenderEndsTheChannelAfterItsQueuedCommands)
{
    net::thread_pool pool(2);
    auto channels = make_realtime_channels();
    // The copy shares the same sender, and the channel closes only when the last holder lets go.
    auto copy = channels.handle; // submit_job's copy
    ASSERT_TRUE(run_on(pool, copy.commands->send(command("queued"))));
    channels.handle = {};
    auto waiting = start_on(pool, [](SubmitCommandReceiver& commands) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        // receive yields an empty result once the channel is closed and drained, which ends the
        // loop.
        while (auto next = co_await commands.receive())
            seen.push_back(next->item_ids.front());
        co_return seen;
    }(channels.commands));
    EXPECT_FALSE(finishes_within(waiting, 100ms)); // the copy still holds the channel open
    // Dropping the last sender ends the channel, but only after the already queued command is
    // delivered.
    copy = {};
    ASSERT_TRUE(finishes_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), std::vector<std::string> { "queued" });
}

TEST(RealtimeChannels, ReleasingTheReceiverRefusesLaterSendsAndFreesBlockedSenders)
{
    net::thread_pool pool(2);
    auto channels = make_realtime_channels();
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(run_on(pool, channels.handle.commands->send(command("queued"))));
    auto blocked = start_on(pool, channels.handle.commands->send(command("blocked")));
    EXPECT_FALSE(finishes_within(blocked, 100ms));
    {
        // Moving the receiver into a local that dies at the closing brace destroys it.
        auto ended = std::move(channels.commands);
    }
    ASSERT_TRUE(finishes_within(blocked, 5s));
    // The sender that was blocked on a full buffer is woken with false, and any later send fails
    // at once.
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(run_on(pool, channels.handle.commands->send(command("late"))));
}

TEST(RealtimeChannels, OneShotCarriesOneValueOrItsClosing)
{
    net::thread_pool pool(1);
    {
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_TRUE(sender.send(7));
        // Only one value is carried; a second send reports false.
        EXPECT_FALSE(sender.send(8));
        EXPECT_EQ(run_on(pool, receiver.receive()), 7);
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        auto waiting = start_on(pool, receiver.receive());
        EXPECT_FALSE(finishes_within(waiting, 50ms));
        {
            // Releasing the sender without sending closes the one-shot, so the waiting receive
            // ends with no value.
            auto released = std::move(sender);
        }
        ASSERT_TRUE(finishes_within(waiting, 5s));
        EXPECT_FALSE(waiting.get().has_value());
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        {
            auto gone = std::move(receiver);
        }
        // With no receiver, send reports false.
        EXPECT_FALSE(sender.send(1));
    }
}

TEST(RealtimeChannels, WaitingForAReplyTakesNothing)
{
    net::thread_pool pool(1);
    auto [sender, receiver] = make_oneshot<int>();
    // try_take never waits. wait_ready waits without taking, so the value is still there for
    // exactly one try_take.
    EXPECT_EQ(receiver.try_take(), std::nullopt);
    EXPECT_TRUE(sender.send(9));
    run_on(pool, receiver.wait_ready());
    EXPECT_EQ(receiver.try_take(), 9);
    EXPECT_EQ(receiver.try_take(), std::nullopt);
}

TEST(RealtimeChannels, TheShutdownWatchReportsChangesThenItsClosing)
{
    net::thread_pool pool(1);
    auto channels = make_realtime_channels();
    auto& watch = channels.shutdown;
    // The watch starts false, and changed() suspends until the value is replaced or every sender
    // is gone.
    EXPECT_FALSE(watch.current());
    auto waiting = start_on(pool, watch.changed());
    EXPECT_FALSE(finishes_within(waiting, 50ms));
    // After stop_realtime, the pending wait wakes with Changed and the watch reads true.
    stop_realtime(channels.handle);
    ASSERT_TRUE(finishes_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), WatchChange::Changed);
    EXPECT_TRUE(watch.current());
    // Two replacements before a wait count as one change; the value is read, not queued.
    channels.handle.shutdown->send(false);
    channels.handle.shutdown->send(true);
    // Only the latest value is kept, so false then true wakes a single wait with one Changed.
    EXPECT_EQ(run_on(pool, watch.changed()), WatchChange::Changed);
    auto closing = start_on(pool, watch.changed());
    EXPECT_FALSE(finishes_within(closing, 50ms));
    // Dropping the handle releases the last shutdown sender, so the pending wait ends with Closed.
    channels.handle = {};
    ASSERT_TRUE(finishes_within(closing, 5s));
    EXPECT_EQ(closing.get(), WatchChange::Closed);
}

TEST(RealtimeChannels, StopOnAnEndedTaskDoesNothing)
{
    auto channels = make_realtime_channels();
    {
        auto ended = std::move(channels.shutdown);
    }
    // With the shutdown receiver gone, stop_realtime returns quietly, and a direct send reports
    // false.
    stop_realtime(channels.handle); // no receiver: nothing happens, nothing is reported
    EXPECT_FALSE(channels.handle.shutdown->send(true));
}

TEST(RealtimeChannels, AWaitThatLosesARaceTakesNothingFromTheChannel)
{
    using namespace net::experimental::awaitable_operators;
    // Four threads let the send and the timed wait really run at the same time.
    net::thread_pool pool(4);
    auto channels = make_realtime_channels();
    int won = 0;
    for (int round = 0; round < 200; ++round) {
        auto name = std::to_string(round);
        // The send lands around the moment the timer fires: whichever side wins, the command is
        // either the receive's result or still in the channel, never lost between the two.
        auto sent = start_on(pool, [](SubmitCommandSender& sender, std::string name) -> net::awaitable<bool> {
            co_await sleep_for(1ms);
            co_return co_await sender.send(command(name));
        }(*channels.handle.commands, name));
        auto taken = run_on(pool, [](SubmitCommandReceiver& commands) -> net::awaitable<std::optional<std::string>> {
            // The || operator cancels the losing branch. Index 0 means wait_ready won, and only
            // then is a command taken with try_receive.
            auto outcome = co_await (commands.wait_ready() || sleep_for(1ms));
            if (outcome.index() == 0)
                if (auto command = commands.try_receive())
                    co_return command->item_ids.front();
            co_return std::nullopt;
        }(channels.commands));
        ASSERT_TRUE(sent.get());
        if (taken) {
            ++won;
            EXPECT_EQ(*taken, name);
        } else {
            // If the timer won, the command must still be waiting in the channel, so one receive
            // finds it.
            auto next = run_on(pool, channels.commands.receive());
            ASSERT_TRUE(next);
            EXPECT_EQ(next->item_ids.front(), name);
        }
    }
    // The number of rounds the wait won depends on timing, so it is recorded as a test property,
    // not asserted.
    RecordProperty("receives_won", won);
}

} // namespace
} // namespace tolvaren::api
