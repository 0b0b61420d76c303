// The local job store: each account's jobs and their items in client.sqlite3, keyed by owner scope.
// Every operation is synchronous, runs its SQL on the calling thread under the store's one mutex, and
// reports a failure as the fixed user message; every write is one transaction, rolled back whole.
#pragma once

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::store {

namespace details {
class Connection;
class JobCache;
} // namespace details

// One item of a job. Its position only orders the list and is not part of the record.
struct JobItemRecord {
    std::string item_id;
    std::optional<std::string> title;
    std::string status;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;

    friend bool operator==(JobItemRecord const&, JobItemRecord const&) = default;
};

// One `jobs` row with its items, fields in column order.
struct JobRecord {
    std::string job_id;
    std::string request_id;
    std::optional<std::string> client_job_id;
    std::string status;
    std::int64_t total_count { 0 };
    std::int64_t completed_count { 0 };
    std::int64_t success_count { 0 };
    std::int64_t failed_count { 0 };
    std::int64_t cancelled_count { 0 };
    std::optional<std::string> queue_state;
    std::optional<std::int64_t> queue_position;
    std::optional<std::string> queue_deadline_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> package_id;
    std::optional<std::string> package_file_name;
    std::optional<std::string> package_sha256;
    std::optional<std::int64_t> package_size_bytes;
    std::optional<std::string> downloaded_path;
    std::vector<JobItemRecord> items;

    friend bool operator==(JobRecord const&, JobRecord const&) = default;
};

// The JSON texts of a job's items in runs of consecutive items, each run their texts joined by
// commas: written in order as the values of one array, they are serialize_job_items of the items.
using ItemsJsonChunks = std::vector<std::shared_ptr<std::string>>;

// The job as an event left it, or none when it could not be found afterwards. It shares the store's
// cached record of the job and the JSON texts of its items, so handing it out costs the same for 10
// items as for 4,000. It never changes once handed out, and reads as the record it holds.
class StoredJob {
public:
    StoredJob() = default;
    StoredJob(std::shared_ptr<JobRecord const> record, std::shared_ptr<ItemsJsonChunks const> items_json)
        : m_record(std::move(record))
        , m_items_json(std::move(items_json))
    {
    }

    bool has_value() const { return m_record != nullptr; }
    explicit operator bool() const { return has_value(); }
    JobRecord const& operator*() const { return *m_record; }
    JobRecord const* operator->() const { return m_record.get(); }
    // The record's items as serialize_job_items writes them, in runs (write_stored_job writes them).
    ItemsJsonChunks const& items_json_chunks() const { return *m_items_json; }

private:
    std::shared_ptr<JobRecord const> m_record;
    std::shared_ptr<ItemsJsonChunks const> m_items_json;
};

// The connection and the identity of this installation.
struct JobStore {
    JobStore(std::unique_ptr<details::Connection>, std::string client_instance_id);
    ~JobStore();
    JobStore(JobStore const&) = delete;
    JobStore& operator=(JobStore const&) = delete;

    // Fixed at open; read by any thread without the lock.
    std::string const client_instance_id;

    // Guards `connection` and `poisoned`. Never held while waiting for anything but SQLite.
    std::mutex mutex;
    // Set when an operation left by an exception while it held the lock: the connection may then be
    // inside a half-done transaction, so later operations refuse to use it.
    bool poisoned { false };
    std::unique_ptr<details::Connection> connection;
    // The jobs events last wrote, as the page receives them (details/job_cache.h).
    std::unique_ptr<details::JobCache> cache;
};

// The held store mutex. Functions that take it run under the lock their caller already holds.
class StoreLock {
public:
    explicit StoreLock(JobStore&);
    StoreLock(StoreLock&&) noexcept;
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock();

    details::Connection& connection() const { return *m_store->connection; }

private:
    JobStore* m_store;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions_at_lock;
};

// The messages of the store. The two of the database itself are of kind Database; the others Plain.
UserMessage db_error_message(); // "本地任务数据库操作失败": any database failure
UserMessage detail_save_error(); // "任务详情保存失败": a saved detail that cannot be read back
UserMessage job_save_error(); // "任务保存失败": a recorded submission that cannot be read back
UserMessage store_unavailable_message(); // "本地任务数据库不可用": an earlier holder of the lock failed

// True for a message of kind Database: the database itself failed (a statement, BEGIN, COMMIT, or a
// lock whose earlier holder failed), which a later try may not meet. Every other message of a write refuses
// its input, and the same input is refused again on every try.
bool is_database_failure(UserMessage const&);

// Opens client.sqlite3 (the parent folder must exist), applies the schema, the migrations of older
// databases and the indexes, and fixes the client instance id: kept when stored, else made and stored.
// Any failure: db_error_message(); statements that ran before it stay done and are safe to run again.
Result<std::shared_ptr<JobStore>> open_job_store(std::filesystem::path const& database_path);

// Waits for the store mutex without a time limit. "本地任务数据库不可用" when an earlier holder failed.
Result<StoreLock> lock_store(JobStore&);

// The job with its items, or nullopt when the job id has no row under this owner scope.
Result<std::optional<JobRecord>> load_job(JobStore&, std::string_view owner_scope, std::string_view job_id);
// As load_job under a lock already held, but a missing row is a database failure.
Result<JobRecord> query_job_record(StoreLock&, std::string_view owner_scope, std::string_view job_id);

// Records where a package was saved. A job id without a row under this owner scope changes nothing
// and still succeeds.
Result<void> set_downloaded_path(
    JobStore&, std::string_view owner_scope, std::string_view job_id, std::string_view path);

// {"jobId","lastAckedSeq"} objects of the owner scope's jobs that have seen an event, most recently
// updated first, at most 500.
Result<std::vector<util::json::Value>> list_job_cursors(JobStore&, std::string_view owner_scope);

// The owner scope's jobs, newest first (ties by job id, descending), under one hold of the lock.
Result<std::vector<JobRecord>> list_local_jobs(JobStore&, std::string_view owner_scope);

// Stores the service's view of one job (a JobDetail) and returns the job as stored afterwards.
Result<JobRecord> save_job_detail(JobStore&, std::string_view owner_scope, util::json::Value const& detail);

// The realtime job events, by the envelope's `type` (compared byte for byte): the store applies
// exactly these, and an envelope of any other type carries no job event.
enum class JobEventType : std::uint8_t { Accepted, Progress, Terminal, PackageReady, QueueExpired, QueueCancelled };
struct JobEventTypeName {
    std::string_view name;
    JobEventType type;
};
inline constexpr JobEventTypeName kJobEventTypes[] = {
    { "JOB_ACCEPTED", JobEventType::Accepted },
    { "JOB_PROGRESS", JobEventType::Progress },
    { "JOB_TERMINAL", JobEventType::Terminal },
    { "PACKAGE_READY", JobEventType::PackageReady },
    { "JOB_QUEUE_EXPIRED", JobEventType::QueueExpired },
    { "JOB_QUEUE_CANCELLED", JobEventType::QueueCancelled },
};
// The job event of an envelope type; nullopt for every other type.
std::optional<JobEventType> job_event_type(std::string_view type);
bool is_job_event_type(std::string_view type);

// Applies one realtime job event unless its seq is not above the job's last acknowledged one; creates
// the job row when the event is the first news of the job, and takes a row of another owner scope
// into this one. Returns the job as stored afterwards (none when it cannot be found then), read in
// the same transaction: what the event wrote, over the job as the store's cache holds it, so that an
// event costs what it wrote whatever the job's size. An event that can never apply (no seq above 0,
// a progress event without an item, an unknown type) is refused with its message and leaves the
// store as it was.
Result<StoredJob> apply_job_event(JobStore&, std::string_view owner_scope, std::string_view type,
    std::optional<std::int64_t> seq, util::json::Value const& payload);

// One job event as it arrived: the envelope's type, seq and payload.
struct JobEventView {
    std::string_view type;
    std::optional<std::int64_t> seq;
    util::json::Value const* payload;
};
// Several events in arrival order, in one transaction and one commit, each as apply_job_event would
// apply it: an event that fails takes back only its own writes. One result per event, up to and
// including the first database failure, where the group ends: the events before it are committed. A
// failed commit fails every event. An event's job is handed out as the whole group left it, the same
// for every event of that job.
//
// Statements are most of the writer's processor time, so a group none of whose events can be
// refused writes each job's row once, after its events, and each progress event only its item; a
// database failure in such a group takes it back whole, and it is written again event by event, each
// event in a savepoint, which finds the failing event.
std::vector<Result<StoredJob>> apply_job_events(JobStore&, std::string_view owner_scope, std::span<JobEventView const>);

// "任务提交响应无效" when the submission answer names no job.
Result<std::string> require_submit_job_id(std::optional<std::string> job_id);
// Records a job the service accepted, with one PENDING item per submitted id in submission order.
Result<JobRecord> record_submitted_job(JobStore&, std::string_view owner_scope, std::string_view job_id,
    std::string_view request_id, std::optional<std::string> const& client_job_id, util::json::Value const& payload,
    std::vector<std::string> const& item_ids);

// An independent deep copy, for a record that is both pushed to the page and returned.
JobRecord clone_job_record(JobRecord const&);

// The compact JSON of the page: keys in field order, absent options left out, `items` always written.
void write_job_record(util::json::Writer&, JobRecord const&);
void write_job_items(util::json::Writer&, std::vector<JobItemRecord> const&);
void write_job_item(util::json::Writer&, JobItemRecord const&);
// The same text as write_job_record of the record, with the item list copied from its stored text.
void write_stored_job(util::json::Writer&, StoredJob const&);
std::string serialize_stored_job(StoredJob const&);
std::string serialize_job_record(JobRecord const&);
std::string serialize_job_items(std::vector<JobItemRecord> const&);
// "[" records separated by "," "]"; "[]" for none. Consumes the list.
std::string serialize_job_list(std::vector<JobRecord>&& records);
// The JSON result of a command that answers with one record. Consumes the record.
std::string job_record_to_value(JobRecord&& record);

} // namespace tolvaren::store
