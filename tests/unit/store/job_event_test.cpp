// Applying job events: the sequence rule, the row an event creates, what each type writes, and a
// failure that leaves nothing of the event behind.
#include "store_fixture.h"

#include "store/details/job_cache.h"
#include "store/details/job_events.h"

#include <random>

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

using Row = std::vector<std::optional<std::string>>;

// The one list of job event types: the envelope's type names one byte for byte, or it is no job event.
TEST(JobEventType, NamesTheStoresEventsExactly)
{
    struct Row {
        std::string_view type;
        std::optional<JobEventType> expected; // nullopt: no job event
    };
    Row const rows[] = {
        { "JOB_ACCEPTED", JobEventType::Accepted }, { "JOB_PROGRESS", JobEventType::Progress },
        { "JOB_TERMINAL", JobEventType::Terminal }, { "PACKAGE_READY", JobEventType::PackageReady },
        { "JOB_QUEUE_EXPIRED", JobEventType::QueueExpired }, { "JOB_QUEUE_CANCELLED", JobEventType::QueueCancelled },
        { "job_accepted", std::nullopt }, // case counts
        { "JOB_PROGRESS ", std::nullopt }, { "JOB_", std::nullopt }, { "", std::nullopt },
        { "SERVICE_STATUS", std::nullopt }, // a realtime frame, but not of a job
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(::testing::Message() << "type=\"" << row.type << '"');
        EXPECT_EQ(job_event_type(row.type), row.expected);
        EXPECT_EQ(is_job_event_type(row.type), row.expected.has_value());
    }
}

class JobEventTest : public StoreTest {
protected:
    tolvaren::Result<StoredJob> apply(std::string_view type, std::optional<std::int64_t> seq, std::string_view payload,
        std::string_view owner = kScopeA)
    {
        return apply_job_event(*store, owner, type, seq, json(payload));
    }
    JobRecord applied(std::string_view type, std::int64_t seq, std::string_view payload)
    {
        auto result = apply(type, seq, payload);
        if (!result || !*result) {
            ADD_FAILURE() << "event not applied: " << (result ? "no record" : result.error().text);
            return {};
        }
        return std::move(**result);
    }
    Row job_row(std::string const& columns, std::string const& job_id = "j1")
    {
        auto rows = raw->rows("SELECT " + columns + " FROM jobs WHERE job_id='" + job_id + "'");
        return rows.empty() ? Row {} : rows.front();
    }
    Row item_row(std::string const& item_id)
    {
        auto rows = raw->rows("SELECT position,title,status,error_code,error_message FROM job_items WHERE "
                              "job_id='j1' AND item_id='"
            + item_id + "'");
        return rows.empty() ? Row {} : rows.front();
    }
    void queued_job()
    {
        save(kScopeA,
            R"({"job":{"jobId":"j1","requestId":"r1","status":"QUEUED","totalCount":4,"queueState":"W",)"
            R"("queuePosition":3,"queueDeadlineAt":"d","eventSeq":2}})");
    }
};

TEST_F(JobEventTest, TheFirstEventCreatesTheRowAndIsApplied)
{
    auto const job = applied("JOB_ACCEPTED", 1, R"({"jobId":"j1","totalCount":2})");
    EXPECT_EQ(job.request_id, "j1");
    EXPECT_EQ(job.status, "ACCEPTED");
    EXPECT_EQ(job.total_count, 2);
    EXPECT_EQ(job.created_at, job.updated_at); // one event time for every timestamp of the event
    EXPECT_EQ(
        job_row("owner_scope,last_acked_seq,client_job_id,cancelled_count"), (Row { kScopeA, "1", std::nullopt, "0" }));
}

TEST_F(JobEventTest, AProgressEventThatCreatesTheRowGivesTheJobTheItemsStatus)
{
    struct Case {
        char const* payload;
        char const* job_status;
        char const* item_status;
    };
    Case const cases[] = {
        { R"({"jobId":"j1","itemId":"i1","status":"RUNNING","totalCount":5,"completedCount":1,"successCount":1,)"
          R"("failedCount":0})",
            "RUNNING", "RUNNING" },
        { R"({"jobId":"j1","itemId":"i1","totalCount":5,"completedCount":1,"successCount":1,"failedCount":0})",
            "ACCEPTED", "UNKNOWN" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.payload);
        raw->exec("DELETE FROM jobs");
        auto const job = applied("JOB_PROGRESS", 1, row.payload);
        EXPECT_EQ(job.status, row.job_status);
        EXPECT_EQ(job_row("total_count,completed_count,success_count,failed_count,last_acked_seq"),
            (Row { "5", "1", "1", "0", "1" }));
        ASSERT_EQ(job.items.size(), 1u);
        EXPECT_EQ(job.items[0].status, row.item_status);
    }
}

TEST_F(JobEventTest, OnlyASeqAboveTheLastAcknowledgedOneIsApplied)
{
    queued_job(); // last_acked_seq 2
    auto const before = dump();
    struct Case {
        char const* type;
        std::int64_t seq;
    };
    // Not new: nothing changes and no error, whatever the type (even one the store does not know).
    Case const stale[]
        = { { "JOB_TERMINAL", 2 }, { "JOB_TERMINAL", 1 }, { "NO_SUCH_EVENT", 2 }, { "JOB_PROGRESS", 1 } };
    for (auto const& row : stale) {
        SCOPED_TRACE(row.type + std::string(" ") + std::to_string(row.seq));
        auto result = apply(row.type, row.seq, R"({"jobId":"j1","status":"COMPLETED"})");
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->status, "QUEUED");
        EXPECT_EQ(dump(), before);
    }
    applied("JOB_ACCEPTED", 3, R"({"jobId":"j1","totalCount":9})");
    EXPECT_EQ(job_row("last_acked_seq,total_count"), (Row { "3", "9" }));
    // Gaps are fine: the number only has to be higher.
    applied("JOB_ACCEPTED", 100, R"({"jobId":"j1","totalCount":8})");
    EXPECT_EQ(job_row("last_acked_seq,total_count"), (Row { "100", "8" }));
}

TEST_F(JobEventTest, StateEventsClearTheQueueUnlessTheStatusStaysExactlyQueued)
{
    struct Case {
        char const* type;
        char const* payload;
        Row expected; // status, queue_state, queue_position, queue_deadline_at
    };
    Case const cases[] = {
        { "JOB_TERMINAL", R"({"jobId":"j1","status":"COMPLETED"})",
            { "COMPLETED", std::nullopt, std::nullopt, std::nullopt } },
        { "JOB_ACCEPTED", R"({"jobId":"j1"})", { "QUEUED", "W", "3", "d" } },
        { "JOB_ACCEPTED", R"({"jobId":"j1","status":"QUEUED"})", { "QUEUED", "W", "3", "d" } },
        { "JOB_ACCEPTED", R"({"jobId":"j1","status":"queued"})",
            { "queued", std::nullopt, std::nullopt, std::nullopt } },
        { "JOB_ACCEPTED", R"({"jobId":"j1","status":7})", { "QUEUED", "W", "3", "d" } },
        { "JOB_QUEUE_EXPIRED", R"({"jobId":"j1","status":"EXPIRED"})",
            { "EXPIRED", std::nullopt, std::nullopt, std::nullopt } },
        { "JOB_QUEUE_CANCELLED", R"({"jobId":"j1","status":"CANCELLED"})",
            { "CANCELLED", std::nullopt, std::nullopt, std::nullopt } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(std::string(row.type) + " " + row.payload);
        raw->exec("DELETE FROM jobs");
        queued_job();
        applied(row.type, 3, row.payload);
        EXPECT_EQ(job_row("status,queue_state,queue_position,queue_deadline_at"), row.expected);
    }
}

TEST_F(JobEventTest, CountsChangeOnlyWhereTheEventCarriesAnInteger)
{
    queued_job(); // total 4, other counts 0
    applied("JOB_TERMINAL", 3,
        R"({"jobId":"j1","completedCount":3,"successCount":2.0,"failedCount":"1","cancelledCount":1,"totalCount":null})");
    EXPECT_EQ(job_row("total_count,completed_count,success_count,failed_count,cancelled_count"),
        (Row { "4", "3", "0", "0", "1" }));
}

TEST_F(JobEventTest, ProgressChangesOnlyItsCountsAndTheItem)
{
    queued_job();
    raw->exec("UPDATE jobs SET updated_at='old'");
    auto const job_before = job_row("status,total_count,success_count,failed_count,cancelled_count,queue_state,"
                                    "queue_position,queue_deadline_at,created_at");
    auto const job = applied("JOB_PROGRESS", 3, R"({"jobId":"j1","itemId":"i1","completedCount":1})");
    EXPECT_EQ(job_row("status,total_count,success_count,failed_count,cancelled_count,queue_state,queue_position,"
                      "queue_deadline_at,created_at"),
        job_before);
    EXPECT_EQ(job_row("completed_count,last_acked_seq"), (Row { "1", "3" }));
    EXPECT_NE(job_row("updated_at"), (Row { "old" }));
    EXPECT_EQ(item_row("i1"), (Row { std::nullopt, std::nullopt, "UNKNOWN", std::nullopt, std::nullopt }));
}

TEST_F(JobEventTest, ProgressKeepsAStoredPositionButClearsAMissingTitle)
{
    save(kScopeA, R"({"job":{"jobId":"j1"},"items":[{"itemId":"i1","position":4,"title":"T","errorCode":"E"}]})");
    applied("JOB_PROGRESS", 1, R"({"jobId":"j1","itemId":"i1","status":"FAILED","errorMessage":"M"})");
    EXPECT_EQ(item_row("i1"), (Row { "4", std::nullopt, "FAILED", std::nullopt, "M" }));
    applied("JOB_PROGRESS", 2, R"({"jobId":"j1","itemId":"i1","position":0,"title":"New"})");
    EXPECT_EQ(item_row("i1"), (Row { "0", "New", "UNKNOWN", std::nullopt, std::nullopt }));
}

TEST_F(JobEventTest, PackageReadyWritesAllFourPackageColumns)
{
    save(kScopeA, R"({"job":{"jobId":"j1"}})");
    ASSERT_TRUE(set_downloaded_path(*store, kScopeA, "j1", "/old.tolv"));
    auto const job = applied(
        "PACKAGE_READY", 1, R"({"jobId":"j1","packageId":"p","fileName":"f.tolv","sha256":"ab","sizeBytes":10})");
    EXPECT_EQ(job.package_id, "p");
    EXPECT_EQ(job.package_size_bytes, 10);
    applied("PACKAGE_READY", 2, R"({"jobId":"j1","packageId":"p2","sizeBytes":10.5})");
    EXPECT_EQ(job_row("package_id,package_file_name,package_sha256,package_size_bytes,downloaded_path,status"),
        (Row { "p2", std::nullopt, std::nullopt, std::nullopt, "/old.tolv", "UNKNOWN" }));
}

TEST_F(JobEventTest, EventsThatCannotBeReadAreRefusedBeforeTheStoreIsTouched)
{
    struct Case {
        std::optional<std::int64_t> seq;
        char const* payload;
        char const* message;
    };
    Case const cases[] = {
        { 1, R"({"job":"j1"})", "任务事件缺少 jobId" }, { 1, R"({"jobId":5})", "任务事件缺少 jobId" },
        { 1, R"(["j1"])", "任务事件缺少 jobId" }, { std::nullopt, R"({"jobId":"j1"})", "任务事件缺少 seq" },
        { 0, R"({"jobId":"j1"})", "任务事件 seq 无效" }, { -1, R"({"jobId":"j1"})", "任务事件 seq 无效" },
        { std::nullopt, R"({})", "任务事件缺少 jobId" }, // the job id is looked at first
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.payload);
        auto result = apply("JOB_ACCEPTED", row.seq, row.payload);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, row.message);
        EXPECT_FALSE(is_database_failure(result.error()));
    }
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(JobEventTest, AFailureLeavesNothingOfTheEventNotEvenANewRow)
{
    save(kScopeB, R"({"job":{"jobId":"theirs","status":"RUNNING"}})");
    queued_job();
    auto const before = dump();
    struct Case {
        char const* name;
        char const* type;
        char const* payload;
        char const* message;
    };
    Case const cases[] = {
        { "unknown type, new job", "JOB_EXPLODED", R"({"jobId":"new-job"})", "不支持的任务事件" },
        { "unknown type, stored job", "job_accepted", R"({"jobId":"j1"})", "不支持的任务事件" },
        { "progress without itemId, new job", "JOB_PROGRESS", R"({"jobId":"new-job","completedCount":1})",
            "任务数据缺少 itemId" },
        { "progress with an empty itemId", "JOB_PROGRESS", R"({"jobId":"j1","itemId":"","completedCount":3})",
            "任务数据缺少 itemId" },
        { "progress without itemId, another scope's job", "JOB_PROGRESS", R"({"jobId":"theirs"})",
            "任务数据缺少 itemId" }, // not even taken over
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        for (int attempt = 0; attempt < 2; ++attempt) { // the same every time it arrives
            auto result = apply(row.type, 5, row.payload);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, row.message);
            // A refusal of the event, not of the database: the realtime channel acknowledges it.
            EXPECT_FALSE(is_database_failure(result.error()));
            EXPECT_EQ(dump(), before);
            EXPECT_FALSE(store->connection->in_transaction());
        }
    }
}

TEST_F(JobEventTest, ARowOfAnotherScopeIsTakenOverAndThenFollowsTheSequenceRule)
{
    struct Case {
        char const* name;
        char const* stored_scope;
        std::int64_t seq;
        char const* stored_status; // after the event
        char const* stored_seq;
    };
    Case const cases[] = {
        { "migrated row, new seq", "", 4, "COMPLETED", "4" },
        { "migrated row, repeated seq", "", 3, "RUNNING", "3" },
        { "migrated row, old seq", "", 1, "RUNNING", "3" },
        { "another Key's row, new seq", kScopeB, 9, "COMPLETED", "9" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        raw->exec("DELETE FROM job_items; DELETE FROM jobs");
        // As a migration of an older database leaves it when the scope is empty.
        raw->exec(std::string("INSERT INTO jobs(job_id,owner_scope,request_id,status,total_count,created_at,"
                              "updated_at,last_acked_seq) VALUES('j1','")
            + row.stored_scope + "','r1','RUNNING',2,'c','u',3)");
        raw->exec("INSERT INTO job_items(job_id,item_id,position,status) VALUES('j1','i1',0,'PENDING')");
        auto result = apply("JOB_TERMINAL", row.seq, R"({"jobId":"j1","status":"COMPLETED","completedCount":2})");
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->status, row.stored_status);
        EXPECT_EQ((*result)->request_id, "r1");
        EXPECT_EQ((*result)->items.size(), 1u);
        EXPECT_EQ(job_row("owner_scope,status,last_acked_seq"), (Row { kScopeA, row.stored_status, row.stored_seq }));
        EXPECT_FALSE(load_job(*store, row.stored_scope, "j1").value());
    }
}

TEST_F(JobEventTest, ADatabaseFailureAtTheLastWriteLeavesNoRowBehind)
{
    // Recording the sequence number is the event's last write; refusing it undoes the row, the counts
    // and the item written before it.
    raw->exec("CREATE TRIGGER refuse_seq BEFORE UPDATE OF last_acked_seq ON jobs "
              "BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto result = apply("JOB_PROGRESS", 1, R"({"jobId":"j1","itemId":"i1","completedCount":1})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, kDbError);
    EXPECT_TRUE(is_database_failure(result.error()));
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM job_items"), 0);
}

TEST_F(JobEventTest, AnEmptyJobIdIsAJobId)
{
    auto const job = applied("JOB_ACCEPTED", 1, R"({"jobId":""})");
    EXPECT_EQ(job.job_id, "");
    EXPECT_EQ(job.request_id, "");
}

TEST_F(JobEventTest, ResultIsTheRecordAsLoadedAfterTheEvent)
{
    auto const job = applied("JOB_PROGRESS", 1, R"({"jobId":"j1","itemId":"i1","title":"T","position":1})");
    auto loaded = load_job(*store, kScopeA, "j1");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(job, **loaded);
}

} // namespace

// Several events applied as one group: each as it would apply alone, one commit for all.
class JobEventGroupTest : public JobEventTest {
protected:
    struct Event {
        std::string type;
        std::optional<std::int64_t> seq;
        std::string payload;
    };
    std::vector<tolvaren::Result<StoredJob>> apply_group(std::vector<Event> const& events)
    {
        std::vector<tolvaren::util::json::Value> payloads;
        for (auto const& event : events)
            payloads.push_back(json(event.payload));
        std::vector<JobEventView> views;
        for (std::size_t i = 0; i < events.size(); ++i)
            views.push_back({ events[i].type, events[i].seq, &payloads[i] });
        return apply_job_events(*store, kScopeA, views);
    }
    JobRecord loaded(std::string const& job_id)
    {
        auto job = load_job(*store, kScopeA, job_id);
        if (!job || !*job) {
            ADD_FAILURE() << job_id << " is not stored";
            return {};
        }
        return std::move(**job);
    }
};

TEST_F(JobEventGroupTest, EachEventAppliesAsAloneAndEveryResultIsTheJobAsTheGroupLeftIt)
{
    // j1 is stored and cached (an event wrote it), j2 is new.
    applied("JOB_ACCEPTED", 1, R"({"jobId":"j1","status":"RUNNING","totalCount":3})");
    auto results = apply_group({
        { "JOB_PROGRESS", 2, R"({"jobId":"j1","itemId":"a","position":0,"status":"OK","completedCount":1})" },
        { "JOB_PROGRESS", 3, R"({"jobId":"j2","itemId":"x","completedCount":1})" },
        // Refused: no item. It takes back its own writes only: no row for j3.
        { "JOB_PROGRESS", 1, R"({"jobId":"j3","completedCount":1})" },
        // Refused before the store is touched.
        { "JOB_ACCEPTED", 0, R"({"jobId":"j1"})" },
        { "JOB_PROGRESS", 3, R"({"jobId":"j1","itemId":"b","position":1,"status":"OK","completedCount":2})" },
        // The same seq again within the group: not applied.
        { "JOB_PROGRESS", 3, R"({"jobId":"j1","itemId":"c","position":2,"status":"OK","completedCount":3})" },
        // A type that is not known, with a new seq: refused, and its seq stays unused.
        { "JOB_SOMETHING", 4, R"({"jobId":"j1"})" },
        { "JOB_PROGRESS", 2, R"({"jobId":"j1","itemId":"a","status":"FAILED","errorCode":"E"})" },
        { "JOB_TERMINAL", 4, R"({"jobId":"j1","status":"COMPLETED","completedCount":3})" },
    });
    ASSERT_EQ(results.size(), 9u);
    std::vector<std::string> refusals;
    for (auto const& result : results)
        refusals.push_back(result ? "" : result.error().text);
    EXPECT_EQ(refusals,
        (std::vector<std::string> {
            "", "", "任务数据缺少 itemId", "任务事件 seq 无效", "", "", "不支持的任务事件", "", "" }));

    auto const j1 = loaded("j1");
    EXPECT_EQ(j1.status, "COMPLETED");
    EXPECT_EQ(j1.completed_count, 3);
    EXPECT_EQ(job_row("last_acked_seq"), (Row { "4" }));
    ASSERT_EQ(j1.items.size(), 2u); // c was a repeat
    EXPECT_EQ(j1.items[0].item_id, "a");
    EXPECT_EQ(j1.items[0].status, "OK"); // the seq-2 repeat was not applied
    EXPECT_EQ(j1.items[1].item_id, "b");
    EXPECT_EQ(loaded("j2").items.size(), 1u);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs WHERE job_id='j3'"), 0);
    for (std::size_t i : { 0u, 4u, 5u, 7u, 8u }) {
        ASSERT_TRUE(results[i] && *results[i]) << i;
        EXPECT_EQ(**results[i], j1) << i;
    }
    ASSERT_TRUE(results[1] && *results[1]);
    EXPECT_EQ(**results[1], loaded("j2"));
}

TEST_F(JobEventGroupTest, ADatabaseFailureEndsTheGroupAndKeepsTheEventsBeforeIt)
{
    raw->exec("CREATE TRIGGER refuse_doomed BEFORE INSERT ON jobs WHEN NEW.job_id='doomed' "
              "BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto results = apply_group({
        { "JOB_ACCEPTED", 1, R"({"jobId":"j1","status":"RUNNING"})" },
        { "JOB_PROGRESS", 2, R"({"jobId":"j1","itemId":"a","completedCount":1})" },
        { "JOB_ACCEPTED", 1, R"({"jobId":"doomed"})" },
        { "JOB_PROGRESS", 3, R"({"jobId":"j1","itemId":"b","completedCount":2})" },
    });
    ASSERT_EQ(results.size(), 3u); // nothing after the failure was tried
    EXPECT_TRUE(results[0] && *results[0]);
    EXPECT_TRUE(results[1] && *results[1]);
    ASSERT_FALSE(results[2]);
    EXPECT_TRUE(is_database_failure(results[2].error()));
    auto const j1 = loaded("j1");
    EXPECT_EQ(job_row("last_acked_seq"), (Row { "2" }));
    EXPECT_EQ(j1.completed_count, 1);
    ASSERT_EQ(j1.items.size(), 1u);
    EXPECT_EQ(**results[1], j1);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs WHERE job_id='doomed'"), 0);
}

TEST_F(JobEventGroupTest, AGroupOfMoreJobsThanTheCacheHoldsEndsWithEveryJobAsStored)
{
    // The cache is full of jobs that events wrote; a group then brings jobs it does not hold (new
    // ones, or ones it dropped) ahead of, between and after the ones it holds. Taking in a job the
    // cache did not hold pushes out its oldest entry, which may be a job of the same group.
    constexpr auto kHeld = tolvaren::store::details::JobCache::kCapacity;
    struct Case {
        std::string_view name;
        std::string_view order; // per event: 'n' a job the cache does not hold, 'c' the next held one
    };
    Case const cases[] = {
        { "one new job first", "ncccccccc" },
        { "three new jobs first", "nnncccccccc" },
        { "new and held jobs in turn", "ncncncncncncncnc" },
        { "held jobs first, new ones after", "ccccccccnnnn" },
        { "twice as many new jobs as the cache holds", "nnnnnnnnnnnnnnnncccccccc" },
    };
    int run = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const prefix = "r" + std::to_string(run++) + "-";
        for (std::size_t i = 0; i < kHeld; ++i)
            applied("JOB_ACCEPTED", 1,
                R"({"jobId":")" + prefix + "held" + std::to_string(i) + R"(","status":"RUNNING","totalCount":2})");
        std::vector<Event> group;
        std::size_t held = 0, fresh = 0;
        std::int64_t seq = 2;
        for (char const kind : row.order) {
            auto const job_id
                = prefix + (kind == 'c' ? "held" + std::to_string(held++) : "new" + std::to_string(fresh++));
            group.push_back({ "JOB_PROGRESS", seq++,
                R"({"jobId":")" + job_id + R"(","itemId":"i1","position":0,"status":"OK","completedCount":1})" });
            group.push_back({ "JOB_TERMINAL", seq++,
                R"({"jobId":")" + job_id + R"(","status":"COMPLETED","completedCount":2,"successCount":2})" });
        }
        auto results = apply_group(group);
        ASSERT_EQ(results.size(), group.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_TRUE(results[i] && *results[i]) << i << ": " << (results[i] ? "no record" : results[i].error().text);
            auto const job = loaded((*results[i])->job_id);
            EXPECT_EQ(**results[i], job) << i;
            EXPECT_EQ(job.status, "COMPLETED");
            EXPECT_EQ(job.completed_count, 2);
            ASSERT_EQ(job.items.size(), 1u);
            EXPECT_EQ(job.items[0].status, "OK");
        }
        // What the cache holds afterwards is what the file holds: the next event of each job builds
        // on it.
        for (std::size_t i = 0; i < held; ++i) {
            auto const job_id = prefix + "held" + std::to_string(i);
            auto const after = applied("JOB_PROGRESS", seq++,
                R"({"jobId":")" + job_id + R"(","itemId":"i2","position":1,"status":"OK","completedCount":2})");
            EXPECT_EQ(after, loaded(job_id));
            EXPECT_EQ(after.items.size(), 2u);
        }
    }
}

TEST_F(JobEventGroupTest, GroupsLeaveTheStoreAsTheSameEventsOneByOneDo)
{
    // Random streams over three jobs, then over twelve: every event type, an unknown one, progress without an item,
    // seqs that repeat, go back or are not above 0; applied one by one to a second store and, cut
    // into random groups, to this one. Both stores must end alike, each event refused alike, and each
    // group's results must be the jobs as a fresh load reads them.
    auto other_store = open_job_store(dir / "one-by-one.sqlite3");
    ASSERT_TRUE(other_store);
    RawDb other_raw(dir / "one-by-one.sqlite3");
    std::mt19937 random(20261216);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    char const* const types[] = { "JOB_ACCEPTED", "JOB_PROGRESS", "JOB_PROGRESS", "JOB_PROGRESS", "JOB_TERMINAL",
        "PACKAGE_READY", "JOB_QUEUE_EXPIRED", "JOB_SOMETHING" };
    // Three jobs the cache always holds, and twelve, more than it holds, so that groups also take in
    // jobs it has dropped.
    char const* const jobs[] = { "ja", "jb", "jc", "jd", "je", "jf", "jg", "jh", "ji", "jj", "jk", "jl" };
    static_assert(std::size(jobs) > tolvaren::store::details::JobCache::kCapacity);
    std::string const columns = "job_id,owner_scope,request_id,status,total_count,completed_count,success_count,"
                                "failed_count,cancelled_count,queue_state,package_id,package_file_name,"
                                "package_sha256,package_size_bytes,last_acked_seq";
    auto contents = [&](RawDb& db) {
        auto all = db.rows("SELECT " + columns + " FROM jobs ORDER BY job_id");
        auto items = db.rows("SELECT * FROM job_items ORDER BY job_id,item_id");
        all.insert(all.end(), items.begin(), items.end());
        return all;
    };
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        int const job_count = run < 30 ? 3 : static_cast<int>(std::size(jobs));
        std::vector<Event> events;
        int const event_count = run < 30 ? 40 : 120;
        int const longest_group = run < 30 ? 12 : 40;
        for (int i = 0; i < event_count; ++i) {
            std::string const job = jobs[pick(job_count)];
            std::string const type = types[pick(8)];
            std::int64_t const seq = run * 100 + pick(30) - (pick(10) == 0 ? run * 100 : 0);
            std::string payload = R"({"jobId":")" + job + R"(","completedCount":)" + std::to_string(pick(50));
            if (type == "JOB_PROGRESS" && pick(6) != 0)
                payload += R"(,"itemId":"i)" + std::to_string(pick(12)) + R"(","status":"S)" + std::to_string(pick(3))
                    + R"(","title":"t)" + std::to_string(pick(3)) + "\"";
            if (type != "JOB_PROGRESS")
                payload += R"(,"status":")" + std::string(pick(2) ? "RUNNING" : "QUEUED") + "\"";
            if (type == "PACKAGE_READY")
                payload
                    += R"(,"packageId":"p)" + std::to_string(pick(5)) + R"(","sizeBytes":)" + std::to_string(pick(9));
            events.push_back({ type, seq, payload + "}" });
        }
        std::vector<std::string> alone;
        for (auto const& event : events) {
            auto result
                = details::apply_job_event_by_steps(**other_store, kScopeA, event.type, event.seq, json(event.payload));
            alone.push_back(result ? "" : result.error().text);
        }
        std::vector<std::string> grouped;
        for (std::size_t start = 0; start < events.size();) {
            auto const size = std::min<std::size_t>(events.size() - start, 1 + pick(longest_group));
            std::vector<Event> group(events.begin() + static_cast<std::ptrdiff_t>(start),
                events.begin() + static_cast<std::ptrdiff_t>(start + size));
            auto results = apply_group(group);
            ASSERT_EQ(results.size(), group.size());
            for (auto const& result : results) {
                grouped.push_back(result ? "" : result.error().text);
                if (result && *result) {
                    auto job = load_job(*store, kScopeA, (*result)->job_id);
                    ASSERT_TRUE(job && *job);
                    EXPECT_EQ(**result, **job);
                }
            }
            start += size;
        }
        EXPECT_EQ(grouped, alone);
        EXPECT_EQ(contents(*raw), contents(other_raw));
    }
}

// Groups none of whose events can be refused (every type known, every progress event with its item):
// each job's row is written once, after its events, and each progress event writes only its item.
class JobEventAtOnceTest : public JobEventGroupTest {
protected:
    // Every column of both tables but the two timestamps (one by one, each event has its own time),
    // each with its SQL type (quote()), so that an integer written as text or a NULL as '' shows.
    static std::vector<Row> contents(RawDb& db)
    {
        auto all = db.rows("SELECT job_id,quote(owner_scope),quote(request_id),quote(client_job_id),quote(status),"
                           "quote(total_count),quote(completed_count),quote(success_count),quote(failed_count),"
                           "quote(cancelled_count),quote(queue_state),quote(queue_position),"
                           "quote(queue_deadline_at),quote(package_id),quote(package_file_name),"
                           "quote(package_sha256),quote(package_size_bytes),quote(downloaded_path),"
                           "quote(last_acked_seq) FROM jobs ORDER BY job_id");
        auto items = db.rows("SELECT job_id,item_id,quote(position),quote(title),quote(status),quote(error_code),"
                             "quote(error_message) FROM job_items ORDER BY job_id,item_id");
        all.insert(all.end(), items.begin(), items.end());
        return all;
    }
    // A second store beside this one, for the same events one by one.
    struct OneByOne {
        std::shared_ptr<JobStore> store;
        std::unique_ptr<RawDb> raw;
    };
    OneByOne second_store(std::string const& name)
    {
        auto opened = open_job_store(dir / name);
        if (!opened)
            ADD_FAILURE() << "cannot open " << name;
        return { opened ? std::move(*opened) : nullptr, std::make_unique<RawDb>(dir / name) };
    }
    // Each event alone, written step by step (not at once, as the group may be), up to and including
    // the first database failure; its refusal or "".
    static std::vector<std::string> apply_alone(JobStore& other, std::vector<Event> const& events)
    {
        std::vector<std::string> outcomes;
        for (auto const& event : events) {
            auto result = details::apply_job_event_by_steps(other, kScopeA, event.type, event.seq, json(event.payload));
            outcomes.push_back(result ? "" : result.error().text);
            if (!result && is_database_failure(result.error()))
                break;
        }
        return outcomes;
    }
    static std::vector<std::string> outcomes(std::vector<tolvaren::Result<StoredJob>> const& results)
    {
        std::vector<std::string> texts;
        for (auto const& result : results)
            texts.push_back(result ? "" : result.error().text);
        return texts;
    }
    // The results are the jobs as a fresh load reads them.
    void expect_results_as_loaded(std::vector<tolvaren::Result<StoredJob>> const& results)
    {
        for (auto const& result : results) {
            if (!result || !*result)
                continue;
            auto job = load_job(*store, kScopeA, (*result)->job_id);
            ASSERT_TRUE(job && *job);
            EXPECT_EQ(**result, **job);
        }
    }
};

TEST_F(JobEventAtOnceTest, EachJobRowIsWrittenOnceAGroup)
{
    applied("JOB_ACCEPTED", 1, R"({"jobId":"j1","status":"RUNNING","totalCount":12})");
    raw->exec("CREATE TABLE row_writes(job_id TEXT); CREATE TRIGGER count_row_writes AFTER UPDATE ON jobs "
              "BEGIN INSERT INTO row_writes VALUES(NEW.job_id); END");
    std::vector<Event> group;
    std::int64_t seq = 2;
    for (int i = 0; i < 10; ++i)
        group.push_back({ "JOB_PROGRESS", seq++,
            R"({"jobId":"j1","itemId":"i)" + std::to_string(i) + R"(","completedCount":)" + std::to_string(i + 1)
                + "}" });
    group.push_back({ "JOB_PROGRESS", seq++, R"({"jobId":"j2","itemId":"x","completedCount":1})" });
    group.push_back({ "PACKAGE_READY", seq++, R"({"jobId":"j1","packageId":"p"})" });
    group.push_back({ "JOB_TERMINAL", seq++, R"({"jobId":"j1","status":"COMPLETED","successCount":10})" });
    group.push_back({ "JOB_TERMINAL", seq++, R"({"jobId":"j2","status":"COMPLETED"})" });
    auto results = apply_group(group);
    EXPECT_EQ(outcomes(results), std::vector<std::string>(group.size()));
    EXPECT_EQ(raw->rows("SELECT job_id,COUNT(*) FROM row_writes GROUP BY job_id ORDER BY job_id"),
        (std::vector<Row> { { "j1", "1" }, { "j2", "1" } }));
    auto const j1 = loaded("j1");
    EXPECT_EQ(j1.status, "COMPLETED");
    EXPECT_EQ(j1.completed_count, 10);
    EXPECT_EQ(j1.success_count, 10);
    EXPECT_EQ(j1.package_id, "p");
    EXPECT_EQ(j1.items.size(), 10u);
    EXPECT_EQ(job_row("last_acked_seq"), (Row { std::to_string(seq - 2) }));
    expect_results_as_loaded(results);
}

TEST_F(JobEventAtOnceTest, AnEventAloneWritesItsJobRowOnce)
{
    // Every event type the store applies, alone, on a job the cache holds: one statement writes its
    // job row (counts, state or package together with the seq), and what it hands out is as stored.
    raw->exec("CREATE TABLE row_writes(job_id TEXT); CREATE TRIGGER count_row_writes AFTER UPDATE ON jobs "
              "BEGIN INSERT INTO row_writes VALUES(NEW.job_id); END");
    applied("JOB_ACCEPTED", 1, R"({"jobId":"j1","status":"RUNNING","totalCount":12})");
    std::vector<Event> const events = {
        { "JOB_PROGRESS", 2, R"({"jobId":"j1","itemId":"i1","position":3,"title":"t","completedCount":1})" },
        { "JOB_PROGRESS", 3, R"({"jobId":"j1","itemId":"i1","status":"OK","completedCount":2})" },
        { "JOB_PROGRESS", 4, R"({"jobId":"j1","itemId":"i2","completedCount":3})" },
        { "PACKAGE_READY", 5, R"({"jobId":"j1","packageId":"p","sizeBytes":9})" },
        { "JOB_TERMINAL", 6, R"({"jobId":"j1","status":"COMPLETED","successCount":2})" },
        { "JOB_PROGRESS", 6, R"({"jobId":"j1","itemId":"i3","completedCount":9})" }, // seen: no write
    };
    std::int64_t writes = 1; // the accepted event's
    for (auto const& event : events) {
        SCOPED_TRACE(event.payload);
        auto results = apply_group({ event });
        EXPECT_EQ(outcomes(results), std::vector<std::string>(1));
        expect_results_as_loaded(results);
        if (event.seq != 6 || event.type != "JOB_PROGRESS")
            ++writes;
        EXPECT_EQ(raw->rows("SELECT COUNT(*) FROM row_writes"), (std::vector<Row> { { std::to_string(writes) } }));
    }
    EXPECT_EQ(job_row("status,completed_count,success_count,package_id,last_acked_seq"),
        (Row { "COMPLETED", "3", "2", "p", "6" }));
    EXPECT_EQ(item_row("i1"), (Row { "3", {}, "OK", {}, {} }));
}

TEST_F(JobEventAtOnceTest, RandomGroupsLeaveEveryColumnAsTheSameEventsOneByOne)
{
    // Streams over four jobs of every event type the store applies (none it refuses), over rows that
    // a detail stores again before each stream: queued with queue values (in upper and in lower case),
    // with a package, and one under another owner scope. Statuses QUEUED, "queued" and none; counts
    // present or not; items repeating with and without a position or a title; now and then a seq
    // seen before.
    auto other = second_store("one-by-one.sqlite3");
    ASSERT_TRUE(other.store);
    auto both_save = [&](std::string_view owner, std::string const& detail) {
        save(owner, detail);
        ASSERT_TRUE(save_job_detail(*other.store, owner, json(detail)));
    };
    std::mt19937 random(20261217);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    char const* const types[] = { "JOB_ACCEPTED", "JOB_PROGRESS", "JOB_PROGRESS", "JOB_PROGRESS", "JOB_TERMINAL",
        "PACKAGE_READY", "JOB_QUEUE_EXPIRED", "JOB_QUEUE_CANCELLED" };
    char const* const statuses[] = { R"("status":"QUEUED",)", R"("status":"queued",)", R"("status":"RUNNING",)", "" };
    char const* const jobs[] = { "ja", "jb", "jc", "jd" };
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        // Above every seq of the stream before, below this one's.
        auto const base = (run + 1) * 1000;
        auto const seq = std::to_string(base - 500);
        both_save(kScopeA,
            R"({"job":{"jobId":"ja","requestId":"ra","status":"QUEUED","totalCount":4,"queueState":"W",)"
            R"("queuePosition":3,"queueDeadlineAt":"d","eventSeq":)"
                + seq + "}}");
        both_save(kScopeA,
            R"({"job":{"jobId":"jb","requestId":"rb","status":"queued","queueState":"V","queuePosition":1,)"
            R"("eventSeq":)"
                + seq
                + R"(},"packageInfo":{"packageId":"old","sizeBytes":5},)"
                  R"("items":[{"itemId":"i1","position":7,"title":"t","status":"PENDING"}]})");
        if (run % 10 == 0)
            both_save(kScopeB, R"({"job":{"jobId":"jc","requestId":"rc","status":"QUEUED","queueState":"W"}})");
        std::vector<Event> events;
        std::int64_t next_seq = base;
        for (int i = 0; i < 60; ++i) {
            std::string const type = types[pick(8)];
            std::string payload = R"({"jobId":")" + std::string(jobs[pick(4)]) + "\"," + statuses[pick(4)];
            if (pick(2))
                payload += R"("completedCount":)" + std::to_string(pick(50)) + ",";
            if (pick(3) == 0)
                payload += R"("totalCount":)" + std::to_string(pick(50)) + ",";
            if (type == "JOB_PROGRESS") {
                payload += R"("itemId":"i)" + std::to_string(pick(6)) + "\",";
                if (pick(2))
                    payload += R"("position":)" + std::to_string(pick(4)) + ",";
                if (pick(2))
                    payload += R"("title":"t)" + std::to_string(pick(3)) + "\",";
            }
            if (type == "PACKAGE_READY" && pick(2))
                payload += R"("packageId":"p)" + std::to_string(pick(5)) + R"(","sizeBytes":)" + std::to_string(pick(9))
                    + ",";
            payload += R"("failedCount":)" + std::to_string(pick(3)) + "}";
            // Mostly the next seq, as a service sends them; now and then one seen before.
            events.push_back({ type, pick(6) == 0 ? next_seq - 1 - pick(8) : next_seq++, payload });
        }
        // Group by group: what a group leaves is compared before later events can cover it up.
        for (std::size_t start = 0; start < events.size();) {
            auto const size = std::min<std::size_t>(events.size() - start, 1 + pick(30));
            std::vector<Event> const group(events.begin() + static_cast<std::ptrdiff_t>(start),
                events.begin() + static_cast<std::ptrdiff_t>(start + size));
            auto const alone = apply_alone(*other.store, group);
            auto results = apply_group(group);
            EXPECT_EQ(outcomes(results), alone);
            expect_results_as_loaded(results);
            ASSERT_EQ(contents(*raw), contents(*other.raw)) << "after the events from " << start;
            start += size;
        }
    }
}

TEST_F(JobEventAtOnceTest, ADatabaseFailureInTheMiddleEndsTheGroupThereAsOneByOne)
{
    // Each case's trigger fails one event of a group that is written at once: at its item (while the
    // group is written), or at its job row, which the group writes only after its last event. Either
    // way the group ends at that event and the events before it stay, as one by one.
    struct Case {
        char const* name;
        char const* trigger;
        std::size_t failing; // the index of the event that fails
    };
    Case const cases[] = {
        { "the item of a progress event", "BEFORE INSERT ON job_items WHEN NEW.item_id='bad'", 3 },
        { "the job row of a completing event", "BEFORE UPDATE OF status ON jobs WHEN NEW.status='COMPLETED'", 5 },
        { "the row of a new job", "BEFORE INSERT ON jobs WHEN NEW.job_id='doomed'", 2 },
    };
    std::vector<Event> const events = {
        { "JOB_ACCEPTED", 1, R"({"jobId":"j1","status":"RUNNING","totalCount":3})" },
        { "JOB_PROGRESS", 2, R"({"jobId":"j1","itemId":"a","completedCount":1})" },
        { "JOB_ACCEPTED", 3, R"({"jobId":"doomed"})" },
        { "JOB_PROGRESS", 4, R"({"jobId":"j1","itemId":"bad","completedCount":2})" },
        { "JOB_PROGRESS", 5, R"({"jobId":"j1","itemId":"c","completedCount":3})" },
        { "JOB_TERMINAL", 6, R"({"jobId":"j1","status":"COMPLETED"})" },
        { "JOB_PROGRESS", 7, R"({"jobId":"j1","itemId":"d","completedCount":4})" },
    };
    int run = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto other = second_store("alone-" + std::to_string(run) + ".sqlite3");
        ASSERT_TRUE(other.store);
        raw->exec("DELETE FROM job_items; DELETE FROM jobs; DROP TRIGGER IF EXISTS refuse");
        auto const trigger
            = std::string("CREATE TRIGGER refuse ") + row.trigger + " BEGIN SELECT RAISE(ABORT,'no'); END";
        raw->exec(trigger);
        other.raw->exec(trigger);
        auto const alone = apply_alone(*other.store, events);
        ASSERT_EQ(alone.size(), row.failing + 1);
        auto results = apply_group(events);
        ASSERT_EQ(results.size(), row.failing + 1);
        EXPECT_EQ(outcomes(results), alone);
        ASSERT_FALSE(results.back());
        EXPECT_TRUE(is_database_failure(results.back().error()));
        results.pop_back();
        expect_results_as_loaded(results);
        EXPECT_EQ(contents(*raw), contents(*other.raw));
        ++run;
    }
}
