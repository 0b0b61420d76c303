#include "realtime/supervisor.h"

#include "shell/app_state.h"

namespace tolvaren::realtime {

// Holds the channels without connecting anywhere yet: it only waits for the order to stop.
boost::asio::awaitable<void> run_realtime_supervisor(
    std::shared_ptr<shell::AppState> state, api::SubmitCommandReceiver commands, api::ShutdownReceiver shutdown)
{
    while (!shutdown.current()) {
        if (co_await shutdown.changed() == api::WatchChange::Closed)
            break;
    }
    // Released in this order: the shutdown receiver, the command receiver, the state.
    {
        auto released_shutdown = std::move(shutdown);
    }
    {
        auto released_commands = std::move(commands);
    }
    state.reset();
}

} // namespace tolvaren::realtime
