// The page commands `check_update` and `install_update`. Both run their work on the blocking pool:
// the update check and the installation wait on the network and the disk.
#include "shell/commands.h"

#include "shell/runtime.h"
#include "updater/updater.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolvaren::shell::commands {

void check_update(std::shared_ptr<AppState>, CommandMessage message)
{
    boost::asio::post(blocking_pool(), [message = std::move(message)]() mutable {
        auto summary = updater::check_update(updater::built_in_updater());
        if (!summary)
            return answer(message.resolve, fail(summary.error()));
        answer(message.resolve, updater::summary_json(*summary));
    });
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
    boost::asio::post(blocking_pool(),
        [message = std::move(message), expected = std::move(*version), channel = std::move(*channel)]() mutable {
            // A page that has gone away does not stop the installation: sending never fails it.
            auto sent = updater::install_update(
                updater::built_in_updater(), expected, [channel](std::string json) { channel.post(std::move(json)); });
            if (!sent)
                return answer(message.resolve, fail(sent.error()));
            answer(message.resolve, std::string("null"));
        });
}

} // namespace tolvaren::shell::commands
