// Opening client.sqlite3: fresh files, databases of older clients, and the client instance id.
#include "store_fixture.h"

#include "store/details/sqlite.h"

#include <regex>

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;
using tolvaren::testing::TempDir;

std::vector<std::string> column_names(RawDb& raw, std::string const& table)
{
    std::vector<std::string> names;
    for (auto const& row : raw.rows("PRAGMA table_info(" + table + ")"))
        names.push_back(*row[1]);
    return names;
}

// Lists the schema objects of one type sorted by name, leaving out SQLite's own sqlite_-prefixed
// objects (such as the automatic index of a PRIMARY KEY), so only the tables and indexes the store
// declares are compared.
std::vector<std::string> schema_objects(RawDb& raw, std::string const& type)
{
    std::vector<std::string> names;
    for (auto const& row :
        raw.rows("SELECT name FROM sqlite_master WHERE type='" + type + "' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
        names.push_back(*row[0]);
    return names;
}

// The 21 jobs columns in the order a freshly created table has them; used as the expected fresh
// layout and, by its size, to check that a reopen added nothing.
std::vector<std::string> const kAllJobColumns { "job_id", "owner_scope", "request_id", "client_job_id", "status",
    "total_count", "completed_count", "success_count", "failed_count", "cancelled_count", "queue_state",
    "queue_position", "queue_deadline_at", "created_at", "updated_at", "package_id", "package_file_name",
    "package_sha256", "package_size_bytes", "downloaded_path", "last_acked_seq" };

TEST(OpenJobStore, FreshFolderGetsTablesIndexesAndANewInstanceId)
{
    TempDir dir;
    auto store = open_job_store(dir / "client.sqlite3");
    ASSERT_TRUE(store) << store.error().text;
    // A second, separate connection on the same file, so the checks see what open_job_store wrote
    // to disk rather than what the store object reports.
    RawDb raw(dir / "client.sqlite3");

    EXPECT_EQ(schema_objects(raw, "table"), (std::vector<std::string> { "client_meta", "job_items", "jobs" }));
    EXPECT_EQ(schema_objects(raw, "index"),
        (std::vector<std::string> { "idx_jobs_scope_created", "idx_jobs_scope_request" }));
    EXPECT_EQ(column_names(raw, "jobs"), kAllJobColumns);
    EXPECT_EQ(column_names(raw, "job_items"),
        (std::vector<std::string> {
            "job_id", "item_id", "position", "title", "status", "error_code", "error_message" }));
    // WAL is a property of the file, which is why the separate connection can observe it.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    // The scope-and-request index covers two columns and is unique, unlike the older single-column
    // unique index on request_id that the migration test expects to be dropped.
    EXPECT_EQ(raw.rows("PRAGMA index_info(idx_jobs_scope_request)").size(), 2u);
    EXPECT_EQ(raw.value("SELECT \"unique\" FROM pragma_index_list('jobs') WHERE name='idx_jobs_scope_request'"), "1");

    auto const stored = raw.value("SELECT value FROM client_meta WHERE key='client_instance_id'");
    ASSERT_TRUE(stored);
    // The id is "tolv-client-" followed by a lower-case version 4 UUID: the fixed 4 starts the
    // third group and one of 8, 9, a or b starts the fourth.
    EXPECT_TRUE(std::regex_match(
        *stored, std::regex("tolv-client-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *stored;
    // 12 prefix characters plus 36 for the UUID (32 hex digits and 4 hyphens) give 48.
    EXPECT_EQ(stored->size(), 48u);
    EXPECT_EQ((*store)->client_instance_id, *stored);
    // A fresh open writes exactly one meta row, the instance id.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM client_meta"), 1);
}

TEST(OpenJobStore, ConnectionRunsFullSyncForeignKeysAndABusyTimeout)
{
    TempDir dir;
    auto store = open_job_store(dir / "client.sqlite3");
    ASSERT_TRUE(store);
    auto* db = (*store)->connection->get();
    auto pragma = [&](char const* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        sqlite3_step(statement);
        auto const value = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_EQ(pragma("PRAGMA synchronous"), 2); // FULL
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), 1);
    // busy_timeout is in milliseconds: the store's connection waits up to five seconds on a locked
    // database before a statement fails.
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), 5000);
}

TEST(OpenJobStore, OldDatabaseGainsTheFiveColumnsInOrderAndLosesTheOldIndex)
{
    TempDir dir;
    {
        // The old-layout connection lives only in this block, so its writes are on disk and its
        // handle is closed before open_job_store migrates the file.
        RawDb old(dir / "client.sqlite3");
        // The older layout: 16 columns with no owner_scope, cancelled_count or queue columns, a
        // unique index on request_id alone, and one job with last_acked_seq 9.
        old.exec("CREATE TABLE jobs(job_id TEXT PRIMARY KEY, request_id TEXT NOT NULL, client_job_id TEXT,"
                 " status TEXT NOT NULL, total_count INTEGER NOT NULL DEFAULT 0,"
                 " completed_count INTEGER NOT NULL DEFAULT 0, success_count INTEGER NOT NULL DEFAULT 0,"
                 " failed_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
                 " package_id TEXT, package_file_name TEXT, package_sha256 TEXT, package_size_bytes INTEGER,"
                 " downloaded_path TEXT, last_acked_seq INTEGER NOT NULL DEFAULT 0);"
                 "CREATE UNIQUE INDEX idx_jobs_request_id ON jobs(request_id);"
                 "INSERT INTO jobs(job_id,request_id,status,total_count,created_at,updated_at,last_acked_seq)"
                 " VALUES('old-job','old-request','COMPLETED',4,'c','u',9);");
    }
    auto store = open_job_store(dir / "client.sqlite3");
    ASSERT_TRUE(store) << store.error().text;
    RawDb raw(dir / "client.sqlite3");

    // Added columns are appended, so the five new ones come after the sixteen old ones instead of
    // taking their places in kAllJobColumns.
    EXPECT_EQ(column_names(raw, "jobs"),
        (std::vector<std::string> { "job_id", "request_id", "client_job_id", "status", "total_count", "completed_count",
            "success_count", "failed_count", "created_at", "updated_at", "package_id", "package_file_name",
            "package_sha256", "package_size_bytes", "downloaded_path", "last_acked_seq", "owner_scope",
            "cancelled_count", "queue_state", "queue_position", "queue_deadline_at" }));
    // The old idx_jobs_request_id is gone and both current indexes exist.
    EXPECT_EQ(schema_objects(raw, "index"),
        (std::vector<std::string> { "idx_jobs_scope_created", "idx_jobs_scope_request" }));
    auto const row = raw.rows("SELECT owner_scope,cancelled_count,queue_state,queue_position,queue_deadline_at,"
                              "last_acked_seq FROM jobs WHERE job_id='old-job'");
    ASSERT_EQ(row.size(), 1u);
    // The existing row gets the new columns' defaults: owner_scope empty, cancelled_count 0, the
    // three queue columns NULL (read back as nullopt), while last_acked_seq keeps its 9.
    EXPECT_EQ(
        row[0], (std::vector<std::optional<std::string>> { "", "0", std::nullopt, std::nullopt, std::nullopt, "9" }));

    // The migrated row is readable under the empty owner scope.
    auto job = load_job(**store, "", "old-job");
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->total_count, 4);
    EXPECT_EQ((*job)->cancelled_count, 0);
}

TEST(OpenJobStore, DatabaseWithEveryColumnRunsNoAlter)
{
    // name labels the case in the trace; a null jobs_table means starting from an empty folder so
    // the first open creates the table itself.
    struct Row {
        char const* name;
        char const* jobs_table;
    };
    Row const rows[] = {
        { "made by this client", nullptr },
        // Every column present, but in another order: presence is by name, not by place.
        { "columns in another order",
            "CREATE TABLE jobs(last_acked_seq INTEGER NOT NULL DEFAULT 0, queue_deadline_at TEXT,"
            " queue_position INTEGER, queue_state TEXT, cancelled_count INTEGER NOT NULL DEFAULT 0,"
            " job_id TEXT PRIMARY KEY, request_id TEXT NOT NULL, client_job_id TEXT, status TEXT NOT NULL,"
            " total_count INTEGER NOT NULL DEFAULT 0, completed_count INTEGER NOT NULL DEFAULT 0,"
            " success_count INTEGER NOT NULL DEFAULT 0, failed_count INTEGER NOT NULL DEFAULT 0,"
            " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, package_id TEXT, package_file_name TEXT,"
            " package_sha256 TEXT, package_size_bytes INTEGER, downloaded_path TEXT,"
            " owner_scope TEXT NOT NULL DEFAULT '')" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The temporary RawDb is destroyed at the end of this statement, so the hand-made table is
        // on disk before the first open.
        if (row.jobs_table)
            RawDb(dir / "client.sqlite3").exec(row.jobs_table);
        // The first open creates or migrates; its result is the baseline the second open must
        // leave untouched.
        ASSERT_TRUE(open_job_store(dir / "client.sqlite3"));
        RawDb raw(dir / "client.sqlite3");
        auto const jobs_sql = raw.value("SELECT sql FROM sqlite_master WHERE name='jobs'");
        auto const version = raw.value("PRAGMA schema_version");
        raw.exec("SELECT 1"); // the raw connection must not hold a read snapshot across the reopen

        // The second open is the one under test: with every column already present by name it must
        // not alter the table.
        ASSERT_TRUE(open_job_store(dir / "client.sqlite3"));
        // ALTER TABLE rewrites the table's SQL text and bumps the schema version; neither happened.
        EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name='jobs'"), jobs_sql);
        EXPECT_EQ(raw.value("PRAGMA schema_version"), version);
        // Still 21 columns, so nothing was added under any name.
        EXPECT_EQ(column_names(raw, "jobs").size(), kAllJobColumns.size());
    }
}

TEST(OpenJobStore, StoredInstanceIdIsUsedUnchangedWhateverItsForm)
{
    // The last id is built with an explicit length of 8 so the NUL and the bytes after it stay in
    // the string; a plain literal would end at the NUL.
    std::string const kept[] = { "tolv-client-00000000-0000-4000-8000-000000000000", "", "not-a-uuid",
        "TOLV-CLIENT-ABC", "机器 1", std::string("with\0nul", 8) };
    for (auto const& stored : kept) {
        SCOPED_TRACE(stored);
        TempDir dir;
        {
            RawDb raw(dir / "client.sqlite3");
            raw.exec("CREATE TABLE client_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(
                raw.get(), "INSERT INTO client_meta VALUES('client_instance_id',?1)", -1, &statement, nullptr);
            // Binding with the explicit size stores every byte, the NUL included, as TEXT;
            // SQLITE_TRANSIENT makes SQLite take its own copy before the call returns.
            sqlite3_bind_text(statement, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
            sqlite3_finalize(statement);
        }
        auto store = open_job_store(dir / "client.sqlite3");
        ASSERT_TRUE(store) << store.error().text;
        EXPECT_EQ((*store)->client_instance_id, stored);
        RawDb raw(dir / "client.sqlite3");
        // Still one meta row holding the same value: the open neither rewrote the id nor added a
        // second one.
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM client_meta"), 1);
        EXPECT_EQ(raw.value("SELECT value FROM client_meta"), stored);
    }
}

// A stored id that is a BLOB, or TEXT that fails the UTF-8 check, makes the open fail with the
// database message instead of being replaced by a fresh id.
TEST(OpenJobStore, StoredInstanceIdThatIsNotTextFailsTheOpen)
{
    struct Row {
        char const* name;
        char const* insert;
    };
    Row const rows[] = {
        { "blob", "INSERT INTO client_meta VALUES('client_instance_id',x'746f6c76')" },
        { "invalid UTF-8 text", "INSERT INTO client_meta VALUES('client_instance_id',CAST(x'c328' AS TEXT))" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        {
            RawDb raw(dir / "client.sqlite3");
            raw.exec("CREATE TABLE client_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
            raw.exec(row.insert);
        }
        auto store = open_job_store(dir / "client.sqlite3");
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().text, kDbError);
    }
}

TEST(OpenJobStore, SecondOpenKeepsTheInstanceId)
{
    TempDir dir;
    auto first = open_job_store(dir / "client.sqlite3");
    ASSERT_TRUE(first);
    auto const id = (*first)->client_instance_id;
    // Destroys the first store and closes its connection before the file is opened again.
    first->reset();
    auto second = open_job_store(dir / "client.sqlite3");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->client_instance_id, id);

    // A new file is a new installation.
    TempDir other;
    auto third = open_job_store(other / "client.sqlite3");
    ASSERT_TRUE(third);
    // A store in another folder starts with no id and generates its own, which differs from the
    // first.
    EXPECT_NE((*third)->client_instance_id, id);
}

TEST(OpenJobStore, UnopenablePathsGiveTheDatabaseMessageAndCreateNothing)
{
    TempDir dir;
    struct Row {
        char const* name;
        std::filesystem::path path;
    };
    // Three paths that cannot become a database file: a parent folder that does not exist, a file
    // name that is not valid UTF-8, and an existing folder.
    Row const rows[] = {
        { "missing parent folder", dir / "missing" / "client.sqlite3" },
        { "not valid UTF-8", dir / std::string("client-\xff.sqlite3") },
        { "a folder", dir.path() },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto store = open_job_store(row.path);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().text, kDbError);
    }
    // Failed opens leave nothing on disk: the missing folder is not created and no file with the
    // invalid name appears.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(std::filesystem::exists(dir / std::string("client-\xff.sqlite3")));
}

TEST(OpenJobStore, AFileThatIsNoDatabaseFailsTheOpen)
{
    TempDir dir;
    {
        std::FILE* file = std::fopen((dir / "client.sqlite3").c_str(), "wb");
        // A non-empty file without the SQLite header is refused with the database message rather
        // than being set up as a new database.
        std::fputs("this is not an SQLite database, just some text long enough to fill a header.........", file);
        std::fclose(file);
    }
    auto store = open_job_store(dir / "client.sqlite3");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text, kDbError);
}

} // namespace
