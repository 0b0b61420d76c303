// The setup hook: runs once on the main thread before any command is served. Creates the data folder
// and the local database, fixes the client instance id, checks the built-in service base URL and
// builds the HTTP client, then assembles the shared application state.
#pragma once

#include "shell/app_state.h"
#include "util/result.h"

#include <memory>
#include <string>
#include <string_view>

namespace tolvaren::shell {

// Fails with the message of the first step that failed; what earlier steps created stays.
Result<std::shared_ptr<AppState>> setup_app(AppHandle handle);

// The service base URL rule: parsed as a URL; http is refused for a release client; https keeps only
// its origin with the root path. Gives the normalised "https://host[:port]/".
Result<std::string> check_service_base_url(std::string_view url);

// The user agent of every service request.
std::string user_agent();

} // namespace tolvaren::shell
