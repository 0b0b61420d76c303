/*
 * Maps a regular file read-only for its whole length. The path constructor opens and closes its
 * own descriptor, and the mapping stays valid after the descriptor is closed.
 */
#include "updater/details/mapped_file.h"

#include "util/descriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvaren::updater::details {

MappedFile::MappedFile(std::filesystem::path const& path)
{
    util::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.valid())
        map(file.get());
}

MappedFile::MappedFile(int descriptor)
{
    map(descriptor);
}

void MappedFile::map(int descriptor)
{
    struct stat info { };
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    m_size = static_cast<std::size_t>(info.st_size);
    // An empty file counts as ok without a mapping, since mmap rejects a length of 0.
    if (m_size == 0) {
        m_ok = true;
        return;
    }
    // Every byte is read: the pages are faulted in at once, not one fault at a time.
    void* data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor, 0);
    if (data != MAP_FAILED) {
        m_data = static_cast<std::uint8_t const*>(data);
        m_ok = true;
    }
}

// Only a successful mapping is unmapped; a failed or empty one leaves m_data null.
MappedFile::~MappedFile()
{
    if (m_data)
        ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
}

} // namespace tolvaren::updater::details
