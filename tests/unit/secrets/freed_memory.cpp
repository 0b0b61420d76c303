/*
 * Routes the global operator new and delete through malloc and free, with a header holding the
 * requested size, so that release() can search the whole block before freeing it. FreedMemoryWatch
 * installs a pointer to its patterns into the shared globals and zeroes the counters. While it is
 * installed, each release counts the block and, if any pattern appears in it, counts a hit.
 */
#include "unit/secrets/freed_memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace tolvaren::testing {
namespace {

// Each block carries its size in front of it, so that every form of delete can search it whole.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::mutex g_mutex; // guards the fields below; never allocates
// Points into the live watch's m_patterns; while it is null, released blocks are freed without
// being searched or counted.
std::vector<std::string> const* g_patterns = nullptr;
int g_blocks = 0;
int g_hits = 0;

void inspect(void const* block, std::size_t size)
{
    std::lock_guard lock(g_mutex);
    if (!g_patterns)
        return;
    ++g_blocks;
    for (auto const& pattern : *g_patterns) {
        if (memmem(block, size, pattern.data(), pattern.size())) {
            // A block holding several patterns counts once.
            ++g_hits;
            return;
        }
    }
}

void* allocate(std::size_t size)
{
    // With a 16-byte kHeader, a request for 40 bytes mallocs 56 and returns block + 16, which
    // keeps the alignment of malloc's result.
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
}

void release(void* pointer) noexcept
{
    if (!pointer)
        return;
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    inspect(pointer, size);
    std::free(block);
}

} // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<std::string> patterns)
    : m_patterns(std::move(patterns))
{
    std::lock_guard lock(g_mutex);
    g_patterns = &m_patterns;
    g_blocks = 0;
    g_hits = 0;
}

FreedMemoryWatch::~FreedMemoryWatch()
{
    std::lock_guard lock(g_mutex);
    // This runs before m_patterns is destroyed, so the blocks of the pattern strings themselves,
    // which hold the patterns, are freed unwatched.
    g_patterns = nullptr;
}

int FreedMemoryWatch::blocks() const
{
    std::lock_guard lock(g_mutex);
    return g_blocks;
}

int FreedMemoryWatch::hits() const
{
    std::lock_guard lock(g_mutex);
    return g_hits;
}

} // namespace tolvaren::testing

void* operator new(std::size_t size)
{
    if (void* pointer = tolvaren::testing::allocate(size))
        return pointer;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    return tolvaren::testing::allocate(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
    return tolvaren::testing::allocate(size);
}
void operator delete(void* pointer) noexcept
{
    tolvaren::testing::release(pointer);
}
void operator delete[](void* pointer) noexcept
{
    tolvaren::testing::release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept
{
    // The size argument is ignored; the size stored in the header is used instead.
    tolvaren::testing::release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept
{
    tolvaren::testing::release(pointer);
}
void operator delete(void* pointer, std::nothrow_t const&) noexcept
{
    tolvaren::testing::release(pointer);
}
void operator delete[](void* pointer, std::nothrow_t const&) noexcept
{
    tolvaren::testing::release(pointer);
}
