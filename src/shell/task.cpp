#include "shell/task.h"

#include "shell/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>

namespace tolvaren::shell {

void spawn_command(boost::asio::awaitable<Result<std::string>> command, Resolve resolve)
{
    // A strand of its own: awaitable operators cancel their losers, which is not safe across the
    // threads of a bare pool.
    boost::asio::co_spawn(boost::asio::make_strand(async_runtime()), std::move(command),
        [resolve = std::move(resolve)](std::exception_ptr error, Result<std::string> outcome) mutable {
            if (error)
                std::abort(); // no unwinding and no recovery: out of memory, or a bug
            answer(resolve, std::move(outcome));
        });
}

} // namespace tolvaren::shell
