#include "realtime/supervisor.h"

#include "realtime/session.h"
#include "shell/app_state.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace tolvaren::realtime {

namespace net = boost::asio;

namespace {

constexpr char kSessionExpiredNotice[] = "登录已过期，请重新登录";

// The sign-out after an attempt that ended with an expired session: notice, signed-out status,
// cleared session, in that order, all under the session write lock and only while this task's
// session is the stored one, so that an ending task never signs out a newer sign-in.
net::awaitable<void> sign_out_if_current(TaskContext& task)
{
    auto& state = *task.state;
    auto guard = co_await api::lock_session_for_write(state);
    if (guard.value() != task.owned_session)
        co_return;
    shell::emit_notice_event(state, kSessionExpiredNotice);
    api::mark_signed_out(state);
    guard.value() = nullptr;
    task.owned_session = nullptr;
}

// An attempt that found no session it could use signs the client out. The session marks its own
// such ends with the kind; a service may say it in its own words, which reach here as the text of
// a code outside the table (a refused ticket), so the exact text counts as well.
bool ends_the_session(UserMessage const& failure)
{
    return failure.kind == FailureKind::SessionExpired || failure.text == kSessionExpiredReason;
}

enum class WaitEnd { Elapsed, Stop, Retry };

// The wait between attempts, cut short by a change of the shutdown watch.
net::awaitable<WaitEnd> wait_before_retry(TaskContext& task, std::chrono::milliseconds delay)
{
    using namespace net::experimental::awaitable_operators;
    auto executor = co_await net::this_coro::executor;
    net::steady_timer timer(executor, delay);
    auto outcome = co_await (timer.async_wait(net::as_tuple(net::use_awaitable)) || task.shutdown.changed());
    if (outcome.index() == 0)
        co_return WaitEnd::Elapsed;
    if (std::get<1>(outcome) == api::WatchChange::Closed || task.shutdown.current())
        co_return WaitEnd::Stop;
    co_return WaitEnd::Retry;
}

} // namespace

// CONNECTING (first attempt) / RECONNECTING (later ones)
//   --run_realtime_session--> attempt ended
//      stop requested                    --> exit
//      ends_the_session                  --> RECONNECTING, notice, SIGNED_OUT, session cleared --> exit
//      anything else                     --> RECONNECTING --wait_before_retry--> next attempt
// exit: OFFLINE while still signed in, else SIGNED_OUT.
// Only the current task (its session is the stored one) writes the phase or the session.
net::awaitable<void> run_realtime_supervisor_with(std::shared_ptr<shell::AppState> state,
    api::SubmitCommandReceiver commands, api::ShutdownReceiver shutdown, Timing timing)
{
    auto strand = net::make_strand(shell::async_runtime());
    auto owned_session = co_await state->session.current();
    TaskContext task(state, commands, shutdown, timing, std::move(owned_session));
    std::uint64_t attempts = 0;
    for (;;) {
        if (shutdown.current())
            break;
        co_await set_phase_if_current(task, attempts == 0 ? shell::kPhaseConnecting : shell::kPhaseReconnecting);
        auto ended = co_await net::co_spawn(strand, run_realtime_session(task), net::use_awaitable);
        if (shutdown.current())
            break;
        co_await set_phase_if_current(task, shell::kPhaseReconnecting);
        if (!ended && ends_the_session(ended.error())) {
            co_await sign_out_if_current(task);
            break;
        }
        auto delay = reconnect_delay_secs(attempts) * timing.reconnect_unit;
        if (attempts != std::numeric_limits<std::uint64_t>::max())
            ++attempts;
        if (co_await wait_before_retry(task, delay) == WaitEnd::Stop)
            break;
    }
    auto authenticated = shell::client_snapshot(*state).status.authenticated;
    co_await set_phase_if_current(task, authenticated ? shell::kPhaseOffline : shell::kPhaseSignedOut);
    // Released in this order: the shutdown receiver, the command receiver (a submission still queued
    // or carried loses its reply channel), the state.
    {
        auto released_shutdown = std::move(shutdown);
    }
    task.carried_command.reset();
    {
        auto released_commands = std::move(commands);
    }
    task.owned_session.reset();
    // The state goes last, with this frame.
}

net::awaitable<void> run_realtime_supervisor(
    std::shared_ptr<shell::AppState> state, api::SubmitCommandReceiver commands, api::ShutdownReceiver shutdown)
{
    return run_realtime_supervisor_with(std::move(state), std::move(commands), std::move(shutdown), Timing {});
}

} // namespace tolvaren::realtime
