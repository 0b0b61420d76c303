// A whole file mapped read-only, for the reads that need every byte at once (a patch's reference
// prefix, a legacy signature over the raw file, a file's hash).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace tolvaren::updater::details {

class MappedFile {
public:
    explicit MappedFile(std::filesystem::path const&);
    // Maps the file that `descriptor` has open; the descriptor stays the caller's.
    explicit MappedFile(int descriptor);
    ~MappedFile();
    MappedFile(MappedFile const&) = delete;
    MappedFile& operator=(MappedFile const&) = delete;
    // False when the file is missing, not a regular file (a pipe, a directory) or cannot be mapped.
    bool ok() const { return m_ok; }
    // An empty file is an empty span.
    std::span<std::uint8_t const> bytes() const { return { m_data, m_data ? m_size : 0 }; }

private:
    void map(int descriptor);

    std::uint8_t const* m_data { nullptr };
    std::size_t m_size { 0 };
    bool m_ok { false };
};

} // namespace tolvaren::updater::details
