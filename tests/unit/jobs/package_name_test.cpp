#include "jobs/package_name.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace jobs = tolvaren::jobs;
using tolvaren::testing::TempDir;

namespace {

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(PackageFileName, KeepsAlphanumericsAndReplacesEverythingElse)
{
    struct Row {
        std::string suggested;
        std::string package_id;
        std::string expected;
    };
    Row const rows[] = {
        { "报告 2024/12.v1", "p", "报告_2024_12.v1.tolv" },
        { "DATA.TOLV", "p", "DATA.TOLV" },          // the extension in capitals stays as it is
        { "data.tolv", "p", "data.tolv" },
        { "data.tol", "p", "data.tol.tolv" },
        { repeat("a", 200), "p", repeat("a", 120) + ".tolv" },
        { "", "pkg-1", "tolvaren-pkg-1.tolv" },
        { ".", "pkg-1", "tolvaren-pkg-1.tolv" },
        { "..", "a/b\\c", "tolvaren-a_b_c.tolv" },  // the id passes the same rule
        { "...", "p", "....tolv" },                 // only "." and ".." fall back
        { "../../etc/passwd", "p", ".._.._etc_passwd.tolv" },
        { std::string("a\0b", 3), "p", "a_b.tolv" },
        { "x\x01y\x7fz\tq", "p", "x_y_z_q.tolv" },
        { "C:\\x:y", "p", "C__x_y.tolv" },
        { "a-b_c.d", "p", "a-b_c.d.tolv" },
        { "e\xCC\x81", "p", "e_.tolv" },            // a combining accent is not alphanumeric
        { "\xE0\xA4\x95\xE0\xA4\xBF", "p", "\xE0\xA4\x95\xE0\xA4\xBF.tolv" }, // a Devanagari vowel sign is alphabetic
        { "\xE2\x85\xAB\xC2\xBD\xD9\xA3", "p", "\xE2\x85\xAB\xC2\xBD\xD9\xA3.tolv" }, // Ⅻ ½ ٣ are numeric
        { "\xF0\x9F\x98\x80!", "p", "__.tolv" },    // an emoji is one character, one underscore
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.suggested);
        EXPECT_EQ(jobs::package_file_name(row.suggested, row.package_id), row.expected);
    }
}

TEST(PackageFileName, LongMultiByteNamesFitTheFileSystem)
{
    auto name = jobs::package_file_name(repeat("名", 200), "p");
    EXPECT_LE(name.size(), jobs::PACKAGE_NAME_MAX_BYTES);
    EXPECT_EQ(name, repeat("名", 65) + ".tolv"); // 195 bytes of whole characters, then the extension
    auto capitals = jobs::package_file_name(repeat("名", 100) + ".TOLV", "p");
    EXPECT_EQ(capitals, repeat("名", 65) + ".TOLV");
}

TEST(PackageFileName, CollisionAndTemporaryNames)
{
    EXPECT_EQ(jobs::collision_name("a.tolv", "1"), "a-1.tolv");
    EXPECT_EQ(jobs::collision_name("A.TOLV", "2"), "A.TOLV-2.tolv"); // only the exact extension is dropped
    EXPECT_EQ(jobs::temporary_name("a.tolv", "u-u"), ".a.tolv.u-u.part");
}

TEST(PackageFileName, ChoosesTheFirstFreeName)
{
    TempDir folder;
    EXPECT_EQ(jobs::choose_free_name(folder.path(), "a.tolv"), "a.tolv");
    std::ofstream(folder / "a.tolv") << "x";
    EXPECT_EQ(jobs::choose_free_name(folder.path(), "a.tolv"), "a-1.tolv");
    std::ofstream(folder / "a-1.tolv") << "x";
    std::filesystem::create_directory(folder / "a-2.tolv"); // any entry counts, a folder too
    EXPECT_EQ(jobs::choose_free_name(folder.path(), "a.tolv"), "a-3.tolv");
    std::filesystem::create_symlink(folder / "missing", folder / "a-3.tolv"); // a dangling link too
    EXPECT_EQ(jobs::choose_free_name(folder.path(), "a.tolv"), "a-4.tolv");
}
