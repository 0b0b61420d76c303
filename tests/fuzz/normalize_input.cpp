// Item-ID normalisation of any pasted text. Beyond never failing it must hold its promises: only
// item IDs come out, each once; the rejected lines are trimmed, non-empty lines of the input; the
// JSON form reads back as the result; and since lines are independent and nothing is kept between
// calls, the whole text gives what its lines give one by one, merged in order.
#include "fuzz_support.h"

#include "input/normalize.h"
#include "util/json.h"
#include "util/text.h"

#include <string>
#include <vector>

#include <unordered_set>

namespace {

using tolvaren::input::NormalizedInput;
namespace json = tolvaren::util::json;

void check_json_form(NormalizedInput const& result)
{
    auto const document = json::parse(tolvaren::input::normalized_input_json(result));
    FUZZ_CHECK(document && document->is_object() && document->members.size() == 3);
    auto const& members = document->members;
    FUZZ_CHECK(members[0].key == "itemIds" && members[1].key == "rejected" && members[2].key == "duplicateCount");
    FUZZ_CHECK(members[0].value.elements.size() == result.item_ids.size());
    for (std::size_t i = 0; i < result.item_ids.size(); ++i)
        FUZZ_CHECK(members[0].value.elements[i].text == result.item_ids[i]);
    FUZZ_CHECK(members[1].value.elements.size() == result.rejected.size());
    for (std::size_t i = 0; i < result.rejected.size(); ++i)
        FUZZ_CHECK(members[1].value.elements[i].text == result.rejected[i]);
    FUZZ_CHECK(json::parse_u64(members[2].value.text) == result.duplicate_count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const input = tolvaren::fuzz::as_text(data, size);
    auto const result = tolvaren::input::normalize_input(input);

    std::unordered_set<std::string> distinct;
    for (auto const& id : result.item_ids) {
        FUZZ_CHECK(tolvaren::input::is_item_id(id));
        FUZZ_CHECK(distinct.insert(id).second);
    }
    for (auto const& line : result.rejected) {
        FUZZ_CHECK(!line.empty() && tolvaren::util::trim_white_space(line) == line);
        FUZZ_CHECK(line.find('\n') == std::string::npos && input.find(line) != std::string_view::npos);
    }
    // The page sends its text as a JSON string, so the answer is JSON for every valid UTF-8 text.
    if (tolvaren::fuzz::is_utf8(input))
        check_json_form(result);

    // Line by line, merged: IDs in order of first occurrence, rejected lines in order, and every
    // candidate of a line that an earlier line already gave counted as one more repeat.
    std::vector<std::string> merged_ids;
    std::unordered_set<std::string> seen;
    std::vector<std::string> merged_rejected;
    std::uint64_t candidates = 0;
    std::size_t start = 0;
    while (start <= input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        auto const part = tolvaren::input::normalize_input(input.substr(start, end - start));
        FUZZ_CHECK(part.rejected.size() <= 1 && (part.rejected.empty() || part.item_ids.empty()));
        candidates += part.item_ids.size() + part.duplicate_count;
        for (auto const& id : part.item_ids)
            if (seen.insert(id).second)
                merged_ids.push_back(id);
        merged_rejected.insert(merged_rejected.end(), part.rejected.begin(), part.rejected.end());
        start = end + 1;
    }
    FUZZ_CHECK(merged_ids == result.item_ids);
    FUZZ_CHECK(merged_rejected == result.rejected);
    FUZZ_CHECK(candidates - result.item_ids.size() == result.duplicate_count);
    return 0;
}
