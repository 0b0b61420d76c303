// The page <-> core contract: a named command with JSON arguments, answered exactly once.
// Three small commands answer inline on the main thread; every other one runs as a task on the
// async runtime and answers from there. Nothing else crosses between the page and the core.
#pragma once

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::shell {

struct AppState;

// Answers the page once, from any thread: success with a JSON value, or failure with a JSON value
// (a user message or one of the shell's own English texts, as a JSON string).
using Resolve = std::move_only_function<void(bool ok, std::string json)>;
// Sends one message on a progress channel that the page created; any thread.
using ChannelSend = std::function<void(std::uint64_t channel_id, std::string json)>;

struct CommandMessage {
    std::string command;
    std::string args_json; // a JSON object with camelCase keys, as the page sent it
    Resolve resolve;
    ChannelSend channel_send;
};

// A progress channel argument: the page passes {"__channel__": id}.
struct ProgressChannel {
    std::uint64_t id { 0 };
    ChannelSend send;
    void post(std::string json) const
    {
        if (send)
            send(id, std::move(json));
    }
};

// The shell's own English texts.
std::string command_not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);

// Reads one argument as the page sent it; the error is the shell's argument error text.
class CommandArgs {
public:
    CommandArgs(std::string_view command, std::string_view args_json);
    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> string_array(std::string_view key) const;
    std::expected<ProgressChannel, std::string> channel(std::string_view key, ChannelSend const&) const;

private:
    std::expected<util::json::Value const*, std::string> member(std::string_view key) const;
    std::string invalid_type(std::string_view key, util::json::Value const&, std::string_view expected) const;
    std::string m_command;
    util::json::Value m_args;
};

// Answers with the result JSON, or with the user message's text as a JSON string, whatever its kind:
// the page has one answer shape for every failure.
void answer(Resolve& resolve, Result<std::string> outcome);
// Answers with one of the shell's own errors.
void answer_shell_error(Resolve& resolve, std::string const& text);

// True when `name` is, byte for byte, one of the command table's names.
bool is_command_name(std::string_view name);

// Runs on the main thread. True when the name is in the command table: the command has been answered
// or its task started. False when it is not: the message comes back unanswered.
bool dispatch_command(std::shared_ptr<AppState> const& state, CommandMessage& message);

// What the shell calls for every command message: dispatches it, and rejects an unknown name with
// "Command {} not found". With no state managed yet, state-needing commands get the shell's state error.
void invoke_handler(std::shared_ptr<AppState> const& state, CommandMessage message);

// A task command body: reads its arguments, does its work and answers. Runs on the async runtime.
using TaskBody = void (*)(std::shared_ptr<AppState> state, CommandMessage message);

} // namespace tolvaren::shell
