// Version 4 UUIDs from the operating system's random source, in lower-case hyphenated form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvaren::util {

// 36 characters, 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
std::string uuid_v4_string();

// Formats 16 bytes as above after setting the version and variant bits.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

} // namespace tolvaren::util
