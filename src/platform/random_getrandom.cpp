/*
 * Fills a buffer from getrandom until every byte has come; the span overload forwards to the
 * pointer one.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace tolvaren::platform {

void fill_random(void* out, std::size_t size)
{
    auto* cursor = static_cast<unsigned char*>(out);
    while (size > 0) {
        // A call may return fewer bytes than asked, so the loop advances by what came and asks
        // again for the rest.
        ssize_t got = getrandom(cursor, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fputs("random source failed\n", stderr);
            std::abort();
        }
        cursor += got;
        size -= static_cast<std::size_t>(got);
    }
}

void fill_random(std::span<std::byte> out) { fill_random(out.data(), out.size()); }

} // namespace tolvaren::platform
