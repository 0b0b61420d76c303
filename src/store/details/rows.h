// Row readers of the store's statements, each under the column value rules of details/sqlite.h.
#pragma once

#include "store/job_store.h"

struct sqlite3_stmt;

namespace tolvaren::store::details {

class Connection;

// One item as a load reads it, with the position that orders it.
struct PlacedItem {
    JobItemRecord item;
    std::optional<std::int64_t> position;
};

// One row of the items statement: item_id, title, status, error_code, error_message.
Result<JobItemRecord> map_job_item_row(sqlite3_stmt* row);
// One row of the cursor statement: job_id, last_acked_seq.
Result<util::json::Value> collect_job_cursors(sqlite3_stmt* row);
// One row of the listing statement: job_id.
Result<std::string> collect_job_id_rows(sqlite3_stmt* row);

// The job's own columns under this owner scope, items left empty; nullopt when there is no such row.
Result<std::optional<JobRecord>> query_job_columns(Connection&, std::string_view owner_scope, std::string_view job_id);
// Every item of the job in load order, each with its position.
Result<std::vector<PlacedItem>> query_placed_items(Connection&, std::string_view job_id);
// One item of the job; nullopt when the job has no such item.
Result<std::optional<PlacedItem>> query_placed_item(Connection&, std::string_view job_id, std::string_view item_id);

} // namespace tolvaren::store::details
