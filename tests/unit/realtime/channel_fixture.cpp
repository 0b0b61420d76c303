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

bool wait_until(std::function<bool()> done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void RealtimeChannelTest::SetUpTestSuite()
{
    s_service = StandInService::start();
    ASSERT_TRUE(s_service);
    // The WebSocket trusts the system store only: point OpenSSL's default file at the test CA.
    s_cert_dir = std::make_unique<TempDir>();
    auto bundle = *s_cert_dir / "bundle.pem";
    std::ofstream(bundle) << s_service->ca_pem();
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // Desktop notifications go to a daemon of our own on a private session bus.
    s_notify_daemon = HelperProcess::start(
        { TOLVAREN_SOURCE_DIR "/tests/service/notify_daemon.py", (*s_cert_dir / "notifications.jsonl").string() });
    ASSERT_TRUE(s_notify_daemon);
    setenv("DBUS_SESSION_BUS_ADDRESS", s_notify_daemon->announcement().find("address")->text.c_str(), 1);
    s_notify_port = std::atoi(s_notify_daemon->announcement().find("port")->text.c_str());
}

std::vector<Value> RealtimeChannelTest::notifications()
{
    std::vector<Value> shown;
    std::ifstream log(*s_cert_dir / "notifications.jsonl");
    for (std::string line; std::getline(log, line);)
        if (auto entry = util::json::parse(line))
            shown.push_back(std::move(*entry));
    return shown;
}

void RealtimeChannelTest::notifications_fail(bool fail)
{
    plain_http(s_notify_port, "POST", "/fail", fail ? "true" : "false");
}

void RealtimeChannelTest::TearDownTestSuite()
{
    s_service.reset();
    s_cert_dir.reset();
    s_notify_daemon.reset();
}

void RealtimeChannelTest::SetUp()
{
    ASSERT_TRUE(s_service);
    s_service->reset();
    m_app = make_test_app();
    ASSERT_TRUE(m_app->state);
    auto http = api::build_http_client(
        api::HttpClientSettings { "Tolvaren-Client/0.1.4", std::chrono::seconds(120), s_service->ca_pem() });
    ASSERT_TRUE(http);
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = s_service->base_url();
    client->http = *http;
    client->client_instance_id = m_app->state->store->client_instance_id;
    m_app->state->api = std::move(client);
}

void RealtimeChannelTest::TearDown()
{
    if (!m_app || !m_app->state)
        return;
    std::optional<api::RealtimeHandle> handle;
    {
        std::lock_guard lock(state().realtime.mutex);
        handle = std::exchange(state().realtime.value, std::nullopt);
    }
    if (handle)
        api::stop_realtime(*handle);
    handle.reset();
    // The task holds the state until it has ended; wait for that so the next test starts clean.
    std::weak_ptr<shell::AppState> weak = m_app->state;
    m_app->state.reset();
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }, std::chrono::seconds(10)));
}

void RealtimeChannelTest::settings(std::string_view json_object)
{
    s_service->control("POST", "/control/settings", json_object);
}

void RealtimeChannelTest::actions(std::string_view json_array)
{
    settings(std::string(R"({"realtimeActions":)") + std::string(json_array) + "}");
}

api::SharedSession RealtimeChannelTest::sign_in()
{
    auto key = "rt-test-key-" + std::to_string(++m_key_counter) + "-" + std::to_string(::getpid());
    auto api = state().api;
    auto session = net::co_spawn(shell::async_runtime(), api::login_request(key, *api), net::use_future).get();
    EXPECT_TRUE(session) << (session ? "" : session.error().text);
    if (!session)
        return nullptr;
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
    return *state().realtime.value;
}

std::unique_ptr<RealtimeChannelTest::Direct> RealtimeChannelTest::start_session(realtime::Timing timing)
{
    auto direct = std::make_unique<Direct>();
    direct->channels = api::make_realtime_channels();
    auto stored = net::co_spawn(shell::async_runtime(), state().session.current(), net::use_future).get();
    direct->task = std::make_unique<realtime::TaskContext>(
        state_handle(), direct->channels.commands, direct->channels.shutdown, timing, stored);
    direct->ended = net::co_spawn(
        net::make_strand(shell::async_runtime()), realtime::run_realtime_session(*direct->task), net::use_future);
    return direct;
}

namespace {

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

std::future<std::optional<api::SubmitReply>> RealtimeChannelTest::submit(
    api::RealtimeHandle const& handle, std::vector<std::string> item_ids)
{
    return net::co_spawn(
        shell::async_runtime(), send_submission(handle.commands, std::move(item_ids)), net::use_future);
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
        if (type.empty() || (frame_type && frame_type->text == type))
            frames.push_back(std::move(*frame));
    }
    return frames;
}

std::vector<Value> RealtimeChannelTest::requests_to(std::string_view path)
{
    std::vector<Value> found;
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
