// The operating system's random source. A failure of the source ends the process: nothing the
// client makes from these bytes (ids, nonces, key material) may fall back to something weaker.
#pragma once

#include <cstddef>
#include <span>

namespace tolvaren::platform {

void fill_random(std::span<std::byte> out);
void fill_random(void* out, std::size_t size);

} // namespace tolvaren::platform
