// The gzip recipe of the archive path, checked against the real gzip tool and against the same recipe
// written with the system Python's zlib binding, which is how the stand-in release side makes its
// installers.
#include "tools.h"
#include "updater/details/gzip_recipe.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

using namespace tolvaren::updater::testing;
using tolvaren::testing::read_file;

// Compressible but not trivial: repeated lines with a changing counter, a few hundred KiB, so the
// streams cross the 64 KiB buffers several times.
std::string archive_like(std::size_t lines)
{
    std::string text;
    // The counter varies from line to line, so the text compresses well without being one repeated
    // line.
    for (std::size_t line = 0; line < lines; ++line)
        text += "usr/share/tolvaren/asset-" + std::to_string(line * 7919 % 100003) + ".bin 0644 payload\n";
    return text;
}

// Each test gets a fresh temporary folder holding the archive text and its compression by
// gzip_file as ours.gz. That compression has a 2 GiB output bound, far above its real size.
class GzipRecipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bytes = archive_like(12000);
        write_file(dir / "archive", bytes);
        // An assertion failure here ends SetUp, so no test body runs against a missing ours.gz.
        ASSERT_TRUE(gzip_file(dir / "archive", dir / "ours.gz", 1ull << 31));
    }

    // Quotes a path in the folder for use on a shell command line.
    std::string path(std::string_view name) const { return shell_quote((dir / name).string()); }
    // Limits that accept only the archive's exact length, under an 8 GiB bound.
    ZstdDecodeLimits exact() const { return { bytes.size(), 1ull << 33 }; }

    tolvaren::testing::TempDir dir;
    std::string bytes;
};

TEST_F(GzipRecipeTest, MatchesTheReleaseSideByteForByteAndTheGzipTool)
{
    // Python's compressobj at level 9 with wbits 31 writes a gzip wrapper. Byte equality means the
    // header, the deflate stream and the trailer all match.
    auto python = run_tool("/usr/bin/python3 -c 'import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, 31, 8, "
                           "zlib.Z_DEFAULT_STRATEGY); sys.stdout.buffer.write(c.compress(open(sys.argv[1], "
                           "\"rb\").read()) + c.flush())' "
        + path("archive"));
    ASSERT_TRUE(python);
    EXPECT_EQ(read_file(dir / "ours.gz"), *python);

    auto unpacked = run_tool("gzip -dc " + path("ours.gz"));
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, bytes);

    // The tool writes its own header, yet gunzip_file must still unpack it to the same bytes.
    ASSERT_TRUE(run_tool("gzip -9 -c " + path("archive") + " > " + path("tool.gz")));
    ASSERT_TRUE(gunzip_file(dir / "tool.gz", dir / "out", exact()));
    EXPECT_EQ(read_file(dir / "out"), bytes);
}

TEST_F(GzipRecipeTest, GunzipRefusesAnythingButOneExactMember)
{
    auto member = read_file(dir / "ours.gz");
    auto corrupt = member;
    // Flips one bit in the middle of the deflate data.
    corrupt[member.size() / 2] ^= 0x20;
    auto bad_crc = member;
    // Six bytes from the end lies inside the gzip trailer's CRC-32, so only the checksum check can
    // catch this flip.
    bad_crc[member.size() - 6] ^= 0x01;
    auto zlib_wrapped
        = run_tool("/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "
                   "\"rb\").read(), 9))' "
            + path("archive"));
    ASSERT_TRUE(zlib_wrapped);
    struct Row {
        std::string name;
        std::string input;
        ZstdDecodeLimits limits;
    };
    auto const size = bytes.size();
    // A second member is refused even when the limits allow twice the size. The last three rows
    // keep a valid member but set the expected size one above, one below, or the bound one under
    // the true length.
    Row const rows[] = {
        { "trailing byte", member + "x", exact() },
        { "a second member", member + member, { 2 * size, 1ull << 33 } },
        { "truncated trailer", member.substr(0, member.size() - 3), exact() },
        { "truncated stream", member.substr(0, member.size() / 2), exact() },
        { "corrupt deflate data", corrupt, exact() },
        { "wrong checksum", bad_crc, exact() },
        { "zlib wrapper instead of gzip", *zlib_wrapped, exact() },
        { "empty file", "", exact() },
        { "shorter than expected", member, { size + 1, 1ull << 33 } },
        { "longer than expected", member, { size - 1, 1ull << 33 } },
        { "above the bound", member, { size, size - 1 } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir / "input.gz", row.input);
        EXPECT_FALSE(gunzip_file(dir / "input.gz", dir / "out", row.limits));
        // Never more than the bound on disk, whatever the stream holds.
        EXPECT_LE(std::filesystem::file_size(dir / "out"), std::min(row.limits.expected_size, row.limits.size_bound));
    }
    // A missing input fails. Afterwards a good member still unpacks exactly, overwriting whatever
    // earlier rows left in out.
    EXPECT_FALSE(gunzip_file(dir / "missing.gz", dir / "out", exact()));
    ASSERT_TRUE(gunzip_file(dir / "ours.gz", dir / "out", exact()));
    EXPECT_EQ(read_file(dir / "out"), bytes);
}

TEST_F(GzipRecipeTest, GzipStopsAtItsBound)
{
    // The compressed size itself is the tightest bound that succeeds; one byte less must fail and
    // leave no more than that bound on disk.
    auto size = std::filesystem::file_size(dir / "ours.gz");
    EXPECT_TRUE(gzip_file(dir / "archive", dir / "again.gz", size));
    EXPECT_FALSE(gzip_file(dir / "archive", dir / "again.gz", size - 1));
    EXPECT_LE(std::filesystem::file_size(dir / "again.gz"), size - 1);
    // A missing source fails even under an ample bound.
    EXPECT_FALSE(gzip_file(dir / "missing", dir / "again.gz", size));
}

} // namespace
} // namespace tolvaren::updater::details
