// Where the updater's delta-update extension finds installers on this desktop: its per-user cache
// folder (verified installers and work in progress, unless the settings name stores), and the seed
// folder the package ships beside the executable.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvaren::platform {

// $XDG_CACHE_HOME or ~/.cache (each only when absolute), joined with "com.tolvaren.client" and
// "delta-updates". nullopt when neither is set.
std::optional<std::filesystem::path> update_cache_dir();

// The folder "delta-seed" beside the running executable; nullopt when the executable cannot be found.
std::optional<std::filesystem::path> update_seed_dir();

} // namespace tolvaren::platform
