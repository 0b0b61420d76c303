// Applying realtime job events, each in one transaction and at most once per sequence number: an
// event whose seq is not above the job's last acknowledged one changes nothing.
#include "store/details/job_cache.h"
#include "store/details/writes.h"
#include "store/job_store.h"
#include "util/payload.h"
#include "util/time.h"

namespace tolvaren::store {

namespace {

using namespace util::payload;
using details::Connection;
using util::json::Value;

// The first news of a job creates its row. A row of the job under another owner scope (the empty one
// of a migrated older database, or another Key of the account) is taken into this one, as a detail
// or a submission does: the service sends a job's events only to the account it belongs to, and a
// row left where this account cannot see it would refuse the event on every arrival.
Result<void> ensure_job_row(Connection& connection, std::string_view owner_scope, std::string_view job_id,
    Value const& payload, std::string_view event_time)
{
    auto statement = TRY(connection.prepare_cached(
        "INSERT INTO jobs(job_id,owner_scope,request_id,status,total_count,completed_count,success_count,"
        "failed_count,created_at,updated_at) VALUES(?1,?2,?1,?3,?4,?5,?6,?7,?8,?8) ON CONFLICT(job_id) "
        "DO UPDATE SET owner_scope=excluded.owner_scope WHERE jobs.owner_scope<>excluded.owner_scope"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_text(2, owner_scope));
    TRY(statement.bind_text(3, json_str_or(payload, "status", "ACCEPTED")));
    TRY(statement.bind_int64(4, json_int_or(payload, "totalCount", 0)));
    TRY(statement.bind_int64(5, json_int_or(payload, "completedCount", 0)));
    TRY(statement.bind_int64(6, json_int_or(payload, "successCount", 0)));
    TRY(statement.bind_int64(7, json_int_or(payload, "failedCount", 0)));
    TRY(statement.bind_text(8, event_time));
    return statement.run();
}

// A failure also when the job id has no row under this owner scope (ensure_job_row made sure it has).
Result<std::int64_t> load_last_acked_seq(Connection& connection, std::string_view job_id, std::string_view owner_scope)
{
    auto statement
        = TRY(connection.prepare_cached("SELECT last_acked_seq FROM jobs WHERE job_id=?1 AND owner_scope=?2"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_text(2, owner_scope));
    if (!TRY(statement.step()))
        return fail(db_error_message());
    return details::column_int64(statement.get(), 0);
}

Result<void> bind_counts(details::Statement& statement, int first, Value const& payload)
{
    TRY(statement.bind_optional_int64(first, json_opt_int(payload, "totalCount")));
    TRY(statement.bind_optional_int64(first + 1, json_opt_int(payload, "completedCount")));
    TRY(statement.bind_optional_int64(first + 2, json_opt_int(payload, "successCount")));
    TRY(statement.bind_optional_int64(first + 3, json_opt_int(payload, "failedCount")));
    return statement.bind_optional_int64(first + 4, json_opt_int(payload, "cancelledCount"));
}

// Unless the status after the event is exactly QUEUED, the queue columns are cleared: events never
// write queue values themselves, only a job detail does.
Result<void> apply_job_state(
    Connection& connection, std::string_view job_id, Value const& payload, std::string_view event_time)
{
    auto statement = TRY(connection.prepare_cached(
        "UPDATE jobs SET status=COALESCE(?2,status),total_count=COALESCE(?3,total_count),"
        "completed_count=COALESCE(?4,completed_count),success_count=COALESCE(?5,success_count),"
        "failed_count=COALESCE(?6,failed_count),cancelled_count=COALESCE(?7,cancelled_count),"
        "queue_state=CASE WHEN COALESCE(?2,status)<>'QUEUED' THEN NULL ELSE queue_state END,"
        "queue_position=CASE WHEN COALESCE(?2,status)<>'QUEUED' THEN NULL ELSE queue_position END,"
        "queue_deadline_at=CASE WHEN COALESCE(?2,status)<>'QUEUED' THEN NULL ELSE queue_deadline_at END,"
        "updated_at=?8 WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_optional_text(2, json_opt_str(payload, "status")));
    TRY(bind_counts(statement, 3, payload));
    TRY(statement.bind_text(8, event_time));
    return statement.run();
}

Result<void> apply_job_counts(
    Connection& connection, std::string_view job_id, Value const& payload, std::string_view event_time)
{
    auto statement = TRY(connection.prepare_cached(
        "UPDATE jobs SET total_count=COALESCE(?2,total_count),completed_count=COALESCE(?3,completed_count),"
        "success_count=COALESCE(?4,success_count),failed_count=COALESCE(?5,failed_count),"
        "cancelled_count=COALESCE(?6,cancelled_count),updated_at=?7 WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    TRY(bind_counts(statement, 2, payload));
    TRY(statement.bind_text(7, event_time));
    return statement.run();
}

// Without a position the stored one stays (a job detail replaces it instead); a missing title or
// error clears the stored one.
Result<void> upsert_event_item(Connection& connection, std::string_view job_id, Value const& payload)
{
    return details::upsert_item(connection, job_id, payload,
        "INSERT INTO job_items(job_id,item_id,position,title,status,error_code,error_message) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(job_id,item_id) DO UPDATE SET "
        "position=COALESCE(excluded.position,job_items.position),title=excluded.title,status=excluded.status,"
        "error_code=excluded.error_code,error_message=excluded.error_message");
}

Result<void> apply_by_type(Connection& connection, std::string_view type, std::string_view job_id, Value const& payload,
    std::string_view event_time)
{
    if (type == "JOB_ACCEPTED" || type == "JOB_TERMINAL" || type == "JOB_QUEUE_EXPIRED"
        || type == "JOB_QUEUE_CANCELLED")
        return apply_job_state(connection, job_id, payload, event_time);
    if (type == "JOB_PROGRESS") {
        TRY(apply_job_counts(connection, job_id, payload, event_time));
        return upsert_event_item(connection, job_id, payload);
    }
    if (type == "PACKAGE_READY")
        return details::update_package_columns(connection, job_id, payload, event_time);
    return fail("不支持的任务事件");
}

Result<void> record_acked_seq(
    Connection& connection, std::string_view job_id, std::int64_t seq, std::string_view event_time)
{
    auto statement = TRY(connection.prepare_cached("UPDATE jobs SET last_acked_seq=?2,updated_at=?3 WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_int64(2, seq));
    TRY(statement.bind_text(3, event_time));
    return statement.run();
}

// Runs `undo` when the scope is left early, unless dismissed.
template<typename Undo> class OnEarlyExit {
public:
    explicit OnEarlyExit(Undo undo)
        : m_undo(std::move(undo))
    {
    }
    ~OnEarlyExit()
    {
        if (m_armed)
            m_undo();
    }
    OnEarlyExit(OnEarlyExit const&) = delete;
    OnEarlyExit& operator=(OnEarlyExit const&) = delete;
    void dismiss() { m_armed = false; }

private:
    Undo m_undo;
    bool m_armed { true };
};

// What the event changed in the rows the cache holds, read back in its own transaction.
struct ReadBack {
    std::optional<JobRecord> columns;
    std::optional<details::PlacedItem> item;
};

} // namespace

Result<StoredJob> apply_job_event(JobStore& store, std::string_view owner_scope, std::string_view type,
    std::optional<std::int64_t> seq, Value const& payload)
{
    auto const job_id = json_opt_str(payload, "jobId");
    if (!job_id)
        return fail("任务事件缺少 jobId");
    if (!seq)
        return fail("任务事件缺少 seq");
    if (*seq <= 0)
        return fail("任务事件 seq 无效");
    auto const event_time = util::now_rfc3339();
    auto lock = TRY(lock_store(store));
    auto& connection = lock.connection();
    auto& cache = *store.cache;
    // However this ends early, nobody knows any more what the job's rows hold: its entry goes.
    OnEarlyExit forget([&] { cache.erase(*job_id); });
    cache.check_own_changes(connection);
    auto transaction = TRY(details::Transaction::begin(connection));
    TRY(ensure_job_row(connection, owner_scope, *job_id, payload, event_time));
    TRY(cache.check_data_version(connection));
    auto const last_acked_seq = TRY(load_last_acked_seq(connection, *job_id, owner_scope));
    bool const applies = *seq > last_acked_seq;
    if (applies) {
        TRY(apply_by_type(connection, type, *job_id, payload, event_time));
        TRY(record_acked_seq(connection, *job_id, *seq, event_time));
    }
    // The job as it stands now, read before COMMIT so that no other connection's commit can come in
    // between: only the rows this event wrote when the cache holds the job, else the whole job.
    auto* cached = cache.find(*job_id, owner_scope);
    ReadBack read_back;
    std::optional<details::CachedJob> loaded;
    if (cached && applies) {
        read_back.columns = TRY(details::query_job_columns(connection, owner_scope, *job_id));
        if (type == "JOB_PROGRESS")
            read_back.item = TRY(details::query_placed_item(connection, *job_id, *json_opt_str(payload, "itemId")));
    } else if (!cached) {
        auto columns = TRY(details::query_job_columns(connection, owner_scope, *job_id));
        if (columns)
            loaded.emplace(
                std::string(owner_scope), std::move(*columns), TRY(details::query_placed_items(connection, *job_id)));
    }
    TRY(transaction.commit());
    cache.note_own_changes(connection);

    forget.dismiss();
    if (loaded)
        return cache.put(std::move(*loaded)).share();
    if (!cached || (applies && !read_back.columns)) {
        cache.erase(*job_id);
        return StoredJob();
    }
    if (read_back.columns)
        cached->set_job_columns(std::move(*read_back.columns));
    if (read_back.item)
        cached->put_item(std::move(*read_back.item));
    return cached->share();
}

} // namespace tolvaren::store
