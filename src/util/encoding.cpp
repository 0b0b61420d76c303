/*
 * Converts byte strings to and from lower-case hex and padded standard base64. Encoders take bytes
 * as a span, or as a string_view seen as bytes through as_bytes. Each decoder returns nullopt
 * rather than a partial result on malformed input. The base64 decoder looks each character up in a
 * 256-entry table built at compile time from the alphabet, and calls wipe_bytes on its output
 * before either refusal.
 */
#include "util/encoding.h"

#include "util/ascii.h"
#include "util/wipe.h"

#include <array>

namespace tolvaren::util {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for every byte outside the alphabet, "=" included: padding is handled by position.
constexpr std::array<std::int8_t, 256> make_base64_table()
{
    // Every byte starts at -1, and then only the 64 alphabet characters get their index. So
    // table[c] >= 0 exactly when c is in the alphabet: 'A' maps to 0 and '/' to 63.
    std::array<std::int8_t, 256> table {};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kBase64Table = make_base64_table();

std::span<std::uint8_t const> as_bytes(std::string_view text)
{
    // Views the same memory as unsigned bytes without copying, so a char of value -1 is encoded as
    // the byte 0xff.
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

} // namespace

std::string hex_encode(std::span<std::uint8_t const> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        out.push_back(kLowerHexDigits[byte >> 4]);
        out.push_back(kLowerHexDigits[byte & 0x0f]);
    }
    return out;
}

std::string hex_encode(std::string_view bytes)
{
    return hex_encode(as_bytes(bytes));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text)
{
    // An odd length cannot pair into whole bytes; the empty text passes and yields an empty
    // vector.
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    std::string out;
    // Four characters for each started group of three bytes: 4 input bytes reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(kBase64Alphabet[group >> 18 & 63]);
        out.push_back(kBase64Alphabet[group >> 12 & 63]);
        out.push_back(kBase64Alphabet[group >> 6 & 63]);
        out.push_back(kBase64Alphabet[group & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // A single final byte gives two characters: the byte's low 2 bits come first in the second
    // one, followed by four zero bits. 'M' (0x4d) gives "TQ==".
    if (rest == 1) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        out.push_back(kBase64Alphabet[group >> 18 & 63]);
        out.push_back(kBase64Alphabet[group >> 12 & 63]);
        out.append("==");
    } else if (rest == 2) {
        // Two final bytes give three characters and one "=": "Ma" gives "TWE=".
        std::uint32_t group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(kBase64Alphabet[group >> 18 & 63]);
        out.push_back(kBase64Alphabet[group >> 12 & 63]);
        out.push_back(kBase64Alphabet[group >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(as_bytes(bytes));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t data_chars = text.size() - padding;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        int value = kBase64Table[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            // What was decoded so far may be key material: it is not left behind in freed memory.
            wipe_bytes(out);
            return std::nullopt; // outside the alphabet, or a "=" before the end
        }
        // The unsigned accumulator may wrap past 32 bits, but only its low bits+8 bits are ever
        // read, and those stay intact. After 'T' and 'W' (19, 22), 12 bits are held, byte 0x4d
        // comes out, and 4 bits remain.
        accumulator = accumulator << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits & 0xff));
        }
    }
    // A final group of 2 or 3 characters leaves 4 or 2 unused bits, which a canonical encoder
    // writes as zeros. "===" cannot occur: a data length of 4n+1 characters was refused above.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
        // A tail such as "TR==" leaves the unused bits 0001 and is refused, so only "TQ==" decodes
        // to 'M'.
        wipe_bytes(out);
        return std::nullopt;
    }
    return out;
}

} // namespace tolvaren::util
