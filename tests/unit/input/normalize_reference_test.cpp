// The hand-written matchers against the two patterns run by std::regex, on random ASCII pastes
// (std::regex knows no Unicode white space, so the comparison stays within ASCII). The reference
// follows the steps of normalisation literally; only the pattern matching differs from the real code.
#include "input/normalize.h"

#include "util/text.h"
#include "util/url.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <unordered_set>

using namespace tolvaren;

namespace {

// Builds the expected result line by line: each trimmed, non-empty line gathers candidates from
// its links (id keys of the query, then the first path segment that is an id), then from the id
// pattern, then from the line's pieces if every piece is an id. Adjacent repeats are dropped, a
// line with no candidate is rejected as trimmed, and a set kept across all lines turns later
// repeats into duplicate_count.
input::NormalizedInput reference_normalize(std::string const& text)
{
    // Only lower-case http and https start a link, and white space, angle brackets and the double
    // quote end it; commas, full stops and closing brackets stay inside the match.
    static std::regex const link { R"(https?://[^\s<>"]+)" };
    // The delimiter after the digits is part of the match, so it cannot also open the next match:
    // in "id=11111 id=22222" only the first is found.
    static std::regex const id { R"((?:^|[?&\s])(?:id|item_id|itemid)=([0-9]{5,20})(?:$|[&#\s]))", std::regex::icase };
    input::NormalizedInput result;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    // The <= also visits the text after the last line feed, so "12345\nabc" yields the lines
    // "12345" and "abc"; a trailing line feed leaves an empty line that is skipped.
    while (start <= text.size()) {
        auto newline = std::min(text.find('\n', start), text.size());
        std::string const line { util::trim_white_space(std::string_view(text).substr(start, newline - start)) };
        start = newline + 1;
        if (line.empty())
            continue;
        std::vector<std::string> candidates;
        for (std::sregex_iterator it { line.begin(), line.end(), link }, end; it != end; ++it) {
            std::string matched = it->str();
            while (!matched.empty() && (matched.back() == ')' || matched.back() == ']' || matched.back() == '}'))
                matched.pop_back();
            auto url = util::parse_url(matched);
            // A link the URL parser refuses, such as one with port 99999, gives no candidates,
            // though the id pattern below may still find its id.
            if (!url)
                continue;
            if (url->query) {
                for (auto& [key, value] : util::form_urlencoded_parse(*url->query)) {
                    for (char& c : key)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    if ((key == "id" || key == "itemid" || key == "item_id") && input::is_item_id(value))
                        candidates.push_back(value);
                }
            }
            std::string_view path = url->path;
            // Stops at the first segment that is an id, so any later id segment of the same path
            // is ignored.
            for (std::size_t s = 0; s <= path.size();) {
                auto slash = std::min(path.find('/', s), path.size());
                if (input::is_item_id(path.substr(s, slash - s))) {
                    candidates.emplace_back(path.substr(s, slash - s));
                    break;
                }
                s = slash + 1;
            }
        }
        // Runs over the whole line after the links, so a link's query id is found twice, once from
        // the query and once here.
        for (std::sregex_iterator it { line.begin(), line.end(), id }, end; it != end; ++it)
            candidates.push_back((*it)[1].str());
        std::vector<std::string> pieces;
        static std::regex const separators { R"([\s,;]+)" };
        for (std::sregex_token_iterator it { line.begin(), line.end(), separators, -1 }, end; it != end; ++it) {
            if (it->length() > 0)
                pieces.push_back(it->str());
        }
        if (!pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [](auto& p) { return input::is_item_id(p); }))
            candidates.insert(candidates.end(), pieces.begin(), pieces.end());
        // std::unique drops only adjacent repeats, which are not counted; a repeat further along
        // the line reaches the seen set and counts as a duplicate.
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        if (candidates.empty()) {
            result.rejected.push_back(line);
            continue;
        }
        for (auto& candidate : candidates) {
            if (seen.insert(candidate).second)
                result.item_ids.push_back(candidate);
            else
                ++result.duplicate_count;
        }
    }
    return result;
}

} // namespace

TEST(NormalizeInputReference, RegexEngineAgreesOnKnownLines)
{
    // Pins how std::regex iterates, so that a disagreement below is the matcher's fault.
    auto reference = reference_normalize("id=111111111&id=222222222\nhttps://a.com/?id=11111&id=22222");
    // Traced: the bare line matches once, since the first match consumes the ampersand; the link
    // line gives 11111 and 22222 from the query, then 11111 again from the pattern, which is the
    // one duplicate.
    EXPECT_EQ(reference.item_ids, (std::vector<std::string> { "111111111", "11111", "22222" }));
    EXPECT_EQ(reference.duplicate_count, 1u);
}

TEST(NormalizeInputReference, HandMatchersAgreeWithTheRegexesOnRandomPastes)
{
    // Tokens mix valid and near-miss keys, schemes, ports, delimiters, percent escapes and digit
    // runs around the 5 and 20 length bounds.
    std::string_view const tokens[]
        = { "id=", "ID=", "Id=", "item_id=", "itemId=", "ITEMID=", "item-id=", "xid=", "https://", "http://",
              "HTTPS://", "httpx://", "https:/", "a.com", "B.Com:8080", "a.com:99999", "[::1]", "/", "\\", "?", "&",
              "&&", "#", "=", " ", "  ", "\t", "\r", "\x0B", ",", ";", "\"", "<", ">", "(", ")", "]", "}", "12345",
              "123456789", "1234", "00123", "12345678901234567890", "123456789012345678901", "7", "x", "%31", "%2e%2e",
              "..", ".", "+", "\n", "\r\n", "item.htm", "p" };
    // Half of the pastes come from a few tokens only, so that keys, values and delimiters meet often.
    std::string_view const dense[] = { "id=11111", "ITEMID=22222", "item_id=33333", "id=1234567890123456789012", "&",
        "?", " ", "#", "x", "12345", "https://a.com/", "http://b.com?", "&id=44444", " itemid=55555", "?Id=66666" };
    // A fixed seed, so a failing paste is the same on every run.
    std::mt19937 random { 4242 };
    std::uniform_int_distribution<std::size_t> pick { 0, std::size(tokens) - 1 };
    std::uniform_int_distribution<std::size_t> pick_dense { 0, std::size(dense) - 1 };
    std::uniform_int_distribution<int> count { 0, 14 };
    for (int round = 0; round < 40000; ++round) {
        std::string text;
        for (int n = count(random); n > 0; --n)
            text += round % 2 == 0 ? tokens[pick(random)] : dense[pick_dense(random)];
        SCOPED_TRACE(testing::PrintToString(text));
        auto expected = reference_normalize(text);
        auto actual = input::normalize_input(text);
        ASSERT_EQ(actual.item_ids, expected.item_ids);
        ASSERT_EQ(actual.rejected, expected.rejected);
        ASSERT_EQ(actual.duplicate_count, expected.duplicate_count);
    }
}
