// Recording a submission the service accepted: the job row with the identifiers the client chose,
// and one PENDING item per submitted id, in submission order.
#include "store/details/job_cache.h"
#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "util/payload.h"
#include "util/time.h"

namespace tolvaren::store {

Result<std::string> require_submit_job_id(std::optional<std::string> job_id)
{
    if (!job_id)
        return fail("任务提交响应无效");
    return std::move(*job_id);
}

Result<JobRecord> record_submitted_job(JobStore& store, std::string_view owner_scope, std::string_view job_id,
    std::string_view request_id, std::optional<std::string> const& client_job_id, util::json::Value const& payload,
    std::vector<std::string> const& item_ids)
{
    using namespace util::payload;
    auto const now = util::now_rfc3339();
    {
        auto lock = TRY(lock_store(store));
        store.cache->erase(job_id);
        auto& connection = lock.connection();
        auto transaction = TRY(details::Transaction::begin(connection));
        {
            // Unlike a job detail, an answer keeps a stored client job id when none is given and leaves
            // the cancelled count, the queue columns and the acknowledged event number alone.
            auto statement = TRY(connection.prepare_cached(
                "INSERT INTO jobs(job_id,owner_scope,request_id,client_job_id,status,total_count,completed_count,"
                "success_count,failed_count,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10) "
                "ON CONFLICT(job_id) DO UPDATE SET owner_scope=excluded.owner_scope,request_id=excluded.request_id,"
                "client_job_id=COALESCE(excluded.client_job_id,jobs.client_job_id),status=excluded.status,"
                "total_count=excluded.total_count,completed_count=excluded.completed_count,"
                "success_count=excluded.success_count,failed_count=excluded.failed_count,"
                "updated_at=excluded.updated_at"));
            TRY(statement.bind_text(1, job_id));
            TRY(statement.bind_text(2, owner_scope));
            TRY(statement.bind_text(3, request_id));
            TRY(statement.bind_optional_text(4, client_job_id));
            TRY(statement.bind_text(5, json_str_or(payload, "status", "ACCEPTED")));
            TRY(statement.bind_int64(
                6, json_int_or(payload, "totalCount", static_cast<std::int64_t>(item_ids.size()))));
            TRY(statement.bind_int64(7, json_int_or(payload, "completedCount", 0)));
            TRY(statement.bind_int64(8, json_int_or(payload, "successCount", 0)));
            TRY(statement.bind_int64(9, json_int_or(payload, "failedCount", 0)));
            TRY(statement.bind_text(10, now));
            TRY(statement.run());
        }
        for (std::size_t position = 0; position < item_ids.size(); ++position) {
            // An item the job already has (written by an earlier event) keeps its row unchanged.
            auto statement = TRY(connection.prepare_cached("INSERT INTO job_items(job_id,item_id,position,status) "
                                                           "VALUES(?1,?2,?3,'PENDING') "
                                                           "ON CONFLICT(job_id,item_id) DO NOTHING"));
            TRY(statement.bind_text(1, job_id));
            TRY(statement.bind_text(2, item_ids[position]));
            TRY(statement.bind_int64(3, static_cast<std::int64_t>(position)));
            TRY(statement.run());
        }
        TRY(transaction.commit());
    }
    auto loaded = TRY(load_job(store, owner_scope, job_id));
    if (!loaded)
        return fail(job_save_error());
    return std::move(*loaded);
}

} // namespace tolvaren::store
