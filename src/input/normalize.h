// Item-ID normalisation: turns pasted text (product links, share texts, "id=" lines, bare IDs) into
// the distinct item IDs of a job, the lines that gave none, and how many repeats were dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::input {

inline constexpr std::size_t ITEM_ID_MIN_DIGITS = 5;
inline constexpr std::size_t ITEM_ID_MAX_DIGITS = 20;

struct NormalizedInput {
    std::vector<std::string> item_ids; // distinct, in order of first occurrence
    std::vector<std::string> rejected; // trimmed lines that gave no candidate, in order, repeats kept
    std::uint64_t duplicate_count { 0 }; // candidates dropped because their ID was already in item_ids
};

// 5 to 20 ASCII digits, nothing else; leading zeros count.
bool is_item_id(std::string_view text);

// Never fails: any text, the empty one included, gives a result. Keeps no state between calls.
// The text is read as UTF-8; a byte that is not part of a well-formed sequence is an ordinary character.
NormalizedInput normalize_input(std::string_view input);

// {"itemIds":[...],"rejected":[...],"duplicateCount":N}, compact.
std::string normalized_input_json(NormalizedInput const&);

} // namespace tolvaren::input
