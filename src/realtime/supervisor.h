// The realtime task that every sign-in starts: it keeps the signed-in account's realtime channel
// alive until it is told to stop.
#pragma once

#include "api/realtime_handle.h"
#include "realtime/session.h"

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tolvaren::shell {
struct AppState;
}

namespace tolvaren::realtime {

// Runs until the shutdown watch turns true or closes. Owns the command receiver for its whole life;
// releasing it at the end drops every queued submission, which closes its reply channel.
boost::asio::awaitable<void> run_realtime_supervisor(
    std::shared_ptr<shell::AppState> state, api::SubmitCommandReceiver commands, api::ShutdownReceiver shutdown);

// The same with another clock (tests only): the reconnect table keeps its values in units of
// `timing.reconnect_unit`.
boost::asio::awaitable<void> run_realtime_supervisor_with(std::shared_ptr<shell::AppState> state,
    api::SubmitCommandReceiver commands, api::ShutdownReceiver shutdown, Timing timing);

} // namespace tolvaren::realtime
