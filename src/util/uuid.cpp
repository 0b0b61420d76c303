/*
 * Makes version 4 UUID text: 16 random bytes from the platform source get their version and
 * variant bits set, then become lower-case hex.
 */
#include "util/uuid.h"

#include "platform/random.h"
#include "util/ascii.h"

namespace tolvaren::util {

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes)
{
    // For example, byte 0xFF becomes 0x4F here and 0xBF on byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kLowerHexDigits[bytes[i] >> 4]);
        text.push_back(kLowerHexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string uuid_v4_string()
{
    std::array<std::uint8_t, 16> bytes {};
    platform::fill_random(bytes.data(), bytes.size());
    return format_uuid_v4(bytes);
}

} // namespace tolvaren::util
