// The sign-in commands. Each runs as one coroutine on the async runtime and answers exactly once.
// Every copy of the Key they make (the argument text, its trimmed copy, the Key read from the secret
// store) lives in a buffer that is wiped over its whole capacity when released, on every path, also
// when the coroutine is destroyed part-way.
#include "api/signin.h"

#include "api/login.h"
#include "api/remembered_key.h"
#include "api/signing.h"
#include "realtime/supervisor.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/wipe.h"

#include "shell/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <exception>

namespace tolvaren::api {

namespace net = boost::asio;

namespace {

// Takes the realtime handle out of the state and tells its task to stop. The handle is released
// here, which closes its command channel unless submit_job still holds a copy of the sender.
void stop_stored_realtime(shell::AppState& state)
{
    std::optional<RealtimeHandle> previous;
    {
        std::lock_guard lock(state.realtime.mutex);
        previous = std::exchange(state.realtime.value, std::nullopt);
    }
    if (previous)
        stop_realtime(*previous);
}

} // namespace

net::awaitable<shell::ClientSnapshot> activate_session(std::shared_ptr<shell::AppState> state, SharedSession session)
{
    // 1. The previous task is told to stop before the new session is stored.
    stop_stored_realtime(*state);

    // 2. Only the swap happens under the write lock; the replaced Session is released with it.
    {
        auto guard = co_await lock_session_for_write(*state);
        guard.value() = session;
    }

    // 3-4.
    {
        std::lock_guard lock(state->status.mutex);
        auto& status = state->status.value;
        status.authenticated = true;
        status.masked_key = session->masked_key;
        status.session_expires_at = session->expires_at;
        status.connection_phase = shell::kPhaseConnecting;
        status.service = shell::ServiceStatus {};
    }
    shell::emit_snapshot_event(*state);

    // 5-6. Nobody waits for the task's end. The task runs on a strand of its own: the runtime's
    // threads would otherwise resume the branches of one awaitable race concurrently, and Asio's
    // cancellation of the losing branch is not safe against that.
    auto channels = make_realtime_channels();
    net::co_spawn(net::make_strand(shell::async_runtime()),
        realtime::run_realtime_supervisor(state, std::move(channels.commands), std::move(channels.shutdown)),
        net::detached);

    // 7. Another sign-in may have stored a handle meanwhile; it is released in favour of this one.
    std::optional<RealtimeHandle> replaced;
    {
        std::lock_guard lock(state->realtime.mutex);
        replaced = std::exchange(state->realtime.value, std::move(channels.handle));
    }
    replaced.reset();

    // 8.
    co_return shell::client_snapshot(*state);
}

net::awaitable<void> logout_request(ApiClient const& client, SharedSession session)
{
    ApiRequest request { client, *session, "POST", "/api/auth/logout", std::nullopt, std::nullopt, {} };
    auto ignored = co_await send_api_request(std::move(request));
    (void)ignored;
}

namespace {

net::awaitable<Result<std::string>> run_login(
    std::shared_ptr<shell::AppState> state, util::SecretBuffer key, bool remember_key)
{
    // 2.
    if (key.size() < 1 || key.size() > MAX_KEY_BYTES)
        co_return fail(kInvalidKeyText);

    // 3. A failed login leaves everything as it was.
    auto login = co_await login_request(key.view(), *state->api);
    auto session = CO_TRY(std::move(login));

    // 4-5. The credential step comes before the session is put into force: when it fails, the new
    // service session is ended and nothing of the client's state changes.
    auto credential = remember_key ? save_key(key.view()) : delete_saved_key();
    if (!credential) {
        co_await logout_request(*state->api, session);
        co_return fail(credential.error());
    }

    // 6.
    auto snapshot = co_await activate_session(state, std::move(session));
    co_return shell::snapshot_response(snapshot);
}

net::awaitable<Result<std::string>> run_login_remembered(std::shared_ptr<shell::AppState> state)
{
    // 1.
    auto read = CO_TRY(read_saved_key());
    if (!read)
        co_return std::string("null");
    auto key = std::move(*read);

    // 2. The Key is taken as stored, without trimming.
    if (key.size() < 1 || key.size() > MAX_KEY_BYTES)
        co_return fail(kSavedKeyInvalidText);

    // 3-4. The remembered Key stays in the store whatever happens.
    auto login = co_await login_request(key.view(), *state->api);
    auto session = CO_TRY(std::move(login));
    auto snapshot = co_await activate_session(state, std::move(session));
    co_return shell::snapshot_response(snapshot);
}

net::awaitable<Result<std::string>> run_logout(std::shared_ptr<shell::AppState> state)
{
    // Every step runs whatever the earlier ones gave.
    auto deleted = delete_saved_key();
    stop_stored_realtime(*state);
    SharedSession session;
    {
        auto guard = co_await lock_session_for_write(*state);
        session = std::exchange(guard.value(), nullptr);
    }
    if (session)
        co_await logout_request(*state->api, std::move(session));
    mark_signed_out(*state);
    CO_TRY(std::move(deleted));
    co_return shell::snapshot_response(shell::client_snapshot(*state));
}

// Zeroes every text in a parsed JSON document: the arguments of login hold the Key.
void wipe_json(util::json::Value& value)
{
    util::wipe_string(value.text);
    for (auto& element : value.elements)
        wipe_json(element);
    for (auto& member : value.members) {
        util::wipe_string(member.key);
        wipe_json(member.value);
    }
}

} // namespace

} // namespace tolvaren::api

namespace tolvaren::shell::commands {

void login(std::shared_ptr<AppState> state, CommandMessage message)
{
    // The argument text holds the Key; it is wiped as soon as the Key has been copied out of it.
    auto args = util::json::parse(message.args_json);
    util::wipe_string(message.args_json);
    auto const* api_key = args && args->is_object() ? args->find("apiKey") : nullptr;
    auto const* remember = args && args->is_object() ? args->find("rememberKey") : nullptr;
    if (!api_key || !api_key->is_string() || !remember || !remember->is_bool()) {
        // The shell's own argument error, made from the arguments without the Key's text (an error
        // about apiKey arises only when it is not a string, and then it holds no Key).
        if (args && api_key && api_key->is_string())
            util::wipe_string(const_cast<util::json::Value*>(api_key)->text);
        auto sanitised = args ? util::json::write(*args) : std::string("{}");
        CommandArgs checked(message.command, sanitised);
        auto key_check = checked.string("apiKey");
        auto remember_check = checked.boolean("rememberKey");
        if (args)
            api::wipe_json(*args);
        return answer_shell_error(message.resolve, !key_check ? key_check.error() : remember_check.error());
    }
    bool remember_key = remember->boolean;

    // 1. One trimmed copy; the argument's buffer is wiped at once.
    auto trimmed = util::SecretBuffer::copy_of(api::trim_key(api_key->text));
    api::wipe_json(*args);
    shell::spawn_command(
        api::run_login(std::move(state), std::move(trimmed), remember_key), std::move(message.resolve));
}

void login_remembered(std::shared_ptr<AppState> state, CommandMessage message)
{
    shell::spawn_command(api::run_login_remembered(std::move(state)), std::move(message.resolve));
}

void logout(std::shared_ptr<AppState> state, CommandMessage message)
{
    shell::spawn_command(api::run_logout(std::move(state)), std::move(message.resolve));
}

} // namespace tolvaren::shell::commands
