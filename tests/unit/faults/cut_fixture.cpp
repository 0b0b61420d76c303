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
#include <fstream>
#include <iostream>
#include <thread>

namespace tolvaren::testing {

namespace net = boost::asio;
using util::json::Value;
using namespace std::chrono_literals;

bool eventually(std::function<bool()> done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void CutConnections::SetUpTestSuite()
{
    s_service = StandInService::start();
    ASSERT_TRUE(s_service);
    // The WebSocket trusts the system store only: point OpenSSL's default file at the test CA.
    s_side_dir = std::make_unique<TempDir>();
    auto bundle = *s_side_dir / "bundle.pem";
    std::ofstream(bundle) << s_service->ca_pem();
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // Completed jobs are announced; the announcements go to a daemon of our own on a private bus.
    s_notify_daemon = HelperProcess::start(
        { TOLVAREN_SOURCE_DIR "/tests/service/notify_daemon.py", (*s_side_dir / "notifications.jsonl").string() });
    ASSERT_TRUE(s_notify_daemon);
    setenv("DBUS_SESSION_BUS_ADDRESS", s_notify_daemon->announcement().find("address")->text.c_str(), 1);
}

void CutConnections::TearDownTestSuite()
{
    s_service.reset();
    s_notify_daemon.reset();
    s_side_dir.reset();
}

void CutConnections::SetUp()
{
    ASSERT_TRUE(s_service);
    s_service->reset();
    s_service->control("POST", "/control/faults/reset");

    // A failure is replayed by running the test again with the seed it printed.
    auto const* given = std::getenv("TOLVAREN_FAULT_SEED");
    m_seed = given ? std::strtoull(given, nullptr, 10) : std::random_device {}();
    m_random.seed(m_seed);
    std::cout << "[ seed     ] " << m_seed << " (TOLVAREN_FAULT_SEED=" << m_seed << " replays this test)\n";
    RecordProperty("fault_seed", std::to_string(m_seed));

    m_app = make_test_app();
    ASSERT_TRUE(m_app->state);
    // The Downloads folder follows HOME when no user-dirs file names one.
    setenv("HOME", m_app->home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_app->home / "config").c_str(), 1);
    auto http = api::build_http_client({ shell::user_agent(), std::chrono::seconds(20), s_service->ca_pem() });
    ASSERT_TRUE(http);
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = s_service->base_url();
    client->http = *http;
    client->client_instance_id = m_app->state->store->client_instance_id;
    m_app->state->api = std::move(client);
}

void CutConnections::TearDown()
{
    if (!m_app || !m_app->state)
        return;
    std::optional<api::RealtimeHandle> running;
    {
        std::lock_guard lock(state().realtime.mutex);
        running = std::exchange(state().realtime.value, std::nullopt);
    }
    if (running)
        api::stop_realtime(*running);
    running.reset();
    // The task holds the state until it has ended; wait for that so the next test starts clean.
    std::weak_ptr<shell::AppState> weak = m_app->state;
    m_app->state.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 10s));
}

std::int64_t CutConnections::pick(std::int64_t below)
{
    return std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(below, 1) - 1)(m_random);
}

void CutConnections::report(std::map<std::string, int> const& outcomes)
{
    std::string line;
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
    EXPECT_TRUE(armed && armed->boolean) << "no open connection of " << path;
}

std::vector<Exchange> CutConnections::exchanges()
{
    std::vector<Exchange> found;
    auto report = s_service->control("GET", "/control/faults");
    auto const* list = report.find("exchanges");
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
    return run_on_runtime(api::login_request(key, *api));
}

namespace {

net::awaitable<void> store_session(shell::AppState& state, api::SharedSession session)
{
    auto guard = co_await state.session.lock_write();
    guard.value() = std::move(session);
}

net::awaitable<api::SharedSession> read_session(shell::AppState& state)
{
    co_return co_await state.session.current();
}

net::awaitable<std::optional<api::SubmitReply>> send_submission(
    std::shared_ptr<api::SubmitCommandSender> sender, std::vector<std::string> ids)
{
    auto channel = api::make_oneshot<api::SubmitReply>();
    auto reply = std::move(channel.second);
    api::SubmitCommand command;
    command.item_ids = std::move(ids);
    command.parser_edition = "STANDARD";
    command.respond_to = std::move(channel.first);
    auto sending = sender->send(std::move(command));
    bool sent = co_await std::move(sending);
    std::optional<api::SubmitReply> answer;
    if (sent)
        answer = co_await reply.receive();
    co_return answer;
}

} // namespace

void CutConnections::activate(api::SharedSession const& session)
{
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
    timing.reconnect_unit = 10ms;
    auto channels = api::make_realtime_channels();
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
    return net::co_spawn(
        shell::async_runtime(), send_submission(handle().commands, std::move(item_ids)), net::use_future);
}

std::vector<Value> CutConnections::received_frames(std::string_view type)
{
    std::vector<Value> frames;
    for (auto const& entry : s_service->requests()) {
        auto const* method = entry.find("method");
        auto const* body = entry.find("body");
        if (!method || method->text != "WS" || !body)
            continue;
        auto frame = util::json::parse(body->text);
        if (!frame || !frame->is_object())
            continue;
        auto const* frame_type = frame->find("type");
        if (frame_type && frame_type->text == type)
            frames.push_back(std::move(*frame));
    }
    return frames;
}

std::vector<store::JobRecord> CutConnections::local_jobs()
{
    auto jobs = store::list_local_jobs(*state().store, m_owner_scope);
    EXPECT_TRUE(jobs) << (jobs ? "" : jobs.error().text);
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
