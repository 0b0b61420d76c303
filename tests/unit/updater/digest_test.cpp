#include "tools.h"
#include "updater/details/digest.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

using namespace tolvaren::updater::testing;

TEST(Blake3, AgreesWithB3sumAcrossChunkAndBufferBoundaries)
{
    tolvaren::testing::TempDir dir;
    for (std::size_t size : { 0u, 1u, 1023u, 1024u, 1025u, 65536u, (1u << 20) + 7u, 3u * (1u << 20) }) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
        auto path = dir / "input";
        write_file(path, bytes);
        auto expected = run_tool("b3sum --no-names " + shell_quote(path.string()));
        ASSERT_TRUE(expected);
        auto from_file = blake3_file(path);
        ASSERT_TRUE(from_file);
        EXPECT_EQ(from_file->size, size);
        EXPECT_EQ(digest_text(from_file->blake3) + "\n", *expected);
        EXPECT_EQ(digest_text(blake3(bytes)), digest_text(from_file->blake3));
    }
    EXPECT_FALSE(blake3_file(dir / "missing"));
}

TEST(Blake3, DigestTextsParseInEitherCaseOnlyAt64Digits)
{
    auto lower = std::string(62, 'a') + "0f";
    auto upper = std::string(62, 'A') + "0F";
    ASSERT_TRUE(parse_digest(lower));
    ASSERT_TRUE(parse_digest(upper));
    EXPECT_EQ(*parse_digest(lower), *parse_digest(upper));
    EXPECT_EQ(digest_text(*parse_digest(upper)), lower);
    for (auto bad : { std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string() })
        EXPECT_FALSE(parse_digest(bad)) << bad;
}

} // namespace
} // namespace tolvaren::updater::details
