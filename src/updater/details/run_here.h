// The blocking form of the updater's coroutines: one coroutine run to its end on a private event loop
// of the calling thread, for callers that are on a thread of their own (the installation's pool job,
// tests). Only .cpp files include this: it brings Asio's headers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace tolvaren::updater::details {

template<typename T> T run_on_this_thread(boost::asio::awaitable<T> work)
{
    boost::asio::io_context loop;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error)
            result.emplace(std::move(value));
    });
    loop.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace tolvaren::updater::details
