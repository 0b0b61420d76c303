#include "jobs/package_file.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jobs = tolvaren::jobs;
using tolvaren::testing::read_file;
using tolvaren::testing::TempDir;

TEST(PackageFile, WritesFlushesAndRenamesOverAnExistingFile)
{
    TempDir folder;
    auto file = jobs::PackageFile::create_new(folder / ".a.part");
    ASSERT_TRUE(file);
    EXPECT_FALSE(jobs::PackageFile::create_new(folder / ".a.part")) << "create-new refuses an existing file";
    ASSERT_TRUE(file->append(std::span<char const>("abc", 3)));
    ASSERT_TRUE(file->append(std::span<char const>("def", 3)));
    ASSERT_TRUE(file->finish());
    std::ofstream(folder / "a.tolv") << "old";
    ASSERT_TRUE(file->commit(folder / "a.tolv"));
    EXPECT_EQ(read_file(folder / "a.tolv"), "abcdef");
    EXPECT_FALSE(std::filesystem::exists(folder / ".a.part"));
}

TEST(PackageFile, AnUnsettledFileIsRemoved)
{
    TempDir folder;
    {
        auto file = jobs::PackageFile::create_new(folder / ".b.part");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->append(std::span<char const>("x", 1)));
    }
    EXPECT_FALSE(std::filesystem::exists(folder / ".b.part"));
    auto failed_rename = jobs::PackageFile::create_new(folder / ".c.part");
    ASSERT_TRUE(failed_rename);
    ASSERT_TRUE(failed_rename->finish());
    auto outcome = failed_rename->commit(folder / "missing-folder" / "c.tolv");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "加密包保存失败");
    EXPECT_EQ(jobs::PackageFile::create_new(folder / "missing" / "d.part").error().text, "无法创建下载文件");
}

// A full volume: a 64 KiB tmpfs in a mount namespace of a child process, so nothing outside sees it.
TEST(PackageFile, AFullVolumeGivesItsMessageAndLeavesNoFile)
{
    TempDir folder;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        int status = 0;
        {
            auto file = jobs::PackageFile::create_new(folder / ".p.part");
            if (!file)
                _exit(1);
            std::string chunk(16384, 'z');
            tolvaren::Result<void> outcome;
            for (int i = 0; i < 64 && outcome; ++i)
                outcome = file->append(chunk);
            if (outcome)
                outcome = file->finish();
            if (outcome || outcome.error().text != "下载目录空间不足")
                status = 2;
        }
        if (std::filesystem::exists(folder / ".p.part"))
            status = 3;
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace for a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not created, 2: wrong outcome, 3: file left behind";
}
