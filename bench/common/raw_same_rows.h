// The rows a job event's store write leaves, written raw: the anchor that holds the store's own
// work beside SQLite's, for the benchmarks of the event path.
#pragma once

#include "common/measure.h"
#include "store/job_store.h"
#include "util/json.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvaren::bench {

// An event as the service sent it: its type, its seq and its payload.
struct StoredEvent {
    std::string type;
    std::int64_t seq;
    util::json::Value payload;
};

// The same rows as apply_job_event writes for each event, in raw SQLite: the job row made when
// missing, the job's columns and the event's item, then COMMIT, one transaction per event, on a
// connection opened once and kept open in a database of the store's own schema and settings. No read,
// no cache, no result: what is left of apply_job_event's cost beside this is its bookkeeping.
class RawSameRows {
public:
    RawSameRows(std::filesystem::path const& folder, std::string scope)
        : m_scope(std::move(scope))
        , m_db(made_store(folder))
    {
        m_db.exec("PRAGMA synchronous=FULL");
        m_begin = m_db.prepare("BEGIN DEFERRED");
        m_commit = m_db.prepare("COMMIT");
        m_ensure = m_db.prepare("INSERT INTO jobs(job_id,owner_scope,request_id,status,created_at,updated_at) "
                           "VALUES(?1,?2,?1,'ACCEPTED',?3,?3) ON CONFLICT(job_id) DO NOTHING");
        m_state = m_db.prepare("UPDATE jobs SET status=COALESCE(?2,status),completed_count=?3,success_count=?4,"
                          "failed_count=?5,updated_at=?6,last_acked_seq=?7 WHERE job_id=?1");
        m_counts = m_db.prepare("UPDATE jobs SET completed_count=?2,success_count=?3,failed_count=?4,updated_at=?5,"
                           "last_acked_seq=?6 WHERE job_id=?1");
        m_item = m_db.prepare("INSERT INTO job_items(job_id,item_id,position,title,status) VALUES(?1,?2,?3,?4,?5) "
                         "ON CONFLICT(job_id,item_id) DO UPDATE SET position=excluded.position,"
                         "title=excluded.title,status=excluded.status");
        m_package = m_db.prepare("UPDATE jobs SET package_id=?2,package_file_name=?3,package_sha256=?4,"
                            "package_size_bytes=?5,updated_at=?6,last_acked_seq=?7 WHERE job_id=?1");
        m_last_seq = m_db.prepare("SELECT last_acked_seq FROM jobs WHERE job_id=?1 AND owner_scope=?2");
        m_data_version = m_db.prepare("PRAGMA data_version");
        m_row = m_db.prepare("UPDATE jobs SET status=COALESCE(?2,status),completed_count=?3,success_count=?4,"
                        "failed_count=?5,package_id=?6,package_file_name=?7,package_sha256=?8,"
                        "package_size_bytes=?9,updated_at=?10,last_acked_seq=?11 WHERE job_id=?1");
    }

    // Processor seconds per event for the events under `job_id` in groups of `group_size`, each group
    // one transaction of the statements the store's grouped writing runs for a job its cache holds:
    // its row made when missing, the file's data version and the job's last seq read, each item
    // written, the row written once with what the group's events leave in it, COMMIT. The store's own
    // work beside this (payload members, seq rule, results, its cache of the job) is what the ratio
    // shows.
    double grouped_cpu(std::vector<StoredEvent> const& events, std::string const& job_id, std::size_t group_size)
    {
        auto const cpu_before = bench::process_cpu_seconds();
        for (std::size_t start = 0; start < events.size(); start += group_size) {
            step(m_begin);
            write(m_ensure, { job_id, m_scope, kTime });
            read(m_data_version, {});
            read(m_last_seq, { job_id, m_scope });
            std::optional<std::string> status, completed, success, failed, package_id, file_name, sha256, size;
            std::string seq;
            for (std::size_t i = start; i < std::min(events.size(), start + group_size); ++i) {
                auto const& event = events[i];
                seq = std::to_string(event.seq);
                if (event.type == "JOB_PROGRESS")
                    write(m_item,
                        { job_id, text(event, "itemId"), number(event, "position"), text(event, "title"),
                            text(event, "status") });
                if (event.type == "PACKAGE_READY") {
                    package_id = text(event, "packageId");
                    file_name = text(event, "fileName");
                    sha256 = text(event, "sha256");
                    size = number(event, "sizeBytes");
                    continue;
                }
                if (event.type != "JOB_PROGRESS")
                    status = text(event, "status");
                completed = number(event, "completedCount");
                success = number(event, "successCount");
                failed = number(event, "failedCount");
            }
            write(
                m_row, { job_id, status, completed, success, failed, package_id, file_name, sha256, size, kTime, seq });
            step(m_commit);
        }
        return (bench::process_cpu_seconds() - cpu_before) / static_cast<double>(events.size());
    }
    // Events per second over the events under `job_id`; `submitted`: the job and its PENDING items
    // are stored first, untimed, as a submission stores them.
    double rate(std::vector<StoredEvent> const& events, std::string const& job_id, bool submitted)
    {
        if (submitted) {
            step(m_begin);
            write(m_ensure, { job_id, m_scope, kTime });
            for (auto const& event : events)
                if (event.type == "JOB_PROGRESS")
                    write(m_item, { job_id, text(event, "itemId"), number(event, "position"), {}, "PENDING" });
            step(m_commit);
        }
        auto const start = Clock::now();
        for (auto const& event : events) {
            auto const seq = std::to_string(event.seq);
            step(m_begin);
            write(m_ensure, { job_id, m_scope, kTime });
            if (event.type == "JOB_PROGRESS") {
                write(m_counts,
                    { job_id, number(event, "completedCount"), number(event, "successCount"),
                        number(event, "failedCount"), kTime, seq });
                write(m_item,
                    { job_id, text(event, "itemId"), number(event, "position"), text(event, "title"),
                        text(event, "status") });
            } else if (event.type == "PACKAGE_READY") {
                write(m_package,
                    { job_id, text(event, "packageId"), text(event, "fileName"), text(event, "sha256"),
                        number(event, "sizeBytes"), kTime, seq });
            } else {
                write(m_state,
                    { job_id, text(event, "status"), number(event, "completedCount"), number(event, "successCount"),
                        number(event, "failedCount"), kTime, seq });
            }
            step(m_commit);
        }
        return static_cast<double>(events.size()) / bench::seconds_since(start);
    }

private:
    static constexpr char kTime[] = "2026-01-01T00:00:00.123456789+00:00";

    static std::optional<std::string> text(StoredEvent const& event, char const* key)
    {
        auto const* member = event.payload.find(key);
        return member && member->is_string() ? std::optional(member->text) : std::nullopt;
    }
    static std::optional<std::string> number(StoredEvent const& event, char const* key)
    {
        auto const* member = event.payload.find(key);
        return member && member->is_number() ? std::optional(member->text) : std::nullopt;
    }
    // Numbers are bound as their text; the columns' integer affinity stores them as integers.
    static void bind(sqlite3_stmt* statement, std::initializer_list<std::optional<std::string>> values)
    {
        int index = 0;
        for (auto const& value : values) {
            ++index;
            if (value)
                sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(statement, index);
        }
    }
    void write(sqlite3_stmt* statement, std::initializer_list<std::optional<std::string>> values)
    {
        bind(statement, values);
        step(statement);
        sqlite3_clear_bindings(statement);
    }
    // Binds as write does and reads every column of every row, as a caller that uses them would.
    void read(sqlite3_stmt* statement, std::initializer_list<std::optional<std::string>> values)
    {
        bind(statement, values);
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW)
            for (int column = 0; column < sqlite3_column_count(statement); ++column)
                m_read_bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        if (status != SQLITE_DONE)
            m_db.fail(sqlite3_sql(statement));
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    void step(sqlite3_stmt* statement) { m_db.step(statement); }
    // A database of the store's own schema and journal mode, made as the client makes it.
    static std::filesystem::path made_store(std::filesystem::path const& folder)
    {
        std::filesystem::create_directories(folder);
        auto path = folder / "client.sqlite3";
        if (!store::open_job_store(path))
            throw std::runtime_error("cannot make " + path.string());
        return path;
    }

    std::string m_scope;
    RawDatabase m_db;
    sqlite3_stmt* m_begin { nullptr };
    sqlite3_stmt* m_commit { nullptr };
    sqlite3_stmt* m_ensure { nullptr };
    sqlite3_stmt* m_state { nullptr };
    sqlite3_stmt* m_counts { nullptr };
    sqlite3_stmt* m_item { nullptr };
    sqlite3_stmt* m_package { nullptr };
    sqlite3_stmt* m_last_seq { nullptr };
    sqlite3_stmt* m_data_version { nullptr };
    sqlite3_stmt* m_row { nullptr };
    std::size_t m_read_bytes { 0 }; // what the reads returned, so that they are not optimised away
};

} // namespace tolvaren::bench
