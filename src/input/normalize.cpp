// How a line becomes candidates, in this order:
//   1. links: every match of  https?://[^\s<>"，。]+  (left to right, no overlap), trailing ")]}" cut off,
//      parsed as a URL; IDs under the query keys id/itemid/item_id, then the first path segment that is one;
//   2. every match of  (?i)(?:^|[?&\s])(?:id|item_id|itemid)=([0-9]{5,20})(?:$|[&#\s])  over the line;
//   3. the whole line split at white space and , ; ， ；, when every piece is an ID.
// Adjacent equal candidates collapse; a line without any is rejected; the rest go through the seen set.
// Both patterns are matched by hand: they are small and fixed, and a hand matcher is linear, Unicode-
// aware for \s and compiled zero times. Matching is on code points, as a regex engine over UTF-8 does.
#include "input/normalize.h"

#include "util/ascii.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"

#include <algorithm>
#include <array>

namespace tolvaren::input {

namespace {

using util::ascii_lower;
using util::is_ascii_digit;
using util::is_white_space;

// An item ID held by value: no allocation per candidate, and equal exactly when the texts are equal.
struct Candidate {
    std::array<char, ITEM_ID_MAX_DIGITS> digits {};
    std::uint8_t length { 0 };

    std::string_view text() const { return { digits.data(), length }; }
    friend bool operator==(Candidate const& a, Candidate const& b) { return a.text() == b.text(); }
};

std::uint32_t hash_of(std::string_view id)
{
    // The decimal value (wrapping past 19 digits) and the length, through the splitmix64 finaliser.
    std::uint64_t h = id.size();
    for (char c : id)
        h = h * 10 + static_cast<std::uint64_t>(c - '0');
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The set of IDs seen: open addressing over indices into item_ids, so that an ID is stored once (in
// item_ids) and a lookup allocates nothing. Each slot keeps the ID's hash, which places it and spares
// most text comparisons, and lets the table grow without reading the IDs again.
class SeenIds {
public:
    // Appends `id` to `ids` and gives true, or gives false when it is there already.
    bool add(std::string_view id, std::vector<std::string>& ids)
    {
        if ((m_count + 1) * 4 > m_slots.size() * 3)
            grow();
        auto const hash = hash_of(id);
        auto const mask = m_slots.size() - 1;
        for (std::size_t position = hash & mask;; position = (position + 1) & mask) {
            auto& slot = m_slots[position];
            if (slot.index_plus_one == 0) {
                slot = { static_cast<std::uint32_t>(ids.size() + 1), hash };
                ids.emplace_back(id);
                ++m_count;
                return true;
            }
            if (slot.hash == hash && ids[slot.index_plus_one - 1] == id)
                return false;
        }
    }

private:
    struct Slot {
        std::uint32_t index_plus_one { 0 }; // 0: empty
        std::uint32_t hash { 0 };
    };

    void grow()
    {
        std::vector<Slot> slots(std::max<std::size_t>(64, m_slots.size() * 2));
        auto const mask = slots.size() - 1;
        for (auto const& old : m_slots) {
            if (old.index_plus_one == 0)
                continue;
            auto position = old.hash & mask;
            while (slots[position].index_plus_one != 0)
                position = (position + 1) & mask;
            slots[position] = old;
        }
        m_slots = std::move(slots);
    }

    std::vector<Slot> m_slots;
    std::size_t m_count { 0 };
};

Candidate candidate_of(std::string_view id)
{
    Candidate candidate;
    std::copy(id.begin(), id.end(), candidate.digits.begin());
    candidate.length = static_cast<std::uint8_t>(id.size());
    return candidate;
}

// A well-formed code point, or one stray byte standing for itself.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

inline CodePoint code_point_at(std::string_view text, std::size_t position)
{
    auto const byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80)
        return { byte, 1 };
    auto decoded = util::decode_utf8(text.substr(position));
    if (!decoded.valid)
        return { util::kReplacementCharacter, 1 };
    return { decoded.code_point, decoded.length };
}

// --- Links ------------------------------------------------------------------------------------------

// White space, "<", ">" and the double quote among ASCII; the full-width comma and ideographic full stop above.
constexpr std::array<bool, 128> kAsciiLinkEnd = [] {
    std::array<bool, 128> table {};
    for (char c : std::string_view("\t\n\v\f\r <>\""))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

constexpr bool ends_link(char32_t c)
{
    return is_white_space(c) || c == '<' || c == '>' || c == '"' || c == U'\uFF0C' || c == U'\u3002';
}

bool is_id_key(std::string_view decoded_key)
{
    if (decoded_key.size() != 2 && decoded_key.size() != 6 && decoded_key.size() != 7)
        return false;
    std::array<char, 7> lowered {};
    for (std::size_t i = 0; i < decoded_key.size(); ++i)
        lowered[i] = ascii_lower(decoded_key[i]);
    std::string_view const key { lowered.data(), decoded_key.size() };
    return key == "id" || key == "itemid" || key == "item_id";
}

// A serialised query is ASCII, so without "%" and "+" decoding would change nothing.
bool needs_decoding(std::string_view raw)
{
    return std::any_of(raw.begin(), raw.end(), [](char c) { return c == '%' || c == '+'; });
}

void add_link_candidates(std::string_view link, std::vector<Candidate>& out)
{
    while (!link.empty() && (link.back() == ')' || link.back() == ']' || link.back() == '}'))
        link.remove_suffix(1);
    auto url = util::parse_url(link);
    if (!url)
        return;
    if (url->query) {
        std::string_view const query = *url->query;
        std::size_t start = 0;
        while (start <= query.size()) {
            auto const amp = std::min(query.find('&', start), query.size());
            auto const piece = query.substr(start, amp - start);
            start = amp + 1;
            if (piece.empty())
                continue;
            auto const equals = piece.find('=');
            auto const raw_key = piece.substr(0, equals);
            // Three bytes of text per decoded byte at most: a longer key cannot decode to one of ours.
            if (raw_key.size() > 21)
                continue;
            if (!(needs_decoding(raw_key) ? is_id_key(util::form_urlencoded_decode(raw_key)) : is_id_key(raw_key)))
                continue;
            auto const raw_value = equals == std::string_view::npos ? std::string_view {} : piece.substr(equals + 1);
            if (raw_value.size() > 3 * ITEM_ID_MAX_DIGITS)
                continue;
            if (!needs_decoding(raw_value)) {
                if (is_item_id(raw_value))
                    out.push_back(candidate_of(raw_value));
                continue;
            }
            auto const value = util::form_urlencoded_decode(raw_value);
            if (is_item_id(value))
                out.push_back(candidate_of(value));
        }
    }
    std::string_view path = url->path;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto const slash = std::min(path.find('/', start), path.size());
        auto const segment = path.substr(start, slash - start);
        if (is_item_id(segment)) {
            out.push_back(candidate_of(segment));
            break;
        }
        start = slash + 1;
    }
}

void add_links(std::string_view line, std::vector<Candidate>& out)
{
    std::size_t position = 0;
    while (position < line.size()) {
        auto const start = line.find("http", position);
        if (start == std::string_view::npos)
            return;
        auto body = start + 4;
        if (body < line.size() && line[body] == 's')
            ++body;
        if (line.compare(body, 3, "://") != 0) {
            position = start + 1;
            continue;
        }
        body += 3;
        auto end = body;
        while (end < line.size()) {
            auto const byte = static_cast<unsigned char>(line[end]);
            if (byte < 0x80) {
                if (kAsciiLinkEnd[byte])
                    break;
                ++end;
                continue;
            }
            auto const c = code_point_at(line, end);
            if (ends_link(c.value))
                break;
            end += c.length;
        }
        if (end == body) {
            position = start + 1;
            continue;
        }
        add_link_candidates(line.substr(start, end - start), out);
        position = end;
    }
}

// --- The id pattern ---------------------------------------------------------------------------------

// Matches  ([0-9]{5,20})(?:$|[&#\s])  at `at`, right after a key's "=". On success gives the digits and
// where the match ends. Only the whole digit run can satisfy the trailing group, so there is nothing to
// backtrack.
bool match_id_value(std::string_view line, std::size_t at, std::string_view& digits, std::size_t& match_end)
{
    auto value_end = at;
    while (value_end < line.size() && value_end - at <= ITEM_ID_MAX_DIGITS && is_ascii_digit(line[value_end]))
        ++value_end;
    auto const count = value_end - at;
    if (count < ITEM_ID_MIN_DIGITS || count > ITEM_ID_MAX_DIGITS)
        return false;
    if (value_end == line.size()) {
        match_end = value_end;
    } else {
        auto const c = code_point_at(line, value_end);
        if (c.value != '&' && c.value != '#' && !is_white_space(c.value))
            return false;
        match_end = value_end + c.length;
    }
    digits = line.substr(at, count);
    return true;
}

// Every match has its "=" right after the key, and matches come in the order of their "=" (a later "="
// cannot start a match earlier without lying inside the digits of the earlier one), so the search jumps
// from "=" to "=" and looks back for the key and the character before it. A match must start at or after
// the end of the previous one: the delimiter that ended a match cannot also open the next.
void add_id_pattern_matches(std::string_view line, std::vector<Candidate>& out)
{
    constexpr std::string_view kKeys[] = { "id", "itemid", "item_id" };
    std::size_t previous_end = 0;
    for (auto equals = line.find('='); equals != std::string_view::npos; equals = line.find('=', equals + 1)) {
        for (auto key : kKeys) {
            if (equals < key.size())
                break;
            auto const key_start = equals - key.size();
            if (!util::ascii_iequals(line.substr(key_start, key.size()), key))
                continue;
            std::size_t match_start = key_start; // the "^" alternative
            if (key_start > 0) {
                auto const before = util::decode_last_utf8(line.substr(0, key_start));
                if (!before.valid
                    || !(before.code_point == '?' || before.code_point == '&' || is_white_space(before.code_point)))
                    continue;
                match_start = key_start - before.length;
            }
            std::string_view digits;
            std::size_t match_end = 0;
            if (match_start < previous_end || !match_id_value(line, equals + 1, digits, match_end))
                continue;
            out.push_back(candidate_of(digits));
            previous_end = match_end;
            break;
        }
    }
}

// --- Bare IDs ---------------------------------------------------------------------------------------

constexpr bool is_separator(char32_t c)
{
    return is_white_space(c) || c == ',' || c == ';' || c == U'\uFF0C' || c == U'\uFF1B';
}

// A character that is neither a digit nor a separator, or a digit run of the wrong length, ends the
// search at once: most lines that are not bare IDs are refused at their first character.
void add_bare_ids(std::string_view line, std::vector<Candidate>& out)
{
    auto const first = out.size();
    std::size_t piece_start = 0;
    std::size_t position = 0;
    while (true) {
        bool const at_end = position >= line.size();
        CodePoint c { 0, 0 };
        if (!at_end) {
            if (is_ascii_digit(line[position])) {
                if (++position - piece_start > ITEM_ID_MAX_DIGITS)
                    break;
                continue;
            }
            c = code_point_at(line, position);
            if (!is_separator(c.value))
                break;
        }
        auto const length = position - piece_start;
        if (length != 0) {
            if (length < ITEM_ID_MIN_DIGITS)
                break;
            out.push_back(candidate_of(line.substr(piece_start, length)));
        }
        if (at_end)
            return;
        position += c.length;
        piece_start = position;
    }
    out.resize(first); // one piece that is no ID spoils the whole line
}

} // namespace

bool is_item_id(std::string_view text)
{
    return text.size() >= ITEM_ID_MIN_DIGITS && text.size() <= ITEM_ID_MAX_DIGITS
        && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

NormalizedInput normalize_input(std::string_view input)
{
    NormalizedInput result;
    // Reserving only claims address space; pages are touched as IDs arrive. Typical pastes hold an ID per
    // 30 to 100 bytes, so this spares most of the copying while the list grows.
    result.item_ids.reserve(input.size() / 32);
    SeenIds seen;
    std::vector<Candidate> candidates;
    std::size_t line_start = 0;
    while (line_start <= input.size()) {
        auto const newline = std::min(input.find('\n', line_start), input.size());
        auto const line = util::trim_white_space(input.substr(line_start, newline - line_start));
        line_start = newline + 1;
        if (line.empty())
            continue;

        candidates.clear();
        add_links(line, candidates);
        add_id_pattern_matches(line, candidates);
        add_bare_ids(line, candidates);
        if (candidates.empty()) {
            result.rejected.emplace_back(line);
            continue;
        }
        Candidate const* previous = nullptr;
        for (auto const& candidate : candidates) {
            if (previous != nullptr && *previous == candidate)
                continue; // an adjacent repeat, usually a link's id found again by the id pattern
            previous = &candidate;
            if (!seen.add(candidate.text(), result.item_ids))
                ++result.duplicate_count;
        }
    }
    return result;
}

std::string normalized_input_json(NormalizedInput const& normalized)
{
    util::json::Writer writer;
    writer.begin_object().key("itemIds").begin_array();
    for (auto const& id : normalized.item_ids)
        writer.string(id);
    writer.end_array().key("rejected").begin_array();
    for (auto const& line : normalized.rejected)
        writer.string(line);
    writer.end_array().key("duplicateCount").unsigned_integer(normalized.duplicate_count).end_object();
    return writer.take();
}

} // namespace tolvaren::input
