#include "updater/details/digest.h"

#include "updater/details/mapped_file.h"
#include "util/encoding.h"

#include <blake3.h>
#include <cstdio>
#include <memory>
#include <vector>

namespace tolvaren::updater::details {

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher()
    : m_state(std::make_unique<State>())
{
    blake3_hasher_init(&m_state->hasher);
}

Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<std::uint8_t const> bytes)
{
    blake3_hasher_update(&m_state->hasher, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes)
{
    blake3_hasher_update(&m_state->hasher, bytes.data(), bytes.size());
}

Blake3Digest Blake3Hasher::finish() const
{
    Blake3Digest digest {};
    blake3_hasher_finalize(&m_state->hasher, digest.data(), digest.size());
    return digest;
}

Blake3Digest blake3(std::span<std::uint8_t const> bytes)
{
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Blake3Digest blake3(std::string_view bytes)
{
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

namespace {

// Reads the file through a buffer small enough to stay in the core's cache between the copy and
// the hash: for what cannot be mapped (a pipe, or mapping refused).
std::optional<FileDigest> blake3_read(std::filesystem::path const& path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        return std::nullopt;
    Blake3Hasher hasher;
    std::vector<std::uint8_t> buffer(256 << 10);
    FileDigest result;
    while (true) {
        auto got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0) {
            hasher.update(std::span(buffer.data(), got));
            result.size += got;
        }
        if (got < buffer.size()) {
            if (std::ferror(file.get()))
                return std::nullopt;
            break;
        }
    }
    result.blake3 = hasher.finish();
    return result;
}

} // namespace

std::optional<FileDigest> blake3_file(std::filesystem::path const& path)
{
    // A regular file is hashed where it is mapped, as b3sum does: no copy through a buffer.
    MappedFile mapped(path);
    if (!mapped.ok())
        return blake3_read(path);
    Blake3Hasher hasher;
    hasher.update(mapped.bytes());
    FileDigest result;
    result.size = mapped.bytes().size();
    result.blake3 = hasher.finish();
    return result;
}

std::string digest_text(Blake3Digest const& digest)
{
    return util::hex_encode(std::span(digest.data(), digest.size()));
}

std::optional<Blake3Digest> parse_digest(std::string_view text)
{
    if (text.size() != 64)
        return std::nullopt;
    auto bytes = util::hex_decode(text);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    Blake3Digest digest {};
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
}

} // namespace tolvaren::updater::details
