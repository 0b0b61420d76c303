/*
 * Turns a name suggested by the service into one plain file name for the package folder, and then
 * finds a free variant of it. package_file_name filters the suggestion through keeps in
 * apply_character_rule, falls back to a name built from the package id, appends the extension and
 * trims the result to the byte limit in fit_file_system. choose_free_name then probes the folder
 * with lstat, trying collision_name variants in turn. temporary_name builds the hidden name used
 * while a download is written.
 */
#include "jobs/package_name.h"

#include "util/ascii.h"
#include "util/uuid.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvaren::jobs {

namespace {

// Keeps "-", ".", "_", Unicode alphabetic characters and decimal, letter or other numbers; "/" and
// control characters are not kept, so the result cannot form a path.
bool keeps(UChar32 c)
{
    if (c == '-' || c == '.' || c == '_')
        return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Applies the character rule to at most `max_chars` characters. Invalid UTF-8 cannot come from the
// JSON reader; should it occur, each bad byte counts as one character and is replaced.
std::string apply_character_rule(std::string_view text, std::size_t max_chars)
{
    std::string out;
    out.reserve(text.size());
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    std::size_t chars = 0;
    // The limit counts code points, not bytes, and npos means no limit; 130 CJK characters with a
    // limit of 120 keep 120 of them (360 bytes), which fit_file_system trims later.
    while (offset < length && chars < max_chars) {
        auto start = offset;
        UChar32 c;
        // U8_NEXT moves offset past one code point, or past an ill-formed sequence, and sets c
        // negative in that case.
        U8_NEXT(bytes, offset, length, c);
        ++chars;
        // A kept character is copied as its original bytes, while a replaced one becomes a single
        // '_' byte whatever its length.
        if (c >= 0 && keeps(c))
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        else
            out.push_back('_');
    }
    return out;
}

// Drops whole characters before the extension until the name fits PACKAGE_NAME_MAX_BYTES.
std::string fit_file_system(std::string name)
{
    if (name.size() <= PACKAGE_NAME_MAX_BYTES)
        return name;
    // The name already ends in the extension in some ASCII case, and that ending is kept exactly
    // as written.
    auto extension = name.substr(name.size() - PACKAGE_EXTENSION.size());
    auto body = name.substr(0, name.size() - PACKAGE_EXTENSION.size());
    std::size_t keep = PACKAGE_NAME_MAX_BYTES - PACKAGE_EXTENSION.size();
    // body[keep] is the first byte dropped; a 10xxxxxx byte there means the cut splits a
    // character. With 210 bytes, keep starts at 195 and steps back to that character's lead byte.
    while (keep > 0 && (static_cast<unsigned char>(body[keep]) & 0xC0) == 0x80)
        --keep; // never cut inside a character
    return body.substr(0, keep) + extension;
}

bool entry_exists(std::filesystem::path const& path)
{
    struct stat info;
    // Any entry, including a dangling link, counts as taken; any lstat failure counts as free.
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

bool ends_with_extension_ignoring_ascii_case(std::string_view name)
{
    if (name.size() < PACKAGE_EXTENSION.size())
        return false;
    return util::ascii_iequals(name.substr(name.size() - PACKAGE_EXTENSION.size()), PACKAGE_EXTENSION);
}

std::string package_file_name(std::string_view suggested_name, std::string_view package_id)
{
    auto name = apply_character_rule(suggested_name, PACKAGE_NAME_MAX_CHARS);
    // The package id gets the same filter with no length limit: an empty suggestion and id "a/b"
    // give "tolvaren-a_b.tolv".
    if (name.empty() || name == "." || name == "..")
        name = "tolvaren-" + apply_character_rule(package_id, std::string_view::npos) + ".tolv";
    // "Report.TOLV" keeps its own ending instead of becoming "Report.TOLV.tolv".
    if (!ends_with_extension_ignoring_ascii_case(name))
        name += PACKAGE_EXTENSION;
    return fit_file_system(std::move(name));
}

std::string collision_name(std::string_view chosen_name, std::string_view suffix)
{
    auto stem = chosen_name;
    // Here the case must match exactly: "Report.TOLV" gives "Report.TOLV-1.tolv".
    if (stem.ends_with(PACKAGE_EXTENSION))
        stem.remove_suffix(PACKAGE_EXTENSION.size());
    return std::string(stem) + "-" + std::string(suffix) + std::string(PACKAGE_EXTENSION);
}

std::string temporary_name(std::string_view chosen_name, std::string_view uuid)
{
    return "." + std::string(chosen_name) + "." + std::string(uuid) + ".part";
}

std::string choose_free_name(std::filesystem::path const& folder, std::string const& chosen_name)
{
    if (!entry_exists(folder / chosen_name))
        return chosen_name;
    for (int n = 1; n <= PACKAGE_NAME_MAX_SUFFIX; ++n) {
        auto candidate = collision_name(chosen_name, std::to_string(n));
        if (!entry_exists(folder / candidate))
            return candidate;
    }
    // Reached only when all 9999 numbered names exist; the UUID name is returned without probing.
    return collision_name(chosen_name, util::uuid_v4_string());
}

} // namespace tolvaren::jobs
