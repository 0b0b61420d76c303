/*
 * Checks how the shell turns app state into JSON for the page. A snapshot has a fixed member
 * order, and optional members are left out until they are set. Every event goes out under the name
 * "client-event", with a kind member saying what it carries. Plain events go through
 * app_handle.emit, where the test app's event log records them. Job events go through
 * app_handle.emit_job together with their job id. Racing state changes must still leave the page's
 * last snapshot event equal to the current state.
 */
#include "shell/snapshot.h"
#include "store/job_store.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace shell = tolvaren::shell;
namespace util = tolvaren::util;
namespace ts = tolvaren::testing;

// A fresh app has no masked key, no session expiry and no service details beyond available and
// status. It is unauthenticated, OFFLINE and UNKNOWN, and the instance id comes last.
TEST(Snapshot, RightAfterSetupHoldsOnlyTheInitialMembers)
{
    auto app = ts::make_test_app();
    ASSERT_TRUE(app->state);
    auto snapshot = shell::client_snapshot(*app->state);
    EXPECT_EQ(shell::snapshot_response(snapshot),
        R"({"authenticated":false,"connectionPhase":"OFFLINE","service":{"available":false,"status":"UNKNOWN"},)"
        R"("clientInstanceId":")"
            + app->state->store->client_instance_id + R"("})");
}

TEST(Snapshot, WritesEveryMemberInOrderAndFalseIsNotAbsent)
{
    shell::ClientSnapshot snapshot;
    snapshot.status.authenticated = true;
    snapshot.status.masked_key = "abcd****wxyz";
    snapshot.status.session_expires_at = -5;
    snapshot.status.connection_phase = "ONLINE";
    // The service fields map, in order, to available, status, reasonCode, restUntil,
    // availabilityVersion, maxItemsPerClientRequest and professionalParserAvailable, as the
    // expected text below shows.
    snapshot.status.service = { true, "OPEN", "R\"1", "2026-01-01T00:00:00+00:00", 9223372036854775807LL, 500, false };
    snapshot.client_instance_id = "tolv-client-1";
    // A negative expiry is written as is, and the quote inside reasonCode is escaped. The largest
    // int64 value appears in full with no rounding, and a false flag is still written.
    EXPECT_EQ(shell::serialize_client_snapshot(snapshot),
        R"({"authenticated":true,"maskedKey":"abcd****wxyz","sessionExpiresAt":-5,"connectionPhase":"ONLINE",)"
        R"("service":{"available":true,"status":"OPEN","reasonCode":"R\"1","restUntil":"2026-01-01T00:00:00+00:00",)"
        R"("availabilityVersion":9223372036854775807,"maxItemsPerClientRequest":500,)"
        R"("professionalParserAvailable":false},"clientInstanceId":"tolv-client-1"})");
}

TEST(ClientEvents, EachKindCarriesExactlyItsMember)
{
    auto app = ts::make_test_app();
    ASSERT_TRUE(app->state);
    // A notice, a phase change and a job each send one event. set_session_expiry only changes
    // state, which is why the count is three and the expiry check at the end still finds 42.
    shell::emit_notice_event(*app->state, "登录已过期，请重新登录");
    shell::set_connection_phase(*app->state, "CONNECTING");
    tolvaren::store::JobRecord job;
    job.job_id = "j";
    shell::emit_job_event(*app->state, job);
    shell::set_session_expiry(*app->state, 42); // sends nothing

    auto events = app->events->events();
    ASSERT_EQ(events.size(), 3u);
    for (auto const& event : events)
        EXPECT_EQ(event.name, "client-event");
    EXPECT_EQ(events[0].payload, R"({"kind":"notice","message":"登录已过期，请重新登录"})");
    // The snapshot and job payloads are checked by prefix only, because the rest carries the
    // instance id or the record serializer's own output.
    EXPECT_EQ(events[1].payload.rfind(
                  R"({"kind":"snapshot","snapshot":{"authenticated":false,"connectionPhase":"CONNECTING",)", 0),
        0u)
        << events[1].payload;
    EXPECT_EQ(events[2].payload.rfind(R"({"kind":"job","job":{"jobId":"j",)", 0), 0u) << events[2].payload;
    EXPECT_EQ(events[2].payload.back(), '}');
    EXPECT_EQ(shell::client_snapshot(*app->state).status.session_expires_at, 42);
}

// Two threads changing the state at once: whichever way their events interleave, the last snapshot
// event the page receives is the state as it now is.
TEST(ClientEvents, TheLastSnapshotEventShowsTheLatestStateWhenChangesRace)
{
    auto app = ts::make_test_app();
    ASSERT_TRUE(app->state);
    // A page that takes a moment to receive each event, as a window posting to its main loop may.
    auto deliver = app->state->app_handle.emit;
    std::atomic<unsigned> turn = 0;
    app->state->app_handle.emit = [deliver, &turn](std::string_view name, std::string payload) {
        // Before delivering, each event sleeps (turn mod 7) times 30 microseconds, between 0 and
        // 180. Events from the two threads can therefore reach the log in a different order than
        // their changes happened. turn is atomic because both threads call emit.
        std::this_thread::sleep_for(std::chrono::microseconds(turn.fetch_add(1) % 7 * 30));
        deliver(name, std::move(payload));
    };
    int stale = 0;
    for (int round = 0; round < 100; ++round) {
        // ready is fresh each round; each thread counts itself in and spins until both have, so
        // the two start changing the phase at about the same time.
        std::atomic<int> ready = 0;
        auto change = [&](char const* phase) {
            ready.fetch_add(1);
            while (ready.load() < 2) { }
            for (int i = 0; i < 5; ++i)
                shell::set_connection_phase(*app->state, phase);
        };
        std::thread online(change, "ONLINE");
        std::thread offline(change, "OFFLINE");
        online.join();
        offline.join();
        // The log keeps every round's events, so back() is the latest delivered. After both joins
        // it must name the phase the state now holds; over 100 rounds no stale ending is allowed.
        auto events = app->events->events();
        ASSERT_FALSE(events.empty());
        auto now = shell::client_snapshot(*app->state).status.connection_phase;
        if (events.back().payload.find("\"connectionPhase\":\"" + now + "\"") == std::string::npos)
            ++stale;
    }
    EXPECT_EQ(stale, 0);
}

// The shell may let a later event of a job take the place of an earlier one still waiting for the
// page; for that, every event that carries a stored record names its job, and nothing else does.
TEST(ClientEvents, JobEventsNameTheirJobAndNoOtherEventDoes)
{
    auto app = ts::make_test_app();
    ASSERT_TRUE(app->state);
    struct JobEvent {
        std::string name;
        std::string job_id;
        std::string payload;
    };
    std::vector<JobEvent> job_events;
    // emit_job is replaced to capture the name, job id and payload separately, while plain events
    // still reach app->events.
    app->state->app_handle.emit_job = [&](std::string_view name, std::string job_id, std::string payload) {
        job_events.push_back({ std::string(name), std::move(job_id), std::move(payload) });
    };
    tolvaren::store::JobRecord record;
    record.job_id = "job-1";
    record.request_id = "req-1";
    record.status = "RUNNING";
    record.created_at = record.updated_at = "2026-01-01T00:00:00+00:00";
    record.items = { { .item_id = "12345", .status = "SUCCESS" } };
    // The items' texts as one run, as the store's cache hands them out.
    auto const items_text = tolvaren::store::serialize_job_items(record.items);
    // Dropping the first and last characters of the serialized items leaves the inner run, which
    // is held as the single shared chunk a StoredJob carries.
    auto items_json = std::make_shared<tolvaren::store::ItemsJsonChunks const>(tolvaren::store::ItemsJsonChunks {
        std::make_shared<std::string>(items_text.substr(1, items_text.size() - 2)) });
    auto empty = record;
    empty.job_id = ""; // a job id too, however unlikely
    shell::emit_job_event(*app->state, record);
    // Emitting from a StoredJob made of the shared record and item chunks must give the same
    // payload as emitting from the plain record.
    shell::emit_job_event(
        *app->state, tolvaren::store::StoredJob(std::make_shared<tolvaren::store::JobRecord const>(record), items_json));
    shell::emit_job_event(*app->state, empty);
    shell::emit_notice_event(*app->state, "n");
    shell::set_connection_phase(*app->state, "CONNECTING");

    std::string const expected = R"({"kind":"job","job":)" + tolvaren::store::serialize_job_record(record) + "}";
    ASSERT_EQ(job_events.size(), 3u);
    for (auto const& event : job_events)
        EXPECT_EQ(event.name, "client-event");
    EXPECT_EQ(job_events[0].job_id, "job-1");
    EXPECT_EQ(job_events[0].payload, expected);
    EXPECT_EQ(job_events[1].job_id, "job-1");
    EXPECT_EQ(job_events[1].payload, expected);
    // An empty job id still takes the job route and keeps its empty id, rather than falling back
    // to the plain emit.
    EXPECT_EQ(job_events[2].job_id, "");
    auto others = app->events->events();
    ASSERT_EQ(others.size(), 2u); // the notice and the snapshot, through the plain door
    EXPECT_EQ(others[0].payload.rfind(R"({"kind":"notice")", 0), 0u);
    EXPECT_EQ(others[1].payload.rfind(R"({"kind":"snapshot")", 0), 0u);
}
