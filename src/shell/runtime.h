// The async runtime: one worker per processor for task commands and the realtime task, and a small
// separate pool for blocking file work. Both are created on first use and live until the process ends.
#pragma once

namespace boost::asio {
class thread_pool;
}

namespace tolvaren::shell {

boost::asio::thread_pool& async_runtime();
boost::asio::thread_pool& blocking_pool();

} // namespace tolvaren::shell
