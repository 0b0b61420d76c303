// The read side of the store, and its one small write: the path of a downloaded package.
#include "store/details/job_cache.h"
#include "store/details/rows.h"
#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "util/time.h"

#include <algorithm>

namespace tolvaren::store {

namespace details {

// Reads the item columns by position 0 to 4, matching the first five columns of both kItemsSql and
// the placed-item statements, so both kinds of query share this mapper; a column read that fails
// ends it with that failure.
Result<JobItemRecord> map_job_item_row(sqlite3_stmt* row)
{
    JobItemRecord item;
    item.item_id = TRY(column_text(row, 0));
    item.title = TRY(column_optional_text(row, 1));
    item.status = TRY(column_text(row, 2));
    item.error_code = TRY(column_optional_text(row, 3));
    item.error_message = TRY(column_optional_text(row, 4));
    return item;
}

// Turns one row of list_job_cursors' statement, job_id and last_acked_seq, into the object
// {"jobId": ..., "lastAckedSeq": ...}.
Result<util::json::Value> collect_job_cursors(sqlite3_stmt* row)
{
    auto job_id = TRY(column_text(row, 0));
    auto const last_acked_seq = TRY(column_int64(row, 1));
    return util::json::Value::object({
        { "jobId", util::json::Value::from_string(std::move(job_id)) },
        { "lastAckedSeq", util::json::Value::from_integer(last_acked_seq) },
    });
}

// Reads column 0, the job_id of a kListingSql row.
Result<std::string> collect_job_id_rows(sqlite3_stmt* row)
{
    return column_text(row, 0);
}

} // namespace details

namespace {

// The column order here is the one read_job_columns reads by index 0 to 18, so the two must change
// together; ?1 is the job id and ?2 the owner scope.
constexpr char kJobSql[] = "SELECT job_id,request_id,client_job_id,status,total_count,completed_count,success_count,"
                           "failed_count,cancelled_count,queue_state,queue_position,queue_deadline_at,created_at,"
                           "updated_at,package_id,package_file_name,package_sha256,package_size_bytes,downloaded_path "
                           "FROM jobs WHERE job_id=?1 AND owner_scope=?2";
// "position IS NULL" sorts false before true, so items with a position come first in position
// order and items without one come last; item_id breaks ties. Positions 1, NULL, 0 give the order
// 0, 1, NULL.
constexpr char kItemsSql[] = "SELECT item_id,title,status,error_code,error_message FROM job_items WHERE job_id=?1 "
                             "ORDER BY position IS NULL,position,item_id";
// The items statement with each item's position, for the store's cache of the job.
constexpr char kPlacedItemsSql[] = "SELECT item_id,title,status,error_code,error_message,position FROM job_items "
                                   "WHERE job_id=?1 ORDER BY position IS NULL,position,item_id";
// Keyed by the whole primary key (job_id,item_id), so it yields at most one row.
constexpr char kPlacedItemSql[] = "SELECT item_id,title,status,error_code,error_message,position FROM job_items "
                                  "WHERE job_id=?1 AND item_id=?2";
// Newest first; job_id DESC fixes the order of jobs that share a created_at. The filter and
// ordering follow the owner_scope,created_at DESC index made at open.
constexpr char kListingSql[] = "SELECT job_id FROM jobs WHERE owner_scope=?1\n"
                               "                 ORDER BY created_at DESC,job_id DESC";

using details::column_int64;
using details::column_optional_int64;
using details::column_optional_text;
using details::column_text;

// Fills every member but items, by column index as kJobSql selects them; a reordered select list
// would shift every member.
Result<void> read_job_columns(sqlite3_stmt* row, JobRecord& job)
{
    job.job_id = TRY(column_text(row, 0));
    job.request_id = TRY(column_text(row, 1));
    job.client_job_id = TRY(column_optional_text(row, 2));
    job.status = TRY(column_text(row, 3));
    job.total_count = TRY(column_int64(row, 4));
    job.completed_count = TRY(column_int64(row, 5));
    job.success_count = TRY(column_int64(row, 6));
    job.failed_count = TRY(column_int64(row, 7));
    job.cancelled_count = TRY(column_int64(row, 8));
    job.queue_state = TRY(column_optional_text(row, 9));
    job.queue_position = TRY(column_optional_int64(row, 10));
    job.queue_deadline_at = TRY(column_optional_text(row, 11));
    job.created_at = TRY(column_text(row, 12));
    job.updated_at = TRY(column_text(row, 13));
    job.package_id = TRY(column_optional_text(row, 14));
    job.package_file_name = TRY(column_optional_text(row, 15));
    job.package_sha256 = TRY(column_optional_text(row, 16));
    job.package_size_bytes = TRY(column_optional_int64(row, 17));
    job.downloaded_path = TRY(column_optional_text(row, 18));
    return {};
}

} // namespace

namespace details {

namespace {

// The first row of a statement keyed by two texts, read by `map`; nullopt when there is none.
template<typename Row, typename Map>
Result<std::optional<Row>> query_first_row(
    Connection& connection, char const* sql, std::string_view first, std::string_view second, Map map)
{
    // Binds `first` to ?1 and `second` to ?2 and reads only the first row; any further rows are
    // ignored.
    auto statement = TRY(connection.prepare_cached(sql));
    TRY(statement.bind_text(1, first));
    TRY(statement.bind_text(2, second));
    if (!TRY(statement.step()))
        return std::optional<Row>();
    return TRY(map(statement.get()));
}

// A fresh record whose items stay empty; query_job_record adds them.
Result<JobRecord> map_job_columns_row(sqlite3_stmt* row)
{
    JobRecord job;
    TRY(read_job_columns(row, job));
    return job;
}

} // namespace

Result<std::optional<JobRecord>> query_job_columns(
    Connection& connection, std::string_view owner_scope, std::string_view job_id)
{
    // The arguments swap here: kJobSql binds the job id as ?1 and the scope as ?2, while this
    // function takes the scope first.
    return query_first_row<JobRecord>(connection, kJobSql, job_id, owner_scope, map_job_columns_row);
}

namespace {

// Columns 0 to 4 are read as an ordinary item; column 5 is the position, which may be NULL.
Result<PlacedItem> map_placed_item_row(sqlite3_stmt* row)
{
    auto item = TRY(map_job_item_row(row));
    auto const position = TRY(column_optional_int64(row, 5));
    return PlacedItem { std::move(item), position };
}

} // namespace

// Same order as kItemsSql; an unknown job and a job without items both give an empty list.
Result<std::vector<PlacedItem>> query_placed_items(Connection& connection, std::string_view job_id)
{
    auto statement = TRY(connection.prepare_cached(kPlacedItemsSql));
    TRY(statement.bind_text(1, job_id));
    std::vector<PlacedItem> items;
    while (TRY(statement.step()))
        items.push_back(TRY(map_placed_item_row(statement.get())));
    return items;
}

Result<std::optional<PlacedItem>> query_placed_item(
    Connection& connection, std::string_view job_id, std::string_view item_id)
{
    return query_first_row<PlacedItem>(connection, kPlacedItemSql, job_id, item_id, map_placed_item_row);
}

} // namespace details

// Takes a held lock, so the job row and its items are read within one holding of the store lock.
Result<JobRecord> query_job_record(StoreLock& lock, std::string_view owner_scope, std::string_view job_id)
{
    auto& connection = lock.connection();
    auto found = TRY(details::query_job_columns(connection, owner_scope, job_id));
    if (!found)
        return fail(db_error_message()); // the caller found the row a moment ago
    auto job = std::move(*found);
    auto statement = TRY(connection.prepare_cached(kItemsSql));
    TRY(statement.bind_text(1, job_id));
    // The job's item count is only a hint for the list's room; a wrong one costs nothing.
    job.items.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(job.total_count, 0, 1000)));
    while (TRY(statement.step()))
        job.items.push_back(TRY(details::map_job_item_row(statement.get())));
    return job;
}

Result<std::optional<JobRecord>> load_job(JobStore& store, std::string_view owner_scope, std::string_view job_id)
{
    // The existence probe sits in its own block, so its statement's scope ends before
    // query_job_record prepares its statements under the same lock.
    auto lock = TRY(lock_store(store));
    {
        auto statement = TRY(lock.connection().prepare_cached("SELECT 1 FROM jobs WHERE job_id=?1 AND owner_scope=?2"));
        TRY(statement.bind_text(1, job_id));
        TRY(statement.bind_text(2, owner_scope));
        if (!TRY(statement.step()))
            return std::optional<JobRecord>();
    }
    return TRY(query_job_record(lock, owner_scope, job_id));
}

Result<void> set_downloaded_path(
    JobStore& store, std::string_view owner_scope, std::string_view job_id, std::string_view path)
{
    auto lock = TRY(lock_store(store));
    // The cached copy is dropped before the write, so the next read comes from the database even
    // if the update below fails.
    store.cache->erase(job_id);
    auto const now = util::now_rfc3339();
    auto statement = TRY(lock.connection().prepare_cached(
        "UPDATE jobs SET downloaded_path=?3,updated_at=?4 WHERE job_id=?1 AND owner_scope=?2"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_text(2, owner_scope));
    TRY(statement.bind_text(3, path));
    TRY(statement.bind_text(4, now));
    return statement.run();
}

Result<std::vector<util::json::Value>> list_job_cursors(JobStore& store, std::string_view owner_scope)
{
    auto lock = TRY(lock_store(store));
    // Only jobs that have acknowledged at least one event, most recently updated first, at most
    // 500 of them.
    auto statement = TRY(lock.connection().prepare_cached("SELECT job_id,last_acked_seq FROM jobs WHERE owner_scope=?1 "
                                                          "AND last_acked_seq>0 ORDER BY updated_at DESC LIMIT 500"));
    TRY(statement.bind_text(1, owner_scope));
    std::vector<util::json::Value> cursors;
    while (TRY(statement.step()))
        cursors.push_back(TRY(details::collect_job_cursors(statement.get())));
    return cursors;
}

Result<std::vector<JobRecord>> list_local_jobs(JobStore& store, std::string_view owner_scope)
{
    auto lock = TRY(lock_store(store));
    std::vector<std::string> job_ids;
    {
        auto statement = TRY(lock.connection().prepare_cached(kListingSql));
        TRY(statement.bind_text(1, owner_scope));
        while (TRY(statement.step()))
            job_ids.push_back(TRY(details::collect_job_id_rows(statement.get())));
    }
    std::vector<JobRecord> records;
    records.reserve(job_ids.size());
    for (auto const& job_id : job_ids)
        records.push_back(TRY(query_job_record(lock, owner_scope, job_id)));
    return records;
}

} // namespace tolvaren::store
