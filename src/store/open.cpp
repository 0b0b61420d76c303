// Opening client.sqlite3: connection, schema, migrations of older clients' databases, indexes and
// the client instance id. Runs once per start, before any other user of the connection exists.
#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "util/text.h"
#include "util/uuid.h"

#include <algorithm>
#include <array>
#include <sqlite3.h>

namespace tolvaren::store {

namespace {

using details::Connection;

constexpr char kSchemaBatch[] = R"sql(PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS client_meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs(
  job_id TEXT PRIMARY KEY,
  owner_scope TEXT NOT NULL DEFAULT '',
  request_id TEXT NOT NULL,
  client_job_id TEXT,
  status TEXT NOT NULL,
  total_count INTEGER NOT NULL DEFAULT 0,
  completed_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  cancelled_count INTEGER NOT NULL DEFAULT 0,
  queue_state TEXT,
  queue_position INTEGER,
  queue_deadline_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  package_id TEXT,
  package_file_name TEXT,
  package_sha256 TEXT,
  package_size_bytes INTEGER,
  downloaded_path TEXT,
  last_acked_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS job_items(
  job_id TEXT NOT NULL REFERENCES jobs(job_id) ON DELETE CASCADE,
  item_id TEXT NOT NULL,
  position INTEGER,
  title TEXT,
  status TEXT NOT NULL,
  error_code TEXT,
  error_message TEXT,
  PRIMARY KEY(job_id,item_id)
);
)sql";

constexpr char kIndexBatch[] = R"sql(DROP INDEX IF EXISTS idx_jobs_request_id;
CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_scope_request ON jobs(owner_scope,request_id);
CREATE INDEX IF NOT EXISTS idx_jobs_scope_created ON jobs(owner_scope,created_at DESC);
)sql";

struct ColumnMigration {
    char const* name;
    char const* definition;
};

// Columns that a jobs table of an older client may lack, added in this order.
constexpr std::array<ColumnMigration, 4> kColumnMigrations { {
    { "cancelled_count", "INTEGER NOT NULL DEFAULT 0" },
    { "queue_state", "TEXT" },
    { "queue_position", "INTEGER" },
    { "queue_deadline_at", "TEXT" },
} };

constexpr char kClientPrefix[] = "tolv-client-";

std::unexpected<UserMessage> database_failure()
{
    return std::unexpected(db_error_message());
}

Result<std::unique_ptr<Connection>> open_connection(std::filesystem::path const& database_path)
{
    // The path goes to SQLite as UTF-8; one that is not valid Unicode or holds a NUL cannot be opened.
    auto const& path_text = database_path.native();
    if (path_text.find('\0') != std::string::npos || !util::is_valid_utf8(path_text))
        return database_failure();
    sqlite3* database = nullptr;
    int const flags
        = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int const opened = sqlite3_open_v2(path_text.c_str(), &database, flags, nullptr);
    // The connection owns the handle from here on, also after a failed open (which still allocates one).
    auto connection = std::make_unique<Connection>(database);
    if (opened != SQLITE_OK || !database)
        return database_failure();
    sqlite3_extended_result_codes(database, 1);
    if (sqlite3_busy_timeout(database, 5000) != SQLITE_OK)
        return database_failure();
    return connection;
}

Result<std::vector<std::string>> collect_column_names(details::Statement& table_info)
{
    std::vector<std::string> names;
    while (TRY(table_info.step()))
        names.push_back(TRY(details::column_text(table_info.get(), 1)));
    return names;
}

Result<void> add_owner_scope_column(Connection& connection)
{
    return connection.execute_batch("ALTER TABLE jobs ADD COLUMN owner_scope TEXT NOT NULL DEFAULT ''");
}

Result<void> migrate_columns(Connection& connection)
{
    // The list is read once: the additions below do not change what counts as present.
    auto names = TRY([&]() -> Result<std::vector<std::string>> {
        auto table_info = TRY(connection.prepare_cached("PRAGMA table_info(jobs)"));
        return collect_column_names(table_info);
    }());
    auto const has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (!has("owner_scope"))
        TRY(add_owner_scope_column(connection));
    for (auto const& column : kColumnMigrations) {
        if (has(column.name))
            continue;
        auto const statement = std::string("ALTER TABLE jobs ADD COLUMN ") + column.name + " " + column.definition;
        TRY(connection.execute_batch(statement.c_str()));
    }
    return {};
}

// nullopt: no row, which is not a failure. A stored value is used as it is, whatever its form.
Result<std::optional<std::string>> load_client_instance_id(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached("SELECT value FROM client_meta WHERE key='client_instance_id'"));
    if (!TRY(statement.step()))
        return std::optional<std::string>();
    return TRY(details::column_text(statement.get(), 0));
}

std::string new_client_instance_id()
{
    return kClientPrefix + util::uuid_v4_string();
}

Result<void> save_client_instance_id(Connection& connection, std::string_view id)
{
    auto statement
        = TRY(connection.prepare_cached("INSERT INTO client_meta(key,value) VALUES('client_instance_id',?1)\n"
                                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    TRY(statement.bind_text(1, id));
    return statement.run();
}

} // namespace

Result<std::shared_ptr<JobStore>> open_job_store(std::filesystem::path const& database_path)
{
    auto connection = TRY(open_connection(database_path));
    TRY(connection->execute_batch(kSchemaBatch));
    TRY(migrate_columns(*connection));
    TRY(connection->execute_batch(kIndexBatch));
    auto stored = TRY(load_client_instance_id(*connection));
    auto id = stored ? std::move(*stored) : new_client_instance_id();
    // Rewritten unchanged when it was loaded: the row then always holds the id in use.
    TRY(save_client_instance_id(*connection, id));
    return std::make_shared<JobStore>(std::move(connection), std::move(id));
}

} // namespace tolvaren::store
