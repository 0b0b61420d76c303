// Which job events the channel acknowledges: every event the store applies, repeats, takes over from
// another owner scope or refuses for good; only a failing database leaves one unacknowledged.
#include "unit/realtime/channel_fixture.h"

#include "api/session.h"
#include "shell/snapshot.h"
#include "store/details/sqlite.h"
#include "store/job_store.h"

#include <limits>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;
using util::json::Value;
using RealtimeAcks = RealtimeChannelTest;
// What the channel as a whole promises, the announcements included, is in the channel's own suite.
using RealtimeChannel = RealtimeChannelTest;

realtime::Timing quick_timing()
{
    realtime::Timing timing;
    timing.reconnect_unit = 20ms;
    return timing;
}

// Runs SQL on the application's database file through a connection of its own, as another program
// (or an older client) would.
void run_sql(shell::AppState& state, std::string const& sql)
{
    std::string path;
    {
        auto lock = store::lock_store(*state.store);
        ASSERT_TRUE(lock);
        path = sqlite3_db_filename(lock->connection().get(), "main");
    }
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    sqlite3_busy_timeout(database, 5000);
    char* error = nullptr;
    auto const ran = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(ran, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(database);
}

std::int64_t count_rows(shell::AppState& state, std::string const& sql)
{
    auto lock = store::lock_store(*state.store);
    EXPECT_TRUE(lock);
    if (!lock)
        return -1;
    auto statement = lock->connection().prepare_cached(sql);
    EXPECT_TRUE(statement);
    if (!statement || !*statement->step())
        return -1;
    return *store::details::column_int64(statement->get(), 0);
}

std::string event_frame(
    std::string_view type, std::string_view message_id, std::optional<std::int64_t> seq, std::string_view payload_json)
{
    std::string frame = R"({"protocol":1,"type":")" + std::string(type) + R"(","messageId":")" + std::string(message_id)
        + R"(","sentAt":"s",)";
    if (seq)
        frame += R"("seq":)" + std::to_string(*seq) + ",";
    return frame + R"("payload":)" + std::string(payload_json) + "}";
}

std::string send_action(std::string const& frame)
{
    return R"({"do":"send","frame":)" + frame + "}";
}

// The acknowledgements received, as "correlationId seq jobId".
std::multiset<std::string> acks(RealtimeChannelTest& test)
{
    std::multiset<std::string> seen;
    for (auto const& ack : test.received_frames("JOB_EVENT_ACK")) {
        auto const& payload = *ack.find("payload");
        seen.insert(ack.find("correlationId")->text + " " + ack.find("seq")->text + " " + payload.find("jobId")->text
            + " " + payload.find("seq")->text);
    }
    return seen;
}

std::optional<store::JobRecord> stored(RealtimeChannelTest& test, std::string const& scope, std::string const& job_id)
{
    auto job = store::load_job(*test.state().store, scope, job_id);
    if (!job || !*job)
        return std::nullopt;
    return std::move(**job);
}

bool reconnected(RealtimeChannelTest& test)
{
    auto trail = test.event_trail();
    return std::count(trail.begin(), trail.end(), "snapshot:RECONNECTING") > 0
        || test.received_frames("AUTH").size() != 1;
}

TEST_F(RealtimeAcks, AMigratedRowUnderTheEmptyScopeTakesItsEventsAndTheChannelStaysOnline)
{
    auto session = sign_in();
    ASSERT_TRUE(session);
    // A job of this account recorded by an older client: the migration gave its row the empty owner
    // scope (the column's default), so this account's scope does not see it.
    run_sql(state(),
        "INSERT INTO jobs(job_id,request_id,status,total_count,created_at,updated_at) "
        "VALUES('job-migrated','request-old','QUEUED',5,'2025-01-01T00:00:00+00:00','2025-01-01T00:00:00+00:00');"
        "INSERT INTO job_items(job_id,item_id,position,status) VALUES"
        "('job-migrated','10000000',0,'PENDING'),('job-migrated','10000001',1,'PENDING'),"
        "('job-migrated','10000002',2,'PENDING'),('job-migrated','10000003',3,'PENDING'),"
        "('job-migrated','10000004',4,'PENDING');");
    ASSERT_EQ(count_rows(state(), "SELECT COUNT(*) FROM jobs WHERE owner_scope=''"), 1);
    start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));

    actions(R"([{"do":"job","jobId":"job-migrated","items":5,"failed":1}])");
    auto completed = [&](std::string const& job_id) {
        auto job = stored(*this, session->owner_scope, job_id);
        return job && job->status == "COMPLETED";
    };
    ASSERT_TRUE(wait_until([&] { return completed("job-migrated") || reconnected(*this); }, 20s));
    ASSERT_FALSE(reconnected(*this)) << "the migrated job's events ended the attempt";
    auto job = *stored(*this, session->owner_scope, "job-migrated");
    EXPECT_EQ(job.request_id, "request-old");
    EXPECT_EQ(job.created_at, "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(job.completed_count, 5);
    EXPECT_EQ(job.success_count, 4);
    EXPECT_EQ(job.failed_count, 1);
    EXPECT_EQ(job.package_file_name, "job-migrated.tolv");
    ASSERT_EQ(job.items.size(), 5u);
    EXPECT_EQ(job.items[0].status, "FAILED");
    for (std::size_t i = 1; i < job.items.size(); ++i)
        EXPECT_EQ(job.items[i].status, "SUCCEEDED_DEVICE");
    EXPECT_EQ(count_rows(state(), "SELECT COUNT(*) FROM jobs WHERE owner_scope=''"), 0);
    // JOB_ACCEPTED, five items, PACKAGE_READY, JOB_TERMINAL: each acknowledged once.
    ASSERT_TRUE(wait_until([&] { return acks(*this).size() == 8; }));

    // The channel goes on carrying the next job.
    actions(R"([{"do":"job","jobId":"job-next","items":3}])");
    ASSERT_TRUE(wait_until([&] { return completed("job-next"); }));
    ASSERT_TRUE(wait_until([&] { return acks(*this).size() == 8 + 6; }));
    EXPECT_EQ(stored(*this, session->owner_scope, "job-next")->success_count, 3);
    EXPECT_EQ(phase(), "ONLINE");
    EXPECT_FALSE(reconnected(*this));
}

TEST_F(RealtimeAcks, EventsThatCanNeverApplyAreAcknowledgedAndChangeNothing)
{
    struct Row {
        std::string_view name;
        std::string_view type;
        std::int64_t seq;
        std::string_view payload;
    };
    Row const rows[] = {
        { "seq 0", "JOB_ACCEPTED", 0, R"({"jobId":"bad-zero","status":"RUNNING"})" },
        { "negative seq", "JOB_TERMINAL", -4, R"({"jobId":"bad-negative","status":"COMPLETED"})" },
        { "progress without itemId", "JOB_PROGRESS", 1, R"({"jobId":"bad-no-item","completedCount":1})" },
        { "progress with an empty itemId", "JOB_PROGRESS", 1, R"({"jobId":"bad-empty-item","itemId":""})" },
        { "progress with a numeric itemId", "JOB_PROGRESS", 1, R"({"jobId":"bad-number-item","itemId":12345})" },
        { "progress without itemId for a stored job", "JOB_PROGRESS", 2,
            R"({"jobId":"good","completedCount":7,"status":"FAILED"})" },
    };
    auto session = sign_in();
    ASSERT_TRUE(session);
    start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));

    // A stored job first, then every event that cannot apply, then one that does.
    std::string list
        = "[" + send_action(event_frame("JOB_ACCEPTED", "m-good-1", 1, R"({"jobId":"good","totalCount":9})"));
    std::multiset<std::string> expected { "m-good-1 1 good 1" };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto message_id = "m-bad-" + std::to_string(i);
        list += "," + send_action(event_frame(rows[i].type, message_id, rows[i].seq, rows[i].payload));
        auto job_id = util::json::parse(rows[i].payload)->find("jobId")->text;
        expected.insert(
            message_id + " " + std::to_string(rows[i].seq) + " " + job_id + " " + std::to_string(rows[i].seq));
    }
    list += "," + send_action(event_frame("JOB_TERMINAL", "m-good-3", 3, R"({"jobId":"good","status":"COMPLETED"})"));
    expected.insert("m-good-3 3 good 3");
    actions(list + "]");

    ASSERT_TRUE(wait_until([&] { return acks(*this).size() >= expected.size() || reconnected(*this); }, 15s));
    ASSERT_FALSE(reconnected(*this)) << "a refused event ended the attempt";
    EXPECT_EQ(acks(*this), expected);
    EXPECT_EQ(count_rows(state(), "SELECT COUNT(*) FROM jobs WHERE job_id LIKE 'bad-%'"), 0);
    EXPECT_EQ(count_rows(state(), "SELECT COUNT(*) FROM job_items"), 0);
    auto good = stored(*this, session->owner_scope, "good");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, "COMPLETED"); // the event after the refused ones was applied
    EXPECT_EQ(good->completed_count, 0); // the refused progress event wrote nothing
    EXPECT_EQ(count_rows(state(), "SELECT last_acked_seq FROM jobs WHERE job_id='good'"), 3);
    // Only the applied events' job reached the page (once per group of events written together).
    auto trail = event_trail();
    EXPECT_GE(std::count(trail.begin(), trail.end(), "job:good"), 1);
    EXPECT_LE(std::count(trail.begin(), trail.end(), "job:good"), 2);
    EXPECT_EQ(std::count_if(trail.begin(), trail.end(), [](auto const& e) { return e.starts_with("job:bad-"); }), 0);
    EXPECT_EQ(phase(), "ONLINE");
}

TEST_F(RealtimeAcks, AFailingDatabaseLeavesTheEventUnacknowledgedAndEndsTheAttempt)
{
    ASSERT_TRUE(sign_in());
    // The database refuses to write this one job, as a full disk or a broken file would.
    run_sql(state(),
        "CREATE TRIGGER refuse_doomed BEFORE INSERT ON jobs WHEN NEW.job_id='doomed' "
        "BEGIN SELECT RAISE(ABORT,'refused'); END;");
    auto direct = start_session();
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    actions("[" + send_action(event_frame("JOB_ACCEPTED", "m-doomed", 1, R"({"jobId":"doomed"})")) + "]");
    ASSERT_EQ(direct->ended.wait_for(15s), std::future_status::ready);
    auto ended = direct->ended.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "本地任务数据库操作失败");
    EXPECT_TRUE(acks(*this).empty());
}

// Holds the store's lock for a while, as a long job command would, so that the events arriving
// meanwhile wait together for the store.
class HeldStore {
public:
    explicit HeldStore(shell::AppState& state)
        : m_lock(state.store->mutex)
    {
    }
    void release() { m_lock.unlock(); }

private:
    std::unique_lock<std::mutex> m_lock;
};

std::string progress_frame(std::string const& job_id, std::int64_t seq)
{
    return event_frame("JOB_PROGRESS", "m-" + job_id + "-" + std::to_string(seq), seq,
        R"({"jobId":")" + job_id + R"(","itemId":"i)" + std::to_string(seq) + R"(","position":)" + std::to_string(seq)
            + R"(,"status":"SUCCEEDED_DEVICE","completedCount":)" + std::to_string(seq) + "}");
}

TEST_F(RealtimeAcks, AMessageAfterJobEventsIsAnsweredOnlyOnceTheyAreStoredAndAcknowledged)
{
    ASSERT_TRUE(sign_in());
    start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    constexpr int kEvents = 30;
    std::string list = "[";
    for (int seq = 1; seq <= kEvents; ++seq)
        list += send_action(progress_frame("burst", seq)) + ",";
    list += send_action(event_frame("PING", "m-ping", 7, R"({"serverTime":"t"})")) + "]";
    HeldStore held(state());
    actions(list);
    // The events and the PING arrive while the store is busy; none can be stored yet.
    std::this_thread::sleep_for(300ms);
    held.release();

    ASSERT_TRUE(wait_until([&] { return !received_frames("PONG").empty(); }, 15s));
    ASSERT_TRUE(wait_until([&] { return acks(*this).size() == kEvents; }));
    // In the order the service received them: every acknowledgement, then the PONG.
    std::vector<std::string> order;
    for (auto const& frame : received_frames())
        if (auto type = frame.find("type")->text; type == "JOB_EVENT_ACK" || type == "PONG")
            order.push_back(type);
    ASSERT_EQ(order.size(), kEvents + 1u);
    EXPECT_EQ(std::find(order.begin(), order.end(), "PONG") - order.begin(), kEvents);
    EXPECT_EQ(count_rows(state(), "SELECT last_acked_seq FROM jobs WHERE job_id='burst'"), kEvents);
    EXPECT_EQ(count_rows(state(), "SELECT COUNT(*) FROM job_items WHERE job_id='burst'"), kEvents);
}

TEST_F(RealtimeAcks, NothingAfterAnEventTheDatabaseFailedIsStoredOrAcknowledged)
{
    ASSERT_TRUE(sign_in());
    // The database refuses this one item, as a full disk would refuse a write.
    run_sql(state(),
        "CREATE TRIGGER refuse_item BEFORE INSERT ON job_items WHEN NEW.item_id='i6' "
        "BEGIN SELECT RAISE(ABORT,'refused'); END;");
    auto direct = start_session(quick_timing());
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
    // More events than one group of the store takes: the failure ends the writing, not only its group.
    std::string list = "[";
    for (int seq = 1; seq <= 70; ++seq)
        list += std::string(seq > 1 ? "," : "") + send_action(progress_frame("held", seq));
    HeldStore held(state());
    actions(list + "]");
    std::this_thread::sleep_for(300ms);
    held.release();

    ASSERT_EQ(direct->ended.wait_for(15s), std::future_status::ready);
    auto ended = direct->ended.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "本地任务数据库操作失败");
    // Seq 6 must come again: had a later event been stored, its seq would hide 6 for good.
    EXPECT_EQ(count_rows(state(), "SELECT last_acked_seq FROM jobs WHERE job_id='held'"), 5);
    EXPECT_EQ(count_rows(state(), "SELECT COUNT(*) FROM job_items WHERE job_id='held'"), 5);
    std::multiset<std::string> expected;
    for (int seq = 1; seq <= 5; ++seq)
        expected.insert("m-held-" + std::to_string(seq) + " " + std::to_string(seq) + " held " + std::to_string(seq));
    EXPECT_EQ(acks(*this), expected);
}

// How the client lets go of a connection's task: a sign-out tells it to stop; a sign-in that stores its
// own handle over another one's releases the other without a word, which closes its watch.
enum class TaskEnd { ToldToStop, HandleReleased };

// The user signs out while the first of twenty events of the old account are being written.
void sign_out_while_events_are_written(RealtimeChannelTest& test, TaskEnd end)
{
    auto session = test.sign_in();
    ASSERT_TRUE(session);
    test.start_task(quick_timing());
    ASSERT_TRUE(wait_until([&] { return test.phase() == "ONLINE"; }));
    CommitGate gate(*test.state().store);
    std::string list = "[";
    for (int seq = 1; seq <= 20; ++seq)
        list += std::string(seq > 1 ? "," : "") + send_action(progress_frame("old-account", seq));
    test.actions(list + "]");
    ASSERT_TRUE(gate.wait_for_commit(1));
    if (end == TaskEnd::ToldToStop) {
        api::stop_realtime(test.handle());
    } else {
        std::lock_guard lock(test.state().realtime.mutex);
        test.state().realtime.value.reset();
    }
    test.replace_stored_session(nullptr);
    api::mark_signed_out(test.state());
    gate.let_through(std::numeric_limits<int>::max());
    // The task lets go of the state once its writer is done.
    ASSERT_TRUE(wait_until([&] { return test.state_handle().use_count() == 1; }));

    auto const trail = test.event_trail();
    auto const signed_out = std::find(trail.begin(), trail.end(), "snapshot:SIGNED_OUT");
    ASSERT_NE(signed_out, trail.end());
    EXPECT_EQ(std::count(signed_out, trail.end(), "job:old-account"), 0) << "the old account's job reached the page";
    // Nothing is acknowledged that was not written: the account's next connection gets it again.
    auto const stored_seq = count_rows(test.state(), "SELECT last_acked_seq FROM jobs WHERE job_id='old-account'");
    EXPECT_LE(static_cast<std::int64_t>(acks(test).size()), stored_seq);
}

TEST_F(RealtimeAcks, AfterSignOutNothingOfTheOldAccountReachesThePage)
{
    sign_out_while_events_are_written(*this, TaskEnd::ToldToStop);
}

TEST_F(RealtimeAcks, ATaskWhoseHandleWasReleasedShowsNothingMoreOfItsAccount)
{
    sign_out_while_events_are_written(*this, TaskEnd::HandleReleased);
}

TEST_F(RealtimeChannel, AJobCompletedJustBeforeTheConnectionEndsIsAnnouncedAndItsEventAcknowledged)
{
    struct Row {
        std::string_view name;
        std::string_view end;
    };
    Row const rows[] = {
        { "a Close frame", R"({"do":"close"})" },
        { "a dropped connection", R"({"do":"drop"})" },
    };
    auto session = sign_in();
    ASSERT_TRUE(session);
    // A submission left waiting on the connection is answered as soon as the client has read the end.
    settings(R"({"realtimeIgnoreSubmit":true})");
    start_task(quick_timing());
    std::size_t round = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ++round;
        auto const job_id = "job-ending-" + std::to_string(round);
        ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE" && received_frames("HELLO").size() == round; }));
        // The body names this round's counts, so that another test's late notification is not counted;
        // the daemon keeps what earlier tests showed, some with the same body.
        auto const body = "成功 " + std::to_string(round + 1) + " 条，失败 1 条";
        auto const shown_with_body = [&] {
            auto const shown = notifications();
            return std::count_if(
                shown.begin(), shown.end(), [&](auto const& entry) { return entry.find("body")->text == body; });
        };
        auto const earlier = shown_with_body();
        auto const announced = [&] { return shown_with_body() - earlier; };
        auto waiting = submit(handle(), { "1000000" + std::to_string(round) });
        ASSERT_TRUE(wait_until([&] { return received_frames("JOB_SUBMIT").size() == round; }));
        {
            // The job's last event waits for the store while the end of the connection is read.
            HeldStore held(state());
            actions("["
                + send_action(event_frame("JOB_TERMINAL", "m-" + job_id, 1,
                    R"({"jobId":")" + job_id + R"(","status":"COMPLETED","totalCount":3,"completedCount":3,)"
                        + R"("successCount":)" + std::to_string(round + 1) + R"(,"failedCount":1})"))
                + "," + std::string(row.end) + "]");
            ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
            auto answer = waiting.get();
            ASSERT_TRUE(answer && !*answer);
            EXPECT_EQ((*answer).error().text, "实时通道已中断");
            held.release();
        }
        ASSERT_TRUE(wait_until([&] { return announced() == 1; })) << "the job was not announced";
        // The connection cannot carry the acknowledgement any more; the next one's cursors do, and
        // the service does not send the event again.
        ASSERT_TRUE(wait_until([&] { return received_frames("HELLO").size() == round + 1; }));
        auto const hello = received_frames("HELLO").back();
        std::optional<std::string> cursor;
        for (auto const& entry : hello.find("payload")->find("jobCursors")->elements)
            if (entry.find("jobId")->text == job_id)
                cursor = entry.find("lastAckedSeq")->text;
        EXPECT_EQ(cursor, "1");
        EXPECT_EQ(count_rows(state(), "SELECT last_acked_seq FROM jobs WHERE job_id='" + job_id + "'"), 1);
        ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; }));
        EXPECT_EQ(announced(), 1);
    }
}

} // namespace
} // namespace tolvaren::testing
