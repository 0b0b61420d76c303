// BLAKE3 digests of byte strings and files, and the 64-hex-digit text form the manifest uses.
#pragma once

#include "util/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvaren::updater::details {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(Blake3Hasher&&) noexcept;
    Blake3Hasher& operator=(Blake3Hasher&&) noexcept;
    void update(std::span<std::uint8_t const>);
    void update(std::string_view);
    Blake3Digest finish() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

Blake3Digest blake3(std::span<std::uint8_t const>);
Blake3Digest blake3(std::string_view);

struct FileDigest {
    Blake3Digest blake3;
    std::uint64_t size { 0 };
};
// Reads the whole file; nullopt when it cannot be opened or read.
std::optional<FileDigest> blake3_file(std::filesystem::path const&);

// Lower-case text form.
std::string digest_text(Blake3Digest const&);
// Exactly 64 hexadecimal digits, either case; anything else gives nullopt.
std::optional<Blake3Digest> parse_digest(std::string_view text);

} // namespace tolvaren::updater::details
