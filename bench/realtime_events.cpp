// Job events applied to the store and acknowledged per second, end to end: the stand-in service sends
// the events of one large job over the loopback WebSocket (TLS), the realtime task applies each in its
// own transaction, pushes it and writes JOB_EVENT_ACK. Timed from the job's start to the last
// acknowledgement the service has received. Compare with bench_store_apply_events (the raw commit
// rate of the store alone).
#include "api/api_client.h"
#include "api/login.h"
#include "realtime/supervisor.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"
#include "support/service.h"
#include "support/test_app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace net = boost::asio;
using namespace tolvaren;

namespace {

std::size_t count_acks(testing::StandInService& service)
{
    std::size_t acks = 0;
    for (auto const& entry : service.requests()) {
        auto const* body = entry.find("body");
        auto const* method = entry.find("method");
        if (method && method->text == "WS" && body && body->text.find("\"JOB_EVENT_ACK\"") != std::string::npos)
            ++acks;
    }
    return acks;
}

} // namespace

int main(int argc, char** argv)
{
    int items = argc > 1 ? std::atoi(argv[1]) : 2000;
    auto service = testing::StandInService::start();
    if (!service)
        return 1;
    testing::TempDir certs;
    std::ofstream(certs / "bundle.pem") << service->ca_pem();
    setenv("SSL_CERT_FILE", (certs / "bundle.pem").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1); // no notification daemon here

    auto app = testing::make_test_app();
    auto state = app->state;
    auto http = api::build_http_client({ "Tolvaren-Client/0.1.4", std::chrono::seconds(120), service->ca_pem() });
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = service->base_url();
    client->http = *http;
    client->client_instance_id = state->store->client_instance_id;
    state->api = client;
    auto session
        = net::co_spawn(shell::async_runtime(), api::login_request("bench-key", *client), net::use_future).get();
    if (!session)
        return 1;
    auto store_session = [&](api::SharedSession value) -> net::awaitable<void> {
        auto guard = co_await api::lock_session_for_write(*state);
        guard.value() = std::move(value);
    };
    net::co_spawn(shell::async_runtime(), store_session(*session), net::use_future).get();
    auto channels = api::make_realtime_channels();
    net::co_spawn(shell::async_runtime(),
        realtime::run_realtime_supervisor(state, std::move(channels.commands), std::move(channels.shutdown)),
        net::detached);
    while (shell::client_snapshot(*state).status.connection_phase != "ONLINE")
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto expected = static_cast<std::size_t>(items) + 3;
    auto start = std::chrono::steady_clock::now();
    service->control("POST", "/control/settings",
        R"({"realtimeActions":[{"do":"job","jobId":"bench","items":)" + std::to_string(items) + "}]}");
    while (count_acks(*service) < expected)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("realtime events applied+acknowledged: %zu in %.3f s = %.0f events/s\n", expected, seconds,
        static_cast<double>(expected) / seconds);
    api::stop_realtime(channels.handle);
    return 0;
}
