// zstd decoding of delta patches (one frame, decoded with the base installer as reference prefix)
// and of compressed copies of the installer, streamed from file to file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvaren::updater::details {

struct ZstdDecodeLimits {
    std::uint64_t expected_size { 0 }; // the output must be exactly this long
    std::uint64_t size_bound { 0 }; // never write more than this, whatever the frame declares
};

// Decodes the patch with `base` as reference prefix into `output` (created or truncated). False
// when the base or patch cannot be read, the frame is corrupt or truncated, anything follows the
// frame, or the output is not exactly the expected size. The output file may be left partial on
// failure; the caller owns the work area.
bool apply_zstd_patch(std::filesystem::path const& base, std::filesystem::path const& patch,
    std::filesystem::path const& output, ZstdDecodeLimits limits);

// Decodes a compressed copy (one or more frames, no reference) with the same size rules.
bool decompress_zstd(std::filesystem::path const& input, std::filesystem::path const& output, ZstdDecodeLimits limits);

} // namespace tolvaren::updater::details
