// Recording accepted submissions.
#include "store_fixture.h"

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

using Row = std::vector<std::optional<std::string>>;

class SubmissionTest : public StoreTest {
protected:
    // Every argument after item_ids has a default, so each test overrides only what it varies. The
    // default job id "j1" is the one job_row and items query.
    tolvaren::Result<JobRecord> record(std::string_view payload, std::vector<std::string> const& item_ids,
        std::optional<std::string> client_job_id = "client-1", std::string_view request_id = "request-1",
        std::string_view owner = kScopeA, std::string_view job_id = "j1")
    {
        return record_submitted_job(*store, owner, job_id, request_id, client_job_id, json(payload), item_ids);
    }
    Row job_row(std::string const& columns)
    {
        // A missing j1 row gives an empty Row, so the comparison fails instead of indexing past
        // the end.
        auto rows = raw->rows("SELECT " + columns + " FROM jobs WHERE job_id='j1'");
        return rows.empty() ? Row {} : rows.front();
    }
    std::vector<Row> items()
    {
        return raw->rows("SELECT item_id,position,status,title FROM job_items WHERE job_id='j1' ORDER BY position");
    }
};

// Only nullopt is refused; an empty string passes through unchanged.
TEST(RequireSubmitJobId, OnlyAnAbsentJobIdIsRefused)
{
    EXPECT_EQ(require_submit_job_id("j1").value(), "j1");
    EXPECT_EQ(require_submit_job_id("").value(), "");
    EXPECT_EQ(require_submit_job_id(std::nullopt).error().text, "任务提交响应无效");
}

TEST_F(SubmissionTest, ItemsArePendingInSubmittedOrder)
{
    // The payload has no totalCount, so the total comes from the three ids. Items keep their
    // submitted order as positions 0, 1, 2, with PENDING status and a NULL title.
    auto job = record(R"({"jobId":"j1"})", { "333333", "111111", "222222" });
    ASSERT_TRUE(job) << job.error().text;
    EXPECT_EQ(job->status, "ACCEPTED");
    EXPECT_EQ(job->total_count, 3);
    EXPECT_EQ(job->request_id, "request-1");
    EXPECT_EQ(job->client_job_id, "client-1");
    // A freshly recorded job has identical creation and update times.
    EXPECT_EQ(job->created_at, job->updated_at);
    EXPECT_EQ(items(),
        (std::vector<Row> { { "333333", "0", "PENDING", std::nullopt }, { "111111", "1", "PENDING", std::nullopt },
            { "222222", "2", "PENDING", std::nullopt } }));
    ASSERT_EQ(job->items.size(), 3u);
    EXPECT_EQ(job->items[0].item_id, "333333");
    // A new row belongs to the caller's scope, with cancelled_count and last_acked_seq both at 0.
    EXPECT_EQ(job_row("owner_scope,cancelled_count,last_acked_seq"), (Row { kScopeA, "0", "0" }));
}

TEST_F(SubmissionTest, PayloadMembersFollowThePayloadRules)
{
    struct Case {
        char const* payload;
        Row expected; // status, total, completed, success, failed
    };
    // totalCount is used only when it is an integer, so 2.0 and "2" both fall back to the id count
    // of 3. A negative failedCount is kept. A payload that is not an object leaves every default
    // in place.
    Case const cases[] = {
        { R"({})", { "ACCEPTED", "3", "0", "0", "0" } },
        { R"({"totalCount":2.0})", { "ACCEPTED", "3", "0", "0", "0" } },
        { R"({"totalCount":2})", { "ACCEPTED", "2", "0", "0", "0" } },
        { R"({"totalCount":"2"})", { "ACCEPTED", "3", "0", "0", "0" } },
        { R"({"status":"QUEUED","completedCount":1,"successCount":1,"failedCount":-1,"cancelledCount":9})",
            { "QUEUED", "3", "1", "1", "-1" } },
        { R"("not an object")", { "ACCEPTED", "3", "0", "0", "0" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.payload);
        // Each case starts with no j1 row, so every record call inserts afresh.
        raw->exec("DELETE FROM jobs");
        ASSERT_TRUE(record(row.payload, { "111111", "222222", "333333" }));
        EXPECT_EQ(job_row("status,total_count,completed_count,success_count,failed_count"), row.expected);
        EXPECT_EQ(job_row("cancelled_count"), (Row { "0" })); // never read from the answer
    }
}

TEST_F(SubmissionTest, AnEventThatCameFirstKeepsWhatTheAnswerDoesNotOwn)
{
    // The event detail creates j1 first with eventSeq 4. The progress event at sequence 5 then
    // adds item 222222 at position 7 with a title.
    save(kScopeA,
        R"({"job":{"jobId":"j1","createdAt":"event-time","cancelledCount":2,"queueState":"W",)"
        R"("queuePosition":1,"queueDeadlineAt":"d","eventSeq":4}})");
    auto applied = apply_job_event(*store, kScopeA, "JOB_PROGRESS", 5,
        json(R"({"jobId":"j1","itemId":"222222","status":"SUCCESS","title":"T","position":7})"));
    ASSERT_TRUE(applied);

    auto job = record(R"({"status":"RUNNING","totalCount":2,"successCount":1})", { "111111", "222222" });
    ASSERT_TRUE(job) << job.error().text;
    // The answer owns the request and client ids, status and counts. Creation time,
    // cancelled_count, the queue fields and last_acked_seq 5 come from the events and survive.
    EXPECT_EQ(job_row("request_id,client_job_id,status,total_count,success_count,created_at,cancelled_count,"
                      "queue_state,queue_position,queue_deadline_at,last_acked_seq"),
        (Row { "request-1", "client-1", "RUNNING", "2", "1", "event-time", "2", "W", "1", "d", "5" }));
    // Item 111111 is new, so it is PENDING at its submitted position 0. Item 222222 keeps the
    // event's position 7, status and title instead of position 1.
    EXPECT_EQ(
        items(), (std::vector<Row> { { "111111", "0", "PENDING", std::nullopt }, { "222222", "7", "SUCCESS", "T" } }));
}

TEST_F(SubmissionTest, WithoutAClientJobIdTheStoredOneStays)
{
    ASSERT_TRUE(record(R"({})", { "111111" }, "client-1"));
    // A nullopt client id leaves the stored "client-1" in place. Only a fresh row gets NULL.
    ASSERT_TRUE(record(R"({})", { "111111" }, std::nullopt));
    EXPECT_EQ(job_row("client_job_id"), (Row { "client-1" }));
    raw->exec("DELETE FROM jobs");
    ASSERT_TRUE(record(R"({})", { "111111" }, std::nullopt));
    EXPECT_EQ(job_row("client_job_id"), (Row { std::nullopt }));
}

TEST_F(SubmissionTest, NoItemIdsWriteTheJobRowOnly)
{
    // With no ids, the total is 0 and no job_items rows are written.
    auto job = record(R"({})", {});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->total_count, 0);
    EXPECT_TRUE(items().empty());
}

TEST_F(SubmissionTest, AJobOfAnotherAccountMovesToTheCaller)
{
    // The row saved under scope-b is taken over by scope-a with the caller's request id. Loading
    // it as scope-b then finds nothing.
    save(kScopeB, R"({"job":{"jobId":"j1","requestId":"theirs"}})");
    auto job = record(R"({})", { "111111" });
    ASSERT_TRUE(job);
    EXPECT_EQ(job_row("owner_scope,request_id"), (Row { kScopeA, "request-1" }));
    EXPECT_FALSE(load_job(*store, kScopeB, "j1").value());
}

TEST_F(SubmissionTest, ARequestIdConflictStoresNothingOfTheSubmission)
{
    ASSERT_TRUE(record(R"({})", { "111111" }, "c0", "request-1", kScopeA, "first"));
    auto const before = dump();
    // The same request id in the same scope under a different job id fails with the generic
    // database text. The dump must be unchanged, and no transaction may be left open.
    auto job = record(R"({})", { "222222", "333333" }, "c1", "request-1", kScopeA, "j1");
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().text, kDbError);
    EXPECT_EQ(dump(), before); // neither the job row nor any item
    EXPECT_FALSE(store->connection->in_transaction());
    // Another account may use the same request id.
    EXPECT_TRUE(record(R"({})", { "111111" }, "c1", "request-1", kScopeB, "j1"));
}

TEST_F(SubmissionTest, AFailingItemInsertRollsBackTheJobRow)
{
    // A job_items table that refuses one id (as a damaged or foreign schema could) fails mid-way.
    raw->exec("CREATE TRIGGER refuse_item BEFORE INSERT ON job_items WHEN NEW.item_id='222222' "
              "BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto job = record(R"({})", { "111111", "222222", "333333" });
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().text, kDbError);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM job_items"), 0);
}

} // namespace
