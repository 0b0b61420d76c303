/*
 * Tests the checks submit_job makes before it hands a submission to the realtime task, and how the
 * task's reply, refusal or silence becomes the submission's result. The Submit fixture installs
 * the receiving side of a fresh realtime handle and marks the app online and the service
 * available. submit_and_answer spawns a test task on the same executor that takes the first
 * command, records its item ids and edition, and then answers or drops it. The first two tests
 * need no app and check item id lists and the parser edition row by row.
 */
#include "api/realtime_handle.h"
#include "jobs/jobs.h"
#include "shell/snapshot.h"
#include "store/job_store.h"
#include "support/jobs_fixture.h"
#include "util/compiler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace api = tolvaren::api;
namespace jobs = tolvaren::jobs;
namespace net = boost::asio;
using tolvaren::testing::run_awaitable;
using tolvaren::testing::test_io_context;

TEST(SubmitChecks, ListBeforeEditionAndEveryCauseOfABadList)
{
    struct Row {
        std::vector<std::string> ids;
        std::optional<std::string> expected;
    };
    // An empty list has a message of its own, and every bad list shares one; the length rows bound
    // the count of digits: 4 and 21 fail, 5 and 20 pass.
    Row const rows[] = {
        { {}, "没有可提交的商品 ID" },
        { { "12345", "12345" }, "商品 ID 列表无效，请重新整理" },
        { { "12345", "012345" }, std::nullopt }, // leading zeros make another id
        { { "1234" }, "商品 ID 列表无效，请重新整理" },
        { { std::string(21, '1') }, "商品 ID 列表无效，请重新整理" },
        { { std::string(20, '1') }, std::nullopt },
        { { "12a45" }, "商品 ID 列表无效，请重新整理" },
        { { "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95" }, "商品 ID 列表无效，请重新整理" }, // full-width digits
    };
    for (auto const& row : rows) {
        auto checked = jobs::check_item_ids(row.ids);
        // A passing list becomes nullopt, so passing and failing rows are compared with the same
        // EXPECT_EQ.
        EXPECT_EQ(checked ? std::optional<std::string>() : checked.error().text, row.expected);
    }
}

TEST(SubmitChecks, EditionIsTrimmedAndUpperCased)
{
    struct Row {
        std::string_view argument;
        std::optional<std::string> edition;
    };
    // The rows accept STANDARD and PROFESSIONAL in any case once surrounding white space is
    // trimmed, Unicode white space included; an empty, blank, shortened or punctuated argument
    // fails.
    Row const rows[] = {
        { "STANDARD", "STANDARD" },
        { "  professional\n", "PROFESSIONAL" },
        { "\xE3\x80\x80Standard\xC2\xA0", "STANDARD" }, // Unicode white space
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "PRO", std::nullopt },
        { "STANDARD!", std::nullopt },
    };
    for (auto const& row : rows) {
        auto edition = jobs::parser_edition(row.argument);
        EXPECT_EQ(edition ? std::optional<std::string>(*edition) : std::nullopt, row.edition) << row.argument;
        if (!edition) {
            EXPECT_EQ(edition.error().text, "解析版本无效，请重新选择");
        }
    }
}

namespace {

class Submit : public tolvaren::testing::SignedInApp {
protected:
    // A stand-in realtime task: the receiving side of a fresh handle, answered by the test.
    api::SubmitCommandReceiver install_realtime(bool available = true)
    {
        // The returned channels hold the handle the app uses, the command receiver for the test
        // task and a shutdown receiver; m_shutdown keeps the shutdown receiver alive for as long
        // as the fixture lives.
        auto channels = api::make_realtime_channels();
        {
            // realtime.value is only assigned while realtime.mutex is held.
            std::lock_guard lock(app->state->realtime.mutex);
            app->state->realtime.value = channels.handle;
        }
        auto service_status = tolvaren::shell::ServiceStatus {};
        // The available flag alone decides between the busy refusal and acceptance in
        // RefusedUntilOnlineAndAvailable.
        service_status.available = available;
        service_status.status = "OPEN";
        tolvaren::shell::set_service_status(*app->state, service_status);
        // Without the online phase submit_job refuses with the not-ready message, whatever the
        // service status.
        tolvaren::shell::set_connection_phase(*app->state, tolvaren::shell::kPhaseOnline);
        m_shutdown = std::move(channels.shutdown);
        return std::move(channels.commands);
    }
    api::ShutdownReceiver m_shutdown;
};

// Answers the first command the task receives with `reply`, or drops it when there is none.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<tolvaren::Result<std::string>> submit_and_answer(std::shared_ptr<tolvaren::shell::AppState> state,
    api::SubmitCommandReceiver& receiver, std::optional<api::SubmitReply> reply, std::vector<std::string>* seen)
{
    // The task waits for one command, copies its item ids and then its edition into seen, and
    // sends a reply only when one was given; dropping the command unanswered makes submit_job fail
    // with its broken-channel message.
    auto task = [&receiver, reply = std::move(reply), seen]() mutable -> net::awaitable<void> {
        auto command = co_await receiver.receive();
        if (!command)
            co_return;
        *seen = command->item_ids;
        seen->push_back(command->parser_edition);
        if (reply)
            command->respond_to.send(std::move(*reply));
    };
    net::co_spawn(co_await net::this_coro::executor, task(), net::detached);
    std::vector<std::string> ids { "100000001", "100000002" };
    // The edition is passed lower-case and padded with spaces; seen shows that it reaches the task
    // as PROFESSIONAL.
    co_return co_await jobs::submit_job(std::move(state), std::move(ids), " professional ");
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

tolvaren::store::JobRecord record(std::string job_id, std::string status)
{
    // Builds the smallest record a reply needs, with a fixed request id and timestamps.
    tolvaren::store::JobRecord job;
    job.job_id = std::move(job_id);
    job.request_id = "r-1";
    job.status = std::move(status);
    job.created_at = job.updated_at = "2026-12-01T08:00:00+00:00";
    return job;
}

} // namespace

TEST_F(Submit, RefusedUntilOnlineAndAvailable)
{
    std::vector<std::string> ids { "100000001" };
    // Each of these phases is refused with the same not-ready message, before any realtime handle
    // has been installed.
    for (auto phase : { "OFFLINE", "CONNECTING", "RECONNECTING", "SIGNED_OUT" }) {
        tolvaren::shell::set_connection_phase(*app->state, phase);
        EXPECT_EQ(run_awaitable(jobs::submit_job(app->state, ids, "STANDARD")).error().text, "实时通道尚未就绪") << phase;
    }
    auto receiver = install_realtime(false);
    // With a handle installed and the phase online, an unavailable service gives the busy message
    // instead.
    EXPECT_EQ(run_awaitable(jobs::submit_job(app->state, ids, "STANDARD")).error().text, "服务繁忙，当前不接收新任务");
    {
        std::lock_guard lock(app->state->realtime.mutex);
        // Removing the handle while the service is open again brings back the not-ready message,
        // so a handle and availability are both required.
        app->state->realtime.value.reset();
    }
    tolvaren::shell::ServiceStatus open;
    open.available = true;
    tolvaren::shell::set_service_status(*app->state, open);
    EXPECT_EQ(run_awaitable(jobs::submit_job(app->state, ids, "STANDARD")).error().text, "实时通道尚未就绪");
}

TEST_F(Submit, TheTasksAnswerIsTheResult)
{
    auto receiver = install_realtime();
    std::vector<std::string> seen;
    auto accepted = run_awaitable(submit_and_answer(app->state, receiver, api::SubmitReply(record("j-1", "ACCEPTED")), &seen));
    ASSERT_TRUE(accepted) << accepted.error().text;
    // The result is JSON text, and the reply's job and request ids appear in it side by side.
    EXPECT_NE(accepted->find(R"("jobId":"j-1","requestId":"r-1")"), std::string::npos);
    EXPECT_EQ(seen, (std::vector<std::string> { "100000001", "100000002", "PROFESSIONAL" }));

    // The text of a refusal reply passes through unchanged as the submission's error.
    auto refused = run_awaitable(submit_and_answer(app->state, receiver, api::SubmitReply(tolvaren::fail("服务繁忙，请稍后重试")), &seen));
    EXPECT_EQ(refused.error().text, "服务繁忙，请稍后重试");

    auto dropped = run_awaitable(submit_and_answer(app->state, receiver, std::nullopt, &seen));
    EXPECT_EQ(dropped.error().text, "实时通道已中断");
}

TEST_F(Submit, AQueuedJobIsRefreshedOnceBeforeTheAnswer)
{
    // The job is known to the service with queue details the reply's record lacks, so
    // queuePosition 7 in the result shows that the detail was fetched before the answer.
    auto id = add_service_job(R"({"status":"QUEUED","queueState":"WAITING","queuePosition":7})");
    auto receiver = install_realtime();
    std::vector<std::string> seen;
    auto events_before = app->events->events().size();
    auto queued = run_awaitable(submit_and_answer(app->state, receiver, api::SubmitReply(record(id, "QUEUED")), &seen));
    ASSERT_TRUE(queued) << queued.error().text;
    EXPECT_NE(queued->find(R"("queuePosition":7)"), std::string::npos) << "the record as saved from the detail";
    EXPECT_EQ(app->events->events().size(), events_before + 1) << "one extra job event";

    // A failing refresh keeps the reply's record and reports nothing.
    auto unknown = run_awaitable(submit_and_answer(app->state, receiver, api::SubmitReply(record("j-unknown", "QUEUED")), &seen));
    // The service does not know j-unknown, so the refresh fails, yet the submission still succeeds
    // with the reply's own record.
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->find(R"("jobId":"j-unknown")"), std::string::npos);
}

TEST_F(Submit, AClosedChannelIsNotReady)
{
    {
        auto receiver = install_realtime();
    } // the task is gone: its receiver is released
    std::vector<std::string> ids { "100000001" };
    // A handle whose receiver has been released counts as not ready, the same as having no handle
    // at all.
    EXPECT_EQ(run_awaitable(jobs::submit_job(app->state, ids, "STANDARD")).error().text, "实时通道尚未就绪");
}

// The real deadline: a task that takes the submission and never answers it.
TEST_F(Submit, NoReplyWithinThirtySecondsIsATimeout)
{
    auto receiver = install_realtime();
    // The shared optional keeps the received command alive after the task ends, so its respond_to
    // is never answered.
    auto held = std::make_shared<std::optional<api::SubmitCommand>>();
    auto task = [&receiver, held]() -> net::awaitable<void> { *held = co_await receiver.receive(); };
    auto submit = [&]() -> net::awaitable<tolvaren::Result<std::string>> {
        net::co_spawn(co_await net::this_coro::executor, task(), net::detached);
        std::vector<std::string> ids { "100000001" };
        co_return co_await jobs::submit_job(app->state, std::move(ids), "STANDARD");
    };
    auto started = std::chrono::steady_clock::now();
    // run_awaitable blocks through the whole real deadline, so this test takes at least thirty
    // seconds.
    auto outcome = run_awaitable(submit());
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "任务提交超时，请检查历史任务后重试");
    EXPECT_GE(waited, std::chrono::seconds(30));
    ASSERT_TRUE(*held) << "the task had the submission all along";
    // send returns false once submit_job has stopped waiting for the reply.
    EXPECT_FALSE((**held).respond_to.send(api::SubmitReply(tolvaren::fail("late")))) << "nobody listens any more";
}
