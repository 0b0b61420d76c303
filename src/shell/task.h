// How a task command runs: one coroutine on the async runtime, whose outcome answers the page once.
#pragma once

#include "shell/dispatch.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <string>

namespace tolvaren::shell {

// Runs `command` on the async runtime and answers with its outcome: the result JSON, or the user
// message as a JSON string. An exception escaping it is a broken invariant and ends the process.
void spawn_command(boost::asio::awaitable<Result<std::string>> command, Resolve resolve);

} // namespace tolvaren::shell
