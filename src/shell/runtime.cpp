#include "shell/runtime.h"

#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace tolvaren::shell {

namespace {

std::size_t worker_count()
{
    auto count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

} // namespace

boost::asio::thread_pool& async_runtime()
{
    // Never destroyed: tasks still running when the process ends simply end with it.
    static auto* pool = new boost::asio::thread_pool(worker_count());
    return *pool;
}

boost::asio::thread_pool& blocking_pool()
{
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

} // namespace tolvaren::shell
