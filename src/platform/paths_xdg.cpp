#include "platform/paths.h"

#include <cstdlib>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

namespace tolvaren::platform {

namespace {

constexpr char kIdentifier[] = "com.tolvaren.client";

std::optional<std::filesystem::path> home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    if (passwd const* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> app_data_dir()
{
    // The XDG rule: a relative XDG_DATA_HOME is invalid and is ignored.
    if (char const* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/')
        return std::filesystem::path(data_home) / kIdentifier;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".local" / "share" / kIdentifier;
}

std::optional<std::filesystem::path> downloads_dir()
{
    // GLib reads user-dirs.dirs once per process and caches it, as every desktop program does.
    if (gchar const* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); special && *special)
        return std::filesystem::path(special);
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / "Downloads";
}

} // namespace tolvaren::platform
