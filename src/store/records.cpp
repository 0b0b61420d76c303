// The store's records as the page receives them, the store handle and its lock.
#include "store/details/job_cache.h"
#include "store/details/sqlite.h"
#include "store/job_store.h"

#include <exception>

namespace tolvaren::store {

// The only messages here with the Database kind are this one and store_unavailable_message, the
// two that is_database_failure tests for.
UserMessage db_error_message()
{
    return { "本地任务数据库操作失败", FailureKind::Database };
}
// Built from the text alone, with no kind given.
UserMessage detail_save_error()
{
    return { "任务详情保存失败" };
}
UserMessage job_save_error()
{
    return { "任务保存失败" };
}
// What lock_store returns once the store has been poisoned.
UserMessage store_unavailable_message()
{
    return { "本地任务数据库不可用", FailureKind::Database };
}

bool is_database_failure(UserMessage const& message)
{
    return message.kind == FailureKind::Database;
}

// The store owns the connection from here on and starts with an empty job cache.
JobStore::JobStore(std::unique_ptr<details::Connection> connection_, std::string client_instance_id_)
    : client_instance_id(std::move(client_instance_id_))
    , connection(std::move(connection_))
    , cache(std::make_unique<details::JobCache>())
{
}

JobStore::~JobStore() = default;

// Records how many exceptions were in flight when the lock was taken, so the destructor can tell
// whether a new one began while it was held.
StoreLock::StoreLock(JobStore& store)
    : m_store(&store)
    , m_lock(store.mutex)
    , m_exceptions_at_lock(std::uncaught_exceptions())
{
}

// The source's lock is moved, so it no longer owns the mutex and its destructor cannot poison the
// store.
StoreLock::StoreLock(StoreLock&& other) noexcept
    : m_store(other.m_store)
    , m_lock(std::move(other.m_lock))
    , m_exceptions_at_lock(other.m_exceptions_at_lock)
{
}

StoreLock::~StoreLock()
{
    // Leaving by an exception (out of memory in the middle of a write) may leave the connection
    // inside a transaction whose state nobody knows; later holders are refused instead.
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_lock)
        m_store->poisoned = true;
}

Result<StoreLock> lock_store(JobStore& store)
{
    // The lock is taken before the flag is read, so the flag is only ever read with the mutex
    // held; nothing here clears it, so after one poisoning every later call fails.
    StoreLock lock(store);
    if (store.poisoned)
        return fail(store_unavailable_message()); // the lock is released on return
    return lock;
}

JobRecord clone_job_record(JobRecord const& record)
{
    // A plain copy, items included.
    return record;
}

void write_job_item(util::json::Writer& writer, JobItemRecord const& item)
{
    writer.begin_object();
    writer.key("itemId").string(item.item_id);
    writer.optional_string("title", item.title);
    writer.key("status").string(item.status);
    writer.optional_string("errorCode", item.error_code);
    writer.optional_string("errorMessage", item.error_message);
    writer.end_object();
}

void write_job_items(util::json::Writer& writer, std::vector<JobItemRecord> const& items)
{
    writer.begin_array();
    for (auto const& item : items)
        write_job_item(writer, item);
    writer.end_array();
}

namespace {

// Every member of the record but its items, which come last.
void write_job_columns(util::json::Writer& writer, JobRecord const& record)
{
    writer.begin_object();
    writer.key("jobId").string(record.job_id);
    writer.key("requestId").string(record.request_id);
    writer.optional_string("clientJobId", record.client_job_id);
    writer.key("status").string(record.status);
    writer.key("totalCount").integer(record.total_count);
    writer.key("completedCount").integer(record.completed_count);
    writer.key("successCount").integer(record.success_count);
    writer.key("failedCount").integer(record.failed_count);
    writer.key("cancelledCount").integer(record.cancelled_count);
    writer.optional_string("queueState", record.queue_state);
    writer.optional_integer("queuePosition", record.queue_position);
    writer.optional_string("queueDeadlineAt", record.queue_deadline_at);
    writer.key("createdAt").string(record.created_at);
    writer.key("updatedAt").string(record.updated_at);
    writer.optional_string("packageId", record.package_id);
    writer.optional_string("packageFileName", record.package_file_name);
    writer.optional_string("packageSha256", record.package_sha256);
    writer.optional_integer("packageSizeBytes", record.package_size_bytes);
    writer.optional_string("downloadedPath", record.downloaded_path);
    // Leaves the object open after the "items" key; the caller must write the array and close the
    // object, as write_job_record and write_stored_job both do.
    writer.key("items");
}

} // namespace

void write_job_record(util::json::Writer& writer, JobRecord const& record)
{
    write_job_columns(writer, record);
    write_job_items(writer, record.items);
    writer.end_object();
}

void write_stored_job(util::json::Writer& writer, StoredJob const& stored)
{
    write_job_columns(writer, *stored);
    writer.begin_array();
    // Each chunk is written raw inside the array, so the chunks together must already form its
    // elements as JSON.
    for (auto const& chunk : stored.items_json_chunks())
        writer.raw(*chunk);
    writer.end_array();
    writer.end_object();
}

std::string serialize_stored_job(StoredJob const& stored)
{
    util::json::Writer writer;
    write_stored_job(writer, stored);
    return writer.take();
}

std::string serialize_job_record(JobRecord const& record)
{
    util::json::Writer writer;
    write_job_record(writer, record);
    return writer.take();
}

std::string serialize_job_items(std::vector<JobItemRecord> const& items)
{
    util::json::Writer writer;
    write_job_items(writer, items);
    return writer.take();
}

std::string serialize_job_list(std::vector<JobRecord>&& records)
{
    // The records are moved into a local, so they are freed when the call returns.
    auto const list = std::move(records);
    util::json::Writer writer;
    writer.begin_array();
    for (auto const& record : list)
        write_job_record(writer, record);
    writer.end_array();
    return writer.take();
}

std::string job_record_to_value(JobRecord&& record)
{
    // The record is moved into a local and serialized; the result is JSON text.
    auto const taken = std::move(record);
    return serialize_job_record(taken);
}

} // namespace tolvaren::store
