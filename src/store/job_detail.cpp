// Saving the service's complete view of one job. The detail is authoritative for the job's fields;
// of the local row only the creation time, the downloaded path, a higher acknowledged event number
// and, without package information, the package columns survive.
//
// A detail is the job as of one of its events: its `eventSeq`. A row whose last applied event is
// later than that already holds a newer view (a refresh fetched just before an item event, answered
// after it was applied and acknowledged). Such a detail only adds what the row lacks (its identity,
// the owner scope, items the row has never seen); the state the events wrote stays, because those
// events are acknowledged and will never be sent again to mend a rollback.
#include "store/details/job_cache.h"
#include "store/details/writes.h"
#include "store/job_store.h"
#include "util/payload.h"
#include "util/time.h"

namespace tolvaren::store {

namespace details {

UserMessage missing_member_message(std::string_view key)
{
    return { "任务数据缺少 " + std::string(key) };
}

std::optional<std::int64_t> json_size_bytes(util::json::Value const& package)
{
    return util::payload::json_opt_int(package, "sizeBytes");
}

Result<void> upsert_item(
    Connection& connection, std::string_view job_id, util::json::Value const& item, std::string_view upsert_sql)
{
    using namespace util::payload;
    auto item_id = json_non_empty_str(item, "itemId");
    if (!item_id)
        return fail(missing_member_message("itemId"));
    auto statement = TRY(connection.prepare_cached(upsert_sql));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_text(2, *item_id));
    TRY(statement.bind_optional_int64(3, json_opt_int(item, "position")));
    TRY(statement.bind_optional_text(4, json_opt_str(item, "title")));
    TRY(statement.bind_text(5, json_str_or(item, "status", "UNKNOWN")));
    TRY(statement.bind_optional_text(6, json_opt_str(item, "errorCode")));
    TRY(statement.bind_optional_text(7, json_opt_str(item, "errorMessage")));
    return statement.run();
}

Result<void> update_package_columns(
    Connection& connection, std::string_view job_id, util::json::Value const& package, std::string_view updated_at)
{
    using namespace util::payload;
    auto statement = TRY(connection.prepare_cached("UPDATE jobs SET package_id=?2,package_file_name=?3,"
                                                   "package_sha256=?4,package_size_bytes=?5,updated_at=?6 "
                                                   "WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_optional_text(2, json_opt_str(package, "packageId")));
    TRY(statement.bind_optional_text(3, json_opt_str(package, "fileName")));
    TRY(statement.bind_optional_text(4, json_opt_str(package, "sha256")));
    TRY(statement.bind_optional_int64(5, json_size_bytes(package)));
    TRY(statement.bind_text(6, updated_at));
    return statement.run();
}

} // namespace details

namespace {

using namespace util::payload;
using util::json::Value;

constexpr char kJobUpsertSql[]
    = "INSERT INTO jobs(job_id,owner_scope,request_id,client_job_id,status,total_count,completed_count,"
      "success_count,failed_count,cancelled_count,queue_state,queue_position,queue_deadline_at,created_at,"
      "updated_at,last_acked_seq) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) "
      "ON CONFLICT(job_id) DO UPDATE SET request_id=excluded.request_id,owner_scope=excluded.owner_scope,"
      "client_job_id=excluded.client_job_id,status=excluded.status,total_count=excluded.total_count,"
      "completed_count=excluded.completed_count,success_count=excluded.success_count,"
      "failed_count=excluded.failed_count,cancelled_count=excluded.cancelled_count,"
      "queue_state=excluded.queue_state,queue_position=excluded.queue_position,"
      "queue_deadline_at=excluded.queue_deadline_at,updated_at=excluded.updated_at,"
      "last_acked_seq=MAX(jobs.last_acked_seq,excluded.last_acked_seq)";

constexpr char kItemUpsertSql[]
    = "INSERT INTO job_items(job_id,item_id,position,title,status,error_code,error_message) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(job_id,item_id) DO UPDATE SET position=excluded.position,"
      "title=excluded.title,status=excluded.status,error_code=excluded.error_code,"
      "error_message=excluded.error_message";

constexpr char kItemInsertSql[]
    = "INSERT INTO job_items(job_id,item_id,position,title,status,error_code,error_message) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(job_id,item_id) DO NOTHING";

// nullopt: the job has no row yet, under any owner scope.
Result<std::optional<std::int64_t>> stored_acked_seq(details::Connection& connection, std::string_view job_id)
{
    auto statement = TRY(connection.prepare_cached("SELECT last_acked_seq FROM jobs WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    if (!TRY(statement.step()))
        return std::optional<std::int64_t>();
    return TRY(details::column_int64(statement.get(), 0));
}

// The part of an older detail that no later event has written: which account the job belongs to and
// the identifiers of its submission.
Result<void> adopt_identity(details::Connection& connection, std::string_view owner_scope, std::string_view job_id,
    Value const& job, std::string_view updated_at)
{
    auto statement = TRY(connection.prepare_cached(
        "UPDATE jobs SET owner_scope=?2,request_id=?3,client_job_id=?4,updated_at=?5 WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_text(2, owner_scope));
    TRY(statement.bind_text(3, json_str_or(job, "requestId", job_id)));
    TRY(statement.bind_optional_text(4, json_opt_str(job, "clientJobId")));
    TRY(statement.bind_text(5, updated_at));
    return statement.run();
}

Result<void> upsert_job(details::Connection& connection, std::string_view owner_scope, std::string_view job_id,
    Value const& job, std::string_view created_at, std::string_view updated_at)
{
    auto statement = TRY(connection.prepare_cached(kJobUpsertSql));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_text(2, owner_scope));
    TRY(statement.bind_text(3, json_str_or(job, "requestId", job_id)));
    TRY(statement.bind_optional_text(4, json_opt_str(job, "clientJobId")));
    TRY(statement.bind_text(5, json_str_or(job, "status", "UNKNOWN")));
    TRY(statement.bind_int64(6, json_int_or(job, "totalCount", 0)));
    TRY(statement.bind_int64(7, json_int_or(job, "completedCount", 0)));
    TRY(statement.bind_int64(8, json_int_or(job, "successCount", 0)));
    TRY(statement.bind_int64(9, json_int_or(job, "failedCount", 0)));
    TRY(statement.bind_int64(10, json_int_or(job, "cancelledCount", 0)));
    TRY(statement.bind_optional_text(11, json_opt_str(job, "queueState")));
    TRY(statement.bind_optional_int64(12, json_opt_int(job, "queuePosition")));
    TRY(statement.bind_optional_text(13, json_opt_str(job, "queueDeadlineAt")));
    TRY(statement.bind_text(14, created_at));
    TRY(statement.bind_text(15, updated_at));
    TRY(statement.bind_int64(16, json_int_or(job, "eventSeq", 0)));
    return statement.run();
}

} // namespace

Result<JobRecord> save_job_detail(JobStore& store, std::string_view owner_scope, Value const& detail)
{
    auto const* job = member(detail, "job");
    if (!job)
        return fail("任务详情无效");
    auto const job_id = json_non_empty_str(*job, "jobId");
    if (!job_id)
        return fail(details::missing_member_message("jobId"));
    // Two clock readings: the creation time (when the service sends none) first.
    auto sent_created_at = json_opt_str(*job, "createdAt");
    auto const created_at = sent_created_at ? std::move(*sent_created_at) : util::now_rfc3339();
    auto const updated_at = util::now_rfc3339();
    {
        auto lock = TRY(lock_store(store));
        store.cache->erase(*job_id);
        auto& connection = lock.connection();
        auto transaction = TRY(details::Transaction::begin(connection));
        auto const stored_seq = TRY(stored_acked_seq(connection, *job_id));
        bool const older = stored_seq && json_int_or(*job, "eventSeq", 0) < *stored_seq;
        if (older)
            TRY(adopt_identity(connection, owner_scope, *job_id, *job, updated_at));
        else
            TRY(upsert_job(connection, owner_scope, *job_id, *job, created_at, updated_at));
        auto const* items = member(detail, "items");
        if (items && items->is_array())
            for (auto const& item : items->elements)
                TRY(details::upsert_item(connection, *job_id, item, older ? kItemInsertSql : kItemUpsertSql));
        auto const* package = member(detail, "packageInfo");
        if (!older && package && package->is_object())
            TRY(details::update_package_columns(connection, *job_id, *package, updated_at));
        TRY(transaction.commit());
    }
    auto loaded = TRY(load_job(store, owner_scope, *job_id));
    if (!loaded)
        return fail(detail_save_error());
    return std::move(*loaded);
}

} // namespace tolvaren::store
