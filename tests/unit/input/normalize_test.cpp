/*
 * Pins normalize_input with table-driven cases: each Row names a rule and gives a paste with the
 * exact ids, rejected lines and duplicate count it must produce, and check_rows compares all three
 * for every row. The tables cover line splitting and trimming, the link pattern with URL parsing,
 * and the id pattern. A generated paste checks that one long line and many short lines give the
 * same ids, and the last tests pin the JSON form of a result and the bounds of is_item_id.
 */
#include "input/normalize.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

using namespace tolvaren::input;

namespace {

using Ids = std::vector<std::string>;

// One case: item_ids in order of first appearance, rejected as the trimmed lines in input order
// with their repeats, and duplicate_count for each id found again, except a repeat directly after
// itself on the same line, which is dropped uncounted.
struct Row {
    std::string_view name;
    std::string_view input;
    Ids item_ids;
    Ids rejected;
    std::uint64_t duplicate_count;
};

// Uses EXPECT rather than ASSERT, so every row of a table runs and each failure carries its row
// name and printable input.
void check_rows(std::span<Row const> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + testing::PrintToString(row.input));
        auto result = normalize_input(row.input);
        EXPECT_EQ(result.item_ids, row.item_ids);
        EXPECT_EQ(result.rejected, row.rejected);
        EXPECT_EQ(result.duplicate_count, row.duplicate_count);
    }
}

} // namespace

TEST(NormalizeInput, WorkedCases)
{
    // Traced: in the two-link row the queries give 111111111 and 222222222, then the id pattern
    // finds both again after their question marks, so the sequence A B A B has two duplicates; in
    // the bare-text row the first match takes the ampersand, leaving the second key without a
    // delimiter.
    Row const rows[] = {
        { "link with a query id: query and id pattern collapse", "https://item.taobao.com/item.htm?id=123456789",
            { "123456789" }, {}, 0 },
        { "two links: A B A B",
            "https://item.taobao.com/item.htm?id=111111111 https://item.taobao.com/item.htm?id=222222222",
            { "111111111", "222222222" }, {}, 2 },
        { "one link with id twice: A B from the query, A from the pattern",
            "https://item.taobao.com/item.htm?id=111111111&id=222222222", { "111111111", "222222222" }, {}, 1 },
        { "the same pairs as bare text: the ampersand belongs to the first match", "id=111111111&id=222222222",
            { "111111111" }, {}, 0 },
        { "bare ids with every separator",
            "11111 22222,33333;44444\xEF\xBC\x8C"
            "55555\xEF\xBC\x9B"
            "66666\t77777\xE3\x80\x80"
            "88888",
            { "11111", "22222", "33333", "44444", "55555", "66666", "77777", "88888" }, {}, 0 },
        { "a 4-digit piece spoils the line", "12345 1234 67890", {}, { "12345 1234 67890" }, 0 },
        { "a 21-digit piece spoils the line", "12345,123456789012345678901", {}, { "12345,123456789012345678901" }, 0 },
        { "a letter spoils the line", "12345 6789a", {}, { "12345 6789a" }, 0 },
        { "20 digits are still an id", "12345678901234567890", { "12345678901234567890" }, {}, 0 },
        { "the same number twice in a row", "12345 12345", { "12345" }, {}, 0 },
        { "A B A on one line", "11111 22222 11111", { "11111", "22222" }, {}, 1 },
        { "A on two lines", "11111\n11111", { "11111" }, {}, 1 },
        { "link in parentheses", "(https://item.taobao.com/item.htm?id=123456789)", { "123456789" }, {}, 0 },
        { "link closed by several brackets", "[{(https://item.taobao.com/item.htm?id=123456789)}]", { "123456789" }, {},
            0 },
        { "id only in the path", "https://example.com/item/1234567890", { "1234567890" }, {}, 0 },
        { "only the first id segment of the path", "https://example.com/1234567890/9876543210", { "1234567890" }, {},
            0 },
    };
    check_rows(rows);
}

TEST(NormalizeInput, LinesBlanksAndLineEnds)
{
    // Blank lines, even of Unicode white space, are skipped and not rejected; a rejected line
    // keeps its inner separators but loses the white space around it; only the line feed splits
    // lines, so a carriage return is trimmed or separates pieces; leading zeros make distinct ids
    // because ids are compared as text.
    Row const rows[] = {
        { "empty input", "", {}, {}, 0 },
        { "blank lines only", "\n  \r\n\t\n\xE3\x80\x80\n", {}, {}, 0 },
        { "a single comma", ",", {}, { "," }, 0 },
        { "separators only", " ,;\xEF\xBC\x8C ", {}, { ",;\xEF\xBC\x8C" }, 0 },
        { "CR LF lines", "12345\r\nabc\r\n67890\r\n", { "12345", "67890" }, { "abc" }, 0 },
        { "no line feed at the end", "12345\nabc", { "12345" }, { "abc" }, 0 },
        { "rejected lines keep their repeats and order", "b\na\nb", {}, { "b", "a", "b" }, 0 },
        { "trimmed with Unicode white space", "\xC2\xA0 12345\xE3\x80\x80\xE2\x80\xA8", { "12345" }, {}, 0 },
        { "a lone carriage return is white space inside a line", "12345\r67890", { "12345", "67890" }, {}, 0 },
        { "leading zeros make different ids", "012345 12345\n0012345", { "012345", "12345", "0012345" }, {}, 0 },
        { "duplicates count across lines", "11111 22222\n22222 33333\nhttps://a.com/?id=11111",
            { "11111", "22222", "33333" }, {}, 2 },
        { "ill-formed UTF-8 is an ordinary character",
            "\xFF"
            "12345\n12345\xFF",
            {},
            { "\xFF"
              "12345",
                "12345\xFF" },
            0 },
    };
    check_rows(rows);
}

TEST(NormalizeInput, LinkPatternAndUrlParsing)
{
    // A link containing an ASCII comma or full stop spoils its query value, and the id pattern
    // fails too because the digits are not followed by end, ampersand, number sign or white space.
    // Query keys and values are percent-decoded with plus as a space; path segments are not
    // decoded, but dot segments, encoded ones included, are resolved and a backslash separates
    // segments. In the query-before-path row the query gives 11111111, the path 2222222222, and
    // the pattern 11111111 again, hence one duplicate.
    Row const rows[] = {
        { "upper-case scheme: no link, the id pattern still finds ?id=",
            "HTTPS://item.taobao.com/item.htm?id=123456789", { "123456789" }, {}, 0 },
        { "upper-case scheme with an id only in the path", "HTTPS://example.com/1234567890", {},
            { "HTTPS://example.com/1234567890" }, 0 },
        { "link glued to an ASCII comma", "https://a.com/item.htm?id=123456789,", {},
            { "https://a.com/item.htm?id=123456789," }, 0 },
        { "link glued to an ASCII full stop", "https://a.com/item.htm?id=123456789.", {},
            { "https://a.com/item.htm?id=123456789." }, 0 },
        { "link glued to Chinese text", "https://a.com/item.htm?id=123456789\xE5\xA4\x8D\xE5\x88\xB6", {},
            { "https://a.com/item.htm?id=123456789\xE5\xA4\x8D\xE5\x88\xB6" }, 0 },
        { "link ended by the full-width comma",
            "https://a.com/item.htm?id=123456789\xEF\xBC\x8C\xE5\xA4\x8D\xE5\x88\xB6", { "123456789" }, {}, 0 },
        { "link ended by the ideographic full stop", "https://a.com/item.htm?id=123456789\xE3\x80\x82", { "123456789" },
            {}, 0 },
        { "link ended by a space", "https://a.com/item.htm?id=123456789 \xE5\xA4\x8D\xE5\x88\xB6", { "123456789" }, {},
            0 },
        { "link ended by < > and a double quote", "<https://a.com/1234567890>\"https://a.com/2222222222\"",
            { "1234567890", "2222222222" }, {}, 0 },
        { "path id glued to a full stop is no id", "https://a.com/1234567890.", {}, { "https://a.com/1234567890." },
            0 },
        { "share text with an id link",
            "\xE3\x80\x90\xE6\xB7\x98\xE5\xAE\x9D\xE3\x80\x91https://item.taobao.com/item.htm?id=654321987&spm=a1z10 "
            "\xE7\x82\xB9\xE5\x87\xBB\xE9\x93\xBE\xE6\x8E\xA5",
            { "654321987" }, {}, 0 },
        { "share text with a short link and no id",
            "\xE3\x80\x90\xE6\xB7\x98\xE5\xAE\x9D\xE3\x80\x91https://m.tb.cn/h.5Z2ab3c?tk=xyz CZ0001", {},
            { "\xE3\x80\x90\xE6\xB7\x98\xE5\xAE\x9D\xE3\x80\x91https://m.tb.cn/h.5Z2ab3c?tk=xyz CZ0001" }, 0 },
        { "unparsable link is passed over: the id pattern still finds the id", "https://a.com:99999/item?id=12345",
            { "12345" }, {}, 0 },
        { "unparsable link with a path id only", "https://a.com:99999/1234567890", {},
            { "https://a.com:99999/1234567890" }, 0 },
        { "nothing after the scheme but brackets", "https://)", {}, { "https://)" }, 0 },
        { "scheme alone", "https:// 12345", {}, { "https:// 12345" }, 0 },
        { "percent-encoded key and value are decoded", "https://a.com/p?%69D=%31%32%33%34%35", { "12345" }, {}, 0 },
        { "plus decodes to a space, so the value is no id", "https://a.com/p?id=12345+", {},
            { "https://a.com/p?id=12345+" }, 0 },
        { "path segments are not decoded", "https://a.com/%31%32%33%34%35", {}, { "https://a.com/%31%32%33%34%35" },
            0 },
        { "dot segments are resolved before the path is read", "https://a.com/x/../1234567890", { "1234567890" }, {},
            0 },
        { "encoded dot segments too", "https://a.com/x/%2E%2e/1234567890", { "1234567890" }, {}, 0 },
        { "a backslash separates path segments", "https://a.com\\1234567890", { "1234567890" }, {}, 0 },
        { "query ids come before the path id", "https://a.com/2222222222/?itemId=11111111",
            { "11111111", "2222222222" }, {}, 1 },
        { "several query keys in query order", "https://a.com/p?item_id=33333&x=1&ID=44444&id=5555",
            { "33333", "44444" }, {}, 2 },
        { "a link inside a link's query is one match", "https://a.com/r?u=http://b.com/1234567890", {},
            { "https://a.com/r?u=http://b.com/1234567890" }, 0 },
        { "an id after an inner link's question mark", "https://a.com/r?u=http://b.com/?id=12345", { "12345" }, {}, 0 },
        { "http without s, and a link starting inside a word", "xhttp://a.com/1234567890", { "1234567890" }, {}, 0 },
        { "international host", "https://\xE4\xBE\x8B\xE5\xAD\x90.com/1234567890", { "1234567890" }, {}, 0 },
        { "host refused by IDNA", "https://a\xEF\xBF\xBD.com/1234567890", {},
            { "https://a\xEF\xBF\xBD.com/1234567890" }, 0 },
    };
    check_rows(rows);
}

TEST(NormalizeInput, IdPattern)
{
    // The key, id, itemid or item_id in any case, needs start of line, a question mark, an
    // ampersand or white space before it, and its value 5 to 20 digits followed by end, ampersand,
    // number sign or white space. A link's fragment is not read as a query, so an id after a
    // number sign is found only by the pattern, which rejects the number sign as the delimiter
    // before the key.
    Row const rows[] = {
        { "upper-case key", "ID=123456789", { "123456789" }, {}, 0 },
        { "mixed-case item_id in a link", "https://a.com/?ITEM_Id=123456789", { "123456789" }, {}, 0 },
        { "itemid after an ampersand", "x=1&ItemId=12345", { "12345" }, {}, 0 },
        { "a hyphen instead of the underscore", "https://a.com/?item-id=123456789", {},
            { "https://a.com/?item-id=123456789" }, 0 },
        { "item-id as bare text", "item-id=123456789", {}, { "item-id=123456789" }, 0 },
        { "id in the fragment of a link", "https://a.com/item.htm#id=123456789", {},
            { "https://a.com/item.htm#id=123456789" }, 0 },
        { "id in the fragment after a query", "https://a.com/item.htm?x=1#id=123456789", {},
            { "https://a.com/item.htm?x=1#id=123456789" }, 0 },
        { "21 digits after id=", "id=123456789012345678901", {}, { "id=123456789012345678901" }, 0 },
        { "21 digits in a link's query", "https://a.com/?id=123456789012345678901", {},
            { "https://a.com/?id=123456789012345678901" }, 0 },
        { "4 digits after id=", "id=1234", {}, { "id=1234" }, 0 },
        { "ended by a number sign", "id=12345#x", { "12345" }, {}, 0 },
        { "a letter after the digits", "id=12345x", {}, { "id=12345x" }, 0 },
        { "no delimiter before the key", "xid=12345", {}, { "xid=12345" }, 0 },
        { "a number sign is no delimiter before the key", "#id=12345", {}, { "#id=12345" }, 0 },
        { "a question mark is", "?id=12345", { "12345" }, {}, 0 },
        { "a single space is consumed by the first match", "id=11111 id=22222", { "11111" }, {}, 0 },
        { "two spaces leave one for the next match", "id=11111  id=22222", { "11111", "22222" }, {}, 0 },
        { "a full-width space is white space",
            "\xE5\x95\x86\xE5\x93\x81\xE3\x80\x80id=11111\xE3\x80\x80\xE3\x80\x80id=22222", { "11111", "22222" }, {},
            0 },
        { "the comma is no delimiter", "id=11111,id=22222", {}, { "id=11111,id=22222" }, 0 },
        { "U+2028 is white space", "a\xE2\x80\xA8id=11111", { "11111" }, {}, 0 },
        { "U+200B is not", "a\xE2\x80\x8Bid=11111", {}, { "a\xE2\x80\x8Bid=11111" }, 0 },
    };
    check_rows(rows);
}

TEST(NormalizeInput, SingleLongLineAndManyLines)
{
    // A whole paste on one line and the same paste over many lines give the same ids.
    std::string one_line;
    std::string many_lines;
    Ids expected;
    for (int i = 0; i < 20000; ++i) {
        auto id = std::to_string(100000000 + i);
        one_line += "https://item.taobao.com/item.htm?id=" + id + " ";
        // On separate lines each link's query id and pattern id are adjacent, A A, so the repeat
        // is dropped uncounted and the duplicate count stays zero.
        many_lines += "https://item.taobao.com/item.htm?id=" + id + "\n";
        expected.push_back(id);
    }
    auto from_one_line = normalize_input(one_line);
    EXPECT_EQ(from_one_line.item_ids, expected);
    // Links first, then the id pattern: A B ... A B ..., so every id comes twice but never adjacent.
    EXPECT_EQ(from_one_line.duplicate_count, expected.size());
    auto from_many_lines = normalize_input(many_lines);
    EXPECT_EQ(from_many_lines.item_ids, expected);
    EXPECT_EQ(from_many_lines.duplicate_count, 0u);
}

TEST(NormalizedInputJson, WritesTheThreeMembersInOrder)
{
    // The members come in a fixed order; in the second input the first line is rejected with its
    // quote and backslash escaped, the repeated 12345 on its own line counts one duplicate, and
    // the multibyte line is written as raw UTF-8 bytes rather than as escapes.
    EXPECT_EQ(normalized_input_json(normalize_input("")), R"({"itemIds":[],"rejected":[],"duplicateCount":0})");
    EXPECT_EQ(normalized_input_json(normalize_input("x\"y\\\n12345\n12345\n\xE5\x95\x86")),
        "{\"itemIds\":[\"12345\"],\"rejected\":[\"x\\\"y\\\\\",\"\xE5\x95\x86\"],\"duplicateCount\":1}");
}

TEST(IsItemId, FiveToTwentyAsciiDigits)
{
    // The length bounds 5 and 20 are inclusive, leading zeros are allowed and nothing is trimmed,
    // so a trailing space fails.
    EXPECT_TRUE(is_item_id("00000"));
    EXPECT_TRUE(is_item_id("12345678901234567890"));
    EXPECT_FALSE(is_item_id("1234"));
    EXPECT_FALSE(is_item_id("123456789012345678901"));
    EXPECT_FALSE(is_item_id("12345 "));
    EXPECT_FALSE(is_item_id("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95")); // full-width digits
    EXPECT_FALSE(is_item_id(""));
}
