// The client against a stand-in service that cuts connections part-way through its answers: the
// service (one per test binary, reset per test), a fresh application state whose API client and
// WebSocket trust the test CA, the seeded randomness that picks the cut points, and readers for what
// the service wrote, what it received and what the client stored.
#pragma once

#include "api/realtime_handle.h"
#include "api/session.h"
#include "shell/runtime.h"
#include "store/job_store.h"
#include "support/realtime_support.h"
#include "support/service.h"
#include "support/test_app.h"
#include "util/json.h"
#include "util/result.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaren::testing {

// One exchange as the service counted it.
struct Exchange {
    std::string path;
    std::int64_t written { 0 }; // bytes the service wrote for it, up to the cut
    bool cut { false };
    bool open { false };
};

// Runs one coroutine on the program's async runtime, as the commands run, and gives its result.
template<typename T> T run_on_runtime(boost::asio::awaitable<T> awaitable)
{
    return boost::asio::co_spawn(shell::async_runtime(), std::move(awaitable), boost::asio::use_future).get();
}

class CutConnections : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    StandInService& service() { return *s_service; }
    shell::AppState& state() { return *m_app->state; }
    std::shared_ptr<shell::AppState> const& state_handle() { return m_app->state; }
    std::filesystem::path const& home() const { return m_app->home.path(); }

    // A cut point from 0 to `below` - 1, from this test's seeded generator.
    std::int64_t pick(std::int64_t below);
    std::uint64_t seed() const { return m_seed; }
    // One line about what the rounds did, for the run's log: "name count, name count, ...".
    void report(std::map<std::string, int> const& outcomes);

    // Arms a cut for the next request to `path` (or, `live`, the newest open connection of `path`).
    void arm_cut(std::string_view path, std::int64_t after_bytes, bool live = false);
    std::vector<Exchange> exchanges();
    std::vector<Exchange> exchanges_of(std::string_view path);
    void settings(std::string_view json_object);

    // The real login against the service; the session is not stored.
    Result<api::SharedSession> login(std::string const& key);
    // Stores the session and marks the client signed in, as a sign-in does, then starts the
    // realtime task with quick reconnect waits.
    void activate(api::SharedSession const& session);
    api::RealtimeHandle handle();
    api::SharedSession stored_session();
    std::string phase();

    // One submission through the realtime task; nullopt when its reply channel closed unanswered.
    std::future<std::optional<api::SubmitReply>> submit(std::vector<std::string> item_ids);
    // The frames the service received, parsed, oldest first, of `type`.
    std::vector<util::json::Value> received_frames(std::string_view type);

    std::string owner_scope() const { return m_owner_scope; }
    std::vector<store::JobRecord> local_jobs();
    // job id -> last acknowledged seq, from the cursors the client would send in HELLO.
    std::map<std::string, std::int64_t> cursors();

private:
    static inline std::unique_ptr<StandInService> s_service;
    static inline RealtimeSurroundings* s_surroundings { nullptr }; // the process's
    std::unique_ptr<TestApp> m_app;
    std::uint64_t m_seed { 0 };
    std::mt19937_64 m_random;
    std::string m_owner_scope;
};

} // namespace tolvaren::testing
