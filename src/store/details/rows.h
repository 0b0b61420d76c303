// Row readers of the store's statements, each under the column value rules of details/sqlite.h.
#pragma once

#include "store/job_store.h"

struct sqlite3_stmt;

namespace tolvaren::store::details {

// One row of the items statement: item_id, title, status, error_code, error_message.
Result<JobItemRecord> map_job_item_row(sqlite3_stmt* row);
// One row of the cursor statement: job_id, last_acked_seq.
Result<util::json::Value> collect_job_cursors(sqlite3_stmt* row);
// One row of the listing statement: job_id.
Result<std::string> collect_job_id_rows(sqlite3_stmt* row);

} // namespace tolvaren::store::details
