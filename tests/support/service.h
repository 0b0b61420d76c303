// Test helpers for talking to the stand-in service (tests/service/) over real TLS on loopback: start it
// on ephemeral ports, script it and read its request log through its control interface, and stop it.
// Also a tiny CONNECT proxy, and a way to run one coroutine to its end.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::testing {

// A Python helper process that announces its ports as one JSON line on stdout.
class HelperProcess {
public:
    // Starts /usr/bin/python3 with `args` (PYTHONPATH set to tests/service) and waits up to 20 s for
    // the line. nullptr, with a test failure added, when it does not come up.
    static std::unique_ptr<HelperProcess> start(std::vector<std::string> args);
    ~HelperProcess(); // SIGTERM, then SIGKILL after 3 s
    HelperProcess(HelperProcess const&) = delete;
    HelperProcess& operator=(HelperProcess const&) = delete;

    util::json::Value const& announcement() const { return m_announcement; }

private:
    HelperProcess() = default;
    int m_pid { -1 };
    util::json::Value m_announcement;
};

struct ControlReply {
    int status { 0 };
    std::string body;
};

// One plain HTTP/1.1 exchange with a loopback port; status 0 when it failed.
ControlReply plain_http(int port, std::string_view method, std::string_view target, std::string_view body = "");

class StandInService {
public:
    static std::unique_ptr<StandInService> start();

    std::string base_url() const; // "https://localhost:<port>/"
    int port() const { return m_port; }
    std::string control_url() const; // "http://127.0.0.1:<control port>"
    std::string const& ca_pem() const { return m_ca_pem; }
    // A loopback address serving the same port whose name the certificate lacks; empty if unavailable.
    std::string const& mismatch_host() const { return m_mismatch_host; }

    // The control interface (tests/service/README.md). A failed call fails the current test.
    util::json::Value control(std::string_view method, std::string_view path, std::string_view body = "");
    void add_session(std::string_view session_id, std::array<std::uint8_t, 32> const& signing_key,
        std::int64_t expires_at_ms, std::string_view hwid = "");
    void script(std::string_view script_json); // a POST /control/script body
    std::vector<util::json::Value> requests(); // the request log, oldest first
    void reset(); // clears the log, the scripts and the settings

private:
    std::unique_ptr<HelperProcess> m_process;
    int m_port { 0 };
    int m_control_port { 0 };
    std::string m_ca_pem;
    std::string m_mismatch_host;
};

class ConnectProxy {
public:
    static std::unique_ptr<ConnectProxy> start();
    int port() const { return m_port; }
    std::string url() const; // "http://127.0.0.1:<port>"
    std::vector<std::string> tunnels(); // the CONNECT authorities seen so far

private:
    std::unique_ptr<HelperProcess> m_process;
    int m_port { 0 };
};

// The first header of that name in a request-log entry, compared without regard to case; "" if none.
std::string logged_header(util::json::Value const& entry, std::string_view name);

// One execution context for all of a binary's coroutines, so that idle connections are reused across
// run_awaitable calls as they are across the program's requests.
inline boost::asio::io_context& test_io_context()
{
    static boost::asio::io_context context;
    return context;
}

// Runs one coroutine to its end on the test context and gives its result.
template<typename T> T run_awaitable(boost::asio::awaitable<T> awaitable)
{
    auto& context = test_io_context();
    context.restart();
    auto future = boost::asio::co_spawn(context, std::move(awaitable), boost::asio::use_future);
    context.run();
    return future.get();
}

} // namespace tolvaren::testing
