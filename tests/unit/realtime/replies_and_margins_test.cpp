// The realtime channel's less travelled roads against the stand-in service over real TLS: replies
// matched to their submissions by correlationId, which terminal events announce a job, a refused
// notification, the session's expiry margin at its exact edge, a stop that does not wait for the
// service, and the order in which a realtime handle lets go of its channels.
#include "unit/realtime/channel_fixture.h"

#include "realtime/session.h"
#include "shell/app_state.h"
#include "support/service.h"

#include <atomic>
#include <map>
#include <thread>

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;
using util::json::Value;
using RealtimeChannel = RealtimeChannelTest;

std::string result_text(Result<void> const& result)
{
    return result ? "success" : result.error().text;
}

// One frame for the service to send, as a realtimeActions entry.
std::string send_frame(std::string_view type, std::string_view message_id, std::optional<std::string_view> correlation,
    std::optional<int> seq, std::string_view payload)
{
    std::string frame = R"({"do":"send","frame":{"protocol":1,"type":")" + std::string(type) + R"(","messageId":")"
        + std::string(message_id) + R"(","sentAt":"2026-12-01T00:00:00.000+00:00")";
    if (correlation)
        frame += R"(,"correlationId":")" + std::string(*correlation) + '"';
    if (seq)
        frame += R"(,"seq":)" + std::to_string(*seq);
    return frame + R"(,"payload":)" + std::string(payload) + "}}";
}

std::string actions_of(std::vector<std::string> const& frames)
{
    std::string all = "[";
    for (auto const& frame : frames)
        all += (all.size() > 1 ? "," : "") + frame;
    return all + "]";
}

std::string terminal_payload(std::string_view job_id, std::string_view status, int success, int failed)
{
    return R"({"jobId":")" + std::string(job_id) + R"(","status":")" + std::string(status) + R"(","totalCount":)"
        + std::to_string(success + failed) + R"(,"completedCount":)" + std::to_string(success + failed)
        + R"(,"successCount":)" + std::to_string(success) + R"(,"failedCount":)" + std::to_string(failed) + "}";
}

bool ready(std::future<std::optional<api::SubmitReply>>& answer)
{
    return answer.wait_for(0s) == std::future_status::ready;
}

// A reply reaches its submitter through the runtime after the loop has handled the frame, so it may
// still be on its way when the fence's PONG arrives.
bool answered(std::future<std::optional<api::SubmitReply>>& answer)
{
    return answer.wait_for(10s) == std::future_status::ready;
}

bool notified(shell::AppState& state, std::string const& job_id)
{
    std::lock_guard lock(state.notified_jobs.mutex);
    return state.notified_jobs.value.contains(job_id);
}

// The PONG the service received for its PING of that messageId: everything the service sent before
// that PING has been handled by then.
bool fence_passed(RealtimeChannelTest& test, std::string_view fence)
{
    for (auto const& pong : test.received_frames("PONG"))
        if (auto const* correlation = pong.find("correlationId"); correlation && correlation->text == fence)
            return true;
    return false;
}

TEST_F(RealtimeChannel, EachWaitingSubmissionIsAnsweredOnlyByTheReplyThatNamesIt)
{
    ASSERT_TRUE(sign_in());
    settings(R"({"realtimeIgnoreSubmit":true})");
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    std::map<std::string, std::future<std::optional<api::SubmitReply>>> answers;
    struct Submission {
        char const* name;
        char const* item;
    };
    Submission const submissions[] = { { "first", "71000001" }, { "second", "72000002" }, { "third", "73000003" } };
    for (auto const& submission : submissions)
        answers[submission.name] = submit(direct->channels.handle, { submission.item });
    ASSERT_TRUE(wait_until([&] { return received_frames("JOB_SUBMIT").size() == 3; }));
    std::map<std::string, std::string> message_ids; // by the submission's name
    for (auto const& frame : received_frames("JOB_SUBMIT")) {
        auto item = frame.find("payload")->find("itemIds")->elements.at(0).text;
        auto name = item == "71000001" ? "first" : item == "72000002" ? "second" : "third";
        message_ids[name] = frame.find("messageId")->text;
    }
    ASSERT_EQ(message_ids.size(), 3u);

    auto accepted = [](std::string_view job_id) {
        return R"({"jobId":")" + std::string(job_id) + R"(","status":"RUNNING","totalCount":1})";
    };
    actions(actions_of({
        send_frame("JOB_SUBMIT_OK", "ok-absent", std::nullopt, std::nullopt, accepted("job-absent")),
        send_frame("JOB_SUBMIT_OK", "ok-unknown", "not-a-submission", std::nullopt, accepted("job-unknown")),
        send_frame("ERROR", "error-absent", std::nullopt, std::nullopt, R"({"code":"RATE_LIMITED"})"),
        send_frame("ERROR", "error-unknown", "not-a-submission", std::nullopt, R"({"code":"RATE_LIMITED"})"),
        send_frame("JOB_SUBMIT_OK", "ok-second", message_ids["second"], std::nullopt, accepted("job-second")),
        send_frame("ERROR", "error-third", message_ids["third"], std::nullopt, R"({"code":"QUOTA_EXHAUSTED"})"),
        send_frame("PING", "fence-1", std::nullopt, std::nullopt, "{}"),
    }));
    ASSERT_TRUE(wait_until([&] { return fence_passed(*this, "fence-1"); }));

    ASSERT_TRUE(answered(answers["second"]));
    auto second = answers["second"].get();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->job_id, "job-second");
    ASSERT_TRUE(answered(answers["third"]));
    auto third = answers["third"].get();
    ASSERT_TRUE(third && !*third);
    EXPECT_EQ(third->error().text, "当前账号额度不足");
    EXPECT_FALSE(ready(answers["first"])) << "a reply without or with an unknown correlationId answered it";
    auto trail = event_trail();
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "job:job-second"), 1);
    for (auto const* ignored : { "job:job-absent", "job:job-unknown" })
        EXPECT_EQ(std::count(trail.begin(), trail.end(), ignored), 0) << ignored;

    // The first is still waiting, and its own reply reaches it.
    actions(actions_of(
        { send_frame("JOB_SUBMIT_OK", "ok-first", message_ids["first"], std::nullopt, accepted("job-first")) }));
    ASSERT_EQ(answers["first"].wait_for(10s), std::future_status::ready);
    auto first = answers["first"].get();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->job_id, "job-first");
    EXPECT_EQ(phase(), "ONLINE");
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result_text(direct->ended.get()), "success");
}

TEST_F(RealtimeChannel, OnlyATerminalEventThatLeavesTheJobCompletedAnnouncesIt)
{
    ASSERT_TRUE(sign_in());
    auto before = notifications().size();
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    // Every status but exactly "COMPLETED" stays silent; the last job is the one that is announced.
    std::string_view const silent[] = { "FAILED", "CANCELLED", "PARTIAL_COMPLETED", "completed", "COMPLETED ", "" };
    std::vector<std::string> frames;
    int seq = 0;
    for (auto status : silent) {
        auto job_id = "job-silent-" + std::to_string(++seq);
        frames.push_back(
            send_frame("JOB_TERMINAL", "terminal-" + job_id, std::nullopt, 1, terminal_payload(job_id, status, 3, 1)));
    }
    frames.push_back(send_frame(
        "JOB_TERMINAL", "terminal-job-done", std::nullopt, 1, terminal_payload("job-done", "COMPLETED", 3, 1)));
    actions(actions_of(frames));
    ASSERT_TRUE(wait_until([&] { return received_frames("JOB_EVENT_ACK").size() == frames.size(); }));
    ASSERT_TRUE(wait_until([&] { return notifications().size() == before + 1; }));
    for (int i = 1; i <= seq; ++i)
        EXPECT_FALSE(notified(state(), "job-silent-" + std::to_string(i))) << silent[i - 1];
    EXPECT_TRUE(notified(state(), "job-done"));
    std::this_thread::sleep_for(300ms); // a wrongly posted notification would have arrived by now
    auto shown = notifications();
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back().find("body")->text, "成功 3 条，失败 1 条");
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
}

TEST_F(RealtimeChannel, ANotificationThatFailsToShowLetsTheNextTerminalEventAnnounceTheJob)
{
    struct Restore {
        ~Restore() { RealtimeChannelTest::notifications_fail(false); }
    } restore;
    auto refused = [this] {
        auto answer = util::json::parse(plain_http(notify_port(), "GET", "/refused").body);
        return answer && answer->find("refused") ? std::stoi(answer->find("refused")->text) : -1;
    };
    ASSERT_TRUE(sign_in());
    auto before = notifications().size();
    auto refused_before = refused();
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));

    notifications_fail(true);
    actions(actions_of(
        { send_frame("JOB_TERMINAL", "retry-1", std::nullopt, 1, terminal_payload("job-retry", "COMPLETED", 5, 0)) }));
    ASSERT_TRUE(wait_until([&] { return refused() == refused_before + 1; }))
        << "refused " << refused() << " before " << refused_before << ", acks "
        << received_frames("JOB_EVENT_ACK").size();
    // The refusal takes the job out of the announced set again.
    ASSERT_TRUE(wait_until([&] { return !notified(state(), "job-retry"); }));
    EXPECT_EQ(notifications().size(), before);

    notifications_fail(false);
    actions(actions_of(
        { send_frame("JOB_TERMINAL", "retry-2", std::nullopt, 2, terminal_payload("job-retry", "COMPLETED", 5, 0)) }));
    ASSERT_TRUE(wait_until([&] { return notifications().size() == before + 1; }));
    EXPECT_EQ(notifications().back().find("body")->text, "成功 5 条，失败 0 条");
    EXPECT_TRUE(notified(state(), "job-retry"));
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
}

TEST_F(RealtimeChannel, TheExpiryMarginIncludesExactlyThreeHundredThousandMilliseconds)
{
    // At the start of an attempt: a session that expires in exactly the margin is refreshed first,
    // one that expires a millisecond later is not.
    struct Row {
        std::int64_t remaining;
        std::size_t refreshes;
    };
    for (auto const row : { Row { 300'000, 1 }, Row { 300'001, 0 }, Row { 299'999, 1 } }) {
        SCOPED_TRACE(row.remaining);
        service().reset();
        auto session = sign_in();
        ASSERT_TRUE(session);
        settings(R"({"sessionTtlMs":7200000})"); // the refreshed session lies far beyond the frozen clock
        auto expires_at = session->expires_at;
        realtime::Timing timing;
        timing.unix_ms = [now = expires_at - row.remaining] { return now; };
        auto direct = start_session(timing);
        // The phase is still the last attempt's: this attempt is seen by its HELLO.
        ASSERT_TRUE(wait_until([&] { return received_frames("HELLO").size() == 1; }));
        EXPECT_EQ(requests_to("/api/auth/refresh").size(), row.refreshes);
        EXPECT_EQ(requests_to("/api/connection-tickets/client").size(), 1u);
        api::stop_realtime(direct->channels.handle);
        ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result_text(direct->ended.get()), "success");
    }

    // At a heartbeat tick: one millisecond beyond the margin keeps the attempt and writes a PING;
    // exactly at the margin the attempt ends for a refresh, without one.
    service().reset();
    auto session = sign_in();
    ASSERT_TRUE(session);
    auto now = std::make_shared<std::atomic<std::int64_t>>(session->expires_at - 3'600'000);
    realtime::Timing timing;
    timing.heartbeat_interval = 100ms;
    timing.unix_ms = [now] { return now->load(); };
    auto direct = start_session(timing);
    ASSERT_TRUE(wait_until([&] { return received_frames("HELLO").size() == 1; }));
    now->store(session->expires_at - 300'001);
    auto pings = received_frames("PING").size();
    ASSERT_TRUE(wait_until([&] { return received_frames("PING").size() >= pings + 2; }));
    EXPECT_NE(direct->ended.wait_for(0s), std::future_status::ready);
    now->store(session->expires_at - 300'000);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result_text(direct->ended.get()), "SESSION_REFRESH");
    EXPECT_TRUE(requests_to("/api/auth/refresh").empty());
}

TEST_F(RealtimeChannel, AStopWritesTheCloseFrameAndLeavesWithoutWaitingForTheAnswer)
{
    ASSERT_TRUE(sign_in());
    // The service answers a Close frame only after half a second, and notes whether the client was
    // still there to receive the answer: it gives the answer a quarter of a second, no more.
    settings(R"({"realtimeCloseAnswerDelayMs":500})");
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result_text(direct->ended.get()), "success");
    std::vector<std::string> outcomes;
    ASSERT_TRUE(wait_until([&] {
        outcomes.clear();
        for (auto const& entry : service().requests())
            if (entry.find("method")->text == "WS-CLOSE")
                outcomes.push_back(entry.find("body")->text);
        return !outcomes.empty();
    })) << "the service never received a Close frame";
    EXPECT_EQ(outcomes, std::vector<std::string> { "left first" });
}

TEST(RealtimeHandleRelease, LetsGoOfTheCommandChannelBeforeTheShutdownWatch)
{
    auto channels = api::make_realtime_channels();
    std::vector<std::string> released;
    std::optional<api::WatchChange> watch_when_commands_ended;
    bool commands_ended = false;
    {
        // The handle's two senders, wrapped so that their release is seen as it happens.
        api::RealtimeHandle handle;
        auto* commands = channels.handle.commands.get();
        auto* shutdown = channels.handle.shutdown.get();
        handle.commands = std::shared_ptr<api::SubmitCommandSender>(
            commands, [&, real = std::move(channels.handle.commands)](auto*) mutable {
                real.reset();
                released.push_back("commands");
                commands_ended = channels.commands.finished();
                watch_when_commands_ended = channels.shutdown.take_change();
            });
        handle.shutdown = std::shared_ptr<api::ShutdownSender>(
            shutdown, [&, real = std::move(channels.handle.shutdown)](auto*) mutable {
                real.reset();
                released.push_back("shutdown");
            });
    }
    EXPECT_EQ(released, (std::vector<std::string> { "commands", "shutdown" }));
    EXPECT_TRUE(commands_ended);
    EXPECT_EQ(watch_when_commands_ended, std::nullopt) << "the watch was closed before the command channel";
    EXPECT_EQ(channels.shutdown.take_change(), api::WatchChange::Closed);
}

} // namespace
} // namespace tolvaren::testing
