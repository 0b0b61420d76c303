// Loading jobs, listing them, cursors, downloaded paths, the column value rules and the lock.
#include "store_fixture.h"

#include "store/details/sqlite.h"
#include "util/text.h"

#include <stdexcept>

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

// Adds helpers to the StoreTest fixture, whose store, raw connection and dump() the tests use.
class ReadTest : public StoreTest {
protected:
    // Inserts a job directly through SQL built by concatenation, so ids and scopes must not
    // contain quotes; request_id becomes "req-" plus the job id, the status is ACCEPTED, and
    // unlisted columns take their table defaults.
    void insert_job(std::string const& owner, std::string const& job_id, std::string const& updated_at = "u",
        std::int64_t last_acked_seq = 0, std::string const& created_at = "c")
    {
        raw->exec("INSERT INTO jobs(job_id,owner_scope,request_id,status,created_at,updated_at,last_acked_seq) VALUES('"
            + job_id + "','" + owner + "','req-" + job_id + "','ACCEPTED','" + created_at + "','" + updated_at + "',"
            + std::to_string(last_acked_seq) + ")");
    }

    // The item ids in the order load_job returned them, or an empty list for an absent job.
    std::vector<std::string> item_ids(std::optional<JobRecord> const& job)
    {
        std::vector<std::string> ids;
        if (job)
            for (auto const& item : job->items)
                ids.push_back(item.item_id);
        return ids;
    }
};

TEST_F(ReadTest, JobWithoutItemsLoadsWithAnEmptyList)
{
    insert_job(kScopeA, "j1");
    auto job = load_job(*store, kScopeA, "j1");
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->request_id, "req-j1");
    EXPECT_TRUE((*job)->items.empty());
    // "\"items\":[]}" is 11 characters, so the substring is the record's last 11 characters.
    EXPECT_EQ(serialize_job_record(**job).substr(serialize_job_record(**job).size() - 11), "\"items\":[]}");
}

TEST_F(ReadTest, ItemsComeByPositionThenWithoutPositionEachByItemId)
{
    insert_job(kScopeA, "j1");
    raw->exec("INSERT INTO job_items(job_id,item_id,position,status) VALUES"
              "('j1','i-two',2,'S'),('j1','i-none-b',NULL,'S'),('j1','i-zero',0,'S'),('j1','i-one',1,'S'),"
              "('j1','i-none-a',NULL,'S'),('j1','i-one-too',1,'S'),('j1','I-upper',NULL,'S'),"
              "('j1','i-minus',-5,'S')");
    // Expected order: positions ascending -5, 0, 1, 1, 2, the tie at 1 broken by item id ("i-one"
    // before "i-one-too"), then the three NULL positions by item id.
    auto job = load_job(*store, kScopeA, "j1");
    ASSERT_TRUE(job);
    // Upper-case sorts before lower-case: SQLite's default text order is by bytes.
    EXPECT_EQ(item_ids(*job),
        (std::vector<std::string> {
            "i-minus", "i-zero", "i-one", "i-one-too", "i-two", "I-upper", "i-none-a", "i-none-b" }));
}

TEST_F(ReadTest, OwnerScopeIsolatesEveryRead)
{
    insert_job(kScopeB, "j1", "u", 3);
    auto loaded = load_job(*store, kScopeA, "j1");
    ASSERT_TRUE(loaded);
    // A job of another scope is a successful read of nothing, not an error.
    EXPECT_FALSE(*loaded);
    {
        auto lock = lock_store(*store);
        ASSERT_TRUE(lock);
        auto queried = query_job_record(*lock, kScopeA, "j1");
        // Under the lock, query_job_record treats a job absent from the scope as a database error,
        // unlike load_job.
        ASSERT_FALSE(queried);
        EXPECT_EQ(queried.error().text, kDbError);
        EXPECT_TRUE(query_job_record(*lock, kScopeB, "j1"));
    }
    auto cursors = list_job_cursors(*store, kScopeA);
    ASSERT_TRUE(cursors);
    EXPECT_TRUE(cursors->empty());
    auto listed = list_local_jobs(*store, kScopeA);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(list_local_jobs(*store, kScopeB)->size(), 1u);
}

TEST_F(ReadTest, DownloadedPathIsSetOnlyOnTheOwnersRow)
{
    insert_job(kScopeA, "j1", "2000-01-01T00:00:00+00:00");
    insert_job(kScopeB, "j2", "2000-01-01T00:00:00+00:00");
    auto const before = dump();

    // No row, or a row of another account: success, and nothing changes.
    EXPECT_TRUE(set_downloaded_path(*store, kScopeA, "missing", "/x.tolv"));
    EXPECT_TRUE(set_downloaded_path(*store, kScopeA, "j2", "/x.tolv"));
    // Both calls succeeded yet the whole database is unchanged.
    EXPECT_EQ(dump(), before);

    ASSERT_TRUE(set_downloaded_path(*store, kScopeA, "j1", "/home/u/下载/Tolvaren/a.tolv"));
    auto job = load_job(*store, kScopeA, "j1");
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->downloaded_path, "/home/u/下载/Tolvaren/a.tolv");
    // updated_at is replaced with a new stamp; the test checks only that it changed and starts
    // with "20".
    EXPECT_NE((*job)->updated_at, "2000-01-01T00:00:00+00:00");
    EXPECT_EQ((*job)->updated_at.substr(0, 2), "20");
}

TEST_F(ReadTest, CursorsSkipUnackedJobsAndKeepThe500MostRecentlyUpdated)
{
    raw->exec("BEGIN");
    for (int i = 0; i < 501; ++i) {
        char updated[48]; // room for any int the format may meet
        // i runs to 500, so i/60 reaches 8 and i%60 reaches 59; the stamps run from 00:00:00 to
        // 00:08:20, and a higher i is both later and acked further (1000 + i).
        std::snprintf(updated, sizeof updated, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        insert_job(kScopeA, "job-" + std::to_string(i), updated, 1000 + i);
    }
    // The newest two rows must be left out: one was never acked, the other belongs to scope B.
    insert_job(kScopeA, "never-acked", "2099-01-01T00:00:00+00:00", 0);
    insert_job(kScopeB, "other-account", "2099-01-01T00:00:00+00:00", 5);
    raw->exec("COMMIT");

    auto cursors = list_job_cursors(*store, kScopeA);
    ASSERT_TRUE(cursors);
    // 501 acked jobs, capped at 500: newest first, so job-500 (1500) leads, job-1 (1001) ends the
    // list and job-0 is dropped.
    ASSERT_EQ(cursors->size(), 500u);
    EXPECT_EQ(tolvaren::util::json::write(cursors->front()), R"({"jobId":"job-500","lastAckedSeq":1500})");
    EXPECT_EQ(tolvaren::util::json::write(cursors->back()), R"({"jobId":"job-1","lastAckedSeq":1001})");
    for (auto const& cursor : *cursors)
        EXPECT_NE(cursor.find("jobId")->text, "job-0"); // the least recently updated one is left out
}

TEST_F(ReadTest, ListingIsNewestFirstWithTiesByJobIdDescending)
{
    insert_job(kScopeA, "a", "u", 0, "2026-01-02");
    insert_job(kScopeA, "b", "u", 0, "2026-01-01");
    insert_job(kScopeA, "c", "u", 0, "2026-01-02");
    insert_job(kScopeA, "d", "u", 0, "2026-01-03");
    auto listed = list_local_jobs(*store, kScopeA);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (auto const& job : *listed)
        ids.push_back(job.job_id);
    // d is newest; a and c tie on created_at and c comes first by job id descending; b is oldest.
    EXPECT_EQ(ids, (std::vector<std::string> { "d", "c", "a", "b" }));
}

// Values that another program could have written; the store never writes them itself.
TEST(ColumnValueRules, AValueOfTheWrongKindFailsTheWholeRead)
{
    struct Row {
        char const* name;
        // Each tamper updates every row of its table, which here is the one job or the one item.
        char const* tamper; // applied to job "j1" (with one item "i1") of scope-a
    };
    Row const rows[] = {
        { "REAL in a count", "UPDATE jobs SET total_count=3.0" },
        { "TEXT digits in a count", "UPDATE jobs SET success_count='3'" },
        { "TEXT in a count", "UPDATE jobs SET completed_count='3'" },
        { "TEXT in an optional integer", "UPDATE jobs SET package_size_bytes='12'" },
        { "REAL in an optional integer", "UPDATE jobs SET queue_position=1.5" },
        { "INTEGER in a text", "UPDATE jobs SET status=5" },
        { "INTEGER in an optional text", "UPDATE jobs SET client_job_id=7" },
        { "REAL in an optional text", "UPDATE jobs SET package_sha256=1.25" },
        { "BLOB in a text", "UPDATE jobs SET created_at=x'41'" },
        { "invalid UTF-8 in a text", "UPDATE jobs SET request_id=CAST(x'ff61' AS TEXT)" },
        { "NULL in a required text", "UPDATE jobs SET updated_at=NULL" },
        { "NULL in a count", "UPDATE jobs SET failed_count=NULL" },
        { "INTEGER in an item title", "UPDATE job_items SET title=42" },
        { "NULL in an item status", "UPDATE job_items SET status=NULL" },
        { "BLOB in an item error", "UPDATE job_items SET error_message=x'00'" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        tolvaren::testing::TempDir dir;
        {
            // Columns without declared types or NOT NULL, as another program could have made them: SQLite
            // then keeps every value in the kind it was written, where a typed column would convert it.
            RawDb loose(dir / "client.sqlite3");
            loose.exec("CREATE TABLE jobs(job_id PRIMARY KEY, owner_scope, request_id, client_job_id, status,"
                       " total_count, completed_count, success_count, failed_count, cancelled_count, queue_state,"
                       " queue_position, queue_deadline_at, created_at, updated_at, package_id, package_file_name,"
                       " package_sha256, package_size_bytes, downloaded_path, last_acked_seq);"
                       "CREATE TABLE job_items(job_id, item_id, position, title, status, error_code, error_message,"
                       " PRIMARY KEY(job_id,item_id));");
        }
        // The open accepts these untyped tables and keeps them as they are, so the tampered values
        // stay in the kind they were written.
        auto store = open_job_store(dir / "client.sqlite3");
        ASSERT_TRUE(store);
        RawDb raw(dir / "client.sqlite3");
        raw.exec("INSERT INTO jobs VALUES('j1','scope-a','r1',NULL,'ACCEPTED',1,0,0,0,0,NULL,NULL,NULL,'c','u',"
                 "NULL,NULL,NULL,NULL,NULL,1)");
        raw.exec("INSERT INTO job_items VALUES('j1','i1',0,'t','PENDING',NULL,NULL)");
        // The untampered row loads, so any failure below comes from the tamper alone.
        ASSERT_TRUE(load_job(**store, kScopeA, "j1").value());
        raw.exec(row.tamper);

        auto loaded = load_job(**store, kScopeA, "j1");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text, kDbError);
        // Listing reads the same columns and fails as a whole rather than skipping the bad row.
        auto listed = list_local_jobs(**store, kScopeA);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().text, kDbError);
    }
}

TEST(ColumnValueRules, CursorsReadTheirColumnsByTheSameRules)
{
    tolvaren::testing::TempDir dir;
    auto store = open_job_store(dir / "client.sqlite3");
    ASSERT_TRUE(store);
    RawDb raw(dir / "client.sqlite3");
    // 2.5 cannot become an integer without loss, so even the declared INTEGER column keeps it as
    // REAL, which the cursor reader refuses.
    raw.exec("INSERT INTO jobs(job_id,owner_scope,request_id,status,created_at,updated_at,last_acked_seq)"
             " VALUES('j1','scope-a','r','S','c','u',2.5)");
    auto cursors = list_job_cursors(**store, kScopeA);
    ASSERT_FALSE(cursors);
    EXPECT_EQ(cursors.error().text, kDbError);
}

TEST_F(ReadTest, AHolderThatFailedLeavesTheStoreUnavailable)
{
    insert_job(kScopeA, "j1");
    try {
        auto lock = lock_store(*store);
        ASSERT_TRUE(lock);
        // Leaving the lock's scope by an exception marks the whole store unavailable from then on.
        throw std::runtime_error("failed while holding the lock");
    } catch (std::runtime_error const&) {
    }
    auto const unavailable = "本地任务数据库不可用";
    // Every later call, reads and writes alike, fails with the same unavailable message.
    EXPECT_EQ(lock_store(*store).error().text, unavailable);
    EXPECT_EQ(load_job(*store, kScopeA, "j1").error().text, unavailable);
    EXPECT_EQ(list_job_cursors(*store, kScopeA).error().text, unavailable);
    EXPECT_EQ(save_job_detail(*store, kScopeA, json(R"({"job":{"jobId":"j2"}})")).error().text, unavailable);
    auto event = apply_job_event(*store, kScopeA, "JOB_ACCEPTED", 1, json(R"({"jobId":"j1"})"));
    ASSERT_FALSE(event);
    EXPECT_TRUE(is_database_failure(event.error())); // left unacknowledged, to be sent again
    // The event wrote nothing: the table still holds only the one job.
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(ReadTest, AnOrdinaryFailureLeavesTheStoreUsable)
{
    insert_job(kScopeA, "j1");
    // An item that is an empty object makes this save fail, yet the store stays usable and j1
    // still loads.
    EXPECT_FALSE(save_job_detail(*store, kScopeA, json(R"({"job":{"jobId":"j2"},"items":[{}]})")));
    EXPECT_TRUE(load_job(*store, kScopeA, "j1"));
}

TEST_F(ReadTest, StatementsAreReusedFromACacheOfSixteen)
{
    auto& connection = *store->connection;
    sqlite3_stmt* first = nullptr;
    {
        auto statement = connection.prepare_cached("SELECT 1");
        ASSERT_TRUE(statement);
        // The raw pointer is kept only to compare identity once the statement has gone back to the
        // cache.
        first = statement->get();
    }
    {
        auto again = connection.prepare_cached("SELECT 1");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), first); // the same prepared statement, not a new one
        // A second borrower of the same text while the first is out gets a statement of its own.
        auto other = connection.prepare_cached("SELECT 1");
        ASSERT_TRUE(other);
        EXPECT_NE(other->get(), first);
    }
    // Forty distinct texts push past the capacity; the cache drops statements instead of growing.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(connection.prepare_cached("SELECT " + std::to_string(i + 100)));
    EXPECT_EQ(connection.cached_statement_count(), details::Connection::kStatementCacheCapacity);
    int live = 0;
    for (auto* statement = sqlite3_next_stmt(connection.get(), nullptr); statement;
         statement = sqlite3_next_stmt(connection.get(), statement))
        ++live;
    EXPECT_EQ(live, 16); // evicted statements were finalised

    // A statement that failed is handed back reset: the next use starts from the first row again.
    {
        // The statement is dropped after one step while its second row is still pending.
        auto statement = connection.prepare_cached("SELECT 7 UNION ALL SELECT 8");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->step().value());
    }
    auto statement = connection.prepare_cached("SELECT 7 UNION ALL SELECT 8");
    // Stepping again yields 7, the first row, not 8.
    ASSERT_TRUE(statement->step().value());
    EXPECT_EQ(sqlite3_column_int(statement->get(), 0), 7);

    // SQL that does not compile gives the database message instead of a statement.
    auto broken = connection.prepare_cached("SELEC nonsense");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text, kDbError);
}

TEST(Utf8Rule, AcceptsWellFormedTextOnly)
{
    using tolvaren::util::is_valid_utf8;
    struct Row {
        std::string text;
        bool valid;
    };
    // Valid: the empty string, multibyte text and an embedded NUL; invalid: broken, overlong,
    // surrogate, out-of-range, truncated and stray bytes.
    Row const rows[] = {
        { "", true },
        { "plain", true },
        { "任务 ✓ 𝄞", true },
        { std::string("a\0b", 3), true },
        { "\xc3\x28", false }, // broken continuation
        { "\xc0\xaf", false }, // overlong '/'
        { "\xe0\x80\xaf", false }, // overlong
        { "\xed\xa0\x80", false }, // surrogate
        { "\xf4\x90\x80\x80", false }, // above U+10FFFF
        { "\xf5\x80\x80\x80", false },
        { "\xe4\xbb", false }, // cut short
        { "\xff", false },
        { "\x80", false },
    };
    for (auto const& row : rows) {
        // PrintToString escapes the raw bytes so the trace of a failing row is readable.
        SCOPED_TRACE(::testing::PrintToString(row.text));
        EXPECT_EQ(is_valid_utf8(row.text), row.valid);
    }
}

} // namespace
