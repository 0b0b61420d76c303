/*
 * Builds the updater's cache and seed folder paths from the environment and from /proc; neither
 * function creates or checks the folders, so a returned path may not exist yet.
 */
#include "platform/update_folders.h"

#include <cstdlib>
#include <system_error>

namespace tolvaren::platform {

namespace fs = std::filesystem;

std::optional<fs::path> update_cache_dir()
{
    if (auto const* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "com.tolvaren.client" / "delta-updates";
    if (auto const* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "com.tolvaren.client" / "delta-updates";
    return std::nullopt;
}

std::optional<fs::path> update_seed_dir()
{
    std::error_code error;
    // /proc/self/exe links to the running executable on Linux; any failure to read it yields
    // nullopt.
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return self.parent_path() / "delta-seed";
}

} // namespace tolvaren::platform
