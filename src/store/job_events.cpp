// Applying realtime job events, each in one transaction and at most once per sequence number: an
// event whose seq is not above the job's last acknowledged one changes nothing.
#include "store/details/job_events.h"
#include "store/details/job_cache.h"
#include "store/details/writes.h"
#include "store/job_store.h"
#include "util/payload.h"
#include "util/time.h"

#include <algorithm>
#include <array>
#include <unordered_map>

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

// The counts an event may carry, in the order of the jobs table's count columns.
constexpr char const* kCountKeys[]
    = { "totalCount", "completedCount", "successCount", "failedCount", "cancelledCount" };

Result<void> bind_counts(details::Statement& statement, int first, Value const& payload)
{
    for (int i = 0; i < static_cast<int>(std::size(kCountKeys)); ++i)
        TRY(statement.bind_optional_int64(first + i, json_opt_int(payload, kCountKeys[i])));
    return {};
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
constexpr char kEventItemUpsertSql[]
    = "INSERT INTO job_items(job_id,item_id,position,title,status,error_code,error_message) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(job_id,item_id) DO UPDATE SET "
      "position=COALESCE(excluded.position,job_items.position),title=excluded.title,status=excluded.status,"
      "error_code=excluded.error_code,error_message=excluded.error_message";

Result<void> upsert_event_item(Connection& connection, std::string_view job_id, Value const& payload)
{
    return details::upsert_item(connection, job_id, payload, kEventItemUpsertSql);
}

Result<void> apply_by_type(Connection& connection, std::string_view type, std::string_view job_id, Value const& payload,
    std::string_view event_time)
{
    auto const known = job_event_type(type);
    if (known == JobEventType::Progress) {
        TRY(apply_job_counts(connection, job_id, payload, event_time));
        return upsert_event_item(connection, job_id, payload);
    }
    if (known == JobEventType::PackageReady)
        return details::update_package_columns(connection, job_id, payload, event_time);
    if (known) // accepted, terminal, or the queue's end: the job's state and counts
        return apply_job_state(connection, job_id, payload, event_time);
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

// What the applied events of a group do to one job's row when the group writes the row once, after
// all its events (write_at_once): each column ends with the value the last event that writes it
// gives, as after the same events one by one, which share the group's event time.
struct JobRowChanges {
    std::int64_t last_acked_seq { 0 }; // as read at the job's first event, then each applied event's
    std::optional<std::string> status; // the last state event's status
    std::array<std::optional<std::int64_t>, 5> counts; // total, completed, success, failed, cancelled
    // A state event clears the queue columns unless the status after it is exactly QUEUED. Until an
    // event of the group gives a status, that status is the stored one, which only the statement sees.
    bool clear_queue { false };
    bool clear_queue_unless_stored_queued { false };
    // The last PACKAGE_READY's columns, all four written.
    bool package { false };
    std::optional<std::string> package_id, package_file_name, package_sha256;
    std::optional<std::int64_t> package_size_bytes;
};

// A job that events of the group were applied to (or, by the sequence rule, found already applied).
struct TouchedJob {
    std::string job_id;
    bool applied { false }; // an event of the group changed its rows
    std::vector<std::string> item_ids; // the items its progress events wrote, first write first
    // Where each of them is in item_ids: a group of a fast stream writes hundreds of items of a job.
    std::unordered_map<std::string, std::size_t> item_slots;
    // write_at_once only: the row's changes, and, when the cache holds the job (`cached`, found at its
    // first event), `items` already holds each written item as stored.
    std::optional<JobRowChanges> row;
    // What the group changed in the rows the cache holds, read back inside the transaction. The
    // entry is shared: settling a job the cache did not hold may push this one out of the cache
    // before it is settled itself, and it must still be there to be written.
    std::shared_ptr<details::CachedJob> cached;
    std::optional<JobRecord> columns;
    std::vector<details::PlacedItem> items;
    std::optional<details::CachedJob> loaded; // the whole job, when the cache did not hold it
    StoredJob stored;
};

TouchedJob& touch(std::vector<TouchedJob>& jobs, std::string_view job_id)
{
    for (auto& job : jobs)
        if (job.job_id == job_id)
            return job;
    return jobs.emplace_back(TouchedJob { std::string(job_id) });
}

// The events of a group as screened before the store is touched: one result per event (its refusal,
// or a placeholder until it is written) and the job id of each event that goes on to the store.
struct ScreenedEvents {
    std::vector<Result<StoredJob>> results;
    std::vector<std::optional<std::string>> job_ids; // none: refused

    bool any_to_write() const
    {
        return std::any_of(job_ids.begin(), job_ids.end(), [](auto const& job_id) { return job_id.has_value(); });
    }
    // A failure of the whole group: its message for every event that reached the store.
    std::vector<Result<StoredJob>> fail_all(UserMessage const& message)
    {
        for (std::size_t i = 0; i < results.size(); ++i)
            if (job_ids[i])
                results[i] = fail(message);
        return std::move(results);
    }
};

// Refuses an event without a job id or a seq above 0.
ScreenedEvents screen_events(std::span<JobEventView const> events)
{
    ScreenedEvents screened;
    screened.results.reserve(events.size());
    for (auto const& event : events) {
        auto job_id = json_opt_str(*event.payload, "jobId");
        if (!job_id)
            screened.results.emplace_back(fail("任务事件缺少 jobId"));
        else if (!event.seq)
            screened.results.emplace_back(fail("任务事件缺少 seq"));
        else if (*event.seq <= 0)
            screened.results.emplace_back(fail("任务事件 seq 无效"));
        else
            screened.results.emplace_back(StoredJob());
        if (!screened.results.back())
            job_id.reset();
        screened.job_ids.push_back(std::move(job_id));
    }
    return screened;
}

// What the writes of one group share inside its transaction.
struct GroupWrite {
    Connection& connection;
    details::JobCache& cache;
    std::string_view owner_scope;
    std::span<JobEventView const> events;
    std::string_view event_time;
    // A group of more than one event gives each a savepoint.
    bool savepoints { false };
    // Whether the cache has compared the file's data version yet in this transaction.
    bool version_checked { false };
};

// Steps 6 and 7 of an event: makes or takes over the job's row, and reads its last acknowledged seq.
Result<std::int64_t> take_job_row(GroupWrite& group, std::string_view job_id, Value const& payload)
{
    auto& connection = group.connection;
    TRY(ensure_job_row(connection, group.owner_scope, job_id, payload, group.event_time));
    if (!group.version_checked) {
        // The first write has taken the file's write lock: no other connection commits until COMMIT.
        group.version_checked = true;
        TRY(group.cache.check_data_version(connection));
    }
    return load_last_acked_seq(connection, job_id, group.owner_scope);
}

// Steps 6 to 10 of one event inside the group's transaction. True when the event's seq was above the
// job's last acknowledged one, and the event was applied.
Result<bool> write_event(GroupWrite& group, JobEventView const& event, std::string_view job_id)
{
    auto& connection = group.connection;
    auto const last_acked_seq = TRY(take_job_row(group, job_id, *event.payload));
    if (*event.seq <= last_acked_seq)
        return false;
    TRY(apply_by_type(connection, event.type, job_id, *event.payload, group.event_time));
    TRY(record_acked_seq(connection, job_id, *event.seq, group.event_time));
    return true;
}

Result<void> run_sql(Connection& connection, std::string_view sql)
{
    auto statement = TRY(connection.prepare_cached(sql));
    return statement.run();
}

// Takes back the writes of the event whose savepoint is open.
Result<void> undo_savepoint(Connection& connection)
{
    TRY(run_sql(connection, "ROLLBACK TO job_event"));
    return run_sql(connection, "RELEASE job_event");
}

// The item's index in the job's item_ids, added there when the group had not written it yet.
std::size_t note_item_id(TouchedJob& job, std::string item_id)
{
    auto const [slot, added] = job.item_slots.try_emplace(std::move(item_id), job.item_ids.size());
    if (added)
        job.item_ids.push_back(slot->first);
    return slot->second;
}

// Notes the job of an event that went through, and the item its progress event wrote.
void note_written(std::vector<TouchedJob>& touched, std::string_view job_id, JobEventView const& event, bool applied)
{
    auto& job = touch(touched, job_id);
    if (!applied)
        return;
    job.applied = true;
    if (job_event_type(event.type) == JobEventType::Progress) {
        auto item_id = *json_opt_str(*event.payload, "itemId");
        note_item_id(job, std::move(item_id));
    }
}

enum class GroupGoes { On, Ends };

// Writes event i of the group, in a savepoint of its own when the group has several: an event that
// fails takes back only its own writes, and its result is its failure. One that can never apply is
// refused and the group goes on; at a database failure (also a savepoint that cannot begin) the group
// ends there. A failure returned fails the whole group: the writes of a lone event, a savepoint that
// cannot be taken back or released.
Result<GroupGoes> write_group_event(
    GroupWrite& group, ScreenedEvents& screened, std::vector<TouchedJob>& touched, std::size_t i)
{
    if (group.savepoints) {
        if (auto begun = run_sql(group.connection, "SAVEPOINT job_event"); !begun) {
            screened.results[i] = fail(begun.error());
            return GroupGoes::Ends;
        }
    }
    auto applied = write_event(group, group.events[i], *screened.job_ids[i]);
    if (!applied) {
        if (!group.savepoints)
            return fail(applied.error()); // the group's only event
        screened.results[i] = fail(applied.error());
        TRY(undo_savepoint(group.connection));
        return is_database_failure(applied.error()) ? GroupGoes::Ends : GroupGoes::On;
    }
    if (group.savepoints)
        TRY(run_sql(group.connection, "RELEASE job_event"));
    note_written(touched, *screened.job_ids[i], group.events[i], *applied);
    return GroupGoes::On;
}

// Writes the screened events in arrival order. The number of results the group keeps: up to and
// including the event where it ended; the events before it are still committed, as one by one they
// would have been.
Result<std::size_t> write_group(GroupWrite& group, ScreenedEvents& screened, std::vector<TouchedJob>& touched)
{
    for (std::size_t i = 0; i < group.events.size(); ++i) {
        if (!screened.job_ids[i])
            continue;
        if (TRY(write_group_event(group, screened, touched, i)) == GroupGoes::Ends)
            return i + 1;
    }
    return group.events.size();
}

// A group can be written at once when none of its events can be refused: its type is known, and a
// progress event names its item. Otherwise a refused event has to take back its own writes only.
bool can_write_at_once(std::span<JobEventView const> events, ScreenedEvents const& screened)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!screened.job_ids[i])
            continue;
        auto const type = job_event_type(events[i].type);
        if (!type || (*type == JobEventType::Progress && !json_non_empty_str(*events[i].payload, "itemId")))
            return false;
    }
    return true;
}

void add_counts(JobRowChanges& row, Value const& payload)
{
    static_assert(std::size(kCountKeys) == std::tuple_size_v<decltype(row.counts)>);
    for (std::size_t i = 0; i < row.counts.size(); ++i)
        if (auto count = json_opt_int(payload, kCountKeys[i]))
            row.counts[i] = count;
}

// What an applied event does to its job's row, after what the events before it did.
void add_to_row(JobRowChanges& row, JobEventType type, Value const& payload)
{
    if (type == JobEventType::Progress) {
        add_counts(row, payload);
        return;
    }
    if (type == JobEventType::PackageReady) {
        row.package = true;
        row.package_id = json_opt_str(payload, "packageId");
        row.package_file_name = json_opt_str(payload, "fileName");
        row.package_sha256 = json_opt_str(payload, "sha256");
        row.package_size_bytes = details::json_size_bytes(payload);
        return;
    }
    if (auto status = json_opt_str(payload, "status"))
        row.status = std::move(status);
    add_counts(row, payload);
    if (!row.status)
        row.clear_queue_unless_stored_queued = true;
    else if (*row.status != "QUEUED")
        row.clear_queue = true;
}

// The job row as the group's applied events leave it. In the statement `status` is the stored value
// from before the group.
Result<void> write_job_row(
    Connection& connection, std::string_view job_id, JobRowChanges const& row, std::string_view event_time)
{
    auto statement = TRY(connection.prepare_cached(
        "UPDATE jobs SET status=COALESCE(?2,status),total_count=COALESCE(?3,total_count),"
        "completed_count=COALESCE(?4,completed_count),success_count=COALESCE(?5,success_count),"
        "failed_count=COALESCE(?6,failed_count),cancelled_count=COALESCE(?7,cancelled_count),"
        "queue_state=CASE WHEN ?8 OR (?9 AND status<>'QUEUED') THEN NULL ELSE queue_state END,"
        "queue_position=CASE WHEN ?8 OR (?9 AND status<>'QUEUED') THEN NULL ELSE queue_position END,"
        "queue_deadline_at=CASE WHEN ?8 OR (?9 AND status<>'QUEUED') THEN NULL ELSE queue_deadline_at END,"
        "package_id=CASE WHEN ?10 THEN ?11 ELSE package_id END,"
        "package_file_name=CASE WHEN ?10 THEN ?12 ELSE package_file_name END,"
        "package_sha256=CASE WHEN ?10 THEN ?13 ELSE package_sha256 END,"
        "package_size_bytes=CASE WHEN ?10 THEN ?14 ELSE package_size_bytes END,"
        "updated_at=?15,last_acked_seq=?16 WHERE job_id=?1"));
    TRY(statement.bind_text(1, job_id));
    TRY(statement.bind_optional_text(2, row.status));
    for (std::size_t i = 0; i < row.counts.size(); ++i)
        TRY(statement.bind_optional_int64(3 + static_cast<int>(i), row.counts[i]));
    TRY(statement.bind_int64(8, row.clear_queue));
    TRY(statement.bind_int64(9, row.clear_queue_unless_stored_queued));
    TRY(statement.bind_int64(10, row.package));
    TRY(statement.bind_optional_text(11, row.package_id));
    TRY(statement.bind_optional_text(12, row.package_file_name));
    TRY(statement.bind_optional_text(13, row.package_sha256));
    TRY(statement.bind_optional_int64(14, row.package_size_bytes));
    TRY(statement.bind_text(15, event_time));
    TRY(statement.bind_int64(16, row.last_acked_seq));
    return statement.run();
}

// The job's first event in the group makes or takes over its row (steps 6 and 7 of an event alone,
// which later events of the job would find done) and reads its last acknowledged seq.
Result<void> begin_job(GroupWrite& group, TouchedJob& job, JobEventView const& event)
{
    auto const last_acked_seq = TRY(take_job_row(group, job.job_id, *event.payload));
    job.row.emplace();
    job.row->last_acked_seq = last_acked_seq;
    // Taken after the row, whose first write has checked the cache against the file: held there, the
    // job is known as stored before the group, and what the group writes is known without reading.
    job.cached = group.cache.find(job.job_id, group.owner_scope);
    return {};
}

// A written item as stored; written again in the group, it replaces what the earlier write left.
void note_item(TouchedJob& job, details::PlacedItem&& item)
{
    auto const slot = note_item_id(job, item.item.item_id);
    if (slot < job.items.size())
        job.items[slot] = std::move(item);
    else
        job.items.push_back(std::move(item));
}

// The item as the event's upsert leaves it in a job the cache holds: the event's columns, and the
// position it had before when the event carries none (written earlier in the group, or as the cache
// holds it; none for a new item).
details::PlacedItem item_as_written(TouchedJob const& job, Value const& payload)
{
    details::PlacedItem placed;
    placed.item.item_id = *json_opt_str(payload, "itemId");
    placed.item.title = json_opt_str(payload, "title");
    placed.item.status = json_str_or(payload, "status", "UNKNOWN");
    placed.item.error_code = json_opt_str(payload, "errorCode");
    placed.item.error_message = json_opt_str(payload, "errorMessage");
    placed.position = json_opt_int(payload, "position");
    if (placed.position)
        return placed;
    if (auto const slot = job.item_slots.find(placed.item.item_id); slot != job.item_slots.end())
        placed.position = job.items[slot->second].position;
    else if (auto const stored = job.cached->position_of(placed.item.item_id))
        placed.position = *stored;
    return placed;
}

// Writes a group none of whose events can be refused: per event at most its item, and each job's row
// once after all of them. The rows end as after the same events one by one (the sequence rule is kept
// on the seq each job's first event read); a failure fails the whole attempt, and the caller writes
// the group again event by event.
Result<void> write_at_once(GroupWrite& group, ScreenedEvents const& screened, std::vector<TouchedJob>& touched)
{
    for (std::size_t i = 0; i < group.events.size(); ++i) {
        if (!screened.job_ids[i])
            continue;
        auto const& event = group.events[i];
        auto& job = touch(touched, *screened.job_ids[i]);
        if (!job.row)
            TRY(begin_job(group, job, event));
        if (*event.seq <= job.row->last_acked_seq)
            continue;
        auto const type = *job_event_type(event.type);
        if (type == JobEventType::Progress) {
            TRY(upsert_event_item(group.connection, job.job_id, *event.payload));
            // A job the cache does not hold is read back whole before COMMIT.
            if (job.cached)
                note_item(job, item_as_written(job, *event.payload));
        }
        add_to_row(*job.row, type, *event.payload);
        job.row->last_acked_seq = *event.seq;
        job.applied = true;
    }
    for (auto const& job : touched)
        if (job.applied)
            TRY(write_job_row(group.connection, job.job_id, *job.row, group.event_time));
    return {};
}

// Reads back, before COMMIT so that no other connection's commit can come in between, what the group
// left of the job: only the rows it wrote when the cache holds the job, else the whole job.
Result<void> read_back(Connection& connection, std::string_view owner_scope, details::JobCache& cache, TouchedJob& job)
{
    // Written at once, a job the cache holds is settled from its row's changes and its items as written.
    if (!job.row)
        job.cached = cache.find(job.job_id, owner_scope);
    if (job.cached && (!job.applied || job.row))
        return {};
    auto columns = TRY(details::query_job_columns(connection, owner_scope, job.job_id));
    if (!job.cached) {
        if (columns)
            job.loaded.emplace(std::string(owner_scope), std::move(*columns),
                TRY(details::query_placed_items(connection, job.job_id)));
        return {};
    }
    job.columns = std::move(columns);
    if (!job.columns)
        return {};
    for (auto const& item_id : job.item_ids)
        if (auto item = TRY(details::query_placed_item(connection, job.job_id, item_id)))
            job.items.push_back(std::move(*item));
    return {};
}

// The job's columns as write_job_row leaves them, from what they were before the group.
void apply_row_changes(JobRecord& record, JobRowChanges const& row, std::string_view event_time)
{
    // The statement reads the status from before the group for the queue's rule.
    bool const clear_queue = row.clear_queue || (row.clear_queue_unless_stored_queued && record.status != "QUEUED");
    if (row.status)
        record.status = *row.status;
    std::int64_t* const counts[] = { &record.total_count, &record.completed_count, &record.success_count,
        &record.failed_count, &record.cancelled_count };
    static_assert(std::size(counts) == std::tuple_size_v<decltype(row.counts)>);
    for (std::size_t i = 0; i < row.counts.size(); ++i)
        if (row.counts[i])
            *counts[i] = *row.counts[i];
    if (clear_queue) {
        record.queue_state.reset();
        record.queue_position.reset();
        record.queue_deadline_at.reset();
    }
    if (row.package) {
        record.package_id = row.package_id;
        record.package_file_name = row.package_file_name;
        record.package_sha256 = row.package_sha256;
        record.package_size_bytes = row.package_size_bytes;
    }
    record.updated_at = event_time;
}

// After COMMIT: the cache takes what was read back, or for a job it holds that was written at once
// the changes as written, and hands out the job as it now stands.
void settle(details::JobCache& cache, TouchedJob& job, std::string_view event_time)
{
    if (job.loaded) {
        job.stored = cache.put(std::move(*job.loaded)).share();
        return;
    }
    if (job.cached && job.applied && job.row)
        job.cached->change_job_columns([&](JobRecord& record) { apply_row_changes(record, *job.row, event_time); });
    else if (!job.cached || (job.applied && !job.columns)) {
        cache.erase(job.job_id);
        return;
    }
    if (job.columns)
        job.cached->set_job_columns(std::move(*job.columns));
    for (auto& item : job.items)
        job.cached->put_item(std::move(item));
    job.stored = job.cached->share();
}

// Reads back what the group left of every touched job, then commits.
Result<void> read_back_and_commit(
    GroupWrite& group, std::vector<TouchedJob>& touched, details::Transaction& transaction)
{
    for (auto& job : touched)
        TRY(read_back(group.connection, group.owner_scope, group.cache, job));
    return transaction.commit();
}

// After COMMIT: each event that went through is answered with its job as the whole group left it.
std::vector<Result<StoredJob>> settle_group(
    details::JobCache& cache, ScreenedEvents& screened, std::vector<TouchedJob>& touched, std::string_view event_time)
{
    for (auto& job : touched)
        settle(cache, job, event_time);
    for (std::size_t i = 0; i < screened.results.size(); ++i)
        if (screened.job_ids[i] && screened.results[i])
            screened.results[i] = touch(touched, *screened.job_ids[i]).stored;
    return std::move(screened.results);
}

// How a group written at once ended. A BEGIN, a read back or a COMMIT that fails fails every event,
// as it would event by event; a write that fails leaves nothing of the group (the transaction rolls
// back) and the cache as it was, for the group to be written again event by event.
struct AtOnce {
    enum class Ended : std::uint8_t { Committed, Failed, WriteAgain };
    Ended ended;
    std::vector<Result<StoredJob>> results; // committed or failed: one per event
};

AtOnce apply_at_once(Connection& connection, details::JobCache& cache, std::string_view owner_scope,
    std::span<JobEventView const> events, std::string_view event_time, ScreenedEvents& screened,
    std::vector<TouchedJob>& touched)
{
    auto transaction = details::Transaction::begin(connection);
    if (!transaction)
        return { AtOnce::Ended::Failed, screened.fail_all(transaction.error()) };
    GroupWrite group { connection, cache, owner_scope, events, event_time };
    if (!write_at_once(group, screened, touched))
        return { AtOnce::Ended::WriteAgain, {} };
    if (auto committed = read_back_and_commit(group, touched, *transaction); !committed)
        return { AtOnce::Ended::Failed, screened.fail_all(committed.error()) };
    cache.note_own_changes(connection);
    return { AtOnce::Ended::Committed, settle_group(cache, screened, touched, event_time) };
}

} // namespace

std::optional<JobEventType> job_event_type(std::string_view type)
{
    for (auto const& known : kJobEventTypes)
        if (known.name == type)
            return known.type;
    return std::nullopt;
}

bool is_job_event_type(std::string_view type)
{
    return job_event_type(type).has_value();
}

Result<StoredJob> apply_job_event(JobStore& store, std::string_view owner_scope, std::string_view type,
    std::optional<std::int64_t> seq, Value const& payload)
{
    JobEventView const event { type, seq, &payload };
    auto results = apply_job_events(store, owner_scope, std::span(&event, 1));
    return std::move(results.front());
}

namespace {

// How a group may be written: at once when none of its events can be refused, or always step by step.
enum class Route : std::uint8_t { AtOnceWhenSafe, StepByStep };

std::vector<Result<StoredJob>> apply_events(
    JobStore& store, std::string_view owner_scope, std::span<JobEventView const> events, Route route)
{
    auto screened = screen_events(events);
    if (!screened.any_to_write())
        return std::move(screened.results);

    auto const event_time = util::now_rfc3339();
    auto lock = lock_store(store);
    if (!lock)
        return screened.fail_all(lock.error());
    auto& connection = lock->connection();
    auto& cache = *store.cache;
    // The jobs of the events that went through; an event taken back by its savepoint leaves its job
    // as the cache holds it.
    std::vector<TouchedJob> touched;
    // However this ends early, nobody knows any more what the touched jobs' rows hold: their entries go.
    OnEarlyExit forget([&] {
        for (auto const& job : touched)
            cache.erase(job.job_id);
    });
    cache.check_own_changes(connection);
    // An event alone that cannot be refused is written at once too: one statement for its job row
    // (its changes and its seq together) instead of two. The step-by-step route stays for events that
    // can be refused, and as the reference the writing at once is tested against.
    if (route == Route::AtOnceWhenSafe && can_write_at_once(events, screened)) {
        auto at_once = apply_at_once(connection, cache, owner_scope, events, event_time, screened, touched);
        if (at_once.ended == AtOnce::Ended::Committed)
            forget.dismiss();
        if (at_once.ended != AtOnce::Ended::WriteAgain)
            return std::move(at_once.results);
        // A database failure somewhere in the group, which is taken back whole: written again event
        // by event, the group ends at the event that fails, and the events before it stay.
        touched.clear();
    }
    auto transaction = details::Transaction::begin(connection);
    if (!transaction)
        return screened.fail_all(transaction.error());

    GroupWrite group { connection, cache, owner_scope, events, event_time, events.size() > 1 };
    auto const end = write_group(group, screened, touched);
    if (!end)
        return screened.fail_all(end.error());
    screened.results.resize(*end);
    screened.job_ids.resize(*end);
    if (auto committed = read_back_and_commit(group, touched, *transaction); !committed)
        return screened.fail_all(committed.error());
    cache.note_own_changes(connection);
    forget.dismiss();
    return settle_group(cache, screened, touched, event_time);
}

} // namespace

std::vector<Result<StoredJob>> apply_job_events(
    JobStore& store, std::string_view owner_scope, std::span<JobEventView const> events)
{
    return apply_events(store, owner_scope, events, Route::AtOnceWhenSafe);
}

namespace details {

Result<StoredJob> apply_job_event_by_steps(JobStore& store, std::string_view owner_scope, std::string_view type,
    std::optional<std::int64_t> seq, Value const& payload)
{
    JobEventView const event { type, seq, &payload };
    auto results = apply_events(store, owner_scope, std::span(&event, 1), Route::StepByStep);
    return std::move(results.front());
}

} // namespace details

} // namespace tolvaren::store
