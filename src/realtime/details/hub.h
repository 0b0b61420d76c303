// The sources of a connection's loop and the coroutines that fill them. Each source but the written
// job events has a producer coroutine that fetches one item at a time into its slot and waits until
// the loop has taken it; the loop takes from the filled slots in a rotating order. So nothing is lost
// between rounds: an item waits in its slot (a submission even across attempts, in the task's carried
// command) until it is handled. Written job events wait in the attempt's event writer, which wakes the
// loop when it hands them back.
//
// Everything here runs on the connection's strand.
#pragma once

#include "api/realtime_handle.h"
#include "realtime/details/websocket.h"
#include "util/doorbell.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>

namespace tolvaren::realtime::details {

// The loop's sources; the rotation counts them in this order.
enum class Source : std::size_t { Shutdown, Heartbeat, Command, Frame, Written };
inline constexpr std::size_t kSourceCount = 5;
// The sources before Written have a producer each.
inline constexpr std::size_t kProducerCount = static_cast<std::size_t>(Source::Written);

struct Hub {
    // `carried_command` is the task's: a command taken from the channel and not handled yet.
    Hub(boost::asio::any_io_executor strand, std::optional<api::SubmitCommand>& carried_command);

    bool stopping { false };
    std::optional<api::WatchChange> shutdown;
    bool tick { false };
    std::optional<api::SubmitCommand>& carried_command;
    bool commands_closed { false };
    std::optional<Frame> frame;
    // Rung whenever a slot is filled, or the event writer hands events back.
    util::Doorbell ready;
    util::Doorbell all_done;
    // Rung when the loop has taken a producer's item.
    std::array<util::Doorbell, kProducerCount> taken;
    boost::asio::steady_timer heartbeat_timer;
    std::array<boost::asio::cancellation_signal, kProducerCount> cancel;
    int live { 0 };
};

// What the producers read: the shutdown watch, the heartbeat's interval (the first tick comes at
// once), the command channel and the socket.
struct ProducerInputs {
    api::ShutdownReceiver& shutdown;
    std::chrono::milliseconds heartbeat_interval;
    api::SubmitCommandReceiver& commands;
    WebSocket& socket;
};

// Starts the four producers on `strand`.
void start_producers(Hub&, boost::asio::any_io_executor strand, ProducerInputs);

// Ends every producer and waits until none is left; the socket is closed on the way.
boost::asio::awaitable<void> stop_producers(Hub&, WebSocket&);

// Taking an item empties its slot and lets its producer fetch the next one.
api::WatchChange take_shutdown(Hub&);
void take_tick(Hub&);
// Nullopt when every sender of the channel is gone; the producer has ended then.
std::optional<api::SubmitCommand> take_command(Hub&);
Frame take_frame(Hub&);

// Where each round of the loop starts looking. The order only has to be fair, not secret: seeded once
// per attempt from the system's random source, not a system call a round.
class SourceRotation {
public:
    SourceRotation();
    // The first filled slot, counted from the next starting point, or nullopt when all are empty.
    // The written events wait in the event writer: `written_ready` tells whether it has some.
    std::optional<Source> next_ready(Hub const&, bool written_ready);

private:
    std::minstd_rand m_random;
};

} // namespace tolvaren::realtime::details
