// Commands whose subsystems this build does not have yet: each still reads its arguments as the
// finished command will, so the page sees the same argument errors, and then answers plainly.
#include "shell/commands.h"

namespace tolvaren::shell::commands {

namespace {

// Every pending command ends here once its arguments are read, failing through answer with the
// not-implemented text, as any core failure would.
void not_yet(CommandMessage& message) { answer(message.resolve, fail(kNotImplementedText)); }

} // namespace

void submit_job(std::shared_ptr<AppState>, CommandMessage message)
{
    // Arguments are checked in order and only the first failure is reported: with itemIds missing,
    // the page hears about itemIds even if parserEdition is also wrong.
    CommandArgs args(message.command, message.args_json);
    if (auto ids = args.string_array("itemIds"); !ids)
        return answer_shell_error(message.resolve, ids.error());
    if (auto edition = args.string("parserEdition"); !edition)
        return answer_shell_error(message.resolve, edition.error());
    not_yet(message);
}

void list_jobs(std::shared_ptr<AppState>, CommandMessage message) { not_yet(message); }
void refresh_history(std::shared_ptr<AppState>, CommandMessage message) { not_yet(message); }

namespace {

// Shared by the three commands that take a single jobId string: a missing or non-string jobId gets
// the argument error, otherwise the answer is not implemented.
void job_id_command(CommandMessage& message)
{
    CommandArgs args(message.command, message.args_json);
    if (auto job_id = args.string("jobId"); !job_id)
        return answer_shell_error(message.resolve, job_id.error());
    not_yet(message);
}

} // namespace

void refresh_job(std::shared_ptr<AppState>, CommandMessage message) { job_id_command(message); }
void cancel_queued_job(std::shared_ptr<AppState>, CommandMessage message) { job_id_command(message); }
void download_package(std::shared_ptr<AppState>, CommandMessage message) { job_id_command(message); }
void check_update(std::shared_ptr<AppState>, CommandMessage message) { not_yet(message); }

void install_update(std::shared_ptr<AppState>, CommandMessage message)
{
    CommandArgs args(message.command, message.args_json);
    if (auto version = args.string("expectedVersion"); !version)
        return answer_shell_error(message.resolve, version.error());
    // The channel is read only to check its shape; nothing is posted on it before the
    // not-implemented answer.
    if (auto channel = args.channel("onEvent", message.channel_send); !channel)
        return answer_shell_error(message.resolve, channel.error());
    not_yet(message);
}

} // namespace tolvaren::shell::commands
