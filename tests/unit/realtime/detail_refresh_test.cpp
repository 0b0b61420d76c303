// A job's detail refreshed while its events stream in: whatever order the detail's answer and the
// events reach the store in, the stored job ends as the service holds it.
#include "unit/realtime/channel_fixture.h"

#include "jobs/jobs.h"
#include "shell/runtime.h"
#include "store/job_store.h"
#include "util/payload.h"
#include "util/uuid.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <thread>

namespace tolvaren::testing {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using util::json::Value;
using DetailRefresh = RealtimeChannelTest;

std::string text_or_dash(std::optional<std::string> const& text)
{
    return text ? *text : "-";
}

std::string number_or_dash(std::optional<std::int64_t> number)
{
    return number ? std::to_string(*number) : "-";
}

// One line per field that the service and the store both hold, in the same form for both.
std::string describe(store::JobRecord const& job)
{
    std::string out = "requestId=" + job.request_id + " clientJobId=" + text_or_dash(job.client_job_id) + "\nstatus="
        + job.status + " counts=" + std::to_string(job.total_count) + "/" + std::to_string(job.completed_count) + "/"
        + std::to_string(job.success_count) + "/" + std::to_string(job.failed_count) + "/"
        + std::to_string(job.cancelled_count) + "\nqueue=" + text_or_dash(job.queue_state) + ","
        + number_or_dash(job.queue_position) + "," + text_or_dash(job.queue_deadline_at)
        + "\npackage=" + text_or_dash(job.package_id) + "," + text_or_dash(job.package_file_name) + ","
        + text_or_dash(job.package_sha256) + "," + number_or_dash(job.package_size_bytes) + "\n";
    for (auto const& item : job.items)
        out += item.item_id + " " + item.status + " " + text_or_dash(item.title) + " " + text_or_dash(item.error_code)
            + " " + text_or_dash(item.error_message) + "\n";
    return out;
}

std::string describe(Value const& detail)
{
    using namespace util::payload;
    auto const& job = *detail.find("job");
    store::JobRecord record;
    record.request_id = json_str_or(job, "requestId", "");
    record.client_job_id = json_opt_str(job, "clientJobId");
    record.status = json_str_or(job, "status", "");
    record.total_count = json_int_or(job, "totalCount", -1);
    record.completed_count = json_int_or(job, "completedCount", -1);
    record.success_count = json_int_or(job, "successCount", -1);
    record.failed_count = json_int_or(job, "failedCount", -1);
    record.cancelled_count = json_int_or(job, "cancelledCount", -1);
    record.queue_state = json_opt_str(job, "queueState");
    record.queue_position = json_opt_int(job, "queuePosition");
    record.queue_deadline_at = json_opt_str(job, "queueDeadlineAt");
    if (auto const* package = detail.find("packageInfo"); package && package->is_object()) {
        record.package_id = json_opt_str(*package, "packageId");
        record.package_file_name = json_opt_str(*package, "fileName");
        record.package_sha256 = json_opt_str(*package, "sha256");
        record.package_size_bytes = json_opt_int(*package, "sizeBytes");
    }
    std::vector<std::pair<std::int64_t, store::JobItemRecord>> items;
    for (auto const& item : detail.find("items")->elements)
        items.push_back({ json_int_or(item, "position", -1),
            { json_str_or(item, "itemId", ""), json_opt_str(item, "title"), json_str_or(item, "status", ""),
                json_opt_str(item, "errorCode"), json_opt_str(item, "errorMessage") } });
    std::sort(items.begin(), items.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto& [position, item] : items)
        record.items.push_back(std::move(item));
    return describe(record);
}

class Refresher {
public:
    explicit Refresher(std::shared_ptr<shell::AppState> state)
        : m_state(std::move(state))
    {
    }
    // The page's refresh of one job, as the command runs it.
    std::future<Result<std::string>> refresh(std::string job_id)
    {
        return net::co_spawn(shell::async_runtime(), jobs::refresh_job(m_state, std::move(job_id)), net::use_future);
    }

private:
    std::shared_ptr<shell::AppState> m_state;
};

std::optional<store::JobRecord> stored(shell::AppState& state, std::string const& scope, std::string const& job_id)
{
    auto job = store::load_job(*state.store, scope, job_id);
    if (!job || !*job)
        return std::nullopt;
    return std::move(**job);
}

std::string job_action(std::string const& job_id, int items, int failed)
{
    return R"({"do":"job","jobId":")" + job_id + R"(","items":)" + std::to_string(items) + R"(,"failed":)"
        + std::to_string(failed) + "}";
}

std::vector<std::int64_t> answered_seqs(StandInService& service, std::string const& job_id)
{
    std::vector<std::int64_t> seqs;
    auto const stats = service.control("GET", "/control/jobs/stats");
    for (auto const& answer : stats.find("answered")->elements)
        if (answer.find("jobId")->text == job_id)
            seqs.push_back(*util::json::parse_i64(answer.find("eventSeq")->text));
    return seqs;
}

std::size_t acks_of(RealtimeChannelTest& test, std::string const& job_id)
{
    std::size_t count = 0;
    for (auto const& ack : test.received_frames("JOB_EVENT_ACK"))
        count += ack.find("payload")->find("jobId")->text == job_id;
    return count;
}

TEST_F(DetailRefresh, ADetailAnsweredAfterLaterEventsRollsNothingBack)
{
    auto session = sign_in();
    ASSERT_TRUE(session);
    start_task();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    Refresher refresher(state_handle());

    auto const job_id = util::uuid_v4_string();
    int const items = 40;
    std::size_t const event_count = items + 3; // accepted, the items, package, terminal
    settings(R"({"realtimeEventDelayMs":20})");
    actions("[" + job_action(job_id, items, 3) + "]");
    ASSERT_TRUE(wait_until([&] {
        auto job = stored(state(), session->owner_scope, job_id);
        return job && job->completed_count >= 3;
    }));

    // The service reads the detail as the request arrives and holds the answer back.
    settings(R"({"detailHold":true})");
    auto refreshed = refresher.refresh(job_id);
    ASSERT_TRUE(
        wait_until([&] { return service().control("GET", "/control/jobs/stats").find("inFlight")->text == "1"; }));
    // Meanwhile the job runs to its end: every event applied and acknowledged.
    ASSERT_TRUE(wait_until(
        [&] {
            auto job = stored(state(), session->owner_scope, job_id);
            return job && job->status == "COMPLETED" && acks_of(*this, job_id) == event_count;
        },
        30s));
    ASSERT_EQ(refreshed.wait_for(0s), std::future_status::timeout);
    settings(R"({"detailHold":false})");
    ASSERT_EQ(refreshed.wait_for(15s), std::future_status::ready);
    auto answer = refreshed.get();
    ASSERT_TRUE(answer) << answer.error().text;
    auto seqs = answered_seqs(service(), job_id);
    ASSERT_EQ(seqs.size(), 1u);
    ASSERT_LT(seqs[0], static_cast<std::int64_t>(event_count)) << "the detail was not older than the events";

    auto job = stored(state(), session->owner_scope, job_id);
    ASSERT_TRUE(job);
    auto service_detail = service().control("GET", "/control/jobs/" + job_id);
    EXPECT_EQ(describe(*job), describe(service_detail));
    EXPECT_EQ(job->status, "COMPLETED");
    // The command answers with the job as stored, and the page was shown the same.
    EXPECT_EQ(*answer, store::serialize_job_record(*job));
    auto const last_event = events().events().back();
    EXPECT_EQ(util::json::write(*util::json::parse(last_event.payload)->find("job")), *answer);
}

// Many fast jobs, a few at a time, while the page's periodic refresh runs for each job that is not
// finished yet, with detail answers a little slower than the events: every job ends exactly as the
// service holds it.
TEST_F(DetailRefresh, SoakOfFastJobsWithTheRefreshRunningEndsExact)
{
    auto session = sign_in();
    ASSERT_TRUE(session);
    start_task();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    Refresher refresher(state_handle());

    int const jobs = 12;
    int const items = 60;
    std::size_t const at_once = 3; // the client keeps up, so a detail can fall behind the store
    auto const period = 100ms; // the page's refresh, scaled like the events
    settings(R"({"realtimeEventDelayMs":10,"detailDelayMs":20})");
    std::vector<std::string> job_ids;
    for (int i = 0; i < jobs; ++i)
        job_ids.push_back(util::uuid_v4_string());

    struct Follow {
        std::optional<std::future<Result<std::string>>> in_flight;
        std::chrono::steady_clock::time_point last {};
        bool finished { false };
    };
    std::map<std::string, Follow> follows;
    std::size_t started = 0;
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        std::size_t running = 0;
        bool launched = true; // every job started so far has reached the store
        bool busy = started < job_ids.size();
        for (std::size_t i = 0; i < started; ++i) {
            auto const& job_id = job_ids[i];
            auto& follow = follows[job_id];
            if (follow.in_flight && follow.in_flight->wait_for(0s) == std::future_status::ready) {
                auto answer = follow.in_flight->get();
                EXPECT_TRUE(answer) << answer.error().text;
                follow.in_flight.reset();
            }
            auto job = stored(state(), session->owner_scope, job_id);
            follow.finished = job && job->status == "COMPLETED";
            auto const now = std::chrono::steady_clock::now();
            // Like the page: only a job it knows of, and only until it shows the job finished.
            if (job && !follow.finished && !follow.in_flight && now - follow.last >= period) {
                follow.in_flight = refresher.refresh(job_id);
                follow.last = now;
            }
            running += !follow.finished;
            launched = launched && job;
            busy = busy || !follow.finished || follow.in_flight;
        }
        // A new list of actions replaces one the service has not taken yet: one list at a time.
        if (launched && running < at_once && started < job_ids.size()) {
            std::string list = "[";
            for (; running < at_once && started < job_ids.size(); ++running, ++started)
                list += (list.size() > 1 ? "," : "") + job_action(job_ids[started], items, started % 5);
            actions(list + "]");
        }
        if (!busy)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << [&] {
            std::string unfinished = "unfinished jobs (of " + std::to_string(started) + " started):";
            for (std::size_t i = 0; i < started; ++i)
                if (!follows[job_ids[i]].finished) {
                    auto job = stored(state(), session->owner_scope, job_ids[i]);
                    unfinished += " " + job_ids[i] + "=" + (job ? job->status : "not stored");
                }
            return unfinished;
        }();
        std::this_thread::sleep_for(5ms);
    }

    std::size_t older = 0;
    for (auto const& job_id : job_ids) {
        SCOPED_TRACE(job_id);
        auto job = stored(state(), session->owner_scope, job_id);
        ASSERT_TRUE(job);
        EXPECT_EQ(describe(*job), describe(service().control("GET", "/control/jobs/" + job_id)));
        for (auto seq : answered_seqs(service(), job_id))
            older += seq < items + 3;
    }
    // The interleaving the soak is for took place: details were answered while their jobs still ran.
    EXPECT_GT(older, 0u);
    EXPECT_EQ(phase(), "ONLINE");
}

} // namespace
} // namespace tolvaren::testing
