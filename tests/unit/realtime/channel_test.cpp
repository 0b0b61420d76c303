// The realtime channel against the stand-in service over real TLS on loopback.
#include "unit/realtime/channel_fixture.h"

#include "realtime/session.h"
#include "shell/snapshot.h"
#include "store/job_store.h"
#include "support/service.h"

#include <regex>
#include <set>
#include <thread>

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;
using util::json::Value;

realtime::Timing quick_timing()
{
    realtime::Timing timing;
    timing.reconnect_unit = 20ms;
    return timing;
}

std::string text_of(Value const& frame, std::string_view key)
{
    auto const* member = frame.find(key);
    return member ? member->text : std::string();
}

Value const& payload_of(Value const& frame)
{
    return *frame.find("payload");
}

std::vector<std::string> item_ids(int count, int base = 50000000)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(std::to_string(base + i));
    return ids;
}

std::string result_text(Result<void> const& result)
{
    return result ? "success" : result.error().text;
}

using RealtimeChannel = RealtimeChannelTest;

TEST_F(RealtimeChannel, SignInReachesOnlineAndASubmissionIsRecordedPushedAndAnswered)
{
    auto session = sign_in();
    ASSERT_TRUE(session);
    start_task();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; })) << phase();
    ASSERT_TRUE(wait_until([&] { return shell::client_snapshot(state()).status.service.available; }));
    auto snapshot = shell::client_snapshot(state());
    EXPECT_TRUE(snapshot.status.service.available);
    EXPECT_EQ(snapshot.status.service.maxItemsPerClientRequest, 500);

    // AUTH carried the ticket; AUTH_OK was answered with HELLO and empty cursors.
    auto auth = received_frames("AUTH");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_FALSE(text_of(payload_of(auth[0]), "ticket").empty());
    auto hello = received_frames("HELLO");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(util::json::write(payload_of(hello[0])), R"({"jobCursors":[]})");
    EXPECT_GE(received_frames("PING").size(), 1u); // the first heartbeat tick comes at once

    auto answer = submit(handle(), item_ids(3)).get();
    ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().text : "no answer");
    auto const& record = **answer;
    EXPECT_EQ(record.status, "QUEUED");
    ASSERT_EQ(record.items.size(), 3u);
    EXPECT_EQ(record.items[0].item_id, "50000000");
    EXPECT_EQ(record.items[0].status, "PENDING");

    auto submits = received_frames("JOB_SUBMIT");
    ASSERT_EQ(submits.size(), 1u);
    auto const& submit_payload = payload_of(submits[0]);
    EXPECT_EQ(submit_payload.find("requiredCapabilityFlags")->text, "3");
    EXPECT_EQ(text_of(submit_payload, "requestId"), record.request_id);
    EXPECT_EQ(text_of(submit_payload, "clientJobId"), record.client_job_id.value_or(""));
    std::set<std::string> ids { text_of(submits[0], "messageId"), record.request_id,
        record.client_job_id.value_or("") };
    EXPECT_EQ(ids.size(), 3u);

    // The job runs: every event is applied, acknowledged with its own seq, and the job completes.
    ASSERT_TRUE(wait_until([&] {
        auto job = store::load_job(*state().store, session->owner_scope, record.job_id);
        return job && *job && (*job)->status == "COMPLETED";
    }));
    auto job = **store::load_job(*state().store, session->owner_scope, record.job_id);
    EXPECT_EQ(job.success_count, 3);
    EXPECT_EQ(job.package_file_name, record.job_id + ".tolv");
    for (auto const& item : job.items)
        EXPECT_EQ(item.status, "SUCCEEDED_DEVICE");
    ASSERT_TRUE(wait_until([&] { return received_frames("JOB_EVENT_ACK").size() == 6; }));
    std::int64_t expected_seq = 1;
    for (auto const& ack : received_frames("JOB_EVENT_ACK")) {
        EXPECT_EQ(ack.find("seq")->text, std::to_string(expected_seq));
        EXPECT_EQ(payload_of(ack).find("seq")->text, std::to_string(expected_seq));
        EXPECT_EQ(text_of(payload_of(ack), "jobId"), record.job_id);
        ++expected_seq;
    }
    // The page saw the submission's record, then the job as each group of events written together
    // left it: at least one, at most one per event, and the last one shows the completed job.
    auto trail = event_trail();
    auto const shown = std::count(trail.begin(), trail.end(), "job:" + record.job_id);
    EXPECT_GE(shown, 1 + 1);
    EXPECT_LE(shown, 1 + 6);
    std::optional<util::json::Value> last;
    for (auto const& event : events().events()) {
        auto payload = util::json::parse(event.payload);
        if (payload && payload->find("kind")->text == "job")
            last = std::move(*payload->find("job"));
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->find("status")->text, "COMPLETED");
    EXPECT_EQ(last->find("successCount")->text, "3");
}

TEST_F(RealtimeChannel, EachBrokenFrameEndsTheAttemptWithItsText)
{
    // When the service runs the row's actions: at once, while the client may still be writing AUTH,
    // its first PING or HELLO; or once it has written all three and has nothing more to write.
    enum class When { AtOnce, ClientIdle };
    struct Row {
        std::string_view name;
        std::string settings;
        std::string actions;
        std::string_view text;
        When when { When::AtOnce };
    };
    Row const rows[] = {
        { "not JSON", "{}", R"([{"do":"send","text":"{not json"}])", "收到无效实时通道消息" },
        { "protocol as text", "{}",
            R"([{"do":"send","frame":{"protocol":"1","type":"X","messageId":"m","sentAt":"s","payload":{}}}])",
            "收到无效实时通道消息" },
        { "protocol 2", "{}",
            R"([{"do":"send","frame":{"protocol":2,"type":"X","messageId":"m","sentAt":"s","payload":{}}}])",
            "实时通道协议版本不兼容" },
        { "AUTH_OK with another messageId", R"({"realtimeAuthOkMessageId":"someone-else"})", "[]",
            "实时通道认证响应无效" },
        { "ticket of protocol 2", R"({"realtimeTicketProtocol":2})", "[]", "实时通道协议版本不兼容" },
        { "job event without seq", "{}",
            R"([{"do":"send","frame":{"protocol":1,"type":"JOB_PROGRESS","messageId":"m","sentAt":"s","payload":{"jobId":"j","itemId":"12345"}}}])",
            "任务事件缺少 seq" },
        { "job event without jobId", "{}",
            R"([{"do":"send","frame":{"protocol":1,"type":"JOB_TERMINAL","messageId":"m","seq":4,"sentAt":"s","payload":{"jobId":7}}}])",
            "任务事件缺少 jobId" },
        { "Close frame", "{}", R"([{"do":"close"}])", "实时通道已关闭" },
        // A drop that meets one of the client's writes ends the attempt with the write's own text;
        // this row is about the read that finds the connection gone.
        { "dropped connection", "{}", R"([{"do":"drop"}])", "实时通道已中断", When::ClientIdle },
    };
    ASSERT_TRUE(sign_in());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        service().reset();
        settings(row.settings);
        realtime::Timing timing;
        if (row.when == When::AtOnce) {
            actions(row.actions);
        } else {
            // The heartbeat ticks at once and then not again within the test: after HELLO nothing
            // is left for the client to write.
            timing.heartbeat_interval = std::chrono::hours(1);
        }
        auto direct = start_session(timing);
        if (row.when == When::ClientIdle) {
            ASSERT_TRUE(wait_until(
                [&] { return received_frames("PING").size() == 1 && received_frames("HELLO").size() == 1; }));
            actions(row.actions);
        }
        ASSERT_EQ(direct->ended.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(result_text(direct->ended.get()), row.text);
    }
}

TEST_F(RealtimeChannel, ServicePingIsAnsweredWithPongAndPingFramesWithPongFrames)
{
    ASSERT_TRUE(sign_in());
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    actions(
        R"([{"do":"ping","data":"abc"},{"do":"send","frame":{"protocol":1,"type":"PING","messageId":"ping-1","seq":7,"sentAt":"s","payload":{}}}])");
    ASSERT_TRUE(wait_until([&] { return !received_frames("PONG").empty(); }));
    auto pong = received_frames("PONG")[0];
    EXPECT_EQ(text_of(pong, "correlationId"), "ping-1");
    EXPECT_EQ(pong.find("seq")->text, "7");
    EXPECT_TRUE(payload_of(pong).find("clientTime"));
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result_text(direct->ended.get()), "success");
}

TEST_F(RealtimeChannel, WaitingSubmissionsAreAnsweredOnceInEveryEndOfAnAttempt)
{
    struct Row {
        std::string_view name;
        std::function<void(RealtimeChannelTest&, RealtimeChannelTest::Direct&)> end;
        std::string_view reply;
        std::string_view result;
    };
    Row const rows[] = {
        { "stop", [](auto&, auto& direct) { api::stop_realtime(direct.channels.handle); }, "客户端已退出", "success" },
        { "Close frame", [](auto& test, auto&) { test.actions(R"([{"do":"close"}])"); }, "实时通道已中断",
            "实时通道已关闭" },
        { "dropped connection", [](auto& test, auto&) { test.actions(R"([{"do":"drop"}])"); }, "实时通道已中断",
            "实时通道已中断" },
        { "expiry margin",
            [](auto& test, auto&) {
                // The stored session now expires within the margin; the next heartbeat tick sees it.
                auto stored = test.stored_session();
                auto nearly = std::make_shared<api::Session>(*stored);
                nearly->expires_at = stored->expires_at - 3'600'000 * 24;
                test.replace_stored_session(nearly);
            },
            "登录正在续期，请稍后重试", "SESSION_REFRESH" },
    };
    ASSERT_TRUE(sign_in());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        service().reset();
        settings(R"({"realtimeIgnoreSubmit":true})");
        realtime::Timing timing;
        timing.heartbeat_interval = 200ms;
        auto direct = start_session(timing);
        ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
        auto first = submit(direct->channels.handle, item_ids(2));
        auto second = submit(direct->channels.handle, item_ids(2, 60000000));
        ASSERT_TRUE(wait_until([&] { return received_frames("JOB_SUBMIT").size() == 2; }));
        row.end(*this, *direct);
        for (auto* answer : { &first, &second }) {
            ASSERT_EQ(answer->wait_for(10s), std::future_status::ready);
            auto reply = answer->get();
            ASSERT_TRUE(reply);
            ASSERT_FALSE(*reply);
            EXPECT_EQ(reply->error().text, row.reply);
        }
        ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result_text(direct->ended.get()), row.result);
        sign_in(); // a fresh session for the next row
    }
}

TEST_F(RealtimeChannel, SubmissionsBeforeOnlineAndRefusalsGetTheirMessages)
{
    ASSERT_TRUE(sign_in());
    settings(R"({"realtimeSilent":true})");
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return received_frames("AUTH").size() == 1; }));
    auto early = submit(direct->channels.handle, item_ids(1)).get();
    ASSERT_TRUE(early && !*early);
    EXPECT_EQ(early->error().text, "实时通道尚未就绪");
    EXPECT_TRUE(received_frames("JOB_SUBMIT").empty());
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);

    service().reset();
    settings(R"({"realtimeRefuseSubmit":{"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 200"}})");
    direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    auto refused = submit(direct->channels.handle, item_ids(1)).get();
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().text, "单次最多提交 200 个商品 ID，请分批提交");

    // An answer without a string jobId ends the attempt; its submitter sees the channel interrupted.
    settings(R"({"realtimeRefuseSubmit":null,"realtimeSubmitOkPayload":{"jobId":42}})");
    auto broken = submit(direct->channels.handle, item_ids(1)).get();
    EXPECT_FALSE(broken); // the reply channel closed unanswered: submit_job reports "实时通道已中断"
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result_text(direct->ended.get()), "任务提交响应无效");
}

TEST_F(RealtimeChannel, RefreshNearExpirySignsTheTicketRequestWithTheNewSession)
{
    settings(R"({"sessionTtlMs":200000})");
    auto old_session = sign_in();
    ASSERT_TRUE(old_session);
    settings(R"({"sessionTtlMs":3600000})");
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    auto refreshes = requests_to("/api/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(logged_header(refreshes[0], "X-Qab-Session"), old_session->session_id);
    auto stored = stored_session();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->session_id, old_session->session_id);
    auto tickets = requests_to("/api/connection-tickets/client");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(logged_header(tickets[0], "X-Qab-Session"), stored->session_id);
    EXPECT_EQ(shell::client_snapshot(state()).status.session_expires_at, stored->expires_at);
    api::stop_realtime(direct->channels.handle);
    ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
}

TEST_F(RealtimeChannel, RefusedRefreshSignsOutWithTheNoticeInOrder)
{
    settings(R"({"sessionTtlMs":200000,"refreshError":{"status":401,"code":"AUTH_EXPIRED"}})");
    ASSERT_TRUE(sign_in());
    start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] {
        auto trail = event_trail();
        return std::count(trail.begin(), trail.end(), "snapshot:SIGNED_OUT") == 2;
    }));
    std::vector<std::string> expected { "snapshot:CONNECTING", "snapshot:RECONNECTING", "notice:登录已过期，请重新登录",
        "snapshot:SIGNED_OUT", "snapshot:SIGNED_OUT" };
    EXPECT_EQ(event_trail(), expected);
    EXPECT_FALSE(stored_session());
    EXPECT_FALSE(shell::client_snapshot(state()).status.authenticated);
    EXPECT_TRUE(requests_to("/api/connection-tickets/client").empty());
    // The task has ended: a submission now finds the channel closed.
    auto late = submit(handle(), item_ids(1)).get();
    EXPECT_FALSE(late);
}

// A service may end the session in its own words: a ticket refused with the message
// "SESSION_EXPIRED" under a code outside the table reaches the supervisor as that text, and signs
// the client out as a refused refresh does. Only the exact text does: anything else is retried.
TEST_F(RealtimeChannel, ATicketRefusedWithTheExactSessionExpiredTextSignsOut)
{
    struct Row {
        std::string_view name;
        unsigned status;
        std::string error; // the ApiErrorBody of the refused ticket
        bool signs_out;
    };
    Row const rows[] = {
        { "a code outside the table, status 401", 401, R"({"code":"SESSION_GONE","message":"SESSION_EXPIRED"})", true },
        { "no code, in an envelope of status 200", 200, R"({"message":"SESSION_EXPIRED"})", true },
        { "a trailing space", 401, R"({"code":"SESSION_GONE","message":"SESSION_EXPIRED "})", false },
        { "lower case", 401, R"({"code":"SESSION_GONE","message":"session_expired"})", false },
        { "a code of the table, whose message wins", 503, R"({"code":"SERVER_BUSY","message":"SESSION_EXPIRED"})",
            false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        service().reset();
        ASSERT_TRUE(sign_in());
        auto const seen_before = event_trail().size();
        auto since_start = [&] {
            auto trail = event_trail();
            return std::vector<std::string>(trail.begin() + static_cast<std::ptrdiff_t>(seen_before), trail.end());
        };
        // Scripts are used once: the next attempt gets a ticket.
        service().script(R"({"path":"/api/connection-tickets/client","status":)" + std::to_string(row.status)
            + R"(,"json":{"ok":false,"error":)" + row.error + "}}");
        start_task(quick_timing());
        if (row.signs_out) {
            ASSERT_TRUE(wait_until([&] {
                auto trail = since_start();
                return std::count(trail.begin(), trail.end(), "snapshot:SIGNED_OUT") == 2;
            })) << ::testing::PrintToString(since_start());
            std::vector<std::string> expected { "snapshot:CONNECTING", "snapshot:RECONNECTING",
                "notice:登录已过期，请重新登录", "snapshot:SIGNED_OUT", "snapshot:SIGNED_OUT" };
            EXPECT_EQ(since_start(), expected);
            EXPECT_FALSE(stored_session());
            EXPECT_FALSE(shell::client_snapshot(state()).status.authenticated);
            EXPECT_EQ(requests_to("/api/connection-tickets/client").size(), 1u) << "no attempt after the sign-out";
        } else {
            ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; })) << ::testing::PrintToString(since_start());
            EXPECT_EQ(requests_to("/api/connection-tickets/client").size(), 2u);
            auto trail = since_start();
            EXPECT_EQ(std::count(trail.begin(), trail.end(), "notice:登录已过期，请重新登录"), 0);
            EXPECT_TRUE(stored_session());
            EXPECT_TRUE(shell::client_snapshot(state()).status.authenticated);
            api::stop_realtime(handle());
            ASSERT_TRUE(wait_until([&] { return phase() == "OFFLINE"; }));
        }
    }
}

TEST_F(RealtimeChannel, TheFirstTwoReconnectWaitsAreOneAndTwoSeconds)
{
    EXPECT_EQ(realtime::reconnect_delay_secs(0), 1u);
    EXPECT_EQ(realtime::reconnect_delay_secs(1), 2u);
    std::vector<std::uint32_t> table;
    for (std::uint64_t n = 0; n < 9; ++n)
        table.push_back(realtime::reconnect_delay_secs(n));
    EXPECT_EQ(table, (std::vector<std::uint32_t> { 1, 2, 4, 8, 16, 30, 60, 60, 60 }));
    EXPECT_EQ(realtime::reconnect_delay_secs(UINT64_MAX), 60u);

    ASSERT_TRUE(sign_in());
    settings(R"({"realtimeTicketProtocol":2})"); // every attempt ends right after its ticket
    std::vector<std::chrono::steady_clock::time_point> seen;
    start_task();
    ASSERT_TRUE(wait_until(
        [&] {
            auto count = requests_to("/api/connection-tickets/client").size();
            while (seen.size() < count)
                seen.push_back(std::chrono::steady_clock::now());
            return seen.size() >= 3;
        },
        30s));
    // The lower bounds are the waits themselves; the upper bounds only tell them from the next row of
    // the table (2 and 4 s), leaving a busy machine almost a second and two for the attempts between.
    auto first_wait = std::chrono::duration<double>(seen[1] - seen[0]).count();
    auto second_wait = std::chrono::duration<double>(seen[2] - seen[1]).count();
    EXPECT_GE(first_wait, 0.95);
    EXPECT_LT(first_wait, 1.95);
    EXPECT_GE(second_wait, 1.95);
    EXPECT_LT(second_wait, 3.9);
    EXPECT_EQ(phase(), "RECONNECTING");
}

// The maxItemsPerClientRequest a snapshot event shows, when it is one that shows it.
std::optional<std::string> shown_max_items(CapturedEvent const& event)
{
    auto payload = util::json::parse(event.payload);
    if (!payload || text_of(*payload, "kind") != "snapshot")
        return std::nullopt;
    auto const* max_items = payload->find("snapshot")->find("service")->find("maxItemsPerClientRequest");
    if (!max_items)
        return std::nullopt;
    return max_items->text;
}

// Removes a test's event observer when the test leaves the scope, whichever way.
struct ObserverScope {
    EventLog& log;
    ~ObserverScope() { log.set_observer(nullptr); }
};

// A stop taken just after a frame, while the read started again behind that frame finds in its
// buffer a frame that fails the connection: the waiting submission is answered "客户端已退出" when
// the close's short bound has passed, not at its own deadline, and the attempt ends.
//
// The service writes two SERVICE_STATUS frames and then one of a reserved opcode in one TLS record.
// The stop is asked for while the client handles the first, from the page event that handling
// sends, so that the stop and the second frame are both waiting when the loop next looks. Which of
// them it takes first is the rotation's choice. Taking the stop, the close writes its frame and
// reads the rest itself. Taking the frame (its page event tells), the loop has started the read of
// the broken frame and takes the stop next, before that read has run: the close writes its frame,
// the read meets the broken frame and waits for its turn to write, the close for its turn to read.
// The case runs until it has met that order, which three attempts in five do.
TEST_F(RealtimeChannel, AStopThatMeetsAFrameWhichFailsTheConnectionAnswersAWaitingSubmission)
{
    auto status = [](int max_items) {
        return R"({"frame":{"protocol":1,"type":"SERVICE_STATUS","messageId":"status-)" + std::to_string(max_items)
            + R"(","sentAt":"s","payload":{"available":true,"status":"OPEN","availabilityVersion":1,"maxItemsPerClientRequest":)"
            + std::to_string(max_items) + "}}}";
    };
    auto const frames = R"([{"do":"raw","frames":[)" + status(111) + "," + status(222) + R"(,{"hex":"830178"}]}])";
    ASSERT_TRUE(sign_in());
    bool met = false;
    for (int attempt = 0; attempt < 16 && !met; ++attempt) {
        SCOPED_TRACE(::testing::Message() << "attempt " << attempt);
        service().reset();
        settings(R"({"realtimeIgnoreSubmit":true})");
        realtime::Timing timing;
        timing.heartbeat_interval = 1h; // the first tick comes at once, the next not within the case
        auto direct = start_session(timing);
        // The phase may still be the last attempt's: HELLO tells that this one is signed in.
        ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE" && received_frames("HELLO").size() == 1; }));
        auto answer = submit(direct->channels.handle, item_ids(2));
        ASSERT_TRUE(wait_until([&] { return received_frames("JOB_SUBMIT").size() == 1; }));
        {
            bool stopped = false; // only touched by the observer, which runs on one thread at a time
            ObserverScope scope { events() };
            events().set_observer([&](CapturedEvent const& event) {
                if (!stopped && shown_max_items(event) == "111") {
                    stopped = true;
                    api::stop_realtime(direct->channels.handle);
                }
            });
            actions(frames);
            ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the waiting submission was not answered";
        }
        auto reply = answer.get();
        ASSERT_TRUE(reply);
        ASSERT_FALSE(*reply);
        EXPECT_EQ(reply->error().text, "客户端已退出");
        ASSERT_EQ(direct->ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result_text(direct->ended.get()), "success");
        for (auto const& event : events().events())
            met = met || shown_max_items(event) == "222";
        sign_in(); // a fresh session for the next attempt
    }
    EXPECT_TRUE(met) << "the loop never took the second frame before the stop";
}

TEST_F(RealtimeChannel, AStopEndsTheTaskDuringASessionAndDuringAWait)
{
    // During a session: no RECONNECTING, and OFFLINE while the client is still signed in.
    ASSERT_TRUE(sign_in());
    start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    api::stop_realtime(handle());
    ASSERT_TRUE(wait_until([&] { return phase() == "OFFLINE"; }));
    // The last event the page receives shows the state as it now is.
    ASSERT_TRUE(wait_until([&] { return event_trail().back() == "snapshot:OFFLINE"; }));
    auto trail = event_trail();
    EXPECT_EQ(trail.front(), "snapshot:CONNECTING");
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "snapshot:RECONNECTING"), 0);

    // During a wait: the task ends at once, without another attempt.
    service().reset();
    settings(R"({"realtimeTicketProtocol":2})");
    ASSERT_TRUE(sign_in());
    // Waits of a minute a unit: a task that sat out its wait would not be OFFLINE within the bound below.
    realtime::Timing slow_waits;
    slow_waits.reconnect_unit = 60s;
    start_task(slow_waits);
    ASSERT_TRUE(wait_until([&] { return requests_to("/api/connection-tickets/client").size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return phase() == "RECONNECTING"; }));
    api::stop_realtime(handle());
    ASSERT_TRUE(wait_until([&] { return phase() == "OFFLINE"; }, 30s));
    EXPECT_EQ(requests_to("/api/connection-tickets/client").size(), 1u);
}

TEST_F(RealtimeChannel, EventsSurviveDroppedConnectionsWithoutLossOrDoubleApplication)
{
    auto session = sign_in();
    ASSERT_TRUE(session);
    // The first connection sends 10 events before it drops, so the second has at least 33 to send and
    // drops too, whatever the client had stored and acknowledged when the first went away.
    settings(R"({"realtimeDropAfterEvents":[10,20]})");
    start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    auto answer = submit(handle(), item_ids(40)).get();
    ASSERT_TRUE(answer && *answer);
    auto job_id = (*answer)->job_id;
    ASSERT_TRUE(wait_until([&] {
        auto job = store::load_job(*state().store, session->owner_scope, job_id);
        return job && *job && (*job)->status == "COMPLETED";
    }));
    auto job = **store::load_job(*state().store, session->owner_scope, job_id);
    EXPECT_EQ(job.total_count, 40);
    EXPECT_EQ(job.completed_count, 40);
    EXPECT_EQ(job.success_count, 40);
    ASSERT_EQ(job.items.size(), 40u);
    for (auto const& item : job.items)
        EXPECT_EQ(item.status, "SUCCEEDED_DEVICE");
    EXPECT_GE(received_frames("AUTH").size(), 3u);
    // Every seq 1..43 was acknowledged: in a frame the service received, or, when the connection went
    // away before the acknowledgement arrived, in a later HELLO's cursor.
    // The service reads acknowledgements while it is still sending, so they are awaited.
    auto unacknowledged = [&] {
        std::set<std::int64_t> acked;
        for (auto const& ack : received_frames("JOB_EVENT_ACK"))
            acked.insert(*util::json::parse_i64(ack.find("seq")->text));
        std::int64_t cursor_seq = 0;
        for (auto const& hello : received_frames("HELLO"))
            for (auto const& cursor : payload_of(hello).find("jobCursors")->elements)
                cursor_seq = std::max(cursor_seq, *util::json::parse_i64(cursor.find("lastAckedSeq")->text));
        std::vector<std::int64_t> missing;
        for (std::int64_t seq = 1; seq <= 43; ++seq)
            if (!acked.count(seq) && seq > cursor_seq)
                missing.push_back(seq);
        return missing;
    };
    EXPECT_TRUE(wait_until([&] { return unacknowledged().empty(); }));
    EXPECT_EQ(unacknowledged(), std::vector<std::int64_t> {});
    bool resumed = false;
    for (auto const& hello : received_frames("HELLO"))
        resumed = resumed || !payload_of(hello).find("jobCursors")->elements.empty();
    EXPECT_TRUE(resumed);
}

} // namespace
} // namespace tolvaren::testing

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;
using RealtimeChannel = RealtimeChannelTest;

TEST_F(RealtimeChannel, ACompletedJobIsAnnouncedOnceEvenWhenItCompletesThreeTimes)
{
    EXPECT_EQ(realtime::notification_body(98, 2), "成功 98 条，失败 2 条");
    auto session = sign_in();
    ASSERT_TRUE(session);
    auto before = notifications().size();
    start_task(realtime::Timing { 25s, 20ms });
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    actions(R"([{"do":"job","jobId":"job-notify","items":100,"failed":2}])");
    ASSERT_TRUE(wait_until([&] { return received_frames("JOB_EVENT_ACK").size() == 103; }, 30s));
    auto terminal = [](int seq) {
        return R"({"do":"send","frame":{"protocol":1,"type":"JOB_TERMINAL","messageId":"t)" + std::to_string(seq)
            + R"(","seq":)" + std::to_string(seq)
            + R"(,"sentAt":"s","payload":{"jobId":"job-notify","status":"COMPLETED","totalCount":100,"completedCount":100,"successCount":98,"failedCount":2}}})";
    };
    actions("[" + terminal(104) + "," + terminal(105) + "]");
    ASSERT_TRUE(wait_until([&] { return received_frames("JOB_EVENT_ACK").size() == 105; }));
    ASSERT_TRUE(wait_until([&] { return notifications().size() == before + 1; })) << [&] {
        std::string all;
        for (auto const& shown : notifications())
            all += util::json::write(shown) + "\n";
        return all;
    }();
    std::this_thread::sleep_for(300ms);
    auto shown = notifications();
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back().find("summary")->text, "解析任务已完成");
    EXPECT_EQ(shown.back().find("body")->text, "成功 98 条，失败 2 条");
}

// Bounded soak: 20 jobs of 200 items as fast as the stand-in sends them, two forced disconnects.
TEST_F(RealtimeChannel, SoakTwentyJobsOfTwoHundredItemsWithTwoDisconnects)
{
    auto session = sign_in();
    ASSERT_TRUE(session);
    settings(R"({"realtimeDropAfterEvents":[1200,2600]})");
    start_task(realtime::Timing { 25s, 20ms });
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    std::string jobs = "[";
    for (int i = 0; i < 20; ++i)
        jobs += std::string(i ? "," : "") + R"({"do":"job","jobId":"soak-)" + std::to_string(i)
            + R"(","items":200,"failed":)" + std::to_string(i) + "}";
    actions(jobs + "]");
    auto all_done = [&] {
        auto jobs = store::list_local_jobs(*state().store, session->owner_scope);
        if (!jobs || jobs->size() != 20)
            return false;
        for (auto const& job : *jobs)
            if (job.status != "COMPLETED")
                return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_done, 120s));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto job = **store::load_job(*state().store, session->owner_scope, "soak-" + std::to_string(i));
        EXPECT_EQ(job.total_count, 200);
        EXPECT_EQ(job.completed_count, 200);
        EXPECT_EQ(job.success_count, 200 - i);
        EXPECT_EQ(job.failed_count, i);
        ASSERT_EQ(job.items.size(), 200u);
        int failed = 0;
        for (std::size_t k = 0; k < job.items.size(); ++k) {
            EXPECT_EQ(job.items[k].item_id, std::to_string(10000000 + k));
            failed += job.items[k].status == "FAILED";
        }
        EXPECT_EQ(failed, i);
    }
    EXPECT_GE(received_frames("AUTH").size(), 3u);
}

} // namespace
} // namespace tolvaren::testing
