// Helpers for tests that run the realtime channel against the stand-in service: what the channel
// needs beside the service, the frames the service received, a submission through a realtime
// handle, and the end of a test's realtime task.
#pragma once

#include "api/realtime_handle.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::api {
struct ApiClient;
}

namespace tolvaren::shell {
struct AppState;
}

namespace tolvaren::store {
struct JobStore;
}

namespace tolvaren::testing {

// Polls `done` every 10 ms until it holds or `timeout` passes; gives its last value.
bool wait_until(std::function<bool()> done, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// An API client of the program's own user agent for the service, trusting its CA, with the
// installation's client instance id.
std::shared_ptr<api::ApiClient> service_api_client(StandInService const& service, std::string client_instance_id,
    std::chrono::seconds request_timeout = std::chrono::seconds(20));

// OpenSSL's default CA file pointed at the service's CA (the WebSocket trusts the system store only),
// and the stand-in notification daemon (tests/service/notify_daemon.py) on a private session bus.
// Both are set in the environment for the whole process, and there is one daemon per process: the
// notification facility connects to the session bus once, with the first notification it shows, and
// keeps that connection as a desktop session keeps its bus, so a daemon started later on a bus of
// its own (by the next suite, or the next round of --gtest_repeat) would never be reached.
class RealtimeSurroundings {
public:
    // Made by the first call and kept until the process ends; later calls point the CA file at
    // `service`'s CA again. nullptr, with a test failure added, when the daemon does not come up.
    static RealtimeSurroundings* for_process(StandInService const& service);

    // The notifications the daemon has received, as {"summary","body"} objects.
    std::vector<util::json::Value> notifications() const;
    int notify_port() const { return m_notify_port; }

private:
    RealtimeSurroundings() = default;
    TempDir m_folder;
    std::unique_ptr<HelperProcess> m_notify_daemon;
    int m_notify_port { 0 };
};

// The frames the service received over the WebSocket, parsed, oldest first; only those of `type`
// when it is given.
std::vector<util::json::Value> received_frames(StandInService& service, std::string_view type = "");

// One submission through the handle's channel; the future gives the answer, nullopt when the reply
// channel closed unanswered.
std::future<std::optional<api::SubmitReply>> submit_through(
    api::RealtimeHandle const& handle, std::vector<std::string> item_ids);

// Stops the state's realtime task and lets go of the state; true once the task has let go of it
// too, so that the next test starts clean.
bool stop_and_release(std::shared_ptr<shell::AppState>& state, std::chrono::milliseconds timeout);

// Every COMMIT of the job store's connection waits here until the test lets it through, and chosen
// ones fail (SQLite then rolls their transaction back): which events share a group of the event
// writer, and when a group is done, are then the test's to decide.
class CommitGate {
public:
    explicit CommitGate(store::JobStore&);
    // Lets every commit through and takes the gate away.
    ~CommitGate();
    CommitGate(CommitGate const&) = delete;
    CommitGate& operator=(CommitGate const&) = delete;

    // The commits up to the count-th (counted from the first) may go on.
    void let_through(int count);
    // The count-th commit fails.
    void fail(int count);
    // Until the count-th commit has begun (it waits unless let through); false after 15 s.
    bool wait_for_commit(int count);
    int commits() const;

private:
    static int hook(void* self);
    int on_commit();

    store::JobStore& m_store;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls { 0 };
    int m_allowed { 0 };
    std::set<int> m_failing;
};

} // namespace tolvaren::testing
