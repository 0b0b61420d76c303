// Package file names from whatever the service suggests. Whatever the suggested name and package id,
// the name must be one plain, non-empty file name with the package extension, of valid UTF-8 within
// PACKAGE_NAME_MAX_BYTES, and so must the collision and temporary names built on it, which must stay
// within the 255 bytes a Linux file name may have.
#include "fuzz_support.h"

#include "jobs/package_name.h"

namespace {

constexpr std::size_t kFileSystemNameMax = 255;
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

bool ends_with_extension(std::string_view name)
{
    if (name.size() < 5)
        return false;
    std::string tail(name.substr(name.size() - 5));
    for (auto& c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == tolvaren::jobs::PACKAGE_EXTENSION;
}

void check_plain_name(std::string_view name, std::size_t max_bytes)
{
    FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.size() <= max_bytes);
    FUZZ_CHECK(tolvaren::fuzz::is_utf8(name));
    for (char c : name) {
        auto const byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || c == '-' || c == '.' || c == '_');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const [suggested, package_id] = tolvaren::fuzz::split_at_nul(tolvaren::fuzz::as_text(data, size));
    auto const name = tolvaren::jobs::package_file_name(suggested, package_id);
    check_plain_name(name, tolvaren::jobs::PACKAGE_NAME_MAX_BYTES);
    FUZZ_CHECK(ends_with_extension(name));
    FUZZ_CHECK(tolvaren::jobs::package_file_name(suggested, package_id) == name);

    // An ASCII name that needs no replacement, no shortening and no fallback comes out as it went in,
    // with the extension added unless it has one.
    bool plain_ascii = !suggested.empty() && suggested != "." && suggested != ".."
        && suggested.size() <= tolvaren::jobs::PACKAGE_NAME_MAX_CHARS;
    for (char c : suggested)
        plain_ascii = plain_ascii
            && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'
                || c == '_');
    if (plain_ascii)
        FUZZ_CHECK(name == std::string(suggested) + (ends_with_extension(suggested) ? "" : ".tolv"));

    for (auto const& derived : { tolvaren::jobs::collision_name(name, "9999"),
             tolvaren::jobs::collision_name(name, kUuid), tolvaren::jobs::temporary_name(name, kUuid) }) {
        check_plain_name(derived, kFileSystemNameMax);
    }
    return 0;
}
