#include "updater/details/digest.h"

#include "updater/details/mapped_file.h"
#include "util/descriptor.h"
#include "util/encoding.h"

#include <blake3.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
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

// Reads through a buffer small enough to stay in the core's cache between the copy and the hash:
// for what cannot be mapped (a pipe, or mapping refused). The descriptor is the one already open:
// opening a pipe again would pair with another writer, or wait for one that never comes.
std::optional<FileDigest> blake3_read(int descriptor)
{
    Blake3Hasher hasher;
    std::vector<std::uint8_t> buffer(256 << 10);
    FileDigest result;
    for (;;) {
        auto const got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt; // a directory ends here too (EISDIR)
        }
        if (got == 0)
            break;
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
        result.size += static_cast<std::uint64_t>(got);
    }
    result.blake3 = hasher.finish();
    return result;
}

} // namespace

std::optional<FileDigest> blake3_file(std::filesystem::path const& path)
{
    // The path is opened once: whatever it names is hashed through this descriptor alone.
    util::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    // A regular file is hashed where it is mapped, as b3sum does: no copy through a buffer.
    MappedFile mapped(file.get());
    if (!mapped.ok())
        return blake3_read(file.get());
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
