// A signed-in client against the stand-in service over real TLS on loopback, for the realtime tests:
// the service (one per test binary, reset per test), a fresh application state whose API client and
// WebSocket trust the test CA, and helpers to drive the realtime task and to read what happened.
#pragma once

#include "api/realtime_handle.h"
#include "api/session.h"
#include "realtime/session.h"
#include "support/realtime_support.h"
#include "support/service.h"
#include "support/test_app.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaren::testing {

class RealtimeChannelTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static StandInService& service() { return *s_service; }
    // The notifications the stand-in daemon has received, as {"summary","body"} objects.
    static std::vector<util::json::Value> notifications();
    static void notifications_fail(bool fail);
    static int notify_port() { return s_surroundings->notify_port(); }
    shell::AppState& state() { return *m_app->state; }
    std::shared_ptr<shell::AppState> const& state_handle() { return m_app->state; }
    EventLog& events() { return *m_app->events; }

    // POST /control/settings with this JSON object.
    void settings(std::string_view json_object);
    // Runs the given actions on the newest WebSocket connection (a JSON array of action objects).
    void actions(std::string_view json_array);

    // Signs in with the real login against the service, as a new account each time; the session is
    // stored in the state.
    api::SharedSession sign_in();
    // Starts the supervisor as a sign-in does, with the given clock; the handle is kept in the state.
    void start_task(realtime::Timing timing = {});
    api::RealtimeHandle handle();

    // Runs one attempt by itself on a strand of the runtime.
    struct Direct {
        api::RealtimeChannels channels;
        std::unique_ptr<realtime::TaskContext> task;
        std::future<Result<void>> ended;
    };
    std::unique_ptr<Direct> start_session(realtime::Timing timing = {});

    // Sends one submission through the handle's channel; the future gives the answer, nullopt for a
    // closed reply channel.
    std::future<std::optional<api::SubmitReply>> submit(
        api::RealtimeHandle const& handle, std::vector<std::string> item_ids);

    std::string phase();
    api::SharedSession stored_session();
    void replace_stored_session(api::SharedSession);
    // The frames the service received, parsed, oldest first; only those of `type` when given.
    std::vector<util::json::Value> received_frames(std::string_view type = "");
    std::vector<util::json::Value> requests_to(std::string_view path);
    // The "kind" and content of every captured client-event, in order: "snapshot:<phase>",
    // "notice:<message>", "job:<jobId>".
    std::vector<std::string> event_trail();

private:
    static inline std::unique_ptr<StandInService> s_service;
    static inline RealtimeSurroundings* s_surroundings { nullptr }; // the process's
    // Sign-ins of the whole process, so that each is an account of its own: the service outlives a
    // test and keeps every job, and a job an earlier test left unacknowledged would be sent again on
    // a later test's connection of the same account, filling its event writer.
    static inline std::atomic<int> s_sign_ins { 0 };
    std::unique_ptr<TestApp> m_app;
};

} // namespace tolvaren::testing
