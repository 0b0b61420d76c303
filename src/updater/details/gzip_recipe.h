// The archive form "app-tar-gz-v1": the installer is the application's tar archive compressed by one
// fixed gzip recipe, so the archive path can patch the tar and rebuild the very same installer.
#pragma once

#include "updater/details/zstd_patch.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolvaren::updater::details {

// The name of the recipe in a manifest: zlib's deflate at level 9, a 32 KiB window, memory level 8,
// the default strategy, written with zlib's own gzip wrapper (no name, time stamp 0).
inline constexpr std::string_view kGzipRecipe = "zlib-gzip-9";

// Decodes exactly one gzip member into `output` (created or truncated). False when the input cannot
// be read or is corrupt or truncated, anything follows the member, or the output is not exactly the
// expected size; nothing beyond the bound is ever written.
bool gunzip_file(std::filesystem::path const& input, std::filesystem::path const& output, ZstdDecodeLimits limits);

// Compresses `input` into `output` by the recipe. False on a read or write failure or when the output
// would exceed `size_bound`.
bool gzip_file(std::filesystem::path const& input, std::filesystem::path const& output, std::uint64_t size_bound);

} // namespace tolvaren::updater::details
