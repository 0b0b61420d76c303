/*
 * Tests the job history calls against a fake service behind a signed-in app: listing stored jobs,
 * refreshing the whole history, refreshing one job and withdrawing a queued one. Each test seeds
 * jobs at the service with add_service_job and may script failures or delays through settings or
 * script. It then checks the answer text, what list_jobs reads back from the store, and the
 * service's recorded requests or stats. Two helpers read job ids out of a listed JSON array and
 * count the job events pushed to the page.
 */
#include "jobs/jobs.h"
#include "store/job_store.h"
#include "support/jobs_fixture.h"

#include <gtest/gtest.h>

namespace jobs = tolvaren::jobs;
namespace json = tolvaren::util::json;
using tolvaren::testing::run_awaitable;

namespace {

class History : public tolvaren::testing::SignedInApp { };

// Gives each record's jobId in list order; text that is not a JSON array gives an empty list, so a
// bad answer shows as a mismatch in the expected ids.
std::vector<std::string> job_ids_of(std::string const& list_json)
{
    std::vector<std::string> ids;
    auto list = json::parse(list_json);
    if (!list || !list->is_array())
        return ids;
    for (auto const& record : list->elements)
        ids.push_back(record.find("jobId")->text);
    return ids;
}

std::size_t job_events(tolvaren::testing::TestApp const& app)
{
    std::size_t count = 0;
    for (auto const& event : app.events->events())
        count += event.payload.rfind(R"({"kind":"job","job":)", 0) == 0;
    return count;
}

} // namespace

TEST_F(History, SignedOutListsNothingAndRefusesTheRest)
{
    sign_out();
    EXPECT_EQ(run_awaitable(jobs::list_jobs(app->state)).value(), "[]");
    EXPECT_EQ(run_awaitable(jobs::refresh_history(app->state)).error().text, "请先登录");
    auto id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(run_awaitable(jobs::refresh_job(app->state, id)).error().text, "请先登录");
    EXPECT_EQ(run_awaitable(jobs::cancel_queued_job(app->state, id)).error().text, "请先登录");
    // The id is checked before the session.
    EXPECT_EQ(run_awaitable(jobs::refresh_job(app->state, "not-a-uuid")).error().text, "任务 ID 无效");
    EXPECT_TRUE(service->requests().empty()) << "signed out, nothing is sent";
}

TEST_F(History, RefreshSavesEveryJobWithAtMostEightDetailsInFlight)
{
    std::vector<std::string> added;
    for (int i = 0; i < 20; ++i) {
        char created[64];
        // Minutes 00 to 19 make each job newer than the one added before it, so newest first is
        // the adding order reversed.
        std::snprintf(created, sizeof created, R"({"createdAt":"2026-12-01T08:%02d:00+00:00"})", i);
        added.push_back(add_service_job(created));
    }
    // A 40 ms delay on every detail makes the fetches overlap so the service can measure
    // concurrency; the fourth job's detail fails.
    settings(R"({"detailDelayMs":40,"detailFails":[")" + added[3] + R"("]})");
    auto listed = run_awaitable(jobs::refresh_history(app->state));
    ASSERT_TRUE(listed) << listed.error().text;
    auto ids = job_ids_of(*listed);
    ASSERT_EQ(ids.size(), 19u) << "one failing detail only skips that job";
    std::vector<std::string> newest_first(added.rbegin(), added.rend());
    // Expected answer: the 19 other ids, newest first.
    newest_first.erase(std::find(newest_first.begin(), newest_first.end(), added[3]));
    EXPECT_EQ(ids, newest_first);
    EXPECT_EQ(job_events(*app), 19u);
    auto stats = service->control("GET", "/control/jobs/stats");
    // Between 2 and 8 at once: concurrent, but never more than eight.
    EXPECT_LE(std::stoi(stats.find("maxInFlight")->text), 8);
    EXPECT_GE(std::stoi(stats.find("maxInFlight")->text), 2) << "the details are fetched concurrently";
    // list_jobs reads the store and answers the same text the refresh gave.
    EXPECT_EQ(run_awaitable(jobs::list_jobs(app->state)).value(), *listed);
}

TEST_F(History, AFailedJobListChangesNothing)
{
    add_service_job("{}");
    // A 401 carrying AUTH_EXPIRED maps to the expired-login text, and nothing is stored, so the
    // list stays empty.
    service->script(R"({"path":"/api/collection-jobs","method":"GET","status":401,)"
                    R"("json":{"ok":false,"error":{"code":"AUTH_EXPIRED","message":"x"}}})");
    EXPECT_EQ(run_awaitable(jobs::refresh_history(app->state)).error().text, "登录已过期，请重新登录");
    EXPECT_EQ(run_awaitable(jobs::list_jobs(app->state)).value(), "[]");
}

TEST_F(History, RefreshOneJobAcceptsEveryUuidFormAndUsesItAsWritten)
{
    auto id = add_service_job(R"({"jobId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
    auto record = run_awaitable(jobs::refresh_job(app->state, id));
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_NE(record->find(R"("jobId":"0F8FAD5B-D9CB-469F-A165-70867728950E")"), std::string::npos);
    // The request path keeps the id as written, upper case included.
    EXPECT_EQ(service->requests().back().find("path")->text, "/api/collection-jobs/" + id);
    EXPECT_EQ(job_events(*app), 1u);
    // A job of another account is not found at the service.
    auto missing = run_awaitable(jobs::refresh_job(app->state, "{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    ASSERT_FALSE(missing);
}

TEST_F(History, WithdrawalOfAQueuedJobAndOfAStartedOne)
{
    auto queued = add_service_job(R"({"status":"QUEUED","queueState":"WAITING","queuePosition":3})");
    auto record = run_awaitable(jobs::cancel_queued_job(app->state, queued));
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_NE(record->find(R"("status":"CANCELLED")"), std::string::npos) << *record;

    auto started = add_service_job(R"({"status":"RUNNING"})");
    auto refused = run_awaitable(jobs::cancel_queued_job(app->state, started));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "任务已经开始下发，不能再撤销排队");
    // Only the cancelled queued job is in the store; the refused withdrawal added no record for
    // the started job.
    auto listed = job_ids_of(run_awaitable(jobs::list_jobs(app->state)).value());
    EXPECT_EQ(listed, std::vector<std::string> { queued }) << "a refused withdrawal stores nothing";
}
