#include "unit/faults/cut_fixture.h"

#include "api/api_client.h"
#include "api/http_client.h"
#include "api/login.h"
#include "realtime/supervisor.h"
#include "shell/runtime.h"
#include "shell/setup.h"
#include "shell/snapshot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>

namespace tolvaren::testing {

namespace net = boost::asio;
using util::json::Value;
using namespace std::chrono_literals;

void CutConnections::SetUpTestSuite()
{
    s_service = StandInService::start();
    ASSERT_TRUE(s_service);
    // Completed jobs are announced: to the stand-in daemon.
    s_surroundings = RealtimeSurroundings::for_process(*s_service);
    ASSERT_TRUE(s_surroundings);
}

void CutConnections::TearDownTestSuite()
{
    // The service is destroyed once, at the end of the suite.
    s_service.reset();
}

void CutConnections::SetUp()
{
    ASSERT_TRUE(s_service);
    s_service->reset();
    // Fault controls are reset separately from the service state, so a cut armed by an earlier
    // test cannot fire here.
    s_service->control("POST", "/control/faults/reset");

    // A failure is replayed by running the test again with the seed it printed.
    auto const* given = std::getenv("TOLVAREN_FAULT_SEED");
    // strtoull yields 0 for a value with no leading digits, and 0 is then used as the seed.
    m_seed = given ? std::strtoull(given, nullptr, 10) : std::random_device {}();
    m_random.seed(m_seed);
    std::cout << "[ seed     ] " << m_seed << " (TOLVAREN_FAULT_SEED=" << m_seed << " replays this test)\n";
    // Also puts the seed into the test report.
    RecordProperty("fault_seed", std::to_string(m_seed));

    m_app = make_test_app();
    ASSERT_TRUE(m_app->state);
    // The Downloads folder follows HOME when no user-dirs file names one.
    setenv("HOME", m_app->home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_app->home / "config").c_str(), 1);
    // The client is built with the app store's client instance id.
    m_app->state->api = service_api_client(*s_service, m_app->state->store->client_instance_id);
    ASSERT_TRUE(m_app->state->api);
}

void CutConnections::TearDown()
{
    // Stops and releases only when setup got as far as creating the state, allowing up to 10 s.
    if (m_app && m_app->state) {
        EXPECT_TRUE(stop_and_release(m_app->state, 10s));
    }
}

std::int64_t CutConnections::pick(std::int64_t below)
{
    // Clamps below to at least 1, since a range with 0 over -1 would be invalid. For example,
    // pick(0) gives 0 and pick(5) gives 0 through 4.
    return std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(below, 1) - 1)(m_random);
}

void CutConnections::report(std::map<std::string, int> const& outcomes)
{
    std::string line;
    // std::map iterates names in sorted order, so {"ok":3,"retry":1} always prints "ok 3, retry
    // 1".
    for (auto const& [name, count] : outcomes)
        line += (line.empty() ? "" : ", ") + name + " " + std::to_string(count);
    std::cout << "[ cuts     ] " << line << "\n";
}

void CutConnections::arm_cut(std::string_view path, std::int64_t after_bytes, bool live)
{
    util::json::Writer body;
    body.begin_object()
        .key("path")
        .string(path)
        .key("afterBytes")
        .integer(after_bytes)
        .key("live")
        .boolean(live)
        .end_object();
    auto reply = s_service->control("POST", "/control/faults/cut", body.text());
    auto const* armed = reply.find("armed");
    // The service answers armed false when it has nothing to cut, and the test records a failure.
    EXPECT_TRUE(armed && armed->boolean) << "no open connection of " << path;
}

std::vector<Exchange> CutConnections::exchanges()
{
    std::vector<Exchange> found;
    auto report = s_service->control("GET", "/control/faults");
    auto const* list = report.find("exchanges");
    // A reply without "exchanges" gives an empty list. Each entry's four fields are read without
    // checks, and a written count that does not parse becomes -1.
    if (!list)
        return found;
    for (auto const& entry : list->elements) {
        Exchange exchange;
        exchange.path = entry.find("path")->text;
        exchange.written = util::json::parse_i64(entry.find("written")->text).value_or(-1);
        exchange.cut = entry.find("cut")->boolean;
        exchange.open = entry.find("open")->boolean;
        found.push_back(std::move(exchange));
    }
    return found;
}

std::vector<Exchange> CutConnections::exchanges_of(std::string_view path)
{
    auto all = exchanges();
    std::erase_if(all, [&](Exchange const& exchange) { return exchange.path != path; });
    return all;
}

void CutConnections::settings(std::string_view json_object)
{
    s_service->control("POST", "/control/settings", json_object);
}

Result<api::SharedSession> CutConnections::login(std::string const& key)
{
    auto api = state().api;
    // Blocks until the login coroutine finishes on the runtime.
    return run_on_runtime(api::login_request(key, *api));
}

namespace {

net::awaitable<void> store_session(shell::AppState& state, api::SharedSession session)
{
    // The session is replaced while its write lock is held.
    auto guard = co_await state.session.lock_write();
    guard.value() = std::move(session);
}

net::awaitable<api::SharedSession> read_session(shell::AppState& state)
{
    co_return co_await state.session.current();
}

} // namespace

void CutConnections::activate(api::SharedSession const& session)
{
    // The owner scope is recorded first, since local_jobs and cursors read with it.
    m_owner_scope = session->owner_scope;
    run_on_runtime(store_session(state(), session));
    {
        std::lock_guard lock(state().status.mutex);
        state().status.value.authenticated = true;
        state().status.value.masked_key = session->masked_key;
        state().status.value.session_expires_at = session->expires_at;
        state().status.value.connection_phase = shell::kPhaseConnecting;
    }
    realtime::Timing timing;
    // A 10 ms unit keeps reconnect waits short between cuts.
    timing.reconnect_unit = 10ms;
    auto channels = api::make_realtime_channels();
    // The supervisor runs detached and the test never awaits it. The handle is published
    // afterwards under the realtime mutex.
    net::co_spawn(shell::async_runtime(),
        realtime::run_realtime_supervisor_with(
            m_app->state, std::move(channels.commands), std::move(channels.shutdown), timing),
        net::detached);
    std::lock_guard lock(state().realtime.mutex);
    state().realtime.value = std::move(channels.handle);
}

api::RealtimeHandle CutConnections::handle()
{
    std::lock_guard lock(state().realtime.mutex);
    // Dereferences the stored handle without a check, so activate must have run.
    return *state().realtime.value;
}

api::SharedSession CutConnections::stored_session()
{
    return run_on_runtime(read_session(state()));
}

std::string CutConnections::phase()
{
    return shell::client_snapshot(state()).status.connection_phase;
}

std::future<std::optional<api::SubmitReply>> CutConnections::submit(std::vector<std::string> item_ids)
{
    return submit_through(handle(), std::move(item_ids));
}

std::vector<Value> CutConnections::received_frames(std::string_view type)
{
    return testing::received_frames(*s_service, type);
}

std::vector<store::JobRecord> CutConnections::local_jobs()
{
    auto jobs = store::list_local_jobs(*state().store, m_owner_scope);
    EXPECT_TRUE(jobs) << (jobs ? "" : jobs.error().text);
    // A store error fails the test and yields an empty list.
    return jobs ? std::move(*jobs) : std::vector<store::JobRecord> {};
}

std::map<std::string, std::int64_t> CutConnections::cursors()
{
    std::map<std::string, std::int64_t> found;
    auto list = store::list_job_cursors(*state().store, m_owner_scope);
    EXPECT_TRUE(list) << (list ? "" : list.error().text);
    if (!list)
        return found;
    for (auto const& cursor : *list)
        found[cursor.find("jobId")->text] = util::json::parse_i64(cursor.find("lastAckedSeq")->text).value_or(-1);
    return found;
}

} // namespace tolvaren::testing
