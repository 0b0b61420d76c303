// Saving job details: the detail overwrites the job's fields, keeps what the Part names, and a
// failure anywhere leaves the database as it was.
#include "store_fixture.h"

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

using Row = std::vector<std::optional<std::string>>;

// Test fixture whose two helpers read the file through the raw connection, so expectations check
// the stored columns rather than the store's own answer; in a Row, std::nullopt stands for a NULL
// column.
class JobDetailTest : public StoreTest {
protected:
    // Returns the first row of the chosen columns for the job, or an empty Row when no such job
    // row exists, so a comparison against a filled Row fails instead of reading past the end.
    Row job_row(std::string const& columns, std::string const& job_id = "j1")
    {
        auto rows = raw->rows("SELECT " + columns + " FROM jobs WHERE job_id='" + job_id + "'");
        return rows.empty() ? Row {} : rows.front();
    }
    // Reads the five columns a detail writes for an item, in the fixed order every Row literal
    // below follows: position, title, status, error_code, error_message; empty when the item is
    // absent.
    Row item_row(std::string const& item_id, std::string const& job_id = "j1")
    {
        auto rows = raw->rows("SELECT position,title,status,error_code,error_message FROM job_items WHERE job_id='"
            + job_id + "' AND item_id='" + item_id + "'");
        return rows.empty() ? Row {} : rows.front();
    }
};

// A detail carrying only jobId: the request id falls back to the job id, status to UNKNOWN, every
// count to zero and the optional members stay empty.
TEST_F(JobDetailTest, AJobWithOnlyItsIdGetsTheDefaults)
{
    auto const saved = save(kScopeA, R"({"job":{"jobId":"j1"}})");
    EXPECT_EQ(saved.job_id, "j1");
    EXPECT_EQ(saved.request_id, "j1");
    EXPECT_EQ(saved.client_job_id, std::nullopt);
    EXPECT_EQ(saved.status, "UNKNOWN");
    EXPECT_EQ(
        saved.total_count + saved.completed_count + saved.success_count + saved.failed_count + saved.cancelled_count,
        0);
    EXPECT_EQ(saved.queue_state, std::nullopt);
    EXPECT_EQ(saved.queue_position, std::nullopt);
    EXPECT_EQ(saved.queue_deadline_at, std::nullopt);
    EXPECT_TRUE(saved.items.empty());
    // Two clock readings, the creation time first; the texts compare in time order.
    EXPECT_LE(saved.created_at, saved.updated_at);
    // The generated time text ends with an explicit zero UTC offset.
    EXPECT_EQ(saved.created_at.substr(saved.created_at.size() - 6), "+00:00");
    // The row records the scope that saved it, and with no eventSeq the acknowledged seq starts at
    // 0.
    EXPECT_EQ(job_row("owner_scope,last_acked_seq"), (Row { kScopeA, "0" }));
}

// Integer members take only JSON integers that fit a signed 64-bit value: 3.0, "3", null, 1e3 and
// 9223372036854775808 (one past the largest) all store the default 0, while -2 is kept. A
// requestId that is not text falls back to the job id, and a queueState that is not text or a
// queuePosition that is not an integer stores NULL.
TEST_F(JobDetailTest, MembersAreReadByThePayloadRules)
{
    struct Case {
        char const* job_members; // inside "job", after "jobId":"j1"
        char const* columns;
        Row expected;
    };
    Case const cases[] = {
        { R"("requestId":"")", "request_id", { "" } }, // empty is a text; no fallback to the job id
        { R"("requestId":7)", "request_id", { "j1" } },
        { R"("totalCount":3.0)", "total_count", { "0" } },
        { R"("totalCount":"3")", "total_count", { "0" } },
        { R"("totalCount":null)", "total_count", { "0" } },
        { R"("totalCount":1e3)", "total_count", { "0" } },
        { R"("totalCount":-0)", "total_count", { "0" } },
        { R"("totalCount":-2)", "total_count", { "-2" } },
        { R"("totalCount":9223372036854775808)", "total_count", { "0" } },
        { R"("status":"","cancelledCount":4)", "status,cancelled_count", { "", "4" } },
        { R"("status":null)", "status", { "UNKNOWN" } },
        { R"("queueState":"WAITING","queuePosition":3,"queueDeadlineAt":"d")",
            "queue_state,queue_position,queue_deadline_at", { "WAITING", "3", "d" } },
        { R"("queuePosition":3.5,"queueState":1)", "queue_state,queue_position", { std::nullopt, std::nullopt } },
        { R"("clientJobId":"")", "client_job_id", { "" } },
        { R"("createdAt":"")", "created_at", { "" } }, // any text is a creation time
        { R"("createdAt":"2020-01-01T00:00:00+00:00")", "created_at", { "2020-01-01T00:00:00+00:00" } },
        { R"("eventSeq":0)", "last_acked_seq", { "0" } },
        { R"("eventSeq":-3)", "last_acked_seq", { "-3" } }, // stored unchanged on a new row
        { R"("eventSeq":12)", "last_acked_seq", { "12" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.job_members);
        // Emptying the table first makes every case take the new-row path, which is what the
        // eventSeq -3 case relies on.
        raw->exec("DELETE FROM jobs");
        save(kScopeA, std::string(R"({"job":{"jobId":"j1",)") + row.job_members + "}}");
        EXPECT_EQ(job_row(row.columns), row.expected);
    }
}

// The first save under scope B fills every member and a downloaded path is set. The second save
// under scope A carries the same eventSeq 7, so it counts as having seen every event and replaces
// the detail's fields.
TEST_F(JobDetailTest, AnExistingRowTakesTheDetailAndKeepsWhatTheDetailDoesNotOwn)
{
    save(kScopeB,
        R"({"job":{"jobId":"j1","requestId":"r1","clientJobId":"c1","status":"QUEUED","totalCount":5,)"
        R"("queueState":"WAITING","queuePosition":2,"queueDeadlineAt":"d","createdAt":"created","eventSeq":7},)"
        R"("packageInfo":{"packageId":"p","fileName":"f.tolv","sha256":"ab","sizeBytes":10}})");
    ASSERT_TRUE(set_downloaded_path(*store, kScopeB, "j1", "/saved.tolv"));

    // Moves to scope-a; clears the optional members it lacks; keeps created_at, package and path.
    // (It has seen every event the row has: an older detail adds only what the row lacks, below.)
    auto const saved = save(kScopeA,
        R"({"job":{"jobId":"j1","requestId":"r2","status":"RUNNING",)"
        R"("createdAt":"ignored","eventSeq":7}})");
    // Owner, request id and status come from the second detail, and its absent members are
    // cleared: client_job_id and the queue columns become NULL and total_count returns to 0.
    // created_at, the four package columns (no packageInfo this time), downloaded_path and the seq
    // 7 survive.
    EXPECT_EQ(job_row("owner_scope,request_id,client_job_id,status,total_count,queue_state,queue_position,"
                      "queue_deadline_at,created_at,package_id,package_file_name,package_sha256,"
                      "package_size_bytes,downloaded_path,last_acked_seq"),
        (Row { kScopeA, "r2", std::nullopt, "RUNNING", "0", std::nullopt, std::nullopt, std::nullopt, "created", "p",
            "f.tolv", "ab", "10", "/saved.tolv", "7" }));
    EXPECT_EQ(saved.downloaded_path, "/saved.tolv");
    // Loading under the old scope yields an empty job, so the save moved the row to scope A rather
    // than adding a second one.
    EXPECT_FALSE(load_job(*store, kScopeB, "j1").value());

    // A higher event number raises the acknowledged one.
    save(kScopeA, R"({"job":{"jobId":"j1","requestId":"r2","eventSeq":9}})");
    EXPECT_EQ(job_row("last_acked_seq"), (Row { "9" }));
}

// The first save fills all four package columns. In the second, a packageInfo that is missing,
// null or not an object leaves all four alone; any object replaces all four, with absent or
// wrongly typed members (sizeBytes as "10") becoming NULL.
TEST_F(JobDetailTest, PackageInformationReplacesAllFourColumnsOrNone)
{
    struct Case {
        char const* name;
        char const* package_member; // appended to the detail; empty: none
        Row expected; // package_id, package_file_name, package_sha256, package_size_bytes
    };
    Row const kept { "p", "f.tolv", "ab", "10" };
    Case const cases[] = {
        { "missing", "", kept },
        { "null", R"(,"packageInfo":null)", kept },
        { "not an object", R"(,"packageInfo":[{"packageId":"x"}])", kept },
        { "empty object", R"(,"packageInfo":{})", { std::nullopt, std::nullopt, std::nullopt, std::nullopt } },
        { "partial", R"(,"packageInfo":{"packageId":"q","sizeBytes":"10"})",
            { "q", std::nullopt, std::nullopt, std::nullopt } },
        { "complete", R"(,"packageInfo":{"packageId":"q","fileName":"g","sha256":"cd","sizeBytes":-1})",
            { "q", "g", "cd", "-1" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        raw->exec("DELETE FROM jobs");
        save(kScopeA,
            R"({"job":{"jobId":"j1"},"packageInfo":{"packageId":"p","fileName":"f.tolv","sha256":"ab",)"
            R"("sizeBytes":10}})");
        ASSERT_TRUE(set_downloaded_path(*store, kScopeA, "j1", "/kept.tolv"));
        save(kScopeA, std::string(R"({"job":{"jobId":"j1"})") + row.package_member + "}");
        EXPECT_EQ(job_row("package_id,package_file_name,package_sha256,package_size_bytes"), row.expected);
        // downloaded_path is not part of a detail and survives every case.
        EXPECT_EQ(job_row("downloaded_path"), (Row { "/kept.tolv" }));
    }
}

TEST_F(JobDetailTest, ItemsAreUpsertedPositionsReplacedAndNothingDeleted)
{
    save(kScopeA,
        R"({"job":{"jobId":"j1"},"items":[)"
        R"({"itemId":"a","position":0,"title":"A","status":"SUCCESS","errorCode":"E","errorMessage":"M"},)"
        R"({"itemId":"b","position":1,"title":"B","status":"PENDING"}]})");

    // Absent, empty, non-array and null items lists all leave both stored items exactly as they
    // were.
    for (auto const* no_items : { "", R"(,"items":[])", R"(,"items":{"itemId":"a"})", R"(,"items":null)" }) {
        SCOPED_TRACE(no_items);
        save(kScopeA, std::string(R"({"job":{"jobId":"j1"})") + no_items + "}");
        EXPECT_EQ(item_row("a"), (Row { "0", "A", "SUCCESS", "E", "M" }));
        EXPECT_EQ(item_row("b"), (Row { "1", "B", "PENDING", std::nullopt, std::nullopt }));
    }

    // "a" comes back without position, title or error: all cleared, status defaulted; "b" stays.
    auto const saved = save(kScopeA, R"({"job":{"jobId":"j1"},"items":[{"itemId":"a"},{"itemId":"c","position":0}]})");
    // An item named in a detail is rewritten as a whole: missing position, title and error members
    // become NULL and status falls back to UNKNOWN.
    EXPECT_EQ(item_row("a"), (Row { std::nullopt, std::nullopt, "UNKNOWN", std::nullopt, std::nullopt }));
    // Items a detail does not mention are never deleted.
    EXPECT_EQ(item_row("b"), (Row { "1", "B", "PENDING", std::nullopt, std::nullopt }));
    // The returned job lists items by position, with items lacking a position after the others: c
    // at 0, b at 1, then a with none.
    ASSERT_EQ(saved.items.size(), 3u);
    EXPECT_EQ(saved.items[0].item_id, "c");
    EXPECT_EQ(saved.items[1].item_id, "b");
    EXPECT_EQ(saved.items[2].item_id, "a");
}

// Shape checks run before any write. A body that is not an object, or that has no "job" key (the
// lookup is case-sensitive, so "Job" fails), gets the first message. A "job" that is not an object
// or lacks a non-empty text jobId gets the second.
TEST_F(JobDetailTest, UnusableDetailsAreRefusedBeforeTheStoreIsTouched)
{
    struct Case {
        char const* detail;
        char const* message;
    };
    Case const cases[] = {
        { R"([])", "任务详情无效" },
        { R"("job")", "任务详情无效" },
        { R"({"items":[]})", "任务详情无效" },
        { R"({"Job":{"jobId":"j1"}})", "任务详情无效" },
        { R"({"job":5})", "任务数据缺少 jobId" },
        { R"({"job":null})", "任务数据缺少 jobId" },
        { R"({"job":{}})", "任务数据缺少 jobId" },
        { R"({"job":{"jobId":""}})", "任务数据缺少 jobId" },
        { R"({"job":{"jobId":12}})", "任务数据缺少 jobId" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.detail);
        auto saved = save_job_detail(*store, kScopeA, json(row.detail));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, row.message);
    }
    // No case created a row.
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(JobDetailTest, AFailureInsideTheTransactionLeavesNothingOfTheDetail)
{
    // Saving "old" first makes "taken" a request id already used in scope A, for the two conflict
    // cases below.
    save(kScopeA, R"({"job":{"jobId":"old","requestId":"taken"}})");
    save(kScopeA, R"({"job":{"jobId":"j1","status":"RUNNING","totalCount":1},"items":[{"itemId":"x","title":"X"}]})");
    // dump() snapshots the whole database, so each refused save can be compared against it in
    // full.
    auto const before = dump();

    struct Case {
        char const* name;
        char const* detail;
        char const* message;
    };
    // In the first case the first item would have retitled x before the second item fails. An
    // unchanged dump therefore shows the earlier writes were undone, not merely skipped.
    Case const cases[] = {
        { "second of three items without itemId, existing job",
            R"({"job":{"jobId":"j1","status":"DONE","totalCount":3},)"
            R"("items":[{"itemId":"x","title":"changed"},{"title":"no id"},{"itemId":"z"}]})",
            "任务数据缺少 itemId" },
        { "second item without itemId, new job",
            R"({"job":{"jobId":"j2"},"items":[{"itemId":"a"},{"itemId":""},{"itemId":"c"}]})", "任务数据缺少 itemId" },
        { "an item that is not an object", R"({"job":{"jobId":"j3"},"items":["a"]})", "任务数据缺少 itemId" },
        { "request id of another job of the same account", R"({"job":{"jobId":"j4","requestId":"taken"}})", kDbError },
        { "existing job taking another job's request id", R"({"job":{"jobId":"j1","requestId":"taken"}})", kDbError },
    };
    // The two conflict cases fail in the database itself with the generic database message,
    // whether the job is new or already stored.
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto saved = save_job_detail(*store, kScopeA, json(row.detail));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, row.message);
        EXPECT_EQ(dump(), before);
        // After each refusal the connection must be outside any transaction, so the next save can
        // begin its own.
        EXPECT_FALSE(store->connection->in_transaction());
    }

    // The same request id under another account is no conflict.
    EXPECT_EQ(save(kScopeB, R"({"job":{"jobId":"j5","requestId":"taken"}})").request_id, "taken");
}

TEST_F(JobDetailTest, ADatabaseFailureAfterTheItemsRollsBackJobAndItems)
{
    // The package update is the last write of a save; refusing it proves the earlier ones go too.
    raw->exec("CREATE TRIGGER refuse_package BEFORE UPDATE OF package_id ON jobs "
              "BEGIN SELECT RAISE(ABORT,'refused'); END");
    // The packageInfo member is needed here so the save reaches the package update the trigger
    // refuses; the job row and item "a" have already been written by then.
    auto saved = save_job_detail(
        *store, kScopeA, json(R"({"job":{"jobId":"j1"},"items":[{"itemId":"a"}],"packageInfo":{"packageId":"p"}})"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, kDbError);
    // Zero rows in both tables shows the job insert and the item insert were rolled back together
    // with the refused update.
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM job_items"), 0);
}

TEST_F(JobDetailTest, AnotherWriterHoldingTheFileFailsTheSaveWithTheDatabaseMessage)
{
    // A second client on the same file holds the write lock beyond the busy timeout's reach: the
    // shortened timeout here keeps the test quick.
    sqlite3_busy_timeout(store->connection->get(), 50);
    // BEGIN IMMEDIATE on the raw connection takes the write lock, so the store's save waits out
    // its 50 ms busy timeout and fails.
    raw->exec("BEGIN IMMEDIATE");
    auto saved = save_job_detail(*store, kScopeA, json(R"({"job":{"jobId":"j1"}})"));
    // Rolling back frees the lock before the assertions, so the final save can show the store's
    // connection is usable again.
    raw->exec("ROLLBACK");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, kDbError);
    EXPECT_FALSE(store->connection->in_transaction());
    EXPECT_EQ(save(kScopeA, R"({"job":{"jobId":"j1"}})").job_id, "j1");
}

} // namespace

namespace {

// Three events leave the row at last_acked_seq 3, with status RUNNING, completed_count 1, package
// p and item i1 at position 0. A detail with no eventSeq, 0 or 2 counts as older: the row keeps
// what the events wrote and takes only the owner, the request and client ids, and item i2, which
// is new. With eventSeq 3 or 8 the detail replaces status, counts, package (through the empty
// packageInfo object) and i1, and 8 raises the acknowledged seq.
TEST_F(JobDetailTest, ADetailOlderThanTheAppliedEventsKeepsWhatTheEventsWrote)
{
    struct Case {
        char const* name;
        char const* event_seq; // the detail's "eventSeq" member, if any; the row has applied 1 to 3
        char const* owner;
        Row job; // owner_scope,request_id,client_job_id,status,completed_count,package_id,last_acked_seq
        Row first_item; // i1: position,title,status,error_code,error_message
    };
    Row const events_item { "0", "T", "SUCCEEDED", std::nullopt, std::nullopt };
    Row const detail_item { "5", std::nullopt, "PENDING", std::nullopt, std::nullopt };
    Case const cases[] = {
        { "without eventSeq", "", kScopeA, { kScopeA, "r-real", "c1", "RUNNING", "1", "p", "3" }, events_item },
        { "eventSeq 0", R"(,"eventSeq":0)", kScopeA, { kScopeA, "r-real", "c1", "RUNNING", "1", "p", "3" },
            events_item },
        { "eventSeq 2, another Key of the account", R"(,"eventSeq":2)", kScopeB,
            { kScopeB, "r-real", "c1", "RUNNING", "1", "p", "3" }, events_item },
        // Having seen every applied event (or more), a detail is the newest view and replaces them.
        { "eventSeq 3", R"(,"eventSeq":3)", kScopeA, { kScopeA, "r-real", "c1", "QUEUED", "0", std::nullopt, "3" },
            detail_item },
        { "eventSeq 8", R"(,"eventSeq":8)", kScopeA, { kScopeA, "r-real", "c1", "QUEUED", "0", std::nullopt, "8" },
            detail_item },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        raw->exec("DELETE FROM job_items; DELETE FROM jobs");
        for (auto const& [type, seq, payload] :
            {
                std::tuple { "JOB_ACCEPTED", 1, R"({"jobId":"j1","status":"RUNNING","totalCount":3})" },
                std::tuple { "JOB_PROGRESS", 2,
                    R"({"jobId":"j1","itemId":"i1","position":0,"status":"SUCCEEDED","title":"T","completedCount":1})" },
                std::tuple { "PACKAGE_READY", 3, R"({"jobId":"j1","packageId":"p"})" },
            })
            ASSERT_TRUE(apply_job_event(*store, kScopeA, type, seq, json(payload)));
        auto const saved = save(row.owner,
            std::string(R"({"job":{"jobId":"j1","requestId":"r-real","clientJobId":"c1","status":"QUEUED",)")
                + R"("totalCount":3,"queueState":"W","queuePosition":4)" + row.event_seq
                + R"(},"items":[{"itemId":"i1","position":5,"status":"PENDING"},)"
                + R"({"itemId":"i2","position":1,"status":"PENDING","title":"new"}],"packageInfo":{}})");
        EXPECT_EQ(
            job_row("owner_scope,request_id,client_job_id,status,completed_count,package_id,last_acked_seq"), row.job);
        EXPECT_EQ(item_row("i1"), row.first_item);
        // An item the row has never seen is added either way.
        EXPECT_EQ(item_row("i2"), (Row { "1", "new", "PENDING", std::nullopt, std::nullopt }));
        // row.job[3] is the status column, so the returned job matches the stored status in both
        // kinds of case.
        EXPECT_EQ(saved.status, row.job[3]);
        auto loaded = load_job(*store, row.owner, "j1");
        ASSERT_TRUE(loaded && *loaded);
        // Whichever fields the detail won, the returned job equals a fresh load of the row.
        EXPECT_EQ(saved, **loaded); // the answer is the row as stored
    }
}

TEST_F(JobDetailTest, AnOlderDetailWithABrokenItemStillChangesNothing)
{
    // One event at seq 4 gives the row an acknowledged seq above the detail's 1, so the detail
    // below is older.
    ASSERT_TRUE(apply_job_event(*store, kScopeA, "JOB_ACCEPTED", 4, json(R"({"jobId":"j1","status":"RUNNING"})")));
    auto const before = dump();
    // Although an older detail would change little, its second item without itemId still refuses
    // the whole save: the owner change to scope B and the first item's write are both absent from
    // the dump.
    auto saved = save_job_detail(*store, kScopeB,
        json(R"({"job":{"jobId":"j1","requestId":"r","eventSeq":1},"items":[{"itemId":"i1"},{"status":"X"}]})"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "任务数据缺少 itemId");
    EXPECT_EQ(dump(), before);
}

} // namespace
