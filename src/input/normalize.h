#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
namespace tolvaren::input {
struct NormalizedInput {
    std::vector<std::string> item_ids;
    std::vector<std::string> rejected;
    std::uint64_t duplicate_count { 0 };
};
NormalizedInput normalize_input(std::string_view input);
std::string normalized_input_json(NormalizedInput const&);
}
