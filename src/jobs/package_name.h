// How a result package is named in the package folder. The service suggests a name; what reaches the
// file system is always one plain file name inside the folder, never a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvaren::jobs {

inline constexpr std::size_t PACKAGE_NAME_MAX_CHARS = 120;
inline constexpr std::string_view PACKAGE_EXTENSION = ".tolv";
inline constexpr std::string_view PACKAGE_DIR_NAME = "Tolvaren";
inline constexpr int PACKAGE_NAME_MAX_SUFFIX = 9999;
// Linux file systems take at most 255 bytes per name; the temporary name adds 43 bytes and a collision
// name with a UUID adds 37, so a package name is kept within this many bytes of UTF-8.
inline constexpr std::size_t PACKAGE_NAME_MAX_BYTES = 200;

// The suggested name cut to 120 characters, every character that is not alphanumeric (in the Unicode
// sense) or one of "-", ".", "_" replaced by "_", the fallback "tolvaren-{package id}.tolv" for an empty,
// "." or ".." result, and ".tolv" appended unless it already ends so (ASCII case ignored).
std::string package_file_name(std::string_view suggested_name, std::string_view package_id);

// Whether `name` ends with ".tolv", ASCII case ignored.
bool ends_with_extension_ignoring_ascii_case(std::string_view name);

// "{stem}-{n}.tolv"; the stem drops a final ".tolv" only when it is written exactly so.
std::string collision_name(std::string_view chosen_name, std::string_view suffix);

// ".{name}.{uuid}.part"
std::string temporary_name(std::string_view chosen_name, std::string_view uuid);

// The first free name in `folder`: the chosen one, then its collision names with n = 1 to 9999, then
// one with a fresh UUID, untested. A name is free whenever its entry cannot be read.
std::string choose_free_name(std::filesystem::path const& folder, std::string const& chosen_name);

} // namespace tolvaren::jobs
