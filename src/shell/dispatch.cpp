/*
 * Routes each page command through a fixed name table. The three inline commands answer directly
 * on the calling thread, and every task command is posted to the async runtime with the shared
 * state and the moved message. CommandArgs parses the JSON arguments once, and its typed readers
 * turn a missing or mistyped key into the shell's argument error text, which answer_shell_error
 * sends as a JSON string. invoke_handler wraps dispatch_command and answers an unknown name
 * itself.
 */
#include "shell/dispatch.h"

#include "input/normalize.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"
#include "tolvaren/build_settings.h"
#include "util/text.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolvaren::shell {

std::string command_not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

namespace {

// A missing key nests missing_key_text inside this frame, e.g. "invalid args `jobId` for command
// `refresh_job`: command refresh_job missing required key jobId".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string state_not_managed_text(std::string_view command)
{
    return "state not managed for field `state` on command `" + std::string(command)
        + "`. You must call `.manage()` before using this command";
}

// How the JSON reader names a value that has the wrong type.
std::string describe(util::json::Value const& value)
{
    using util::json::Kind;
    switch (value.kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Kind::Number:
        // Numbers keep their source text, so 3 reads "integer `3`" and 3.5 reads "floating point
        // `3.5`".
        return (util::json::is_integer_text(value.text) ? "integer `" : "floating point `") + value.text + "`";
    case Kind::String:
        return "string " + util::json::quoted(value.text);
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

} // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : m_command(command)
{
    // Text that does not parse, or parses to a non-object, becomes an empty object, so each key
    // then reports as missing instead of the whole call failing.
    auto parsed = util::json::parse(args_json);
    if (parsed && parsed->is_object())
        m_args = std::move(*parsed);
    else
        m_args = util::json::Value::object();
}

std::expected<util::json::Value const*, std::string> CommandArgs::member(std::string_view key) const
{
    // A key present with null is still found here; it then fails as the wrong type, described as
    // "null".
    auto const* value = m_args.find(key);
    if (!value)
        return std::unexpected(invalid_args_text(m_command, key, missing_key_text(m_command, key)));
    return value;
}

std::string CommandArgs::invalid_type(
    std::string_view key, util::json::Value const& value, std::string_view expected) const
{
    return invalid_args_text(
        m_command, key, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key) const
{
    auto value = member(key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(invalid_type(key, **value, "a string"));
    return (*value)->text;
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const
{
    auto value = member(key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_bool())
        return std::unexpected(invalid_type(key, **value, "a boolean"));
    return (*value)->boolean;
}

std::expected<std::vector<std::string>, std::string> CommandArgs::string_array(std::string_view key) const
{
    auto value = member(key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_array())
        return std::unexpected(invalid_type(key, **value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve((*value)->elements.size());
    // One bad element fails the whole array; the error names the array's key but describes only
    // the offending element, e.g. integer `7`.
    for (auto const& element : (*value)->elements) {
        if (!element.is_string())
            return std::unexpected(invalid_type(key, element, "a string"));
        texts.push_back(element.text);
    }
    return texts;
}

std::expected<ProgressChannel, std::string> CommandArgs::channel(std::string_view key, ChannelSend const& send) const
{
    auto value = member(key);
    if (!value)
        return std::unexpected(value.error());
    // The id must sit under "__channel__" in an object and parse as an unsigned 64-bit number; if
    // any step fails, the error describes the whole argument value.
    auto const* id = (*value)->is_object() ? (*value)->find("__channel__") : nullptr;
    auto number = id && id->is_number() ? util::json::parse_u64(id->text) : std::nullopt;
    if (!number)
        return std::unexpected(invalid_type(key, **value, "a channel"));
    // The sender is copied into the channel, so it outlives the message once that is moved into
    // the task.
    return ProgressChannel { *number, send };
}

void answer(Resolve& resolve, Result<std::string> outcome)
{
    if (outcome)
        resolve(true, std::move(*outcome));
    else
        resolve(false, util::json::quoted(outcome.error().text)); // the kind stays in the core
}

void answer_shell_error(Resolve& resolve, std::string const& text)
{
    resolve(false, util::json::quoted(text));
}

namespace {

std::string update_runtime_info()
{
    util::json::Writer writer;
    // The page gets the client version and whether the built-in updater key is non-blank.
    writer.begin_object()
        .key("currentVersion")
        .string(api::kClientVersion)
        .key("configured")
        .boolean(updater_key_configured())
        .end_object();
    return writer.take();
}

enum class Runs { Inline, Task };

struct Command {
    std::string_view name;
    Runs runs;
    // Inline entries hold nullptr here; dispatch_command branches on runs before it could call it.
    TaskBody body; // tasks only
};

// Every command the page may call. Names match exactly: case, white space and every byte count.
constexpr std::array kCommands {
    Command { "bootstrap", Runs::Inline, nullptr },
    Command { "update_runtime", Runs::Inline, nullptr },
    Command { "normalize_input", Runs::Inline, nullptr },
    Command { "login", Runs::Task, commands::login },
    Command { "login_remembered", Runs::Task, commands::login_remembered },
    Command { "logout", Runs::Task, commands::logout },
    Command { "submit_job", Runs::Task, commands::submit_job },
    Command { "list_jobs", Runs::Task, commands::list_jobs },
    Command { "refresh_history", Runs::Task, commands::refresh_history },
    Command { "refresh_job", Runs::Task, commands::refresh_job },
    Command { "cancel_queued_job", Runs::Task, commands::cancel_queued_job },
    Command { "download_package", Runs::Task, commands::download_package },
    Command { "check_update", Runs::Task, commands::check_update },
    Command { "install_update", Runs::Task, commands::install_update },
};

Command const* find_command(std::string_view name)
{
    // A linear scan of the fourteen names; the size check is a quick reject ahead of the byte-wise
    // compare.
    for (auto const& command : kCommands)
        if (command.name.size() == name.size() && command.name == name)
            return &command;
    return nullptr;
}

} // namespace

bool is_command_name(std::string_view name)
{
    return find_command(name) != nullptr;
}

bool dispatch_command(std::shared_ptr<AppState> const& state, CommandMessage& message)
{
    auto const* command = find_command(message.command);
    if (!command)
        return false;

    // State is checked before posting, so the state error comes from this thread and a task body
    // is only ever given non-null state.
    if (command->runs == Runs::Task) {
        if (!state) {
            answer_shell_error(message.resolve, state_not_managed_text(message.command));
            return true;
        }
        // The lambda takes the message by move, so the caller's message is left moved-from;
        // returning true keeps invoke_handler from using it.
        boost::asio::post(async_runtime(),
            [state, body = command->body, message = std::move(message)]() mutable { body(state, std::move(message)); });
        return true;
    }

    // Of the inline commands only bootstrap needs state; update_runtime and normalize_input answer
    // even before state is managed.
    if (command->name == "bootstrap") {
        if (!state) {
            answer_shell_error(message.resolve, state_not_managed_text(message.command));
            return true;
        }
        message.resolve(true, snapshot_response(client_snapshot(*state)));
    } else if (command->name == "update_runtime") {
        message.resolve(true, update_runtime_info());
    } else {
        CommandArgs args(message.command, message.args_json);
        auto input = args.string("input");
        if (!input) {
            answer_shell_error(message.resolve, input.error());
            return true;
        }
        message.resolve(true, input::normalized_input_json(input::normalize_input(*input)));
    }
    return true;
}

void invoke_handler(std::shared_ptr<AppState> const& state, CommandMessage message)
{
    // A false return leaves the message untouched, so its resolve is still usable here.
    if (!dispatch_command(state, message))
        answer_shell_error(message.resolve, command_not_found_text(message.command));
}

} // namespace tolvaren::shell
