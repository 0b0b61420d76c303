// The API client's connections, and the idle ones kept for reuse. An internal header of the HTTPS
// transport: it names Beast's and Asio's types, which no public header may.
#pragma once

#include "api/details/tls_connect.h"
#include "util/wipe.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvaren::api::details {

struct Connection {
    // A strand of its own: on a multi-threaded pool the stream's timeout and its reads must not run at once.
    Connection(boost::asio::any_io_executor const& executor, boost::asio::ssl::context& tls);
    TlsStream stream;
    // Answers may carry secrets (a login answer's backend key): whatever this buffer lets go of is wiped.
    boost::beast::basic_flat_buffer<util::WipingAllocator<char>> buffer;
    std::chrono::steady_clock::time_point idle_since;
};

// The idle connections opened on one execution context. It lives inside that context as one of its
// services, so pooled sockets are closed when the context shuts down and can never outlive it.
// Thread-safe: requests on any thread of the context take and put.
class IdlePool : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit IdlePool(boost::asio::execution_context& context);

    // The most recent idle connection under `key` that is young enough and still quiet; connections
    // passed over on the way are closed. Null when there is none.
    std::unique_ptr<Connection> take(std::string const& key);

    // Keeps a connection whose last answer was read whole. Past the per-key bound the oldest goes, and
    // every connection idle too long, under any key, is closed here.
    void put(std::string const& key, std::unique_ptr<Connection> connection);

private:
    void shutdown() override;

    std::mutex m_mutex;
    std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> m_idle;
};

// The pool of the execution context behind `executor`, made on first use.
IdlePool& idle_pool(boost::asio::any_io_executor const& executor);

} // namespace tolvaren::api::details
