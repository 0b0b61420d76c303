/*
 * Runs four producer coroutines on the connection's strand, for the shutdown watch, heartbeat
 * ticks, submit commands and socket frames. Each fills its slot in the Hub, rings `ready`, and
 * waits on its `taken` bell, which the take_* functions ring after emptying the slot, so a slot
 * holds one item at a time. stop_producers sets `stopping`, wakes every wait, and waits on
 * `all_done` until no producer is live. SourceRotation picks which filled slot the loop serves
 * next.
 */
#include "realtime/details/hub.h"

#include "platform/random.h"
#include "store/job_store.h" // the job a submission answers with, moved with its command

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tolvaren::realtime::details {

namespace net = boost::asio;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);

constexpr std::size_t index(Source source)
{
    return static_cast<std::size_t>(source);
}

net::awaitable<void> produce_shutdown(Hub& hub, api::ShutdownReceiver& shutdown)
{
    // With throwing off, the terminal cancellation from stop_producers ends a wait without an
    // exception; the `stopping` checks after each wait then end the coroutine.
    co_await net::this_coro::throw_if_cancelled(false);
    while (!hub.stopping) {
        auto change = co_await shutdown.changed();
        if (hub.stopping)
            co_return; // a change seen here is read again by the supervisor's plain read
        hub.shutdown = change;
        hub.ready.ring();
        // A Closed change is the last one: once the loop has taken it, the producer ends.
        co_await hub.taken[index(Source::Shutdown)].wait();
        if (change == api::WatchChange::Closed)
            co_return;
    }
}

net::awaitable<void> produce_ticks(Hub& hub, std::chrono::milliseconds interval)
{
    co_await net::this_coro::throw_if_cancelled(false);
    // First tick at once; a tick that is late does not move the schedule, so missed ticks come back
    // to back until it has caught up.
    auto next = std::chrono::steady_clock::now();
    while (!hub.stopping) {
        hub.heartbeat_timer.expires_at(next);
        // The wait's error is ignored; a cancelled timer matters only once `stopping` is set,
        // which is checked next.
        co_await hub.heartbeat_timer.async_wait(as_result);
        if (hub.stopping)
            co_return;
        hub.tick = true;
        hub.ready.ring();
        co_await hub.taken[index(Source::Heartbeat)].wait();
        // The interval is added to the previous deadline, not to now: with 1000 ms and a tick
        // taken 2500 ms late, the deadlines at +1000 and +2000 are already past and fire at once,
        // then +3000 waits.
        next += interval;
    }
}

net::awaitable<void> produce_commands(Hub& hub, api::SubmitCommandReceiver& commands)
{
    co_await net::this_coro::throw_if_cancelled(false);
    while (!hub.stopping) {
        // A command carried over from an earlier attempt is offered again before a new one is
        // received.
        if (!hub.carried_command) {
            auto command = co_await commands.receive();
            if (command) {
                hub.carried_command = std::move(command);
            } else {
                if (hub.stopping)
                    co_return; // the wait was cancelled, the channel is not closed
                // The slot now stays ready for good; take_command returns nullopt for it, and no
                // taken wait follows because the producer ends.
                hub.commands_closed = true;
                hub.ready.ring();
                co_return;
            }
            if (hub.stopping)
                co_return;
        }
        hub.ready.ring();
        co_await hub.taken[index(Source::Command)].wait();
    }
}

net::awaitable<void> produce_frames(Hub& hub, WebSocket& socket)
{
    co_await net::this_coro::throw_if_cancelled(false);
    while (!hub.stopping) {
        auto frame = co_await socket.read();
        if (hub.stopping)
            co_return;
        // Read before the move: a frame that ends the connection is the last, so the producer ends
        // without waiting for it to be taken.
        bool last = frame.ends_connection();
        hub.frame = std::move(frame);
        hub.ready.ring();
        if (last)
            co_return;
        co_await hub.taken[index(Source::Frame)].wait();
    }
}

// The Hub is captured by reference, so it must outlive every producer; the completion handler
// counts the producer down on the strand and rings all_done for the last one.
void start_producer(Hub& hub, Source source, net::any_io_executor strand, net::awaitable<void> body)
{
    ++hub.live;
    net::co_spawn(strand, std::move(body),
        net::bind_cancellation_slot(
            hub.cancel[index(source)].slot(), net::bind_executor(strand, [&hub](std::exception_ptr) {
                if (--hub.live == 0)
                    hub.all_done.ring();
            })));
}

bool slot_ready(Hub const& hub, Source source, bool written_ready)
{
    switch (source) {
    case Source::Shutdown:
        return hub.shutdown.has_value();
    case Source::Heartbeat:
        return hub.tick;
    case Source::Command:
        return hub.carried_command.has_value() || hub.commands_closed;
    case Source::Frame:
        return hub.frame.has_value();
    case Source::Written:
        return written_ready;
    }
    std::unreachable();
}

} // namespace

Hub::Hub(net::any_io_executor strand, std::optional<api::SubmitCommand>& carried_command_)
    : carried_command(carried_command_)
    , ready(strand)
    , all_done(strand)
    , taken { util::Doorbell(strand), util::Doorbell(strand), util::Doorbell(strand), util::Doorbell(strand) }
    , heartbeat_timer(strand)
{
}

void start_producers(Hub& hub, net::any_io_executor strand, ProducerInputs inputs)
{
    start_producer(hub, Source::Shutdown, strand, produce_shutdown(hub, inputs.shutdown));
    start_producer(hub, Source::Heartbeat, strand, produce_ticks(hub, inputs.heartbeat_interval));
    start_producer(hub, Source::Command, strand, produce_commands(hub, inputs.commands));
    start_producer(hub, Source::Frame, strand, produce_frames(hub, inputs.socket));
}

net::awaitable<void> stop_producers(Hub& hub, WebSocket& socket)
{
    // `stopping` is set before anything wakes a producer, so each producer sees it on resuming;
    // ringing every taken bell also wakes a producer parked until the loop takes its item.
    hub.stopping = true;
    hub.heartbeat_timer.cancel();
    socket.abort();
    for (auto& signal : hub.cancel)
        signal.emit(net::cancellation_type::terminal);
    for (auto& bell : hub.taken)
        bell.ring();
    while (hub.live > 0)
        co_await hub.all_done.wait();
}

api::WatchChange take_shutdown(Hub& hub)
{
    auto change = *std::exchange(hub.shutdown, std::nullopt);
    hub.taken[index(Source::Shutdown)].ring();
    return change;
}

void take_tick(Hub& hub)
{
    hub.tick = false;
    hub.taken[index(Source::Heartbeat)].ring();
}

std::optional<api::SubmitCommand> take_command(Hub& hub)
{
    // Empty only after the channel closed; the taken bell is then not rung, since the producer has
    // ended.
    if (!hub.carried_command)
        return std::nullopt;
    auto command = std::move(*hub.carried_command);
    hub.carried_command.reset();
    hub.taken[index(Source::Command)].ring();
    return command;
}

Frame take_frame(Hub& hub)
{
    auto frame = std::move(*hub.frame);
    hub.frame.reset();
    hub.taken[index(Source::Frame)].ring();
    return frame;
}

SourceRotation::SourceRotation()
{
    std::uint32_t seed = 0;
    platform::fill_random(&seed, sizeof seed);
    m_random.seed(seed);
}

std::optional<Source> SourceRotation::next_ready(Hub const& hub, bool written_ready)
{
    // With a draw of 7 the scan starts at 7 % 5 = 2 and goes Command, Frame, Written, Shutdown,
    // Heartbeat.
    auto start = m_random() % kSourceCount;
    for (std::size_t i = 0; i < kSourceCount; ++i) {
        auto source = static_cast<Source>((start + i) % kSourceCount);
        if (slot_ready(hub, source, written_ready))
            return source;
    }
    return std::nullopt;
}

} // namespace tolvaren::realtime::details
