/*
 * Tests the Doorbell wake-up on an io_context driven by poll. Any number of rings before a wait
 * are kept as one pending wake-up, and a ring during a wait completes it with true. A terminal
 * cancellation completes it with false, and a ring from another thread wakes a waiter on the
 * context's thread.
 */
#include "util/doorbell.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tolvaren::util::Doorbell;

namespace {

// Waits `waits` times, writing down each wait's answer as it comes.
net::awaitable<void> wait_times(Doorbell& bell, int waits, std::vector<bool>& answers)
{
    for (int i = 0; i < waits; ++i)
        answers.push_back(co_await bell.wait());
}

} // namespace

TEST(Doorbell, KeepsOneRingForTheNextWaitHoweverManyCameBefore)
{
    struct Row {
        int rings_before;
        std::size_t woken_before_the_next_ring; // of two waits in a row
    };
    // With 3 rings before, the first wait returns at once and the second stays pending, exactly as
    // with 1 ring, so earlier rings do not add up.
    Row const rows[] = { { 0, 0 }, { 1, 1 }, { 3, 1 } };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "rings before=" << row.rings_before);
        net::io_context context;
        Doorbell bell(context.get_executor());
        for (int i = 0; i < row.rings_before; ++i)
            bell.ring();
        std::vector<bool> answers;
        net::co_spawn(context, wait_times(bell, 2, answers), net::detached);
        context.poll();
        EXPECT_EQ(answers.size(), row.woken_before_the_next_ring);
        // A ring while a wait is pending wakes it.
        bell.ring();
        context.poll();
        EXPECT_EQ(answers.size(), row.woken_before_the_next_ring + 1);
        EXPECT_EQ(answers, std::vector<bool>(answers.size(), true));
        // In row 0 this ring wakes the second wait; in the other rows both waits are already done,
        // so it wakes nothing and every row ends at 2.
        bell.ring();
        context.poll();
        EXPECT_EQ(answers.size(), 2u);
    }
}

TEST(Doorbell, ACancelledWaitAnswersFalse)
{
    net::io_context context;
    Doorbell bell(context.get_executor());
    net::cancellation_signal cancel;
    std::vector<bool> answers;
    net::co_spawn(context, wait_times(bell, 1, answers), net::bind_cancellation_slot(cancel.slot(), net::detached));
    context.poll();
    ASSERT_TRUE(answers.empty());
    // The pending wait answers false to the terminal cancellation instead of ending the coroutine,
    // so the false is recorded.
    cancel.emit(net::cancellation_type::terminal);
    context.poll();
    EXPECT_EQ(answers, std::vector<bool> { false });
}

TEST(Doorbell, ARingFromAnotherThreadWakesTheWaiter)
{
    net::io_context context;
    Doorbell bell(context.get_executor());
    std::vector<bool> answers;
    net::co_spawn(context, wait_times(bell, 1, answers), net::detached);
    context.poll();
    ASSERT_TRUE(answers.empty());
    std::thread ringer([&bell] { bell.ring(); });
    // The pending wait keeps the context busy until the ring has woken it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each step runs at most 100 ms, and the 10-second deadline ends the loop if the ring never
    // wakes the waiter.
    while (answers.empty() && std::chrono::steady_clock::now() < deadline)
        context.run_one_for(std::chrono::milliseconds(100));
    ringer.join();
    EXPECT_EQ(answers, std::vector<bool> { true });
}
