// Job events and job details applied to a store in memory, in the order the input gives them. The
// input is a JSON array whose elements are events, [type, seq, payload] with an optional fourth
// element true for a second account, or job details (any other value). After every step:
// - a refused event or detail changed nothing at all;
// - an event whose seq is not above the job's acknowledged one succeeded and changed nothing but the
//   owner scope of a row it took over from the other account;
// - a detail older than the job's acknowledged seq left the job's state (status, counts, queue) alone;
// - an applied event set the acknowledged seq to its own and wrote what its payload says;
// - an accepted event handed back the job and its JSON exactly as a fresh load reads them;
// - no job's acknowledged seq ever went down.
#include "fuzz_support.h"

#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "util/payload.h"

#include <sqlite3.h>

#include <map>
#include <string>

namespace {

namespace json = tolvaren::util::json;
namespace payload = tolvaren::util::payload;
namespace store = tolvaren::store;

constexpr std::string_view kScope = "scope-a";
constexpr std::string_view kOtherScope = "scope-b";

store::JobStore& the_store()
{
    static auto opened = store::open_job_store(":memory:");
    if (!opened)
        tolvaren::fuzz::check_failed("the in-memory store opens", __FILE__, __LINE__);
    return **opened;
}

sqlite3* database()
{
    return the_store().connection->get();
}

void run_sql(char const* sql)
{
    FUZZ_CHECK(sqlite3_exec(database(), sql, nullptr, nullptr, nullptr) == SQLITE_OK);
}

enum class Scopes { Compared, Ignored };

// Every row of both tables, as text: what "nothing changed" is compared on.
std::string dump(Scopes scopes = Scopes::Compared)
{
    std::string out;
    auto const* jobs_sql = scopes == Scopes::Compared
        ? "SELECT * FROM jobs ORDER BY job_id"
        : "SELECT job_id,request_id,client_job_id,status,total_count,completed_count,success_count,failed_count,"
          "cancelled_count,queue_state,queue_position,queue_deadline_at,created_at,updated_at,package_id,"
          "package_file_name,package_sha256,package_size_bytes,downloaded_path,last_acked_seq FROM jobs ORDER BY "
          "job_id";
    for (char const* sql : { jobs_sql, "SELECT * FROM job_items ORDER BY job_id,item_id" }) {
        sqlite3_stmt* statement = nullptr;
        FUZZ_CHECK(sqlite3_prepare_v2(database(), sql, -1, &statement, nullptr) == SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                out += std::to_string(sqlite3_column_type(statement, i)) + ":";
                if (auto const* text = sqlite3_column_text(statement, i))
                    out.append(reinterpret_cast<char const*>(text), sqlite3_column_bytes(statement, i));
                out += '\x1f';
            }
            out += '\x1e';
        }
        sqlite3_finalize(statement);
        out += '\x1d';
    }
    return out;
}

struct Stored {
    std::string owner_scope;
    std::int64_t last_acked_seq { 0 };
    std::string state; // status, counts and queue columns, as text
};

std::map<std::string, std::int64_t> acked_seqs()
{
    std::map<std::string, std::int64_t> seqs;
    sqlite3_stmt* statement = nullptr;
    FUZZ_CHECK(
        sqlite3_prepare_v2(database(), "SELECT job_id,last_acked_seq FROM jobs", -1, &statement, nullptr) == SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW)
        seqs[std::string(
            reinterpret_cast<char const*>(sqlite3_column_text(statement, 0)), sqlite3_column_bytes(statement, 0))]
            = sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
    return seqs;
}

std::optional<Stored> stored_row(std::string const& job_id)
{
    sqlite3_stmt* statement = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(database(),
                   "SELECT owner_scope,last_acked_seq,quote(status)||','||total_count||','||completed_count||','||"
                   "success_count||','||failed_count||','||cancelled_count||','||quote(queue_state)||','||"
                   "quote(queue_position)||','||quote(queue_deadline_at) FROM jobs WHERE job_id=?1",
                   -1, &statement, nullptr)
        == SQLITE_OK);
    sqlite3_bind_text(statement, 1, job_id.data(), static_cast<int>(job_id.size()), SQLITE_TRANSIENT);
    std::optional<Stored> row;
    if (sqlite3_step(statement) == SQLITE_ROW)
        row = Stored { reinterpret_cast<char const*>(sqlite3_column_text(statement, 0)),
            sqlite3_column_int64(statement, 1), reinterpret_cast<char const*>(sqlite3_column_text(statement, 2)) };
    sqlite3_finalize(statement);
    return row;
}

bool is_state_type(std::string_view type)
{
    return type == "JOB_ACCEPTED" || type == "JOB_TERMINAL" || type == "JOB_QUEUE_EXPIRED"
        || type == "JOB_QUEUE_CANCELLED";
}

void check_counts(store::JobRecord const& job, json::Value const& body)
{
    auto const count = [&](std::string_view key, std::int64_t stored) {
        if (auto number = payload::json_opt_int(body, key))
            FUZZ_CHECK(stored == *number);
    };
    count("totalCount", job.total_count);
    count("completedCount", job.completed_count);
    count("successCount", job.success_count);
    count("failedCount", job.failed_count);
    count("cancelledCount", job.cancelled_count);
}

void check_applied(store::JobRecord const& job, std::string_view type, json::Value const& body)
{
    // A package event writes counts only into the row it creates, and then only the first four.
    if (type != "PACKAGE_READY")
        check_counts(job, body);
    if (is_state_type(type)) {
        if (auto status = payload::json_opt_str(body, "status"))
            FUZZ_CHECK(job.status == *status);
        if (job.status != "QUEUED")
            FUZZ_CHECK(!job.queue_state && !job.queue_position && !job.queue_deadline_at);
    } else if (type == "JOB_PROGRESS") {
        auto const item_id = *payload::json_non_empty_str(body, "itemId");
        bool found = false;
        for (auto const& item : job.items) {
            if (item.item_id != item_id)
                continue;
            found = true;
            FUZZ_CHECK(item.status == payload::json_str_or(body, "status", "UNKNOWN"));
            FUZZ_CHECK(item.title == payload::json_opt_str(body, "title"));
            FUZZ_CHECK(item.error_code == payload::json_opt_str(body, "errorCode"));
            FUZZ_CHECK(item.error_message == payload::json_opt_str(body, "errorMessage"));
        }
        FUZZ_CHECK(found);
    } else {
        FUZZ_CHECK(job.package_id == payload::json_opt_str(body, "packageId"));
        FUZZ_CHECK(job.package_file_name == payload::json_opt_str(body, "fileName"));
        FUZZ_CHECK(job.package_sha256 == payload::json_opt_str(body, "sha256"));
        FUZZ_CHECK(job.package_size_bytes == payload::json_opt_int(body, "sizeBytes"));
    }
}

void apply_event(json::Value const& event)
{
    auto const& parts = event.elements;
    std::string const type = parts[0].is_string() ? parts[0].text : std::string();
    std::optional<std::int64_t> seq;
    if (parts[1].is_number())
        seq = json::parse_i64(parts[1].text);
    auto const& body = parts[2];
    auto const scope = parts.size() > 3 && parts[3].is_bool() && parts[3].boolean ? kOtherScope : kScope;

    auto const job_id = payload::json_opt_str(body, "jobId");
    auto const before = dump();
    auto const before_without_scopes = dump(Scopes::Ignored);
    auto const row = job_id ? stored_row(*job_id) : std::nullopt;
    auto const result = store::apply_job_event(the_store(), scope, type, seq, body);
    if (!result) {
        FUZZ_CHECK(dump() == before);
        return;
    }
    // Accepted: a job id, a positive seq, a row of this account (taken over when it had another).
    FUZZ_CHECK(job_id && seq && *seq > 0);
    auto const after = stored_row(*job_id);
    FUZZ_CHECK(after && after->owner_scope == scope && result->has_value());
    // What comes back is the job as a fresh load reads it, and its JSON the loaded record's.
    auto const loaded = store::load_job(the_store(), scope, *job_id);
    FUZZ_CHECK(loaded && *loaded && **result == **loaded);
    FUZZ_CHECK(store::serialize_stored_job(*result) == store::serialize_job_record(**loaded));
    if (row && *seq <= row->last_acked_seq) {
        FUZZ_CHECK(dump(Scopes::Ignored) == before_without_scopes);
        FUZZ_CHECK(row->owner_scope != scope || dump() == before);
        return;
    }
    FUZZ_CHECK(type == "JOB_PROGRESS" || type == "PACKAGE_READY" || is_state_type(type));
    FUZZ_CHECK(after->last_acked_seq == *seq);
    auto const& job = **result;
    if (!row) {
        // The event made the row: its job id doubles as the request id, the status is the payload's
        // (the item's, for progress) or ACCEPTED, and the four counts come from the payload.
        FUZZ_CHECK(job.request_id == *job_id && !job.client_job_id);
        FUZZ_CHECK(job.status == payload::json_str_or(body, "status", "ACCEPTED"));
        FUZZ_CHECK(job.total_count == payload::json_int_or(body, "totalCount", 0));
        FUZZ_CHECK(job.failed_count == payload::json_int_or(body, "failedCount", 0));
    }
    check_applied(job, type, body);
}

void save_detail(json::Value const& detail)
{
    auto const before = dump();
    auto const* job = payload::member(detail, "job");
    auto const job_id = job ? payload::json_non_empty_str(*job, "jobId") : std::nullopt;
    auto const row = job_id ? stored_row(*job_id) : std::nullopt;
    auto const result = store::save_job_detail(the_store(), kScope, detail);
    if (!result) {
        FUZZ_CHECK(dump() == before);
        return;
    }
    FUZZ_CHECK(job_id && result->job_id == *job_id);
    FUZZ_CHECK(result->request_id == payload::json_str_or(*job, "requestId", *job_id));
    auto const event_seq = payload::json_int_or(*job, "eventSeq", 0);
    auto const after = stored_row(*job_id);
    if (row && event_seq < row->last_acked_seq) {
        // Older than the events the row holds: their state stays.
        FUZZ_CHECK(after && after->state == row->state);
    } else {
        FUZZ_CHECK(result->status == payload::json_str_or(*job, "status", "UNKNOWN"));
        FUZZ_CHECK(result->queue_state == payload::json_opt_str(*job, "queueState"));
        FUZZ_CHECK(result->queue_position == payload::json_opt_int(*job, "queuePosition"));
        FUZZ_CHECK(result->total_count == payload::json_int_or(*job, "totalCount", 0));
    }
    FUZZ_CHECK(after && after->owner_scope == kScope);
    FUZZ_CHECK(after->last_acked_seq == (row ? std::max(row->last_acked_seq, event_seq) : event_seq));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const document = json::parse(tolvaren::fuzz::as_text(data, size));
    if (!document || !document->is_array())
        return 0;
    run_sql("DELETE FROM job_items; DELETE FROM jobs;");
    auto seqs = acked_seqs();
    for (auto const& step : document->elements) {
        if (step.is_array() && step.elements.size() >= 3)
            apply_event(step);
        else
            save_detail(step);
        auto const now = acked_seqs();
        for (auto const& [job_id, seq] : seqs) {
            auto const found = now.find(job_id);
            FUZZ_CHECK(found == now.end() || found->second >= seq);
        }
        seqs = now;
    }
    return 0;
}
