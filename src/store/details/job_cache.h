// The store's cache of the jobs that events write, kept as the page receives them: each job's record
// with its items in the order a load gives them, and the JSON text of its item list with where each
// item's text sits in it. An event then costs the rows it wrote, not the whole job.
//
// Invariants, all under the store's mutex:
// 1. An entry shows committed rows only: it changes after a successful COMMIT, from rows read back
//    inside the transaction that wrote them, or from what that transaction wrote when its events
//    were written at once.
// 2. Every other write of the store (a detail, a submission, a downloaded path, a failed event)
//    drops the job's entry. Beyond that, any change the cache did not make itself drops every entry:
//    a change through this connection, seen in its count of changed rows before the next event
//    begins, and a commit by another connection to the file (another program), seen through
//    `PRAGMA data_version` inside the next event's write transaction.
// 3. `chunks` hold serialize_job_items(record->items) in runs of kItemsPerChunk items (the last run
//    may be shorter; no run is empty): item i's text is in chunk i / kItemsPerChunk, `ends[i]` is the
//    offset just past it there, and `slots` maps each item id to its index. An event that rewrites
//    an item moves only the texts after it in its own run, however long the job.
// 4. What an entry hands out (the record, the item list text) is shared and never changes: an entry
//    changes its own copy in place only while nobody else holds it, and copies it otherwise.
#pragma once

#include "store/details/rows.h"
#include "store/job_store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvaren::store::details {

class Connection;

class CachedJob {
public:
    // `columns` with its items left empty, and the items in load order.
    CachedJob(std::string owner_scope, JobRecord columns, std::vector<PlacedItem> items);

    std::string const& owner_scope() const { return m_owner_scope; }
    std::string const& job_id() const { return m_record->job_id; }
    // The job's own columns, items untouched.
    void set_job_columns(JobRecord&& columns);
    // Changes the job's own columns in place: `change` is given the record and must leave its items
    // as they are.
    template<typename Change> void change_job_columns(Change&& change) { change(writable_record()); }
    // The stored position of the item, when the job has it: outer empty when it has no such item.
    std::optional<std::optional<std::int64_t>> position_of(std::string const& item_id) const;
    // An item written by an event: replaced in place, or moved or added where its position puts it.
    void put_item(PlacedItem&&);
    StoredJob share() const;

    static constexpr std::size_t kItemsPerChunk = 64;

private:
    JobRecord& writable_record();
    std::string& writable_chunk(std::size_t chunk);
    std::size_t start_of(std::size_t index) const;
    std::size_t place_for(PlacedItem const&) const;
    void replace_text(std::size_t index, std::string const& text);
    std::vector<std::string> texts_from(std::size_t first) const;
    void rechunk(std::size_t first, std::vector<std::string> texts);
    void reindex(std::size_t from);

    std::string m_owner_scope;
    std::shared_ptr<JobRecord> m_record;
    std::vector<std::optional<std::int64_t>> m_positions;
    std::shared_ptr<ItemsJsonChunks> m_chunks;
    std::vector<std::size_t> m_ends;
    std::unordered_map<std::string, std::size_t> m_slots;
};

class JobCache {
public:
    // Jobs whose events interleave (several jobs running at once) each keep their entry.
    static constexpr std::size_t kCapacity = 8;

    // The entry of the job, when it is cached under this owner scope; it becomes the most recent.
    // The caller shares the entry: a later put may push it out of the cache, but not free it while the
    // caller still writes into it (a group of events that touches more jobs than the cache holds).
    std::shared_ptr<CachedJob> find(std::string_view job_id, std::string_view owner_scope);
    CachedJob& put(CachedJob&&);
    void erase(std::string_view job_id);
    // Drops every entry when this connection has changed rows since the last event's commit. Runs
    // before the event's transaction begins.
    void check_own_changes(Connection const&);
    // Drops every entry when another connection has committed since the last check. Runs inside a
    // write transaction, where no other connection can commit until it ends.
    Result<void> check_data_version(Connection&);
    // After an event's COMMIT: the changes so far are the cache's own.
    void note_own_changes(Connection const&);

    std::size_t size() const { return m_entries.size(); }

private:
    std::optional<std::int64_t> m_data_version;
    std::optional<std::int64_t> m_total_changes;
    std::vector<std::shared_ptr<CachedJob>> m_entries; // least recently used first
};

} // namespace tolvaren::store::details
