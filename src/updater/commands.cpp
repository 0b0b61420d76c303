// The page commands `check_update` and `install_update`. Both run as tasks of the async runtime: the
// checks wait on the network there without holding a thread, and only the installation's work takes
// a thread of the blocking pool.
#include "shell/commands.h"

#include "shell/task.h"
#include "updater/updater.h"

namespace tolvaren::shell::commands {

namespace {

boost::asio::awaitable<Result<std::string>> run_check_update()
{
    auto updater = updater::built_in_updater();
    auto checked = co_await updater::check_update_async(std::move(updater));
    auto summary = CO_TRY(std::move(checked));
    co_return updater::summary_json(summary);
}

boost::asio::awaitable<Result<std::string>> run_install_update(std::string expected, updater::EventSink send)
{
    auto updater = updater::built_in_updater();
    auto installed = co_await updater::install_update_async(std::move(updater), std::move(expected), std::move(send));
    CO_TRY(std::move(installed));
    co_return std::string("null");
}

} // namespace

void check_update(std::shared_ptr<AppState>, CommandMessage message)
{
    spawn_command(run_check_update(), std::move(message.resolve));
}

void install_update(std::shared_ptr<AppState>, CommandMessage message)
{
    CommandArgs args(message.command, message.args_json);
    auto version = args.string("expectedVersion");
    if (!version)
        return answer_shell_error(message.resolve, version.error());
    auto channel = args.channel("onEvent", message.channel_send);
    if (!channel)
        return answer_shell_error(message.resolve, channel.error());
    // A page that has gone away does not stop the installation: sending never fails it.
    updater::EventSink send = [channel = std::move(*channel)](std::string json) { channel.post(std::move(json)); };
    spawn_command(run_install_update(std::move(*version), std::move(send)), std::move(message.resolve));
}

} // namespace tolvaren::shell::commands
