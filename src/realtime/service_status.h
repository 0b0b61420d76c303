// What the service announces over the channel: its availability (SERVICE_STATUS) and its refusals
// of a submission (ERROR), turned into the client status and the user's message.
#pragma once

#include "shell/app_state.h"
#include "util/json.h"

#include <string>

namespace tolvaren::realtime {

// Never fails: every absent or mistyped member falls back to its default ("UNKNOWN", false, absent).
shell::ServiceStatus parse_service_status(util::json::Value const& payload);

// The Chinese message for an ERROR payload, from its code; the service's own text is never shown.
std::string realtime_error_message(util::json::Value const& payload);

} // namespace tolvaren::realtime
