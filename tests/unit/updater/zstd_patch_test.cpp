/*
 * Checks the client's zstd readers against files written by the zstd tool itself. SetUp makes a
 * 300000-byte base and a target that is the base with 2000 new bytes inserted in the middle. It
 * also writes a patch from base to target and a plain compressed copy of the target. One test
 * rebuilds the target from each file; the other feeds altered or missing inputs and mismatched
 * limits that must all be refused.
 */
#include "tools.h"
#include "updater/details/zstd_patch.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

using namespace tolvaren::updater::testing;
using tolvaren::testing::read_file;

// Steps a linear congruential state and keeps bits 16 to 23 of each new state as a byte, so a
// given seed yields the same bytes on every run.
std::string pseudo_random(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

class ZstdPatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_bytes = pseudo_random(300000, 1);
        // 150000 + 2000 + 150000 gives a 302000-byte target that differs from the base only by the
        // 2000 inserted bytes.
        target_bytes = base_bytes.substr(0, 150000) + pseudo_random(2000, 2) + base_bytes.substr(150000);
        write_file(dir / "base", base_bytes);
        write_file(dir / "target", target_bytes);
        ASSERT_TRUE(run_tool("zstd -q -19 --patch-from=" + shell_quote((dir / "base").string()) + " "
            + shell_quote((dir / "target").string()) + " -o " + shell_quote((dir / "patch").string())
            + " 2>/dev/null"));
        ASSERT_TRUE(run_tool("zstd -q -3 " + shell_quote((dir / "target").string()) + " -o "
            + shell_quote((dir / "target.zst").string())));
    }

    // The first limit is the exact size the output must have, and the second a bound of 2^31
    // bytes, far above the 302000 written; the refusal rows below vary each one.
    ZstdDecodeLimits limits() const { return { target_bytes.size(), 1ull << 31 }; }

    tolvaren::testing::TempDir dir;
    std::string base_bytes;
    std::string target_bytes;
};

TEST_F(ZstdPatchTest, RebuildsTheTargetFromAPatchOfTheRealTool)
{
    // A patch under 20000 bytes shows that zstd built it from the base, since the target holds
    // 302000 bytes of pseudo-random data.
    ASSERT_LT(read_file(dir / "patch").size(), 20000u);
    ASSERT_TRUE(apply_zstd_patch(dir / "base", dir / "patch", dir / "out", limits()));
    EXPECT_EQ(read_file(dir / "out"), target_bytes);
    ASSERT_TRUE(decompress_zstd(dir / "target.zst", dir / "out2", limits()));
    EXPECT_EQ(read_file(dir / "out2"), target_bytes);
}

TEST_F(ZstdPatchTest, RefusesEveryBrokenInput)
{
    auto patch = read_file(dir / "patch");
    auto other_base = base_bytes;
    // Flipping one byte of the base (0x5a at offset 1000) makes a base the patch was not built
    // from.
    other_base[1000] ^= 0x5a;
    write_file(dir / "other-base", other_base);
    auto corrupt = patch;
    corrupt[corrupt.size() / 2] ^= 0x10;
    write_file(dir / "corrupt", corrupt);
    write_file(dir / "trailing", patch + "x");
    // A trailing byte and a second copy of the frame check that exactly one frame with nothing
    // after it is accepted.
    write_file(dir / "two-frames", patch + patch);
    write_file(dir / "truncated", patch.substr(0, patch.size() - 3));
    write_file(dir / "empty", "");
    struct Row {
        std::string name;
        std::string base;
        std::string patch;
        ZstdDecodeLimits limits;
    };
    auto size = target_bytes.size();
    // The last row bounds the output at 301999 bytes, one below the 302000 that the patch
    // produces, with the declared size still correct.
    Row const rows[] = {
        { "another base", "other-base", "patch", { size, 1ull << 31 } },
        { "corrupt patch", "base", "corrupt", { size, 1ull << 31 } },
        { "data after the frame", "base", "trailing", { size, 1ull << 31 } },
        { "a second frame", "base", "two-frames", { size, 1ull << 31 } },
        { "truncated patch", "base", "truncated", { size, 1ull << 31 } },
        { "empty patch", "base", "empty", { size, 1ull << 31 } },
        { "missing base", "no-such-file", "patch", { size, 1ull << 31 } },
        { "missing patch", "base", "no-such-file", { size, 1ull << 31 } },
        { "target declared shorter", "base", "patch", { size - 1, 1ull << 31 } },
        { "target declared longer", "base", "patch", { size + 1, 1ull << 31 } },
        { "above the size bound", "base", "patch", { size, size - 1 } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(apply_zstd_patch(dir / row.base, dir / row.patch, dir / "out", row.limits));
    }
    auto compressed = read_file(dir / "target.zst");
    write_file(dir / "compressed-trailing", compressed + "junk");
    EXPECT_FALSE(decompress_zstd(dir / "compressed-trailing", dir / "out", limits()));
    write_file(dir / "compressed-truncated", compressed.substr(0, compressed.size() / 2));
    EXPECT_FALSE(decompress_zstd(dir / "compressed-truncated", dir / "out", limits()));
    // A declared size one below the real one must be refused for plain decompression too, not only
    // for patches.
    EXPECT_FALSE(decompress_zstd(dir / "target.zst", dir / "out", { size - 1, 1ull << 31 }));
}

} // namespace
} // namespace tolvaren::updater::details
