// Pieces shared by the store's write operations.
#pragma once

#include "store/details/sqlite.h"
#include "util/json.h"

#include <string>
#include <string_view>

namespace tolvaren::store::details {

// "任务数据缺少 {}" with the key of the missing member.
UserMessage missing_member_message(std::string_view key);

// The optional integer member rule for the key `sizeBytes`.
std::optional<std::int64_t> json_size_bytes(util::json::Value const& package);

// The package update shared by job details and PACKAGE_READY: all four columns are written, NULL for
// each member the package information lacks; the downloaded path is left alone.
Result<void> update_package_columns(
    Connection&, std::string_view job_id, util::json::Value const& package, std::string_view updated_at);

// Writes one item row from an item object (a detail's item or an item event's payload): `itemId`
// required, then position, title, status ("UNKNOWN" by default), error code and message. The two
// callers differ only in `upsert_sql`, which decides what a missing position does.
Result<void> upsert_item(
    Connection&, std::string_view job_id, util::json::Value const& item, std::string_view upsert_sql);

} // namespace tolvaren::store::details
