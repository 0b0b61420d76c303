// Where the client keeps its files on this desktop: the per-user data folder (the roaming
// application-data folder of the original platform) and the user's Downloads folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvaren::platform {

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with "com.tolvaren.client".
// nullopt when neither the variable nor a home folder can be found.
std::optional<std::filesystem::path> app_data_dir();

// The XDG Downloads folder, falling back to ~/Downloads. nullopt without a home folder.
std::optional<std::filesystem::path> downloads_dir();

} // namespace tolvaren::platform
