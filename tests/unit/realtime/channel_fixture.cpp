/*
 * Implements the RealtimeChannelTest fixture. One service and its surroundings start once per
 * suite and are shared by every test, while each test builds a fresh app whose API client points
 * at that service. Synchronous tests drive async code by spawning coroutines on the shell's
 * runtime and blocking on futures. The helpers sign in, store or replace the session, start the
 * realtime supervisor or one bare session, submit through a handle, and read back frames,
 * requests, the connection phase and the event trail. SetUp resets the service first, so what one
 * test sets there does not reach the next.
 */
#include "unit/realtime/channel_fixture.h"

#include "api/api_client.h"
#include "api/login.h"
#include "api/signin.h"
#include "realtime/supervisor.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tolvaren::testing {

namespace net = boost::asio;
using util::json::Value;

void RealtimeChannelTest::SetUpTestSuite()
{
    // If the start fails, the ASSERT returns from SetUpTestSuite early; SetUp asserts again, so
    // every test then fails instead of running without a service.
    s_service = StandInService::start();
    ASSERT_TRUE(s_service);
    s_surroundings = RealtimeSurroundings::for_process(*s_service);
    ASSERT_TRUE(s_surroundings);
}

std::vector<Value> RealtimeChannelTest::notifications()
{
    return s_surroundings->notifications();
}

void RealtimeChannelTest::notifications_fail(bool fail)
{
    // Posts true or false to the notifier's /fail path, switching its failing on or off.
    plain_http(notify_port(), "POST", "/fail", fail ? "true" : "false");
}

void RealtimeChannelTest::TearDownTestSuite()
{
    s_service.reset();
}

void RealtimeChannelTest::SetUp()
{
    ASSERT_TRUE(s_service);
    // Clears what earlier tests left in the shared service before this test's app is built.
    s_service->reset();
    m_app = make_test_app();
    ASSERT_TRUE(m_app->state);
    m_app->state->api
        = service_api_client(*s_service, m_app->state->store->client_instance_id, std::chrono::seconds(120));
    ASSERT_TRUE(m_app->state->api);
}

void RealtimeChannelTest::TearDown()
{
    if (m_app && m_app->state) {
        // Only an app that got as far as having a state is stopped, and the stop must finish
        // within 10 seconds.
        EXPECT_TRUE(stop_and_release(m_app->state, std::chrono::seconds(10)));
    }
}

void RealtimeChannelTest::settings(std::string_view json_object)
{
    s_service->control("POST", "/control/settings", json_object);
}

void RealtimeChannelTest::actions(std::string_view json_array)
{
    // Wraps the array as the realtimeActions field of a settings object, e.g. [1] becomes
    // {"realtimeActions":[1]}.
    settings(std::string(R"({"realtimeActions":)") + std::string(json_array) + "}");
}

api::SharedSession RealtimeChannelTest::sign_in()
{
    // A running counter and the process id make each key different, e.g. the third sign-in in
    // process 4242 uses rt-test-key-3-4242, across calls and across processes.
    auto key = "rt-test-key-" + std::to_string(++s_sign_ins) + "-" + std::to_string(::getpid());
    auto api = state().api;
    // get() blocks this thread until the login coroutine has finished on the runtime.
    auto session = net::co_spawn(shell::async_runtime(), api::login_request(key, *api), net::use_future).get();
    EXPECT_TRUE(session) << (session ? "" : session.error().text);
    if (!session)
        return nullptr;
    // The session is stored under the write guard from lock_session_for_write, and the status
    // block is then updated under its own mutex so the app reads as signed in with that session.
    auto store = [this](api::SharedSession value) -> net::awaitable<void> {
        auto guard = co_await api::lock_session_for_write(state());
        guard.value() = std::move(value);
    };
    net::co_spawn(shell::async_runtime(), store(*session), net::use_future).get();
    {
        std::lock_guard lock(state().status.mutex);
        state().status.value.authenticated = true;
        state().status.value.masked_key = (*session)->masked_key;
        state().status.value.session_expires_at = (*session)->expires_at;
    }
    return *session;
}

void RealtimeChannelTest::start_task(realtime::Timing timing)
{
    auto channels = api::make_realtime_channels();
    // The supervisor takes the command and shutdown receivers; the handle is stored under
    // realtime.mutex only after the spawn.
    net::co_spawn(shell::async_runtime(),
        realtime::run_realtime_supervisor_with(
            state_handle(), std::move(channels.commands), std::move(channels.shutdown), timing),
        net::detached);
    std::lock_guard lock(state().realtime.mutex);
    state().realtime.value = std::move(channels.handle);
}

api::RealtimeHandle RealtimeChannelTest::handle()
{
    std::lock_guard lock(state().realtime.mutex);
    // Dereferences realtime.value without checking it, so start_task has to have run first.
    return *state().realtime.value;
}

std::unique_ptr<RealtimeChannelTest::Direct> RealtimeChannelTest::start_session(realtime::Timing timing)
{
    auto direct = std::make_unique<Direct>();
    direct->channels = api::make_realtime_channels();
    // The session stored at this moment is handed to the task context, so sign_in or
    // replace_stored_session decides what the session starts with.
    auto stored = net::co_spawn(shell::async_runtime(), state().session.current(), net::use_future).get();
    direct->task = std::make_unique<realtime::TaskContext>(
        state_handle(), direct->channels.commands, direct->channels.shutdown, timing, stored);
    // The session runs on a strand of its own, and ended becomes ready when run_realtime_session
    // returns.
    direct->ended = net::co_spawn(
        net::make_strand(shell::async_runtime()), realtime::run_realtime_session(*direct->task), net::use_future);
    return direct;
}

std::future<std::optional<api::SubmitReply>> RealtimeChannelTest::submit(
    api::RealtimeHandle const& handle, std::vector<std::string> item_ids)
{
    return submit_through(handle, std::move(item_ids));
}

api::SharedSession RealtimeChannelTest::stored_session()
{
    return net::co_spawn(shell::async_runtime(), state().session.current(), net::use_future).get();
}

void RealtimeChannelTest::replace_stored_session(api::SharedSession session)
{
    auto store = [this](api::SharedSession value) -> net::awaitable<void> {
        auto guard = co_await api::lock_session_for_write(state());
        guard.value() = std::move(value);
    };
    net::co_spawn(shell::async_runtime(), store(std::move(session)), net::use_future).get();
}

std::string RealtimeChannelTest::phase()
{
    return shell::client_snapshot(state()).status.connection_phase;
}

std::vector<Value> RealtimeChannelTest::received_frames(std::string_view type)
{
    return testing::received_frames(*s_service, type);
}

std::vector<Value> RealtimeChannelTest::requests_to(std::string_view path)
{
    std::vector<Value> found;
    // Entries are kept only when their path field equals path exactly; entries without a path
    // field are skipped.
    for (auto& entry : s_service->requests()) {
        auto const* entry_path = entry.find("path");
        if (entry_path && entry_path->text == path)
            found.push_back(std::move(entry));
    }
    return found;
}

std::vector<std::string> RealtimeChannelTest::event_trail()
{
    std::vector<std::string> trail;
    for (auto const& event : events().events()) {
        // A payload that does not parse as JSON is skipped; every other event becomes a line
        // prefixed by its kind, e.g. snapshot:<phase>, notice:<message>, and any other kind is
        // read as a job event, giving job:<jobId>.
        auto payload = util::json::parse(event.payload);
        if (!payload)
            continue;
        auto kind = payload->find("kind")->text;
        if (kind == "snapshot")
            trail.push_back("snapshot:" + payload->find("snapshot")->find("connectionPhase")->text);
        else if (kind == "notice")
            trail.push_back("notice:" + payload->find("message")->text);
        else
            trail.push_back("job:" + payload->find("job")->find("jobId")->text);
    }
    return trail;
}

} // namespace tolvaren::testing
