// The local job store: the one SQLite connection to client.sqlite3 behind its mutex.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tolvaren::store {

struct JobStore {
    std::string client_instance_id;
};

Result<std::shared_ptr<JobStore>> open_job_store(std::filesystem::path const& database_path);

} // namespace tolvaren::store
