// The store's step-by-step writing of a job event, for those who must reach it past the shortcuts.
#pragma once

#include "store/job_store.h"

namespace tolvaren::store::details {

// apply_job_event with every step of the event run as it stands (its counts, its item, its seq, then
// the rows the cache takes read back), the route an event that can be refused always takes. Events
// that cannot be refused are written at once instead; this is the independent writing they are
// compared with.
Result<StoredJob> apply_job_event_by_steps(JobStore&, std::string_view owner_scope, std::string_view type,
    std::optional<std::int64_t> seq, util::json::Value const& payload);

} // namespace tolvaren::store::details
