#include "support/realtime_support.h"

#include "api/api_client.h"
#include "api/http_client.h"
#include "shell/app_state.h"
#include "shell/plugins.h"
#include "shell/runtime.h"
#include "shell/setup.h"
#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "util/compiler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sqlite3.h>
#include <thread>

namespace tolvaren::testing {

namespace net = boost::asio;
using util::json::Value;

bool wait_until(std::function<bool()> done, std::chrono::milliseconds timeout)
{
    // done is checked once more after the deadline, so a condition that turned true during the
    // last 10 ms sleep still counts; a timeout of 0 gives at most two checks.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// nullptr, with an expectation failure, when no HTTP client can be built.
std::shared_ptr<api::ApiClient> service_api_client(
    StandInService const& service, std::string client_instance_id, std::chrono::seconds request_timeout)
{
    auto http = api::build_http_client({ shell::user_agent(), request_timeout, service.ca_pem() });
    EXPECT_TRUE(http);
    if (!http)
        return nullptr;
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = service.base_url();
    client->http = std::move(*http);
    client->client_instance_id = std::move(client_instance_id);
    return client;
}

RealtimeSurroundings* RealtimeSurroundings::for_process(StandInService const& service)
{
    static std::unique_ptr<RealtimeSurroundings> surroundings;
    static bool started = false;
    if (!started) {
        // started is set before the attempt, so a daemon that fails is not retried: every later
        // call goes to the ADD_FAILURE below.
        started = true;
        std::unique_ptr<RealtimeSurroundings> made(new RealtimeSurroundings);
        // The daemon writes to notifications.jsonl in the surroundings' folder, the file
        // notifications() reads.
        made->m_notify_daemon = HelperProcess::start({ TOLVAREN_SOURCE_DIR "/tests/service/notify_daemon.py",
            (made->m_folder / "notifications.jsonl").string() });
        if (made->m_notify_daemon) {
            auto const& announcement = made->m_notify_daemon->announcement();
            // The daemon's announcement gives its bus address, which becomes this process's
            // session bus.
            setenv("DBUS_SESSION_BUS_ADDRESS", announcement.find("address")->text.c_str(), 1);
            // atoi yields 0 for a port text that is not a number.
            made->m_notify_port = std::atoi(announcement.find("port")->text.c_str());
            // As start-up does before the shell is built.
            EXPECT_TRUE(shell::add_notification_facility());
            // Kept only when the daemon came up.
            surroundings = std::move(made);
        }
    }
    if (!surroundings) {
        ADD_FAILURE() << "the notification daemon of this process did not come up";
        return nullptr;
    }
    // Rewritten on every call, so the CA file follows the current test's service while the daemon
    // stays the same.
    auto bundle = surroundings->m_folder / "bundle.pem";
    std::ofstream(bundle) << service.ca_pem();
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    return surroundings.get();
}

std::vector<Value> RealtimeSurroundings::notifications() const
{
    std::vector<Value> shown;
    std::ifstream log(m_folder / "notifications.jsonl");
    // Lines that fail to parse are skipped.
    for (std::string line; std::getline(log, line);)
        if (auto entry = util::json::parse(line))
            shown.push_back(std::move(*entry));
    return shown;
}

std::vector<Value> received_frames(StandInService& service, std::string_view type)
{
    std::vector<Value> frames;
    for (auto const& entry : service.requests()) {
        auto const* method = entry.find("method");
        auto const* body = entry.find("body");
        // Only logged WebSocket entries that carry a body are frames.
        if (!method || method->text != "WS" || !body)
            continue;
        auto frame = util::json::parse(body->text);
        if (!frame || !frame->is_object())
            continue;
        auto const* frame_type = frame->find("type");
        // An empty type keeps every object frame; otherwise a frame without a "type" member is
        // dropped.
        if (type.empty() || (frame_type && frame_type->text == type))
            frames.push_back(std::move(*frame));
    }
    return frames;
}

namespace {

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<std::optional<api::SubmitReply>> send_submission(
    std::shared_ptr<api::SubmitCommandSender> sender, std::vector<std::string> ids)
{
    // The sending half goes out with the command as respond_to; the receiving half stays here to
    // await the answer.
    auto channel = api::make_oneshot<api::SubmitReply>();
    auto reply = std::move(channel.second);
    api::SubmitCommand command;
    command.item_ids = std::move(ids);
    command.parser_edition = "STANDARD";
    command.respond_to = std::move(channel.first);
    auto sending = sender->send(std::move(command));
    bool sent = co_await std::move(sending);
    std::optional<api::SubmitReply> answer;
    // When the command could not be sent, nullopt comes back without waiting for a reply.
    if (sent)
        answer = co_await reply.receive();
    co_return answer;
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace

std::future<std::optional<api::SubmitReply>> submit_through(
    api::RealtimeHandle const& handle, std::vector<std::string> item_ids)
{
    // The coroutine runs on the shell's async runtime, not on the test thread; the caller blocks
    // only when it reads the future.
    return net::co_spawn(
        shell::async_runtime(), send_submission(handle.commands, std::move(item_ids)), net::use_future);
}

bool stop_and_release(std::shared_ptr<shell::AppState>& state, std::chrono::milliseconds timeout)
{
    std::optional<api::RealtimeHandle> handle;
    {
        // The handle is taken out under the mutex and stopped after the lock is gone, so
        // stop_realtime never runs holding it.
        std::lock_guard lock(state->realtime.mutex);
        handle = std::exchange(state->realtime.value, std::nullopt);
    }
    if (handle)
        api::stop_realtime(*handle);
    handle.reset();
    // The weak pointer watches the state after the caller's reference is dropped; true only when
    // every other owner lets go within the timeout.
    std::weak_ptr<shell::AppState> weak = state;
    state.reset();
    return wait_until([&] { return weak.expired(); }, timeout);
}

CommitGate::CommitGate(store::JobStore& store)
    : m_store(store)
{
    // Installed under the store lock; when the lock cannot be taken, no hook is set and commits
    // pass ungated.
    auto lock = store::lock_store(m_store);
    EXPECT_TRUE(lock);
    // this is the hook's argument, so the gate must stay alive until the destructor removes the
    // hook.
    if (lock)
        sqlite3_commit_hook(lock->connection().get(), &CommitGate::hook, this);
}

CommitGate::~CommitGate()
{
    // Frees any commit blocked in on_commit before the store lock is taken to remove the hook.
    let_through(std::numeric_limits<int>::max());
    auto lock = store::lock_store(m_store);
    if (lock)
        sqlite3_commit_hook(lock->connection().get(), nullptr, nullptr);
}

void CommitGate::let_through(int count)
{
    {
        std::lock_guard lock(m_mutex);
        // The allowance never shrinks: let_through(2) after let_through(5) keeps 5.
        m_allowed = std::max(m_allowed, count);
    }
    m_changed.notify_all();
}

void CommitGate::fail(int count)
{
    std::lock_guard lock(m_mutex);
    // A set, so naming one commit twice fails it once; a number already past has no effect.
    m_failing.insert(count);
}

bool CommitGate::wait_for_commit(int count)
{
    std::unique_lock lock(m_mutex);
    // m_calls counts commits that entered on_commit, including ones still blocked, so this returns
    // while the count-th waits.
    return m_changed.wait_for(lock, std::chrono::seconds(15), [&] { return m_calls >= count; });
}

int CommitGate::commits() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// SQLite passes back the pointer given at registration, which is the gate.
int CommitGate::hook(void* self)
{
    return static_cast<CommitGate*>(self)->on_commit();
}

int CommitGate::on_commit()
{
    std::unique_lock lock(m_mutex);
    // Commits are numbered from 1: let_through(1) frees the first and fail(1) fails it.
    auto const call = ++m_calls;
    // Notified before blocking, so wait_for_commit sees the new count while this commit still
    // waits.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_allowed >= call; });
    // A nonzero return from an SQLite commit hook turns the COMMIT into a rollback.
    return m_failing.count(call) ? 1 : 0;
}

} // namespace tolvaren::testing
